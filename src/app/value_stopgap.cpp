/*
 * Implements text, number and JSON helpers on UTF-8 strings. The text functions step through code
 * points with decode, so positions and lengths count characters rather than bytes. Number parsing
 * strips the text, lets digits_only check the grammar and drop underscores, and then leaves the
 * conversion to std::from_chars. The JSON functions render a value as text, test it for emptiness
 * or narrow it to a C++ number, giving none where it does not fit.
 */
#include "app/value_stopgap.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/value/number.hpp"

namespace quillmoor::platform::value {

namespace {

// A code point and the number of bytes it took; callers add len to their position to reach the
// next one.
struct Cp {
  char32_t cp;
  std::size_t len;
};

// Needs i < s.size(). The lead byte sets the length and each later byte adds six bits: E3 80 80
// starts with 3 and becomes 0xC0, then 0x3000. A sequence cut off by the end of the text gives
// U+FFFD with length 1, so loops still move forward.
Cp decode(std::string_view s, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

std::string digits_only(std::string_view t, bool allow_fraction) {
  // Validates the grammar and returns the text without "_" ("" when refused).
  std::string out;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) out += t[i++];
  // Copies digits and skips an underscore that stands between two digits: "1_000" gives "1000". In
  // "1__0" it stops at the first underscore, and the end check below then refuses the text.
  auto run = [&](bool required) {
    std::size_t start = out.size();
    bool last_digit = false;
    while (i < t.size()) {
      char c = t[i];
      if (c >= '0' && c <= '9') {
        out += c, last_digit = true, ++i;
      } else if (c == '_' && last_digit && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
        last_digit = false, ++i;
      } else {
        break;
      }
    }
    return out.size() > start || !required;
  };
  bool int_part = run(false);
  bool frac_part = false;
  if (allow_fraction && i < t.size() && t[i] == '.') {
    out += t[i++];
    frac_part = run(false) && out.back() != '.';
  }
  if (!int_part && !frac_part) return "";
  // A sign with nothing after it is no number.
  if (out.empty() || out == "+" || out == "-") return "";
  if (allow_fraction && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    out += t[i++];
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) out += t[i++];
    // The size before the exponent digits shows whether there were any, so "1e" and "1e+" are
    // refused.
    std::size_t before = out.size();
    run(true);
    if (out.size() == before) return "";
  }
  // Unread text means a character outside the grammar, as in "12abc", and refuses the whole.
  return i == t.size() ? out : "";
}

// Double quotes are used when the text holds a single quote and no double one, so it's needs no
// escape. With both kinds present, single quotes enclose the text and inner ones get a backslash.
std::string quote(std::string_view s) {
  bool single = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  char q = single ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += q;
  return out;
}

}  // namespace

bool is_space(char32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The result is a view into s, so the storage behind s must outlive it. Text that is all white
// space gives an empty view.
std::string_view strip(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto c = decode(s, b);
    if (!is_space(c.cp)) break;
    b += c.len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Bytes of the form 10xxxxxx continue a character, so p walks back to the lead byte before
    // decoding. The bound b keeps it out of the part already stripped.
    std::size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    if (!is_space(decode(s, p).cp)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

// The root locale keeps the result independent of the machine's language settings. The byte length
// can change: "ß" becomes "SS".
std::string to_upper(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  std::string out;
  u.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  std::string out;
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::size_t cp_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

std::string cp_slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop) {
  std::vector<std::size_t> offs;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) offs.push_back(i);
  auto n = static_cast<std::ptrdiff_t>(offs.size());
  // Negative positions count from the end and results are held within 0 and n: for n = 5, -2 gives
  // 3, -9 gives 0 and 9 gives 5.
  auto norm = [n](std::ptrdiff_t k) { return k < 0 ? std::max<std::ptrdiff_t>(0, n + k) : std::min(k, n); };
  std::ptrdiff_t a = norm(start), b = stop ? norm(*stop) : n;
  // Also covers a start at the very end, where offs[a] would not exist.
  if (b <= a) return "";
  std::size_t from = offs[a], to = b == n ? s.size() : offs[b];
  return std::string(s.substr(from, to - from));
}

std::optional<double> parse_float(std::string_view text) {
  // Lower-casing lets "INF" and "NaN" match below and turns an "E" exponent into the "e" searched
  // for in the out-of-range branch.
  std::string t = to_lower(strip(text));
  std::string_view v = t;
  bool neg = false;
  std::string_view body = v;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) neg = body[0] == '-', body.remove_prefix(1);
  if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::string d = digits_only(v, true);
  if (d.empty()) return std::nullopt;
  double out = 0;
  // std::from_chars accepts a leading minus but no plus, so the plus is stepped over.
  const char* first = d.data() + (d[0] == '+' ? 1 : 0);
  auto r = std::from_chars(first, d.data() + d.size(), out);
  // from_chars reports overflow and underflow alike and leaves out untouched, so the result is
  // built from the signs: "-1e999" gives minus infinity and "1e-999" gives 0.
  if (r.ec == std::errc::result_out_of_range) {
    return (d[0] == '-' ? -1.0 : 1.0) * (d.find('e') != std::string::npos && d.find("e-") != std::string::npos ? 0.0 : HUGE_VAL);
  }
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  return out;
}

// No fraction or exponent is allowed, so "1.5" and "1e3" give none, as does a number beyond 64
// signed bits. "+1_000" gives 1000.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string d = digits_only(strip(text), false);
  if (d.empty()) return std::nullopt;
  std::int64_t out = 0;
  const char* first = d.data() + (d[0] == '+' ? 1 : 0);
  auto r = std::from_chars(first, d.data() + d.size(), out);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  return out;
}

std::string literal(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return j.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(j.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(j.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format_number(j.get<double>());
    case Json::value_t::string:
      return quote(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      // Recursion quotes nested strings, while to_text returns a string at the top level bare: "a"
      // stays a, but ["a"] becomes ['a'].
      for (std::size_t i = 0; i < j.size(); ++i) out += (i ? ", " : "") + literal(j[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        out += (first ? "" : ", ") + quote(it.key()) + ": " + literal(it.value());
        first = false;
      }
      return out + "}";
    }
    default:
      return "<binary>";
  }
}

std::string to_text(const Json& j) { return j.is_string() ? j.get<std::string>() : literal(j); }

// Null, false, zero and empty text or containers are false. The text "0" is true, and so is NaN,
// since it differs from 0.0.
bool truthy(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return j.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
      return !j.empty();
    default:
      return true;
  }
}

std::optional<double> as_double(const Json& j) {
  if (!j.is_number()) return std::nullopt;
  return j.get<double>();
}

std::optional<std::int64_t> as_int64(const Json& j) {
  // is_number_integer also holds for unsigned values, so these are excluded here and get their own
  // range check.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The limits are -2^63, which fits, and 2^63, which does not; hence < below and >= above. The
    // cast is undefined outside that range, so the test must come first. 3.0 gives 3, while 3.5
    // gives none.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace quillmoor::platform::value
