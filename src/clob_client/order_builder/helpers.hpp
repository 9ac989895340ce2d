#pragma once
// Rounding of prices and quantities given as doubles, and their conversion
// into the exchange's 6-decimal token units.
//
// round_down and round_up act on the double product x · 10^sig_digits (one
// double multiplication), take its floor or ceiling and divide back (one
// correctly rounded division), with one exception: a value that already lies
// on the grid, that is whose shortest round-trip text has at most sig_digits
// decimals, comes back unchanged. Without it a price such as 0.57 would lose a
// tick (0.57 · 100 is 56.99999999999999 as a double) and 0.0003 would become
// 0.0002. Values between grid points are rounded from the product as before.
// round_normal takes the nearest integer of the product, exact ties to even;
// a value on the grid stays on it by nature.
#include <cstdint>

namespace quillmoor::clob_client::order_builder {

// sig_digits from 0 to 22. A NaN or infinite product throws std::invalid_argument.
double round_down(double x, int sig_digits);
double round_normal(double x, int sig_digits);
double round_up(double x, int sig_digits);

// The number of decimals of the shortest round-trip text of x: the digits
// after the point for positional text (at least 1: 100.0 gives 1), the
// absolute decimal exponent of the exact decimal for exponent text (1.5e-05
// gives 6, 1e+16 gives 16, 1.2345678901234568e+16 gives 0). NaN and
// infinities throw std::invalid_argument.
int decimal_places(double x);

// The whole number of millionths nearest to the double product 1000000 · x,
// exact ties to even. NaN, infinities and results beyond 64 bits throw
// std::invalid_argument.
std::int64_t to_token_decimals(double x);

}  // namespace quillmoor::clob_client::order_builder
