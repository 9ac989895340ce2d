// StrategyRunner: the status record.
#include <string>

#include "app/config.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategy/strategy.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {

namespace value = platform::value;

namespace {

// The member, or `fallback` when the object lacks it.
Json member_or(const Json& object, const char* key, Json fallback) {
  auto it = object.find(key);
  // A key that is present with a null value answers that null; the fallback stands in only for a
  // key that is absent. The result is a copy, so it may outlive `object`.
  return it == object.end() ? std::move(fallback) : *it;
}

// A stored decision log: false-like values read as an empty list.
Json decision_log(const StateStore& store, const char* key, bool lists_only) {
  Json log = store.get_meta(key);
  // A key never stored is caught by the first test. With `lists_only` a non-empty object such as
  // {"a": 1} also becomes [], while without it the same object is returned unchanged.
  if (!value::truthy(log) || (lists_only && !log.is_array())) return Json::array();
  return log;
}

}  // namespace

Json StrategyRunner::status() {
  const Json config = service.get_runtime_config();
  // A strategy that is not held gives an empty object, so each lookup in it below takes its
  // fallback and the record keeps all its keys.
  const Json copy_status = _copy ? _copy->get_status() : Json::object();
  const Json whale_status = _whale ? _whale->get_status() : Json::object();
  const StateStore& store = service.state_store();
  const Json whale_log = decision_log(store, "decision_log:whale-trading", true);
  // Reads the one configuration fetched above, so all configuration keys in a record come from the
  // same moment.
  auto c = [&config](const char* key, Json fallback) { return member_or(config, key, std::move(fallback)); };

  // The order of the assignments below is the order of the record's keys, which status_test.cpp
  // checks. Assigning a key again replaces its value but leaves it in its first place.
  Json out = Json::object();
  out["enabled"] = true;
  out["dry_run"] = c("dry_run", true);
  out["paper_trading_initial_balance"] = c("paper_trading_initial_balance", 1000.0);
  out["copy_enabled"] = c("copy_enabled", false);
  out["hard_stop_loss_enabled"] = c("hard_stop_loss_enabled", false);
  out["hard_stop_loss_pct"] = c("hard_stop_loss_pct", DEFAULT_HARD_STOP_LOSS_PCT);
  out["trailing_stop_enabled"] = c("trailing_stop_enabled", false);
  out["trailing_stop_trigger_pct"] = c("trailing_stop_trigger_pct", 15.0);
  out["trailing_stop_close_pct"] = c("trailing_stop_close_pct", 10.0);
  out["hard_take_profit_enabled"] = c("hard_take_profit_enabled", false);
  out["hard_take_profit_price"] = c("hard_take_profit_price", 0.99);
  out["mirror_copy_closes"] = c("mirror_copy_closes", false);
  out["telegram_notify_signals"] = c("telegram_notify_signals", false);
  out["whale_enabled"] = c("whale_enabled", false);
  out["last_whale_signal"] = member_or(whale_status, "last_whale_signal", nullptr);
  out["whale_trades"] = member_or(whale_status, "whale_trades", Json::array());
  out["whale_positions"] = member_or(whale_status, "whale_positions", Json::object());
  out["open_whale_positions"] = member_or(whale_status, "open_whale_positions", 0);
  // This call also stores the statistics, so it is made once for each record.
  out["whale_side_flip_stats"] = service.get_whale_side_flip_stats();
  out["last_wallet_scan_at"] = member_or(copy_status, "last_wallet_scan_at", nullptr);
  out["last_copy_signal"] = member_or(copy_status, "last_copy_signal", nullptr);
  out["last_copy_scan_result"] = member_or(copy_status, "last_copy_scan_result", nullptr);
  out["last_close_signal"] = member_or(copy_status, "last_close_signal", nullptr);
  out["open_copy_positions"] = member_or(copy_status, "open_copy_positions", 0);
  out["decision_log"] = decision_log(store, "decision_log", false);
  out["copy_decision_log"] = decision_log(store, "decision_log:wallet-copy", false);
  out["whale_decision_log"] = whale_log;
  // The fallback is the running setting here, not a fixed default as for the other switches.
  out["auto_close_dust"] = c("auto_close_dust", settings.auto_close_dust);
  out["last_dust_cleanup_at"] = store.get_meta("last_dust_cleanup_at");
  out["dust_cleanup_count"] = member_or(service.status(), "dust_cleanup_count", 0);
  out["discovery_enabled"] = c("discovery_enabled", true);  // set again below, with the other config keys
  out["last_discovery_wallet_scan_at"] = member_or(copy_status, "last_discovery_wallet_scan_at", nullptr);
  // The copy strategy's figure wins, then the configured interval, then 6. With no figure from the
  // strategy and 4.0 configured, the record says 4.0.
  out["effective_discovery_wallet_interval_hours"] = member_or(
      copy_status, "effective_discovery_wallet_interval_hours", c("discovery_wallet_interval_hours", 6));
  out["suggested_wallets"] = member_or(copy_status, "suggested_wallets", Json::array());

  // A configuration key that is absent is reported as null, not left out, so the set of keys never
  // depends on the configuration.
  for (const std::string& key : STATUS_CONFIG_KEYS()) out[key] = c(key.c_str(), nullptr);

  // For both wallet lists the copy strategy's own list is preferred to the configured one, and an
  // empty list is the last resort.
  out["tracked_wallets_combined"] =
      member_or(copy_status, "tracked_wallets_combined", c("tracked_wallets_combined", Json::array()));
  out["tracked_wallets_whale_monitor"] =
      member_or(copy_status, "tracked_wallets_whale_monitor", c("tracked_wallets_whale_monitor", Json::array()));
  out["whale_monitor"] = member_or(copy_status, "whale_monitor", Json::object());
  return out;
}

}  // namespace quillmoor::app
