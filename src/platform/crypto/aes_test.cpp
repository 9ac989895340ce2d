#include "platform/crypto/aes.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"

namespace quillmoor::platform::crypto {
namespace {

const Bytes kNistKey = hex_decode("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kNistIv = hex_decode("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain = hex_decode(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
// NIST SP 800-38A F.2.1 (CBC-AES128, no padding).
const std::string kNistCipher =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

TEST(Aes128Cbc, NistBlocksThenAFullPaddingBlock) {
  const Bytes c = aes128_cbc_encrypt(kNistKey, kNistIv, kNistPlain);
  // The published blocks, then the block of sixteen 0x10 (computed independently).
  EXPECT_EQ(hex_encode(c), kNistCipher + "8cb82807230e1321d3fae00d18cc2012");
  EXPECT_EQ(aes128_cbc_decrypt(kNistKey, kNistIv, c), kNistPlain);
}

TEST(Aes128Cbc, Rfc3602CaseOneAndShortInputs) {
  // RFC 3602 case #1 gives the first block; the padding block was computed independently.
  const Bytes key = hex_decode("06a9214036b8a15b512e03d534120006");
  const Bytes iv = hex_decode("3dafba429d9eb430b422da802c9fac41");
  const Bytes c = aes128_cbc_encrypt(key, iv, bytes_of("Single block msg"));
  EXPECT_EQ(hex_encode(c), "e353779c1079aeb82708942dbe77181ab97c825e1c785146542d396941bce55d");
  EXPECT_EQ(to_text(aes128_cbc_decrypt(key, iv, c)), "Single block msg");

  // Computed independently.
  EXPECT_EQ(hex_encode(aes128_cbc_encrypt(kNistKey, kNistIv, Bytes{})), "c84af0b613435d5d9182801a9bd9320b");
  const Bytes hello = aes128_cbc_encrypt(kNistKey, kNistIv, bytes_of("hello"));
  EXPECT_EQ(hex_encode(hello), "d8666ea8aad65cc08354b4bc43d4ff56");
  EXPECT_EQ(to_text(aes128_cbc_decrypt(kNistKey, kNistIv, hello)), "hello");
  EXPECT_TRUE(aes128_cbc_decrypt(kNistKey, kNistIv, hex_decode("c84af0b613435d5d9182801a9bd9320b")).empty());
}

TEST(Aes128Cbc, BadPaddingAndLengthsAreClearErrors) {
  // The unpadded NIST ciphertext decrypts to a last byte 0x10 that is no valid padding.
  try {
    aes128_cbc_decrypt(kNistKey, kNistIv, hex_decode(kNistCipher));
    FAIL();
  } catch (const DecryptError& e) {
    EXPECT_NE(std::string(e.what()).find("bad padding"), std::string::npos);
  }
  // The wrong key gives garbage padding (almost surely) as well.
  Bytes other_key = kNistKey;
  other_key[0] ^= 1;
  const Bytes c = aes128_cbc_encrypt(kNistKey, kNistIv, bytes_of("some secret text"));
  EXPECT_THROW(aes128_cbc_decrypt(other_key, kNistIv, c), DecryptError);

  EXPECT_THROW(aes128_cbc_decrypt(kNistKey, kNistIv, Bytes{}), DecryptError);
  EXPECT_THROW(aes128_cbc_decrypt(kNistKey, kNistIv, Bytes(17, 0)), DecryptError);
  EXPECT_THROW(aes128_cbc_encrypt(Bytes(32, 0), kNistIv, Bytes{}), std::invalid_argument);
  EXPECT_THROW(aes128_cbc_encrypt(kNistKey, Bytes(8, 0), Bytes{}), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::platform::crypto
