/*
 * Computes SHA-1, SHA-256 and HMAC-SHA256 through OpenSSL's EVP interface. The two hashes share
 * one template that fixes the output length at compile time. HMAC uses a process-wide algorithm
 * object and a fresh context per call, so calls share no mutable state. An OpenSSL failure becomes
 * a std::runtime_error.
 */
#include "platform/crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace quillmoor::platform::crypto {

namespace {

// N must equal the output size of `md`: EVP_Digest writes that many bytes to `out` before `len`
// can be compared.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    throw std::runtime_error("message digest failed");
  }
  return out;
}

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Fetched once; an EVP_MAC may be shared by threads, each call has its own context.
EVP_MAC* hmac_algorithm() {
  // A failed fetch leaves null in the static, so later calls throw as well and do not try again.
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw std::runtime_error("HMAC is not available");
  return mac.get();
}

}  // namespace

Sha1Digest sha1(ByteView data) { return digest<20>(EVP_sha1(), data); }

Hash32 sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }

Hash32 hmac_sha256(ByteView key, ByteView data) {
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  if (!ctx) throw std::runtime_error("HMAC context allocation failed");
  char digest_name[] = "SHA256";
  // The parameters point at digest_name without copying it, so it must live until EVP_MAC_init
  // returns. The length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  Hash32 out{};
  std::size_t len = 0;
  if (EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

}  // namespace quillmoor::platform::crypto
