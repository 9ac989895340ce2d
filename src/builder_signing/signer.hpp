#pragma once
// Makes the builder attribution headers from local builder credentials.
#include <cstdint>
#include <optional>
#include <string_view>

#include "builder_signing/sdk_types.hpp"

namespace quillmoor::builder_signing {

class BuilderSigner {
 public:
  // The credentials are kept as given; BuilderConfig refuses blank ones.
  explicit BuilderSigner(BuilderApiKeyCreds creds) : creds_(std::move(creds)) {}

  const BuilderApiKeyCreds& creds() const { return creds_; }

  // The headers for one request. `timestamp` (seconds) is used when given,
  // 0 included; otherwise the clock's current whole second. `method` and
  // `path` are signed exactly as the request uses them, `body` with the
  // signature's apostrophe rule. A malformed secret throws.
  BuilderHeaderPayload create_builder_header_payload(std::string_view method, std::string_view path,
                                                     std::optional<std::string_view> body = std::nullopt,
                                                     std::optional<std::int64_t> timestamp = std::nullopt) const;

 private:
  BuilderApiKeyCreds creds_;
};

}  // namespace quillmoor::builder_signing
