// CopyTradingStrategy: construction, the stores and their read rules, the
// save of the scan times, the paper/live reset; the readers the theme files
// share.
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;

namespace copy_internal {

// Converts loosely typed JSON into numbers, flags and texts, and keeps the copy strategy's fields
// in step with its two stores. Config readers take the fallback only when a key is absent, and the
// numeric ones raise on a value they cannot convert; stored values of the wrong kind are read as
// absent instead. Construction opens both stores and then loads the fields, saving writes back the
// wallet scan times and the idle count, and a mode switch clears fields and stores together.
platform::Logger& copy_log() { return platform::get_logger("app.strategies.copy_trading"); }

// The pointer leads into the object passed in, so it must not outlive that object or a change to
// it. A key holding null is found and gives a pointer, not nullptr, so callers do not use their
// fallback for it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Booleans become 1 or 0 and text is parsed; an empty result leaves it to the caller to raise.
std::optional<double> number_from(const Json& v) {
  std::optional<double> d;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_string()) {
    d = value::parse_float(v.get_ref<const std::string&>());
  } else {
    d = value::as_double(v);
  }
  // Infinity and NaN are refused. A NaN would slip through a gate such as "value < floor", since
  // that comparison is false.
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

// Unlike config_int, this takes neither text nor booleans, so a stored "2" or true reads as
// absent.
std::optional<std::int64_t> whole_from(const Json& v) {
  if (v.is_number_integer()) return value::as_int64(v);
  if (!value::is_number_value(v)) return std::nullopt;
  const std::optional<double> d = value::as_double(v);
  if (!d) return std::nullopt;
  const double t = std::trunc(*d);
  // The upper bound is excluded because 2^63 does not fit in an int64 and casting it would be
  // undefined, while -2^63 does fit. A value such as 1700000100.9 is cut to 1700000100.
  if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

namespace {

[[noreturn]] void unconvertible(const std::string& key, const Json& v, const char* as) {
  throw platform::ValueError("Runtime configuration " + key + " = " + value::literal(v) + " is not " + as);
}

}  // namespace

double config_float(const Json& config, const std::string& key, double fallback) {
  const Json* v = member(config, key);
  if (!v) return fallback;
  if (auto d = number_from(*v)) return *d;
  unconvertible(key, *v, "a number");
}

std::int64_t config_int(const Json& config, const std::string& key, std::int64_t fallback) {
  const Json* v = member(config, key);
  if (!v) return fallback;
  // Handled here because whole_from would turn a boolean away. Text must parse as an integer,
  // while a number with a fraction is cut towards zero.
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  std::optional<std::int64_t> i =
      v->is_string() ? value::parse_int(v->get_ref<const std::string&>()) : whole_from(*v);
  if (i) return *i;
  unconvertible(key, *v, "a whole number");
}

std::string config_text(const Json& config, const std::string& key, const std::string& fallback) {
  const Json* v = member(config, key);
  return v ? value::to_text(*v) : fallback;
}

bool config_flag(const Json& config, const std::string& key, bool fallback) {
  const Json* v = member(config, key);
  return v ? value::truthy(*v) : fallback;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::trunc(platform::now())); }

// No time becomes JSON null, which whole_from reads back as no time, so saving and loading agree.
Json time_json(const std::optional<std::int64_t>& t) { return t ? Json(*t) : Json(); }

}  // namespace copy_internal

using copy_internal::time_json;

CopyTradingStrategy::CopyTradingStrategy(Settings& settings, AlertServiceInterface& service)
    : CopyTradingStrategyInterface(settings, service),
      _state(StrategyStateStore::open(COPY_TRADING_STATE)),
      _monitor_state(StrategyStateStore::open(WHALE_MONITOR_STATE)) {
  // The initializer list has opened both stores by now, which the load depends on.
  reload_from_stores();
}

void CopyTradingStrategy::reload_from_stores() {
  // Cleared first, so a stored value that is not an object leaves null and not the result held
  // before.
  _last_scan_result = nullptr;
  if (Json result = _state->get_meta("last_scan_result"); result.is_object()) _last_scan_result = std::move(result);
  _last_wallet_scan_at = copy_internal::whole_from(_state->get_meta("last_wallet_scan_at"));
  _last_discovery_wallet_scan_at = copy_internal::whole_from(_state->get_meta("last_discovery_wallet_scan_at"));
  const std::optional<std::int64_t> idle = copy_internal::whole_from(_state->get_meta("discovery_idle_scan_count"));
  // An absent, zero or negative count becomes 0.
  _discovery_idle_scan_count = idle && *idle > 0 ? *idle : 0;
  _last_whale_monitor_scan_at = copy_internal::whole_from(_monitor_state->get_meta("last_scan_at"));
}

void CopyTradingStrategy::reset_state_on_mode_switch() {
  _last_copy_signal = nullptr;
  _last_close_signal = nullptr;
  _last_scan_result = nullptr;
  _last_open_copy_positions = 0;
  _last_wallet_scan_at.reset();
  _last_discovery_wallet_scan_at.reset();
  _discovery_idle_scan_count = 0;
  // The fields above live in memory only; without clearing the stores too, the next load would
  // bring the old values back.
  _clear_copy_trading_state_for_mode_switch(*_state);
  _clear_whale_monitor_state_for_mode_switch(*_monitor_state);
}

void CopyTradingStrategy::_save_strategy_state() {
  // A time that is not set is written as null, which replaces an older one left in the store.
  _state->set_meta("last_wallet_scan_at", time_json(_last_wallet_scan_at));
  _state->set_meta("last_discovery_wallet_scan_at", time_json(_last_discovery_wallet_scan_at));
  _state->set_meta("discovery_idle_scan_count", _discovery_idle_scan_count);
}

// Returns an empty list for a missing key or another kind of value, so callers can walk the result
// without checking it.
Json CopyTradingStrategy::_meta_list(const StateStore& store, const std::string& key) {
  Json v = store.get_meta(key);
  return v.is_array() ? v : Json::array();
}

Json CopyTradingStrategy::_meta_map(const StateStore& store, const std::string& key) {
  Json v = store.get_meta(key);
  return v.is_object() ? v : Json::object();
}

}  // namespace quillmoor::app::strategies
