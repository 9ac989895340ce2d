#pragma once
// The HMAC request signature shared by the order-book service's level-2
// authentication and the builder attribution headers: HMAC-SHA256, keyed
// with the URL-safe base64 decoding of the secret, over
//   timestamp ‖ method ‖ request path ‖ body (apostrophes as double quotes),
// written in URL-safe base64 with padding (44 characters).
//
// Written once here; the order-book and builder-signing packages both use it.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto/base64.hpp"
#include "platform/crypto/digest.hpp"

namespace quillmoor::order_helpers {

// The HMAC key of a secret: URL-safe base64 where "+" and "/" read like "-"
// and "_", other ASCII characters outside the alphabet are skipped, and "="
// padding must complete the last group of four. Throws std::invalid_argument
// for a secret with a character beyond ASCII or with incomplete padding; the
// error text never repeats the secret.
inline platform::crypto::Bytes hmac_key_from_secret(std::string_view secret) {
  for (char c : secret)
    if (static_cast<unsigned char>(c) > 0x7f) throw std::invalid_argument("API secret holds a character beyond ASCII");
  return platform::crypto::base64_decode(secret, {.alphabet = platform::crypto::Base64Alphabet::url_safe,
                                                  .accept_both_alphabets = true,
                                                  .require_padding = true,
                                                  .skip_foreign = true});
}

// The signature of one request. `timestamp` is the decimal text of the time;
// an absent or empty body adds nothing to the signed message.
inline std::string build_hmac_signature(std::string_view secret, std::string_view timestamp, std::string_view method,
                                        std::string_view requestPath,
                                        std::optional<std::string_view> body = std::nullopt) {
  const platform::crypto::Bytes key = hmac_key_from_secret(secret);
  std::string message;
  message.reserve(timestamp.size() + method.size() + requestPath.size() + (body ? body->size() : 0));
  message += timestamp;
  message += method;
  message += requestPath;
  if (body && !body->empty()) {
    for (char c : *body) message += (c == '\'') ? '"' : c;
  }
  const platform::crypto::Hash32 mac = platform::crypto::hmac_sha256(key, message);
  return platform::crypto::base64url_encode(mac, /*pad=*/true);
}

// The same with the time as whole seconds.
inline std::string build_hmac_signature(std::string_view secret, std::int64_t timestamp, std::string_view method,
                                        std::string_view requestPath,
                                        std::optional<std::string_view> body = std::nullopt) {
  return build_hmac_signature(secret, std::string_view(std::to_string(timestamp)), method, requestPath, body);
}

}  // namespace quillmoor::order_helpers
