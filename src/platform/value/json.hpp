#pragma once
// JSON values and their text. Values are nlohmann::ordered_json: members keep
// their insertion order and a replaced member keeps its place. The text is
// read and written only by parse_json and dump_json below; nlohmann's own
// parse and dump are not used for stored files, wire bodies or hashes.
//
// Numbers keep their kind: a number written without fraction or exponent is
// an integer (number_unsigned when not negative, number_integer otherwise),
// any other number is a double (number_float), so 1000 and 1000.0 stay apart.
//
// Integers beyond 64 bits: a JSON integer outside the range from -2^63 to
// 2^64-1 is held as a *big integer*, a binary value of subtype BIGINT_SUBTYPE
// whose bytes are the ASCII digits of the number (with a leading "-" when
// negative, no leading zeros). dump_json writes those digits back exactly.
// Use is_bigint / bigint_text / make_bigint, and as_double / is_number_value,
// which count a big integer as a number; nlohmann's is_number() does not.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmoor::platform::value {

using Json = nlohmann::ordered_json;

// Refusal of a JSON text: what was expected and where, as
// "<what>: line L column C (char N)" with positions counted in code points.
class JsonParseError : public std::invalid_argument {
 public:
  JsonParseError(const std::string& what, std::size_t line, std::size_t column, std::size_t offset);
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  std::size_t offset() const { return offset_; }

 private:
  std::size_t line_, column_, offset_;
};

// A text nested deeper than the reader takes (a list or object is one level,
// the outermost is level 1).
class JsonNestingError : public JsonParseError {
 public:
  using JsonParseError::JsonParseError;
};

// The deepest nesting parse_json takes unless told otherwise.
inline constexpr int MAX_JSON_DEPTH = 1000;

// Reads one JSON document. Accepts NaN, Infinity and -Infinity; refuses a
// leading byte-order mark ("Unexpected UTF-8 byte-order mark ..."), trailing
// data other than white space, bytes that are not UTF-8, control characters
// inside strings and nesting deeper than `max_depth` levels
// (JsonNestingError, "Nesting too deep ..."). Duplicate keys: the last value
// wins, at the position of the first key. A lone surrogate escape (\ud800
// without its pair) is kept as its three-byte generalised UTF-8 form, which
// dump_json writes back as the same escape.
Json parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

struct DumpOptions {
  // None: one line. n: one member or element per line, n spaces per level.
  std::optional<int> indent;
  // Between items and between key and value. Unset: ", " without indent and
  // "," with indent, and ": ".
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  // Every character from U+007F up as \uXXXX (lower-case hex, surrogate
  // pairs above the basic plane); otherwise such characters stand as UTF-8.
  bool ensure_ascii = true;
  // Members of every object in ascending code-point order of their keys.
  bool sort_keys = false;
  // Write NaN / Infinity / -Infinity; when false such a number throws
  // std::invalid_argument.
  bool allow_nan = true;
  // Write such a number as null instead (before allow_nan is asked).
  bool non_finite_as_null = false;

  // Stored files: 4-space indent, ", " / ": " style, ASCII text.
  static DumpOptions indented(int n = 4) {
    DumpOptions o;
    o.indent = n;
    return o;
  }
  // No blanks at all: "," and ":".
  static DumpOptions compact(bool ascii) {
    DumpOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    o.ensure_ascii = ascii;
    return o;
  }
  // Hash input: compact, sorted keys, ASCII text.
  static DumpOptions canonical() {
    DumpOptions o = compact(true);
    o.sort_keys = true;
    return o;
  }
};

// Writes a JSON text. Doubles use format_number's digits ("25.0", "1e-05"),
// integers their decimal digits, big integers their exact digits; "/" is not
// escaped; \b \f \n \r \t \" \\ are short escapes and other control
// characters \u00XX. Bytes that are not UTF-8 are written as U+FFFD.
// Throws std::invalid_argument for a non-finite double without allow_nan and
// for a binary value that is no big integer.
std::string dump_json(const Json& value, const DumpOptions& options = {});
// The same text appended to `out`, written as if `value` stood at nesting
// level `level` of an indented text (each line break followed by the indent
// of its level plus `level` levels). On a failure `out` is left as it was.
void append_json(std::string& out, const Json& value, const DumpOptions& options, int level = 0);
// A JSON string of `text` appended to `out` as dump_json writes one.
void append_json_string(std::string& out, std::string_view text, const DumpOptions& options);

// Big integers.
inline constexpr std::uint8_t BIGINT_SUBTYPE = 0x42;
bool is_bigint(const Json& j);
// The digits of a big integer ("-" first when negative).
std::string bigint_text(const Json& j);
// A JSON integer from decimal digits with an optional "-": a 64-bit integer
// when it fits, else a big integer. Throws std::invalid_argument for text that
// is no integer.
Json make_integer(std::string_view digits);

// A number of any kind, a big integer included.
bool is_number_value(const Json& j);
// A JSON number as a double (a big integer by its nearest double); none for
// any other value, booleans included.
std::optional<double> as_double(const Json& j);
// A JSON integer that fits 64 bits, or a double that is whole and in range.
std::optional<std::int64_t> as_int64(const Json& j);

// Where the first number of `value` that is not finite (NaN, Infinity,
// -Infinity) stands, depth first and in order: member names and list
// indices joined by "." ("closed.0.realized_pnl"; "" for the value itself).
// None when every number is finite (a big integer always is).
std::optional<std::string> find_non_finite(const Json& value);
// Replaces every number of `value` that is not finite by null; answers how
// many were replaced.
std::size_t null_non_finite(Json& value);

}  // namespace quillmoor::platform::value
