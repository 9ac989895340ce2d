/*
 * Keeps a WebSocket feed connected, caches the best prices it reports and passes its messages to
 * registered listeners. start() spawns _main_loop, which connects, subscribes and awaits
 * _handle_message for one frame at a time. That call decodes the frame, updates the book cache and
 * then gives the message objects to _dispatch. Readers such as get_price answer from the cache and
 * never wait for the network. The loop, stop() and get_status() share _ws, and clearing _running
 * is what keeps the loop from connecting again.
 */
#include "app/ws_manager.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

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

platform::Logger& market_feed_log() { return platform::get_logger("app.ws_manager"); }

Json opt_json(const std::optional<double>& d) { return d ? Json(*d) : Json(nullptr); }

// The value of the first key whose value is not empty, or null.
const Json* first_truthy(const Json& map, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority: {"asset_id": "", "token_id": "7"} skips the empty
  // value and yields "7". The pointer refers into map and holds as long as map is unchanged.
  for (const char* k : keys) {
    auto it = map.find(k);
    if (it != map.end() && value::truthy(*it)) return &*it;
  }
  return nullptr;
}

// Presence is enough here, even with a null value, unlike in first_truthy.
bool has_any_key(const Json& map, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (map.contains(k)) return true;
  return false;
}

std::string listener_list(const std::map<std::string, std::vector<RazezozideWSManager::Listener>>& ls) {
  Json names = Json::array();
  for (const auto& [k, v] : ls)
    if (!v.empty()) names.push_back(k);
  return value::literal(names);
}

// Collects objects that have an id key and at least one side of a book, at any depth. A match is
// still searched inside, and the outer object comes before the inner ones. The pointers refer into
// the payload, which must outlive them.
void walk_candidates(const Json& node, std::vector<const Json*>& out) {
  if (node.is_object()) {
    if (has_any_key(node, {"asset_id", "assetId", "token_id", "tokenId"}) && has_any_key(node, {"bids", "asks"}))
      out.push_back(&node);
    for (const auto& [k, v] : node.items())
      if (v.is_object() || v.is_array()) walk_candidates(v, out);
  } else if (node.is_array()) {
    for (const auto& v : node)
      if (v.is_object() || v.is_array()) walk_candidates(v, out);
  }
}

// Appends the UTF-8 form of code units read by `next` until `data` ends.
std::string utf16_to_utf8(std::string_view data, bool big_endian) {
  // An even size lets unit(i) read two bytes for each even i in the loop without running past the
  // end.
  if (data.size() % 2 != 0) throw std::invalid_argument("truncated UTF-16 data");
  auto unit = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(data[i]);
    auto b = static_cast<unsigned char>(data[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    char32_t u = unit(i);
    // A high surrogate must be followed by a low one, and the two give one code point: D83D DE00
    // is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 skips the low half, and the
    // loop adds the usual 2.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= data.size()) throw std::invalid_argument("unpaired surrogate in UTF-16 data");
      char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) throw std::invalid_argument("unpaired surrogate in UTF-16 data");
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate that no high one came before.
      throw std::invalid_argument("unpaired surrogate in UTF-16 data");
    }
    value::append_utf8(out, u);
  }
  return out;
}

std::string utf32_to_utf8(std::string_view data, bool big_endian) {
  if (data.size() % 4 != 0) throw std::invalid_argument("truncated UTF-32 data");
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::uint32_t b[4];
    // The bytes are widened to unsigned 32 bits, so shifting the top one by 24 cannot reach a sign
    // bit.
    for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(data[i + k]);
    char32_t u = big_endian ? (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]
                            : (b[3] << 24) | (b[2] << 16) | (b[1] << 8) | b[0];
    // Surrogate values are refused because they are no characters of their own and have no valid
    // UTF-8 form.
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
      throw std::invalid_argument("code point out of range in UTF-32 data");
    value::append_utf8(out, u);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// A price that is missing is written as null, so readers find the same six keys in each entry.
Json BookCacheEntry::to_json() const {
  Json j = Json::object();
  j["token_id"] = token_id;
  j["best_bid"] = opt_json(best_bid);
  j["best_ask"] = opt_json(best_ask);
  j["spread"] = opt_json(spread);
  j["updated_at"] = updated_at;
  j["source"] = source;
  return j;
}

namespace ws_detail {

// Text frames are parsed as they are. For binary frames the encoding is found from a byte order
// mark or, without one, from where zero bytes stand at the start, as JSON opens with an ASCII
// character. Malformed UTF-16 or UTF-32 throws std::invalid_argument, which _handle_message
// catches.
Json decode_json_message(std::string_view data, bool binary) {
  if (!binary) return value::parse_json(data);
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes inside the marks; a plain C string would end at the first
  // one.
  const std::string_view u32be = "\x00\x00\xFE\xFF"sv, u32le = "\xFF\xFE\x00\x00"sv;
  const std::string_view u16be = "\xFE\xFF"sv, u16le = "\xFF\xFE"sv, u8bom = "\xEF\xBB\xBF"sv;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  std::string text;
  // The 32-bit marks are tested first: the little-endian one begins with FF FE, which is also the
  // whole 16-bit mark.
  if (starts_with(data, u32be)) {
    text = utf32_to_utf8(data.substr(4), true);
  } else if (starts_with(data, u32le)) {
    text = utf32_to_utf8(data.substr(4), false);
  } else if (starts_with(data, u16be)) {
    text = utf16_to_utf8(data.substr(2), true);
  } else if (starts_with(data, u16le)) {
    text = utf16_to_utf8(data.substr(2), false);
  } else if (starts_with(data, u8bom)) {
    return value::parse_json(data.substr(3));
  } else if (data.size() >= 4 && b(0) == 0) {
    // 00 7B at the start is "{" in big-endian UTF-16, while 00 00 00 7B is the same character in
    // UTF-32.
    text = b(1) ? utf16_to_utf8(data, true) : utf32_to_utf8(data, true);
  } else if (data.size() >= 4 && b(1) == 0) {
    // The mirrored case: 7B 00 22 00 is UTF-16, and 7B 00 00 00 is UTF-32.
    text = (b(2) || b(3)) ? utf16_to_utf8(data, false) : utf32_to_utf8(data, false);
  } else if (data.size() == 2 && b(0) == 0) {
    // Two bytes can hold a single UTF-16 character, such as the digit 5 as 00 35.
    text = utf16_to_utf8(data, true);
  } else if (data.size() == 2 && b(1) == 0) {
    text = utf16_to_utf8(data, false);
  } else {
    return value::parse_json(data);
  }
  return value::parse_json(text);
}

// _main_loop reuses close_timeout from here as the bound for its own close.
platform::net::WebSocketOptions feed_connection_options() {
  platform::net::WebSocketOptions o;
  o.open_timeout = 10.0;
  o.ping_interval = 20.0;
  o.ping_timeout = 20.0;
  o.close_timeout = 10.0;
  o.max_message_size = 1048576;
  o.compression = true;
  return o;
}

// Races the close against a timer, and the first to succeed cancels the other, so a silent peer
// cannot hold the caller beyond the given time. The shared pointer is taken by value and keeps the
// client alive while this is suspended.
Task<void> close_within(std::shared_ptr<platform::net::WebSocketClient> ws, double seconds) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!ws) co_return;
  try {
    // Built as named locals: g++ 12 destroys temporaries inside a co_await
    // expression twice (ws->close() takes a default text argument).
    auto closing = ws->close();
    auto bound = platform::real_sleep_seconds(seconds);
    auto racing = std::move(closing) || std::move(bound);
    co_await std::move(racing);
  } catch (const std::exception& e) {
    // Failures of the close are dropped, but a cancellation must reach the task that awaits this,
    // or that task could not be stopped.
    if (platform::is_cancellation(e)) throw;
  }
}

// Cancels first and then waits at most the given time for the tasks to end. The registry must stay
// alive until this returns; a null or empty one returns at once.
Task<void> stop_task(platform::TaskRegistry* task, double seconds) {
  if (!task || task->size() == 0) co_return;
  task->cancel_all();
  try {
    co_await task->wait_all(platform::to_duration(seconds));
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
  }
}

}  // namespace ws_detail

// ---------------------------------------------------------------------------
// Construction and readers

RazezozideWSManager::RazezozideWSManager(std::string url)
    : ws_url(std::move(url)),
      _options(ws_detail::feed_connection_options()) {}

RazezozideWSManager::~RazezozideWSManager() = default;

bool RazezozideWSManager::is_healthy() const { return _ws && _ws->is_open(); }

Json RazezozideWSManager::get_status() const {
  Json st = Json::object();
  st["connected"] = is_healthy();
  st["book_cache_size"] = _book_cache.size();
  // Zero stands for no message since the last connect and is shown as null.
  st["last_event_at"] = _last_event_time != 0.0 ? Json(_last_event_time) : Json(nullptr);
  // The age is held at 0 or above in case the clock has been set back since the last event.
  if (_last_event_time > 0)
    st["last_event_age_seconds"] = value::round_half_even(std::max(0.0, platform::now() - _last_event_time), 3);
  else
    st["last_event_age_seconds"] = nullptr;
  Json types = Json::array();
  for (const auto& [k, v] : listeners)  // std::map: ascending order already
    if (!v.empty()) types.push_back(k);
  st["listener_types"] = std::move(types);
  st["reconnect_delay_seconds"] = value::round_half_even(_reconnect_delay, 3);
  return st;
}

std::optional<BookCacheEntry> RazezozideWSManager::get_book_snapshot(std::string_view token_id,
                                                                     double max_age_seconds) const {
  // _ingest_book_updates strips ids in the same way, so padded ids find their entry.
  std::string key(value::strip(token_id));
  if (key.empty()) return std::nullopt;
  auto it = _book_cache.find(key);
  if (it == _book_cache.end()) return std::nullopt;
  double updated = it->second.updated_at;
  // An entry that is too old is withheld but stays in the cache. With a limit of 5 seconds, one
  // stamped 100 is served at 105 and refused at 105.1.
  if (updated <= 0 || platform::now() - updated > max_age_seconds) return std::nullopt;
  return it->second;
}

std::optional<double> RazezozideWSManager::get_price(std::string_view token_id, std::string_view side,
                                                     double max_age_seconds) const {
  auto snap = get_book_snapshot(token_id, max_age_seconds);
  if (!snap) return std::nullopt;
  // A buyer pays the ask. Any side other than "buy" gets the bid, and the result is none when the
  // chosen side had no price.
  return side == "buy" ? snap->best_ask : snap->best_bid;
}

// Callbacks are appended and run in the order of registration; registering one twice makes it run
// twice.
void RazezozideWSManager::register_listener(const std::string& event_type, Listener callback) {
  listeners[event_type].push_back(std::move(callback));
  market_feed_log().info("Registered WebSocket listener for event: {}", event_type);
}

// ---------------------------------------------------------------------------
// Book cache

std::vector<const Json*> RazezozideWSManager::_iter_book_candidates(const Json& payload) {
  std::vector<const Json*> out;
  walk_candidates(payload, out);
  return out;
}

// Scans all levels, so their order does not matter: the lowest ask or the highest bid wins. Bids
// at "0.41" and 0.43 give 0.43, as number text and numbers are both read.
std::optional<double> RazezozideWSManager::_best_price(const Json& levels, std::string_view side) {
  std::optional<double> best;
  if (!levels.is_array()) return best;
  for (const auto& level : levels) {
    if (!level.is_object()) continue;
    auto it = level.find("price");
    if (it == level.end()) continue;
    std::optional<double> p;
    if (it->is_string())
      p = value::parse_float(it->get_ref<const std::string&>());
    else
      p = value::as_double(*it);  // numbers only; booleans and null give none
    // A price that is not finite is no price.
    if (!p || !std::isfinite(*p)) continue;
    if (!best)
      best = p;
    else if (side == "ask")
      best = std::min(*best, *p);
    else
      best = std::max(*best, *p);
  }
  return best;
}

void RazezozideWSManager::_ingest_book_updates(const Json& payload) {
  // Lets the references below bind to something when a side is missing or is no array.
  static const Json empty_list = Json::array();
  for (const Json* cand : _iter_book_candidates(payload)) {
    const Json* id = first_truthy(*cand, {"asset_id", "assetId", "token_id", "tokenId"});
    if (!id) continue;
    // Ids sent as numbers are turned into text, so 42 and "42" share one cache entry.
    std::string token(value::strip(value::to_text(*id)));
    if (token.empty()) continue;
    auto bids_it = cand->find("bids");
    auto asks_it = cand->find("asks");
    const Json& bids = (bids_it != cand->end() && bids_it->is_array()) ? *bids_it : empty_list;
    const Json& asks = (asks_it != cand->end() && asks_it->is_array()) ? *asks_it : empty_list;
    BookCacheEntry e;
    e.token_id = token;
    e.best_bid = _best_price(bids, "bid");
    e.best_ask = _best_price(asks, "ask");
    // An update without a usable price on either side leaves the earlier entry and its time stamp
    // in place.
    if (!e.best_bid && !e.best_ask) continue;
    // Rounding to six decimals removes binary noise, so 0.43 - 0.41 gives 0.02.
    if (e.best_bid && e.best_ask) e.spread = value::round_half_even(*e.best_ask - *e.best_bid, 6);
    e.updated_at = platform::now();
    // The entry is replaced as a whole. An update with bids alone therefore also clears the
    // earlier ask and spread.
    _book_cache.insert_or_assign(token, std::move(e));
  }
}

// ---------------------------------------------------------------------------
// Message handling

Task<void> RazezozideWSManager::_handle_message(const ws_detail::FeedMessage& message) {
  Json data;
  // Decoding has its own try block: a frame that cannot be read is logged and dropped, and the
  // connection goes on.
  try {
    data = ws_detail::decode_json_message(message.data, message.binary);
  } catch (const std::exception&) {
    market_feed_log().error("Failed to decode WebSocket message: {}", message.data);
    co_return;
  }
  try {
    // The level is tested first to avoid dumping each message to text when debug output is off.
    if (market_feed_log().is_enabled_for(platform::Level::DEBUG))
      market_feed_log().debug("WS Received: {}", value::cp_slice(value::dump_json(data), 0, 200));
    // Set after decoding, so unreadable frames do not count as events in the status.
    _last_event_time = platform::now();
    // The cache is filled before dispatch, so a listener that calls get_price already sees the
    // prices of this message. The call takes the whole payload, arrays included.
    _ingest_book_updates(data);
    if (data.is_object()) {
      co_await _dispatch(data);
    } else if (data.is_array()) {
      for (const auto& item : data)
        if (item.is_object()) co_await _dispatch(item);
    }
  } catch (const std::exception& e) {
    // Swallowing a cancellation here would let the loop read on after stop() had cancelled it.
    if (platform::is_cancellation(e)) throw;
    market_feed_log().exception("Unexpected error handling WS message: {}", platform::error_text(e));
  }
}

Task<void> RazezozideWSManager::_dispatch(const Json& message) {
  Json event_type;
  if (const Json* t = first_truthy(message, {"event_type", "type", "event"})) event_type = *t;
  if (event_type.is_null()) {
    // Messages without a type are taken for new markets when they carry both of these keys; others
    // are dropped.
    if (message.contains("slug") && message.contains("question")) {
      event_type = "new_market";
      market_feed_log().info("WS: Inferred event_type='new_market' from message with slug/question");
    } else {
      if (market_feed_log().is_enabled_for(platform::Level::DEBUG))
        market_feed_log().debug("WS: No event_type in message: {}", value::cp_slice(value::dump_json(message), 0, 100));
      co_return;
    }
  }
  std::string type_text = value::to_text(event_type);
  std::vector<Listener> callbacks;
  // Listeners are keyed by text, so a type that is a number or an object finds none and is merely
  // logged.
  if (event_type.is_string()) {
    auto it = listeners.find(type_text);
    if (it != listeners.end()) callbacks = it->second;  // a listener may register more
  }
  if (callbacks.empty()) {
    if (market_feed_log().is_enabled_for(platform::Level::DEBUG))
      market_feed_log().debug("WS: No listeners for event_type '{}'. Available: {}", type_text, listener_list(listeners));
    co_return;
  }
  // Callbacks are awaited one after another, so a slow one delays the rest and also the reading of
  // the next frame. An exception in one is logged, and the next still runs.
  for (auto& cb : callbacks) {
    try {
      co_await cb(message);
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      market_feed_log().exception("Error in WebSocket listener for {}: {}", type_text, platform::error_text(e));
    }
  }
}

// ---------------------------------------------------------------------------
// Connection loop

std::string RazezozideWSManager::_subscribe_message() {
  Json msg = Json::object();
  msg["type"] = "market";
  msg["assets_ids"] = Json::array();
  msg["custom_feature_enabled"] = true;
  return value::dump_json(msg);
}

// Returns once the loop has been spawned and does not wait for a connection. _running is set
// beforehand because the loop tests it on entry.
Task<void> RazezozideWSManager::start() {
  _running = true;
  if (!_main_loop_task) _main_loop_task = std::make_unique<platform::TaskRegistry>();
  // Started once; a second start while the loop runs adds no second loop.
  if (_main_loop_task->size() == 0) _main_loop_task->spawn("ws_manager", _main_loop());
  co_return;
}

// The flag is cleared first so that the loop does not reconnect, then the task gets up to 5
// seconds to end. A cancelled loop leaves by exception and skips its own close, so a socket still
// held in _ws is closed here, within 3 seconds.
Task<void> RazezozideWSManager::stop() {
  _running = false;
  co_await ws_detail::stop_task(_main_loop_task.get(), 5.0);
  if (_ws) {
    auto closing = ws_detail::close_within(_ws, 3.0);
    co_await std::move(closing);
    _ws.reset();
  }
}

Task<void> RazezozideWSManager::_main_loop() {
  while (_running) {
    std::string error_text;
    // The handlers below just record what happened, since co_await is not allowed inside a catch
    // block; closing and waiting follow after it.
    bool normal_close = false;
    bool stopped = false;
    // Declared outside the try block so that the connection can still be closed after an error.
    std::shared_ptr<platform::net::WebSocketClient> ws;
    try {
      // Operations are built before they are awaited: g++ 12 destroys the
      // argument temporaries of a call inside a co_await expression twice.
      auto opening = platform::net::WebSocketClient::connect(ws_url, _options);
      ws = co_await std::move(opening);
      _ws = ws;
      // A successful connect resets the delay, so the next loss waits 1 second again however long
      // the last outage was.
      _reconnect_delay = 1.0;
      // The event age starts afresh with each connection; the status shows null until a message
      // has been decoded.
      _last_event_time = 0.0;
      market_feed_log().warning("Connected to Razezozide WebSocket: {}", ws_url);
      auto subscribing = ws->send(_subscribe_message());
      co_await std::move(subscribing);
      market_feed_log().info("Subscribed to Razezozide 'market' channel with custom features.");
      market_feed_log().info("Active listeners: {}", listener_list(listeners));
      for (;;) {
        auto msg = co_await ws->recv();
        // Tested once a frame has arrived: a frame received after the flag was cleared is dropped
        // unhandled.
        if (!_running) {
          stopped = true;
          break;
        }
        ws_detail::FeedMessage message{std::move(msg.data), msg.binary};
        // The next frame is read after this one has been handled, which keeps cache updates and
        // callbacks in the order of arrival.
        co_await _handle_message(message);
      }
    } catch (const platform::net::WebSocketClosed& e) {
      normal_close = e.normal();
      error_text = platform::error_text(e);
    } catch (const std::exception& e) {
      // A cancellation leaves the loop altogether instead of being treated as a lost connection.
      if (platform::is_cancellation(e)) throw;
      error_text = platform::error_text(e);
    }
    // The connection has ended (or is ended here): the status says so at once.
    if (_ws == ws) _ws.reset();
    // The socket can still be open after a stop, or after an error that did not come from the
    // connection. When connecting failed, ws is null and this is skipped.
    if (ws && ws->is_open()) {
      auto closing = ws_detail::close_within(ws, _options.close_timeout);
      co_await std::move(closing);
    }
    // Drops this reference before the wait, so the old client is not kept through the delay.
    ws.reset();
    if (stopped) co_return;
    if (!_running) {
      if (!normal_close) market_feed_log().info("WebSocket manager stopped.");
      co_return;
    }
    if (normal_close) {
      // A normal close is no failure: the delay is waited but not doubled.
      co_await platform::sleep_seconds(_reconnect_delay);
      continue;
    }
    market_feed_log().warning("WebSocket connection lost: {}. Reconnecting in {}s...", error_text,
                     value::format_number(_reconnect_delay));
    // The delay is doubled after the wait, so the warning above names the time really waited. If
    // connecting keeps failing after a loss, the waits are 1, 2, 4, 8, 16, 32 and then 60 seconds,
    // as 64 is capped.
    co_await platform::sleep_seconds(_reconnect_delay);
    _reconnect_delay = std::min(_reconnect_delay * 2.0, 60.0);
  }
}

}  // namespace quillmoor::app
