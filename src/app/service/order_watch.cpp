// AlertService: live buys whose outcome is unknown, watched for their fill.
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

constexpr double WATCH_MIN_SHARES = 0.01;

// The watch of `id` among the token's watches, or null.
AlertService::WatchedOrder* find_watch(std::unordered_map<std::string, std::vector<AlertService::WatchedOrder>>& all,
                                       const std::string& token_id, std::uint64_t id) {
  auto it = all.find(token_id);
  if (it == all.end()) return nullptr;
  for (auto& order : it->second)
    if (order.id == id) return &order;
  return nullptr;
}

void erase_watch(std::unordered_map<std::string, std::vector<AlertService::WatchedOrder>>& all,
                 const std::string& token_id, std::uint64_t id) {
  auto it = all.find(token_id);
  if (it == all.end()) return;
  std::erase_if(it->second, [id](const AlertService::WatchedOrder& order) { return order.id == id; });
  if (it->second.empty()) all.erase(it);
}

std::string described(const AlertService::WatchedOrder& order) {
  return order.market.slug + " " + order.market.outcome.value();
}

}  // namespace

std::uint64_t AlertService::_begin_order_watch(const QuillmoorAlert& alert, const ParsedMarket& market,
                                               const Json& details) {
  if (alert.trade_side != TradeSide::buy || market.token_id.empty()) return 0;
  const std::uint64_t id = _next_order_watch_id++;
  _watched_orders[market.token_id].push_back(
      WatchedOrder{id, alert, market, details, platform::now(), std::nullopt, std::nullopt});
  return id;
}

void AlertService::_end_order_watch(const std::string& token_id, std::uint64_t id) {
  erase_watch(_watched_orders, token_id, id);
}

void AlertService::_watch_unknown_order(const std::string& token_id, std::uint64_t id, Json details) {
  WatchedOrder* order = find_watch(_watched_orders, token_id, id);
  if (!order) return;
  order->details = std::move(details);
  order->unknown_since = platform::now();
  if (!order->fill) {
    si::log().warning("Watching for the fill of the order of unknown outcome for {} for {}s", described(*order),
                      value::format_fixed(UNKNOWN_ORDER_WATCH_SECONDS, 0));
    return;
  }
  // The feed reported the trade while the post was under way.
  const Json fill = *order->fill;
  const WatchedOrder watched = *order;
  erase_watch(_watched_orders, token_id, id);
  _record_watched_fill(watched, si::number_or(si::member_or_null(fill, "price"), 0.0),
                       si::number_or(si::member_or_null(fill, "size"), 0.0), si::member_text_or_none(fill, "order_id"),
                       "the user feed");
}

void AlertService::_on_user_trade(const Json& trade) {
  try {
    const std::string token = si::member_text(trade, "asset_id", true);
    auto it = _watched_orders.find(token);
    if (it == _watched_orders.end()) return;
    const std::string side = value::to_upper(si::member_text(trade, "side", true));
    if (!side.empty() && side != "BUY") return;
    const std::optional<double> size = si::number_or_none(si::member_or_null(trade, "size"));
    if (!size || !(*size > 0.0)) return;
    for (WatchedOrder& order : it->second) {
      if (order.fill) continue;
      order.fill = trade;
      if (!order.unknown_since) return;  // the answer may still come: it decides
      const WatchedOrder watched = order;
      erase_watch(_watched_orders, token, watched.id);
      _record_watched_fill(watched, si::number_or(si::member_or_null(trade, "price"), 0.0), *size,
                           si::member_text_or_none(trade, "order_id"), "the user feed");
      return;
    }
  } catch (const std::exception& e) {
    si::log().warning("Could not match a user-feed trade to a watched order: {}", std::string(e.what()));
  }
}

void AlertService::_check_watched_orders(const std::vector<Position>& positions) {
  if (_watched_orders.empty()) return;
  // The wallet's positions by token; the paper account's never count.
  std::unordered_map<std::string, const Position*> held;
  if (!is_dry_run())
    for (const Position& p : positions)
      if (p.token_id && p.size >= WATCH_MIN_SHARES) held.emplace(*p.token_id, &p);

  const double now = platform::now();
  std::vector<std::pair<WatchedOrder, const Position*>> filled;
  std::vector<WatchedOrder> expired;
  for (auto& [token, orders] : _watched_orders) {
    auto found = held.find(token);
    std::erase_if(orders, [&](const WatchedOrder& order) {
      if (!order.unknown_since) return false;  // its answer may still come
      if (found != held.end()) {
        filled.emplace_back(order, found->second);
        found = held.end();  // one position, one order
        return true;
      }
      if (now - *order.unknown_since < UNKNOWN_ORDER_WATCH_SECONDS) return false;
      expired.push_back(order);
      return true;
    });
  }
  std::erase_if(_watched_orders, [](const auto& entry) { return entry.second.empty(); });

  for (const auto& [order, position] : filled)
    _record_watched_fill(order, position->avg_price, position->size, std::nullopt, "the positions");
  for (const WatchedOrder& order : expired)
    si::log().warning("No fill seen within {}s for the order of unknown outcome for {}; check the exchange",
                      value::format_fixed(UNKNOWN_ORDER_WATCH_SECONDS, 0), described(order));
}

void AlertService::_record_watched_fill(const WatchedOrder& order, double price, double shares,
                                        std::optional<std::string> order_id, const char* seen_on) {
  si::log().warning("The order of unknown outcome for {} filled: {} shares at {} (seen on {})", described(order),
                    value::format_number(shares), value::format_number(price), seen_on);
  // Recorded as the filled buy would have been, at the fill's price and size.
  QuillmoorAlert alert = order.alert;
  if (price > 0.0) alert.max_price = price;
  Json details = order.details;
  details["order_fill_seen_on"] = seen_on;
  details["order_fill_price"] = price;
  details["share_size"] = value::round_half_even(shares, 6);
  try {
    // A live order: its record joins the live records, also while paper
    // trading runs since a switch.
    _store_in_live_records([&] { _record_copied_position_if_needed(alert, details); });
    Json entry = si::market_entry("open", alert, order.market);
    entry["reason"] = std::string("Order filled after its outcome was unknown (seen on ") + seen_on + ").";
    entry["details"] = details;
    entry["order_id"] = order_id ? Json(*order_id) : Json();
    record_decision(std::move(entry));
  } catch (const std::exception& e) {
    si::log().warning("Could not record the fill of the order of unknown outcome for {}: {}", described(order),
                      std::string(e.what()));
  }
}

}  // namespace quillmoor::app
