#pragma once
// The signable form of an EIP-712 typed-data document and its digest, shared
// by the exchange order builders of both versions.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/eth/types.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_utils {

// A message ready for hashing: its version byte, a header and a body. For a
// typed-data document these are 0x01, the domain separator and the struct
// hash of the primary type.
struct SignableMessage {
  platform::eth::Bytes version;
  platform::eth::Bytes header;
  platform::eth::Bytes body;
};

// Encodes a typed-data document {"primaryType", "types", "domain", "message"}
// ("types" must describe "EIP712Domain"). Values that the encoding cannot
// take (a bad address, a number out of its type's range, a missing member)
// throw std::invalid_argument.
SignableMessage encode_typed_data(const platform::value::Json& typed_data);

// keccak256(0x19 ‖ version ‖ header ‖ body): for a typed-data document the
// EIP-712 digest keccak256(0x19 ‖ 0x01 ‖ domain separator ‖ struct hash).
platform::eth::Hash32 _hash_message(const SignableMessage& msg);

// A base-10 whole number of an order (digits only, leading zeros allowed) as
// the message of a typed-data document holds it: a JSON integer when it fits
// 64 bits, else its canonical decimal text. Anything else throws
// std::invalid_argument.
platform::value::Json _whole_number(const std::string& text);

// The typed-data document of an exchange order: primary type "Order" with
// `order_struct` as its members, and the exchange's domain (name, version,
// chain id, verifying contract).
platform::value::Json order_typed_data(const platform::value::Json& order_struct, std::string_view domain_name,
                                       std::string_view domain_version, std::int64_t chain_id,
                                       const std::string& verifying_contract, platform::value::Json message);

}  // namespace quillmoor::clob_client::order_utils
