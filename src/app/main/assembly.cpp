// The application's assembly: settings, state, service graph, routes, files.
#include <algorithm>
#include <exception>
#include <filesystem>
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

// A stored key the start does not apply: one warning, and it is named in
// `refused`.
void refuse_persisted(const std::string& key, const std::string& why, std::vector<std::string>& refused) {
  assembly_log().warning("Failed to sync persisted setting {}: {}", key, why);
  refused.push_back(key);
}

// Applies `patch` to the settings through the checked assignment, all keys
// at once, and leaves in it the keys applied. A key the settings refuse, and
// a stored key that breaks a rule between keys, is left out (refused); the
// setting then keeps the value of the environment, the settings file or its
// default. Of a rule's keys the first one the patch holds is given up first
// (the value before the switch), and the rest is tried again.
void apply_persisted(Settings& settings, Json& patch, std::vector<std::string>& refused) {
  auto refuse = [&patch, &refused](const std::string& key, const std::string& why) {
    refuse_persisted(key, why, refused);
    patch.erase(key);
  };
  while (!patch.empty()) {
    try {
      settings.apply_patch(patch);
      return;
    } catch (const SettingsError& e) {
      bool dropped = false;
      for (const auto& f : e.failures())
        for (const auto& key : f.named())
          if (patch.contains(key)) {
            refuse(key, f.message);
            dropped = true;
            break;
          }
      if (!dropped) {
        // The settings as loaded already break the rule, so no stored key
        // can mend it: none is applied.
        const std::string why = e.failures().empty() ? std::string(e.what()) : e.failures().front().message;
        std::vector<std::string> keys;
        for (auto it = patch.begin(); it != patch.end(); ++it) keys.push_back(it.key());
        for (const auto& key : keys) refuse(key, why);
      }
    }
  }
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
    assembly_log().warning("Failed to classify wallet mode at startup: {}", std::string(e.what()));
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
  std::vector<std::string> refused;
  Json patch = Json::object();
  // Only what a run-time change sets comes from the stored copy; every other
  // setting (the server's address, the log level, the allowed chats, the
  // paths, persist_api_credentials, ...) comes from the environment, the
  // settings file or its default at every start, whatever the copy holds.
  const auto& run_time_keys = StrategyRunner::VALID_CONFIG_KEYS();
  for (const auto& [key, v] : persisted.items()) {
    if (!run_time_keys.count(key)) continue;  // not the stored copy's to decide
    if (!Settings::find_key(key)) {
      // No setting (whale_min_profit_pct, tracked_wallets): shown only, but
      // held to what a change takes, its range or its size.
      try {
        if (StrategyRunner::NUMERIC_CONFIG_KEYS().count(key))
          convert_decimal_key(key, v);
        else
          convert_text_list_key(key, v);
      } catch (const SettingsError& e) {
        refuse_persisted(key, e.failures().front().message, refused);
      }
      continue;  // skipped, not counted
    }
    // The trading mode is money: only a stored true or false decides it.
    if (key == "dry_run" && !v.is_boolean()) {
      refuse_persisted(key, shown_in_error(v) + " is not true or false", refused);
      continue;
    }
    // A list's numbers count as their text, as a change takes them.
    patch[key] = StrategyRunner::LIST_CONFIG_KEYS().count(key) ? numbers_as_text(v) : v;
  }
  apply_persisted(settings, patch, refused);
  assembly_log().info("Successfully synced {} settings from state.json", patch.size());
  // What the settings refused is not the rule in force: the stored map drops
  // it. What they took is stored as it runs (a flag stored as text becomes
  // true or false, a word of a choice its stored form), so that the
  // dashboard shows the setting that runs.
  bool changed = !refused.empty();
  for (const auto& key : refused) persisted.erase(key);
  for (auto it = persisted.begin(); it != persisted.end(); ++it) {
    if (!patch.contains(it.key())) continue;
    Json in_force = settings.get(it.key()).value();
    if (it.value() != in_force) {
      it.value() = std::move(in_force);
      changed = true;
    }
  }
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
  // 4. Stored credentials fill what the settings leave empty.
  load_wallet_credentials(*app->state_store, settings);
  load_telegram_credentials(*app->state_store, settings);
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
  app->router.mount_static("/static", static_folder);
  app->static_mounts.emplace_back("static", static_folder);
  const fs::path static_assets = static_folder / "assets";
  if (fs::is_directory(static_assets)) {
    app->router.mount_static("/assets", static_assets);
    app->static_mounts.emplace_back("static-assets", static_assets);
  }
  const fs::path frontend_assets = app_folder.parent_path() / "frontend" / "dist" / "assets";
  if (fs::is_directory(frontend_assets)) {
    app->router.mount_static("/assets", frontend_assets);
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
