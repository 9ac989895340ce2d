#pragma once
// EIP-712 typed-data hashing: type strings, struct hashes, domain separators
// and the final digest keccak256(0x19 ‖ 0x01 ‖ domain separator ‖ struct hash).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/eth/types.hpp"
#include "platform/eth/uint256.hpp"

namespace quillmoor::platform::eth {

using Json = nlohmann::ordered_json;

// One member of a struct type, in declaration order.
struct Eip712Field {
  std::string name;
  std::string type;
};

// Struct types by name. A member's type is an atomic type ("address", "bool",
// "uintN", "intN", "bytesN"), a dynamic one ("bytes", "string"), the name of
// another struct type here, or an array of any of these ("T[]", "T[k]").
using Eip712Types = std::map<std::string, std::vector<Eip712Field>, std::less<>>;

// Reads types written as JSON: {"Mail": [{"name": "from", "type": "Person"}, …], …}.
Eip712Types eip712_types_from_json(const Json& types);

// encodeType: "Name(type1 name1,…)" followed by every struct type it refers
// to, directly or not, sorted by name, each once.
std::string encode_type(const Eip712Types& types, std::string_view primary_type);
Hash32 type_hash(const Eip712Types& types, std::string_view primary_type);

// encodeData and hashStruct of a value given as JSON. Values: integers as
// JSON integers or as decimal or "0x" hexadecimal text (a "-" allowed for
// intN); addresses as text (mixed letter case must be the EIP-55 form); bool
// as true/false; bytesN and bytes as "0x" hexadecimal text or JSON binary
// (bytesN takes at most N bytes, filled with zeros on the right); strings as
// text; arrays as JSON arrays; structs as objects holding every member (other
// keys are ignored). Any other value, an unknown type or a missing member is
// a std::invalid_argument naming the member.
Bytes encode_data(const Eip712Types& types, std::string_view primary_type, const Json& value);
Hash32 hash_struct(const Eip712Types& types, std::string_view primary_type, const Json& value);

// The digest of a whole typed-data document {"types", "primaryType",
// "domain", "message"}. When "types" has no "EIP712Domain", its members are
// the fields present in "domain", in the standard order (name, version,
// chainId, verifyingContract, salt).
Hash32 typed_data_digest(const Json& typed_data);

// keccak256(0x19 ‖ 0x01 ‖ domain separator ‖ struct hash).
Hash32 eip712_digest(const Hash32& domain_separator, const Hash32& struct_hash);

// A domain with any subset of the standard fields.
struct Eip712Domain {
  std::optional<std::string> name{};
  std::optional<std::string> version{};
  std::optional<Uint256> chain_id{};
  std::optional<Address> verifying_contract{};
  std::optional<Bytes32> salt{};
};

// "EIP712Domain(string name,…)" with the present fields in standard order.
std::string domain_type_string(const Eip712Domain& domain);
Hash32 domain_separator(const Eip712Domain& domain);

}  // namespace quillmoor::platform::eth
