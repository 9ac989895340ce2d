/*
 * Builds one set of builder headers by signing the request's timestamp, method, path and body with
 * the local secret.
 */
#include "builder_signing/signer.hpp"

#include <cmath>
#include <string>

#include "builder_signing/signing/hmac.hpp"
#include "platform/clock.hpp"

namespace quillmoor::builder_signing {

BuilderHeaderPayload BuilderSigner::create_builder_header_payload(std::string_view method, std::string_view path,
                                                                  std::optional<std::string_view> body,
                                                                  std::optional<std::int64_t> timestamp) const {
  // The clock is read on every call, also when a timestamp is given.
  const auto now = static_cast<std::int64_t>(std::trunc(platform::now()));
  // Tests presence, not value, so a given 0 is kept.
  const std::int64_t ts = timestamp ? *timestamp : now;
  // One text serves both the signature and the header; if they differed, the signature would not
  // match the timestamp sent with it.
  std::string ts_text = std::to_string(ts);
  std::string signature = signing::build_hmac_signature(creds_.secret, ts_text, method, path, body);
  return BuilderHeaderPayload{creds_.key, std::move(ts_text), creds_.passphrase, std::move(signature)};
}

}  // namespace quillmoor::builder_signing
