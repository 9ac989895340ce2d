#pragma once
// The market feed: one websocket connection to the order-book service's
// market channel, kept open with back-off, and the book cache it fills (best
// bid, best ask and spread per token id) for price reads without any I/O.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task.hpp"
#include "platform/net/websocket.hpp"
#include "platform/tasks.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {

using platform::Task;
using platform::value::Json;

// One token's book summary. At least one of best_bid and best_ask is present;
// an entry is always written whole and replaces the token's previous entry.
struct BookCacheEntry {
  std::string token_id;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::optional<double> spread;
  double updated_at = 0.0;
  std::string source = "websocket";

  // The six keys in their order; an absent price is null.
  Json to_json() const;
};

namespace ws_detail {

// One frame as the connection loops hand it to message handling.
struct FeedMessage {
  std::string data;
  bool binary = false;
};

// Reads one message as JSON. A text frame is UTF-8 JSON text; a byte frame may
// also be UTF-16 or UTF-32 (recognised by its byte-order mark or by the
// pattern of zero bytes at its start) or UTF-8 with a byte-order mark.
// Throws (std::invalid_argument or value::JsonParseError) when it is no JSON.
Json decode_json_message(std::string_view data, bool binary);

// The connection settings of both feeds: opening time-out 10 s, keep-alive
// pings every 20 s with a pong time-out of 20 s, closing time-out 10 s,
// incoming messages up to 1,048,576 bytes, per-message deflate offered.
platform::net::WebSocketOptions feed_connection_options();

// Closes `ws` with the closing handshake, waiting at most `seconds` of real
// time (a transport bound, not driven by a test clock); errors and the
// time-out are ignored (a cancellation of the caller is not).
Task<void> close_within(std::shared_ptr<platform::net::WebSocketClient> ws, double seconds);

// Cancels the task(s) of `task` and waits at most `seconds` for them to end.
Task<void> stop_task(platform::TaskRegistry* task, double seconds);

}  // namespace ws_detail

// The feed's price read as the market gateway uses it; tests script it.
class PriceProvider {
 public:
  virtual ~PriceProvider() = default;
  // The best ask for side "buy" (exactly), the best bid for any other side,
  // when the token's book is at most max_age_seconds old.
  virtual std::optional<double> get_price(std::string_view token_id, std::string_view side,
                                          double max_age_seconds = 10.0) const = 0;
};

class RazezozideWSManager : public PriceProvider {
 public:
  // A listener takes one message map and returns nothing.
  using Listener = std::function<Task<void>(const Json&)>;

  explicit RazezozideWSManager(std::string ws_url);
  // Await stop() before destroying a started feed: its loop refers to it.
  ~RazezozideWSManager();
  RazezozideWSManager(const RazezozideWSManager&) = delete;
  RazezozideWSManager& operator=(const RazezozideWSManager&) = delete;

  // Sets the running flag and starts the connection loop as a background
  // task; returns at once.
  Task<void> start();
  // Clears the running flag, cancels the loop (waiting at most 5 s) and
  // closes the connection (waiting at most 3 s). Safe without start.
  Task<void> stop();

  // True while a connection is open: false before the first connection, from
  // the moment a connection drops or closes until a reconnect succeeds, and
  // after stop.
  bool is_healthy() const;
  // "connected", "book_cache_size", "last_event_at", "last_event_age_seconds",
  // "listener_types", "reconnect_delay_seconds".
  Json get_status() const;

  // A copy of the token's entry when it is at most max_age_seconds old.
  std::optional<BookCacheEntry> get_book_snapshot(std::string_view token_id, double max_age_seconds = 10.0) const;
  // The best ask for side "buy" (exactly), the best bid for any other side.
  std::optional<double> get_price(std::string_view token_id, std::string_view side,
                                  double max_age_seconds = 10.0) const override;

  void register_listener(const std::string& event_type, Listener callback);

  std::string ws_url;
  std::map<std::string, std::vector<Listener>> listeners;

  // Internal steps, open to tests.
  Task<void> _handle_message(const ws_detail::FeedMessage& message);
  void _ingest_book_updates(const Json& payload);
  static std::vector<const Json*> _iter_book_candidates(const Json& payload);
  static std::optional<double> _best_price(const Json& levels, std::string_view side);
  // The subscribe message text, the same on every connection.
  static std::string _subscribe_message();

  // Test hook: the connection settings. (The reconnect wait is a sleep on the
  // clock in force, which tests move.)
  void set_connection_options(platform::net::WebSocketOptions o) { _options = std::move(o); }
  double reconnect_delay() const { return _reconnect_delay; }
  bool running() const { return _running; }
  bool loop_running() const { return _main_loop_task && _main_loop_task->size() > 0; }

 private:
  Task<void> _main_loop();
  Task<void> _dispatch(const Json& message);

  std::shared_ptr<platform::net::WebSocketClient> _ws;
  bool _running = false;
  double _reconnect_delay = 1.0;
  double _last_event_time = 0.0;
  std::map<std::string, BookCacheEntry> _book_cache;
  platform::net::WebSocketOptions _options;
  // The connection loop's task (one entry at most).
  std::unique_ptr<platform::TaskRegistry> _main_loop_task;
};

}  // namespace quillmoor::app
