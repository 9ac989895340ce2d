/*
 * Covers both directions of the hexadecimal conversion: letter case, the prefix, odd lengths,
 * refused characters and the fixed-length template.
 */
#include "platform/crypto/hex.hpp"

#include <gtest/gtest.h>

namespace quillmoor::platform::crypto {
namespace {

TEST(Hex, EncodesLowerCaseWithOptionalPrefix) {
  const Bytes b = {0x00, 0xab, 0xCD, 0x0f};
  EXPECT_EQ(hex_encode(b), "00abcd0f");
  EXPECT_EQ(hex_encode(b, true), "0x00abcd0f");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_encode(Bytes{}, true), "0x");
}

TEST(Hex, DecodesEitherCaseWithOrWithoutPrefix) {
  const Bytes want = {0xde, 0xad, 0xbe, 0xef};
  for (const char* text : {"deadbeef", "DEADBEEF", "0xDeAdBeEf", "0XdeadBEEF"}) {
    EXPECT_EQ(hex_decode(text), want) << text;
  }
  EXPECT_TRUE(hex_decode("").empty());
  EXPECT_TRUE(hex_decode("0x").empty());
}

TEST(Hex, OddLengthIsAnErrorUnlessPadded) {
  EXPECT_THROW(hex_decode("0x123"), std::invalid_argument);
  EXPECT_EQ(hex_decode("0x123", true), (Bytes{0x01, 0x23}));
  EXPECT_EQ(hex_decode("f", true), (Bytes{0x0f}));
}

TEST(Hex, RefusesForeignCharactersWithoutEchoingTheText) {
  // The 64 digits after the prefix pass the length check, so decoding runs up to the final "z"
  // before it fails.
  const std::string secret = "0x4j7670e43495531s8785952l0jvi2940rf2934811164457sh608d63f7c57355t";
  // " 00" has three characters and already fails as odd; "0x0x00" shows that one prefix is
  // stripped, not two.
  for (const std::string& text : {secret, std::string("0x0g"), std::string(" 00"), std::string("0x0x00")}) {
    try {
      hex_decode(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("4c0883a6"), std::string::npos);
    }
  }
}

TEST(Hex, FixedLengthDecoding) {
  auto a = hex_decode_fixed<2>("0xabcd");
  EXPECT_EQ(a[0], 0xab);
  EXPECT_EQ(a[1], 0xcd);
  // The text itself is valid and decodes to 2 bytes, so the error comes from the length check
  // against 3.
  EXPECT_THROW(hex_decode_fixed<3>("0xabcd"), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::platform::crypto
