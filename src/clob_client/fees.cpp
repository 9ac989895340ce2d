/*
 * Computes the platform's and the builder's fee for a buy and cuts the amount when the balance
 * does not exceed the total.
 */
#include "clob_client/fees.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quillmoor::clob_client {

void validate_fee_slippage(double fee_slippage) {
  // The finiteness test is needed for NaN, which makes every range comparison false and would
  // otherwise pass.
  bool refused = !std::isfinite(fee_slippage) || fee_slippage < 0 || fee_slippage > MAX_FEE_SLIPPAGE_PERCENTAGE ||
                 (fee_slippage > 0 && fee_slippage < MIN_FEE_SLIPPAGE_PERCENTAGE);
  if (refused) throw std::invalid_argument("fee_slippage must be 0 or a percentage between 1 and 100");
}

double adjust_buy_amount_for_fees(double amount, double price, double user_usdc_balance, double fee_rate,
                                  double fee_exponent, double builder_taker_fee_rate, double fee_slippage) {
  validate_fee_slippage(fee_slippage);
  // Each step in double precision, in this order; the build keeps
  // floating-point contraction off so no step is fused.
  const double platform_fee_rate = fee_rate * std::pow(price * (1 - price), fee_exponent);
  const double effective_platform_fee_rate = platform_fee_rate * (1 + (fee_slippage / 100));
  const double fee_base_amount = std::min(amount, user_usdc_balance);
  const double platform_fee = (fee_base_amount / price) * effective_platform_fee_rate;
  const double builder_fee = fee_base_amount * builder_taker_fee_rate;
  const double total_cost = (amount + platform_fee) + builder_fee;
  // With amount and balance 100, price 0.5, rate 0.1, exponent 1 and builder rate 0.01, the fees
  // are 5 and 1: the total of 106 exceeds 100, so 94 is returned.
  if (user_usdc_balance <= total_cost) {
    const double reduced = (user_usdc_balance - platform_fee) - builder_fee;
    return reduced < 0 ? 0.0 : reduced;
  }
  return amount;
}

}  // namespace quillmoor::clob_client
