#pragma once
// Fee-aware sizing of buys: shrink the amount so that it and the fees taken on
// top (the platform's, by price, and the builder's) fit the user's balance.
// All quantities are doubles: amounts and balance in collateral units, the
// price a probability, fee rates fractions, the slippage in percent.

namespace quillmoor::clob_client {

inline constexpr int MIN_FEE_SLIPPAGE_PERCENTAGE = 1;
inline constexpr int MAX_FEE_SLIPPAGE_PERCENTAGE = 100;

// Accepts 0 and every value from 1 to 100 inclusive (2.5 included); anything
// else (negative, above 100, between 0 and 1, not finite) throws
// std::invalid_argument "fee_slippage must be 0 or a percentage between 1 and 100".
void validate_fee_slippage(double fee_slippage);

// The collateral amount to spend for a buy of `amount` at `price` so that the
// fees fit `user_usdc_balance`: the amount itself when the balance exceeds
// amount plus fees, else the balance less the fees (computed on the smaller
// of amount and balance), never below 0. `fee_slippage` (percent) raises the
// platform's fee rate as a margin; it is validated first.
double adjust_buy_amount_for_fees(double amount, double price, double user_usdc_balance, double fee_rate,
                                  double fee_exponent, double builder_taker_fee_rate, double fee_slippage = 0);

}  // namespace quillmoor::clob_client
