// The copy strategy's object over the real alert service: its two stores,
// the values read once at construction, the save of the scan times, the read
// rules of the stored lists and maps, and the reset the runner calls on a
// switch between paper and live trading.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service/test_util.hpp"
#include "app/state/state.hpp"
#include "app/strategies/copy_test_util.hpp"
#include "app/strategy/strategy.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using copy_testing::TestCopyStrategy;
using platform::value::parse_json;

// Runs the copy strategy against a real service and real stores, with no fakes for either in this
// code. Tests write raw values into the stores, build a strategy and compare its fields, or set
// the fields, save, and look into the stores. Opening a store again yields the same shared object,
// so writes by the test, the service and the strategy meet in one place. The last test goes
// through the runner to switch the trading mode and checks what is cleared and what stays. The
// address here stands for a wallet tracked by hand.
const std::string MANUAL = "0xabcdef0123456789abcdef0123456789abcdef01";

class CopyCore : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture is prepared first, and the service is then made on top of it.
    ServiceTest::SetUp();
    make_service();
  }
  void TearDown() override {
    // The strategy was given a reference to the service, so it goes before the base fixture is
    // torn down.
    strategy.reset();
    ServiceTest::TearDown();
  }
  std::shared_ptr<TestCopyStrategy> build() {
    // Each call replaces the fixture's strategy with a newly constructed one, which is how a test
    // makes the stored values be read again.
    strategy = std::make_shared<TestCopyStrategy>(settings, *service);
    return strategy;
  }
  std::shared_ptr<StrategyStateStore> copy_store() { return StrategyStateStore::open(COPY_TRADING_STATE); }
  std::shared_ptr<StrategyStateStore> monitor_store() { return StrategyStateStore::open(WHALE_MONITOR_STATE); }

  std::shared_ptr<TestCopyStrategy> strategy;
};

// The fields that construction reads, as one object.
Json read_fields(const CopyTradingStrategy& s) {
  // Turns a missing time into null, so it stays distinct from a time of 0 in the comparison.
  auto t = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); };
  return Json{{"last_scan_result", s._last_scan_result},
              {"last_wallet_scan_at", t(s._last_wallet_scan_at)},
              {"last_discovery_wallet_scan_at", t(s._last_discovery_wallet_scan_at)},
              {"discovery_idle_scan_count", s._discovery_idle_scan_count},
              {"last_whale_monitor_scan_at", t(s._last_whale_monitor_scan_at)}};
}

// Each case writes its values into the two stores, constructs a strategy and compares the five
// fields it loaded. The stored 1700000100.9 must come out as 1700000100, while the text "2" as
// idle count is not parsed and gives 0.
TEST_F(CopyCore, TheStoresAreTheSharedOnesAndConstructionReadsTheirValuesOnce) {
  struct Case {
    const char* name;
    const char* copy_meta;
    const char* monitor_meta;
    const char* fields;
  } cases[] = {
      {"nothing stored", "{}", "{}",
       R"({"last_scan_result": null, "last_wallet_scan_at": null, "last_discovery_wallet_scan_at": null,
           "discovery_idle_scan_count": 0, "last_whale_monitor_scan_at": null})"},
      {"every value stored",
       R"({"last_scan_result": {"scanned_at": 1700000000, "wallets": []}, "last_wallet_scan_at": 1700000000,
           "last_discovery_wallet_scan_at": 1700000100.9, "discovery_idle_scan_count": 3})",
       R"({"last_scan_at": 1699999999})",
       R"({"last_scan_result": {"scanned_at": 1700000000, "wallets": []}, "last_wallet_scan_at": 1700000000,
           "last_discovery_wallet_scan_at": 1700000100, "discovery_idle_scan_count": 3,
           "last_whale_monitor_scan_at": 1699999999})"},
      {"values of the wrong kind read as absent",
       R"({"last_scan_result": "done", "last_wallet_scan_at": "soon", "last_discovery_wallet_scan_at": true,
           "discovery_idle_scan_count": "2"})",
       R"({"last_scan_at": [1]})",
       R"({"last_scan_result": null, "last_wallet_scan_at": null, "last_discovery_wallet_scan_at": null,
           "discovery_idle_scan_count": 0, "last_whale_monitor_scan_at": null})"},
      {"a zero or negative idle count is 0", R"({"discovery_idle_scan_count": -2})", "{}",
       R"({"last_scan_result": null, "last_wallet_scan_at": null, "last_discovery_wallet_scan_at": null,
           "discovery_idle_scan_count": 0, "last_whale_monitor_scan_at": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stores outlive a case, so all the keys are set to null first; otherwise values from an
    // earlier case would leak into the next one. Null reads the same as never written.
    for (const char* key : {"last_scan_result", "last_wallet_scan_at", "last_discovery_wallet_scan_at",
                            "discovery_idle_scan_count"})
      copy_store()->set_meta(key, nullptr);
    monitor_store()->set_meta("last_scan_at", nullptr);
    // Named values, so that they outlive the loops over their items below.
    const Json copy_meta = parse_json(c.copy_meta), monitor_meta = parse_json(c.monitor_meta);
    for (const auto& [key, v] : copy_meta.items()) copy_store()->set_meta(key, v);
    for (const auto& [key, v] : monitor_meta.items()) monitor_store()->set_meta(key, v);
    build();
    EXPECT_EQ(read_fields(*strategy), parse_json(c.fields));
  }

  // One object per file: the service's copy store is the strategy's.
  EXPECT_EQ(strategy->_state, service->copy_state);
  EXPECT_EQ(strategy->_state, copy_store());
  EXPECT_EQ(strategy->_monitor_state, monitor_store());
  EXPECT_FALSE(strategy->running);
  EXPECT_TRUE(strategy->_wallet_trade_cooldowns.empty());
  EXPECT_TRUE(strategy->_redeemable_fetch_backoff_until.empty());
  // Read once: later writes do not reach the fields.
  const Json before = read_fields(*strategy);
  copy_store()->set_meta("last_wallet_scan_at", 1);
  monitor_store()->set_meta("last_scan_at", 2);
  EXPECT_EQ(read_fields(*strategy), before);
}

// Checks the save twice: first in the open store, then through a full close and reopen, where only
// what reached the file can come back.
TEST_F(CopyCore, SavedScanTimesAreReadAtTheNextStart) {
  build();
  strategy->_last_wallet_scan_at = 1700000500;
  // Left unset on purpose: the save must write null for it, and the later load must read that as
  // no time.
  strategy->_last_discovery_wallet_scan_at.reset();
  strategy->_discovery_idle_scan_count = 4;
  strategy->_save_strategy_state();
  EXPECT_EQ(copy_store()->get_meta("last_wallet_scan_at"), 1700000500);
  EXPECT_EQ(copy_store()->get_meta("last_discovery_wallet_scan_at"), nullptr);
  EXPECT_EQ(copy_store()->get_meta("discovery_idle_scan_count"), 4);

  // A new start reads them from the file.
  strategy.reset();
  service.reset();
  platform::run_until_complete(StateStore::close_all());
  // The fixture's main store is opened again before the new service is made, in the order of a
  // real start.
  store = StateStore::open("data/state.json");
  make_service();
  build();
  EXPECT_EQ(strategy->_last_wallet_scan_at, 1700000500);
  EXPECT_FALSE(strategy->_last_discovery_wallet_scan_at);
  EXPECT_EQ(strategy->_discovery_idle_scan_count, 4);
}

// The strategy writes into its own store, and the service must show the same lists in its runtime
// config with no reload between. One list holds full records and the other plain addresses; both
// have to come through unchanged.
TEST_F(CopyCore, TheServiceReadsTheListsTheStrategyWrites) {
  build();
  const Json graduated = parse_json(R"([{"proxy_wallet": "0x1111111111111111111111111111111111111111",
                                        "tracking_source": "whale_monitor",
                                        "tracking_note": "Graduated from Whale Monitor", "reason": "r"}])");
  strategy->_state->set_meta("tracked_wallets_whale_monitor", graduated);
  strategy->_state->set_meta("tracked_wallets_manual", Json::array({MANUAL}));
  const Json config = service->get_runtime_config();
  // Stops here when the key is absent, since reading a missing key of a const object below would
  // not be valid.
  ASSERT_TRUE(config.contains("tracked_wallets_whale_monitor"));
  EXPECT_EQ(config["tracked_wallets_whale_monitor"], graduated);
  ASSERT_TRUE(config.contains("tracked_wallets_manual"));
  EXPECT_EQ(config["tracked_wallets_manual"], Json::array({MANUAL}));
}

TEST_F(CopyCore, StoredListsAndMapsReadEmptyUnlessTheyHaveTheirShape) {
  struct Case {
    const char* name;
    std::optional<Json> stored;  // none: never written
    Json list;
    Json map;
  };
  // Each stored value is read both as a list and as a map, so at most one of the two results can
  // have content. Text and null give two empty ones.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, Json::array(), Json::object()},
      {"null", Json(), Json::array(), Json::object()},
      {"text", "0xabc", Json::array(), Json::object()},
      {"a list", parse_json(R"(["0xa", {"proxy_wallet": "0xb"}])"), parse_json(R"(["0xa", {"proxy_wallet": "0xb"}])"),
       Json::object()},
      {"a map", parse_json(R"({"0xa": {"reason": "r"}})"), Json::array(), parse_json(R"({"0xa": {"reason": "r"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = copy_store();
    // Every case has its own key, so none reads what another stored, and the "missing" key is one
    // that was never written.
    const std::string key = std::string("probe_") + c.name;
    if (c.stored) store->set_meta(key, *c.stored);
    EXPECT_EQ(CopyTradingStrategy::_meta_list(*store, key), c.list);
    EXPECT_EQ(CopyTradingStrategy::_meta_map(*store, key), c.map);
  }
}

// Gives each field and stored key a value that differs from its cleared state, switches the mode
// through the runner and then checks both sides. Entries for wallets tracked by hand must survive,
// as must the two per-wallet maps in memory.
TEST_F(CopyCore, ASwitchOfModeThroughTheRunnerResetsTheFieldsAndBothStoresButNotTheManualWallets) {
  build();
  strategy->_last_copy_signal = Json{{"market_slug", "m"}};
  strategy->_last_close_signal = Json{{"market_slug", "n"}};
  strategy->_last_scan_result = Json{{"wallets", Json::array()}};
  strategy->_last_open_copy_positions = 2;
  strategy->_last_wallet_scan_at = 1700000000;
  strategy->_last_discovery_wallet_scan_at = 1700000001;
  strategy->_discovery_idle_scan_count = 3;
  strategy->_last_whale_monitor_scan_at = 1700000002;
  // Set so that the check after the switch can show these two maps keep their one entry each.
  strategy->_wallet_trade_cooldowns[MANUAL] = 1700000003.0;
  strategy->_redeemable_fetch_backoff_until[MANUAL] = 1700000004.0;
  auto copy = copy_store();
  auto monitor = monitor_store();
  copy->mark("copy:position:m");
  monitor->mark("seen");
  // Proves that the mark was there, so that its absence later means it was cleared.
  ASSERT_TRUE(copy->marked_at("copy:position:m"));
  // Puts the scan times and the idle count into the store; without this the null checks after the
  // switch would hold even if nothing had been cleared.
  strategy->_save_strategy_state();
  const Json stats = parse_json(R"({"0xabcdef0123456789abcdef0123456789abcdef01": {"reason": "kept"}})");
  copy->set_meta("tracked_wallets_manual", Json::array({MANUAL}));
  copy->set_meta("tracked_wallets_manual_stats", stats);
  copy->set_meta("last_scan_result", strategy->_last_scan_result);
  copy->set_meta("tracked_wallets_auto", Json::array({{{"proxy_wallet", "0x2"}}}));
  copy->set_meta("tracked_wallets_whale_monitor", Json::array({"0x3"}));
  monitor->set_meta("records", Json{{"0x3", {{"status", "graduated"}}}});
  monitor->set_meta("last_scan_at", 1700000002);

  StrategyRunner runner(settings, *service, strategy);
  // The reset is not called here directly: changing dry_run through the runner has to trigger it.
  runner.update_runtime_config(Json{{"dry_run", false}});
  // If the mode did not change, the checks below would say nothing about a switch, so the test
  // stops.
  ASSERT_FALSE(settings.dry_run);

  // The monitor's scan time is expected to keep its value in the field, although its stored
  // counterpart is checked as null at the end.
  EXPECT_EQ(read_fields(*strategy),
            parse_json(R"({"last_scan_result": null, "last_wallet_scan_at": null,
                           "last_discovery_wallet_scan_at": null, "discovery_idle_scan_count": 0,
                           "last_whale_monitor_scan_at": 1700000002})"));
  EXPECT_EQ(strategy->_last_copy_signal, nullptr);
  EXPECT_EQ(strategy->_last_close_signal, nullptr);
  EXPECT_EQ(strategy->_last_open_copy_positions, 0);
  EXPECT_EQ(strategy->_wallet_trade_cooldowns.size(), 1u);
  EXPECT_EQ(strategy->_redeemable_fetch_backoff_until.size(), 1u);

  EXPECT_FALSE(copy->marked_at("copy:position:m"));
  EXPECT_FALSE(monitor->marked_at("seen"));
  // The times go back to null but the idle count to 0, matching what a load makes of an empty
  // store.
  EXPECT_EQ(copy->get_meta("last_wallet_scan_at"), nullptr);
  EXPECT_EQ(copy->get_meta("last_discovery_wallet_scan_at"), nullptr);
  EXPECT_EQ(copy->get_meta("discovery_idle_scan_count"), 0);
  EXPECT_EQ(copy->get_meta("last_scan_result"), nullptr);
  // Lists filled by the program end up empty but stay lists, whereas the manual list and its stats
  // below keep their exact content.
  EXPECT_EQ(copy->get_meta("tracked_wallets_auto"), Json::array());
  EXPECT_EQ(copy->get_meta("tracked_wallets_whale_monitor"), Json::array());
  EXPECT_EQ(copy->get_meta("tracked_wallets_manual"), Json::array({MANUAL}));
  EXPECT_EQ(copy->get_meta("tracked_wallets_manual_stats"), stats);
  EXPECT_EQ(monitor->get_meta("records"), Json::object());
  EXPECT_EQ(monitor->get_meta("last_scan_at"), nullptr);
}

}  // namespace
}  // namespace quillmoor::app::strategies
