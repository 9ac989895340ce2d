/*
 * Encrypts and decrypts whole buffers with AES-128-CBC through OpenSSL's EVP interface. Both
 * directions check the key and IV sizes, take a fresh context, run init, update and final, and
 * trim the output to the bytes written. Wrong sizes, library failures and bad ciphertext each
 * raise their own exception type.
 */
#include "platform/crypto/aes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace quillmoor::platform::crypto {

namespace {

constexpr std::size_t kBlock = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// OpenSSL receives bare pointers without lengths, so a short key or IV would be read past its end.
void check_key_iv(ByteView key, ByteView iv) {
  if (key.size() != 16) throw std::invalid_argument("AES-128 key must be 16 bytes");
  if (iv.size() != 16) throw std::invalid_argument("AES-CBC IV must be 16 bytes");
}

CtxPtr new_ctx() {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context allocation failed");
  return ctx;
}

}  // namespace

Bytes aes128_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  check_key_iv(key, iv);
  CtxPtr ctx = new_ctx();
  // Padding adds 1 to 16 bytes: 5 bytes become 16, and 16 become 32.
  Bytes out(plaintext.size() + kBlock);
  int len1 = 0;
  int len2 = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len1, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len1, &len2) != 1) {
    throw std::runtime_error("AES-128-CBC encryption failed");
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

Bytes aes128_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  check_key_iv(key, iv);
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    throw DecryptError("AES-128-CBC ciphertext is not a whole number of 16-byte blocks");
  }
  CtxPtr ctx = new_ctx();
  Bytes out(ciphertext.size() + kBlock);
  int len1 = 0;
  int len2 = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len1, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    throw std::runtime_error("AES-128-CBC decryption failed");
  }
  // The padding is checked only in this last step, so its failure is reported as bad ciphertext,
  // not as a library error.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len1, &len2) != 1) {
    // The buffer may already hold decrypted blocks; they are wiped before the memory is released.
    OPENSSL_cleanse(out.data(), out.size());
    throw DecryptError("AES-128-CBC decryption failed: bad padding");
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace quillmoor::platform::crypto
