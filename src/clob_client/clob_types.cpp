/*
 * Turns book records into JSON text: json dumps the value that as_dict builds, and a book's levels
 * go through each level's own as_dict. Keys are inserted in the order they must have in the text.
 */
#include "clob_client/clob_types.hpp"

namespace quillmoor::clob_client {

namespace value = platform::value;

namespace {

Json levels_as_list(const std::optional<std::vector<OrderSummary>>& levels) {
  // An absent side gives null while a present but empty one gives [], so the two stay distinct.
  if (!levels) return nullptr;
  Json list = Json::array();
  for (const auto& level : *levels) list.push_back(level.as_dict());
  return list;
}

}  // namespace

Json OrderSummary::as_dict() const {
  Json d = Json::object();
  d["price"] = price;
  d["size"] = size;
  return d;
}

std::string OrderSummary::json() const { return value::dump_json(as_dict()); }

Json OrderBookSummary::as_dict() const {
  Json d = Json::object();
  d["market"] = market;
  d["asset_id"] = asset_id;
  d["timestamp"] = timestamp;
  d["bids"] = levels_as_list(bids);
  d["asks"] = levels_as_list(asks);
  d["min_order_size"] = min_order_size;
  d["neg_risk"] = neg_risk;
  d["tick_size"] = tick_size;
  d["last_trade_price"] = last_trade_price;
  d["hash"] = hash;
  return d;
}

std::string OrderBookSummary::json() const {
  return value::dump_json(as_dict(), value::DumpOptions::compact(/*ascii=*/true));
}

}  // namespace quillmoor::clob_client
