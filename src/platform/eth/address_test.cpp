/*
 * Tests address parsing, the checksum form and CREATE2 derivation against published examples and
 * malformed text. The checksum cases start from a correct address and alter its letter case, so
 * that the strict and the lenient parser can be told apart on the same digits.
 */
#include "platform/eth/address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "platform/crypto/hex.hpp"
#include "platform/eth/keccak.hpp"

namespace quillmoor::platform::eth {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The examples published with EIP-55.
const char* const kEip55[] = {
    "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
    "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
    "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
    "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
};

// The first four examples have letters of one case only, yet are exact checksum forms, so
// is_checksum_address must accept them as well.
TEST(Address, Eip55Examples) {
  for (const char* want : kEip55) {
    // The string_view cast picks the overload that reads address text in any letter case.
    EXPECT_EQ(to_checksum_address(std::string_view(lower(want))), want);
    EXPECT_EQ(to_checksum_address(parse_address(want)), want);
    EXPECT_TRUE(is_checksum_address(want)) << want;
  }
}

TEST(Address, MixedCaseMustCarryTheChecksum) {
  const std::string good = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  std::string bad = good;
  bad[3] = 'A';  // one letter in the wrong case
  EXPECT_THROW(parse_address(bad), std::invalid_argument);
  EXPECT_FALSE(is_checksum_address(bad));
  // Any case passes where no checksum is asked for.
  EXPECT_EQ(to_checksum_address(std::string_view(bad)), good);
  // All lower or all upper case carry no checksum and are accepted.
  EXPECT_EQ(parse_address(lower(good)), parse_address(good));
  EXPECT_EQ(parse_address("0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"), parse_address(good));
  // A one-case text can be parsed and still not be the checksum form, because this address has
  // capitals in that form.
  EXPECT_FALSE(is_checksum_address(lower(good)));
  // The prefix is optional when reading.
  EXPECT_EQ(parse_address(good.substr(2)), parse_address(good));
}

TEST(Address, RefusesWrongLengthAndCharacters) {
  // In order: empty text, a prefix alone, 39 digits, 42 digits, a letter outside the hexadecimal
  // range, and a leading space, which keeps the prefix from being recognised.
  for (const char* bad : {"", "0x", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe",
                          "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed00", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeg",
                          " 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"}) {
    EXPECT_THROW(parse_address(bad), std::invalid_argument) << bad;
    EXPECT_THROW(parse_address_any_case(bad), std::invalid_argument) << bad;
    EXPECT_FALSE(is_checksum_address(bad));
  }
}

// The examples published with EIP-1014.
TEST(Address, Create2Eip1014Examples) {
  const Bytes32 zero{};
  EXPECT_EQ(to_checksum_address(create2_address(Address{}, zero, keccak256(Bytes{0x00}))),
            "0x4D1A2e2bB4F88F0250f26Ffff098B0b30B26BF38");
  // Here the non-zero bytes lead the address, while the next case has them at its end, so a
  // shifted or reversed deployer would change the result.
  EXPECT_EQ(to_checksum_address(create2_address(parse_address("0xdeadbeef00000000000000000000000000000000"), zero,
                                                keccak256(Bytes{0x00}))),
            "0xB928f69Bb1D91Cd65274e3c79d8986362984fDA3");
  Bytes32 salt{};
  // Fills the last four bytes, which makes the salt the 32-byte big-endian number 0xcafebabe.
  salt[28] = 0xca, salt[29] = 0xfe, salt[30] = 0xba, salt[31] = 0xbe;
  EXPECT_EQ(to_checksum_address(create2_address(parse_address("0x00000000000000000000000000000000deadbeef"), salt,
                                                keccak256(Bytes{0xde, 0xad, 0xbe, 0xef}))),
            "0x60f3f640a8508fC6a86d45DF051962668E1e8AC7");
}

}  // namespace
}  // namespace quillmoor::platform::eth
