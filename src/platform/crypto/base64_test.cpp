/*
 * Checks the encoder and decoder against published vectors, then the rules that separate the
 * decode options: which alphabet is read, when padding is needed and what happens to foreign
 * characters. Refusals are expected as std::invalid_argument, the base of the ValueError that the
 * decoder throws.
 */
#include "platform/crypto/base64.hpp"

#include <gtest/gtest.h>

namespace quillmoor::platform::crypto {
namespace {

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 reach each remainder modulo 3 in both directions, with two, one and no "=".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(to_text(base64_decode(encoded)), plain);
  }
  EXPECT_EQ(base64_encode(bytes_of("fo"), Base64Alphabet::standard, false), "Zm8");
}

TEST(Base64, UrlSafeAlphabet) {
  // These 24 bits split into 62, 63, 62, 63, so each output character is one on which the
  // alphabets differ.
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(b), "+/+/");
  EXPECT_EQ(base64url_encode(b), "-_-_");
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8=");
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}, false), "-_8");
  EXPECT_EQ(base64url_decode("-_8="), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(base64url_decode("-_8"), (Bytes{0xfb, 0xff}));
  // Each alphabet refuses the other's characters unless both are accepted.
  EXPECT_THROW(base64url_decode("+/8="), std::invalid_argument);
  EXPECT_THROW(base64_decode("-_8="), std::invalid_argument);
  const Base64DecodeOptions both{.alphabet = Base64Alphabet::url_safe, .accept_both_alphabets = true};
  EXPECT_EQ(base64_decode("+/8=", both), base64_decode("-_8=", both));
}

TEST(Base64, PaddingRules) {
  const Base64DecodeOptions strict{.require_padding = true};
  // A remainder of 2 or 3 characters needs its "=" when padding is required.
  EXPECT_THROW(base64_decode("Zm8", strict), std::invalid_argument);
  EXPECT_THROW(base64_decode("Zg", strict), std::invalid_argument);
  EXPECT_EQ(to_text(base64_decode("Zm8=", strict)), "fo");
  EXPECT_EQ(to_text(base64_decode("Zm9vYmFy", strict)), "foobar");
  // Given padding must be complete and only at the end, in either mode.
  for (const char* bad : {"Zg=", "Zm8==", "Zm9v=", "Zg==Zg==", "Z===", "Zm9vY", "Z"}) {
    // The strict run shows that the option adds a rule and lifts none: "Zg=" has one "=" where two
    // are needed, "Zm9v=" has one where none is, and "Zm9vY" leaves a single character over.
    EXPECT_THROW(base64_decode(bad), std::invalid_argument) << bad;
    EXPECT_THROW(base64_decode(bad, strict), std::invalid_argument) << bad;
  }
}

TEST(Base64, ForeignCharactersFailOrAreSkipped) {
  EXPECT_THROW(base64_decode("Zm9v\nYmFy"), std::invalid_argument);
  EXPECT_THROW(base64_decode("Zm9v YmFy"), std::invalid_argument);
  const Base64DecodeOptions skip{.skip_foreign = true};
  EXPECT_EQ(to_text(base64_decode("Zm9v\nYm Fy", skip)), "foobar");
  // The newline comes after the padding and is dropped before the check for data behind "=".
  EXPECT_EQ(to_text(base64_decode("Zm8=\n", skip)), "fo");
  // The two bytes above 0x7f are refused even though skipping is on.
  EXPECT_THROW(base64_decode("Zm9v\xc3\xa9YmFy", skip), std::invalid_argument);
}

TEST(Base64, ErrorsDoNotRepeatTheInput) {
  try {
    // The "!" at position 16 triggers the error, and the message may name that position but not
    // the text before it.
    base64_decode("c2VjcmV0LXRva2Vu!");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("c2VjcmV0"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmoor::platform::crypto
