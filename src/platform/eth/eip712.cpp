/*
 * Computes the EIP-712 digest of typed data given as JSON. typed_data_digest checks the outer
 * object, reads the type table, hashes the domain and the message as structs and joins both
 * hashes. Below it, encode_data and encode_member call each other: a struct is laid out member by
 * member, and a nested struct, array or text shrinks to one 32-byte hash. domain_separator reaches
 * the domain hash from a C++ struct instead, without JSON. Bad input is reported through
 * eip712_fail, mostly with the member's name.
 */
#include "platform/eth/eip712.hpp"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/crypto/hex.hpp"
#include "platform/eth/abi.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/keccak.hpp"
#include "platform/eth/uint256.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::eth {

namespace {

// Being noreturn lets functions with a result end in this call without a return statement.
[[noreturn]] void eip712_fail(const std::string& why) { throw platform::ValueError("EIP-712: " + why); }

// The element is a view into the type text it was cut from, so that text must stay alive.
struct ArraySuffix {
  std::string_view element;            // the type without its last "[…]"
  std::optional<std::size_t> length;   // k of "T[k]"
};

// Takes off the last suffix, which is the outermost array: "uint8[2][]" gives element "uint8[2]"
// without a length, and a second call gives "uint8" with length 2. Text not ending in a bracket is
// no array and yields nullopt.
std::optional<ArraySuffix> array_suffix(std::string_view type) {
  if (type.empty() || type.back() != ']') return std::nullopt;
  const std::size_t open = type.rfind('[');
  // An opening bracket at position 0, as in "[3]", leaves no element type.
  if (open == std::string_view::npos || open == 0) eip712_fail(fmt::format("malformed type \"{}\"", type));
  std::string_view inside = type.substr(open + 1, type.size() - open - 2);
  ArraySuffix a{type.substr(0, open), std::nullopt};
  if (!inside.empty()) {
    std::size_t k = 0;
    for (char c : inside) {
      // The limit is tested before the multiplication, so k can reach at most 10,000,009 and
      // cannot overflow however many digits follow.
      if (c < '0' || c > '9' || k > 1'000'000) eip712_fail(fmt::format("malformed type \"{}\"", type));
      k = k * 10 + static_cast<std::size_t>(c - '0');
    }
    a.length = k;
  }
  return a;
}

// The struct name a member type refers to, if any.
std::string_view base_type(std::string_view type) {
  while (auto a = array_suffix(type)) type = a->element;
  return type;
}

// Gathers the struct names reachable from name. A name enters seen before its own members are
// visited, so types that refer to each other do not recurse forever. The starting name itself is
// added only if some member refers back to it.
void collect_references(const Eip712Types& types, std::string_view name, std::set<std::string, std::less<>>& seen) {
  auto it = types.find(name);
  if (it == types.end()) eip712_fail(fmt::format("unknown struct type \"{}\"", name));
  for (const Eip712Field& f : it->second) {
    std::string_view base = base_type(f.type);
    if (types.find(base) != types.end() && seen.insert(std::string(base)).second) {
      collect_references(types, base, seen);
    }
  }
}

// Member types are written as declared, array suffix included, as in "Mail(address to,string[]
// lines)". Any change of spacing or order here changes the type hash.
std::string encode_one_type(std::string_view name, const std::vector<Eip712Field>& fields) {
  std::string s(name);
  s += '(';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) s += ',';
    s += fields[i].type;
    s += ' ';
    s += fields[i].name;
  }
  s += ')';
  return s;
}

Bytes json_bytes(const Json& v, std::string_view member) {
  if (v.is_binary()) return Bytes(v.get_binary().begin(), v.get_binary().end());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The prefix is required so that ordinary text such as "cafe", which is also valid
    // hexadecimal, is not taken for bytes.
    if (!crypto::has_hex_prefix(s)) eip712_fail(fmt::format("member \"{}\" expects \"0x\" hexadecimal bytes", member));
    try {
      return crypto::hex_decode(s);
    } catch (const std::invalid_argument& e) {
      eip712_fail(fmt::format("member \"{}\": {}", member, platform::error_text(e)));
    }
  }
  eip712_fail(fmt::format("member \"{}\" expects bytes", member));
}

AbiValue::Integer json_integer(const Json& v, const AbiType& t, std::string_view member) {
  // The unsigned test comes first because is_number_integer is also true for unsigned numbers, and
  // reading those as int64_t would lose values above 2^63 - 1. Larger integers must come as text,
  // and a number with a fraction part such as 1.0 is refused.
  if (v.is_number_unsigned()) return AbiValue::Integer(v.get<std::uint64_t>());
  if (v.is_number_integer()) return AbiValue::Integer(v.get<std::int64_t>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    try {
      if (t.kind == AbiType::Kind::int_) return AbiValue::Integer(parse_int256(s));
      return AbiValue::Integer(parse_uint256(s));
    } catch (const std::invalid_argument& e) {
      eip712_fail(fmt::format("member \"{}\": {}", member, platform::error_text(e)));
    }
  }
  eip712_fail(fmt::format("member \"{}\" expects an integer", member));
}

// The 32-byte word of an atomic value.
Bytes encode_atomic(const AbiType& t, const Json& v, std::string_view member) {
  // AbiValue has no default constructor, so this is a placeholder; each case below replaces it or
  // throws.
  AbiValue value = false;
  switch (t.kind) {
    case AbiType::Kind::uint:
    case AbiType::Kind::int_:
      value = json_integer(v, t, member);
      break;
    case AbiType::Kind::boolean:
      if (!v.is_boolean()) eip712_fail(fmt::format("member \"{}\" expects true or false", member));
      value = v.get<bool>();
      break;
    case AbiType::Kind::address:
      if (!v.is_string()) eip712_fail(fmt::format("member \"{}\" expects an address", member));
      try {
        value = parse_address(v.get_ref<const std::string&>());
      } catch (const std::invalid_argument& e) {
        eip712_fail(fmt::format("member \"{}\": {}", member, platform::error_text(e)));
      }
      break;
    case AbiType::Kind::fixed_bytes:
      value = json_bytes(v, member);
      break;
    default:
      eip712_fail(fmt::format("member \"{}\" has an unsupported type", member));
  }
  try {
    // abi_encode makes the single word and does the checks left open above: the range of an
    // integer, and the length of bytesN, where shorter input is filled with zeros on the right.
    return abi_encode({t.text()}, {value});
  } catch (const std::invalid_argument& e) {
    eip712_fail(fmt::format("member \"{}\": {}", member, platform::error_text(e)));
  }
}

Bytes encode_member(const Eip712Types& types, std::string_view type, const Json& v, std::string_view member);

Hash32 hash_struct_impl(const Eip712Types& types, std::string_view name, const Json& value) {
  return keccak256(encode_data(types, name, value));
}

// The 32-byte encoding of one member value of the given type.
Bytes encode_member(const Eip712Types& types, std::string_view type, const Json& v, std::string_view member) {
  // The suffix is examined first, so an array of structs is handled as an array and its elements
  // come back here with the shorter type. The element words are joined and hashed: [1, 2] as
  // "uint8[]" hashes 64 bytes, and an empty array hashes empty input.
  if (auto a = array_suffix(type)) {
    if (!v.is_array()) eip712_fail(fmt::format("member \"{}\" expects an array", member));
    // Only "T[k]" fixes the count; "T[]" takes any number of elements.
    if (a->length && v.size() != *a->length) {
      eip712_fail(fmt::format("member \"{}\" expects {} elements, not {}", member, *a->length, v.size()));
    }
    Bytes concat;
    for (const Json& item : v) {
      Bytes e = encode_member(types, a->element, item, member);
      concat.insert(concat.end(), e.begin(), e.end());
    }
    Hash32 h = keccak256(concat);
    return Bytes(h.begin(), h.end());
  }
  // Declared structs are looked up before the built-in types, so a struct name wins over a
  // built-in one of the same spelling.
  if (types.find(type) != types.end()) {
    if (!v.is_object()) eip712_fail(fmt::format("member \"{}\" expects an object of type {}", member, type));
    Hash32 h = hash_struct_impl(types, type, v);
    return Bytes(h.begin(), h.end());
  }
  // Text and "bytes" have no fixed width, so their hash stands in for them and the member still
  // fills one word.
  if (type == "string") {
    if (!v.is_string()) eip712_fail(fmt::format("member \"{}\" expects text", member));
    Hash32 h = keccak256(std::string_view(v.get_ref<const std::string&>()));
    return Bytes(h.begin(), h.end());
  }
  if (type == "bytes") {
    Hash32 h = keccak256(json_bytes(v, member));
    return Bytes(h.begin(), h.end());
  }
  AbiType t;
  try {
    t = AbiType::parse(type);
  } catch (const std::invalid_argument&) {
    eip712_fail(fmt::format("unknown type \"{}\" of member \"{}\"", type, member));
  }
  // The ABI parser also knows tuples such as "(uint8,bool)", which have no place in typed data.
  // With "string" and "bytes" handled above, what goes on to encode_atomic fits one word.
  if (t.kind == AbiType::Kind::tuple || t.kind == AbiType::Kind::array) {
    eip712_fail(fmt::format("unknown type \"{}\" of member \"{}\"", type, member));
  }
  return encode_atomic(t, v, member);
}

// Gives the order in which domain members are listed when the typed data does not declare
// EIP712Domain itself.
const char* const kDomainOrder[][2] = {
    {"name", "string"},
    {"version", "string"},
    {"chainId", "uint256"},
    {"verifyingContract", "address"},
    {"salt", "bytes32"},
};

}  // namespace

Eip712Types eip712_types_from_json(const Json& types) {
  if (!types.is_object()) eip712_fail("\"types\" must be an object");
  Eip712Types out;
  for (const auto& [name, fields] : types.items()) {
    if (!fields.is_array()) eip712_fail(fmt::format("type \"{}\" must list its members", name));
    std::vector<Eip712Field> members;
    for (const Json& f : fields) {
      // The contains tests must precede the lookups, since operator[] on a const Json is undefined
      // for an absent key.
      if (!f.is_object() || !f.contains("name") || !f.contains("type") || !f["name"].is_string() ||
          !f["type"].is_string()) {
        eip712_fail(fmt::format("type \"{}\" has a member without name or type", name));
      }
      // The declared order is kept because both the type text and the encoded data follow it.
      members.push_back({f["name"].get<std::string>(), f["type"].get<std::string>()});
    }
    out.emplace(name, std::move(members));
  }
  return out;
}

// The primary type comes first and the referenced ones follow in name order, which the std::set
// supplies: "Mail(Person from,Asset item)Asset(…)Person(…)".
std::string encode_type(const Eip712Types& types, std::string_view primary_type) {
  std::set<std::string, std::less<>> referenced;
  collect_references(types, primary_type, referenced);
  // A type that refers to itself is in the set too and would otherwise be written twice.
  referenced.erase(std::string(primary_type));
  // The lookup cannot fail here, because collect_references has already thrown for an unknown
  // primary type.
  std::string s = encode_one_type(primary_type, types.find(primary_type)->second);
  for (const std::string& name : referenced) s += encode_one_type(name, types.find(name)->second);
  return s;
}

Hash32 type_hash(const Eip712Types& types, std::string_view primary_type) {
  return keccak256(std::string_view(encode_type(types, primary_type)));
}

// Yields the type hash followed by one word per member in declared order, so two members give 96
// bytes. Members of the value that the type does not declare are ignored, while a declared one
// that is absent is an error. A struct that contains itself can end only through an empty array,
// since null is not accepted as an object.
Bytes encode_data(const Eip712Types& types, std::string_view primary_type, const Json& value) {
  auto it = types.find(primary_type);
  if (it == types.end()) eip712_fail(fmt::format("unknown struct type \"{}\"", primary_type));
  if (!value.is_object()) eip712_fail(fmt::format("a value of type {} must be an object", primary_type));
  const Hash32 th = type_hash(types, primary_type);
  Bytes out(th.begin(), th.end());
  for (const Eip712Field& f : it->second) {
    auto v = value.find(f.name);
    if (v == value.end()) eip712_fail(fmt::format("{} has no value for member \"{}\"", primary_type, f.name));
    Bytes e = encode_member(types, f.type, *v, f.name);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

Hash32 hash_struct(const Eip712Types& types, std::string_view primary_type, const Json& value) {
  return hash_struct_impl(types, primary_type, value);
}

// Hashes 66 bytes: the two prefix bytes, then the domain separator, then the struct hash. Swapping
// the two hashes gives a different digest.
Hash32 eip712_digest(const Hash32& domain_separator, const Hash32& struct_hash) {
  static const std::uint8_t kPrefix[2] = {0x19, 0x01};
  return keccak256_concat({ByteView(kPrefix), domain_separator, struct_hash});
}

Hash32 typed_data_digest(const Json& typed_data) {
  if (!typed_data.is_object()) eip712_fail("typed data must be an object");
  // All four keys are confirmed before the const lookups below rely on them.
  for (const char* key : {"types", "primaryType", "domain", "message"}) {
    if (!typed_data.contains(key)) eip712_fail(fmt::format("typed data has no \"{}\"", key));
  }
  if (!typed_data["primaryType"].is_string()) eip712_fail("\"primaryType\" must be text");
  const Json& domain = typed_data["domain"];
  if (!domain.is_object()) eip712_fail("\"domain\" must be an object");
  Eip712Types types = eip712_types_from_json(typed_data["types"]);
  // A declared EIP712Domain is used as it stands. Otherwise the type is built from the known keys
  // present: a domain with name and chainId gives "EIP712Domain(string name,uint256 chainId)".
  if (types.find("EIP712Domain") == types.end()) {
    std::vector<Eip712Field> fields;
    for (const auto& entry : kDomainOrder) {
      if (domain.contains(entry[0])) fields.push_back({entry[0], entry[1]});
    }
    types.emplace("EIP712Domain", std::move(fields));
  }
  const Hash32 ds = hash_struct(types, "EIP712Domain", domain);
  const Hash32 sh = hash_struct(types, typed_data["primaryType"].get<std::string>(), typed_data["message"]);
  return eip712_digest(ds, sh);
}

// Lists just the members that are set. The order must stay the same as in domain_separator, which
// appends the values to match this text.
std::string domain_type_string(const Eip712Domain& d) {
  std::vector<Eip712Field> fields;
  if (d.name) fields.push_back({"name", "string"});
  if (d.version) fields.push_back({"version", "string"});
  if (d.chain_id) fields.push_back({"chainId", "uint256"});
  if (d.verifying_contract) fields.push_back({"verifyingContract", "address"});
  if (d.salt) fields.push_back({"salt", "bytes32"});
  return encode_one_type("EIP712Domain", fields);
}

// Does by hand what encode_data does for JSON: the type hash, then one word per set member, with
// name and version replaced by their hashes.
Hash32 domain_separator(const Eip712Domain& d) {
  Bytes out;
  auto add = [&out](ByteView b) { out.insert(out.end(), b.begin(), b.end()); };
  add(keccak256(std::string_view(domain_type_string(d))));
  if (d.name) add(keccak256(std::string_view(*d.name)));
  if (d.version) add(keccak256(std::string_view(*d.version)));
  if (d.chain_id) add(to_word(*d.chain_id));
  if (d.verifying_contract) {
    // Twelve zero bytes in front widen the 20-byte address to a 32-byte word.
    out.resize(out.size() + 12, 0);
    add(*d.verifying_contract);
  }
  if (d.salt) add(*d.salt);
  return keccak256(out);
}

}  // namespace quillmoor::platform::eth
