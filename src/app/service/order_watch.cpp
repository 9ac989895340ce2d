// AlertService: live orders whose outcome is unknown: buys watched for their fill, sells pending until resolved.
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/user_ws_manager.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

using WatchedOrder = AlertService::WatchedOrder;
using Watches = std::unordered_map<std::string, std::vector<WatchedOrder>>;

// Holdings and fills below this many shares are none.
constexpr double WATCH_MIN_SHARES = 0.01;

// The watch of `id` among the token's watches, or null.
WatchedOrder* find_watch(Watches& all, const std::string& token_id, std::uint64_t id) {
  auto it = all.find(token_id);
  if (it == all.end()) return nullptr;
  for (auto& order : it->second)
    if (order.id == id) return &order;
  return nullptr;
}

void erase_watch(Watches& all, const std::string& token_id, std::uint64_t id) {
  auto it = all.find(token_id);
  if (it == all.end()) return;
  std::erase_if(it->second, [id](const WatchedOrder& order) { return order.id == id; });
  if (it->second.empty()) all.erase(it);
}

bool is_sell(const WatchedOrder& order) { return order.alert.trade_side == TradeSide::sell; }

std::string described(const WatchedOrder& order) {
  return order.market.slug + " " + order.market.outcome.value();
}

std::string pending_sell_reason(const WatchedOrder& order) {
  const std::string head = "A sell of " + described(order) + " is pending: ";
  if (!order.unknown_since) return head + "its order is being sent.";
  if (order.order_id) return head + "order " + *order.order_id + " is not yet filled or cancelled.";
  return head + "its outcome is unknown and no order id came back; check the exchange.";
}

void log_sell_resolved(const WatchedOrder& order, const std::string& how) {
  si::log().info("The pending sell of {} resolved: {}", described(order), how);
}

// How the user feed shows a pending sell with an order id resolved (its
// order matched or cancelled, or trades of the order for its shares), or
// none.
std::optional<std::string> resolved_on_feed(const UserWSManager& feed, const WatchedOrder& order) {
  const std::string& order_id = *order.order_id;
  if (const std::optional<Json> summary = feed.get_order_summary(order_id)) {
    const std::string status = value::to_upper(si::member_text(*summary, "status", true));
    if (status == "MATCHED" || status == "CANCELED") return "order " + order_id + " " + value::to_lower(status);
  }
  double traded = 0.0;
  for (const Json& trade : feed.get_trade_summaries_for_order(order_id))
    traded += si::number_or_none(si::member_or_null(trade, "size")).value_or(0.0);
  if (traded > 0.0 && traded >= order.order_shares.value_or(0.0) - WATCH_MIN_SHARES)
    return "order " + order_id + " traded " + value::format_number(traded) + " shares";
  return std::nullopt;
}

}  // namespace

std::uint64_t AlertService::_begin_order_watch(const QuillmoorAlert& alert, const ParsedMarket& market,
                                               const Json& details, std::optional<double> held_before) {
  if (market.token_id.empty()) return 0;
  const std::uint64_t id = _next_order_watch_id++;
  _watched_orders[market.token_id].push_back(WatchedOrder{.id = id,
                                                          .alert = alert,
                                                          .market = market,
                                                          .details = details,
                                                          .sent_at = platform::now(),
                                                          .unknown_since = std::nullopt,
                                                          .fill = std::nullopt,
                                                          .held_before = held_before,
                                                          .order_shares = std::nullopt,
                                                          .order_id = std::nullopt});
  return id;
}

void AlertService::_end_order_watch(const std::string& token_id, std::uint64_t id) {
  erase_watch(_watched_orders, token_id, id);
}

void AlertService::_watch_unknown_order(const std::string& token_id, std::uint64_t id, Json details,
                                        std::optional<double> order_shares, std::optional<std::string> order_id) {
  WatchedOrder* order = find_watch(_watched_orders, token_id, id);
  if (!order) return;
  order->details = std::move(details);
  order->unknown_since = platform::now();
  order->order_shares = order_shares;
  order->order_id = std::move(order_id);
  if (is_sell(*order)) {
    // A sell trade of the token while the post was under way was this one's.
    if (order->fill && !order->order_id) {
      const WatchedOrder resolved = *order;
      erase_watch(_watched_orders, token_id, id);
      log_sell_resolved(resolved, "a sell trade of its token on the user feed");
      return;
    }
    si::log().warning("The sell of {} is pending until {} resolves", described(*order),
                      order->order_id ? "order " + *order->order_id : std::string("its order of unknown outcome"));
    return;
  }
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

std::optional<std::string> AlertService::_pending_sell_refusal(const ParsedMarket& market) {
  auto it = _watched_orders.find(market.token_id);
  if (it == _watched_orders.end()) return std::nullopt;
  const std::shared_ptr<const UserWSManager> feed = user_ws_manager;
  std::vector<std::pair<std::uint64_t, std::string>> resolved;
  std::optional<std::string> refusal;
  for (const WatchedOrder& order : it->second) {
    if (!is_sell(order)) continue;
    if (order.unknown_since && order.order_id && feed) {
      if (std::optional<std::string> how = resolved_on_feed(*feed, order)) {
        log_sell_resolved(order, *how);
        resolved.emplace_back(order.id, std::move(*how));
        continue;
      }
    }
    refusal = pending_sell_reason(order);
    break;
  }
  for (const auto& [id, how] : resolved) erase_watch(_watched_orders, market.token_id, id);
  return refusal;
}

platform::Task<std::optional<double>> AlertService::_token_holding(std::string token_id) {
  std::vector<Position> positions;
  try {
    auto reading = get_open_positions(false);
    positions = co_await std::move(reading);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    si::log().warning("The holding of token {} could not be read before its order: {}", token_id,
                      std::string(e.what()));
    co_return std::nullopt;
  }
  double held = 0.0;
  for (const Position& position : positions)
    if (position.token_id && value::strip(*position.token_id) == token_id) held += position.size;
  co_return held;
}

void AlertService::_on_user_trade(const Json& trade) {
  try {
    const std::string token = si::member_text(trade, "asset_id", true);
    auto it = _watched_orders.find(token);
    if (it == _watched_orders.end()) return;
    const std::string side = value::to_upper(si::member_text(trade, "side", true));
    const std::optional<double> size = si::number_or_none(si::member_or_null(trade, "size"));
    if (!size || !(*size > 0.0)) return;
    for (WatchedOrder& order : it->second) {
      const bool sell = is_sell(order);
      if (!side.empty() && side != (sell ? "SELL" : "BUY")) continue;
      // A sell whose order id is known is told by its own order's events.
      if (order.fill || (sell && order.order_id)) continue;
      order.fill = trade;
      if (!order.unknown_since) return;  // the answer may still come: it decides
      const WatchedOrder watched = order;
      erase_watch(_watched_orders, token, watched.id);
      if (sell) {
        log_sell_resolved(watched, "a sell trade of its token on the user feed");
        return;
      }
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
  // The wallet's holding by token, with the first position's average price;
  // the paper account's positions never count.
  struct Holding {
    double shares = 0.0;
    double avg_price = 0.0;
  };
  const bool live = !is_dry_run();
  std::unordered_map<std::string, Holding> held;
  if (live)
    for (const Position& p : positions) {
      if (!p.token_id) continue;
      auto [entry, first] = held.try_emplace(std::string(value::strip(*p.token_id)));
      if (first) entry->second.avg_price = p.avg_price;
      entry->second.shares += p.size;
    }

  const double now = platform::now();
  struct Fill {
    WatchedOrder order;
    double price;
    double shares;
  };
  std::vector<Fill> filled;
  std::vector<WatchedOrder> expired;
  std::vector<WatchedOrder> sold_out;
  for (auto& [token, orders] : _watched_orders) {
    auto found = held.find(token);
    const Holding holding = found == held.end() ? Holding{} : found->second;
    bool claimed = false;  // one rise of the holding, one order
    std::erase_if(orders, [&](const WatchedOrder& order) {
      if (!order.unknown_since) return false;  // its answer may still come
      if (is_sell(order) && live && holding.shares < WATCH_MIN_SHARES) {
        sold_out.push_back(order);
        return true;
      }
      if (!is_sell(order) && live && !claimed && order.held_before) {
        const double rise = holding.shares - *order.held_before;
        if (rise >= WATCH_MIN_SHARES) {
          filled.push_back({order, holding.avg_price, rise});
          claimed = true;
          return true;
        }
      }
      if (now - *order.unknown_since < UNKNOWN_ORDER_WATCH_SECONDS) return false;
      expired.push_back(order);
      return true;
    });
  }
  std::erase_if(_watched_orders, [](const auto& entry) { return entry.second.empty(); });

  for (const Fill& fill : filled)
    _record_watched_fill(fill.order, fill.price, fill.shares, std::nullopt, "the positions");
  for (const WatchedOrder& order : sold_out) log_sell_resolved(order, "the positions no longer hold its token");
  for (const WatchedOrder& order : expired) {
    if (is_sell(order))
      si::log().warning("No fill seen within {}s for the pending sell of {}; it holds no close back any more: check "
                        "the exchange",
                        value::format_fixed(UNKNOWN_ORDER_WATCH_SECONDS, 0), described(order));
    else
      si::log().warning("No fill seen within {}s for the order of unknown outcome for {}; check the exchange",
                        value::format_fixed(UNKNOWN_ORDER_WATCH_SECONDS, 0), described(order));
  }
}

void AlertService::_record_watched_fill(const WatchedOrder& order, double price, double shares,
                                        std::optional<std::string> order_id, const char* seen_on) {
  // Never more than the order could have bought: the rest is not the bot's.
  if (order.order_shares && shares > *order.order_shares) shares = *order.order_shares;
  si::log().warning("The order of unknown outcome for {} filled: {} shares at {} (seen on {})", described(order),
                    value::format_number(value::round_half_even(shares, 6)), value::format_number(price), seen_on);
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
