// The application's assembly: the seed, clean-up and sync of the persisted
// runtime configuration, the wallet-mode check, the service graph's wiring,
// and the static mounts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cleanup.hpp"
#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/main/main.hpp"
#include "app/main/test_util.hpp"
#include "app/risk/controller.hpp"
#include "app/service/service.hpp"
#include "app/service/test_util.hpp"
#include "app/state/state.hpp"
#include "app/telegram/telegram.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/router.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using Texts = std::vector<std::string>;
constexpr int INFO = 20, WARNING = 30;

using main_test_util::WALLET_ADDRESS;
using main_test_util::WALLET_KEY;

class GraphRunner : public StrategyRunnerService {
 public:
  explicit GraphRunner(AlertService& s) : service(&s) {}
  platform::Task<void> run() override { co_return; }
  void stop() override {}
  platform::Task<void> close() override { co_return; }
  void set_telegram_notifier(std::shared_ptr<TelegramNotifier> n) override { notifier = std::move(n); }
  AlertService* service;
  std::shared_ptr<TelegramNotifier> notifier;
};

class GraphPoller : public TelegramPollerService {
 public:
  GraphPoller(AlertService& s, StrategyRunnerControl* r) : service(&s), runner(r) {}
  platform::Task<void> run() override { co_return; }
  void stop() override {}
  platform::Task<void> send_message(std::string) override { co_return; }
  AlertService* service;
  StrategyRunnerControl* runner;
};

class Assembly : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fs::create_directories(root.path() / "app" / "static");
    options.installation_root = root.path();
  }
  void TearDown() override {
    app.reset();
    ServiceTest::TearDown();
  }

  Application& load() {
    app = load_application(settings, options);
    return *app;
  }
  Json stored_config() const { return store->get_meta("runtime_config"); }

  net::Response get(const std::string& path) {
    net::Request req;
    req.method = "GET";
    req.path = path;
    return platform::run_until_complete(app->router.dispatch(req));
  }

  testing::NamedLogCapture logs{{"app.main"}};
  platform::testing::TempDir root;
  AssemblyOptions options;
  std::unique_ptr<Application> app;
};

TEST_F(Assembly, FirstStartSeedsTheListedSettingsAndSyncsThemBack) {
  settings.default_usd_size = 3.5;
  load();
  const Json stored = stored_config();
  Texts seeded;
  for (const auto& [key, v] : stored.items()) seeded.push_back(key);
  Texts listed;
  for (const auto& key : runtime_config_fields())
    if (key != "whale_min_profit_pct") listed.push_back(key);
  EXPECT_EQ(runtime_config_fields().size(), 80u);
  EXPECT_EQ(seeded, listed);
  EXPECT_EQ(stored_config()["default_usd_size"], 3.5);
  EXPECT_EQ(logs.messages(INFO), (Texts{"Syncing persisted runtime configuration into settings...",
                                        "Successfully synced 79 settings from state.json"}));
  EXPECT_TRUE(logs.messages(WARNING).empty());
  EXPECT_EQ(app->state_store, store);
}

TEST_F(Assembly, StoredConfigurationWinsOnceCleanedAndRefusedKeysAreLeftOut) {
  store->set_meta("runtime_config", Json::parse(R"({
      "default_usd_size": 7.5, "telegram_bot_token": "123:abc", "ziva_host": "http://elsewhere",
      "ai_openrouter_api_key": "sk-1", "whale_monitor_min_open_pnl_pct": 5, "trading_history_path": "hist/th.json",
      "app_version": "9.9", "whale_monitor_min_honesty_ratio": 0.5, "persist_api_credentials": false,
      "whale_min_profit_pct": 3, "max_usd_size": "lots", "trailing_stop_enabled": true,
      "trailing_stop_trigger_pct": 150, "dry_run": false})"));
  std::string refusal;
  try {
    Settings::convert("max_usd_size", "lots");
  } catch (const SettingsError& e) {
    refusal = e.failures().at(0).message;
  }
  ASSERT_FALSE(refusal.empty());
  const Settings before = settings;

  load();
  EXPECT_EQ(logs.messages(INFO),
            (Texts{"Cleaned up sensitive credentials ['telegram_bot_token', 'ziva_host', 'ai_openrouter_api_key', "
                   "'whale_monitor_min_honesty_ratio', 'whale_monitor_min_open_pnl_pct', 'app_version'] from "
                   "persisted runtime_config",
                   "Syncing persisted runtime configuration into settings...",
                   "Successfully synced 3 settings from state.json"}));
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{"Failed to sync persisted setting max_usd_size: " + refusal,
                   "Failed to sync persisted setting trailing_stop_trigger_pct: trailing_stop_trigger_pct (150.0%) "
                   "cannot be greater than 100%."}));
  // Applied: the stored values of keys a change sets win over the settings
  // as read; a stored path, which no change sets, is not applied.
  EXPECT_EQ(settings.default_usd_size, 7.5);
  EXPECT_EQ(settings.trading_history_path, before.trading_history_path);
  EXPECT_FALSE(settings.dry_run);
  EXPECT_TRUE(settings.trailing_stop_enabled);
  // Refused, removed or never applied: the settings' own values stay.
  EXPECT_EQ(settings.max_usd_size, before.max_usd_size);
  EXPECT_EQ(settings.trailing_stop_trigger_pct, before.trailing_stop_trigger_pct);
  EXPECT_EQ(settings.persist_api_credentials, before.persist_api_credentials);
  EXPECT_EQ(settings.telegram_bot_token, before.telegram_bot_token);
  EXPECT_EQ(settings.ziva_host, before.ziva_host);
  EXPECT_EQ(settings.ai_openrouter_api_key, before.ai_openrouter_api_key);
  EXPECT_EQ(settings.app_version, before.app_version);
  // The store keeps everything but the removed keys and the refused ones.
  const Json stored = stored_config();
  Texts kept;
  for (const auto& [key, v] : stored.items()) kept.push_back(key);
  EXPECT_EQ(kept, (Texts{"default_usd_size", "trading_history_path", "persist_api_credentials", "whale_min_profit_pct",
                         "trailing_stop_enabled", "dry_run"}));
}

TEST_F(Assembly, RefusedStoredValueIsNotShownAsTheRuleInForce) {
  store->set_meta("runtime_config", Json{{"hard_take_profit_price", 0}, {"hard_take_profit_enabled", true}});
  load();
  ASSERT_EQ(logs.messages(WARNING).size(), 1u);
  EXPECT_EQ(logs.messages(WARNING)[0].rfind("Failed to sync persisted setting hard_take_profit_price: ", 0), 0u);
  EXPECT_EQ(settings.hard_take_profit_price, 0.99);
  EXPECT_EQ(stored_config(), Json({{"hard_take_profit_enabled", true}}));
  // What the dashboard is shown is the rule that runs.
  const Json shown = app->service->get_runtime_config();
  ASSERT_TRUE(shown.contains("hard_take_profit_price"));
  EXPECT_EQ(shown["hard_take_profit_price"], 0.99);
  EXPECT_EQ(shown["hard_take_profit_enabled"], true);
}

// An older version took values that make no sense for their keys at run
// time and stored them (an interval of 0, a quorum below 0, a trailing close
// past 100 %, a flag for a stop-loss, a mode the vote does not know, a
// negative cooldown): at start none reaches the settings (each keeps the
// settings' own value) nor stays in the stored map.
TEST_F(Assembly, AValueStoredOutsideItsRangeIsDroppedAtStart) {
  settings.risk_monitor_interval_seconds = 7.0;
  store->set_meta("runtime_config", Json{{"risk_monitor_interval_seconds", 0},
                                         {"ai_min_allow_votes", -1},
                                         {"trailing_stop_close_pct", 150},
                                         {"hard_stop_loss_pct", true},
                                         {"ai_confluence_mode", "enforced"},
                                         {"cooldown_seconds", -1},
                                         {"default_usd_size", 2.5}});
  load();
  const std::string dropped = "Failed to sync persisted setting ";
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{dropped + "risk_monitor_interval_seconds: 0.0 must be greater than 0 and at most 3600",
                   dropped + "ai_min_allow_votes: -1 must be at least 0 and at most 5",
                   dropped + "trailing_stop_close_pct: 150.0 must be greater than 0 and less than 100",
                   dropped + "hard_stop_loss_pct: True is not a number",
                   dropped + "ai_confluence_mode: 'enforced' is not one of 'log_only', 'enforce'",
                   dropped + "cooldown_seconds: -1 must be at least 0 and at most 31536000"}));
  EXPECT_EQ(settings.risk_monitor_interval_seconds, 7.0);
  EXPECT_EQ(settings.ai_min_allow_votes, 4);
  EXPECT_EQ(settings.trailing_stop_close_pct, 50.0);
  EXPECT_EQ(settings.hard_stop_loss_pct, DEFAULT_HARD_STOP_LOSS_PCT);
  EXPECT_EQ(settings.ai_confluence_mode, "log_only");
  EXPECT_EQ(settings.cooldown_seconds, 60);
  EXPECT_EQ(settings.default_usd_size, 2.5);
  EXPECT_EQ(stored_config(), Json({{"default_usd_size", 2.5}}));
  EXPECT_EQ(app->service->get_runtime_config()["risk_monitor_interval_seconds"], 7.0);
}

// A stored switch whose partner value breaks the rule between them, with the
// partner stored too or taken from the settings file: the start goes on, the
// stored key that breaks the rule is dropped (the value before the switch)
// and named once, and the settings in force hold the rule.
TEST_F(Assembly, AStoredKeyThatBreaksARuleBetweenKeysIsDroppedAndTheStartGoesOn) {
  const Settings as_loaded = settings;
  const std::string dropped = "Failed to sync persisted setting ";
  const std::string trigger_rule = " cannot be greater than 100%.";
  const std::string price_rule =
      " must be between 0.8 and 0.99 for meaningful profit taking (represents 80%-99% probability).";
  struct Case {
    const char* name;
    Json stored;
    std::function<void(Settings&)> from_file;
    Texts warnings;
    std::function<void(const Settings&)> in_force;
    Json kept;
  };
  const Case cases[] = {
      {"switch and value stored, the file's value breaks the rule too",
       {{"trailing_stop_enabled", true}, {"trailing_stop_trigger_pct", 150}},
       [](Settings& s) { s.trailing_stop_trigger_pct = 150; },
       {dropped + "trailing_stop_trigger_pct: trailing_stop_trigger_pct (150.0%)" + trigger_rule,
        dropped + "trailing_stop_enabled: trailing_stop_trigger_pct (150.0%)" + trigger_rule},
       [](const Settings& s) {
         EXPECT_FALSE(s.trailing_stop_enabled);
         EXPECT_EQ(s.trailing_stop_trigger_pct, 150.0);
       },
       Json::object()},
      {"switch and value stored, the file's value holds the rule",
       {{"trailing_stop_enabled", true}, {"trailing_stop_trigger_pct", 150}},
       [](Settings& s) { s.trailing_stop_trigger_pct = 20; },
       {dropped + "trailing_stop_trigger_pct: trailing_stop_trigger_pct (150.0%)" + trigger_rule},
       [](const Settings& s) {
         EXPECT_TRUE(s.trailing_stop_enabled);
         EXPECT_EQ(s.trailing_stop_trigger_pct, 20.0);
       },
       {{"trailing_stop_enabled", true}}},
      {"switch stored alone, the file's trailing trigger breaks the rule",
       {{"trailing_stop_enabled", true}},
       [](Settings& s) { s.trailing_stop_trigger_pct = 500; },
       {dropped + "trailing_stop_enabled: trailing_stop_trigger_pct (500.0%)" + trigger_rule},
       [](const Settings& s) {
         EXPECT_FALSE(s.trailing_stop_enabled);
         EXPECT_EQ(s.trailing_stop_trigger_pct, 500.0);
       },
       Json::object()},
      {"switch stored alone, the file's take-profit price breaks the rule",
       {{"hard_take_profit_enabled", true}, {"default_usd_size", 2.5}},
       [](Settings& s) { s.hard_take_profit_price = 0.5; },
       {dropped + "hard_take_profit_enabled: hard_take_profit_price (0.5)" + price_rule},
       [](const Settings& s) {
         EXPECT_FALSE(s.hard_take_profit_enabled);
         EXPECT_EQ(s.hard_take_profit_price, 0.5);
         EXPECT_EQ(s.default_usd_size, 2.5);
       },
       {{"default_usd_size", 2.5}}},
      {"a stored most below the settings file's default size",
       {{"max_usd_size", 0.5}, {"cooldown_seconds", 90}},
       [](Settings&) {},
       {dropped + "max_usd_size: default_usd_size (1.0) must be at most max_usd_size (0.5)."},
       [](const Settings& s) {
         EXPECT_EQ(s.max_usd_size, 1000000.0);
         EXPECT_EQ(s.cooldown_seconds, 90);
       },
       {{"cooldown_seconds", 90}}},
      {"a stored resolution window the wrong way round",
       {{"copy_min_resolution_hours", 200}, {"copy_max_resolution_hours", 10}},
       [](Settings&) {},
       {dropped + "copy_min_resolution_hours: copy_min_resolution_hours (200.0) must be at most "
                  "copy_max_resolution_hours (10.0)."},
       [](const Settings& s) {
         EXPECT_EQ(s.copy_min_resolution_hours, 1.0);
         EXPECT_EQ(s.copy_max_resolution_hours, 10.0);
       },
       {{"copy_max_resolution_hours", 10}}},
      {"the settings themselves break a rule: no stored key can mend it",
       {{"default_usd_size", 2.5}},
       [](Settings& s) {
         s.trailing_stop_enabled = true;
         s.trailing_stop_trigger_pct = 150;
       },
       {dropped + "default_usd_size: trailing_stop_trigger_pct (150.0%)" + trigger_rule},
       [](const Settings& s) { EXPECT_EQ(s.default_usd_size, 1.0); },
       Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    logs.clear();
    settings = as_loaded;
    c.from_file(settings);
    store->set_meta("runtime_config", c.stored);
    load();
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
    c.in_force(settings);
    EXPECT_EQ(stored_config(), c.kept);
    // What the configuration route shows is what runs.
    const Json shown = app->service->get_runtime_config();
    for (const char* key : {"trailing_stop_enabled", "trailing_stop_trigger_pct", "hard_take_profit_enabled",
                            "hard_take_profit_price", "default_usd_size"})
      EXPECT_EQ(shown[key], *settings.get(key)) << key;
  }
}

// Stored flags pass the conversion a change uses and are stored back as
// true or false; the trading mode starts live only on a stored false, and
// any stored mode that is no true or false leaves it to the settings.
TEST_F(Assembly, StoredFlagsAreReadAsAChangeReadsThemAndOnlyAStoredFalseStartsLive) {
  const Settings as_loaded = settings;
  const std::string dropped = "Failed to sync persisted setting ";
  struct Case {
    const char* name;
    Json stored;
    bool file_dry_run;
    bool dry_run;  // in force, and what the service answers
    Texts warnings;
    Json kept;
  };
  const Case cases[] = {
      {"0", {{"dry_run", 0}}, true, true, {dropped + "dry_run: 0 is not true or false"}, Json::object()},
      {"text false", {{"dry_run", "false"}}, true, true, {dropped + "dry_run: 'false' is not true or false"},
       Json::object()},
      {"text off", {{"dry_run", "off"}}, true, true, {dropped + "dry_run: 'off' is not true or false"},
       Json::object()},
      {"a live settings file decides alone", {{"dry_run", "true"}}, false, false,
       {dropped + "dry_run: 'true' is not true or false"}, Json::object()},
      {"false", {{"dry_run", false}}, true, false, {}, {{"dry_run", false}}},
      {"true", {{"dry_run", true}}, false, true, {}, {{"dry_run", true}}},
      {"another flag as text", {{"copy_enabled", "yes"}, {"auto_close_dust", 0}}, true, true, {},
       {{"copy_enabled", true}, {"auto_close_dust", false}}},
      {"another flag the route refuses", {{"copy_enabled", "maybe"}}, true, true,
       {dropped + "copy_enabled: 'maybe' is not a true/false value"}, Json::object()},
      {"a number and a choice as a change stores them",
       {{"cooldown_seconds", "90"}, {"ai_confluence_mode", " Enforce "}, {"whale_min_profit_pct", "abc"},
        {"discovery_leaderboard_category", "sports"}, {"discovery_leaderboard_time_period", "year"}},
       true,
       true,
       {dropped + "whale_min_profit_pct: 'abc' is not a number",
        dropped + "discovery_leaderboard_time_period: 'year' is not one of 'DAY', 'WEEK', 'MONTH', 'ALL'"},
       {{"cooldown_seconds", 90}, {"ai_confluence_mode", "enforce"}, {"discovery_leaderboard_category", "SPORTS"}}},
      {"a list past its size", {{"ai_web_search_allowed_domains", Json(std::vector<std::string>(101, "a.com"))}}, true,
       true, {dropped + "ai_web_search_allowed_domains: 101 entries are more than the 100 it takes"}, Json::object()},
      {"a list that is no setting past its size, and a list's numbers as their text",
       {{"tracked_wallets", Json(std::vector<std::string>(1001, "0x1"))}, {"exclude_tag_ids", Json::array({1, 2.5})}},
       true,
       true,
       {dropped + "tracked_wallets: 1001 entries are more than the 1000 it takes"},
       {{"exclude_tag_ids", Json::array({"1", "2.5"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    logs.clear();
    settings = as_loaded;
    settings.dry_run = c.file_dry_run;
    store->set_meta("runtime_config", c.stored);
    load();
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
    EXPECT_EQ(settings.dry_run, c.dry_run);
    EXPECT_EQ(app->service->is_dry_run(), c.dry_run);
    EXPECT_EQ(stored_config(), c.kept);
    const Json shown = app->service->get_runtime_config();
    for (const auto& [key, v] : c.kept.items()) EXPECT_EQ(shown[key], v) << key;
  }
}

TEST_F(Assembly, StoredConfigurationThatIsNoMapIsLeftAlone) {
  store->set_meta("runtime_config", Json::array({1, 2}));
  load();
  EXPECT_EQ(stored_config(), Json::array({1, 2}));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Assembly, WalletModeWarnsOnlyForAFunderThatIsNotTheKeysAddress) {
  const std::string other = "0x" + std::string(40, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> key, funder;
    Texts warnings;
  };
  const Case cases[] = {
      {"same address in other case", WALLET_KEY, platform::value::to_lower(WALLET_ADDRESS), {}},
      {"proxy wallet", WALLET_KEY, other,
       {"Proxy wallet detected: funder=" + other + ", signer=" + WALLET_ADDRESS +
        ". Raw wrap helpers are disabled for this wallet mode."}},
      {"no funder", WALLET_KEY, std::nullopt, {}},
      {"no key", std::nullopt, other, {}},
      {"malformed key", std::string("0xabcd"), other,
       {"Failed to classify wallet mode at startup: The private key must be exactly 32 bytes long, instead of 2 "
        "bytes."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    settings.ziva_private_key = c.key;
    settings.ziva_funder = c.funder;
    _check_wallet_mode(settings);
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
  }
}

TEST_F(Assembly, ServiceGraphIsWiredAndSharedWithTheRoutes) {
  options.make_strategy_runner = [](Settings&, AlertService& s) { return std::make_shared<GraphRunner>(s); };
  options.make_telegram_poller = [](Settings&, AlertService& s, StrategyRunnerControl* r) {
    return std::make_shared<GraphPoller>(s, r);
  };
  load();
  auto* runner = dynamic_cast<GraphRunner*>(app->strategy_runner.get());
  auto* poller = dynamic_cast<GraphPoller*>(app->telegram_poller.get());
  ASSERT_TRUE(runner && poller);
  EXPECT_EQ(runner->service, app->service.get());
  EXPECT_EQ(poller->service, app->service.get());
  // The poller gets the runner's command face, which this double lacks.
  EXPECT_EQ(poller->runner, nullptr);
  EXPECT_EQ(app->service->telegram_notifier(), app->telegram_poller.get());
  EXPECT_EQ(runner->notifier, app->telegram_poller);
  EXPECT_EQ(app->service->dust_cleanup_task, app->dust_cleanup_task);
  EXPECT_EQ(app->service->status()["dust_cleanup_count"], 0);
  EXPECT_EQ(app->state.service, app->service);
  // The runner's routes reach it through its web face; this double has none.
  EXPECT_EQ(app->state.strategy_runner, nullptr);
  EXPECT_EQ(app->state.state_store, store);
  EXPECT_EQ(app->state.risk_controller, app->risk_controller);
  EXPECT_EQ(app->state.settings, &settings);
  EXPECT_EQ(get("/healthz").status, 200);
}

TEST_F(Assembly, TheProgramsPollerNotifiesForTheServiceAndCommandsTheRunner) {
  const AssemblyOptions program = default_assembly_options();
  options.make_strategy_runner = program.make_strategy_runner;
  options.make_telegram_poller = program.make_telegram_poller;
  settings.dry_run = true;
  settings.copy_enabled = true;
  load();
  auto* poller = dynamic_cast<TelegramPoller*>(app->telegram_poller.get());
  ASSERT_NE(poller, nullptr);
  EXPECT_EQ(app->service->telegram_notifier(), poller);
  // The status report reads the real runner's status.
  EXPECT_EQ(poller->_format_status(),
            "Bot Status\nMode: PAPER\nCopy: ON\nWhale: OFF\nMonitor: OFF\nTelegram: OFF\nOpen Positions: 0 copy | 0 "
            "whale");
}

TEST_F(Assembly, StaticFolderIsRequiredAndTheStaticAssetsAnswerFirst) {
  root.write("app/static/page.css", "css");
  root.write("app/static/assets/app.js", "from static");
  root.write("frontend/dist/assets/app.js", "from the front-end build");
  root.write("frontend/dist/assets/only-in-build.js", "x");
  load();
  Texts names;
  for (const auto& [name, folder] : app->static_mounts) names.push_back(name);
  EXPECT_EQ(names, (Texts{"static", "static-assets", "frontend-assets"}));
  EXPECT_EQ(get("/static/page.css").file, fs::canonical(root.path() / "app/static/page.css"));
  EXPECT_EQ(get("/assets/app.js").file, fs::canonical(root.path() / "app/static/assets/app.js"));
  EXPECT_EQ(get("/assets/only-in-build.js").status, 404);
  app.reset();

  // Without the assets folder in "static", the front-end build's answers.
  fs::remove_all(root.path() / "app/static/assets");
  load();
  EXPECT_EQ(get("/assets/only-in-build.js").file, fs::canonical(root.path() / "frontend/dist/assets/only-in-build.js"));
  app.reset();

  fs::remove_all(root.path() / "app/static");
  try {
    load();
    ADD_FAILURE() << "loaded without the static folder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Directory '" + (root.path() / "app/static").string() + "' does not exist");
  }
  EXPECT_EQ(app, nullptr);
}

TEST_F(Assembly, DefaultRefreshWritesTheModelCatalogBesideTheStateFileAndRaisesFailures) {
  platform::testing::FakeHttpServer models;
  models.route("GET", "/api/v1/models", platform::testing::FakeResponse::json(R"({"data": [{"id": "v/m"}]})"));
  // The refresh reads the program's one settings object.
  struct BaseUrl {
    std::string old = app::settings().openrouter_base_url;
    ~BaseUrl() { app::settings().openrouter_base_url = old; }
  } restore;
  app::settings().openrouter_base_url = models.url("");

  const AssemblyOptions defaults = default_assembly_options();
  ASSERT_TRUE(defaults.refresh_model_catalog);
  platform::run_until_complete(defaults.refresh_model_catalog(store));
  EXPECT_TRUE(fs::is_regular_file(dir() / "data" / "openrouter_models_catalog.json"));

  models.route("GET", "/api/v1/models", platform::testing::FakeResponse::text("down", 503));
  EXPECT_THROW(platform::run_until_complete(defaults.refresh_model_catalog(store)), net::HTTPStatusError);
  EXPECT_EQ(models.requests().size(), 2u);
}

}  // namespace
}  // namespace quillmoor::app
