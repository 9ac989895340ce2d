/*
 * Pins the conversions between text, 256-bit integers and 32-byte words at the edges of their
 * ranges. Text is parsed and compared with a number, printed back, or turned into a word and read
 * again. Each limit is tried from both sides: the last value accepted and the first one refused.
 */
#include "platform/eth/uint256.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"

namespace quillmoor::platform::eth {
namespace {

// 2^256 - 1, the largest value of the unsigned range.
const char* const kMaxDecimal = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

TEST(Uint256, ParsesDecimalAndHex) {
  EXPECT_EQ(parse_uint256("0"), 0);
  EXPECT_EQ(parse_uint256("000123"), 123);
  EXPECT_EQ(parse_uint256("0x1F"), 31);
  EXPECT_EQ(parse_uint256("0X00ff"), 255);
  EXPECT_EQ(parse_uint256(kMaxDecimal), uint256_max());
  EXPECT_EQ(parse_uint256("0x" + std::string(64, 'f')), uint256_max());
  // A hundred zeros and a 7: the value is what is bounded, not the number of digits.
  EXPECT_EQ(parse_uint256(std::string(100, '0').append("7")), 7);
  EXPECT_EQ(to_decimal(parse_uint256(kMaxDecimal)), kMaxDecimal);
}

TEST(Uint256, RefusesMalformedAndOutOfRange) {
  // The last entry is 2^256, one more than kMaxDecimal.
  for (const char* bad : {"", "0x", "-1", "+1", " 1", "1 ", "1_000", "1.0", "12a", "0xg", "1e3",
                          "115792089237316195423570985008687907853269984665640564039457584007913129639936"}) {
    EXPECT_THROW(parse_uint256(bad), std::invalid_argument) << bad;
  }
  // A 1 and 64 zeros in hexadecimal is 2^256 again, the smallest hex value out of range.
  EXPECT_THROW(parse_uint256("0x1" + std::string(64, '0')), std::invalid_argument);
  EXPECT_THROW(parse_uint256(std::string(400, '9')), std::invalid_argument);
  // Decimal only: a hex amount is refused.
  EXPECT_THROW(parse_uint256("0x1", IntText::decimal), std::invalid_argument);
  EXPECT_EQ(parse_uint256("10", IntText::decimal), 10);
}

TEST(Int256, RangeIsTwoToThe255) {
  const std::string half = "57896044618658097711785492504343953926634992332820282019728792003956564819968";  // 2^255
  // The range is lopsided: -2^255 fits while +2^255 does not.
  EXPECT_EQ(to_decimal(parse_int256("-" + half)), "-" + half);
  EXPECT_THROW(parse_int256(half), std::invalid_argument);
  EXPECT_EQ(parse_int256("-5"), -5);
  EXPECT_EQ(parse_int256("-0x10"), -16);
  EXPECT_THROW(parse_int256("-"), std::invalid_argument);
  EXPECT_THROW(parse_int256("--1"), std::invalid_argument);
}

TEST(Uint256, WordsAreBigEndian) {
  EXPECT_EQ(crypto::hex_encode(to_word(Uint256(0x0102))), std::string(60, '0').append("0102"));
  EXPECT_EQ(crypto::hex_encode(to_word(uint256_max())), std::string(64, 'f'));
  EXPECT_EQ(uint256_from_bytes(Bytes{0x01, 0x02}), 0x0102);
  EXPECT_EQ(uint256_from_bytes(to_word(parse_uint256(kMaxDecimal))), uint256_max());
  // Refused for its length, though the value of 33 zero bytes is 0.
  EXPECT_THROW(uint256_from_bytes(Bytes(33, 0)), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::platform::eth
