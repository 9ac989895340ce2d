/*
 * Turns a book answer into an OrderBookSummary, computes that record's hash, and checks prices and
 * tick sizes. Book values stay Json from parsing to hashing, because a number and a string with
 * the same digits give different hashes. The text overloads convert to double and hand over to the
 * numeric ones, so the comparison rules stand in one place. The hash function writes to the record
 * it is given; the rest leave their arguments alone.
 */
#include "clob_client/utilities.hpp"

#include <stdexcept>

#include "clob_client/fees.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/value/number.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client {

namespace value = platform::value;
namespace crypto = platform::crypto;

namespace {

// Returns a reference into the object, so the object must outlive its use. A member that is
// present but null is returned like any other.
const Json& member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw std::out_of_range(std::string("missing key '") + key + "'");
  return *it;
}

std::vector<OrderSummary> parse_levels(const Json& raw_obs, const char* key) {
  const Json& levels = member(raw_obs, key);
  // A null list is present, so it gets past member and fails here as a wrong type, not as a
  // missing key.
  if (!levels.is_array()) throw platform::ValueError(std::string("'") + key + "' is not a list");
  std::vector<OrderSummary> out;
  out.reserve(levels.size());
  for (const Json& level : levels) {
    if (!level.is_object()) throw platform::ValueError(std::string("a level of '") + key + "' is not an object");
    // Size is looked up before price, which decides the key named when a level lacks both.
    const Json& size = member(level, "size");
    const Json& price = member(level, "price");
    out.push_back(OrderSummary{.price = price, .size = size});
  }
  return out;
}

// An absent list and an empty one both become [], so they hash alike.
Json levels_for_hash(const std::optional<std::vector<OrderSummary>>& levels) {
  Json list = Json::array();
  if (levels)
    for (const auto& level : *levels) {
      Json l = Json::object();
      l["price"] = level.price;
      l["size"] = level.size;
      list.push_back(std::move(l));
    }
  return list;
}

}  // namespace

OrderBookSummary parse_raw_orderbook_summary(const Json& raw_obs) {
  if (!raw_obs.is_object()) throw std::invalid_argument("the book answer is not an object");
  // Both lists are read before the scalar members: an answer with a broken level and no "market"
  // reports the level.
  std::vector<OrderSummary> bids = parse_levels(raw_obs, "bids");
  std::vector<OrderSummary> asks = parse_levels(raw_obs, "asks");
  OrderBookSummary book;
  book.market = member(raw_obs, "market");
  book.asset_id = member(raw_obs, "asset_id");
  book.timestamp = member(raw_obs, "timestamp");
  book.last_trade_price = member(raw_obs, "last_trade_price");
  book.min_order_size = member(raw_obs, "min_order_size");
  book.neg_risk = member(raw_obs, "neg_risk");
  book.tick_size = member(raw_obs, "tick_size");
  book.bids = std::move(bids);
  book.asks = std::move(asks);
  book.hash = member(raw_obs, "hash");
  return book;
}

std::string generate_orderbook_summary_hash(OrderBookSummary& orderbook) {
  Json payload = Json::object();
  payload["market"] = orderbook.market;
  payload["asset_id"] = orderbook.asset_id;
  payload["timestamp"] = orderbook.timestamp;
  // The digest cannot cover itself, so its place is held by an empty string, and a hash already in
  // the record has no effect. The order of these assignments is the order of the hashed text;
  // moving one changes the digest.
  payload["hash"] = "";
  payload["bids"] = levels_for_hash(orderbook.bids);
  payload["asks"] = levels_for_hash(orderbook.asks);
  payload["min_order_size"] = orderbook.min_order_size;
  payload["tick_size"] = orderbook.tick_size;
  payload["neg_risk"] = orderbook.neg_risk;
  payload["last_trade_price"] = orderbook.last_trade_price;
  const std::string text = value::dump_json(payload, value::DumpOptions::compact(/*ascii=*/false));
  std::string digest = crypto::hex_encode(crypto::sha1(text));
  // Overwrites the hash that came with the answer. A caller who wants to compare the two must copy
  // the old one first.
  orderbook.hash = digest;
  return digest;
}

bool is_tick_size_smaller(double a, double b) { return a < b; }

bool is_tick_size_smaller(std::string_view a, std::string_view b) {
  return is_tick_size_smaller(value::to_float(a), value::to_float(b));
}

// Both bounds are included: tick 0.01 allows 0.01 to 0.99. Whether the price is a multiple of the
// tick is not checked, so 0.015 passes too.
bool price_valid(double price, double tick_size) { return tick_size <= price && price <= 1 - tick_size; }

bool price_valid(double price, std::string_view tick_size) { return price_valid(price, value::to_float(tick_size)); }

double adjust_market_buy_amount(double amount, double user_usdc_balance, double price, double fee_rate,
                                double fee_exponent, double builder_taker_fee_rate) {
  // The balance moves from second to third place. With six doubles in a row, the compiler would
  // not notice a swap.
  return adjust_buy_amount_for_fees(amount, price, user_usdc_balance, fee_rate, fee_exponent, builder_taker_fee_rate);
}

}  // namespace quillmoor::clob_client
