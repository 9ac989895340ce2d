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

#include "app/change.hpp"
#include "app/cleanup.hpp"
#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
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
// Levels handed to the log capture's messages(). The tests ask for each level on its own, so an
// expected INFO list holds no warning text and an empty WARNING list says nothing about INFO
// lines.
constexpr int INFO = 20, WARNING = 30;

using main_test_util::WALLET_ADDRESS;
using main_test_util::WALLET_KEY;

class GraphRunner : public StrategyRunnerService {
 public:
  // Keeps the address of the service, not a copy, so that the test can compare it with
  // app->service.get() by identity.
  explicit GraphRunner(AlertService& s) : service(&s) {}
  platform::Task<void> run() override { co_return; }
  void stop() override {}
  platform::Task<void> close() override { co_return; }
  // Takes a share of the notifier. The graph test compares it with app->telegram_poller, so the
  // assembly must call this after it has built the poller.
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
  // Not owned: it points at the service the Application holds and is good only while that
  // Application lives.
  AlertService* service;
  StrategyRunnerControl* runner;
};

// Fixture of the tests below. The settings and the store come from ServiceTest; this class adds an
// installation folder, the options and the Application. A test changes settings, store or options
// first and then calls load(), because the start is what reads them.
class Assembly : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // load_application refuses to start without this folder, so each test gets an empty one. The
    // static-folder test removes it again to see the refusal.
    fs::create_directories(root.path() / "app" / "static");
    options.installation_root = root.path();
  }
  void TearDown() override {
    // The Application goes first: its state points at the fixture's settings and shares its store,
    // and the base class may take those down only once nothing uses them.
    app.reset();
    ServiceTest::TearDown();
  }

  // Runs a whole start over the fixture's settings and store. The new Application is built before
  // the assignment destroys the old one, so a test that restarts calls app.reset() first to avoid
  // two alive on one store. If the start throws, app keeps what it held before.
  Application& load() {
    app = load_application(settings, options);
    return *app;
  }
  // Reads the store afresh at each call, so it shows what the start wrote back and not what the
  // test put in.
  Json stored_config() const { return store->get_meta("runtime_config"); }

  // A start from a stored configuration over the settings as read (`from_file`
  // over `as_loaded`): its warnings, and for each key of `in_force` the value
  // in force, stored and shown by the configuration route.
  struct StoredCase {
    // Shown through SCOPED_TRACE when an expectation of the case fails, so it states the situation
    // and the result wanted.
    const char* name;
    Json stored;
    // Changes the settings after they are reset to as_loaded. A value set here differs from the
    // built-in one, and the warnings then say "as the environment or the settings file sets it"
    // where they would otherwise say "its default".
    std::function<void(Settings&)> from_file;
    // The complete list of warnings in the order they are logged; one more, one fewer or a swapped
    // pair fails the case.
    Texts warnings;
    // Only the keys that matter to the case. Other keys may be in the store without failing it,
    // unlike the tests that compare the whole stored map.
    Json in_force;
  };
  // Checks one start in three places that must agree: the settings object the program runs on, the
  // map in the store, and what the service reports. A value corrected in only one of them would
  // mislead either the user or the next start.
  void expect_start(const Settings& as_loaded, const StoredCase& c) {
    app.reset();
    // Drops the lines of the previous start, as one capture serves all cases of a test.
    logs.clear();
    // Assigns the whole object in place, so nothing a former case or a former start changed is
    // carried over. It must come before from_file, which edits the result.
    settings = as_loaded;
    c.from_file(settings);
    // Replaces the stored map entirely, including the corrections the previous case's start wrote
    // into it.
    store->set_meta("runtime_config", c.stored);
    load();
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
    const Json stored = stored_config();
    const Json shown = app->service->get_runtime_config();
    for (const auto& [key, v] : c.in_force.items()) {
      EXPECT_EQ(*settings.get(key), v) << key;
      EXPECT_EQ(stored[key], v) << key;
      EXPECT_EQ(shown[key], v) << key;
    }
  }

  // Sends a GET straight into the assembled router and waits for the response, with no socket or
  // server in between. It needs a loaded app.
  net::Response get(const std::string& path) {
    net::Request req;
    req.method = "GET";
    req.path = path;
    // Adds the management key when one is set, so that a test can switch the key on without
    // changing its requests.
    if (settings.management_api_key) req.headers.set("X-API-Key", *settings.management_api_key);
    return platform::run_until_complete(app->router.dispatch(req));
  }

  // Captures the "app.main" logger only. Credential warnings come from another logger, and the
  // test that checks them brings its own capture.
  testing::NamedLogCapture logs{{"app.main"}};
  platform::testing::TempDir root;
  AssemblyOptions options;
  // Null until load() succeeds, and null again after each reset().
  std::unique_ptr<Application> app;
};

TEST_F(Assembly, FirstStartSeedsTheListedSettingsAndSyncsThemBack) {
  // A size set here and not in the store shows that the seed takes the settings as read: 3.5 must
  // turn up in the stored map.
  settings.default_usd_size = 3.5;
  load();
  const Json stored = stored_config();
  Texts seeded;
  for (const auto& [key, v] : stored.items()) seeded.push_back(key);
  Texts listed;
  // Builds the expected keys from the program's own list, leaving out the one key that is listed
  // but not seeded. The comparison below covers order too, so the seed must follow the list.
  for (const auto& key : runtime_config_fields())
    if (key != "whale_min_profit_pct") listed.push_back(key);
  // The count ties in with the log line below: 80 listed fields less whale_min_profit_pct make the
  // 79 synced. A new runtime field changes both numbers.
  EXPECT_EQ(runtime_config_fields().size(), 80u);
  EXPECT_EQ(seeded, listed);
  EXPECT_EQ(stored_config()["default_usd_size"], 3.5);
  EXPECT_EQ(logs.messages(INFO), (Texts{"Syncing persisted runtime configuration into settings...",
                                        "Successfully synced 79 settings from state.json"}));
  EXPECT_TRUE(logs.messages(WARNING).empty());
  // The assembly shares the store it finds open rather than opening a second one, so the test and
  // the program see the same data.
  EXPECT_EQ(app->state_store, store);
}

// One stored map with keys of each sort, so that clean-up, refusal and sync are seen working on
// the same start. Of its fourteen keys six are removed by the clean-up, and the eight others must
// still be in the store at the end.
TEST_F(Assembly, StoredConfigurationWinsOnceCleanedAndARefusedValueIsStoredAsTheOneInForce) {
  store->set_meta("runtime_config", Json::parse(R"({
      "default_usd_size": 7.5, "telegram_bot_token": "123:abc", "ziva_host": "http://elsewhere",
      "ai_openrouter_api_key": "sk-1", "whale_monitor_min_open_pnl_pct": 5, "trading_history_path": "hist/th.json",
      "app_version": "9.9", "whale_monitor_min_honesty_ratio": 0.5, "persist_api_credentials": false,
      "whale_min_profit_pct": 3, "max_usd_size": "lots", "trailing_stop_enabled": true,
      "trailing_stop_trigger_pct": 150, "dry_run": false})"));
  // A copy of the settings before the start, against which the keys that must not change are
  // compared.
  const Settings before = settings;

  load();
  // The clean-up is logged before the sync, so a removed key can neither be applied nor warned
  // about. The removed keys are named in an order of the program's own: the honesty ratio comes
  // before the open-profit key here, but after it in the stored map.
  EXPECT_EQ(logs.messages(INFO),
            (Texts{"Cleaned up sensitive credentials ['telegram_bot_token', 'ziva_host', 'ai_openrouter_api_key', "
                   "'whale_monitor_min_honesty_ratio', 'whale_monitor_min_open_pnl_pct', 'app_version'] from "
                   "persisted runtime_config",
                   "Syncing persisted runtime configuration into settings...",
                   "Successfully synced 4 settings from state.json"}));
  // Two kinds of refusal. "lots" cannot be converted at all, while 150 is a proper number that
  // breaks the rule that goes with trailing_stop_enabled, which this map switches on. Both end at
  // the value the settings already had.
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{"Failed to sync persisted setting max_usd_size: 'lots' is not a number; max_usd_size is now "
                   "1000000.0, its default",
                   "Failed to sync persisted setting trailing_stop_trigger_pct: trailing_stop_trigger_pct (150.0%) "
                   "cannot be greater than 100%; trailing_stop_trigger_pct is now 15.0, its default"}));
  // Applied: the stored values of keys a change sets win over the settings
  // as read; a stored path, which no change sets, is not applied.
  EXPECT_EQ(settings.default_usd_size, 7.5);
  // The stored path differs from the one in use, yet it neither replaces it nor disappears from
  // the store.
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
  // The store keeps everything but the removed keys, a refused value as the
  // value in force: a later start, or an older version, finds what runs.
  EXPECT_EQ(stored_config(), Json::parse(R"({"default_usd_size": 7.5, "trading_history_path": "hist/th.json",
      "persist_api_credentials": false, "whale_min_profit_pct": 3.0, "max_usd_size": 1000000.0,
      "trailing_stop_enabled": true, "trailing_stop_trigger_pct": 15.0, "dry_run": false})"));
}

TEST_F(Assembly, RefusedStoredValueIsNotShownAsTheRuleInForce) {
  // Both keys are stored, so the price meets two checks. The value 0 is outside the range and
  // becomes 1e-06; with the switch on the price must lie between 0.8 and 0.99, so 1e-06 becomes
  // 0.8. A single warning tells both steps.
  store->set_meta("runtime_config", Json{{"hard_take_profit_price", 0}, {"hard_take_profit_enabled", true}});
  load();
  // The nearest value in range, then the nearest price the switch's rule
  // takes: the lowest, which takes profit soonest.
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{"Failed to sync persisted setting hard_take_profit_price: 0.0 must be greater than 0 and at most 1; "
                   "hard_take_profit_price (1e-06) must be between 0.8 and 0.99 for meaningful profit taking "
                   "(represents 80%-99% probability); hard_take_profit_price is now 0.8, the nearest price it takes "
                   "while hard_take_profit_enabled is on"}));
  EXPECT_EQ(settings.hard_take_profit_price, 0.8);
  EXPECT_EQ(stored_config(), Json({{"hard_take_profit_price", 0.8}, {"hard_take_profit_enabled", true}}));
  // What the dashboard is shown is the rule that runs.
  const Json shown = app->service->get_runtime_config();
  // The service must answer with the corrected 0.8 and not the stored 0, or a user would read a
  // limit that is not applied.
  EXPECT_EQ(shown["hard_take_profit_price"], 0.8);
  EXPECT_EQ(shown["hard_take_profit_enabled"], true);
}

// A value stored outside its range (by an older version, or by hand, or
// outside a range added since) keeps what was set as nearly as the range
// allows: the nearest value in range on either side, and past an end that
// stands for "no limit" the tightest limit beside it. A value that is no
// number has no nearest one: the value read stays, named. Each warning says
// the value now in force, and the stored map holds it.
TEST_F(Assembly, AValueStoredOutsideItsRangeKeepsWhatWasSetAsNearlyAsTheRangeAllows) {
  // The settings before any start. Each start may write into the fixture's object, so the cases
  // begin from this copy.
  const Settings as_loaded = settings;
  const std::string failed = "Failed to sync persisted setting ";
  // Ending of the warnings where a number was moved to the edge of its range. The other endings,
  // "its default" and "as the environment or the settings file sets it", mark a value taken from
  // the settings instead.
  const std::string nearest = ", the nearest value its range takes";
  // JSON has no form for a number that is not finite, so such a value arrives as null and the
  // warning explains the null to the user.
  const std::string no_number = ": null is no number (a number that is not finite is read as null); ";
  // An edge that belongs to the range is taken as it is: 6 votes become 5. An edge left out is
  // approached by one millionth: 0 becomes 1e-06, and a close share of 150 under a limit of 100
  // becomes 99.999999. A count of -5 skips -1, which means no limit, and becomes 0. Corrections
  // can spread: a cap that becomes 1e-06 pulls the three order sizes of 1.0 down with it, though
  // none of them was stored, and they are written to the store as well.
  const StoredCase cases[] = {
      {"a quorum of 6 of the five votes blocked every buy: 5, not the default 4",
       {{"ai_min_allow_votes", 6}},
       [](Settings&) {},
       {failed + "ai_min_allow_votes: 6 must be at least 0 and at most 5; ai_min_allow_votes is now 5" + nearest},
       {{"ai_min_allow_votes", 5}}},
      {"gates and a cooldown past their top: the top",
       {{"ai_min_confidence", 1.5}, {"cooldown_seconds", 40000000}, {"copy_min_usdc_size", 2e9}},
       [](Settings&) {},
       {failed + "ai_min_confidence: 1.5 must be at least 0 and at most 1; ai_min_confidence is now 1.0" + nearest,
        failed + "cooldown_seconds: 40000000 must be at least 0 and at most 31536000; cooldown_seconds is now "
                 "31536000" + nearest,
        failed + "copy_min_usdc_size: 2000000000.0 must be at least 0 and at most 1000000000; copy_min_usdc_size is "
                 "now 1000000000.0" + nearest},
       {{"ai_min_confidence", 1.0}, {"cooldown_seconds", 31536000}, {"copy_min_usdc_size", 1e9}}},
      {"a cap and a stop-loss at a bound the range leaves out: one millionth inside it",
       {{"max_usd_size", 0}, {"hard_stop_loss_pct", 0}},
       [](Settings&) {},
       {failed + "max_usd_size: 0.0 must be greater than 0 and at most 1000000000; max_usd_size is now 1e-06" +
            nearest,
        failed + "hard_stop_loss_pct: 0.0 must be greater than 0 and less than 100; hard_stop_loss_pct is now 1e-06" +
            nearest,
        failed + "default_usd_size: default_usd_size (1.0) must be at most max_usd_size (1e-06); default_usd_size "
                 "is now 1e-06, the max_usd_size",
        failed + "copy_order_usd_size: copy_order_usd_size (1.0) must be at most max_usd_size (1e-06) unless it is "
                 "0; copy_order_usd_size is now 1e-06, the max_usd_size",
        failed + "whale_order_usd_size: whale_order_usd_size (1.0) must be at most max_usd_size (1e-06) unless it is "
                 "0; whale_order_usd_size is now 1e-06, the max_usd_size"},
       {{"max_usd_size", 1e-6}, {"hard_stop_loss_pct", 1e-6}, {"default_usd_size", 1e-6},
        {"copy_order_usd_size", 1e-6}, {"whale_order_usd_size", 1e-6}}},
      {"counts of positions an earlier release took below -1 (every scan skipped): 0, never -1 (no limit) nor the "
       "default",
       {{"max_open_copy_positions", -5}, {"whale_max_concurrent_positions", -5}, {"auto_track_top_wallets", -5},
        {"whale_monitor_max_promoted_wallets", -5}},
       [](Settings&) {},
       {failed + "max_open_copy_positions: -5 must be at least -1 and at most 1000; max_open_copy_positions is now 0" +
            nearest,
        failed + "whale_max_concurrent_positions: -5 must be at least -1 and at most 1000; "
                 "whale_max_concurrent_positions is now 0" + nearest,
        failed + "auto_track_top_wallets: -5 must be at least 1 and at most 1000; auto_track_top_wallets is now 1" +
            nearest,
        failed + "whale_monitor_max_promoted_wallets: -5 must be at least 0 and at most 1000; "
                 "whale_monitor_max_promoted_wallets is now 0" + nearest},
       {{"max_open_copy_positions", 0}, {"whale_max_concurrent_positions", 0}, {"auto_track_top_wallets", 1},
        {"whale_monitor_max_promoted_wallets", 0}}},
      {"past the side that lets more through: still the nearest value, never the looser or tighter fallback",
       {{"ai_min_allow_votes", -1}, {"cooldown_seconds", -1}, {"max_usd_size", 2e9},
        {"paper_trading_initial_balance", 2e9}},
       [](Settings& s) { s.cooldown_seconds = 90; },
       {failed + "ai_min_allow_votes: -1 must be at least 0 and at most 5; ai_min_allow_votes is now 0" + nearest,
        failed + "cooldown_seconds: -1 must be at least 0 and at most 31536000; cooldown_seconds is now 0" + nearest,
        failed + "max_usd_size: 2000000000.0 must be greater than 0 and at most 1000000000; max_usd_size is now "
                 "1000000000.0" + nearest,
        failed + "paper_trading_initial_balance: 2000000000.0 must be at least 0 and at most 1000000000; "
                 "paper_trading_initial_balance is now 1000000000.0" + nearest},
       {{"ai_min_allow_votes", 0}, {"cooldown_seconds", 0}, {"max_usd_size", 1e9},
        {"paper_trading_initial_balance", 1e9}}},
      {"intervals and exits: each key's nearest value too",
       {{"risk_monitor_interval_seconds", 0}, {"trailing_stop_close_pct", 150}, {"default_usd_size", 2.5}},
       [](Settings& s) { s.risk_monitor_interval_seconds = 7.0; },
       {failed + "risk_monitor_interval_seconds: 0.0 must be greater than 0 and at most 3600; "
                 "risk_monitor_interval_seconds is now 1e-06" + nearest,
        failed + "trailing_stop_close_pct: 150.0 must be greater than 0 and less than 100; trailing_stop_close_pct "
                 "is now 99.999999" + nearest},
       {{"risk_monitor_interval_seconds", 1e-6}, {"trailing_stop_close_pct", 99.999999}, {"default_usd_size", 2.5}}},
      {"values that are no number, a number that is not finite among them (read as null): the value read, named",
       {{"hard_stop_loss_pct", true}, {"ai_confluence_mode", "enforced"}, {"max_usd_size", nullptr},
        {"cooldown_seconds", nullptr}, {"copy_order_usd_size", ""}},
       [](Settings& s) { s.cooldown_seconds = 90; },
       {failed + "hard_stop_loss_pct: True is not a number; hard_stop_loss_pct is now 50.0, its default",
        failed + "ai_confluence_mode: 'enforced' is not one of 'log_only', 'enforce'; ai_confluence_mode is now "
                 "'log_only', its default",
        failed + "max_usd_size" + no_number + "max_usd_size is now 1000000.0, its default",
        failed + "cooldown_seconds" + no_number +
            "cooldown_seconds is now 90, as the environment or the settings file sets it",
        failed + "copy_order_usd_size: '' is not a number; copy_order_usd_size is now 1.0, its default"},
       {{"hard_stop_loss_pct", DEFAULT_HARD_STOP_LOSS_PCT}, {"ai_confluence_mode", "log_only"},
        {"max_usd_size", 1e6}, {"cooldown_seconds", 90}, {"copy_order_usd_size", 1.0}}},
  };
  // The cases run one after another in a single fixture; expect_start makes them independent by
  // resetting app, log, settings and stored map.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_start(as_loaded, c);
  }
}

// A list stored past its size keeps its entries that fit: a blacklist of
// tags or a list of domains the search may use is never emptied by an entry
// too many or too long.
TEST_F(Assembly, AListStoredPastItsSizeKeepsTheEntriesThatFit) {
  // 101 different domains, one more than the list takes. As they differ, the result shows which
  // entry is dropped.
  Json domains = Json::array();
  for (int i = 1; i <= 101; ++i) domains.push_back("d" + std::to_string(i) + ".example");
  Json first_hundred = domains;
  // Index 100 is the 101st entry, so the expected list is d1 to d100 in their old order: the
  // surplus is cut from the end.
  first_hundred.erase(100);
  // 67 characters against the 64 a tag may have. It stands last in its list, so the warning must
  // speak of entry 3.
  const std::string long_tag(67, '7');
  // Four lists, each past a limit in its own way: an entry too long beside good ones, too many
  // entries, a sole entry too long, and too many equal entries. The number 144 among the tags is
  // no fault; it is turned into text.
  store->set_meta("runtime_config", Json{{"exclude_tag_ids", Json::array({"21", 144, long_tag})},
                                         {"ai_web_search_allowed_domains", domains},
                                         {"ai_provider_order", Json::array({std::string(201, 'p')})},
                                         {"tracked_wallets", Json(std::vector<std::string>(1001, "0x1"))}});
  load();
  const std::string failed = "Failed to sync persisted setting ";
  // The provider order has one entry of 201 characters, so nothing fits and it ends empty, named
  // as the default. The wallets are 1001 times the same text and keep 1000: repeated entries are
  // counted, not merged. shown_in_error writes the long lists just as the warning does.
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{failed + "exclude_tag_ids: entry 3 has 67 characters, more than the 64 it takes; exclude_tag_ids "
                            "is now ['21', '144'], the entries that fit",
                   failed + "ai_web_search_allowed_domains: 101 entries are more than the 100 it takes; "
                            "ai_web_search_allowed_domains is now " + shown_in_error(first_hundred) +
                       ", the entries that fit",
                   failed + "ai_provider_order: entry 1 has 201 characters, more than the 200 it takes; "
                            "ai_provider_order is now [], its default",
                   failed + "tracked_wallets: 1001 entries are more than the 1000 it takes; tracked_wallets is now " +
                       shown_in_error(Json(std::vector<std::string>(1000, "0x1"))) + ", the entries that fit"}));
  EXPECT_EQ(settings.exclude_tag_ids, (std::vector<std::string>{"21", "144"}));
  EXPECT_EQ(Json(settings.ai_web_search_allowed_domains), first_hundred);
  EXPECT_TRUE(settings.ai_provider_order.empty());
  const Json stored = stored_config();
  // The store must hold the shortened lists too, with 144 as text, or each later start would cut
  // them and warn again.
  EXPECT_EQ(stored["exclude_tag_ids"], Json::array({"21", "144"}));
  EXPECT_EQ(stored["ai_web_search_allowed_domains"], first_hundred);
  EXPECT_EQ(stored["ai_provider_order"], Json::array());
  EXPECT_EQ(stored["tracked_wallets"].size(), 1000u);
}

// Stored values that break a rule between keys, as releases without those
// rules stored them: the start goes on, the rule's key that gives way (the
// size, never the cap; the level, never the switch; the lower bound of a
// window, never the upper) takes the value read where that holds the rule
// and holds back no less, else the nearest value the rule takes. Each warning
// says the value now in force; the stored map holds it, so that an older
// version started on the folder finds the same limits.
TEST_F(Assembly, AStoredRuleBetweenKeysGivesWayOnTheSizeTheLevelOrTheLowerBoundAndNeverLoosensALimit) {
  const Settings as_loaded = settings;
  const std::string failed = "Failed to sync persisted setting ";
  // The middle of the trigger's warning; the cases add the stored or read trigger before it and
  // the value chosen after it.
  const std::string trigger_rule = " cannot be greater than 100%; trailing_stop_trigger_pct is now ";
  const std::string price_rule =
      " must be between 0.8 and 0.99 for meaningful profit taking (represents 80%-99% probability); "
      "hard_take_profit_price is now ";
  // Traced examples: a size of 8 over a cap of 5 becomes the file's 2, which fits. A trigger of
  // 150 becomes the file's 20, but 100 when the file says 150 as well. A window from 200 to 10
  // hours gets 10 as its lower bound. An order size of 1 under a cap of 0.5 becomes 0.5. Range
  // checks come first: a stored size of 0 is already 1e-06 when it is compared with the cap.
  const StoredCase cases[] = {
      {"the last release: a cap of 0.5 under the strategies' order sizes of 1.0",
       {{"max_usd_size", 0.5}, {"default_usd_size", 0.25}, {"copy_order_usd_size", 1.0},
        {"whale_order_usd_size", 1.0}},
       [](Settings&) {},
       {failed + "copy_order_usd_size: copy_order_usd_size (1.0) must be at most max_usd_size (0.5) unless it is 0; "
                 "copy_order_usd_size is now 0.5, the max_usd_size",
        failed + "whale_order_usd_size: whale_order_usd_size (1.0) must be at most max_usd_size (0.5) unless it is "
                 "0; whale_order_usd_size is now 0.5, the max_usd_size"},
       {{"max_usd_size", 0.5}, {"default_usd_size", 0.25}, {"copy_order_usd_size", 0.5},
        {"whale_order_usd_size", 0.5}}},
      {"the release before: a size of 0 (out of range) with a cap of 0.5",
       {{"default_usd_size", 0}, {"max_usd_size", 0.5}},
       [](Settings&) {},
       {failed + "default_usd_size: 0.0 must be greater than 0 and at most 1000000000; default_usd_size is now "
                 "1e-06, the nearest value its range takes",
        failed + "copy_order_usd_size: copy_order_usd_size (1.0) must be at most max_usd_size (0.5) unless it is 0; "
                 "copy_order_usd_size is now 0.5, the max_usd_size",
        failed + "whale_order_usd_size: whale_order_usd_size (1.0) must be at most max_usd_size (0.5) unless it is "
                 "0; whale_order_usd_size is now 0.5, the max_usd_size"},
       {{"default_usd_size", 1e-6}, {"max_usd_size", 0.5}, {"copy_order_usd_size", 0.5},
        {"whale_order_usd_size", 0.5}}},
      {"a size stored above a stored cap, the file's size within it",
       {{"max_usd_size", 5.0}, {"default_usd_size", 8.0}},
       [](Settings& s) { s.default_usd_size = 2.0; },
       {failed + "default_usd_size: default_usd_size (8.0) must be at most max_usd_size (5.0); default_usd_size is "
                 "now 2.0, as the environment or the settings file sets it"},
       {{"max_usd_size", 5.0}, {"default_usd_size", 2.0}}},
      {"the trailing stop on with a trigger the rule refuses: the switch stays on, the file's trigger",
       {{"trailing_stop_enabled", true}, {"trailing_stop_trigger_pct", 150}},
       [](Settings& s) { s.trailing_stop_trigger_pct = 20; },
       {failed + "trailing_stop_trigger_pct: trailing_stop_trigger_pct (150.0%)" + trigger_rule +
        "20.0, as the environment or the settings file sets it"},
       {{"trailing_stop_enabled", true}, {"trailing_stop_trigger_pct", 20.0}}},
      {"the same with the file's trigger past the rule too: a trigger of 100",
       {{"trailing_stop_enabled", true}, {"trailing_stop_trigger_pct", 150}},
       [](Settings& s) { s.trailing_stop_trigger_pct = 150; },
       {failed + "trailing_stop_trigger_pct: trailing_stop_trigger_pct (150.0%)" + trigger_rule +
        "100.0, the most it takes while trailing_stop_enabled is on"},
       {{"trailing_stop_enabled", true}, {"trailing_stop_trigger_pct", 100.0}}},
      {"the switch stored alone, the file's take-profit price past the rule: the nearest price",
       {{"hard_take_profit_enabled", true}, {"default_usd_size", 2.5}},
       [](Settings& s) { s.hard_take_profit_price = 0.5; },
       {failed + "hard_take_profit_price: hard_take_profit_price (0.5)" + price_rule +
        "0.8, the nearest price it takes while hard_take_profit_enabled is on"},
       {{"hard_take_profit_enabled", true}, {"hard_take_profit_price", 0.8}, {"default_usd_size", 2.5}}},
      {"a resolution window the wrong way round: its lower bound the upper, not the file's wider one",
       {{"copy_min_resolution_hours", 200}, {"copy_max_resolution_hours", 10}},
       [](Settings&) {},
       {failed + "copy_min_resolution_hours: copy_min_resolution_hours (200.0) must be at most "
                 "copy_max_resolution_hours (10.0); copy_min_resolution_hours is now 10.0, the "
                 "copy_max_resolution_hours"},
       {{"copy_min_resolution_hours", 10.0}, {"copy_max_resolution_hours", 10.0}}},
      {"an entry-price cap of 0 blocked every buy: the nearest cap, not the file's 0.9",
       {{"copy_max_position_price", 0}},
       [](Settings&) {},
       {failed + "copy_max_position_price: copy_max_position_price (0.0) must be greater than 0 and at most 1; "
                 "copy_max_position_price is now 1e-06, the nearest cap it takes"},
       {{"copy_max_position_price", 1e-6}}},
      {"the settings themselves break a rule: its key gives way, and no stored key is lost",
       {{"default_usd_size", 2.5}, {"dry_run", false}},
       [](Settings& s) {
         // Here the settings, not the store, hold the pair that breaks the rule. The start still
         // corrects the trigger and adds it to the stored map, next to the two unrelated keys,
         // which must survive.
         s.trailing_stop_enabled = true;
         s.trailing_stop_trigger_pct = 150;
       },
       {failed + "trailing_stop_trigger_pct: trailing_stop_trigger_pct (150.0%)" + trigger_rule +
        "100.0, the most it takes while trailing_stop_enabled is on"},
       {{"default_usd_size", 2.5}, {"dry_run", false}, {"trailing_stop_trigger_pct", 100.0}}},
  };
  // Each case is started twice: once to see the correction and once more to see that it holds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_start(as_loaded, c);
    // A later start finds nothing left to change.
    app.reset();
    logs.clear();
    // Built again from the settings as the file gives them, so the right values can only come from
    // the store. Reusing the corrected object would pass even if nothing had been written back.
    Settings again = as_loaded;
    c.from_file(again);
    // Starts on the second settings object with the store as the first start left it; the stored
    // map is deliberately not set again.
    app = load_application(again, options);
    // No warning means that a corrected map satisfies the ranges and the rules by itself. The
    // messages are printed on failure, as a bare false would not say which key is still refused.
    EXPECT_TRUE(logs.messages(WARNING).empty()) << ::testing::PrintToString(logs.messages(WARNING));
    for (const auto& [key, v] : c.in_force.items()) EXPECT_EQ(*again.get(key), v) << key;
  }
}

// Stored flags pass the conversion a change uses and are stored back as
// true or false; the trading mode starts live only on a stored false, and
// any other stored mode starts paper trading, whatever the settings say.
TEST_F(Assembly, StoredFlagsAreReadAsAChangeReadsThemAndOnlyAStoredFalseStartsLive) {
  // Copied back for each case, because a start writes the stored flags into the fixture's
  // settings.
  const Settings as_loaded = settings;
  const std::string failed = "Failed to sync persisted setting ";
  // Ending shared by the warnings about a mode that is neither true nor false. It names the
  // outcome, paper trading, whatever the stored value looked like.
  const std::string paper = "; dry_run is now True, paper trading: only a stored false starts live trading";
  struct Case {
    const char* name;
    Json stored;
    // The mode in the settings before the start. The cases with false here show that a stored
    // value which is refused does not fall back to live trading.
    bool file_dry_run;
    bool dry_run;  // in force, and what the service answers
    Texts warnings;
    // The whole stored map after the start, compared exactly: a key that is dropped must be gone,
    // and keys the map never had must not be added.
    Json kept;
  };
  // The mode is stricter than the other flags: 0 stored for auto_close_dust counts as false, but 0
  // stored for dry_run is refused and gives paper trading. The last case follows other
  // conversions: "90" becomes 90, " Enforce " is trimmed and put in lower case, "sports" becomes
  // "SPORTS", and the tags 1 and 2.5 become text. whale_min_profit_pct has no setting to fall back
  // on, so a bad value is dropped.
  const Case cases[] = {
      {"0", {{"dry_run", 0}}, true, true, {failed + "dry_run: 0 is not true or false" + paper}, {{"dry_run", true}}},
      {"text false", {{"dry_run", "false"}}, true, true, {failed + "dry_run: 'false' is not true or false" + paper},
       {{"dry_run", true}}},
      {"text off under a live settings file", {{"dry_run", "off"}}, false, true,
       {failed + "dry_run: 'off' is not true or false" + paper}, {{"dry_run", true}}},
      {"text true under a live settings file", {{"dry_run", "true"}}, false, true,
       {failed + "dry_run: 'true' is not true or false" + paper}, {{"dry_run", true}}},
      {"false", {{"dry_run", false}}, true, false, {}, {{"dry_run", false}}},
      {"true", {{"dry_run", true}}, false, true, {}, {{"dry_run", true}}},
      {"another flag as text", {{"copy_enabled", "yes"}, {"auto_close_dust", 0}}, true, true, {},
       {{"copy_enabled", true}, {"auto_close_dust", false}}},
      {"another flag the route refuses", {{"copy_enabled", "maybe"}}, true, true,
       {failed + "copy_enabled: 'maybe' is not a true/false value; copy_enabled is now False, its default"},
       {{"copy_enabled", false}}},
      {"a number and a choice as a change stores them",
       {{"cooldown_seconds", "90"}, {"ai_confluence_mode", " Enforce "}, {"whale_min_profit_pct", "abc"},
        {"discovery_leaderboard_category", "sports"}, {"discovery_leaderboard_time_period", "year"},
        {"exclude_tag_ids", Json::array({1, 2.5})}},
       true,
       true,
       {failed + "whale_min_profit_pct: 'abc' is not a number; whale_min_profit_pct is dropped: no setting runs on "
                 "it",
        failed + "discovery_leaderboard_time_period: 'year' is not one of 'DAY', 'WEEK', 'MONTH', 'ALL'; "
                 "discovery_leaderboard_time_period is now 'MONTH', its default"},
       {{"cooldown_seconds", 90}, {"ai_confluence_mode", "enforce"}, {"discovery_leaderboard_category", "SPORTS"},
        {"discovery_leaderboard_time_period", "MONTH"}, {"exclude_tag_ids", Json::array({"1", "2.5"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    logs.clear();
    settings = as_loaded;
    // Must follow the copy above, which would overwrite it.
    settings.dry_run = c.file_dry_run;
    store->set_meta("runtime_config", c.stored);
    load();
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
    EXPECT_EQ(settings.dry_run, c.dry_run);
    // The service is asked as well as the settings, since the two must not disagree on whether
    // orders are real.
    EXPECT_EQ(app->service->is_dry_run(), c.dry_run);
    EXPECT_EQ(stored_config(), c.kept);
    const Json shown = app->service->get_runtime_config();
    for (const auto& [key, v] : c.kept.items()) EXPECT_EQ(shown[key], v) << key;
  }
}

TEST_F(Assembly, StoredConfigurationThatIsNoMapIsLeftAlone) {
  // An array where the start expects a map, so there are no keys to clean, apply or seed.
  store->set_meta("runtime_config", Json::array({1, 2}));
  load();
  // Neither replaced by a fresh seed nor emptied: the stored value survives as it was found.
  EXPECT_EQ(stored_config(), Json::array({1, 2}));
  // Not even the two INFO lines of a sync may appear, which shows that the sync is skipped and
  // does not merely run over nothing.
  EXPECT_TRUE(logs.lines().empty());
}

// The allow-list in force is the one the start decided, and it is who is let
// in: chats stored through the route, then a settings file (or an upgrade)
// that names others, leave only the chats in both, so a chat that either
// removed never commands the bot. The status route, the configuration route
// and the poller read that one list; the service loads nothing again.
TEST_F(Assembly, AChatTheSettingsFileDoesNotAllowNeverCommandsTheBot) {
  // The program's own factories, because the test needs the real poller to decide about a chat; a
  // double would accept anything.
  const AssemblyOptions program = default_assembly_options();
  options.make_strategy_runner = program.make_strategy_runner;
  options.make_telegram_poller = program.make_telegram_poller;
  settings.management_api_key = "assembly-management-key-0123456789";
  struct Case {
    const char* name;
    // An empty list here means that the file sets no restriction, not that it lets nobody in; the
    // third case depends on that difference.
    std::vector<std::string> file_chats;  // TELEGRAM_ALLOWED_CHAT_IDS as the start read it
    Json in_force;
    // Whether a command from chat 222 is let in.
    bool obeyed;
  };
  // Chat 222 is the stored one throughout. A file with 111 shares no chat with the store, which
  // leaves an empty list; 111 and 222 leave 222; an empty file list leaves the stored 222. An
  // empty result admits nobody, although an empty file list restricts nothing.
  const Case cases[] = {
      {"the settings file names another chat: none is allowed", {"111"}, Json::array(), false},
      {"the settings file names the chat too: it is allowed", {"111", "222"}, Json::array({"222"}), true},
      {"the settings file names no chat: the stored ones", {}, Json::array({"222"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    // The save gets a settings object of its own, so the one under test can receive the token and
    // the chats only through load().
    Settings saved;
    save_telegram_credentials(*store, saved, "123:assembly-token", Json::array({"222"}));
    // Emptied for each case, as a chat seen in one case would otherwise count as seen in the next.
    store->set_meta("telegram_seen_chat_ids", Json::array());
    // Set again for each case because the command below asks for live mode, and a case that obeys
    // it may leave the settings changed.
    settings.dry_run = true;
    settings.telegram_bot_token.reset();
    settings.telegram_allowed_chat_ids = c.file_chats;
    load();
    // The same list is read in three places: the settings the poller works with, the credential
    // status route and the configuration route. Showing a chat that is not let in, or hiding one
    // that is, would be a failure.
    EXPECT_EQ(Json(settings.telegram_allowed_chat_ids), c.in_force);
    EXPECT_EQ(platform::value::parse_json(get("/telegram-credentials/status").body)["chat_ids"], c.in_force);
    EXPECT_EQ(platform::value::parse_json(get("/runtime-config").body)["telegram_allowed_chat_ids"], c.in_force);

    // The Application holds the poller by its interface; the cast reaches the concrete class,
    // whose update handler is called directly below.
    auto* poller = dynamic_cast<TelegramPoller*>(app->telegram_poller.get());
    ASSERT_NE(poller, nullptr);
    // An update in the form the Telegram Bot API sends it, with the chat id as a number, while the
    // allow-list holds text. The poller has to match 222 with "222".
    const Json update = {{"update_id", 1},
                         {"message", {{"chat", {{"id", 222}}}, {"text", "/mode live"}}}};
    platform::run_until_complete(poller->_handle_update(update));
    // Only a chat let in is seen, and only it may switch the mode.
    EXPECT_EQ(store->get_meta("telegram_seen_chat_ids") == Json::array({"222"}), c.obeyed);
    // The mode is checked for a refused chat only. For an admitted one the list of seen chats is
    // the evidence that the update was taken.
    if (!c.obeyed) {
      EXPECT_TRUE(settings.dry_run);
    }
  }
}

// A stored credential is checked as the settings file's value would be: one
// an earlier release stored in a shape the routes now refuse (a funder that
// is no address, a key that is no key, chats that are no numbers) is named
// at start, not used, and not shown as connected.
TEST_F(Assembly, AStoredCredentialOfTheWrongShapeIsNamedAndNotUsed) {
  // These warnings are logged under "app.credentials", which the fixture's own capture does not
  // listen to.
  testing::NamedLogCapture credential_logs{{"app.credentials"}};
  Settings saved;
  // Valid credentials are saved first, so that the key is encrypted and the maps have their usual
  // form. The wrong values are then written over single fields, past the checks of the save
  // itself.
  save_wallet_credentials(*store, saved, WALLET_KEY, WALLET_ADDRESS);
  save_telegram_credentials(*store, saved, "123:assembly-token", Json::array({"1"}));
  // As an earlier release stored them: the funder, and chats, as given.
  Json wallet = store->get_meta("wallet_credentials");
  wallet["ziva_funder"] = "not-an-address";
  store->set_meta("wallet_credentials", wallet);
  Json telegram = store->get_meta("telegram_credentials");
  // One bad and one good chat. The list is refused as a whole, so "111" is not used either and the
  // settings end with no chat.
  telegram["telegram_allowed_chat_ids"] = Json::array({"abc", "111"});
  store->set_meta("telegram_credentials", telegram);
  // Cleared so that whatever the settings hold after load() was taken from the store.
  settings.ziva_private_key.reset();
  settings.ziva_funder.reset();
  settings.telegram_allowed_chat_ids.clear();
  load();
  const std::string bad_chats =
      "The stored Telegram credentials hold telegram_allowed_chat_ids: item 1 ('abc') is not a chat id (a whole "
      "number, with a minus sign for a group); it is not used";
  // One warning for each refused field, the wallet's before Telegram's. Each quotes the value and
  // the form expected, so the user can correct it.
  EXPECT_EQ(credential_logs.messages(WARNING),
            (Texts{"The stored wallet credentials hold ziva_funder: 'not-an-address' is not a wallet address (\"0x\" "
                   "and 40 hexadecimal digits); it is not used",
                   bad_chats}));
  // Fields are judged one by one: a bad funder does not cost the user the good key stored beside
  // it.
  EXPECT_EQ(settings.ziva_private_key, WALLET_KEY);
  EXPECT_FALSE(settings.ziva_funder);
  EXPECT_TRUE(settings.telegram_allowed_chat_ids.empty());
  const Json status = get_wallet_credentials_status(settings, *store);
  EXPECT_EQ(status["has_funder"], false);
  EXPECT_EQ(status["wallet"], nullptr);
  // A key without a usable funder is not shown as connected, though the key itself is in use.
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(get_telegram_credentials_status(settings, *store)["chat_ids"], Json::array());

  // A stored key that is no secp256k1 key: not loaded, not counted.
  app.reset();
  credential_logs.clear();
  wallet = Json::object();
  // Encrypted in the same way as a usable key, so it decrypts properly and the refusal comes from
  // the check of the key itself.
  wallet["ziva_private_key_encrypted"] = encrypt_private_key(std::string(64, '0'));
  // The funder is good this time, so the key alone decides the status.
  wallet["ziva_funder"] = WALLET_ADDRESS;
  store->set_meta("wallet_credentials", wallet);
  settings.ziva_private_key.reset();
  settings.ziva_funder.reset();
  load();
  // The chats are named a second time because their stored form has not been touched: a refused
  // credential is reported at each start and is not rewritten, unlike a refused runtime setting.
  EXPECT_EQ(credential_logs.messages(WARNING),
            (Texts{"The stored wallet credentials hold ziva_private_key: the key is no secp256k1 key (it is zero, or "
                   "not below the group order); it is not used",
                   bad_chats}));
  EXPECT_FALSE(settings.ziva_private_key);
  const Json keyless = get_wallet_credentials_status(settings, *store);
  // The status follows what can be used, not what is stored: an entry for the key exists, yet it
  // counts as no key.
  EXPECT_EQ(keyless["has_private_key"], false);
  EXPECT_EQ(keyless["connected"], false);
  // The status gives the reason too, so that a user who did store a key learns why it is reported
  // as absent.
  EXPECT_EQ(keyless["error"], "The stored wallet private key is not used: ziva_private_key: the key is no secp256k1 "
                              "key (it is zero, or not below the group order)");
}

// An upgrade meets the stored configuration as earlier releases wrote it
// (their state.runtime.json, indented by four, numbers that are not finite
// as a hand wrote them): counts of positions they took below -1, a paper
// starting balance past today's top, NaN and 1e999. Each key the start
// changes is named with the value in force, and the file then holds that
// value, so that a rollback finds the same limits.
TEST_F(Assembly, AnUpgradeFromTheStoredFormsOfEarlierReleasesKeepsWhatWasSet) {
  const std::string failed = "Failed to sync persisted setting ";
  const std::string nearest = ", the nearest value its range takes";
  struct Case {
    const char* name;
    // The raw text of the file and not a Json value, since NaN and 1e999 have to reach the reader
    // exactly as they were typed.
    std::string runtime_file;
    Texts warnings;
    Json in_force;
  };
  // NaN and 1e999 are both read as null, so neither has a nearest value and the settings' own
  // 1000000.0 and 60 stay. The finite 2000000000.0 does have one and becomes 1000000000.0.
  const Case cases[] = {
      {"counts and a balance an earlier release took",
       "{\n    \"runtime_config\": {\n        \"max_open_copy_positions\": -5,\n        "
       "\"whale_max_concurrent_positions\": -5,\n        \"paper_trading_initial_balance\": 2000000000.0,\n        "
       "\"copy_enabled\": true\n    }\n}",
       {failed + "max_open_copy_positions: -5 must be at least -1 and at most 1000; max_open_copy_positions is now 0" +
            nearest,
        failed + "whale_max_concurrent_positions: -5 must be at least -1 and at most 1000; "
                 "whale_max_concurrent_positions is now 0" + nearest,
        failed + "paper_trading_initial_balance: 2000000000.0 must be at least 0 and at most 1000000000; "
                 "paper_trading_initial_balance is now 1000000000.0" + nearest},
       {{"max_open_copy_positions", 0}, {"whale_max_concurrent_positions", 0},
        {"paper_trading_initial_balance", 1e9}, {"copy_enabled", true}}},
      {"numbers a hand made that are not finite",
       "{\n    \"runtime_config\": {\n        \"max_usd_size\": NaN,\n        \"cooldown_seconds\": 1e999,\n        "
       "\"default_usd_size\": 0.5\n    }\n}",
       {failed + "max_usd_size: null is no number (a number that is not finite is read as null); max_usd_size is now "
                 "1000000.0, its default",
        failed + "cooldown_seconds: null is no number (a number that is not finite is read as null); "
                 "cooldown_seconds is now 60, its default"},
       {{"max_usd_size", 1e6}, {"cooldown_seconds", 60}, {"default_usd_size", 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the app and the fixture give up their shares, the stores are closed, and
    // only then is the file replaced. The store opened below then reads this case's text instead
    // of going on with what an open store held in memory.
    app.reset();
    store.reset();
    platform::run_until_complete(StateStore::close_all());
    state_testing::write_text("data/state.runtime.json", c.runtime_file);
    // The store is opened by the main state file's name; the runtime configuration lies in the
    // separate file beside it, which was written above.
    store = StateStore::open("data/state.json");
    logs.clear();
    load();
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
    // Closing the stores is waited for before the file is read, so the check sees what is really
    // on disk and not a state with writes still to come.
    platform::run_until_complete(StateStore::close_all());
    // Read from the file and not through the store, because a rollback would start from this text.
    const Json on_disk =
        platform::value::parse_json(state_testing::read_text(dir() / "data" / "state.runtime.json"))["runtime_config"];
    for (const auto& [key, v] : c.in_force.items()) {
      EXPECT_EQ(*settings.get(key), v) << key;
      EXPECT_EQ(on_disk[key], v) << key;
    }
  }
}

TEST_F(Assembly, WalletModeWarnsOnlyForAFunderThatIsNotTheKeysAddress) {
  // An address of the right form, "0x" and 40 hexadecimal digits, that does not belong to the test
  // key.
  const std::string other = "0x" + std::string(40, 'a');
  struct Case {
    const char* name;
    // Both are optional, because a missing key or a missing funder leaves nothing to compare and
    // must stay silent.
    std::optional<std::string> key, funder;
    Texts warnings;
  };
  // Addresses are compared without regard to letter case, so a lower-case funder is still the
  // key's own. The key "0xabcd" has four hexadecimal digits, which make the 2 bytes in the
  // message; the failure is logged as a warning and not thrown, so a bad key does not stop the
  // start.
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
    // Called directly, without a load, so that the captured warnings come from this check alone.
    _check_wallet_mode(settings);
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
  }
}

// The assembled parts must be the very same objects wherever they are used, so the checks compare
// addresses and shared pointers, not contents.
TEST_F(Assembly, ServiceGraphIsWiredAndSharedWithTheRoutes) {
  // The assembly calls these factories with the service it has built, and the doubles note what
  // they were given. They have to be set before load(), which runs them.
  options.make_strategy_runner = [](Settings&, AlertService& s) { return std::make_shared<GraphRunner>(s); };
  options.make_telegram_poller = [](Settings&, AlertService& s, StrategyRunnerControl* r) {
    return std::make_shared<GraphPoller>(s, r);
  };
  load();
  auto* runner = dynamic_cast<GraphRunner*>(app->strategy_runner.get());
  auto* poller = dynamic_cast<GraphPoller*>(app->telegram_poller.get());
  // Stops here if either cast fails, as the lines below follow both pointers.
  ASSERT_TRUE(runner && poller);
  EXPECT_EQ(runner->service, app->service.get());
  EXPECT_EQ(poller->service, app->service.get());
  // The poller gets the runner's command face, which this double lacks.
  EXPECT_EQ(poller->runner, nullptr);
  // One poller serves as notifier for the service and, on the next line, for the runner, so
  // messages from both leave through the same bot.
  EXPECT_EQ(app->service->telegram_notifier(), app->telegram_poller.get());
  EXPECT_EQ(runner->notifier, app->telegram_poller);
  // The service holds the same clean-up task as the application, so the count in its status is
  // that of the task which runs.
  EXPECT_EQ(app->service->dust_cleanup_task, app->dust_cleanup_task);
  EXPECT_EQ(app->service->status()["dust_cleanup_count"], 0);
  EXPECT_EQ(app->state.service, app->service);
  // The runner's routes reach it through its web face; this double has none.
  EXPECT_EQ(app->state.strategy_runner, nullptr);
  EXPECT_EQ(app->state.state_store, store);
  EXPECT_EQ(app->state.risk_controller, app->risk_controller);
  // The routes get the address of the caller's settings. With a copy, a change made through a
  // route would not reach the rest of the program.
  EXPECT_EQ(app->state.settings, &settings);
  // A request through the finished router shows that the routes were registered, without running
  // the poller or the runner.
  EXPECT_EQ(get("/healthz").status, 200);
}

// The counterpart of the graph test with the program's own factories: here the runner does offer
// its command interface, so the poller can report on it.
TEST_F(Assembly, TheProgramsPollerNotifiesForTheServiceAndCommandsTheRunner) {
  const AssemblyOptions program = default_assembly_options();
  options.make_strategy_runner = program.make_strategy_runner;
  options.make_telegram_poller = program.make_telegram_poller;
  // Set before the first start, which seeds them into the store; they reappear in the report as
  // "Mode: PAPER" and "Copy: ON".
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
  // app.js exists in both asset folders with different content, so the file that answers tells
  // which mount won. The fourth file exists in the build only and shows whether a miss in the
  // first mount goes on to the second.
  root.write("app/static/page.css", "css");
  root.write("app/static/assets/app.js", "from static");
  root.write("frontend/dist/assets/app.js", "from the front-end build");
  root.write("frontend/dist/assets/only-in-build.js", "x");
  load();
  Texts names;
  for (const auto& [name, folder] : app->static_mounts) names.push_back(name);
  // The order counts: both asset mounts answer under /assets, and the one registered first takes
  // the request.
  EXPECT_EQ(names, (Texts{"static", "static-assets", "frontend-assets"}));
  // The response names the file to send. Paths are compared in canonical form, since a temporary
  // folder may be reached through a symbolic link.
  EXPECT_EQ(get("/static/page.css").file, fs::canonical(root.path() / "app/static/page.css"));
  EXPECT_EQ(get("/assets/app.js").file, fs::canonical(root.path() / "app/static/assets/app.js"));
  // The first mount that matches /assets settles the request. The file is in the front-end build,
  // but that mount is not tried after the miss.
  EXPECT_EQ(get("/assets/only-in-build.js").status, 404);
  app.reset();

  // Without the assets folder in "static", the front-end build's answers.
  fs::remove_all(root.path() / "app/static/assets");
  load();
  EXPECT_EQ(get("/assets/only-in-build.js").file, fs::canonical(root.path() / "frontend/dist/assets/only-in-build.js"));
  app.reset();

  // The front-end build is still in place; its folder does not make up for the missing static one.
  fs::remove_all(root.path() / "app/static");
  // Written out as try and catch because the message is checked too, and EXPECT_THROW would look
  // at the type alone.
  try {
    load();
    ADD_FAILURE() << "loaded without the static folder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Directory '" + (root.path() / "app/static").string() + "' does not exist");
  }
  // app was reset before the attempt, and a start that throws assigns nothing, so no half-built
  // Application remains.
  EXPECT_EQ(app, nullptr);
}

TEST_F(Assembly, DefaultRefreshWritesTheModelCatalogBesideTheStateFileAndRaisesFailures) {
  platform::testing::FakeHttpServer models;
  // A catalog with a single model is enough for the refresh to have something to write.
  models.route("GET", "/api/v1/models", platform::testing::FakeResponse::json(R"({"data": [{"id": "v/m"}]})"));
  // The refresh reads the program's one settings object.
  struct BaseUrl {
    std::string old = app::settings().openrouter_base_url;
    ~BaseUrl() { app::settings().openrouter_base_url = old; }
  } restore;
  // Written with its namespace because the fixture has a member named settings that hides the
  // function.
  app::settings().openrouter_base_url = models.url("");

  const AssemblyOptions defaults = default_assembly_options();
  // The refresh is an option that may be empty, and calling an empty function would throw; the
  // assertion ends the test with a clear failure instead.
  ASSERT_TRUE(defaults.refresh_model_catalog);
  platform::run_until_complete(defaults.refresh_model_catalog(store));
  EXPECT_TRUE(fs::is_regular_file(dir() / "data" / "openrouter_models_catalog.json"));

  // Replaces the answer of the same route, so the second refresh meets a server error.
  models.route("GET", "/api/v1/models", platform::testing::FakeResponse::text("down", 503));
  // The failure passes through to the caller instead of being swallowed by the refresh, so the
  // caller decides what a missing catalog means.
  EXPECT_THROW(platform::run_until_complete(defaults.refresh_model_catalog(store)), net::HTTPStatusError);
  // One request for each refresh: the 503 is not tried again.
  EXPECT_EQ(models.requests().size(), 2u);
}

}  // namespace
}  // namespace quillmoor::app

namespace quillmoor::app {
namespace {

// Every route of the assembled router, the static mounts included, is
// declared a change, a read or neither (the change road's walk takes the
// changes from there).
TEST_F(Assembly, EveryRouteOfTheAssembledRouterTakesASide) {
  // The assets mount is added only when this folder exists, so it is created to have that mount in
  // the listing as well.
  fs::create_directories(root.path() / "app" / "static" / "assets");
  Application& assembled = load();
  const auto routes = assembled.router.listing();
  // An empty listing would let the loop below pass without checking anything.
  ASSERT_FALSE(routes.empty());
  // A note that names no side gives an empty optional. EXPECT is used rather than ASSERT so that
  // one run reports each undeclared route; a static mount has no method and is printed as
  // "static".
  for (const auto& route : routes)
    EXPECT_TRUE(Declared::from_note(route.note).has_value())
        << (route.method.empty() ? "static" : route.method) << " " << route.pattern << " takes no side";
}

}  // namespace
}  // namespace quillmoor::app
