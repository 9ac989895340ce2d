// StrategyRunner: the runtime configuration's key sets.
#include <string>
#include <unordered_set>
#include <vector>

#include "app/strategy/strategy.hpp"

namespace quillmoor::app {

// The widest of the four key collections: every key in the list, numeric and status collections
// also appears here. A new key therefore belongs here first and then in those that fit its value.
// Keys found here but in neither the list nor the numeric set are mostly switches and texts, such
// as dry_run and ai_confluence_mode; tracked_wallets is in neither as well, although
// tracked_wallets_manual is a list key.
const std::unordered_set<std::string>& StrategyRunner::VALID_CONFIG_KEYS() {
  // A function-local static is built on the first call, once even if several threads arrive
  // together, and lives until the program ends. It can thus be used while other static objects are
  // being initialized, whatever the order of the source files.
  static const std::unordered_set<std::string> keys = {
      // general
      "dry_run", "paper_trading_initial_balance", "default_usd_size", "max_usd_size", "cooldown_seconds",
      "only_critical", "exclude_tag_ids", "fill_timeout_seconds", "risk_monitor_interval_seconds",
      "status_refresh_seconds", "portfolio_refresh_seconds", "wallet_poll_interval_seconds",
      "max_open_copy_positions", "mirror_copy_closes", "auto_track_top_wallets", "auto_close_dust",
      "telegram_notify_signals",
      // risk exits
      "hard_stop_loss_enabled", "hard_stop_loss_pct", "trailing_stop_enabled", "trailing_stop_trigger_pct",
      "trailing_stop_close_pct", "hard_take_profit_enabled", "hard_take_profit_price",
      // tracked wallets
      "tracked_wallets", "tracked_wallets_manual",
      // copy trading
      "copy_enabled", "copy_order_usd_size", "copy_min_usdc_size", "copy_max_position_price",
      "copy_min_resolution_hours", "copy_max_resolution_hours", "copy_cooldown_minutes", "copy_min_percent_pnl",
      "copy_use_limit_price",
      // wallet discovery
      "discovery_enabled", "discovery_scan_limit", "discovery_max_wallets", "discovery_leaderboard_time_period",
      "discovery_leaderboard_category",
      // discovered-wallet timing and gates
      "discovery_wallet_interval_hours", "discovery_wallet_adaptive_enabled", "discovery_wallet_fast_interval_hours",
      "discovery_wallet_slow_interval_hours", "discovery_wallet_idle_scans_to_slow",
      "discovery_wallet_min_trade_count", "discovery_wallet_min_total_pnl",
      "discovery_wallet_min_positive_position_ratio", "discovery_wallet_min_capital_efficiency_ratio",
      "discovery_wallet_min_honesty_ratio", "discovery_wallet_min_open_pnl_pct",
      // whale trading
      "whale_enabled", "whale_poll_interval_seconds", "whale_scan_limit", "whale_min_notional_usd",
      "whale_min_profit_pct", "whale_min_resolution_hours", "whale_max_resolution_hours", "whale_min_open_interest",
      "whale_min_liquidity_usd", "whale_cooldown_minutes", "whale_max_concurrent_positions", "whale_order_usd_size",
      "whale_max_position_price", "whale_mirror_exit_trades", "whale_allow_side_flip",
      // whale monitor
      "whale_monitor_enabled", "whale_monitor_min_notional_usd", "whale_monitor_scan_interval_hours",
      "whale_monitor_max_tracked_wallets", "whale_monitor_auto_promote_enabled", "whale_monitor_max_promoted_wallets",
      "whale_monitor_min_trade_count", "whale_monitor_min_total_pnl", "whale_monitor_min_positive_position_ratio",
      "whale_monitor_min_capital_efficiency_ratio", "whale_monitor_min_honesty_ratio",
      "whale_monitor_min_open_pnl_pct",
      // model vote
      "ai_confluence_enabled", "ai_confluence_mode", "ai_confluence_models", "ai_openrouter_api_key",
      "ai_provider_order", "ai_min_allow_votes", "ai_min_confidence", "ai_timeout_seconds",
      "ai_stale_context_confidence_cap", "ai_web_search_enabled_models", "ai_web_search_engine",
      "ai_web_search_max_results", "ai_web_search_max_total_results", "ai_web_search_search_context_size",
      "ai_web_search_max_characters", "ai_web_search_allowed_domains", "ai_web_search_excluded_domains",
      "ai_web_search_user_location_city", "ai_web_search_user_location_region",
      "ai_web_search_user_location_country", "ai_web_search_user_location_timezone"};
  // Returned by reference, so a call copies nothing, and a caller may keep the reference for the
  // rest of the run. The set has no fixed iteration order; code that needs a stable order has to
  // sort the keys or use the status vector.
  return keys;
}

// Keys grouped by the shape of their value, a list. No key here is also in NUMERIC_CONFIG_KEYS, so
// a lookup in both sets gives at most one match. Putting a key into both would make its treatment
// depend on which set is asked first.
const std::unordered_set<std::string>& StrategyRunner::LIST_CONFIG_KEYS() {
  // The keys come from several areas: tag filters, manual wallets, models, providers and
  // web-search domains. Matching is by exact text, so a misspelled key raises no error here; it
  // simply never matches.
  static const std::unordered_set<std::string> keys = {
      "exclude_tag_ids",         "tracked_wallets_manual",        "ai_confluence_models",
      "ai_provider_order",       "ai_web_search_enabled_models",  "ai_web_search_allowed_domains",
      "ai_web_search_excluded_domains"};
  return keys;
}

// Keys grouped by a numeric value. Amounts, prices, percentages, ratios, counts and durations
// stand side by side, so membership says nothing of the unit, the range or whether a fraction is
// allowed. The unit is often in the key itself: copy_cooldown_minutes and cooldown_seconds differ
// by a factor of 60 for the same number.
const std::unordered_set<std::string>& StrategyRunner::NUMERIC_CONFIG_KEYS() {
  // auto_track_top_wallets is listed as a number although it reads like a switch, while real
  // switches such as discovery_wallet_adaptive_enabled are absent. The six minimum gates, from the
  // trade count to the open profit percentage, occur twice, once for discovered wallets and once
  // for the whale monitor, so a new gate of this kind needs both spellings.
  static const std::unordered_set<std::string> keys = {
      // general
      "paper_trading_initial_balance", "default_usd_size", "max_usd_size", "cooldown_seconds",
      "fill_timeout_seconds", "risk_monitor_interval_seconds", "status_refresh_seconds", "portfolio_refresh_seconds",
      "wallet_poll_interval_seconds", "max_open_copy_positions", "auto_track_top_wallets",
      // risk exits
      "hard_stop_loss_pct", "trailing_stop_trigger_pct", "trailing_stop_close_pct", "hard_take_profit_price",
      // copy trading
      "copy_order_usd_size", "copy_min_usdc_size", "copy_max_position_price", "copy_min_resolution_hours",
      "copy_max_resolution_hours", "copy_cooldown_minutes",
      // wallet discovery
      "discovery_scan_limit", "discovery_max_wallets",
      // discovered-wallet timing and gates
      "discovery_wallet_interval_hours", "discovery_wallet_fast_interval_hours",
      "discovery_wallet_slow_interval_hours", "discovery_wallet_idle_scans_to_slow",
      "discovery_wallet_min_trade_count", "discovery_wallet_min_total_pnl",
      "discovery_wallet_min_positive_position_ratio", "discovery_wallet_min_capital_efficiency_ratio",
      "discovery_wallet_min_honesty_ratio", "discovery_wallet_min_open_pnl_pct",
      // whale trading
      "whale_poll_interval_seconds", "whale_scan_limit", "whale_min_notional_usd", "whale_min_profit_pct",
      "whale_min_resolution_hours", "whale_max_resolution_hours", "whale_min_open_interest",
      "whale_min_liquidity_usd", "whale_cooldown_minutes", "whale_max_concurrent_positions", "whale_order_usd_size",
      "whale_max_position_price",
      // whale monitor
      "whale_monitor_min_notional_usd", "whale_monitor_scan_interval_hours", "whale_monitor_max_tracked_wallets",
      "whale_monitor_max_promoted_wallets", "whale_monitor_min_trade_count", "whale_monitor_min_total_pnl",
      "whale_monitor_min_positive_position_ratio", "whale_monitor_min_capital_efficiency_ratio",
      "whale_monitor_min_honesty_ratio", "whale_monitor_min_open_pnl_pct",
      // model vote
      "ai_min_allow_votes", "ai_min_confidence", "ai_timeout_seconds", "ai_stale_context_confidence_cap",
      "ai_web_search_max_results", "ai_web_search_max_total_results", "ai_web_search_max_characters"};
  return keys;
}

// A vector and not a set: the order written here is the order a caller iterates in, and a key
// written twice would be met twice. Testing for membership walks the list, so VALID_CONFIG_KEYS is
// the better place for lookups.
const std::vector<std::string>& StrategyRunner::STATUS_CONFIG_KEYS() {
  // A selection, not a copy, of the valid keys. Among those left out are dry_run, the hard stop,
  // trailing stop and take-profit keys, and ai_openrouter_api_key, which holds a credential: think
  // twice before adding such a key to a list meant for the status. A key added only to the valid
  // set does not appear here by itself.
  static const std::vector<std::string> keys = {
      "tracked_wallets",
      "tracked_wallets_manual",
      "wallet_poll_interval_seconds",
      "discovery_scan_limit",
      "copy_order_usd_size",
      "copy_max_position_price",
      "copy_min_usdc_size",
      "max_open_copy_positions",
      "copy_min_resolution_hours",
      "copy_max_resolution_hours",
      "copy_cooldown_minutes",
      "discovery_enabled",
      "discovery_wallet_interval_hours",
      "discovery_wallet_adaptive_enabled",
      "discovery_wallet_fast_interval_hours",
      "discovery_wallet_slow_interval_hours",
      "discovery_wallet_idle_scans_to_slow",
      "discovery_max_wallets",
      "auto_track_top_wallets",
      "discovery_wallet_min_trade_count",
      "discovery_wallet_min_total_pnl",
      "discovery_wallet_min_positive_position_ratio",
      "discovery_wallet_min_capital_efficiency_ratio",
      "discovery_wallet_min_honesty_ratio",
      "discovery_wallet_min_open_pnl_pct",
      "discovery_leaderboard_time_period",
      "discovery_leaderboard_category",
      "whale_min_notional_usd",
      "whale_min_profit_pct",
      "whale_min_resolution_hours",
      "whale_max_resolution_hours",
      "whale_min_open_interest",
      "whale_min_liquidity_usd",
      "whale_cooldown_minutes",
      "whale_max_concurrent_positions",
      "whale_order_usd_size",
      "whale_max_position_price",
      "whale_mirror_exit_trades",
      "whale_allow_side_flip",
      "whale_poll_interval_seconds",
      "whale_scan_limit",
      "whale_monitor_enabled",
      "whale_monitor_min_notional_usd",
      "whale_monitor_scan_interval_hours",
      "whale_monitor_max_tracked_wallets",
      "whale_monitor_auto_promote_enabled",
      "whale_monitor_max_promoted_wallets",
      "whale_monitor_min_trade_count",
      "whale_monitor_min_total_pnl",
      "whale_monitor_min_positive_position_ratio",
      "whale_monitor_min_capital_efficiency_ratio",
      "whale_monitor_min_honesty_ratio",
      "whale_monitor_min_open_pnl_pct",
      "cooldown_seconds",
      "risk_monitor_interval_seconds",
      "ai_confluence_enabled",
      "ai_confluence_mode",
      "ai_confluence_models",
      "ai_web_search_enabled_models",
      "ai_web_search_engine",
      "ai_web_search_max_results",
      "ai_web_search_max_total_results",
      "ai_web_search_search_context_size",
      "ai_web_search_max_characters",
      "ai_web_search_allowed_domains",
      "ai_web_search_excluded_domains",
      "ai_web_search_user_location_city",
      "ai_web_search_user_location_region",
      "ai_web_search_user_location_country",
      "ai_web_search_user_location_timezone",
      "ai_provider_order",
      "ai_min_allow_votes",
      "ai_min_confidence",
      "ai_timeout_seconds",
      "ai_stale_context_confidence_cap",
      "fill_timeout_seconds",
  };
  // The same vector on every call, so references and iterators into it stay valid between calls.
  return keys;
}

}  // namespace quillmoor::app
