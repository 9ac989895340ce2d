#pragma once
// Addresses and their EIP-55 checksum form.
#include <string>
#include <string_view>

#include "platform/eth/types.hpp"

namespace quillmoor::platform::eth {

// Reads an address: 40 hexadecimal digits after an optional "0x"/"0X". Digits
// all in lower case or all in upper case are taken as they are; mixed case
// must be the EIP-55 checksum form, else the text is refused (a mistyped
// address is caught this way). Errors (std::invalid_argument) do not repeat
// the text.
Address parse_address(std::string_view text);

// Reads 40 hexadecimal digits after an optional "0x"/"0X" in any letter case,
// without testing a checksum.
Address parse_address_any_case(std::string_view text);

// "0x" and the 40 digits, each letter in the case the EIP-55 rule gives it.
std::string to_checksum_address(const Address& address);
// The checksum form of an address text of any letter case.
inline std::string to_checksum_address(std::string_view text) {
  return to_checksum_address(parse_address_any_case(text));
}

// True when the text is "0x" and 40 digits exactly in the EIP-55 form.
bool is_checksum_address(std::string_view text);

// The address of a public key: the last 20 bytes of Keccak-256 of x ‖ y.
Address address_of(const PublicKey& public_key);

// The address of a contract made with CREATE2 (EIP-1014): the last 20 bytes of
// keccak256(0xff ‖ deployer ‖ salt ‖ init-code hash).
Address create2_address(const Address& deployer, const Bytes32& salt, const Hash32& init_code_hash);

}  // namespace quillmoor::platform::eth
