// The application's assembly: settings, state, service graph, routes, files.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/ai_probe.hpp"
#include "app/cleanup.hpp"
#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/docs_routes.hpp"
#include "app/main/main.hpp"
#include "app/openrouter_models/openrouter_models.hpp"
#include "app/paths.hpp"
#include "app/risk/controller.hpp"
#include "app/routes/routes.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategy/strategy.hpp"
#include "app/telegram/telegram.hpp"
#include "app/user_ws_manager.hpp"
#include "app/ws_manager.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/log/log.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace fs = std::filesystem;
namespace value = platform::value;

namespace {

platform::Logger& assembly_log() { return platform::get_logger("app.main"); }

bool has_text(const std::optional<std::string>& v) { return v && !v->empty(); }

constexpr const char* SECRET_SUFFIXES[] = {"_api_key", "_private_key", "_secret", "_passphrase", "_token"};
constexpr const char* SETTINGS_ONLY_PREFIX = "ziva_";

bool is_secret_looking(const std::string& key) {
  if (key.starts_with(SETTINGS_ONLY_PREFIX)) return true;
  return std::any_of(std::begin(SECRET_SUFFIXES), std::end(SECRET_SUFFIXES),
                     [&](const char* suffix) { return key.ends_with(suffix); });
}

// What a start makes of the stored keys whose value it cannot take as
// stored: for each, the reasons (in order) and what the value in force is.
// One warning per key, once the rules between keys have had their say.
class StartNotes {
 public:
  void add(const std::string& key, std::string reason, std::string as) {
    auto [it, added] = notes_.try_emplace(key);
    if (added) order_.push_back(key);
    // A reason keeps no full stop of its own: the value in force follows it.
    if (reason.ends_with('.')) reason.pop_back();
    if (std::find(it->second.reasons.begin(), it->second.reasons.end(), reason) == it->second.reasons.end())
      it->second.reasons.push_back(std::move(reason));
    it->second.as = std::move(as);
  }
  bool has(const std::string& key) const { return notes_.count(key) > 0; }
  // "Failed to sync persisted setting <key>: <reasons>; <key> is now
  // <value>, <as>" (a key that is no setting and runs nothing: "... is
  // dropped").
  void log(const Settings& settings, const Json& persisted) const {
    for (const auto& key : order_) {
      const Note& note = notes_.at(key);
      std::string reasons;
      for (const auto& reason : note.reasons) reasons += (reasons.empty() ? "" : "; ") + reason;
      std::string now;
      if (const std::optional<Json> in_force = settings.get(key))
        now = key + " is now " + shown_in_error(*in_force) + ", " + note.as;
      else if (persisted.contains(key))
        now = key + " is now " + shown_in_error(persisted[key]) + ", " + note.as;
      else
        now = key + " is dropped: no setting runs on it";
      assembly_log().warning("Failed to sync persisted setting {}: {}; {}", key, reasons, now);
    }
  }

 private:
  struct Note {
    std::vector<std::string> reasons;
    std::string as;
  };
  std::map<std::string, Note> notes_;
  std::vector<std::string> order_;
};

// Where a setting's value as the start read it comes from.
std::string loaded_source(const Settings& loaded, const std::string& key) {
  static const Settings defaults;
  return loaded.get(key) == defaults.get(key) ? "its default" : "as the environment or the settings file sets it";
}

// ---- the real services behind the lifespan's views ----

class AlertServiceLifecycle final : public ServiceLifecycle {
 public:
  explicit AlertServiceLifecycle(std::shared_ptr<AlertService> service) : service_(std::move(service)) {}
  bool _ensure_user_ws_manager() override { return service_->_ensure_user_ws_manager(); }
  platform::Task<void> start_market_feed() override {
    auto starting = service_->ws_manager->start();
    co_await std::move(starting);
  }
  platform::Task<bool> start_user_feed() override {
    if (!service_->user_ws_manager) co_return false;
    auto starting = service_->user_ws_manager->start();
    co_await std::move(starting);
    co_return true;
  }
  bool is_dry_run() const override { return service_->is_dry_run(); }
  platform::Task<Json> portfolio_status() override {
    auto computing = service_->portfolio_status();
    co_return co_await std::move(computing);
  }
  platform::Task<void> close() override {
    auto closing = service_->close();
    co_await std::move(closing);
  }

 private:
  std::shared_ptr<AlertService> service_;
};

class RiskControllerSwitch final : public RiskMonitorSwitch {
 public:
  explicit RiskControllerSwitch(std::shared_ptr<GlobalRiskController> controller)
      : controller_(std::move(controller)) {}
  void start() override { controller_->start(); }
  platform::Task<void> stop() override {
    auto stopping = controller_->stop();
    co_await std::move(stopping);
  }

 private:
  std::shared_ptr<GlobalRiskController> controller_;
};

class DustCleanupLoop final : public BackgroundLoop {
 public:
  explicit DustCleanupLoop(std::shared_ptr<DustCleanupTask> task) : task_(std::move(task)) {}
  platform::Task<void> run() override {
    auto running = task_->run();
    co_await std::move(running);
  }
  void stop() override { task_->stop(); }

 private:
  std::shared_ptr<DustCleanupTask> task_;
};

}  // namespace

const std::vector<std::string>& runtime_config_fields() {
  static const std::vector<std::string> fields = {
      "dry_run",
      "paper_trading_initial_balance",
      "only_critical",
      "exclude_tag_ids",
      "default_usd_size",
      "max_usd_size",
      "status_refresh_seconds",
      "portfolio_refresh_seconds",
      "whale_enabled",
      "whale_poll_interval_seconds",
      "whale_scan_limit",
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
      "ai_confluence_enabled",
      "ai_confluence_mode",
      "ai_confluence_models",
      "ai_provider_order",
      "ai_min_allow_votes",
      "ai_min_confidence",
      "ai_timeout_seconds",
      "fill_timeout_seconds",
      "copy_enabled",
      "copy_order_usd_size",
      "copy_max_position_price",
      "copy_min_usdc_size",
      "copy_use_limit_price",
      "max_open_copy_positions",
      "mirror_copy_closes",
      "copy_min_resolution_hours",
      "copy_max_resolution_hours",
      "copy_cooldown_minutes",
      "wallet_poll_interval_seconds",
      "discovery_scan_limit",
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
      "hard_stop_loss_enabled",
      "hard_stop_loss_pct",
      "trailing_stop_enabled",
      "trailing_stop_trigger_pct",
      "trailing_stop_close_pct",
      "hard_take_profit_enabled",
      "hard_take_profit_price",
      "auto_close_dust",
      "telegram_notify_signals",
      "cooldown_seconds",
      "risk_monitor_interval_seconds",
  };
  return fields;
}

const std::vector<std::string>& deprecated_runtime_keys() {
  static const std::vector<std::string> keys = {"whale_monitor_min_honesty_ratio", "whale_monitor_min_open_pnl_pct"};
  return keys;
}

const std::vector<std::string>& version_keys() {
  static const std::vector<std::string> keys = {"app_version"};
  return keys;
}

Json _initial_runtime_config(const Settings& settings) {
  Json seed = Json::object();
  for (const auto& key : runtime_config_fields())
    if (auto v = settings.get(key)) seed[key] = std::move(*v);
  return seed;
}

void _check_wallet_mode(const Settings& settings) {
  if (!has_text(settings.ziva_private_key) || !has_text(settings.ziva_funder)) return;
  try {
    const auto key = platform::eth::PrivateKey::from_hex(*settings.ziva_private_key);
    const std::string derived_wallet = platform::eth::to_checksum_address(key.address());
    if (value::to_lower(derived_wallet) != value::to_lower(*settings.ziva_funder))
      assembly_log().warning(
          "Proxy wallet detected: funder={}, signer={}. Raw wrap helpers are disabled for this wallet mode.",
          *settings.ziva_funder, derived_wallet);
  } catch (const std::exception& e) {
    assembly_log().warning("Failed to classify wallet mode at startup: {}", platform::error_text(e));
  }
}

void _sync_persisted_runtime_config(StateStore& state_store, Settings& settings, const Json& initial_runtime_config) {
  if (!value::truthy(state_store.get_meta("runtime_config")))
    state_store.set_meta("runtime_config", initial_runtime_config);

  Json persisted = state_store.get_meta("runtime_config");
  if (!persisted.is_object()) return;

  Json removed = Json::array();
  std::vector<std::string> secret_keys;
  for (const auto& [key, v] : persisted.items())
    if (is_secret_looking(key)) secret_keys.push_back(key);
  for (const auto& key : secret_keys) {
    persisted.erase(key);
    removed.push_back(key);
  }
  for (const auto* list : {&deprecated_runtime_keys(), &version_keys()})
    for (const auto& key : *list)
      if (persisted.erase(key) > 0) removed.push_back(key);
  if (!removed.empty()) {
    assembly_log().info("Cleaned up sensitive credentials {} from persisted runtime_config", value::literal(removed));
    state_store.set_meta("runtime_config", persisted);
    state_store._schedule_save();
  }

  assembly_log().info("Syncing persisted runtime configuration into settings...");
  // Only what a run-time change sets comes from the stored copy; every other
  // setting (the server's address, the log level, the allowed chats, the
  // paths, persist_api_credentials, ...) comes from the environment, the
  // settings file or its default at every start, whatever the copy holds.
  // Each stored key passes the check a change makes of it; a value it
  // refuses is held to its limit as nearly as that keeps what was set, else
  // the value as the start read it stays. A limit the user set is never
  // loosened to make a rule between keys hold: the rule's key that gives way
  // (a size, a level, the lower bound of a window) takes the value the start
  // read where that holds the rule and is not looser, else the nearest value
  // the rule takes.
  const Settings loaded = settings;
  const auto& run_time_keys = StrategyRunner::VALID_CONFIG_KEYS();
  StartNotes notes;
  Json patch = Json::object();
  std::set<std::string> synced;  // the stored settings keys applied
  bool changed = false;
  std::vector<std::string> dropped;  // stored keys that are no setting, refused
  for (auto it = persisted.begin(); it != persisted.end(); ++it) {
    const std::string& key = it.key();
    const Json& stored = it.value();
    if (!run_time_keys.count(key)) continue;  // not the stored copy's to decide
    const bool setting = Settings::find_key(key) != nullptr;
    // The trading mode is money: only a stored false starts live trading;
    // any other value that is no true or false starts paper trading.
    if (key == "dry_run" && !stored.is_boolean()) {
      patch[key] = true;
      notes.add(key, shown_in_error(stored) + " is not true or false",
                "paper trading: only a stored false starts live trading");
      continue;
    }
    std::optional<Json> taken;
    try {
      taken = StrategyRunner::_sanitize_config_value(key, stored);
    } catch (const SettingsError& e) {
      const std::string reason = e.failures().empty() ? platform::error_text(e) : e.failures().front().message;
      std::optional<Settings::Held> held = Settings::nearest_within_limit(key, stored);
      if (held) {
        try {
          taken = StrategyRunner::_sanitize_config_value(key, held->value);
        } catch (const SettingsError&) {
          held.reset();
        }
      }
      notes.add(key, reason, held ? held->as : setting ? loaded_source(loaded, key) : std::string());
      if (!held) {
        if (!setting) dropped.push_back(key);
        continue;
      }
    }
    if (!taken) {
      // A number key's null or "": no number, so no nearest one; the value
      // read stays, as for a change, and the start says so (the state file
      // reads a number that is not finite, NaN or 1e999, as null).
      if (setting)
        notes.add(key,
                  stored.is_null() ? "null is no number (a number that is not finite is read as null)"
                                   : shown_in_error(stored) + " is not a number",
                  loaded_source(loaded, key));
      continue;
    }
    if (setting) {
      patch[key] = std::move(*taken);
      synced.insert(key);
    } else if (it.value() != *taken) {
      it.value() = std::move(*taken);  // shown only: held to what a change takes
      changed = true;
    }
  }
  for (const auto& key : dropped) persisted.erase(key);
  changed = changed || !dropped.empty();

  // The rules between keys, on the settings as read with the stored values
  // laid over them. Each rule names the key that gives way; the keys it
  // holds to (a cap, a switch, the upper bound of a window) never give way,
  // so each giving key changes at most twice and the passes end.
  std::set<std::string> took_value_read;
  for (std::size_t pass = 0;; ++pass) {
    Settings trial = loaded;
    try {
      trial.apply_patch(patch);
      settings = std::move(trial);
      break;
    } catch (const SettingsError& e) {
      const SettingsError::Failure& f = e.failures().front();
      if (!f.key.empty() && patch.contains(f.key)) {
        // A key the settings refuse on its own (none does: each passed
        // alone): the value as read stays.
        patch.erase(f.key);
        synced.erase(f.key);
        notes.add(f.key, f.message, loaded_source(loaded, f.key));
        continue;
      }
      if (f.rule_keys.empty() || pass > 4 * persisted.size() + 8) {
        // Nothing to give way, or passes that do not end (neither can be:
        // every rule names its key that gives way): the settings as read
        // stand, and the store keeps its values.
        assembly_log().error("Failed to sync persisted runtime configuration: {}", platform::error_text(e));
        return;
      }
      const std::string& giving = f.rule_keys.front();
      const Json read = loaded.get(giving).value();
      const auto in_patch = patch.find(giving);
      if (in_patch != patch.end() && *in_patch != read && !took_value_read.count(giving) &&
          !Settings::loosens(giving, *in_patch, read)) {
        took_value_read.insert(giving);
        patch[giving] = read;
        notes.add(giving, f.message, loaded_source(loaded, giving));
      } else {
        patch[giving] = f.gives_way_to;
        notes.add(giving, f.message, f.gives_way_as);
      }
    }
  }
  assembly_log().info("Successfully synced {} settings from state.json", synced.size());
  notes.log(settings, persisted);

  // The stored map holds every value the start put in force for a key a
  // change sets (a flag stored as text becomes true or false, a word of a
  // choice its stored form, a refused value the one that runs), so that the
  // dashboard shows the setting that runs and a later start, or an older
  // version, finds the same limits.
  auto store_in_force = [&](const std::string& key) {
    Json in_force = settings.get(key).value();
    auto at = persisted.find(key);
    if (at == persisted.end()) {
      persisted[key] = std::move(in_force);
      changed = true;
    } else if (*at != in_force) {
      *at = std::move(in_force);
      changed = true;
    }
  };
  std::vector<std::string> run_time_settings;
  for (const auto& [key, v] : persisted.items())
    if (run_time_keys.count(key) && Settings::find_key(key)) run_time_settings.push_back(key);
  for (const auto& [key, v] : patch.items()) run_time_settings.push_back(key);
  for (const auto& key : run_time_settings) store_in_force(key);
  if (changed) state_store.set_meta("runtime_config", persisted);
}

namespace {

// The hourly refresh of the model catalog cache beside the state file: the
// payload is dropped, a failure raised to the lifespan's loop.
platform::Task<void> refresh_model_catalog_cache(std::shared_ptr<StateStore> state_store) {
  auto refreshing = openrouter_models::refresh_model_catalog(std::move(state_store));
  co_await std::move(refreshing);
}

}  // namespace

AssemblyOptions default_assembly_options() {
  AssemblyOptions options;
  options.installation_root = bundle_root();
  options.refresh_model_catalog = refresh_model_catalog_cache;
  // The strategies join the runner as they land (the runner keeps copy first).
  options.make_strategy_runner = [](Settings& settings, AlertService& service) {
    auto copy = std::make_shared<strategies::CopyTradingStrategy>(settings, service);
    auto whale = std::make_shared<strategies::WhaleTradingStrategy>(settings, service);
    return std::make_shared<StrategyRunner>(settings, service, std::move(copy), std::move(whale));
  };
  options.make_telegram_poller = [](Settings& settings, AlertService& service, StrategyRunnerControl* runner) {
    return make_telegram_poller(settings, service, runner);
  };
  return options;
}

Application::Application() = default;

Application::~Application() {
  // The lifespan's tasks refer to the services: they go first.
  lifespan.reset();
}

std::unique_ptr<Application> load_application(Settings& settings, AssemblyOptions options) {
  // 1. Logging first, so that every later line is formatted and redacted.
  setup_logging(settings.log_level);

  auto app = std::make_unique<Application>();
  app->settings = &settings;
  // 2. The seed: the settings as read, before any stored credential.
  app->initial_runtime_config = _initial_runtime_config(settings);
  // 3. The one global store.
  app->state_store = StateStore::open(settings.state_path);
  // 4. Stored credentials fill what the settings leave empty, once: the
  // allow-list this decides is the one in force.
  load_stored_credentials(*app->state_store, settings);
  // 5. Wallet mode: a warning at most.
  _check_wallet_mode(settings);
  // 6.–8. The persisted runtime configuration.
  _sync_persisted_runtime_config(*app->state_store, settings, app->initial_runtime_config);

  // 9. The service graph.
  app->service = std::make_shared<AlertService>(settings, app->state_store, std::move(options.make_user_feed));
  app->risk_controller = std::make_shared<GlobalRiskController>(settings, *app->service);
  app->service->set_risk_controller(app->risk_controller);
  if (options.make_strategy_runner) app->strategy_runner = options.make_strategy_runner(settings, *app->service);
  if (options.make_telegram_poller)
    app->telegram_poller = options.make_telegram_poller(
        settings, *app->service, dynamic_cast<StrategyRunnerControl*>(app->strategy_runner.get()));
  if (app->telegram_poller) {
    app->service->set_telegram_notifier(app->telegram_poller);
    if (app->strategy_runner) app->strategy_runner->set_telegram_notifier(app->telegram_poller);
  }
  app->dust_cleanup_task = std::make_shared<DustCleanupTask>(settings, *app->service);
  app->service->dust_cleanup_task = app->dust_cleanup_task;

  // 10. The manual's routes, then the shared state the other routes reach. The
  // runner's routes reach it through its web face, the model vote's routes
  // the vote's face over the alert service.
  app->router.include(docs_routes::router(options.installation_root));
  app->state.service = app->service;
  app->state.strategy_runner = std::dynamic_pointer_cast<StrategyRunnerControl>(app->strategy_runner);
  app->state.state_store = app->state_store;
  app->state.risk_controller = app->risk_controller;
  app->state.settings = &settings;
  app->state.model_vote = std::make_shared<ai_probe::AlertServiceModelVote>(app->service);

  // 11. Routes, in the order they are matched.
  routes::include_routes(app->router, app->state, options.installation_root);

  // 12. Static files. The folder "static" must be there.
  const fs::path app_folder = options.installation_root / "app";
  const fs::path static_folder = app_folder / "static";
  if (!fs::is_directory(static_folder))
    throw std::runtime_error("Directory '" + static_folder.string() + "' does not exist");
  app->router.mount_static("/static", static_folder, A_READ.note());
  app->static_mounts.emplace_back("static", static_folder);
  const fs::path static_assets = static_folder / "assets";
  if (fs::is_directory(static_assets)) {
    app->router.mount_static("/assets", static_assets, A_READ.note());
    app->static_mounts.emplace_back("static-assets", static_assets);
  }
  const fs::path frontend_assets = app_folder.parent_path() / "frontend" / "dist" / "assets";
  if (fs::is_directory(frontend_assets)) {
    app->router.mount_static("/assets", frontend_assets, A_READ.note());
    app->static_mounts.emplace_back("frontend-assets", frontend_assets);
  }

  LifespanParts parts;
  parts.settings = &settings;
  parts.state_store = app->state_store;
  parts.service = std::make_shared<AlertServiceLifecycle>(app->service);
  parts.risk_controller = std::make_shared<RiskControllerSwitch>(app->risk_controller);
  parts.strategy_runner = app->strategy_runner;
  parts.telegram_poller = app->telegram_poller;
  parts.dust_cleanup_task = std::make_shared<DustCleanupLoop>(app->dust_cleanup_task);
  parts.refresh_model_catalog = std::move(options.refresh_model_catalog);
  parts.ensure_clob_api_credentials = std::move(options.ensure_clob_api_credentials);
  app->lifespan = std::make_unique<Lifespan>(std::move(parts));
  return app;
}

}  // namespace quillmoor::app
