/*
 * Computes the signature for a request: the secret is decoded from base64, the fields are joined
 * into one message, and its HMAC-SHA256 is encoded as padded URL-safe base64.
 */
#include "builder_signing/signing/hmac.hpp"

#include "platform/crypto/base64.hpp"
#include "platform/crypto/digest.hpp"

namespace quillmoor::builder_signing::signing {

namespace crypto = platform::crypto;

std::string build_hmac_signature(std::string_view secret, std::string_view timestamp, std::string_view method,
                                 std::string_view requestPath, std::optional<std::string_view> body) {
  const crypto::Bytes key = crypto::base64_decode(secret, {.alphabet = crypto::Base64Alphabet::url_safe,
                                                           .accept_both_alphabets = true,
                                                           .require_padding = true,
                                                           .skip_foreign = true});
  std::string message;
  message.reserve(timestamp.size() + method.size() + requestPath.size() + (body ? body->size() : 0));
  // No separators: "12", "POST" and "/submit" sign as 12POST/submit.
  message.append(timestamp).append(method).append(requestPath);
  if (body && !body->empty()) {
    // Every apostrophe is signed as a double quote, so {'a': 1} and {"a": 1} give the same
    // signature. Only the signed copy changes; the caller's body is untouched.
    for (char c : *body) message.push_back(c == '\'' ? '"' : c);
  }
  const crypto::Hash32 mac = crypto::hmac_sha256(key, std::string_view(message));
  return crypto::base64url_encode(mac, /*pad=*/true);
}

}  // namespace quillmoor::builder_signing::signing
