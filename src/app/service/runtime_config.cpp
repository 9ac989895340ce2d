// AlertService: runtime configuration.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/strategy/strategy.hpp"
#include "app/utils/utils.hpp"
#include "platform/value/keyed_object.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// The settings the runtime configuration shows, in its order. Secrets and the
// retired least-profit percentage are not among them.
constexpr const char* RUNTIME_SETTINGS[] = {
    "log_level",
    "dry_run",
    "persist_api_credentials",
    "release_feed_url",
    "app_version",
    "host",
    "port",
    "state_path",
    "trading_history_path",
    "cooldown_seconds",
    "default_usd_size",
    "max_usd_size",
    "paper_trading_initial_balance",
    "only_critical",
    "exclude_tag_ids",
    "ziva_host",
    "ziva_meta_host",
    "ziva_data_host",
    "ziva_ws_host",
    "ziva_chain_id",
    "ziva_funder",
    "ziva_proxy_wallet",
    "ziva_signature_type",
    "copy_enabled",
    "copy_order_usd_size",
    "copy_min_usdc_size",
    "copy_use_limit_price",
    "max_open_copy_positions",
    "mirror_copy_closes",
    "copy_min_resolution_hours",
    "copy_max_resolution_hours",
    "copy_cooldown_minutes",
    "copy_min_percent_pnl",
    "wallet_poll_interval_seconds",
    "discovery_scan_limit",
    "hard_stop_loss_enabled",
    "hard_stop_loss_pct",
    "trailing_stop_enabled",
    "trailing_stop_trigger_pct",
    "trailing_stop_close_pct",
    "hard_take_profit_enabled",
    "hard_take_profit_price",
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
    "risk_monitor_interval_seconds",
    "copy_max_position_price",
    "whale_max_position_price",
    "status_refresh_seconds",
    "portfolio_refresh_seconds",
    "auto_close_dust",
    "whale_enabled",
    "whale_poll_interval_seconds",
    "whale_scan_limit",
    "whale_min_notional_usd",
    "whale_min_resolution_hours",
    "whale_max_resolution_hours",
    "whale_min_open_interest",
    "whale_min_liquidity_usd",
    "whale_cooldown_minutes",
    "whale_max_concurrent_positions",
    "whale_order_usd_size",
    "whale_mirror_exit_trades",
    "whale_allow_side_flip",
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
    "telegram_allowed_chat_ids",
    "telegram_poll_interval_seconds",
    "telegram_notify_signals",
};

// A path's text as the runtime configuration shows it: "." components and
// repeated or trailing separators dropped ("./data/state.json" reads
// "data/state.json"); an empty path reads ".".
std::string path_text(std::string_view text) {
  const bool absolute = !text.empty() && text.front() == '/';
  std::string out = absolute ? "/" : "";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

bool is_runtime_setting(std::string_view key) {
  static const std::unordered_set<std::string_view> keys(std::begin(RUNTIME_SETTINGS), std::end(RUNTIME_SETTINGS));
  return keys.count(key) > 0;
}

// Whether the stored runtime configuration decides the key: only the keys a
// run-time change sets; every other setting comes from the settings.
bool stored_copy_decides(const std::string& key) { return StrategyRunner::VALID_CONFIG_KEYS().count(key) > 0; }

// A setting's current value, a path as its text.
Json setting_value(const Settings& settings, const char* key) {
  Json v = settings.get(key).value();
  if (Settings::find_key(key)->kind == SettingKind::path) return path_text(v.get<std::string>());
  return v;
}

// A stored wallet list: false-like values read as empty; any other value that
// is no list cannot be read.
Json wallet_list(const StateStore& store, const char* key) {
  Json list = store.get_meta(key);
  if (!value::truthy(list)) return Json::array();
  if (!list.is_array()) throw std::runtime_error(std::string(key) + " is not a list");
  return list;
}

// The combined wallets: one entry per address in the order first seen; a
// later entry for the same address replaces the content and keeps the place.
// Addresses compare as a manual wallet is counted, trimmed and lower-cased,
// so that one wallet in two spellings is one entry; a blank one is none.
class CombinedWallets {
 public:
  void put(const Json& address, Json entry) {
    std::string wallet = _wallet_norm(address);
    if (wallet.empty()) return;
    auto [it, added] = index_.try_emplace(std::move(wallet), entries_.size());
    if (added)
      entries_.push_back(std::move(entry));
    else
      entries_[it->second] = std::move(entry);
  }
  Json list() const { return Json(entries_); }

 private:
  std::map<std::string, std::size_t> index_;
  std::vector<Json> entries_;
};

// A copy of a tracked record with its tracking source, unless it names one.
Json tracked_record(const Json& record, const char* tracking_source) {
  Json entry = record;
  if (!value::truthy(si::member_or_null(entry, "tracking_source"))) entry["tracking_source"] = tracking_source;
  return entry;
}

}  // namespace

Json AlertService::get_runtime_config() const {
  const Json overlay = state->get_meta("runtime_config");
  Json config = overlay.is_object() ? overlay : Json::object();
  // A stored copy of a setting that no change sets is not what runs: it keeps
  // its place and shows the setting's value.
  for (auto it = config.begin(); it != config.end(); ++it)
    if (is_runtime_setting(it.key()) && !stored_copy_decides(it.key()))
      it.value() = setting_value(settings, it.key().c_str());
  for (const char* key : RUNTIME_SETTINGS)
    if (!config.contains(key)) config[key] = setting_value(settings, key);
  config = _normalize_runtime_config(config);

  try {
    const StateStore& copy_store = *copy_state;
    const Json discovered = wallet_list(copy_store, "tracked_wallets_auto");
    const Json whale_monitor = wallet_list(copy_store, "tracked_wallets_whale_monitor");
    const Json manual = wallet_list(copy_store, "tracked_wallets_manual");
    // The statistics by address, indexed once: each manual wallet finds its own without a walk.
    value::KeyedObject manual_stats;
    copy_store.view_meta("tracked_wallets_manual_stats",
                         [&](const Json& stats) { manual_stats = value::KeyedObject(stats); });

    config["tracked_wallets_manual"] = Json::array();  // its place; the wallets follow

    CombinedWallets combined;
    for (const auto& record : discovered)
      if (record.is_object() && record.contains("proxy_wallet"))
        combined.put(record["proxy_wallet"], tracked_record(record, "discovery"));
    for (const auto& record : whale_monitor)
      if (record.is_object() && record.contains("proxy_wallet"))
        combined.put(record["proxy_wallet"], tracked_record(record, "whale_monitor"));
    // Each manual entry counts as the wallet it names; one that names none (a
    // hand edit, an older file) is skipped, so that the list shown is one a
    // change takes back and the other wallets stay followed.
    Json manual_wallets = Json::array();
    std::set<std::string> kept;
    std::string skipped;
    std::size_t place = 0;
    for (const auto& item : manual) {
      ++place;
      const std::optional<std::string> wallet = _manual_wallet(item);
      if (!wallet) {
        skipped += "item " + std::to_string(place) + " (" + _shown_wallet_entry(item) + ")\n";
        continue;
      }
      if (kept.insert(*wallet).second) manual_wallets.push_back(*wallet);
      Json entry = Json::object();
      entry["proxy_wallet"] = *wallet;
      entry["tracking_source"] = "manual";
      entry["tracking_note"] = "Manually added";
      if (const Json* stats = manual_stats.find(*wallet); stats && stats->is_object())
        for (const auto& [key, v] : stats->items()) entry[key] = v;
      combined.put(Json(*wallet), std::move(entry));
    }
    config["tracked_wallets_manual"] = std::move(manual_wallets);
    if (skipped != _skipped_manual_wallets) {
      _skipped_manual_wallets = skipped;
      for (std::size_t at = 0, end; (end = skipped.find('\n', at)) != std::string::npos; at = end + 1)
        si::log().warning("Skipping stored tracked_wallets_manual {}: it is not a wallet address (\"0x\" and 40 "
                          "hexadecimal digits)",
                          skipped.substr(at, end - at));
    }
    config["tracked_wallets_combined"] = combined.list();
    config["tracked_wallets_whale_monitor"] = whale_monitor;
  } catch (const std::exception& e) {
    si::log().error("Error loading copy trading wallets in get_runtime_config: {}", platform::error_text(e));
    config["tracked_wallets_manual"] = Json::array();
    config["tracked_wallets_whale_monitor"] = Json::array();
    config["tracked_wallets_combined"] = Json::array();
  }

  std::vector<std::string> removed;
  for (const auto& [key, v] : config.items())
    if (is_secret_config_key(key) || key == "min_potential_profit_pct") removed.push_back(key);
  for (const auto& key : removed) config.erase(key);
  config["ai_openrouter_api_key_configured"] =
      settings.ai_openrouter_api_key.has_value() && !settings.ai_openrouter_api_key->empty();
  return config;
}

Json AlertService::_runtime_setting(const std::string& key) const {
  if (!is_runtime_setting(key)) return si::member_or_null(get_runtime_config(), key);
  std::optional<Json> stored;
  if (stored_copy_decides(key)) {
    state->view_meta("runtime_config", [&](const Json& overlay) {
      if (overlay.is_object())
        if (auto it = overlay.find(key); it != overlay.end()) stored = *it;
    });
  }
  return stored ? std::move(*stored) : setting_value(settings, key.c_str());
}

Json AlertService::_normalize_runtime_config(const Json& config) const {
  Json normalized = config;
  for (const char* key : {"copy_max_position_price", "whale_max_position_price"}) {
    if (normalized.contains(key)) continue;
    std::optional<double> cap =
        legacy_profit_pct_to_price_cap(si::member_or_null(normalized, "min_potential_profit_pct"));
    normalized[key] = cap ? Json(*cap) : settings.get(key).value();
  }
  return normalized;
}

}  // namespace quillmoor::app
