/*
 * Encodes values for Ethereum contracts from type names given as text, in the standard and the
 * packed form. AbiType::parse turns each name into a tree of types, and the encoders walk that
 * tree alongside the values. In the standard form encode_value and encode_sequence call each
 * other: the first writes one value, the second lays several out as heads and tails. The packed
 * form goes through encode_packed_value, which drops lengths and offsets. A value that does not
 * fit its type raises a ValueError.
 */
#include "platform/eth/abi.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "platform/eth/address.hpp"
#include "platform/eth/uint256.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::eth {

namespace mp = boost::multiprecision;
using Kind = AbiType::Kind;

namespace {

[[noreturn]] void fail(const std::string& why) { throw platform::ValueError("ABI encoding: " + why); }

// Reads the number in names such as "uint8" or "bytes32". The three-digit limit rules out
// overflow, and refusing a leading zero keeps "uint08" from being a second spelling. The caller
// still has to check the range.
unsigned parse_width(std::string_view digits, std::string_view text) {
  if (digits.empty() || digits.size() > 3 || digits.front() == '0') {
    throw platform::ValueError(fmt::format("unknown ABI type \"{}\"", text));
  }
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw platform::ValueError(fmt::format("unknown ABI type \"{}\"", text));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Splits the inside of a tuple at its top-level commas.
std::vector<std::string_view> split_components(std::string_view inner, std::string_view text) {
  std::vector<std::string_view> parts;
  // "()" is a tuple with no components, not one with an empty name.
  if (inner.empty()) return parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '(') ++depth;
    if (inner[i] == ')') --depth;
    // Catches a text such as "(bool)(bool)", whose inside "bool)(bool" closes a bracket before
    // opening one.
    if (depth < 0) throw platform::ValueError(fmt::format("unknown ABI type \"{}\"", text));
    // Commas inside a nested tuple are left alone: "uint8,(address,bool),bytes" gives three parts,
    // and parse() splits the middle one later.
    if (inner[i] == ',' && depth == 0) {
      parts.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) throw platform::ValueError(fmt::format("unknown ABI type \"{}\"", text));
  // The last part is added even when empty, so "(bool,)" hands parse() an empty name, which it
  // refuses.
  parts.push_back(inner.substr(start));
  return parts;
}

// Powers of two from 0 to 256, built on first use. The index is not checked, so `bits` must not
// exceed 256; the returned reference stays valid because the table is static.
const mp::cpp_int& pow2(unsigned bits) {
  static const std::vector<mp::cpp_int> table = [] {
    std::vector<mp::cpp_int> t(257);
    for (unsigned i = 0; i <= 256; ++i) t[i] = mp::cpp_int(1) << i;
    return t;
  }();
  return table[bits];
}

const AbiValue::Integer& as_integer(const AbiValue& v, const AbiType& t) {
  if (auto* i = std::get_if<AbiValue::Integer>(&v.get())) return *i;
  fail(fmt::format("{} expects an integer", t.text()));
}

// The integer's value as the unsigned number of its two's-complement word,
// after the range check of its type.
Uint256 integer_word_value(const AbiValue& v, const AbiType& t) {
  const AbiValue::Integer& i = as_integer(v, t);
  if (t.kind == Kind::uint) {
    // uint8 takes 0 to 255. The check runs on the unbounded integer, before the conversion to 256
    // bits.
    if (i < 0 || i >= pow2(t.size)) fail(fmt::format("value out of range for {}", t.text()));
    return i.convert_to<Uint256>();
  }
  // Signed types reach one further below zero than above it: for int8 half is 128, so -128 passes
  // and 128 fails.
  const mp::cpp_int& half = pow2(t.size - 1);
  if (i < -half || i >= half) fail(fmt::format("value out of range for {}", t.text()));
  if (i >= 0) return i.convert_to<Uint256>();
  // Adding 2^256 gives the two's complement, so -1 becomes 2^256 - 1, a word of 32 bytes 0xff,
  // whatever the width of the type.
  return (pow2(256) + i).convert_to<Uint256>();
}

Address as_address(const AbiValue& v) {
  if (auto* a = std::get_if<Address>(&v.get())) return *a;
  if (auto* s = std::get_if<std::string>(&v.get())) {
    try {
      return parse_address(*s);
    } catch (const std::invalid_argument& e) {
      // Rewrapped so that the message says which kind of value failed; error_text() keeps the
      // whole text, where what() would stop at a NUL.
      fail(std::string("address: ") + platform::error_text(e));
    }
  }
  fail("address expects an address or its text");
}

const Bytes& as_bytes(const AbiValue& v, const AbiType& t) {
  if (auto* b = std::get_if<Bytes>(&v.get())) return *b;
  fail(fmt::format("{} expects bytes", t.text()));
}

const std::vector<AbiValue>& as_list(const AbiValue& v, const AbiType& t) {
  if (auto* l = std::get_if<AbiList>(&v.get())) return l->items;
  fail(fmt::format("{} expects a list of values", t.text()));
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void append_word(Bytes& out, const Uint256& v) { append(out, to_word(v)); }

void append_padded(Bytes& out, ByteView b) {
  append(out, b);
  // The outer % 32 keeps a full word from gaining another: 5 bytes get 27 zeros, while 32 bytes
  // and 0 bytes get none.
  out.resize(out.size() + (32 - b.size() % 32) % 32, 0);
}

// Declared early because encode_value calls it for arrays and tuples, and it calls encode_value
// for each element.
void encode_sequence(Bytes& out, const std::vector<AbiType>& types, const std::vector<AbiValue>& values);

// The standard encoding of one value: its head-less form (the word for a
// static type, the tail for a dynamic one).
void encode_value(Bytes& out, const AbiType& t, const AbiValue& v) {
  switch (t.kind) {
    case Kind::uint:
    case Kind::int_:
      append_word(out, integer_word_value(v, t));
      return;
    case Kind::boolean: {
      auto* b = std::get_if<bool>(&v.get());
      if (!b) fail("bool expects true or false");
      append_word(out, *b ? 1 : 0);
      return;
    }
    case Kind::address: {
      Address a = as_address(v);
      // Addresses are right-aligned like numbers: 12 zero bytes and then the 20 of the address.
      out.resize(out.size() + 12, 0);
      append(out, a);
      return;
    }
    case Kind::fixed_bytes: {
      const Bytes& b = as_bytes(v, t);
      // Also guards the subtraction below, which would wrap for more than 32 bytes. A shorter
      // value is accepted.
      if (b.size() > t.size) fail(fmt::format("{} value of {} bytes is too long", t.text(), b.size()));
      append(out, b);
      // Fixed bytes are left-aligned, unlike numbers: 3 bytes for a bytes4 are followed by 29
      // zeros.
      out.resize(out.size() + 32 - b.size(), 0);
      return;
    }
    case Kind::bytes: {
      const Bytes& b = as_bytes(v, t);
      // The length word counts the real bytes, without the padding, so a reader can tell data from
      // fill.
      append_word(out, b.size());
      append_padded(out, b);
      return;
    }
    case Kind::string: {
      auto* s = std::get_if<std::string>(&v.get());
      if (!s) fail("string expects text");
      append_word(out, s->size());
      append_padded(out, crypto::bytes_of(*s));
      return;
    }
    case Kind::array: {
      const std::vector<AbiValue>& items = as_list(v, t);
      append_word(out, items.size());
      encode_sequence(out, std::vector<AbiType>(items.size(), t.components[0]), items);
      // The sequence starts after the count, and its offsets are measured from there, not from the
      // count word. An empty array is just the count 0.
      return;
    }
    case Kind::tuple: {
      const std::vector<AbiValue>& items = as_list(v, t);
      if (items.size() != t.components.size()) {
        fail(fmt::format("{} expects {} values, not {}", t.text(), t.components.size(), items.size()));
      }
      encode_sequence(out, t.components, items);
      return;
    }
  }
}

// Heads first (static values in place, offsets for dynamic ones), then the
// tails of the dynamic values in order.
void encode_sequence(Bytes& out, const std::vector<AbiType>& types, const std::vector<AbiValue>& values) {
  if (types.size() != values.size()) {
    fail(fmt::format("{} types but {} values", types.size(), values.size()));
  }
  // Each value is encoded into its own buffer first, because the first offset depends on the size
  // of all heads together.
  std::vector<Bytes> parts(types.size());
  std::size_t head_size = 0;
  for (std::size_t i = 0; i < types.size(); ++i) {
    encode_value(parts[i], types[i], values[i]);
    // A static tuple sits whole in the head and may exceed one word: (uint256,bool) takes 64
    // bytes. A dynamic value takes just its 32-byte offset.
    head_size += types[i].is_dynamic() ? 32 : parts[i].size();
  }
  // Offsets count from the start of this sequence's heads. For two strings "abc" and "de" the
  // heads take 64 bytes and each tail 64, so the offsets are 64 and 128.
  std::size_t tail_offset = head_size;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i].is_dynamic()) {
      append_word(out, tail_offset);
      tail_offset += parts[i].size();
    } else {
      append(out, parts[i]);
    }
  }
  // Tails must follow in the same order in which the offsets were handed out above.
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i].is_dynamic()) append(out, parts[i]);
  }
}

// The packed form writes values back to back with no lengths or offsets, so different inputs can
// give the same bytes: the strings "ab", "c" and "a", "bc" both give "abc".
void encode_packed_value(Bytes& out, const AbiType& t, const AbiValue& v) {
  switch (t.kind) {
    case Kind::uint:
    case Kind::int_: {
      const Bytes32 w = to_word(integer_word_value(v, t));
      // Keeps the low-order bytes of the word: 258 as uint16 gives 01 02, and -1 as int8 gives ff.
      // The range check has already made sure that the dropped bytes hold only sign or zeros.
      append(out, ByteView(w).subspan(32 - t.size / 8));
      return;
    }
    case Kind::boolean: {
      auto* b = std::get_if<bool>(&v.get());
      if (!b) fail("bool expects true or false");
      out.push_back(*b ? 1 : 0);
      return;
    }
    case Kind::address:
      append(out, as_address(v));
      return;
    case Kind::fixed_bytes: {
      const Bytes& b = as_bytes(v, t);
      if (b.size() > t.size) fail(fmt::format("{} value of {} bytes is too long", t.text(), b.size()));
      append(out, b);
      // Fills up to the width of the type rather than to a word: 3 bytes for a bytes4 get one
      // zero.
      out.resize(out.size() + t.size - b.size(), 0);
      return;
    }
    case Kind::bytes:
      append(out, as_bytes(v, t));
      return;
    case Kind::string: {
      auto* s = std::get_if<std::string>(&v.get());
      if (!s) fail("string expects text");
      append(out, crypto::bytes_of(*s));
      return;
    }
    case Kind::array: {
      const AbiType& elem = t.components[0];
      if (elem.is_dynamic() || elem.kind == Kind::tuple || elem.kind == Kind::array) {
        fail(fmt::format("packed encoding does not support {}", t.text()));
      }
      // Array elements go through the standard encoder, so each keeps its full word even here: two
      // uint8 items give 64 bytes, with no count in front.
      for (const AbiValue& item : as_list(v, t)) encode_value(out, elem, item);
      return;
    }
    case Kind::tuple: {
      const std::vector<AbiValue>& items = as_list(v, t);
      if (items.size() != t.components.size()) {
        fail(fmt::format("{} expects {} values, not {}", t.text(), t.components.size(), items.size()));
      }
      // Fields are joined with no mark of where the tuple began, so nesting leaves no trace in the
      // output.
      for (std::size_t i = 0; i < items.size(); ++i) encode_packed_value(out, t.components[i], items[i]);
      return;
    }
  }
}

std::vector<AbiType> parse_all(const std::vector<std::string_view>& types) {
  std::vector<AbiType> parsed;
  parsed.reserve(types.size());
  for (std::string_view t : types) parsed.push_back(AbiType::parse(t));
  return parsed;
}

}  // namespace

// Builds the type tree recursively from a name without spaces. Arrays of fixed length, such as
// "uint8[3]", are refused.
AbiType AbiType::parse(std::string_view text) {
  auto unknown = [&] { return std::invalid_argument(fmt::format("unknown ABI type \"{}\"", text)); };
  // The suffix is tested before the bracket because "(bool)[]" starts like a tuple but is an array
  // of them. One "[]" is peeled per call, so "bool[][]" becomes an array of arrays.
  if (text.size() >= 2 && text.substr(text.size() - 2) == "[]") {
    AbiType t;
    t.kind = Kind::array;
    t.components.push_back(parse(text.substr(0, text.size() - 2)));
    return t;
  }
  if (!text.empty() && text.front() == '(') {
    // Also refuses a lone "(", which keeps the length below from going negative.
    if (text.back() != ')') throw unknown();
    AbiType t;
    t.kind = Kind::tuple;
    for (std::string_view part : split_components(text.substr(1, text.size() - 2), text)) {
      t.components.push_back(parse(part));
    }
    return t;
  }
  AbiType t;
  if (text == "address") {
    t.kind = Kind::address;
  } else if (text == "bool") {
    t.kind = Kind::boolean;
  } else if (text == "string") {
    t.kind = Kind::string;
  } else if (text == "bytes") {
    t.kind = Kind::bytes;
  } else if (text == "uint" || text == "int") {
    t.kind = text == "uint" ? Kind::uint : Kind::int_;
    // The short names stand for 256 bits, so text() gives "uint256" for "uint".
    t.size = 256;
  } else if (text.starts_with("uint") || text.starts_with("int")) {
    const bool is_uint = text.starts_with("uint");
    t.kind = is_uint ? Kind::uint : Kind::int_;
    t.size = parse_width(text.substr(is_uint ? 4 : 3), text);
    // Whole bytes up to one word: "uint12" and "uint264" are refused. Packed encoding relies on
    // this when it divides the size by 8.
    if (t.size % 8 != 0 || t.size > 256) throw unknown();
  } else if (text.starts_with("bytes")) {
    t.kind = Kind::fixed_bytes;
    t.size = parse_width(text.substr(5), text);
    if (t.size > 32) throw unknown();
  } else {
    throw unknown();
  }
  return t;
}

// Decides whether encode_sequence places a value in the head or puts an offset there and the value
// in the tail.
bool AbiType::is_dynamic() const {
  switch (kind) {
    case Kind::bytes:
    case Kind::string:
    case Kind::array:
      return true;
    case Kind::tuple:
      // One dynamic component at any depth makes the tuple dynamic: (bool,string) is, (bool,uint8)
      // and the empty tuple are not.
      for (const AbiType& c : components) {
        if (c.is_dynamic()) return true;
      }
      return false;
    default:
      return false;
  }
}

// Rebuilds the name from the tree, for use in error messages; parsing the result gives an equal
// tree.
std::string AbiType::text() const {
  switch (kind) {
    case Kind::address: return "address";
    case Kind::boolean: return "bool";
    case Kind::string: return "string";
    case Kind::bytes: return "bytes";
    case Kind::uint: return fmt::format("uint{}", size);
    case Kind::int_: return fmt::format("int{}", size);
    case Kind::fixed_bytes: return fmt::format("bytes{}", size);
    case Kind::array: return components[0].text() + "[]";
    case Kind::tuple: {
      std::string s = "(";
      for (std::size_t i = 0; i < components.size(); ++i) {
        if (i) s += ',';
        s += components[i].text();
      }
      return s + ")";
    }
  }
  return {};
}

// Lays the values out like the inside of a tuple, with no function selector in front. Type names
// are parsed before any value is read, and encode_sequence checks that the counts agree.
Bytes abi_encode(const std::vector<std::string_view>& types, const std::vector<AbiValue>& values) {
  Bytes out;
  encode_sequence(out, parse_all(types), values);
  return out;
}

Bytes abi_encode_packed(const std::vector<std::string_view>& types, const std::vector<AbiValue>& values) {
  std::vector<AbiType> parsed = parse_all(types);
  // Checked here because the loop below indexes `values` by the number of types and does not pass
  // through encode_sequence.
  if (parsed.size() != values.size()) {
    fail(fmt::format("{} types but {} values", parsed.size(), values.size()));
  }
  Bytes out;
  for (std::size_t i = 0; i < parsed.size(); ++i) encode_packed_value(out, parsed[i], values[i]);
  return out;
}

}  // namespace quillmoor::platform::eth
