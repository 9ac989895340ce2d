#pragma once
// The user feed: one authenticated websocket connection to the order-book
// service's user channel, on which the account's own order and trade events
// arrive. Each event becomes a small summary; the latest summary of every
// order and the most recent summaries are kept for lookups by order id.
//
// Order summary (a map, always these ten keys in this order, null where the
// event gave nothing): "event_type" ("order"), "order_id", "status",
// "market_slug", "asset_id", "side", "price", "size", "filled_size",
// "timestamp". Trade summary (nine keys): "event_type" ("trade"),
// "trade_id", "order_id", "market_slug", "asset_id", "side", "price", "size",
// "timestamp".
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ws_manager.hpp"

namespace quillmoor::app {

class UserWSManager {
 public:
  // Derives the user-channel address from the base address; opens nothing.
  UserWSManager(std::string_view ws_base_url, std::string api_key, std::string api_secret,
                std::string api_passphrase);
  // Await stop() before destroying a started feed: its loop refers to it.
  ~UserWSManager();
  UserWSManager(const UserWSManager&) = delete;
  UserWSManager& operator=(const UserWSManager&) = delete;

  // Sets the running flag and starts the connection loop; returns at once.
  Task<void> start();
  // Clears the running flag, cancels the loop (at most 5 s) and closes the
  // connection (at most 3 s). Counts, summaries and the delay stay.
  Task<void> stop();

  // True while a connection is open (false from a drop or close until a
  // reconnect succeeds, and after stop).
  bool is_healthy() const;
  // The ten status keys (see the .cpp for their order).
  Json get_status() const;

  // A copy of the latest summary stored for the order id (trimmed; exact
  // case), or none.
  std::optional<Json> get_order_summary(std::string_view order_id) const;
  // Trade summaries of the order among the 20 most recent, newest first, one
  // per trade (_trade_key): a trade reported again with another status
  // (matched, then mined, then confirmed) shows once, as its newest report.
  std::vector<Json> get_trade_summaries_for_order(std::string_view order_id, int limit = 5) const;
  // The shares the trades moved, each trade counted once (_trade_key); a
  // missing or unreadable size counts 0.
  static double _traded_shares(const std::vector<Json>& trades);
  // The trades' average price weighted by their sizes, each trade counted
  // once; none when no trade has both a size and a price.
  static std::optional<double> _traded_average_price(const std::vector<Json>& trades);
  // What tells one trade from another: its trade id, or for a summary
  // without one, its whole text (the same report twice is one trade).
  static std::string _trade_key(const Json& trade_summary);

  std::string ws_url;
  std::string api_key;
  std::string api_secret;
  std::string api_passphrase;
  // The last order and trade event exactly as received.
  std::optional<Json> last_order_event;
  std::optional<Json> last_trade_event;
  // Called with the summary of each trade event as it arrives (the alert
  // service watches orders whose answer was lost); a failure it raises is
  // logged and skipped like a bad message.
  std::function<void(const Json& trade_summary)> on_trade;
  // Called the same way with the summary of each order event.
  std::function<void(const Json& order_summary)> on_order;

  // Internal steps, open to tests.
  void _handle_message(const ws_detail::FeedMessage& message);
  static std::vector<const Json*> _iter_events(const Json& payload);
  static std::optional<double> _normalize_float(const Json& value);
  // None unless `event` is a map.
  static std::optional<Json> _summarize_order_event(const Json* event);
  static std::optional<Json> _summarize_trade_event(const Json* event);
  // The subscribe message text sent after each connect.
  std::string _subscribe_message() const;

  // Test hook: the connection settings. (The reconnect wait is a sleep on the
  // clock in force, which tests move.)
  void set_connection_options(platform::net::WebSocketOptions o) { _options = std::move(o); }
  double reconnect_delay() const { return _reconnect_delay; }
  bool running() const { return _running; }
  bool loop_running() const { return _main_task && _main_task->size() > 0; }

  static constexpr std::size_t RECENT_LIMIT = 20;

 private:
  Task<void> _main_loop();

  bool _running = false;
  std::shared_ptr<platform::net::WebSocketClient> _ws;
  double _reconnect_delay = 1.0;
  double _last_event_time = 0.0;
  Json _event_counts;
  std::deque<Json> _recent_order_events;
  std::deque<Json> _recent_trade_events;
  std::map<std::string, Json> _order_state;
  platform::net::WebSocketOptions _options;
  // The connection loop's task (one entry at most).
  std::unique_ptr<platform::TaskRegistry> _main_task;
};

// The user-channel address for a base address: ".../ws/market" becomes
// ".../ws/user", ".../ws" gains "/user", anything else loses its trailing
// slashes and gains "/ws/user".
std::string _user_channel_url(std::string_view ws_base_url);

}  // namespace quillmoor::app
