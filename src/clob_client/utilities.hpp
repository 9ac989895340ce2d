#pragma once
// Small pure functions of the order-book client: reading a book snapshot,
// the service's book hash, tick-size and price checks, and the market-buy
// form of the fee sizing.
#include <string>
#include <string_view>

#include "clob_client/clob_types.hpp"

namespace quillmoor::clob_client {

// The service's book answer as a record. Every value is kept as the answer
// holds it. Missing members ("bids", "asks", each level's "size" and "price",
// then "market", "asset_id", "timestamp", "last_trade_price",
// "min_order_size", "neg_risk", "tick_size", "hash", read in this order)
// throw std::out_of_range naming the first one missing; a "bids" or "asks"
// that is no array, a level or an answer that is no object, throw
// std::invalid_argument.
OrderBookSummary parse_raw_orderbook_summary(const Json& raw_obs);

// The SHA-1 (40 lower-case hexadecimal digits) of the compact JSON text of
// {market, asset_id, timestamp, hash: "", bids, asks, min_order_size,
// tick_size, neg_risk, last_trade_price}, non-ASCII written as UTF-8. The hash
// is also stored into `orderbook.hash`.
std::string generate_orderbook_summary_hash(OrderBookSummary& orderbook);

// Whether tick size `a` is strictly smaller than `b`, both read as numbers.
// A text that is no number throws std::invalid_argument.
bool is_tick_size_smaller(std::string_view a, std::string_view b);
bool is_tick_size_smaller(double a, double b);

// Whether tick ≤ price ≤ 1 − tick. A tick text that is no number throws
// std::invalid_argument.
bool price_valid(double price, std::string_view tick_size);
bool price_valid(double price, double tick_size);

// adjust_buy_amount_for_fees with the balance second and no fee slippage.
double adjust_market_buy_amount(double amount, double user_usdc_balance, double price, double fee_rate,
                                double fee_exponent, double builder_taker_fee_rate = 0);

}  // namespace quillmoor::clob_client
