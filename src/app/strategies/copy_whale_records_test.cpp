// The whale monitor's records: admission of a large trade's wallet, the cap
// and which records leave, the stored map read back, the counts, deleting
// one wallet and clearing the monitor.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/state/state.hpp"
#include "app/strategies/copy_test_util.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;
using platform::value::parse_json;

// Each address is "0x", 39 equal letters and one digit, so 42 characters with 40 hexadecimal
// digits. The letters let a case write the same wallet in capitals, and the last digit keeps the
// three apart.
const std::string REC_A = "0x" + std::string(39, 'a') + "1";
const std::string REC_B = "0x" + std::string(39, 'b') + "2";
const std::string REC_C = "0x" + std::string(39, 'c') + "3";

// Wallet number i of a full map.
std::string records_wallet(int i) {
  // The padding shrinks as the number grows, so the address keeps its 40 digits: 7 gives 39 times
  // "d" and "7", while 10 gives 38 times "d" and "10". Since "d" is no decimal digit, two numbers
  // cannot give the same address.
  const std::string digits = std::to_string(i);
  return "0x" + std::string(40 - digits.size(), 'd') + digits;
}

// Size and price are taken as Json, so that a case can pass a number or a text through the same
// helper. The timestamp carries a fraction on purpose: the stored summary must hold 1699999000,
// which shows that it is cut and not rounded.
Json big_trade(const std::string& wallet, Json size, Json price) {
  return Json{{"proxyWallet", wallet}, {"size", size},     {"price", price},
              {"slug", "rain"},       {"title", "Rain?"}, {"outcome", "Yes"},
              {"timestamp", 1699999000.7}, {"transactionHash", "0xfeed"}};
}

class CopyWhaleRecords : public CopyStrategyTest {
 protected:
  // Nothing but the switch is set, so a test that uses this configuration unchanged also checks
  // the defaults for the minimum notional and the cap.
  static Json on() { return Json{{"whale_monitor_enabled", true}}; }
  // This reads the stored value itself and not the normalised view of _get_whale_monitor_records,
  // so the tests see exactly what was written.
  Json records() const { return strategy->_monitor_state->get_meta("records"); }
  void store_records(Json r) { strategy->_monitor_state->set_meta("records", std::move(r)); }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    // The copy has to be a named local: items() refers to the object it is called on, and a
    // temporary would be gone before the loop ran.
    const Json stored = records();
    for (const auto& [k, v] : stored.items()) out.push_back(k);
    return out;
  }
};

// Each case admits one trade into an empty map and compares the resulting keys; a refused trade is
// dropped without an exception. With the default minimum, 500000 at 0.5 gives 250000 and is
// admitted, while 249999.99 at 1 is refused. The last case lowers the minimum to 10, which 10 at 1
// just meets.
TEST_F(CopyWhaleRecords, AdmissionTakesALargeTradeOfAValidWalletUnderItsLowerCaseAddress) {
  struct Case {
    std::string name;
    Json trade;
    Json config;
    std::optional<std::string> admitted;  // the key it is stored under
  };
  // This is REC_A in capitals. Admission has to store it under the lower-case key, or one wallet
  // could hold two records.
  const std::string upper = "0x" + std::string(39, 'A') + "1";
  const std::vector<Case> cases = {
      {"exactly the minimum notional", big_trade(REC_A, 500000, 0.5), on(), REC_A},
      {"a cent below it", big_trade(REC_A, 249999.99, 1), on(), std::nullopt},
      {"upper case with blanks", big_trade("  " + upper + " ", 500000, 0.5), on(), REC_A},
      {"numeric texts", big_trade(REC_A, "500000", "0.5"), on(), REC_A},
      {"39 hexadecimal digits", big_trade("0x" + std::string(39, 'a'), 500000, 1), on(), std::nullopt},
      {"no wallet", big_trade("", 500000, 1), on(), std::nullopt},
      {"monitor off", big_trade(REC_A, 500000, 1), Json{{"whale_monitor_enabled", false}}, std::nullopt},
      {"monitor switch absent", big_trade(REC_A, 500000, 1), Json::object(), std::nullopt},
      {"lower minimum", big_trade(REC_A, 10, 1), Json{{"whale_monitor_enabled", true}, {"whale_monitor_min_notional_usd", 10}},
       REC_A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the map for each case keeps an earlier admission from satisfying a later
    // expectation.
    store_records(Json::object());
    strategy->register_whale_monitor_candidate(c.trade, c.config);
    EXPECT_EQ(keys(), c.admitted ? std::vector<std::string>{*c.admitted} : std::vector<std::string>{});
  }

  store_records(Json::object());
  strategy->register_whale_monitor_candidate(big_trade(REC_A, 500000, 0.5), on());
  // The notional is worked out from the trade, 500000 * 0.5 = 250000, and the fraction of the
  // timestamp is gone.
  const Json summary = parse_json(R"({"market_slug": "rain", "title": "Rain?", "outcome": "Yes",
      "notional": 250000.0, "price": 0.5, "timestamp": 1699999000, "transaction_hash": "0xfeed"})");
  // On a first admission both sightings carry the clock's time, not the trade's, and both trade
  // summaries are equal. Comparing the whole record also catches a key that should not be there.
  EXPECT_EQ(records()[REC_A], (Json{{"proxy_wallet", REC_A},
                                {"tracking_source", "whale_monitor"},
                                {"status", "monitoring"},
                                {"first_seen_at", 1700000000},
                                {"last_seen_at", 1700000000},
                                {"first_seen_trade", summary},
                                {"latest_trade", summary}}));
}

TEST_F(CopyWhaleRecords, ASecondAdmissionRefreshesOnlyTheLastSightingAndKeepsEverythingElse) {
  store_records(Json::object());
  strategy->register_whale_monitor_candidate(big_trade(REC_A, 500000, 0.5), on());
  // The scan's and the whale strategy's keys written meanwhile.
  Json stored = records();
  // These three keys are not written by admission. They stand in the record so that a second
  // admission which rebuilt it from scratch would lose them and fail the test.
  stored[REC_A]["status"] = "graduated";
  stored[REC_A]["adjusted_pnl"] = 5.0;
  stored[REC_A]["first_seen_positions"] = Json::array({Json{{"slug", "x"}}});
  store_records(stored);

  // The clock moves from 1700000000 to 1700000060, so the two sightings can be told apart.
  clock.advance(60);
  Json later = big_trade(REC_A, 600000, 0.5);
  later["slug"] = "snow";
  // Without a timestamp in the trade, the summary has to fall back to the clock.
  later.erase("timestamp");
  strategy->register_whale_monitor_candidate(later, on());
  const Json record = records()[REC_A];
  EXPECT_EQ(record["first_seen_at"], 1700000000);
  EXPECT_EQ(record["last_seen_at"], 1700000060);
  EXPECT_EQ(record["status"], "graduated");
  EXPECT_EQ(record["adjusted_pnl"], 5.0);
  EXPECT_EQ(record["first_seen_positions"], stored[REC_A]["first_seen_positions"]);
  // The first trade stays "rain" although the later one is "snow"; the newer trade may replace
  // latest_trade and nothing else about the first sighting.
  EXPECT_EQ(record["first_seen_trade"]["market_slug"], "rain");
  EXPECT_EQ(record["latest_trade"]["market_slug"], "snow");
  EXPECT_EQ(record["latest_trade"]["notional"], 300000.0);
  EXPECT_EQ(record["latest_trade"]["timestamp"], 1700000060);  // none given: the admission time
}

TEST_F(CopyWhaleRecords, ATradeWhoseFiguresDoNotConvertOrAreNotFiniteWritesNothing) {
  // A record of another wallet is already there, so the key check shows both that REC_A was not
  // added and that the existing map was not emptied by the failure.
  store_records(Json{{REC_B, Json{{"status", "monitoring"}}}});
  Json stamped = big_trade(REC_A, 500000, 1);
  // Size and price are good here, so the timestamp alone must cause the exception.
  stamped["timestamp"] = "noon";
  // The figures fail in different ways: a text that is no number, a value that is NaN or infinite
  // from the start, 1e309, which is beyond the range of a double, and 1e200 * 1e200, where both
  // factors are finite and the product is not.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"size text", big_trade(REC_A, "lots", 1)},
      {"price text", big_trade(REC_A, 500000, "half")},
      {"timestamp text", stamped},
      {"size NaN", parse_json(R"({"proxyWallet": ")" + REC_A + R"(", "size": NaN, "price": 1})")},
      {"size \"nan\"", big_trade(REC_A, "nan", 1)},
      {"price Infinity", parse_json(R"({"proxyWallet": ")" + REC_A + R"(", "size": 500000, "price": Infinity})")},
      {"size 1e309", parse_json(R"({"proxyWallet": ")" + REC_A + R"(", "size": 1e309, "price": 1})")},
      {"a notional past the range", big_trade(REC_A, 1e200, 1e200)},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(strategy->register_whale_monitor_candidate(bad, on()), std::invalid_argument);
    // The exception has to come before the write, so the stored keys are the same as before the
    // call.
    EXPECT_EQ(keys(), std::vector<std::string>{REC_B});
  }
}

// REC_A is admitted into each stored map, and the keys left over show which records had to go. In
// the first case three records meet a cap of 2; REC_C, last seen at 10, is older than REC_B at 20
// and leaves. The expected lists also fix the order: a new record goes to the end of the map.
TEST_F(CopyWhaleRecords, TheCapRemovesRecordsThatHaveNotGraduatedOldestSightingFirst) {
  struct Case {
    std::string name;
    Json stored;  // before REC_A's admission at 1,700,000,000
    std::int64_t cap;
    std::vector<std::string> kept;
  };
  const Json g = "graduated";
  // The cap does not bind graduated records: with a cap of 1 and two of them stored, the new
  // record is the one that can leave, and two remain.
  const std::vector<Case> cases = {
      {"the oldest sighting leaves",
       Json{{REC_B, Json{{"last_seen_at", 20}}}, {REC_C, Json{{"last_seen_at", 10}}}}, 2, {REC_B, REC_A}},
      {"a tie: the earlier in the map leaves",
       Json{{REC_B, Json{{"last_seen_at", 10}}}, {REC_C, Json{{"last_seen_at", 10}}}}, 2, {REC_C, REC_A}},
      {"no sighting leaves before any",
       Json{{REC_B, Json{{"last_seen_at", 1}}}, {REC_C, Json{{"status", "error"}}}}, 2, {REC_B, REC_A}},
      {"graduated records stay, even the oldest",
       Json{{REC_B, Json{{"last_seen_at", 1}, {"status", g}}}, {REC_C, Json{{"last_seen_at", 5}}}}, 2, {REC_B, REC_A}},
      {"all graduated: the new record leaves at once",
       Json{{REC_B, Json{{"status", g}}}, {REC_C, Json{{"status", g}}}}, 1, {REC_B, REC_C}},
      {"cap 0", Json::object(), 0, {}},
      {"under the cap nothing leaves", Json{{REC_B, Json{{"last_seen_at", 1}}}}, 5, {REC_B, REC_A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_records(c.stored);
    Json config = on();
    config["whale_monitor_max_tracked_wallets"] = c.cap;
    strategy->register_whale_monitor_candidate(big_trade(REC_A, 500000, 1), config);
    EXPECT_EQ(keys(), c.kept);
  }
  // Without the key the cap is 100.
  Json many = Json::object();
  // The sightings run from 100 for wallet 0 to 199 for wallet 99. The admission makes 101 records,
  // so exactly one must leave, and that is wallet 0 with the oldest sighting.
  for (int i = 0; i < 100; ++i) many[records_wallet(i)] = Json{{"last_seen_at", 100 + i}};
  store_records(many);
  strategy->register_whale_monitor_candidate(big_trade(REC_A, 500000, 1), on());
  EXPECT_EQ(records().size(), 100u);
  EXPECT_FALSE(records().contains(records_wallet(0)));
  EXPECT_TRUE(records().contains(REC_A));
}

TEST_F(CopyWhaleRecords, StoredRecordsAreReadByLowerCaseAddressAndCounted) {
  const std::string upper = "0x" + std::string(39, 'B') + "2";
  store_records(parse_json(R"({"x": 1})"));
  // The first and fourth keys are the same wallet once blanks and capitals are removed, so five
  // stored entries come back as three: two merge into one and the text under "junk" is dropped.
  store_records(Json{{" " + upper, Json{{"status", "error"}, {"n", 1}}},
                     {REC_A, Json{{"status", ""}}},
                     {"junk", "not a record"},
                     {REC_B, Json{{"status", "graduated"}, {"n", 2}}},
                     {REC_C, Json{{"status", "paused"}}}});
  const Json read = strategy->_get_whale_monitor_records();
  EXPECT_EQ(read, (Json{{REC_B, Json{{"status", "graduated"}, {"n", 2}}},  // the later one, in the first one's place
                        {REC_A, Json{{"status", ""}}},
                        {REC_C, Json{{"status", "paused"}}}}));
  // The empty status and "paused" both count as monitoring, which makes 2. The error count is 0
  // because the entry with status "error" was replaced by the later, graduated one of the same
  // wallet.
  EXPECT_EQ(CopyTradingStrategy::_summarize_whale_monitor_records(read),
            (Json{{"monitoring_count", 2}, {"graduated_count", 1}, {"error_count", 0}}));
  EXPECT_EQ(CopyTradingStrategy::_summarize_whale_monitor_records(Json::object()),
            (Json{{"monitoring_count", 0}, {"graduated_count", 0}, {"error_count", 0}}));
  // A stored value that is no map, be it null, a list or a text, reads as an empty map and does
  // not throw.
  for (const Json& stored : {Json(), Json::array({1}), Json("x")}) {
    store_records(stored);
    EXPECT_EQ(strategy->_get_whale_monitor_records(), Json::object());
  }
}

TEST_F(CopyWhaleRecords, DeleteRemovesTheRecordAndItsFollowedEntriesWhateverTheCase) {
  store_records(Json{{REC_A, Json{{"status", "graduated"}}}, {REC_B, Json{{"status", "monitoring"}}}});
  // Two of the five items are maps that name REC_A, one of them in capitals, and both must go. The
  // bare text, the other wallet's map with its blanks and the number 7 must come back unaltered
  // and in order.
  const Json followed = Json::array({Json{{"proxy_wallet", REC_A}}, REC_A, Json{{"proxy_wallet", " " + REC_B + " "}},
                                     Json{{"proxy_wallet", "0x" + std::string(39, 'A') + "1"}}, 7});
  strategy->_state->set_meta("tracked_wallets_whale_monitor", followed);
  // The wallet is given with blanks and capitals, so the delete has to normalise its argument
  // before it looks for the lower-case key.
  const std::string typed = "  0x" + std::string(39, 'A') + "1 ";
  const Json status = platform::run_until_complete(strategy->delete_whale_monitor_record(typed));
  EXPECT_EQ(records(), (Json{{REC_B, Json{{"status", "monitoring"}}}}));
  const Json kept = Json::array({REC_A, Json{{"proxy_wallet", " " + REC_B + " "}}, 7});  // a text item stays
  EXPECT_EQ(strategy->_state->get_meta("tracked_wallets_whale_monitor"), kept);
  ASSERT_TRUE(status.contains("whale_monitor"));
  // The returned status is built after the removal: one record, the monitored REC_B, is left to
  // count.
  EXPECT_EQ(status["whale_monitor"]["monitoring_count"], 1);
  EXPECT_EQ(status["tracked_wallets_whale_monitor"], kept);

  // REC_A wallet without a record: the records stay as stored, the list is
  // written again without the wallet's entries.
  store_records(Json{{"KEEP", Json{{"status", "x"}}}});
  // The map without a proxy_wallet belongs to no wallet and has to survive the rewrite.
  strategy->_state->set_meta("tracked_wallets_whale_monitor", Json::array({Json{{"proxy_wallet", REC_C}}, Json{{"a", 1}}}));
  platform::run_until_complete(strategy->delete_whale_monitor_record(REC_C));
  EXPECT_EQ(records(), (Json{{"KEEP", Json{{"status", "x"}}}}));
  EXPECT_EQ(strategy->_state->get_meta("tracked_wallets_whale_monitor"), Json::array({Json{{"a", 1}}}));
  // REC_A followed value that is no list is left alone; a missing one becomes [].
  strategy->_state->set_meta("tracked_wallets_whale_monitor", Json{{"x", 1}});
  platform::run_until_complete(strategy->delete_whale_monitor_record(REC_C));
  EXPECT_EQ(strategy->_state->get_meta("tracked_wallets_whale_monitor"), (Json{{"x", 1}}));
  strategy->_state->set_meta("tracked_wallets_whale_monitor", nullptr);
  platform::run_until_complete(strategy->delete_whale_monitor_record(REC_C));
  EXPECT_EQ(strategy->_state->get_meta("tracked_wallets_whale_monitor"), Json::array());
}

TEST_F(CopyWhaleRecords, ClearEmptiesTheMonitorAndItsFollowedWallets) {
  store_records(Json{{REC_A, Json{{"status", "graduated"}}}});
  // The state to be cleared lies in several places: the stored records, scan time and mark, the
  // followed list, and the scan time held in memory. Each is filled first, so that a forgotten one
  // shows.
  strategy->_monitor_state->set_meta("last_scan_at", 1699990000);
  strategy->_monitor_state->mark("cooldown");
  strategy->_state->set_meta("tracked_wallets_whale_monitor", Json::array({Json{{"proxy_wallet", REC_A}}}));
  // This list belongs to another source of wallets and is the counter-check: clearing the monitor
  // must leave it alone.
  strategy->_state->set_meta("tracked_wallets_auto", Json::array({REC_B}));
  strategy->_last_whale_monitor_scan_at = 1699990000;
  const Json status = platform::run_until_complete(strategy->clear_whale_monitor());
  EXPECT_EQ(records(), Json::object());
  EXPECT_TRUE(strategy->_monitor_state->get_meta("last_scan_at").is_null());
  EXPECT_FALSE(strategy->_monitor_state->marked_at("cooldown").has_value());
  EXPECT_EQ(strategy->_state->get_meta("tracked_wallets_whale_monitor"), Json::array());
  EXPECT_EQ(strategy->_state->get_meta("tracked_wallets_auto"), Json::array({REC_B}));
  // The periodic check goes by this value in memory and not by the stored one. With it empty, the
  // next check counts as due.
  EXPECT_FALSE(strategy->_last_whale_monitor_scan_at.has_value());
  EXPECT_EQ(status["whale_monitor"], (Json{{"last_scan_at", nullptr},
                                           {"records", Json::array()},
                                           {"monitoring_count", 0},
                                           {"graduated_count", 0},
                                           {"error_count", 0}}));
}

}  // namespace
}  // namespace quillmoor::app::strategies
