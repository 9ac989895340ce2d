/*
 * Pins the digest functions to published test vectors, comparing results as lower-case hexadecimal
 * text. It relies on hex_encode and hex_decode, so a fault there would show up here too.
 */
#include "platform/crypto/digest.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"

namespace quillmoor::platform::crypto {
namespace {

// FIPS 180 examples.
TEST(Digest, ShaVectors) {
  EXPECT_EQ(hex_encode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // At 56 bytes the message no longer shares its 64-byte block with the padding byte and the
  // 8-byte length, so a second block is needed.
  EXPECT_EQ(hex_encode(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// RFC 4231 test cases 1, 2, 4, 6 and 7 (case 6 and 7 have keys longer than
// the block, which are hashed first).
TEST(Digest, HmacSha256Rfc4231) {
  // Keys are kept as hexadecimal because some are not text; the data goes through the string_view
  // overload, which passes its bytes on unchanged.
  struct Case {
    std::string key_hex;
    std::string data;
    const char* mac;
  };
  // The 262 letters "a" decode to 131 bytes of 0xaa, longer than SHA-256's 64-byte block. "Jefe"
  // is turned into hexadecimal just to fit the field.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {hex_encode(bytes_of("Jefe")), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(262, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(262, 'a'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(hex_decode(c.key_hex), c.data)), c.mac);
  }
}

// Covers the branch that swaps in a stand-by key pointer, since an empty vector may report null;
// the default string_view also hands over a null data pointer of length zero.
TEST(Digest, HmacWithEmptyKeyAndData) {
  // Computed independently.
  EXPECT_EQ(hex_encode(hmac_sha256(Bytes{}, std::string_view())),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace quillmoor::platform::crypto
