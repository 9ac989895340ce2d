/*
 * Rounds doubles by combining two views of a value: its shortest decimal text and its double
 * product with a power of ten. The directed roundings check the places and the product first, then
 * return values already on the grid untouched, so only the rest reach the scaled floor or ceiling.
 * The token conversion builds on decimal_places and round_normal before narrowing to an integer.
 */
#include "clob_client/order_builder/helpers.hpp"

#include <cmath>
#include <stdexcept>

#include "platform/value/number.hpp"

namespace quillmoor::clob_client::order_builder {

namespace value = platform::value;

namespace {

void require_places(int sig_digits) {
  if (sig_digits < 0 || sig_digits > 22) throw std::invalid_argument("decimal places must lie from 0 to 22");
}

// Whether the decimal value that the shortest text of x shows has at most
// `places` decimals.
bool on_grid(double x, int places) {
  const value::ShortestDecimal d = value::shortest_decimal(x);
  // With digits "57" and exponent -1, 0.57 gives 2 - 1 + 1 = 2 decimals; whole numbers may give a
  // negative count, which fits every grid.
  const int fraction_digits = static_cast<int>(d.digits.size()) - 1 - d.exponent;
  return fraction_digits <= places;
}

// The product must be finite before anything else is decided.
void require_finite_product(double x, int sig_digits) {
  if (!std::isfinite(x * std::pow(10.0, sig_digits))) {
    throw std::invalid_argument("cannot round a NaN or infinite value");
  }
}

}  // namespace

double round_down(double x, int sig_digits) {
  require_places(sig_digits);
  require_finite_product(x, sig_digits);
  if (on_grid(x, sig_digits)) return x;
  return value::floor_scaled(x, sig_digits);
}

double round_normal(double x, int sig_digits) {
  require_places(sig_digits);
  require_finite_product(x, sig_digits);
  return value::round_scaled_half_even(x, sig_digits);
}

double round_up(double x, int sig_digits) {
  require_places(sig_digits);
  require_finite_product(x, sig_digits);
  if (on_grid(x, sig_digits)) return x;
  return value::ceil_scaled(x, sig_digits);
}

int decimal_places(double x) {
  if (!std::isfinite(x)) throw std::invalid_argument("a NaN or infinite value has no decimal places");
  const value::ShortestDecimal d = value::shortest_decimal(x);
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e >= -4 && e <= 15) return std::max(1, n - 1 - e);
  return std::abs(e - (n - 1));
}

std::int64_t to_token_decimals(double x) {
  double f = 1000000.0 * x;
  if (decimal_places(f) > 0) f = round_normal(f, 0);
  // The upper bound is strict because 2^63 is a double but one past the largest 64-bit integer.
  if (!(f >= -0x1.0p63 && f < 0x1.0p63)) throw std::invalid_argument("token amount beyond 64 bits");
  return static_cast<std::int64_t>(f);
}

}  // namespace quillmoor::clob_client::order_builder
