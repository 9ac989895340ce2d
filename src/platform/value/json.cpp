#include "platform/value/json.hpp"
#include "platform/value/json_members.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::value {

// The parser passes line and column counted from 1 and an offset counted from 0, all in characters
// rather than bytes.
JsonParseError::JsonParseError(const std::string& what, std::size_t line, std::size_t column, std::size_t offset)
    : std::invalid_argument(fmt::format("{}: line {} column {} (char {})", what, line, column, offset)),
      line_(line),
      column_(column),
      offset_(offset) {}

// ---------------------------------------------------------------- big integers

bool is_bigint(const Json& j) { return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == BIGINT_SUBTYPE; }

// The bytes are the decimal digits themselves, with a leading '-' for negative values. Call it
// only on a value for which is_bigint holds.
std::string bigint_text(const Json& j) {
  const auto& b = j.get_binary();
  return std::string(b.begin(), b.end());
}

namespace {

// Digits already checked: optional "-", then ASCII digits without leading zeros.
Json integer_from_clean_digits(std::string_view text) {
  // Non-negative values become unsigned and negative ones signed, so numbers run from
  // -9223372036854775808 to 18446744073709551615. One step beyond either end, from_chars reports
  // overflow and the digits are kept as text in the binary form.
  bool neg = !text.empty() && text.front() == '-';
  if (!neg) {
    std::uint64_t u = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), u);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(u);
  } else {
    std::int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(v);
  }
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), BIGINT_SUBTYPE);
}

// The sign is taken off first and put back last, so that a negative integer beyond the range of
// double ends as minus infinity.
double double_from_digits(std::string_view text) {
  double v = 0;
  const char* b = text.data();
  bool neg = !text.empty() && *b == '-';
  auto r = std::from_chars(neg ? b + 1 : b, b + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) v = HUGE_VAL;  // integer digits never underflow
  return neg ? -v : v;
}

}  // namespace

// Accepts one leading sign and leading zeros, and brings the digits to the form
// integer_from_clean_digits requires: "+007" becomes 7. An empty text, a sign alone or any other
// character throws.
Json make_integer(std::string_view digits) {
  std::string_view s = digits;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw platform::ValueError("not an integer: '" + std::string(digits) + "'");
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // Zero is settled here so that "-0" and "-000" give the same unsigned zero as "0", instead of
  // going through the signed branch.
  if (s == "0") return Json(std::uint64_t{0});
  return integer_from_clean_digits((neg ? "-" : "") + std::string(s));
}

bool is_number_value(const Json& j) { return j.is_number() || is_bigint(j); }

// Integers above 2^53 may be rounded, and a big integer beyond the range of double becomes
// infinite. Booleans, strings and other binaries give none; they are not converted.
std::optional<double> as_double(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_float: return j.get<double>();
    case Json::value_t::number_integer: return static_cast<double>(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(j.get<std::uint64_t>());
    case Json::value_t::binary:
      if (is_bigint(j)) return double_from_digits(bigint_text(j));
      return std::nullopt;
    default: return std::nullopt;
  }
}

namespace {

// Only floats count. A big integer whose double would be infinite is still an exact number and is
// left alone.
bool non_finite_number(const Json& j) { return j.is_number_float() && !std::isfinite(j.get<double>()); }

// Depth first; on a find, the steps to it are added innermost first.
bool search_non_finite(const Json& j, std::vector<std::string>& steps) {
  if (non_finite_number(j)) return true;
  if (j.is_object()) {
    for (const auto& [key, child] : j.items())
      if (search_non_finite(child, steps)) {
        // The key is added after the recursion has returned, so for {"a":[1,NaN]} the steps are
        // "1", then "a"; find_non_finite walks them backwards to build "a.1".
        steps.push_back(key);
        return true;
      }
  } else if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i)
      if (search_non_finite(j[i], steps)) {
        steps.push_back(std::to_string(i));
        return true;
      }
  }
  return false;
}

}  // namespace

// When the value itself is the non-finite number there are no steps, and the result is an empty
// path. Callers must therefore test whether there is a result, not whether the path is empty.
std::optional<std::string> find_non_finite(const Json& value) {
  std::vector<std::string> steps;
  if (!search_non_finite(value, steps)) return std::nullopt;
  std::string path;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  return path;
}

// Works in place and returns how many numbers were replaced. Members and elements stay where they
// are, so keys and array lengths do not change.
std::size_t null_non_finite(Json& value) {
  if (non_finite_number(value)) {
    value = nullptr;
    return 1;
  }
  std::size_t replaced = 0;
  if (value.is_object() || value.is_array())
    for (Json& child : value) replaced += null_non_finite(child);
  return replaced;
}

// Gives a result only if the value is exactly an int64: 3.0 gives 3, while 3.5, an unsigned value
// above INT64_MAX and every big integer give none.
std::optional<std::int64_t> as_int64(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_integer: return j.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    // The upper bound is exclusive because 2^63 is a double but INT64_MAX is not. The range must
    // be checked before the cast, which is undefined for a double that does not fit.
    case Json::value_t::number_float: {
      double d = j.get<double>();
      // -2^63 <= d < 2^63 and whole
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------- reader

namespace {

// A parser serves one run, since the cursor starts at 0 and is never set back. The text is only
// viewed and must outlive the parser; the strings it produces are copies. Each reading method
// starts with the cursor on its first character and leaves it just past its last.
class Parser {
 public:
  explicit Parser(std::string_view s, int max_depth = MAX_JSON_DEPTH) : s_(s), max_depth_(max_depth) {}

  // Nothing but whitespace may surround the single value: "1 2" is refused as extra data at offset
  // 2.
  Json run() {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 byte-order mark", 0);
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (i_ != s_.size()) fail("Extra data", i_);
    return v;
  }

  // Returns false, without a call to on_member, when the first character after whitespace is not
  // '{'. Members are handed over while reading, so some may already have been delivered when a
  // later error throws. Repeated keys are each delivered, whereas object() merges them.
  bool run_members(const std::function<void(std::string&&, Json&&)>& on_member) {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 byte-order mark", 0);
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != '{') return false;
    // The outermost object counts as depth 1, the same as when value(0) opens it in run().
    each_member(1, on_member);
    skip_ws();
    if (i_ != s_.size()) fail("Extra data", i_);
    return true;
  }

 private:
  // The refusal `what` at byte `pos`, as the error type E.
  template <class E>
  [[noreturn]] void fail_as(const std::string& what, std::size_t pos) const {
    std::size_t line = 1, col = 1, chars = 0;
    for (std::size_t k = 0; k < pos && k < s_.size();) {
      auto c = decode_utf8(s_, k);
      if (c.cp == '\n' && c.valid) {
        ++line;
        col = 1;
      } else {
        ++col;
      }
      ++chars;
      k += c.len;
    }
    throw E(what, line, col, chars);
  }
  [[noreturn]] void fail(const std::string& what, std::size_t pos) const { fail_as<JsonParseError>(what, pos); }
  [[noreturn]] void fail_nesting() const { fail_as<JsonNestingError>("Nesting too deep", i_); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  // Moves the cursor only on a match. What follows the word is not looked at here, so "nullx" is
  // refused by the caller at the x.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The first character decides the kind of value. Callers skip whitespace beforehand; depth is
  // that of the enclosing container, and only objects and arrays raise it. A word that does not
  // match leaves the switch and ends in the common refusal.
  Json value(int depth) {
    if (i_ >= s_.size()) fail("Expecting value", i_);
    char c = s_[i_];
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return Json(string());
      case 'n':
        if (literal("null")) return Json(nullptr);
        break;
      case 't':
        if (literal("true")) return Json(true);
        break;
      case 'f':
        if (literal("false")) return Json(false);
        break;
      case 'N':
        // NaN, Infinity and -Infinity go beyond standard JSON; they are the same words Writer uses
        // for these values.
        if (literal("NaN")) return Json(std::nan(""));
        break;
      case 'I':
        if (literal("Infinity")) return Json(HUGE_VAL);
        break;
      case '-':
        // Must be tried before number(), which refuses a minus sign without a digit after it.
        if (s_.substr(i_, 9) == "-Infinity") {
          i_ += 9;
          return Json(-HUGE_VAL);
        }
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
    }
    fail("Expecting value", i_);
  }

  // Takes the longest valid number and leaves the rest to the caller. "01" reads as 0 and "1.x" as
  // 1, and the caller then refuses the next character. A fraction or exponent makes the value a
  // float even if it is whole, so 1.0 is not an integer.
  Json number() {
    const std::size_t start = i_;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    std::size_t k = i_;
    if (s_[k] == '-') ++k;
    if (!digit(k)) fail("Expecting value", start);
    if (s_[k] == '0') {
      ++k;
    } else {
      while (digit(k)) ++k;
    }
    bool is_float = false;
    if (k < s_.size() && s_[k] == '.' && digit(k + 1)) {
      is_float = true;
      ++k;
      while (digit(k)) ++k;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      // The cursor passes the 'e' only if a digit follows it, directly or after a sign; otherwise
      // the exponent is not part of the number.
      std::size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (digit(e)) {
        is_float = true;
        k = e;
        while (digit(k)) ++k;
      }
    }
    i_ = k;
    std::string_view text = s_.substr(start, k - start);
    if (!is_float) {
      // An integer minus zero becomes plain zero, while "-0.0" is a float and keeps its sign.
      if (text == "-0") return Json(std::uint64_t{0});
      return integer_from_clean_digits(text);
    }
    double v = 0;
    bool neg = text.front() == '-';
    const char* b = text.data() + (neg ? 1 : 0);
    auto r = std::from_chars(b, text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow gives infinity, underflow zero: look at the exponent's sign.
      auto epos = text.find_first_of("eE");
      bool tiny = epos != std::string_view::npos && text.substr(epos + 1, 1) == "-";
      v = tiny ? 0.0 : HUGE_VAL;
    }
    return Json(neg ? -v : v);
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at k, or -1.
  int hex4(std::size_t k) const {
    // The length is checked before any digit is read, so an escape cut off by the end of the text
    // also gives -1.
    if (k + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int h = hex(s_[k + j]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  static void append_surrogate(std::string& out, int u) {
    // Generalised UTF-8: the three-byte form a surrogate would have.
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }

  // Copies stretches of plain ASCII in one go and stops only at a quote, a backslash, a control
  // character or a non-ASCII byte. An unterminated string is reported at its opening quote rather
  // than at the end of the text.
  std::string string() {
    const std::size_t start = i_;  // the opening quote
    ++i_;
    std::string out;
    while (true) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) fail("Unterminated string starting at", start);
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      // Control characters must be written as escapes, so a raw line break inside a string is
      // refused.
      if (c < 0x20) fail("Invalid control character at", i_);
      if (c >= 0x80) {
        auto u = decode_utf8(s_, i_);
        if (!u.valid) fail("Invalid UTF-8 byte", i_);
        out.append(s_.substr(i_, u.len));
        i_ += u.len;
        continue;
      }
      // backslash
      if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
      char e = s_[i_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int u = hex4(i_ + 2);
          if (u < 0) fail("Invalid \\uXXXX escape", i_ + 1);
          i_ += 6;
          if (u >= 0xD800 && u <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            int lo = hex4(i_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              i_ += 6;
              append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00));
              continue;
            }
          }
          if (u >= 0xD800 && u <= 0xDFFF)
            append_surrogate(out, u);
          else
            append_utf8(out, static_cast<char32_t>(u));
          continue;
        }
        default: fail("Invalid \\escape", i_);
      }
      i_ += 2;
    }
  }

  Json array(int depth) {
    // Checked before the bracket is consumed, so the error points at the bracket that goes too
    // deep. With a limit of 1, [1] is read and [[1]] is refused.
    if (depth > max_depth_) fail_nesting();
    ++i_;  // [
    Json arr = Json::array();
    auto& vec = arr.get_ref<Json::array_t&>();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return arr;
    }
    while (true) {
      skip_ws();
      // After a comma a value must follow, so "[1,]" is refused at the closing bracket.
      vec.push_back(value(depth));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return arr;
      }
      fail("Expecting ',' delimiter", i_);
    }
  }

  Json object(int depth) {
    if (depth > max_depth_) fail_nesting();
    Json obj = Json::object();
    // ordered_map is a vector of pairs with a linear find; append to the
    // vector directly and find duplicates through a hash index once the
    // object grows, so that large objects read in linear time.
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(obj.get_ref<Json::object_t&>());
    std::unordered_map<std::string, std::size_t> index;
    each_member(depth, [&](std::string&& key, Json&& v) {
      std::optional<std::size_t> found;
      // Up to 16 members are compared one by one. The index is built when the first key arrives
      // after that, from all members read so far.
      if (members.size() <= 16) {
        for (std::size_t k = 0; k < members.size(); ++k)
          if (members[k].first == key) {
            found = k;
            break;
          }
      } else {
        if (index.empty())
          for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
        auto it = index.find(key);
        if (it != index.end()) found = it->second;
      }
      if (found) {
        // A repeated key keeps its first place and takes the last value: {"a":1,"b":2,"a":3} gives
        // a = 3, then b = 2.
        members[*found].second = std::move(v);
      } else {
        // Must come before the next line, which moves the key away. The current size is the
        // position the new member is about to get. An empty index means that it has not been built
        // yet.
        if (!index.empty()) index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(v));
      }
    });
    return obj;
  }

  // Reads the members of the object that starts here, handing each to
  // `on_member` in order.
  template <class F>
  void each_member(int depth, F&& on_member) {
    ++i_;  // {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return;
    }
    while (true) {
      skip_ws();
      // Also refuses a comma before the closing brace, because only another quoted key may follow
      // a comma.
      if (i_ >= s_.size() || s_[i_] != '"') fail("Expecting property name enclosed in double quotes", i_);
      std::string key = string();
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      Json v = value(depth);
      on_member(std::move(key), std::move(v));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return;
      }
      fail("Expecting ',' delimiter", i_);
    }
  }

  std::string_view s_;
  int max_depth_;
  // Counted in bytes; fail_as converts it to characters.
  std::size_t i_ = 0;
};

}  // namespace

Json parse_json(std::string_view text, int max_depth) { return Parser(text, max_depth).run(); }

// Uses the default nesting limit.
bool parse_json_members(std::string_view text, const std::function<void(std::string&&, Json&&)>& on_member) {
  return Parser(text).run_members(on_member);
}

// ---------------------------------------------------------------- writer

namespace {

// Keeps references to the options and the output, so both must outlive the writer. The level
// passed down affects indentation only.
class Writer {
 public:
  Writer(const DumpOptions& o, std::string& out) : o_(o), out_(out) {
    // With indentation a line break follows each item, so the default separator drops its trailing
    // space. Separators given by the caller are used unchanged in both layouts.
    item_sep_ = o.item_separator ? *o.item_separator : (o.indent ? "," : ", ");
    key_sep_ = o.key_separator ? *o.key_separator : ": ";
  }

  void run(const Json& j, int level) { write(j, level); }
  void run_string(std::string_view s) { write_string(s); }

 private:
  void newline(int level) {
    out_ += '\n';
    // Call only when an indent is set. A negative indent counts as 0 and gives line breaks without
    // leading spaces.
    out_.append(static_cast<std::size_t>(std::max(0, *o_.indent) * level), ' ');
  }

  void write(const Json& j, int level) {
    switch (j.type()) {
      case Json::value_t::null: out_ += "null"; return;
      case Json::value_t::boolean: out_ += j.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out_ += fmt::format_int(j.get<std::int64_t>()).str(); return;
      case Json::value_t::number_unsigned: out_ += fmt::format_int(j.get<std::uint64_t>()).str(); return;
      case Json::value_t::number_float: write_double(j.get<double>()); return;
      case Json::value_t::string: write_string(j.get_ref<const std::string&>()); return;
      case Json::value_t::binary:
        // The tagged big integer is the only binary value with a JSON form; its digits are written
        // as a bare number. Any other binary throws.
        if (!is_bigint(j)) throw std::invalid_argument("Object of type bytes is not JSON serializable");
        out_ += bigint_text(j);
        return;
      case Json::value_t::array: write_array(j, level); return;
      case Json::value_t::object: write_object(j, level); return;
      case Json::value_t::discarded: throw std::invalid_argument("a discarded value is not JSON serializable");
    }
  }

  // The null option is tested first and so wins over allow_nan, whichever way that is set.
  void write_double(double d) {
    if (std::isfinite(d)) {
      append_number(out_, d);
      return;
    }
    if (o_.non_finite_as_null) {
      out_ += "null";
      return;
    }
    if (!o_.allow_nan) throw platform::ValueError("Out of range float values are not JSON compliant: " + format_number(d));
    out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }

  // Takes one 16-bit unit; characters above U+FFFF need two calls.
  void escape_unit(unsigned u) {
    static const char* hexd = "0123456789abcdef";
    out_ += "\\u";
    out_ += hexd[(u >> 12) & 0xF];
    out_ += hexd[(u >> 8) & 0xF];
    out_ += hexd[(u >> 4) & 0xF];
    out_ += hexd[u & 0xF];
  }

  // Quotes, backslashes and control characters below 0x20 are escaped under every option;
  // ensure_ascii decides about DEL and valid characters beyond ASCII.
  void write_string(std::string_view s) {
    out_ += '"';
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t run = i;
      while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
        ++i;
      }
      out_.append(s.substr(run, i - run));
      if (i >= s.size()) break;
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          case 0x7F:
            if (o_.ensure_ascii)
              escape_unit(c);
            else
              out_ += static_cast<char>(c);
            break;
          default: escape_unit(c);
        }
        ++i;
        continue;
      }
      auto u = decode_utf8(s, i);
      if (!u.valid) {
        // A lone surrogate kept by the reader: ED A0..BF 80..BF.
        if (c == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
          // Undoes append_surrogate: ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800. The unit is
          // written as an escape even without ensure_ascii, since it has no valid UTF-8 form.
          unsigned unit = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3F);
          escape_unit(unit);
          i += 3;
          continue;
        }
        // Length 1 means that each undecodable byte gets its own replacement character. The false
        // flag keeps the branch below from copying the bad byte to the output.
        u = {0xFFFD, 1, false};
      }
      if (o_.ensure_ascii) {
        if (u.cp >= 0x10000) {
          // Splits the character into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
          // give D83D and whose lower ten bits give DE00.
          char32_t v = u.cp - 0x10000;
          escape_unit(0xD800 + static_cast<unsigned>(v >> 10));
          escape_unit(0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          escape_unit(static_cast<unsigned>(u.cp));
        }
      } else if (u.valid) {
        out_.append(s.substr(i, u.len));
      } else {
        append_utf8(out_, 0xFFFD);
      }
      i += u.len;
    }
    out_ += '"';
  }

  void write_array(const Json& j, int level) {
    const auto& arr = j.get_ref<const Json::array_t&>();
    // An empty array stays "[]" on one line even with indentation; write_object treats an empty
    // object the same way.
    if (arr.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out_ += item_sep_;
      first = false;
      if (o_.indent) newline(level + 1);
      write(item, level + 1);
    }
    // The closing bracket goes back to the level of the array itself: with indent 2, [1] at level
    // 0 has its item two spaces in and the bracket at the margin.
    if (o_.indent) newline(level);
    out_ += ']';
  }

  // The flag belongs to write_object and is shared by all its calls, so only the first member
  // written goes without a separator.
  void write_member(const std::string& key, const Json& v, int level, bool& first) {
    if (!first) out_ += item_sep_;
    first = false;
    if (o_.indent) newline(level + 1);
    write_string(key);
    out_ += key_sep_;
    write(v, level + 1);
  }

  void write_object(const Json& j, int level) {
    const auto& obj = j.get_ref<const Json::object_t&>();
    if (obj.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    if (o_.sort_keys) {
      // Pointers are sorted instead of members, which leaves the const value untouched and copies
      // no subtree.
      std::vector<const std::pair<const std::string, Json>*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      // Byte order of UTF-8 is code-point order.
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* m : members) write_member(m->first, m->second, level, first);
    } else {
      for (const auto& m : obj) write_member(m.first, m.second, level, first);
    }
    if (o_.indent) newline(level);
    out_ += '}';
  }

  const DumpOptions& o_;
  std::string& out_;
  std::string item_sep_, key_sep_;
};

}  // namespace

std::string dump_json(const Json& value, const DumpOptions& options) {
  std::string out;
  Writer(options, out).run(value, 0);
  return out;
}

// The level lets a value be placed inside text that is already indented. The opening bracket goes
// where the output ends now; with indent 2 and level 1, items get four spaces and the closing
// bracket two.
void append_json(std::string& out, const Json& value, const DumpOptions& options, int level) {
  // On a failure the output keeps what was written before it: restore it.
  const std::size_t before = out.size();
  try {
    Writer(options, out).run(value, level);
  } catch (...) {
    out.resize(before);
    throw;
  }
}

// Appends the text with its quotes. Of the options only ensure_ascii has an effect here, and bad
// UTF-8 is replaced rather than refused.
void append_json_string(std::string& out, std::string_view text, const DumpOptions& options) {
  Writer(options, out).run_string(text);
}

}  // namespace quillmoor::platform::value
