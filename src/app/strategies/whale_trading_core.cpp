// WhaleTradingStrategy: construction, status, stop, the clearing of the
// mirror-exit state, the paper/live reset, the pending side flips' save and
// the decision and skip entries; the readers the theme files share.
#include <cctype>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategies/whale_trading_internal.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;

namespace whale_internal {

platform::Logger& whale_log() { return platform::get_logger("app.strategies.whale_trading"); }

// Builds the key an entry has in _whale_positions: the slug rain gives whale:rain, and slug_of_key
// turns it back.
std::string tracker_key(std::string_view market_slug) { return "whale:" + std::string(market_slug); }

// Cuts out the first "whale:" wherever it stands, not only at the front; the 6 is its length. A
// key without it comes back unchanged.
std::string slug_of_key(std::string_view pos_key) {
  std::string slug(pos_key);
  if (const auto at = slug.find("whale:"); at != std::string::npos) slug.erase(at, 6);
  return slug;
}

// The pointer leads into the object itself, so it holds only while that object lives unchanged.
// Null means no such member or no object at all; a member that stores JSON null still gives a
// pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and a falsy one both read as empty text, so callers need only one emptiness
// check.
std::string text_of(const Json* v) {
  if (!v || !value::truthy(*v)) return {};
  return v->is_string() ? v->get<std::string>() : value::to_text(*v);
}

// The fallback covers a missing, a falsy and an unreadable value alike. A number that is not
// finite throws instead, since NaN would make every later threshold comparison false.
double number_of(const Json* v, double fallback) {
  if (!v || !value::truthy(*v)) return fallback;
  const std::optional<double> d = razezozide::_coerce_float(*v);
  if (!d) return fallback;
  if (!std::isfinite(*d)) throw platform::ValueError("Expected a finite number, got " + value::literal(*v));
  return *d;
}

// Only checks and returns nothing: a missing value or one that is no number passes, and just
// infinity and NaN throw.
void require_finite(const Json* v) {
  if (!v) return;
  if (const std::optional<double> d = value::as_double(*v); d && !std::isfinite(*d))
    throw platform::ValueError("Expected a finite number, got " + value::literal(*v));
}

bool config_flag(const Json& config, std::string_view key) {
  const Json* v = member(config, key);
  return v && value::truthy(*v);
}

// The fallback stands for a missing key only. A key that is present but falsy or unreadable gives
// 0.0, so a falsy whale_min_notional_usd means a minimum of 0, not the default.
double config_number(const Json& config, std::string_view key, double fallback) {
  const Json* v = member(config, key);
  return v ? number_of(v, 0.0) : fallback;
}

// Cuts toward zero, so 3.9 gives 3 and -3.9 gives -3. As in config_number, the fallback is for a
// missing key only.
std::int64_t config_whole(const Json& config, std::string_view key, std::int64_t fallback) {
  const Json* v = member(config, key);
  if (!v) return fallback;
  const double d = std::trunc(number_of(v, 0.0));
  // The bounds lie just inside the 64-bit range, because casting a double beyond it is undefined
  // behaviour.
  if (!(d > -9.2e18 && d < 9.2e18)) throw platform::ValueError("Expected a whole number, got " + value::literal(*v));
  return static_cast<std::int64_t>(d);
}

// A missing date and an unreadable one both give nullopt; a caller that treats them differently
// has to look at the text first, as _process_trade does.
std::optional<double> end_date_seconds(const std::optional<std::string>& end_date) {
  if (!end_date || end_date->empty()) return std::nullopt;
  std::string text;
  for (char c : *end_date) {
    if (c == 'Z')
      text += "+00:00";
    else
      text += c;
  }
  // By now 2030-01-01T00:00:00Z reads 2030-01-01T00:00:00+00:00. A text without any zone is taken
  // as UTC.
  const auto end = value::parse_iso8601(text, value::NaiveZone::Utc);
  if (!end) return std::nullopt;
  return value::to_seconds(*end);
}

// Rounds to whole units and groups by thousands: 1234567 becomes 1,234,567. The sign is set aside
// first so that it does not count as a digit, and -150000 becomes -150,000.
std::string grouped(double x) {
  std::string digits = value::format_fixed(x, 0);
  std::string sign;
  if (!digits.empty() && digits.front() == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return sign + digits;  // inf, nan
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes where the digits left are a multiple of three; for 150000 that is at i = 3.
    // Without i > 0 the result would start with a comma.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

// The parameters are taken by value because the coroutine may resume after the caller's arguments
// are gone. The client lives in the coroutine's frame, so it outlasts the awaited answer.
platform::Task<Json> get_json(std::string url, std::vector<std::pair<std::string, std::string>> query,
                              double timeout) {
  platform::net::HttpClientOptions options;
  options.timeout = timeout;
  options.thread_name = "whale_http";
  platform::net::HttpClient client(options);
  platform::net::HttpRequest request;
  request.url = std::move(url);
  request.query = std::move(query);
  request.with_timeout(timeout);
  auto sending = client.request(request);
  const platform::net::HttpResponse response = co_await std::move(sending);
  // An error status throws here, before its body could be parsed as a result.
  response.raise_for_status();
  co_return response.json();
}

}  // namespace whale_internal

namespace wi = whale_internal;

namespace {

// The stored object under `key`, without members that are no object;
// anything else reads as {}.
WhaleTradingStrategy::KeyedEntries stored_object_of_objects(const StateStore& store, const std::string& key) {
  WhaleTradingStrategy::KeyedEntries out;
  const Json stored = store.get_meta(key);
  if (stored.is_object())
    for (const auto& [k, v] : stored.items())
      if (v.is_object()) out.set(k, v);
  return out;
}

}  // namespace

// Both stores are opened before reload_from_stores, which reads through _state.
WhaleTradingStrategy::WhaleTradingStrategy(Settings& settings, AlertServiceInterface& service)
    : WhaleTradingStrategyInterface(settings, service) {
  _state = StrategyStateStore::open(WHALE_TRADING_STATE);
  _monitor_state = StrategyStateStore::open(WHALE_MONITOR_STATE);
  reload_from_stores();
}

// Replaces the entries, trades, pending flips and seen hashes in memory with what the store holds.
// The other members, such as _active_whale_markets and the cooldowns, are left as they are.
void WhaleTradingStrategy::reload_from_stores() {
  _whale_positions = stored_object_of_objects(*_state, "whale_positions");
  // Emptied before the loop appends, so a second reload does not double the list.
  _recent_trades = Json::array();
  _seen_tx_hashes.clear();
  const Json trades = _state->get_meta("whale_recent_trades");
  if (trades.is_array())
    for (const Json& trade : trades)
      if (trade.is_object()) _recent_trades.push_back(trade);
  _pending_side_flips = stored_object_of_objects(*_state, "whale_pending_side_flips");
  // The seen hashes are not stored on their own but derived from the stored trades. A trade
  // without a hash stays listed and adds nothing here.
  for (const Json& trade : _recent_trades) {
    std::string hash = wi::text_of(wi::member(trade, "transactionHash"));
    if (!hash.empty()) _seen_tx_hashes.insert(std::move(hash));
  }
}

WhaleTradingStrategy::~WhaleTradingStrategy() = default;

void WhaleTradingStrategy::stop() { running = false; }

// The open count is the number last noted in _last_open_whale_positions, not the size of the
// whale_positions object beside it, so the two may differ.
Json WhaleTradingStrategy::get_status() {
  Json status = Json::object();
  status["enabled"] = running;
  status["open_whale_positions"] = _last_open_whale_positions;
  status["last_whale_signal"] = _last_whale_signal;
  status["whale_positions"] = _whale_positions.json();
  status["whale_trades"] = _recent_trades;
  return status;
}

// Empties memory first and then writes the empty maps. Recent trades and seen hashes stay, so a
// trade already handled is not taken up again afterwards.
void WhaleTradingStrategy::clear_mirror_exit_tracking() {
  _whale_positions = KeyedEntries();
  _active_whale_markets.clear();
  _pending_side_flips = KeyedEntries();
  _last_open_whale_positions = 0;
  _persist_whale_positions();
  _persist_pending_side_flips();
}

// Memory and both stores are emptied before the tracker is rebuilt, so nothing from the mode left
// can flow into it. The cooldowns and the last signal are not reset.
void WhaleTradingStrategy::reset_state_on_mode_switch() {
  _whale_positions = KeyedEntries();
  _recent_trades = Json::array();
  _seen_tx_hashes.clear();
  _active_whale_markets.clear();
  _last_open_whale_positions = 0;
  _pending_side_flips = KeyedEntries();
  _clear_whale_trading_state_for_mode_switch(*_state);
  _clear_whale_monitor_state_for_mode_switch(*_monitor_state);
  // The mode entered starts as a start does: its first poll only lists the
  // feed, and the tracker follows the managed records it has.
  _startup_warmup_pending = true;
  _warmup_marks_feed_seen = true;
  // Has to follow the clearing of the stores, as it draws on the records that remain; the result
  // is stored last.
  _hydrate_from_managed_records();
  _store_rebuilt_tracker();
}

void WhaleTradingStrategy::clear_pending_side_flips() {
  _pending_side_flips = KeyedEntries();
  _persist_pending_side_flips();
}

void WhaleTradingStrategy::_persist_pending_side_flips() {
  _state->set_meta("whale_pending_side_flips", _pending_side_flips.json());
}

void WhaleTradingStrategy::_persist_whale_positions() { _state->set_meta("whale_positions", _whale_positions.json()); }

void WhaleTradingStrategy::_log_decision(const Json& entry) { service.record_decision(entry); }

// Callers leave out notional and price when their gate comes before these are read, as the
// cooldown gate does. The optionals are tested for presence, not value, so a price of 0.0 still
// appears in the details.
void WhaleTradingStrategy::_log_skip(const std::string& gate, const std::string& reason, const Json& trade,
                                     const std::string& wallet, std::optional<double> notional,
                                     std::optional<double> price) {
  std::string outcome_name = wi::text_of(wi::member(trade, "outcome"));
  if (outcome_name.empty()) outcome_name = "Yes";
  const std::string upper = value::to_upper(outcome_name);
  // Case does not matter but the whole text must match: "Down" is a no, while " down" with its
  // leading blank counts as yes.
  const bool no_side = upper == OutcomeSide::no.value() || upper == "DOWN";

  // A member that is non-blank text, trimmed; "" otherwise.
  auto trimmed_text = [&trade](const char* key) {
    const Json* v = wi::member(trade, key);
    return v && v->is_string() ? std::string(value::strip(v->get_ref<const std::string&>())) : std::string();
  };
  Json details = Json::object();
  details["wallet"] = wallet;
  if (const std::string title = trimmed_text("title"); !title.empty()) details["title"] = title;
  if (notional) details["notional"] = *notional;
  if (price) details["price"] = *price;

  Json entry = Json::object();
  entry["action"] = "skip";
  entry["source"] = wi::WHALE_SOURCE;
  entry["gate"] = gate;
  entry["reason"] = reason;
  entry["outcome"] = (no_side ? OutcomeSide::no : OutcomeSide::yes).value();
  entry["outcome_name"] = outcome_name;
  entry["trade_side"] = "BUY";
  // An empty wallet becomes null here, while the details keep the empty text.
  entry["wallet"] = wallet.empty() ? Json() : Json(wallet);
  entry["details"] = std::move(details);
  if (const std::string slug = trimmed_text("slug"); !slug.empty()) entry["market_slug"] = slug;
  _log_decision(entry);
}

}  // namespace quillmoor::app::strategies
