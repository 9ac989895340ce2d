#pragma once
// Decides how the builder attribution headers of a request are made: locally
// from builder API-key credentials, or by a remote signer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "builder_signing/sdk_types.hpp"
#include "builder_signing/signer.hpp"

namespace quillmoor::builder_signing {

class BuilderConfig {
 public:
  // Checks the remote configuration first ("invalid remote url!", "invalid
  // auth token"), then the local credentials ("invalid local builder
  // credentials!"); all are std::invalid_argument. Giving neither is allowed:
  // such a configuration fails only when headers are asked for.
  explicit BuilderConfig(std::optional<RemoteBuilderConfig> remote_builder_config = std::nullopt,
                         std::optional<BuilderApiKeyCreds> local_builder_creds = std::nullopt);

  // Local credentials win over a remote signer. Without either, throws
  // std::invalid_argument "invalid builder creds configured!". A failure of
  // the local signing reaches the caller; a failure of the remote signer is
  // written to standard output ("error calling remote signer: " and the
  // error) and gives none.
  std::optional<BuilderHeaderPayload> generate_builder_headers(
      std::string_view method, std::string_view path, std::optional<std::string_view> body = std::nullopt,
      std::optional<std::int64_t> timestamp = std::nullopt) const;

  BuilderType get_builder_type() const;
  bool is_valid() const { return get_builder_type() != BuilderType::UNAVAILABLE; }
  void _ensure_valid() const;

  // Key, secret and passphrase all non-blank.
  static bool _has_valid_local_creds(const std::optional<BuilderApiKeyCreds>& creds);
  // A URL that begins with "https://", or with "http://" when its host is a
  // loopback address (the signer's bearer token never travels in clear text
  // over the network).
  static bool _has_valid_remote_url(const std::optional<std::string>& url);

  const std::optional<RemoteBuilderConfig>& remote_builder_config() const { return remote_builder_config_; }
  const std::optional<BuilderApiKeyCreds>& local_builder_creds() const { return local_builder_creds_; }
  const std::optional<BuilderSigner>& signer() const { return signer_; }

 private:
  std::optional<BuilderHeaderPayload> remote_headers(std::string_view method, std::string_view path,
                                                     std::optional<std::string_view> body,
                                                     std::optional<std::int64_t> timestamp) const;

  std::optional<RemoteBuilderConfig> remote_builder_config_;
  std::optional<BuilderApiKeyCreds> local_builder_creds_;
  std::optional<BuilderSigner> signer_;
};

}  // namespace quillmoor::builder_signing
