// The whale strategy's construction from its store, its status, the skip
// entries, the clearing of its mirror-exit state and the runner's reset and
// side-flip clearing as they reach it.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "app/strategies/whale_trading_test_util.hpp"
#include "app/strategy/strategy.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace whale_testing;
namespace value = platform::value;

// Comparing dumped text instead of values makes the order of members count, and also the
// difference between 0 and 0.0.
std::string text(const Json& j) { return j.dump(); }

class WhaleCore : public WhaleTest {};

TEST_F(WhaleCore, WithoutAFileEverythingStartsEmptyAndTheStatusSaysSo) {
  TestWhale& w = make();
  EXPECT_TRUE(w._seen_tx_hashes.empty());
  EXPECT_TRUE(w._active_whale_markets.empty());
  EXPECT_TRUE(w._startup_warmup_pending);
  EXPECT_EQ(text(w._pending_side_flips.json()), "{}");
  EXPECT_EQ(text(w.get_status()), text(Json::parse(
                                       R"({"enabled": false, "open_whale_positions": 0, "last_whale_signal": null,
                                           "whale_positions": {}, "whale_trades": []})")));
  // The values set here differ from the defaults, so the checks after stop() show that it lowers
  // the running flag and leaves the count and the signal alone.
  w.running = true;
  w._last_open_whale_positions = 2;
  w._last_whale_signal = Json{{"market_slug", "rain"}};
  w.stop();
  const Json status = w.get_status();
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["open_whale_positions"], 2);
  EXPECT_EQ(status["last_whale_signal"], w._last_whale_signal);
}

// Each case writes three stored values, builds a strategy and compares what it holds. The wanted
// hashes follow from the wanted trades, not from a stored value of their own.
TEST_F(WhaleCore, ConstructionReadsTheStoredValuesAndReplacesWhatIsNoContainer) {
  const Json entry = tracked("rain", WHALE_A);
  const Json trade_a = {{"slug", "rain"}, {"transactionHash", "0x1"}};
  // Has an empty hash: it must stay in the trade list without adding an empty text to the seen
  // hashes.
  const Json trade_b = {{"slug", "snow"}, {"transactionHash", ""}};
  const Json trade_c = {{"slug", "sun"}, {"transactionHash", "0x3"}};
  const Json pending = {{"rain", {{"flip_id", "f1"}}}};
  struct Case {
    const char* name;
    Json positions, trades, flips;
    Json want_positions, want_trades, want_flips;
    std::unordered_set<std::string> want_hashes;
  };
  // The cases go from null through empty and filled containers to an object where an array belongs
  // and the reverse. The last one mixes good and bad members: from 7 and trade_c only trade_c is
  // kept, and only its hash 0x3.
  const Case cases[] = {
      {"null values", nullptr, nullptr, nullptr, Json::object(), Json::array(), Json::object(), {}},
      {"empty containers", Json::object(), Json::array(), Json::object(), Json::object(), Json::array(),
       Json::object(), {}},
      {"stored records, one trade without hash", Json{{"whale:rain", entry}}, Json{trade_a, trade_b, trade_c},
       pending, Json{{"whale:rain", entry}}, Json{trade_a, trade_b, trade_c}, pending, {"0x1", "0x3"}},
      {"containers of the other kind", Json::array({entry}), Json{{"x", trade_a}}, "text", Json::object(),
       Json::array(), Json::object(), {}},
      {"members that are no object", Json{{"whale:odd", "text"}, {"whale:rain", entry}}, Json{7, trade_c},
       Json{{"snow", 1}, {"rain", pending["rain"]}}, Json{{"whale:rain", entry}}, Json{trade_c}, pending, {"0x3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values have to be in the store before make(), since the constructor is what reads them.
    whale_store()->set_meta("whale_positions", c.positions);
    whale_store()->set_meta("whale_recent_trades", c.trades);
    whale_store()->set_meta("whale_pending_side_flips", c.flips);
    TestWhale& w = make();
    EXPECT_EQ(text(w._whale_positions.json()), text(c.want_positions));
    EXPECT_EQ(text(w._recent_trades), text(c.want_trades));
    EXPECT_EQ(text(w._pending_side_flips.json()), text(c.want_flips));
    EXPECT_EQ(w._seen_tx_hashes, c.want_hashes);
    // The status hands on the same filtered list, not the raw stored value.
    EXPECT_EQ(text(w.get_status()["whale_trades"]), text(c.want_trades));
  }
}

// Entries keep the order of insertion and are also found by key, so each removal must keep the two
// in step. The test removes from the middle and from the front, where later entries move up.
TEST(WhaleKeyedEntries, OrderAndIndexAgreeThroughReplacementsAndRemovals) {
  WhaleTradingStrategy::KeyedEntries entries(Json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  EXPECT_TRUE(entries.erase("b"));
  // The key is already gone, so the second removal reports false and changes nothing.
  EXPECT_FALSE(entries.erase("b"));
  entries.set("a", 10);  // keeps its place
  entries.set("b", 20);  // goes last
  EXPECT_EQ(entries.json().dump(), R"({"a":10,"c":3,"d":4,"b":20})");
  // With the first entry removed, c, d and b stand at places 0, 1 and 2. A place remembered from
  // before would now lead to the wrong entry or past the end.
  EXPECT_TRUE(entries.erase("a"));
  ASSERT_EQ(entries.size(), 3u);
  const Json left = {{"c", 3}, {"d", 4}, {"b", 20}};
  // Looks up each remaining key and compares its value, so a lookup that lands on a neighbour
  // fails here.
  for (const auto& [key, value] : left.items()) {
    SCOPED_TRACE(key);
    ASSERT_NE(entries.find(key), nullptr);
    EXPECT_EQ(*entries.find(key), value);
  }
  EXPECT_EQ(entries.find("a"), nullptr);
  EXPECT_FALSE(entries.contains("a"));
  // An array has no keys, so building from one gives an empty map.
  EXPECT_TRUE(WhaleTradingStrategy::KeyedEntries(Json::array({1})).empty());
}

// Each case gives a trade and the exact entry expected for it. Between them they cover the choice
// of side, the trimming, the null wallet, and the details that appear only when given.
TEST_F(WhaleCore, SkipEntriesTakeTheirShapeFromTheTrade) {
  struct Case {
    const char* name;
    Json trade;
    std::string wallet;
    std::optional<double> notional, price;
    const char* want;
  };
  // The padded texts show that title and slug are trimmed while the outcome name is not. The zero
  // cases show that 0.0 counts as given, and a title of 7 that a value which is no text is left
  // out, not converted.
  const Case cases[] = {
      {"down, padded title and slug, no wallet",
       Json{{"outcome", "Down"}, {"title", "  Rain today?  "}, {"slug", " rain "}},
       "",
       std::nullopt,
       std::nullopt,
       R"({"action":"skip","source":"whale-trading","gate":"g","reason":"r","outcome":"NO","outcome_name":"Down",
           "trade_side":"BUY","wallet":null,"details":{"wallet":"","title":"Rain today?"},"market_slug":"rain"})"},
      {"no outcome", Json::object(), "0xw", std::nullopt, std::nullopt,
       R"({"action":"skip","source":"whale-trading","gate":"g","reason":"r","outcome":"YES","outcome_name":"Yes",
           "trade_side":"BUY","wallet":"0xw","details":{"wallet":"0xw"}})"},
      {"lower-case no", Json{{"outcome", "no"}}, "0xw", std::nullopt, std::nullopt,
       R"({"action":"skip","source":"whale-trading","gate":"g","reason":"r","outcome":"NO","outcome_name":"no",
           "trade_side":"BUY","wallet":"0xw","details":{"wallet":"0xw"}})"},
      {"the name is not trimmed", Json{{"outcome", " down"}}, "0xw", std::nullopt, std::nullopt,
       R"({"action":"skip","source":"whale-trading","gate":"g","reason":"r","outcome":"YES","outcome_name":" down",
           "trade_side":"BUY","wallet":"0xw","details":{"wallet":"0xw"}})"},
      {"notional 0.0 without price", Json{{"outcome", "Yes"}}, "0xw", 0.0, std::nullopt,
       R"({"action":"skip","source":"whale-trading","gate":"g","reason":"r","outcome":"YES","outcome_name":"Yes",
           "trade_side":"BUY","wallet":"0xw","details":{"wallet":"0xw","notional":0.0}})"},
      {"price 0.0 is kept", Json{{"outcome", "Yes"}}, "0xw", 150000.0, 0.0,
       R"({"action":"skip","source":"whale-trading","gate":"g","reason":"r","outcome":"YES","outcome_name":"Yes",
           "trade_side":"BUY","wallet":"0xw","details":{"wallet":"0xw","notional":150000.0,"price":0.0}})"},
      {"title and slug that are no text or blank", Json{{"title", 7}, {"slug", "  "}}, "0xw", std::nullopt,
       std::nullopt,
       R"({"action":"skip","source":"whale-trading","gate":"g","reason":"r","outcome":"YES","outcome_name":"Yes",
           "trade_side":"BUY","wallet":"0xw","details":{"wallet":"0xw"}})"},
  };
  TestWhale& w = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by all cases, so the list is emptied to let the size check count this
    // case's entry alone.
    service->decisions.clear();
    w._log_skip("g", "r", c.trade, c.wallet, c.notional, c.price);
    ASSERT_EQ(service->decisions.size(), 1u);
    // The wanted text is parsed and dumped again, which drops its line breaks and indentation but
    // keeps the order of its members under test.
    EXPECT_EQ(text(service->decisions[0]), text(value::parse_json(c.want)));
  }
}

// Fills both what the call must clear and what it must leave, so that a reset reaching too far
// fails as surely as one that clears too little.
TEST_F(WhaleCore, ClearingMirrorExitTrackingLeavesPositionsTradesAndSignalsAlone) {
  TestWhale& w = make();
  track(tracked("rain", WHALE_A));
  track(tracked("snow", WHALE_B));
  w._pending_side_flips = WhaleTradingStrategy::KeyedEntries(Json{{"rain", {{"flip_id", "f1"}}}});
  // The flip is written out as well, so the later look at the store sees a real value replaced by
  // an empty object.
  w._persist_pending_side_flips();
  const Json trades = Json::array({{{"transactionHash", "0x1"}}});
  w._recent_trades = trades;
  w._seen_tx_hashes = {"0x1"};
  w._market_cooldowns["rain"] = 5.0;
  w._last_whale_signal = Json{{"market_slug", "rain"}};
  w._last_open_whale_positions = 2;

  w.clear_mirror_exit_tracking();
  EXPECT_EQ(text(w._whale_positions.json()), "{}");
  EXPECT_TRUE(w._active_whale_markets.empty());
  EXPECT_EQ(text(w._pending_side_flips.json()), "{}");
  EXPECT_EQ(w._last_open_whale_positions, 0);
  // Memory and store are checked apart: were only memory cleared, the next construction would read
  // the old entries back.
  EXPECT_EQ(text(whale_store()->get_meta("whale_positions")), "{}");
  EXPECT_EQ(text(whale_store()->get_meta("whale_pending_side_flips")), "{}");
  EXPECT_EQ(text(w._recent_trades), text(trades));
  EXPECT_EQ(w._seen_tx_hashes.size(), 1u);
  EXPECT_EQ(w._market_cooldowns.at("rain"), 5.0);
  EXPECT_EQ(w._last_whale_signal["market_slug"], "rain");
  // The records of the held positions must outlive the call, which forgets whom to mirror but not
  // what is held.
  EXPECT_TRUE(has_record("rain:YES"));
  EXPECT_TRUE(has_record("snow:YES"));
}

// Goes through the runner instead of calling the strategy directly, so it also covers the runner
// passing both calls on. The strategy pointer is shared, which lets the test look inside after
// each call.
TEST_F(WhaleCore, TheRunnersResetAndSideFlipClearingReachTheStrategyAndItsFile) {
  auto strategy = std::make_shared<TestWhale>(settings, *service);
  StrategyRunner runner(settings, *service, nullptr, strategy);
  TestWhale& w = *strategy;
  w._whale_positions = WhaleTradingStrategy::KeyedEntries(Json{{"whale:rain", tracked("rain", WHALE_A)}});
  w._recent_trades = Json::array({{{"transactionHash", "0x1"}}});
  w._seen_tx_hashes = {"0x1"};
  w._active_whale_markets = {"rain"};
  w._pending_side_flips = WhaleTradingStrategy::KeyedEntries(Json{{"rain", {{"flip_id", "f1"}}}});
  w._last_open_whale_positions = 3;
  w._last_whale_signal = Json{{"market_slug", "rain"}};
  w._market_cooldowns["rain"] = 5.0;
  // Construction leaves this true, so it is lowered first; otherwise the check after the reset
  // would pass even if the reset never set it.
  w._startup_warmup_pending = false;
  auto own = whale_store();
  // The stores are filled as well as memory: a tracker entry, a mark, a copied position, and the
  // monitor's records with its scan time.
  own->set_meta("whale_positions", w._whale_positions.json());
  own->mark("whale:rain");
  own->set_copied_position("rain:YES", Json{{"market_slug", "rain"}});
  auto monitor = StrategyStateStore::open("whale_monitor");
  monitor->set_meta("records", Json{{"0xa", {{"status", "monitoring"}}}});
  monitor->set_meta("last_scan_at", 1700000000);

  runner._reset_state_on_mode_switch();
  // The reset ends by rebuilding the tracker from managed records. The copied position was cleared
  // before that, so there is nothing to rebuild from and the tracker stays empty.
  EXPECT_EQ(text(w._whale_positions.json()), "{}");
  EXPECT_EQ(text(w._recent_trades), "[]");
  EXPECT_TRUE(w._seen_tx_hashes.empty());
  EXPECT_TRUE(w._active_whale_markets.empty());
  EXPECT_EQ(text(w._pending_side_flips.json()), "{}");
  EXPECT_EQ(w._last_open_whale_positions, 0);
  // The last signal and the cooldowns are not part of the reset, so they keep their values across
  // the switch.
  EXPECT_EQ(w._last_whale_signal["market_slug"], "rain");
  EXPECT_EQ(w._market_cooldowns.at("rain"), 5.0);
  EXPECT_TRUE(w._startup_warmup_pending);  // the mode entered starts with a warm-up
  EXPECT_FALSE(own->marked_at("whale:rain"));
  EXPECT_TRUE(own->get_all_managed_positions().empty());
  EXPECT_EQ(text(own->get_meta("whale_positions")), "{}");
  EXPECT_EQ(text(own->get_meta("whale_recent_trades")), "[]");
  EXPECT_EQ(text(own->get_meta("whale_pending_side_flips")), "{}");
  EXPECT_EQ(text(monitor->get_meta("records")), "{}");
  // The scan time reads as null after the reset, whereas the records become an empty object.
  EXPECT_TRUE(monitor->get_meta("last_scan_at").is_null());

  // The side-flip statistics cleared from the dashboard: no pending flip,
  // in memory and in the file.
  w._pending_side_flips = WhaleTradingStrategy::KeyedEntries(Json{{"snow", {{"flip_id", "f2"}}}});
  // Stored once more after the reset, so that the clearing below has something to remove from the
  // file too.
  w._persist_pending_side_flips();
  runner.clear_whale_side_flip_stats();
  EXPECT_EQ(text(w._pending_side_flips.json()), "{}");
  // The stores are closed before the file is read, so the check looks at what was written to disk
  // and not at a value held in memory.
  platform::run_until_complete(StateStore::close_all());
  const Json file = value::parse_json(state_testing::read_text("data/whale_trading_state.json"));
  ASSERT_TRUE(file.contains("meta") && file["meta"].contains("whale_pending_side_flips"));
  EXPECT_EQ(text(file["meta"]["whale_pending_side_flips"]), "{}");
}

}  // namespace
}  // namespace quillmoor::app::strategies
