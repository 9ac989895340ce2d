// BaseStrategy: construction, the interruptible sleep, the signal stamp, the
// account helpers; the store side of the paper/live reset.
#include "app/strategies/base.hpp"

#include <algorithm>

#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/utils/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/printf.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;

namespace {

platform::Logger& base_log() { return platform::get_logger("app.strategies.base"); }

// The key's value in a fresh runtime configuration; null when absent.
Json watched_value(AlertServiceInterface& service, const std::string& key) {
  // The configuration is kept in a named local because the iterator points into it; the value is
  // copied out before that local goes away.
  const Json config = service.get_runtime_config();
  auto it = config.find(key);
  // An absent key and one explicitly set to null both come back as null, so moving between the two
  // does not count as a change.
  return it == config.end() ? Json() : *it;
}

}  // namespace

BaseStrategy::BaseStrategy(Settings& settings, AlertServiceInterface& service) : settings(settings), service(service) {}

platform::Task<void> BaseStrategy::close() { co_return; }

platform::Task<void> BaseStrategy::start() { co_return; }

platform::Task<bool> BaseStrategy::_sleep_interruptible(double total_seconds,
                                                        std::optional<std::string> watch_config_key) {
  // A negative or NaN duration becomes 0 here, since std::max keeps its first argument when the
  // comparison is false.
  double remaining = std::max(0.0, total_seconds);
  Json initial_value;
  // Every later reading is compared with this one baseline, so a value that changes and reverts
  // between two readings goes unnoticed.
  if (watch_config_key) initial_value = watched_value(service, *watch_config_key);
  while (running && remaining > 0) {
    // For example, 5 s is slept as 2, 2 and 1. A cleared running flag or a changed key is
    // therefore noticed only when the current chunk ends.
    const double chunk = std::min(2.0, remaining);
    auto sleeping = platform::sleep_seconds(chunk);
    co_await std::move(sleeping);
    // Subtracts the requested length, not measured time, so late wake-ups lengthen the whole
    // sleep.
    remaining -= chunk;
    if (!watch_config_key) continue;
    const Json current = watched_value(service, *watch_config_key);
    // Also tested after the last chunk, so a change seen then still gives false, with 0.0 s
    // remaining.
    if (current != initial_value) {
      base_log().debug("Config change detected for '{}' ({} \u2192 {}), interrupting sleep with {}s remaining",
                       *watch_config_key, value::to_text(initial_value), value::to_text(current),
                       value::c_format("%.1f", remaining));
      co_return false;
    }
  }
  // Reached when the time is used up and also when running was cleared, so a caller must test
  // running itself to tell them apart.
  co_return true;
}

// The app:: qualifier selects the free function; an unqualified name would find this member and
// recurse.
Json BaseStrategy::_stamp_signal(const Json& payload) const { return app::_stamp_signal(payload); }

platform::Task<std::pair<std::set<std::string>, std::set<std::int64_t>>> BaseStrategy::_get_account_related_context() {
  auto gathering = app::_get_account_related_context(settings, service);
  co_return co_await std::move(gathering);
}

platform::Task<std::pair<bool, std::optional<double>>> BaseStrategy::_check_sufficient_balance(double required_usd) {
  auto checking = app::_check_sufficient_balance(service, required_usd);
  co_return co_await std::move(checking);
}

bool BaseStrategy::_is_missing_orderbook_failure(const Json& reason) {
  const std::string text = value::truthy(reason) ? value::to_lower(value::to_text(reason)) : std::string();
  auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("no orderbook exists for the requested token id")) return true;
  // A bare 404 is not enough: "404 Market Resolution Failed" matches after lower-casing, while
  // "404 not found" does not.
  return has("404") && (has("orderbook") || has("market resolution failed") || has("requested token id"));
}

void _clear_copy_trading_state_for_mode_switch(StateStore& store) {
  store.clear_timestamps();
  store.clear_managed_positions();
  store.set_meta("last_wallet_scan_at", nullptr);
  store.set_meta("last_discovery_wallet_scan_at", nullptr);
  store.set_meta("discovery_idle_scan_count", 0);
  store.set_meta("last_scan_result", nullptr);
  store.set_meta("tracked_wallets_auto", Json::array());
  store.set_meta("tracked_wallets_whale_monitor", Json::array());
}

void _clear_whale_monitor_state_for_mode_switch(StateStore& store) {
  store.clear_timestamps();
  store.clear_managed_positions();
  store.set_meta("records", Json::object());
  store.set_meta("last_scan_at", nullptr);
}

// Only the given store is written; copies a strategy holds in memory have to be emptied by the
// strategy itself.
void _clear_whale_trading_state_for_mode_switch(StateStore& store) {
  store.clear_timestamps();
  store.clear_managed_positions();
  store.set_meta("whale_positions", Json::object());
  store.set_meta("whale_recent_trades", Json::array());
  store.set_meta("whale_pending_side_flips", Json::object());
}

}  // namespace quillmoor::app::strategies
