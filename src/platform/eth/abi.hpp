#pragma once
// Contract ABI encoding: standard (head/tail, 32-byte words) and packed.
//
// Types are given as their ABI texts: "address", "bool", "uint8" … "uint256"
// (and "uint" for uint256), "int8" … "int256" ("int"), "bytes1" … "bytes32",
// "bytes", "string", dynamic arrays "T[]" and tuples "(T1,T2,…)".
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/eth/types.hpp"
#include "platform/eth/uint256.hpp"

namespace quillmoor::platform::eth {

class AbiValue;

// The values of a tuple or an array. A type of its own rather than a
// std::vector, so that a braced list holding one list reads as one value:
// abi_encode({"uint256[]"}, {AbiList{1, 2}}) encodes one array.
struct AbiList {
  AbiList() = default;
  AbiList(std::initializer_list<AbiValue> values);
  explicit AbiList(std::vector<AbiValue> values);
  std::vector<AbiValue> items;
};

// One value to encode. The type text decides how it is read:
// - integer types take an integer (any C++ integer, Uint256, Int256) and
//   check it against the type's range;
// - "bool" takes a bool;
// - "address" takes an Address or its text (see parse_address);
// - "bytesN" takes at most N bytes (filled with zeros on the right), "bytes"
//   any bytes; "string" takes text;
// - arrays and tuples take a list of values.
class AbiValue {
 public:
  using Integer = boost::multiprecision::cpp_int;
  using List = AbiList;

  AbiValue(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  AbiValue(T i) : v_(Integer(i)) {}
  AbiValue(const Uint256& i) : v_(Integer(i)) {}
  AbiValue(const Int256& i) : v_(Integer(i)) {}
  AbiValue(Integer i) : v_(std::move(i)) {}
  AbiValue(const Address& a) : v_(a) {}
  AbiValue(const Bytes32& b) : v_(Bytes(b.begin(), b.end())) {}
  AbiValue(Bytes b) : v_(std::move(b)) {}
  AbiValue(std::string s) : v_(std::move(s)) {}
  AbiValue(std::string_view s) : v_(std::string(s)) {}
  AbiValue(const char* s) : v_(std::string(s)) {}
  AbiValue(AbiList l) : v_(std::move(l)) {}

  using Variant = std::variant<bool, Integer, Address, Bytes, std::string, AbiList>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

inline AbiList::AbiList(std::initializer_list<AbiValue> values) : items(values) {}
inline AbiList::AbiList(std::vector<AbiValue> values) : items(std::move(values)) {}

// The parsed form of a type text.
struct AbiType {
  enum class Kind { address, boolean, uint, int_, fixed_bytes, bytes, string, array, tuple };
  Kind kind = Kind::uint;
  unsigned size = 0;                // bits of uintN/intN, N of bytesN
  std::vector<AbiType> components;  // the element of an array, the members of a tuple

  static AbiType parse(std::string_view text);  // std::invalid_argument for an unknown type
  bool is_dynamic() const;
  std::string text() const;  // canonical text ("uint" reads back as "uint256")
};

// The standard encoding of the values as the tuple of the given types (the
// encoding of function arguments without a selector). Throws
// std::invalid_argument when a type is unknown, counts differ, a value has the
// wrong kind or is out of its type's range.
Bytes abi_encode(const std::vector<std::string_view>& types, const std::vector<AbiValue>& values);

// The packed (non-standard) encoding: each value at its own width without
// padding ("uint8" one byte, "address" 20, "bytesN" N), "bytes" and "string"
// as their raw bytes without length, arrays as their elements each padded to
// 32 bytes (elements must be of a static, non-tuple type), tuples as their
// members packed one after the other.
Bytes abi_encode_packed(const std::vector<std::string_view>& types, const std::vector<AbiValue>& values);

}  // namespace quillmoor::platform::eth
