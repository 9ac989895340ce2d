/*
 * Keeps a websocket to the user channel open and turns what arrives into summaries that can be
 * looked up. start() spawns one loop that connects, subscribes, then hands each message to
 * _handle_message, which splits it into events, updates the counts, recent lists and per-order
 * map, and calls the callbacks. When a connection ends, the loop waits and connects again, with a
 * growing delay after failures. The lookups and get_status() only read what the loop has stored,
 * so they also answer while disconnected. stop() has to end the loop before it closes the socket.
 */
#include "app/user_ws_manager.hpp"

#include <algorithm>
#include <set>

#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;

namespace {

platform::Logger& logger() { return platform::get_logger("app.user_ws_manager"); }

// The value of the first key whose value is not empty; when all are empty,
// the value of the last key (null when it is missing).
Json first_non_empty(const Json& map, std::initializer_list<const char*> keys) {
  const char* last = nullptr;
  for (const char* k : keys) {
    last = k;
    auto it = map.find(k);
    if (it != map.end() && value::truthy(*it)) return *it;
  }
  // Reached when no key had a usable value. For example {"orderID": ""} with the keys orderID and
  // id gives null, because id is missing, and not the empty string.
  auto it = map.find(last);
  return it != map.end() ? *it : Json(nullptr);
}

Json get_or_null(const Json& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() ? *it : Json(nullptr);
}

// Puts a value into a summary as a number, or as null when it cannot be read as one, so readers
// never meet numeric text there.
Json number_json(const Json& v) {
  auto d = UserWSManager::_normalize_float(v);
  return d ? Json(*d) : Json(nullptr);
}

// An order id as a key: its text form, trimmed; an empty value is "".
std::string order_id_key(const Json& v) {
  if (!value::truthy(v)) return "";
  return std::string(value::strip(value::to_text(v)));
}

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::string _user_channel_url(std::string_view base) {
  if (ends_with(base, "/ws/market")) {
    std::string out;
    std::string_view rest = base;
    // Replaces each occurrence, not just the one at the end, copying the text between them. The 10
    // is the length of "/ws/market", so "host/ws/market" yields "host/ws/user" and leaves nothing
    // in rest.
    for (auto pos = rest.find("/ws/market"); pos != std::string_view::npos; pos = rest.find("/ws/market")) {
      out.append(rest.substr(0, pos));
      out.append("/ws/user");
      rest.remove_prefix(pos + 10);
    }
    out.append(rest);
    return out;
  }
  if (ends_with(base, "/ws")) return std::string(base) + "/user";
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/ws/user";
}

// The three counters start as integer zeros because _handle_message reads them back as integers
// before adding one.
UserWSManager::UserWSManager(std::string_view ws_base_url, std::string key, std::string secret,
                             std::string passphrase)
    : ws_url(_user_channel_url(ws_base_url)),
      api_key(std::move(key)),
      api_secret(std::move(secret)),
      api_passphrase(std::move(passphrase)),
      _event_counts(Json{{"order", 0}, {"trade", 0}, {"other", 0}}),
      _options(ws_detail::feed_connection_options()) {}

UserWSManager::~UserWSManager() = default;

// _ws is set once a connect succeeds and reset when that connection ends; the is_open() check
// covers the time between a drop and the loop noticing it.
bool UserWSManager::is_healthy() const { return _ws && _ws->is_open(); }

// The text holds the account's credentials in the clear, so it must not be logged.
std::string UserWSManager::_subscribe_message() const {
  Json msg = Json::object();
  msg["auth"] = Json::object();
  msg["auth"]["apiKey"] = api_key;
  msg["auth"]["secret"] = api_secret;
  msg["auth"]["passphrase"] = api_passphrase;
  msg["type"] = "user";
  return value::dump_json(msg);
}

// ---------------------------------------------------------------------------
// Summaries

std::optional<double> UserWSManager::_normalize_float(const Json& v) {
  // None means "no number" and is kept apart from 0: null and "" give none, while false gives 0.0
  // and true gives 1.0. Other text goes through parse_float, so "0.5" becomes 0.5.
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return value::parse_float(s);
  }
  return value::as_double(v);  // numbers; lists and maps give none
}

// The same field may arrive under several names; the lists below are in order of preference and
// the first name with a value wins. An event with "original_size": "10" and "size_matched": "4"
// and none of the other size names gives size 10.0 and filled_size 4.0.
std::optional<Json> UserWSManager::_summarize_order_event(const Json* event) {
  if (!event || !event->is_object()) return std::nullopt;
  const Json& e = *event;
  Json s = Json::object();
  s["event_type"] = "order";
  s["order_id"] = first_non_empty(e, {"orderID", "id"});
  s["status"] = first_non_empty(e, {"status", "orderStatus"});
  s["market_slug"] = first_non_empty(e, {"market", "marketSlug", "slug"});
  s["asset_id"] = first_non_empty(e, {"asset_id", "assetId", "token_id", "tokenId"});
  s["side"] = get_or_null(e, "side");
  s["price"] = number_json(get_or_null(e, "price"));
  s["size"] = number_json(first_non_empty(e, {"size", "original_size"}));
  s["filled_size"] = number_json(first_non_empty(e, {"filled_size", "filledSize", "matched_size", "size_matched"}));
  s["timestamp"] = first_non_empty(e, {"timestamp", "created_at", "updated_at"});
  return s;
}

std::optional<Json> UserWSManager::_summarize_trade_event(const Json* event) {
  if (!event || !event->is_object()) return std::nullopt;
  const Json& e = *event;
  Json s = Json::object();
  s["event_type"] = "trade";
  s["trade_id"] = first_non_empty(e, {"tradeID", "id"});
  // The first of these ids that has a value becomes the trade's order id, and it is the one
  // get_trade_summaries_for_order compares.
  s["order_id"] = first_non_empty(e, {"orderID", "maker_order_id", "taker_order_id"});
  s["market_slug"] = first_non_empty(e, {"market", "marketSlug", "slug"});
  s["asset_id"] = first_non_empty(e, {"asset_id", "assetId", "token_id", "tokenId"});
  s["side"] = get_or_null(e, "side");
  s["price"] = number_json(get_or_null(e, "price"));
  s["size"] = number_json(get_or_null(e, "size"));
  s["timestamp"] = first_non_empty(e, {"timestamp", "created_at"});
  return s;
}

// ---------------------------------------------------------------------------
// Message handling

std::vector<const Json*> UserWSManager::_iter_events(const Json& payload) {
  // The pointers refer into the payload, so the caller must keep it alive and unchanged while
  // using them. An object is listed itself, ahead of the objects in its "events", "data" and
  // "items" arrays; the search goes no deeper. So {"data": [{...}, 5]} yields two entries: the
  // outer object and the one inside.
  std::vector<const Json*> out;
  if (payload.is_object()) {
    out.push_back(&payload);
    for (const char* key : {"events", "data", "items"}) {
      auto it = payload.find(key);
      if (it == payload.end() || !it->is_array()) continue;
      for (const auto& item : *it)
        if (item.is_object()) out.push_back(&item);
    }
  } else if (payload.is_array()) {
    for (const auto& item : payload)
      if (item.is_object()) out.push_back(&item);
  }
  return out;
}

void UserWSManager::_handle_message(const ws_detail::FeedMessage& message) {
  Json payload;
  try {
    payload = ws_detail::decode_json_message(message.data, message.binary);
  } catch (const std::exception&) {
    // The content is the account's own data: log its size, not its text.
    logger().warning("Skipped a user WS message that is not JSON ({} bytes)", message.data.size());
    return;
  }
  // Any message that decodes as JSON moves this time on, even one that holds no order or trade;
  // undecodable ones have returned above.
  _last_event_time = platform::now();
  for (const Json* event : _iter_events(payload)) {
    Json kind_value = first_non_empty(*event, {"event_type", "type"});
    // Trimmed and lower-cased before comparison, so " ORDER " counts as "order". An event without
    // a type gets "" and falls under "other", as an outer object that merely wraps a list does.
    std::string kind = value::truthy(kind_value) ? value::to_lower(value::strip(value::to_text(kind_value))) : "";
    if (kind == "order") {
      last_order_event = *event;
      _event_counts["order"] = _event_counts["order"].get<std::int64_t>() + 1;
      // The optional always has a value here, since _iter_events yields only objects.
      Json summary = *_summarize_order_event(event);
      std::string key = order_id_key(summary["order_id"]);
      _recent_order_events.push_front(summary);
      if (_recent_order_events.size() > RECENT_LIMIT) _recent_order_events.pop_back();
      // Unlike the recent list, this map is not cut to RECENT_LIMIT, so an order can still be
      // looked up after 20 newer events. An order event without an id appears in the recent list
      // only.
      if (!key.empty()) _order_state.insert_or_assign(key, summary);
      // Called after the state is updated, so the callback can already look the order up. If it
      // throws, the stored state stays, but the remaining events of this message are not handled;
      // _main_loop catches and logs the error.
      if (on_order) on_order(summary);
    } else if (kind == "trade") {
      last_trade_event = *event;
      _event_counts["trade"] = _event_counts["trade"].get<std::int64_t>() + 1;
      _recent_trade_events.push_front(*_summarize_trade_event(event));
      if (_recent_trade_events.size() > RECENT_LIMIT) _recent_trade_events.pop_back();
      if (on_trade) on_trade(_recent_trade_events.front());
    } else {
      _event_counts["other"] = _event_counts["other"].get<std::int64_t>() + 1;
    }
  }
}

// ---------------------------------------------------------------------------
// Lookups and status

std::optional<Json> UserWSManager::get_order_summary(std::string_view order_id) const {
  // Trimmed as order_id_key trims the stored ids; without that, an id with stray spaces would miss
  // its entry.
  std::string key(value::strip(order_id));
  if (key.empty()) return std::nullopt;
  auto it = _order_state.find(key);
  if (it == _order_state.end()) return std::nullopt;
  return it->second;
}

std::vector<Json> UserWSManager::get_trade_summaries_for_order(std::string_view order_id, int limit) const {
  std::vector<Json> out;
  std::string key(value::strip(order_id));
  if (key.empty()) return out;
  std::set<std::string> seen;
  for (const auto& s : _recent_trade_events) {
    // The order_id key is present in each stored summary, if only as null, because
    // _summarize_trade_event sets it. A null becomes "", which cannot equal the non-empty key.
    if (order_id_key(s["order_id"]) != key) continue;
    if (!seen.insert(_trade_key(s)).second) continue;  // an older report of a trade already taken
    out.push_back(s);
    if (static_cast<long>(out.size()) >= limit) break;
  }
  return out;
}

std::string UserWSManager::_trade_key(const Json& trade_summary) {
  const std::string id = trade_summary.is_object() ? order_id_key(get_or_null(trade_summary, "trade_id")) : "";
  // The prefixes keep the two kinds of key apart, so an id can never equal the text of a summary
  // that has none.
  return id.empty() ? "summary:" + value::dump_json(trade_summary) : "id:" + id;
}

namespace {

// Calls `take` with the size and price (either may be none) of each trade,
// once per trade.
template <class Take>
void each_trade_once(const std::vector<Json>& trades, Take take) {
  // The first report of a trade in the list is the one used. With the newest-first lists from
  // get_trade_summaries_for_order, that is the newest.
  std::set<std::string> seen;
  for (const Json& trade : trades) {
    if (!trade.is_object() || !seen.insert(UserWSManager::_trade_key(trade)).second) continue;
    take(UserWSManager::_normalize_float(get_or_null(trade, "size")),
         UserWSManager::_normalize_float(get_or_null(trade, "price")));
  }
}

}  // namespace

double UserWSManager::_traded_shares(const std::vector<Json>& trades) {
  double total = 0.0;
  each_trade_once(trades, [&](std::optional<double> size, std::optional<double>) { total += size.value_or(0.0); });
  return total;
}

std::optional<double> UserWSManager::_traded_average_price(const std::vector<Json>& trades) {
  double shares = 0.0;
  double cost = 0.0;
  each_trade_once(trades, [&](std::optional<double> size, std::optional<double> price) {
    // A trade lacking either number is left out of both sums, so it cannot pull the average down.
    // The negated comparison rejects NaN as well as zero and negative sizes.
    if (!size || !price || !(*size > 0.0)) return;
    shares += *size;
    cost += *size * *price;
  });
  if (!(shares > 0.0)) return std::nullopt;
  // For 10 shares at 0.40 and 30 at 0.60, cost is 4 + 18 = 22 and shares 40, giving 0.55.
  return cost / shares;
}

Json UserWSManager::get_status() const {
  Json st = Json::object();
  st["connected"] = is_healthy();
  st["last_event_at"] = _last_event_time != 0.0 ? Json(_last_event_time) : Json(nullptr);
  // Zero means no message has arrived yet, so the age is null. The lower bound of 0.0 keeps the
  // age from going negative if the clock is set back.
  if (_last_event_time > 0)
    st["last_event_age_seconds"] = value::round_half_even(std::max(0.0, platform::now() - _last_event_time), 3);
  else
    st["last_event_age_seconds"] = nullptr;
  st["event_counts"] = _event_counts;
  st["tracked_orders"] = _order_state.size();
  st["recent_order_events"] = Json::array();
  for (const auto& s : _recent_order_events) st["recent_order_events"].push_back(s);
  st["recent_trade_events"] = Json::array();
  for (const auto& s : _recent_trade_events) st["recent_trade_events"].push_back(s);
  // Built afresh from the raw last events; before the first event the null pointer gives none,
  // which is reported as null.
  auto last_order = _summarize_order_event(last_order_event ? &*last_order_event : nullptr);
  auto last_trade = _summarize_trade_event(last_trade_event ? &*last_trade_event : nullptr);
  st["last_order_summary"] = last_order ? *last_order : Json(nullptr);
  st["last_trade_summary"] = last_trade ? *last_trade : Json(nullptr);
  st["reconnect_delay_seconds"] = value::round_half_even(_reconnect_delay, 3);
  return st;
}

// ---------------------------------------------------------------------------
// Connection loop

Task<void> UserWSManager::start() {
  // Must be set before the loop is spawned, because _main_loop exits as soon as it finds the flag
  // false.
  _running = true;
  if (!_main_task) _main_task = std::make_unique<platform::TaskRegistry>();
  // A second start while the loop runs adds no second loop.
  if (_main_task->size() == 0) _main_task->spawn("user_ws_manager", _main_loop());
  co_return;
}

Task<void> UserWSManager::stop() {
  // Cleared first, so a loop that wakes up during the stop leaves instead of handling a message or
  // reconnecting.
  _running = false;
  co_await ws_detail::stop_task(_main_task.get(), 5.0);
  // A cancelled loop leaves by rethrowing, which skips its own cleanup, so _ws may still hold the
  // connection and is closed here.
  if (_ws) {
    auto closing = ws_detail::close_within(_ws, 3.0);
    co_await std::move(closing);
    _ws.reset();
  }
}

Task<void> UserWSManager::_main_loop() {
  while (_running) {
    // These carry the outcome out of the catch blocks, because C++ does not allow co_await inside
    // a handler; closing and waiting therefore happen after the try.
    std::string error_text;
    bool normal_close = false;
    bool stopped = false;
    std::shared_ptr<platform::net::WebSocketClient> ws;
    try {
      // Operations are built before they are awaited: g++ 12 destroys the
      // argument temporaries of a call inside a co_await expression twice.
      auto opening = platform::net::WebSocketClient::connect(ws_url, _options);
      ws = co_await std::move(opening);
      // The local ws shares ownership, so the client stays alive during a pending receive even if
      // the member is reset.
      _ws = ws;
      // Back to the shortest wait as soon as a connect succeeds, even if the subscribe that
      // follows fails.
      _reconnect_delay = 1.0;
      logger().info("Connected user WS: {}", ws_url);
      auto subscribing = ws->send(_subscribe_message());
      co_await std::move(subscribing);
      for (;;) {
        auto msg = co_await ws->recv();
        // Checked after each receive, so a message that arrives once stop() has begun is dropped.
        if (!_running) {
          stopped = true;
          break;
        }
        try {
          _handle_message({std::move(msg.data), msg.binary});
        } catch (const std::exception& e) {
          // One bad message never ends the connection.
          logger().warning("Skipped a user WS message: {}", platform::error_text(e));
        }
      }
    } catch (const platform::net::WebSocketClosed& e) {
      normal_close = e.normal();
      error_text = platform::error_text(e);
    } catch (const std::exception& e) {
      // Cancellation must go on up; treated as an ordinary failure, it would lead to another wait
      // and reconnect.
      if (platform::is_cancellation(e)) throw;
      error_text = platform::error_text(e);
    }
    // The connection has ended (or is ended here): the status says so at once.
    if (_ws == ws) _ws.reset();
    // Still open when the loop was stopped between messages or an error other than a close ended
    // the try.
    if (ws && ws->is_open()) {
      auto closing = ws_detail::close_within(ws, _options.close_timeout);
      co_await std::move(closing);
    }
    ws.reset();
    if (stopped || !_running) co_return;
    if (normal_close) {
      // A normal close is no failure: the delay is waited but not doubled.
      co_await platform::sleep_seconds(_reconnect_delay);
      continue;
    }
    logger().warning("User WS disconnected: {}. Reconnecting in {}s", error_text,
                     value::format_fixed(_reconnect_delay, 1));
    co_await platform::sleep_seconds(_reconnect_delay);
    // Doubled after the wait, so the logged delay is the one just used. Repeated failures wait 1,
    // 2, 4, 8, 16, 32 and then 60 seconds, where 64 is capped.
    _reconnect_delay = std::min(_reconnect_delay * 2.0, 60.0);
  }
}

}  // namespace quillmoor::app
