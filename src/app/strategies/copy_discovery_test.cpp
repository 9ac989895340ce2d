// Leaderboard discovery against a fake wallet-data peer with scripted boards
// per category: which wallets are asked about and chosen, the stored list,
// the idle count and its log lines, failed boards; the due test and the
// adaptive interval on the manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state/state.hpp"
#include "app/strategies/copy_scan_test_util.hpp"
#include "platform/clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;
using S = CopyTradingStrategy;

// Runs the strategy on the base configuration and reads results back from three places: the stored
// list, the requests the fake peer received and the log lines.
class CopyDiscovery : public CopyScanTest {
 protected:
  void SetUp() override {
    CopyScanTest::SetUp();
    service.runtime_config = base_config();
  }
  Json stored_auto() const { return strategy->_state->get_meta("tracked_wallets_auto"); }
  // Ten characters of the reason are enough for a six-letter category, its brackets, a space and
  // the first letter of the gate text, as in "[SPORTS] A".
  std::vector<std::string> chosen() const {
    std::vector<std::string> out;
    for (const auto& entry : stored_auto()) out.push_back(entry["proxy_wallet"].get<std::string>() + " " +
                                                          entry["reason"].get<std::string>().substr(0, 10));
    return out;
  }
  std::size_t asked(const std::string& path, const std::string& wallet) const {
    std::size_t n = 0;
    // Matches the path exactly, so "/positions" does not count the "/closed-positions" requests.
    for (const auto& r : data.requests())
      if (r.path == path && query_param(r, "user") == wallet) ++n;
    return n;
  }
  // Keeps only the INFO lines, in order, with the five-character level prefix cut off.
  Texts infos() const {
    Texts out;
    for (const auto& l : lines())
      if (l.rfind("INFO ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }
  // A passing wallet whose row shows `pnl` (and ten times that volume).
  Json row(const std::string& wallet, double pnl) {
    passing(wallet);
    // The tenfold volume is what gives the expected reason its capital efficiency of 10.00%.
    return board_row(wallet, pnl, pnl * 10);
  }
};

// Two boards hold every kind of row the scan must pass over next to wallets that qualify. The
// request counts then show how far each wallet got before it was dropped.
TEST_F(CopyDiscovery, TheBestOfEachCategoryAreChosenAndTheManualAndInvalidCostNoQuery) {
  const std::string manual = wallet_n(9), w1 = wallet_n(1), w2 = wallet_n(2), w3 = wallet_n(3);
  const std::string few = wallet_n(4), exact = wallet_n(5), empty = wallet_n(6);
  Json config = base_config();
  config["auto_track_top_wallets"] = 10;  // nine categories: two each
  std::string manual_upper = manual;
  // The changed case and the leading space mean the manual wallet matches its leaderboard row only
  // if addresses are normalized before they are compared.
  manual_upper[2] = 'A';
  config["tracked_wallets_manual"] = Json::array({Json{{"proxy_wallet", " " + manual_upper}}});
  service.runtime_config = config;
  passing(manual);
  // 999 trades here and 1000 for `exact` below sit on either side of the minimum, with the same
  // closed positions, so the trade count alone separates them.
  WalletData short_of_trades;
  short_of_trades.traded = Json{{"traded", 999}};
  short_of_trades.closed = closed_list(100, 70);
  set_wallet(few, short_of_trades);
  WalletData just_enough;
  just_enough.traded = Json{{"traded", 1000}};
  just_enough.closed = closed_list(100, 70);
  set_wallet(exact, just_enough);
  // Has trades enough but neither closed nor redeemable positions, so it is dropped after all
  // three reads and before the gates.
  WalletData nothing_closed;
  nothing_closed.traded = Json{{"traded", 5000}};
  set_wallet(empty, nothing_closed);

  // The rows to be dropped show the largest profits, 9e6 and 5e6, so any that slipped through
  // would lead the sort. w3 and w1 tie at 3e6 and fill the quota of two, which leaves w2 out.
  board("SPORTS/MONTH", Json::array({board_row(manual, 9e6, 9e7), Json{{"proxyWallet", "0x123"}, {"pnl", 9e6}},
                                     Json{{"pnl", 9e6}}, Json{{"proxyWallet", nullptr}}, row(w2, 2e6), row(w1, 3e6),
                                     board_row(few, 5e6, 5e7), board_row(empty, 5e6, 5e7), row(w3, 3e6)}));
  // w1 would come first here with 4e6, but it was chosen in SPORTS. Without it, w2 and `exact`
  // take the two places.
  board("CRYPTO/MONTH", Json::array({row(w1, 4e6), row(w2, 2e6), board_row(exact, 1e6, 1e7)}));
  run(strategy->trigger_wallet_discovery_scan());

  // Ties keep the board's order; w1 is not asked about again in CRYPTO; w2,
  // passed over in SPORTS, is judged again there.
  EXPECT_EQ(chosen(), (Texts{w1 + " [SPORTS] A", w3 + " [SPORTS] A", w2 + " [CRYPTO] A", exact + " [CRYPTO] A"}));
  const Json stored = stored_auto();
  ASSERT_EQ(stored.size(), 4u);
  const Json& first = stored[0];
  // Pins the order of the members as well as their names: the two the scan sets itself, then the
  // figures from the gate verdict.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "proxy_wallet", "reason", "trade_count", "adjusted_pnl", "realized_pnl", "leaderboard_pnl",
                      "leaderboard_volume", "redeemable_cash_pnl", "open_pnl", "open_pnl_pct", "honesty_adjusted_pnl",
                      "honesty_ratio", "profit_ratio", "capital_efficiency_ratio", "positive_closed", "closed_count",
                      "redeemable_count", "quality_gate_pass"}));
  EXPECT_EQ(first["reason"], "[SPORTS] Adj PnL: $3,000,000 (LB: $3,000,000 + R: $0) | Open PnL: $0 | "
                             "Open PnL %: 0.00% | Honesty: 1.00 | Win Rate: 70% (70/100) | "
                             "Capital Efficiency: 10.00% | Pass: win-rate+capital-efficiency+honesty+open-pnl | "
                             "Trades: 2000");

  struct Count {
    std::string wallet;
    std::size_t traded, closed, redeemable;
  };
  // w2 is read twice because it is judged on both boards, while w1, already chosen, is read once.
  // `few` stops at its trade count and so costs no position reads.
  for (const auto& c : std::vector<Count>{{manual, 1, 1, 1},  // the manual statistics' reads only
                                          {w1, 1, 1, 1}, {w2, 2, 2, 2}, {w3, 1, 1, 1},
                                          {few, 1, 0, 0}, {exact, 1, 1, 1}, {empty, 1, 1, 1}}) {
    SCOPED_TRACE(c.wallet);
    EXPECT_EQ(asked("/traded", c.wallet), c.traded);
    EXPECT_GE(asked("/closed-positions", c.wallet), c.closed);
    EXPECT_LE(asked("/closed-positions", c.wallet), c.closed * 2);  // the gateway's pages
    // Refreshing the manual wallet's statistics takes one more "/positions" read than judging a
    // candidate does.
    EXPECT_EQ(asked("/positions", c.wallet), c.redeemable + (c.wallet == manual ? 1 : 0));
  }
  EXPECT_EQ(asked("/traded", "0x123"), 0u);
  Texts boards = boards_asked();
  // Only the first nine requests are compared; they fix the order in which MIX goes through its
  // categories.
  boards.resize(9);
  EXPECT_EQ(boards, (Texts{"POLITICS/MONTH 100", "SPORTS/MONTH 100", "CRYPTO/MONTH 100", "CULTURE/MONTH 100",
                           "WEATHER/MONTH 100", "ECONOMICS/MONTH 100", "TECH/MONTH 100", "FINANCE/MONTH 100",
                           "MENTIONS/MONTH 100"}));
  // The manual wallet's statistics were refreshed with the scan.
  EXPECT_TRUE(strategy->_state->get_meta("tracked_wallets_manual_stats").contains(manual));

  const Texts info = infos();
  // One line for the start, nine for the categories, one for the refreshed list and one for the
  // result.
  ASSERT_EQ(info.size(), 12u);
  EXPECT_EQ(info[0], "CopyTradingStrategy: Starting wallet discovery scan...");
  EXPECT_EQ(info[1], "CopyTradingStrategy: Scanning POLITICS category leaderboard (MONTH)");
  EXPECT_EQ(info[9], "CopyTradingStrategy: Scanning MENTIONS category leaderboard (MONTH)");
  EXPECT_EQ(info[10], "Refreshed auto-tracked wallets. Total auto: 4");
  EXPECT_EQ(info[11], "Discovery found 4 wallet(s) \u2014 reset idle counter");
  EXPECT_EQ(strategy->_discovery_idle_scan_count, 0);
}

// The board answers without rows, which is a successful scan with no finds: the old list is
// replaced by an empty one and the idle count goes up.
TEST_F(CopyDiscovery, AScanThatFindsNothingEmptiesTheListAndCountsAnIdleScan) {
  Json config = base_config();
  config["discovery_leaderboard_category"] = "mix";  // not "MIX": one category of that name
  config["discovery_leaderboard_time_period"] = "WEEK";
  service.runtime_config = config;
  // A wallet stored beforehand makes the emptying visible; without it, an untouched list could not
  // be told from a cleared one.
  strategy->_state->set_meta("tracked_wallets_auto", Json::array({Json{{"proxy_wallet", wallet_n(1)}}}));
  strategy->_discovery_idle_scan_count = 1;
  const Json answer = run(strategy->trigger_wallet_discovery_scan());
  EXPECT_EQ(answer, (Json{{"ok", true}, {"last_discovery_wallet_scan_at", 1700000000}}));
  EXPECT_EQ(boards_asked(), Texts{"mix/WEEK 100"});
  EXPECT_EQ(stored_auto(), Json::array());
  EXPECT_EQ(infos(), (Texts{"CopyTradingStrategy: Starting wallet discovery scan...",
                            "CopyTradingStrategy: Scanning mix leaderboard (WEEK)",
                            "Refreshed auto-tracked wallets. Total auto: 0",
                            "Discovery found no wallets \u2014 idle count now 2"}));
  // Read from the state and not from the member, so this also checks that the count was saved
  // after it was raised from 1 to 2.
  EXPECT_EQ(strategy->_state->get_meta("discovery_idle_scan_count"), 2);
  EXPECT_EQ(strategy->_state->get_meta("last_discovery_wallet_scan_at"), 1700000000);
}

// Sets a partial failure against a total one. The second scan starts from the list the first one
// stored, so an unchanged list shows that the failing scan replaced nothing.
TEST_F(CopyDiscovery, AFailedBoardIsSkippedButNoBoardAtAllFailsTheScanAndKeepsTheList) {
  const std::string server_error = failure_text(json("{}", 500));
  const std::string w1 = wallet_n(1);
  board("POLITICS/MONTH", json("{}", 500));
  board("SPORTS/MONTH", Json::array({row(w1, 2e6)}));
  run(strategy->trigger_wallet_discovery_scan());
  EXPECT_EQ(chosen(), Texts{w1 + " [SPORTS] A"});
  Texts errors;
  for (const auto& l : lines())
    if (l.rfind("ERROR ", 0) == 0) errors.push_back(l);
  // Exactly one error is expected, so the categories with no scripted board must not count as
  // failures.
  EXPECT_EQ(errors, Texts{"ERROR Failed to fetch leaderboard for POLITICS: " + server_error});

  // Every board fails: the start time moves, nothing else.
  for (const auto& category : {"POLITICS", "SPORTS", "CRYPTO", "CULTURE", "WEATHER", "ECONOMICS", "TECH", "FINANCE",
                               "MENTIONS"})
    board(std::string(category) + "/MONTH", json("{}", 500));
  Json config = base_config();
  // With a manual wallet configured, a statistics refresh would show up as a request or as changed
  // statistics; the checks below require neither.
  config["tracked_wallets_manual"] = Json::array({wallet_n(7)});
  service.runtime_config = config;
  const Json stats = Json{{"kept", 1}};
  strategy->_state->set_meta("tracked_wallets_manual_stats", stats);
  strategy->_discovery_idle_scan_count = 1;
  // Moves the clock so that the failed scan's start, 1700000100, differs from the first scan's
  // 1700000000.
  clock.advance(100);
  const std::exception_ptr error = error_of(strategy->trigger_wallet_discovery_scan());
  EXPECT_EQ(gateway_testing::text_of(error), "Leaderboard unavailable for every category.");
  EXPECT_EQ(chosen(), Texts{w1 + " [SPORTS] A"});
  // A failed scan is not an idle one, so outages do not push the strategy towards its slow
  // interval.
  EXPECT_EQ(strategy->_discovery_idle_scan_count, 1);
  EXPECT_EQ(strategy->_state->get_meta("tracked_wallets_manual_stats"), stats);
  EXPECT_EQ(asked_about(wallet_n(7)), 0u);
  EXPECT_EQ(strategy->_state->get_meta("last_discovery_wallet_scan_at"), 1700000100);
}

// A figure that is not finite must end the scan with an error naming it, not enter the sort or the
// stored list.
TEST_F(CopyDiscovery, AFigureThatIsNotFiniteFailsTheScanAndKeepsTheList) {
  const std::string w = wallet_n(1);
  Json config = base_config();
  config["discovery_leaderboard_category"] = "TECH";
  service.runtime_config = config;
  const Json kept = Json::array({Json{{"proxy_wallet", wallet_n(8)}}});
  strategy->_state->set_meta("tracked_wallets_auto", kept);
  // Writes the response body by hand so that spellings such as a bare NaN or 1e309 reach the
  // parser exactly as given.
  auto row_text = [&w](const std::string& pnl, const std::string& vol) {
    return R"([{"proxyWallet": ")" + w + R"(", "pnl": )" + pnl + R"(, "vol": )" + vol + "}]";
  };
  struct Case {
    std::string name;
    std::string board;
    Json redeemable;
    std::string error;
  };
  // The first three cases fail on the row's own figures; 1e309 is beyond the largest double and
  // reads as infinity. In the last, both cashPnl values of 1e308 are finite and only their sum of
  // 2e308 overflows.
  const std::vector<Case> cases = {
      {"pnl NaN", row_text("NaN", "2e7"), Json::array(), "could not convert pnl to float: nan"},
      {"vol \"Infinity\"", row_text("2e6", "\"Infinity\""), Json::array(),
       "could not convert vol to float: 'Infinity'"},
      {"pnl 1e309", row_text("1e309", "2e7"), Json::array(), "could not convert pnl to float: inf"},
      {"a sum past the range", row_text("2e6", "2e7"),
       Json::array({Json{{"cashPnl", 1e308}}, Json{{"cashPnl", 1e308}}}), "adjusted_pnl is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalletData wallet;
    wallet.traded = Json{{"traded", 2000}};
    wallet.closed = closed_list(100, 70);
    wallet.redeemable = c.redeemable;
    set_wallet(w, wallet);
    board("TECH/MONTH", json(c.board));
    // Set again for each case, so that both a reset to 0 and a step to 2 would be noticed.
    strategy->_discovery_idle_scan_count = 1;
    const std::exception_ptr error = error_of(strategy->trigger_wallet_discovery_scan());
    // Stops the test here when nothing was thrown, since the next line needs an exception to take
    // the text from.
    ASSERT_TRUE(error);
    EXPECT_EQ(gateway_testing::text_of(error), c.error);
    EXPECT_EQ(stored_auto(), kept);
    EXPECT_EQ(strategy->_discovery_idle_scan_count, 1);
  }
}

// Needs no fixture, because the quota is a static function of its two arguments.
TEST(CopyDiscoveryQuota, RealDivisionRoundedUpAndAtLeastOne) {
  struct Case {
    std::int64_t top;
    std::size_t categories;
    std::int64_t quota;
  };
  // 25 over 9 is 2.78 and becomes 3, where whole-number division would give 2. The pair 3 and 0
  // checks that no categories are treated as one.
  for (const auto& c : std::vector<Case>{{1, 9, 1}, {9, 9, 1}, {10, 9, 2}, {25, 9, 3}, {0, 9, 1}, {-5, 1, 1},
                                         {7, 1, 7}, {3, 0, 3}}) {
    SCOPED_TRACE(std::to_string(c.top) + "/" + std::to_string(c.categories));
    EXPECT_EQ(S::_discovery_quota(c.top, c.categories), c.quota);
  }
}

// Calls the interval function directly with small configurations. They do not start from the base
// configuration, so an absent key shows the fallback written in the code.
TEST_F(CopyDiscovery, TheIntervalFollowsTheIdleCountWithItsFloors) {
  struct Case {
    std::string name;
    Json config;
    std::int64_t idle;
    double hours;
  };
  // The first case has an idle count of 5, which must have no effect while the adaptive switch is
  // off. A base of 0.3 ends at 0.5 because, used as the slow interval, it gets the slow floor.
  const std::vector<Case> cases = {
      {"adaptive off: the base", Json{{"discovery_wallet_adaptive_enabled", false}, {"discovery_wallet_interval_hours", 4.0}}, 5, 4.0},
      {"adaptive off: floored", Json{{"discovery_wallet_adaptive_enabled", false}, {"discovery_wallet_interval_hours", -1}}, 0, 0.25},
      {"adaptive off: 0 floored", Json{{"discovery_wallet_adaptive_enabled", false}, {"discovery_wallet_interval_hours", 0}}, 0, 0.25},
      {"all fallbacks: fast 1.0", Json::object(), 0, 1.0},
      {"fast floor", Json{{"discovery_wallet_fast_interval_hours", 0.1}}, 1, 0.25},
      {"idle at the threshold: slow", Json{{"discovery_wallet_slow_interval_hours", 8.0}}, 2, 8.0},
      {"slow floor", Json{{"discovery_wallet_slow_interval_hours", 0.2}}, 3, 0.5},
      {"no slow: the base", Json{{"discovery_wallet_interval_hours", 3.0}}, 2, 3.0},
      {"no slow: the base, floored", Json{{"discovery_wallet_interval_hours", 0.3}}, 2, 0.5},
      {"threshold 5", Json{{"discovery_wallet_idle_scans_to_slow", 5}}, 4, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    strategy->_discovery_idle_scan_count = c.idle;
    EXPECT_EQ(strategy->_effective_discovery_interval_hours(c.config), c.hours);
  }
}

// Drives the due test from a chosen last scan time and detects a scan by its opening log line.
TEST_F(CopyDiscovery, AScanIsDueOnceTheIntervalHasPassed) {
  // Counts over the whole log, which keeps growing, so each case compares the count before and
  // after its own call.
  auto scans = [this] {
    std::size_t n = 0;
    for (const auto& l : infos())
      if (l == "CopyTradingStrategy: Starting wallet discovery scan...") ++n;
    return n;
  };
  Json config = base_config();
  config["discovery_leaderboard_category"] = "TECH";
  service.runtime_config = config;
  // The third value is the number of seconds since the last scan. An interval of 0.0001 hours is
  // 0.36 seconds, so one second later a scan would be due but for the floor of 900 seconds.
  const std::vector<DueCase> cases = {
      {"never scanned", Json::object(), std::nullopt, true},
      {"exactly the interval", Json::object(), 4 * 3600, true},
      {"a second short", Json::object(), 4 * 3600 - 1, false},
      {"discovery off", Json{{"discovery_enabled", false}}, std::nullopt, false},
      {"discovery switch absent", Json{{"discovery_enabled", nullptr}}, std::nullopt, true},
      // Whatever the configuration holds, scans are a quarter of an hour apart at least.
      {"a fraction of a second's interval, a second later", Json{{"discovery_wallet_interval_hours", 0.0001}}, 1, false},
      {"interval 0, just scanned", Json{{"discovery_wallet_interval_hours", 0}}, 0, false},
      {"interval 0, a second short of the floor", Json{{"discovery_wallet_interval_hours", 0}}, 899, false},
      {"interval 0, at the floor", Json{{"discovery_wallet_interval_hours", 0}}, 900, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json pass_config = with_changes(config, c.changes);
    // Read afresh for each case because the clock moves on ten seconds at the end of the loop.
    const auto now = static_cast<std::int64_t>(platform::now());
    strategy->_last_discovery_wallet_scan_at = c.last ? std::optional<std::int64_t>(now - *c.last) : std::nullopt;
    const std::size_t before = scans();
    run_void(strategy->_maybe_run_discovery(pass_config));
    EXPECT_EQ(scans() - before, c.due ? 1u : 0u);
    clock.advance(10);
  }
}

}  // namespace
}  // namespace quillmoor::app::strategies
