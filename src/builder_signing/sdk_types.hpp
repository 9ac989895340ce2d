#pragma once
// Records of the builder attribution signing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/json.hpp"

namespace quillmoor::builder_signing {

using Json = platform::value::Json;

// Header lines in the order they are listed.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// The builder credentials: API key, HMAC secret (URL-safe base64) and
// passphrase.
struct BuilderApiKeyCreds {
  std::string key;
  std::string secret;
  std::string passphrase;
  bool operator==(const BuilderApiKeyCreds&) const = default;
};

// How a configuration produces headers.
enum class BuilderType {
  UNAVAILABLE,
  LOCAL,
  REMOTE,
};

// "UNAVAILABLE", "LOCAL" or "REMOTE".
std::string_view value_of(BuilderType type);

// A remote signer: the full URL posted to and an optional bearer token.
struct RemoteBuilderConfig {
  std::string url;
  std::optional<std::string> token;
  bool operator==(const RemoteBuilderConfig&) const = default;
};

// The request for one set of headers, as a remote signer receives it.
struct RemoteSignerPayload {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::optional<std::int64_t> timestamp;
  bool operator==(const RemoteSignerPayload&) const = default;

  // {"method", "path", "body", "timestamp"}; absent values are null.
  Json to_dict() const;
};

// One set of builder headers.
struct BuilderHeaderPayload {
  std::string ZIVA_BUILDER_API_KEY;
  std::string ZIVA_BUILDER_TIMESTAMP;
  std::string ZIVA_BUILDER_PASSPHRASE;
  std::string ZIVA_BUILDER_SIGNATURE;
  bool operator==(const BuilderHeaderPayload&) const = default;

  // The four headers: API key, timestamp, passphrase, signature.
  HeaderMap to_dict() const;
};

}  // namespace quillmoor::builder_signing
