#include "platform/value/number.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdexcept>

#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::value {

namespace {

// The shortest round-trip digits of a finite `d` (no sign, trailing zeros
// dropped; "0" for zero) into `digits`, and the decimal exponent of the
// first one: read from the scientific form ("-d.ddde±x") without allocating.
std::size_t shortest_digits(double d, char (&digits)[32], int& exponent) {
  exponent = 0;
  if (d == 0) {
    digits[0] = '0';
    return 1;
  }
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  std::size_t n = 0;
  if (*p == '-') ++p;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  while (n > 1 && digits[n - 1] == '0') --n;
  if (p != end) {
    ++p;  // 'e'
    if (p != end && *p == '+') ++p;
    std::from_chars(p, end, exponent);
  }
  return n;
}

}  // namespace

ShortestDecimal shortest_decimal(double d) {
  ShortestDecimal out;
  out.negative = std::signbit(d);
  char digits[32];
  out.digits.assign(digits, shortest_digits(d, digits, out.exponent));
  return out;
}

void append_number(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // The digits laid out again; nothing is allocated but the output's growth.
  char digits[32];
  int exp = 0;
  const std::size_t n = shortest_digits(d, digits, exp);
  const bool negative = std::signbit(d);
  char buf[64];
  char* o = buf;
  if (negative) *o++ = '-';
  const std::string_view ds(digits, n);
  auto put = [&o](std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    o += s.size();
  };
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      put("0.");
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      put(ds);
    } else {
      const auto point = static_cast<std::size_t>(exp) + 1;  // digits before the point
      if (point >= n) {
        put(ds);
        for (std::size_t i = n; i < point; ++i) *o++ = '0';
        put(".0");
      } else {
        put(ds.substr(0, point));
        *o++ = '.';
        put(ds.substr(point));
      }
    }
  } else {
    *o++ = ds[0];
    if (n > 1) {
      *o++ = '.';
      put(ds.substr(1));
    }
    put(exp < 0 ? "e-" : "e+");
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) *o++ = '0';
    o = std::to_chars(o, buf + sizeof buf, a).ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

std::string format_number(double d) {
  std::string out;
  append_number(out, d);
  return out;
}

std::string format_fixed(double x, int places) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", x, places < 0 ? 0 : places);
}

std::string format_grouped(double x, int places) {
  const std::string plain = format_fixed(x, places);
  if (!std::isfinite(x)) return plain;
  const std::size_t sign = plain[0] == '-' ? 1 : 0;
  const std::size_t point = std::min(plain.find('.'), plain.size());
  std::string out = plain.substr(0, sign);
  for (std::size_t i = sign; i < point; ++i) {
    if (i > sign && (point - i) % 3 == 0) out += ',';
    out += plain[i];
  }
  return out + plain.substr(point);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space around a number: the trimming set without U+001C–001F.
bool is_number_space(const Utf8Char& c) { return c.valid && is_space(c.cp) && !(c.cp >= 0x1C && c.cp <= 0x1F); }

// The text with surrounding white space removed and every decimal digit of
// another script replaced by its ASCII digit; none when another non-ASCII
// character is left. White space inside the number is kept (the grammar
// refuses it).
std::optional<std::string> ascii_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // out's length up to its last character that is no white space
  for (std::size_t i = 0; i < text.size();) {
    auto c = decode_utf8(text, i);
    i += c.len;
    if (is_number_space(c)) {
      if (!out.empty()) out += static_cast<char>(c.cp < 0x80 ? c.cp : ' ');
      continue;
    }
    if (c.cp < 0x80 && c.valid) {
      out += static_cast<char>(c.cp);
    } else if (c.valid && u_charType(static_cast<UChar32>(c.cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c.cp)));
    } else {
      return std::nullopt;
    }
    kept = out.size();
  }
  out.resize(kept);
  return out;
}

// Reads digits with single underscores between them from s at i into out.
// False when there is no digit at i or an underscore is misplaced.
bool read_digits(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  out += s[i++];
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_') {
      if (i + 1 >= s.size() || !is_digit(s[i + 1])) return false;
      ++i;
    } else {
      break;
    }
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::optional<double> parse_float(std::string_view text) {
  auto ascii = ascii_number_text(text);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  bool neg = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (iequals(rest, "nan")) return neg ? -std::nan("") : std::nan("");
  std::string clean;
  bool int_digits = read_digits(s, i, clean);
  if (!int_digits) {
    if (i < s.size() && s[i] == '_') return std::nullopt;
    clean += '0';
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::string frac;
    bool frac_digits = read_digits(s, i, frac);
    if (!frac_digits && (!int_digits || (i < s.size() && s[i] == '_'))) return std::nullopt;
    if (frac_digits) clean += '.' + frac;
  } else if (!int_digits) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    clean += 'e';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (!read_digits(s, i, clean)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: the C reader gives ±inf or the nearest tiny value.
    v = strtod_l(clean.c_str(), nullptr, c_locale());
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  auto ascii = ascii_number_text(text);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  std::size_t i = 0;
  std::string clean;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') clean += '-';
    ++i;
  }
  if (!read_digits(s, i, clean) || i != s.size()) return std::nullopt;
  std::int64_t v = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) return std::nullopt;
  return v;
}

double to_float(std::string_view text) {
  auto v = parse_float(text);
  if (!v) throw platform::ValueError("could not convert string to float: " + quote_literal(text));
  return *v;
}

std::int64_t to_int(std::string_view text) {
  auto v = parse_int(text);
  if (!v) throw platform::ValueError("invalid literal for int() with base 10: " + quote_literal(text));
  return *v;
}

double round_half_even(double x, int places) {
  if (!std::isfinite(x)) return x;
  // Beyond these bounds every double is already a multiple of 10^-places, or
  // rounds to zero.
  if (places > 323) return x;
  if (places < -308) return std::copysign(0.0, x);
  std::string text;
  if (places >= 0) {
    // The exact value's fixed digits, rounded half to even at the last place.
    char buf[720];
    const auto done = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, places);
    if (done.ec == std::errc()) {
      double v = 0;
      const bool neg = buf[0] == '-';
      const auto read = std::from_chars(neg ? buf + 1 : buf, done.ptr, v);
      if (read.ec == std::errc::result_out_of_range) throw std::overflow_error("rounded value too large to represent");
      return neg ? -v : v;
    }
    text = fmt::format("{:.{}f}", x, places);
  } else {
    // Round the exact integer part to a multiple of 10^k; the fraction only
    // matters to tell a tie from a value above it.
    const auto k = static_cast<std::size_t>(-places);
    const double t = std::trunc(x);
    const bool has_fraction = x != t;
    std::string digits = fmt::format("{:.0f}", std::fabs(t));
    if (digits.size() < k + 1) digits.insert(0, k + 1 - digits.size(), '0');
    std::string head = digits.substr(0, digits.size() - k);
    std::string tail = digits.substr(digits.size() - k);
    std::string half = "5" + std::string(k - 1, '0');
    int cmp = tail.compare(half);
    bool up = cmp > 0 || (cmp == 0 && has_fraction) || (cmp == 0 && (head.back() - '0') % 2 == 1);
    if (up) {
      std::size_t j = head.size();
      while (j > 0 && head[j - 1] == '9') head[--j] = '0';
      if (j == 0)
        head.insert(0, "1");
      else
        ++head[j - 1];
    }
    text = (std::signbit(x) ? "-" : "") + head + std::string(k, '0');
  }
  double v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  bool neg = *b == '-';
  auto res = std::from_chars(neg ? b + 1 : b, e, v);
  if (res.ec == std::errc::result_out_of_range) throw std::overflow_error("rounded value too large to represent");
  return neg ? -v : v;
}

double nearest_even(double y) {
  if (!std::isfinite(y) || std::fabs(y) >= 4503599627370496.0) return y;  // 2^52: already whole
  double r = std::floor(y);
  double d = y - r;  // exact
  if (d > 0.5 || (d == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r + 0.0;  // an integer has no negative zero
}

namespace {

double scaled(double x, int places, double (*step)(double)) {
  if (places < 0 || places > 22) throw std::invalid_argument("decimal places must lie from 0 to 22");
  double p = 1.0;
  for (int i = 0; i < places; ++i) p *= 10.0;  // exact up to 10^22
  double y = x * p;
  if (!std::isfinite(y)) throw platform::ValueError("cannot round " + format_number(y) + " to an integer");
  return (step(y) + 0.0) / p;
}

double floor_step(double y) { return std::floor(y); }
double ceil_step(double y) { return std::ceil(y); }

}  // namespace

double floor_scaled(double x, int places) { return scaled(x, places, floor_step); }
double ceil_scaled(double x, int places) { return scaled(x, places, ceil_step); }
double round_scaled_half_even(double x, int places) { return scaled(x, places, nearest_even); }

}  // namespace quillmoor::platform::value
