/*
 * Turns address text into 20 raw bytes and back, and derives addresses from Keccak-256 hashes.
 * Both parsers pass the text through address_digits before decode, and parse_address then writes
 * the bytes back in checksum form to test mixed-case input. The two derivations hash their input
 * and keep the tail of the hash.
 */
#include "platform/eth/address.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/crypto/hex.hpp"
#include "platform/eth/keccak.hpp"

namespace quillmoor::platform::eth {

namespace {

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view address_digits(std::string_view text) {
  std::string_view digits = crypto::strip_hex_prefix(text);
  if (digits.size() != 40 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return crypto::hex_digit_value(c) >= 0; })) {
    throw std::invalid_argument("not a 20-byte hexadecimal address");
  }
  return digits;
}

// Expects the 40 digits address_digits has checked, since nothing is tested here. Two digits make
// one byte: "5a" gives 5 << 4 | 10 = 0x5a.
Address decode(std::string_view digits) {
  Address out{};
  for (std::size_t i = 0; i < 20; ++i) {
    out[i] = static_cast<std::uint8_t>((crypto::hex_digit_value(digits[2 * i]) << 4) |
                                       crypto::hex_digit_value(digits[2 * i + 1]));
  }
  return out;
}

}  // namespace

Address parse_address_any_case(std::string_view text) { return decode(address_digits(text)); }

Address parse_address(std::string_view text) {
  std::string_view digits = address_digits(text);
  const bool has_lower = std::any_of(digits.begin(), digits.end(), [](char c) { return c >= 'a' && c <= 'f'; });
  const bool has_upper = std::any_of(digits.begin(), digits.end(), [](char c) { return c >= 'A' && c <= 'F'; });
  Address a = decode(digits);
  // The digits may have come without a prefix, so "0x" is cut from the checksum form before
  // comparing.
  if (has_lower && has_upper && to_checksum_address(a).substr(2) != digits) {
    throw std::invalid_argument("address has mixed letter case but an invalid EIP-55 checksum");
  }
  return a;
}

std::string to_checksum_address(const Address& address) {
  const std::string lower = crypto::hex_encode(address);
  // The hash covers the 40 lower-case characters, not the 20 bytes they stand for.
  const Hash32 h = keccak256(std::string_view(lower));
  std::string out = "0x";
  out.reserve(42);
  for (std::size_t i = 0; i < 40; ++i) {
    char c = lower[i];
    // Digit i is paired with hex digit i of the hash: an even i takes the high half of byte i / 2,
    // an odd i the low half. A letter becomes a capital when that half is 8 or more.
    const int nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0x0f);
    if (c >= 'a' && c <= 'f' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

bool is_checksum_address(std::string_view text) {
  if (text.size() != 42 || text[0] != '0' || text[1] != 'x') return false;
  try {
    return to_checksum_address(parse_address_any_case(text)) == text;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

Address address_of(const PublicKey& public_key) {
  const Hash32 h = keccak256(ByteView(public_key));
  Address out{};
  std::copy(h.end() - 20, h.end(), out.begin());
  return out;
}

Address create2_address(const Address& deployer, const Bytes32& salt, const Hash32& init_code_hash) {
  static const std::uint8_t kFf[1] = {0xff};
  const Hash32 h = keccak256_concat({ByteView(kFf), deployer, salt, init_code_hash});
  Address out{};
  std::copy(h.end() - 20, h.end(), out.begin());
  return out;
}

}  // namespace quillmoor::platform::eth
