#pragma once
// Exact text forms of numbers, number text, and rounding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::platform::value {

// The shortest text that reads back as the same double: positional for
// decimal exponents from -4 to 15 (always with a fraction part, "150.0",
// "1000000000000000.0", "0.0001"), otherwise mantissa, "e", sign and at least
// two exponent digits ("1e-05", "1e+16", "1.5e+300"); "nan", "inf", "-inf".
std::string format_number(double d);
// The same text appended to `out`, with no allocation of its own.
void append_number(std::string& out, double d);

// The shortest round-trip digits of a finite double (among equally short
// ones, the nearest to the exact value): |d| = 0.digits... scaled so that the
// first digit stands at `exponent` (d1.d2d3 × 10^exponent). Trailing zeros
// are removed; zero gives digits "0" and exponent 0.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDecimal shortest_decimal(double d);

// "%.*f" of the exact binary value of x (ties to even), independent of the
// machine's locale: format_fixed(2.675, 2) is "2.67", format_fixed(0.125, 2)
// is "0.12". Non-finite values give "nan", "inf", "-inf".
std::string format_fixed(double x, int places);

// format_fixed with a comma between each group of three digits of the whole
// part, as "{:,.Nf}" writes it: format_grouped(-12345.0, 0) is "-12,345",
// format_grouped(1234.5, 2) is "1,234.50".
std::string format_grouped(double x, int places);

// Text to number. Grammar: Unicode white space around the number (U+0009–
// 000D, U+0020 and the White_Space characters above U+007F; unlike text
// trimming, not U+001C–001F); an optional sign; digits with single "_" allowed between two digits;
// an optional fraction and exponent (each with digits of the same form); or
// "inf", "infinity", "nan" in any case. Decimal digits of other scripts
// (Unicode category Nd, such as Arabic-Indic or full-width digits) count as
// their ASCII digits. Refused: "", "1,000", "0x10", "1__0", "_1", "1_".
// Values beyond the double range read as ±inf, values below it as ±0.0.
std::optional<double> parse_float(std::string_view text);
// The same grammar without fraction, exponent or the special words ("1.0"
// is refused); leading zeros are allowed. Values outside the 64-bit range
// are refused as well.
std::optional<std::int64_t> parse_int(std::string_view text);
// Throwing forms: std::invalid_argument naming the text, e.g.
// "could not convert string to float: 'abc'".
double to_float(std::string_view text);
std::int64_t to_int(std::string_view text);

// Rounds x to `places` decimals (negative: tens, hundreds, ...) by the exact
// binary value of x, an exact tie going to the even digit, as printf does:
// (2.675, 2) -> 2.67 because the double 2.675 lies below 2.675; (0.125, 2) ->
// 0.12; (2.5, 0) -> 2.0; (-0.5, 0) -> -0.0. NaN and infinities come back
// unchanged. Throws std::overflow_error when the result exceeds the double
// range. This is the rounding for amounts shown or stored; never std::round.
double round_half_even(double x, int places = 0);

// Amount helpers that act on the double product y = x * 10^places (one double
// multiplication, so 0.29 * 100 is 28.999999999999996), take the integer
// below y, above y, or nearest to y (exact ties to even), and divide back by
// 10^places (one correctly rounded division). Throw std::invalid_argument for
// a NaN or infinite product. places must lie from 0 to 22.
double floor_scaled(double x, int places);
double ceil_scaled(double x, int places);
double round_scaled_half_even(double x, int places);

// The integer nearest to y, an exact tie going to the even one, as a double.
// Independent of the floating-point rounding mode.
double nearest_even(double y);

}  // namespace quillmoor::platform::value
