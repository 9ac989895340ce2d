#pragma once
// AES-128 in CBC mode with PKCS#7 padding (OpenSSL EVP).
#include <stdexcept>

#include "platform/crypto/bytes.hpp"

namespace quillmoor::platform::crypto {

// Decryption of a ciphertext whose length or padding is wrong. Its text never
// holds key, IV or data.
class DecryptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Key and IV must be 16 bytes each (std::invalid_argument otherwise). The
// ciphertext is the plaintext padded to a whole number of 16-byte blocks
// (always at least one byte of padding).
Bytes aes128_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);

// Throws DecryptError for a ciphertext that is empty, not a whole number of
// blocks, or whose PKCS#7 padding is bad.
Bytes aes128_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

}  // namespace quillmoor::platform::crypto
