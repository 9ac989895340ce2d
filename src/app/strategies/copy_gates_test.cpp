// The wallet quality gates: thresholds per mode, each gate's boundary, the
// statistics record and the reason text.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using S = CopyTradingStrategy;
using Positions = std::vector<Json>;

// The runtime configuration as the service builds it from the settings'
// defaults (every settings key present).
Json settings_config() {
  Settings settings;
  Json config = Json::object();
  for (const auto& key : Settings::keys()) config[std::string(key.name)] = settings.get(key.name).value();
  return config;
}

// n closed positions, the first `wins` of them profitable.
Positions closed(int n, int wins) {
  Positions out;
  // Wins come first, so the share is easy to set: closed(20, 13) gives 13 / 20 = 0.65.
  for (int i = 0; i < n; ++i) out.push_back(Json{{"realizedPnl", i < wins ? 10.0 : -10.0}});
  return out;
}

// Returns the keys in the object's own iteration order, which lets a test pin down the order of a
// record and not just its content.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, v] : object.items()) out.push_back(key);
  return out;
}

TEST(CopyGates, ThresholdsPerModeWithEachModesFallbacks) {
  const Json empty = Json::object();
  // Comparing whole objects also catches a missing or an additional key, not just a wrong
  // threshold.
  EXPECT_EQ(S::_wallet_gate_config(empty, "discovery"),
            (Json{{"min_total_pnl", 1000000.0},
                  {"min_trade_count", 12},
                  {"min_positive_ratio", 0.55},
                  {"min_capital_efficiency_ratio", 0.0},
                  {"min_honesty_ratio", 0.0},
                  {"min_open_pnl_pct", 0.0},
                  {"leaderboard_time_period", "MONTH"},
                  {"leaderboard_category", "MIX"},
                  {"scan_limit", 50}}));
  // Against discovery, the fallbacks differ in the open-profit minimum of -100, the OVERALL
  // category and the absence of scan_limit.
  EXPECT_EQ(S::_wallet_gate_config(empty, "whale_monitor"),
            (Json{{"min_total_pnl", 1000000.0},
                  {"min_trade_count", 12},
                  {"min_positive_ratio", 0.55},
                  {"min_capital_efficiency_ratio", 0.0},
                  {"min_honesty_ratio", 0.0},
                  {"min_open_pnl_pct", -100.0},
                  {"leaderboard_time_period", "MONTH"},
                  {"leaderboard_category", "OVERALL"}}));

  Json config = settings_config();
  // Values other than the fallbacks, so the checks below can show that discovery reads these two
  // settings and whale_monitor does not.
  config["discovery_leaderboard_category"] = "SPORTS";
  config["discovery_leaderboard_time_period"] = "WEEK";
  const Json discovery = S::_wallet_gate_config(config, "discovery");
  EXPECT_EQ(discovery["min_total_pnl"], 1000000.0);
  // The fallback in the code is 12, so 1000 proves that the value came from the settings.
  EXPECT_EQ(discovery["min_trade_count"], 1000);
  EXPECT_EQ(discovery["min_positive_ratio"], 0.65);
  EXPECT_EQ(discovery["min_capital_efficiency_ratio"], 0.03);
  EXPECT_EQ(discovery["min_honesty_ratio"], 0.8);
  EXPECT_EQ(discovery["leaderboard_category"], "SPORTS");
  EXPECT_EQ(discovery["leaderboard_time_period"], "WEEK");
  EXPECT_EQ(discovery["scan_limit"], 100);
  // Any mode but "whale_monitor" reads the discovery column.
  EXPECT_EQ(S::_wallet_gate_config(config, "manual"), discovery);
  const Json whale = S::_wallet_gate_config(config, "whale_monitor");
  // Differs from discovery's 1000000, which shows that the mode's own prefix was used.
  EXPECT_EQ(whale["min_total_pnl"], 100000.0);
  EXPECT_EQ(whale["min_trade_count"], 100);
  EXPECT_EQ(whale["min_open_pnl_pct"], 0.0);
  EXPECT_EQ(whale["leaderboard_category"], "OVERALL");  // whatever the settings say
  EXPECT_EQ(whale["leaderboard_time_period"], "MONTH");
  EXPECT_FALSE(whale.contains("scan_limit"));

  // The scan limit falls back to discovery_max_wallets, then 50; values convert.
  EXPECT_EQ(S::_wallet_gate_config(Json{{"discovery_max_wallets", "80"}}, "discovery")["scan_limit"], 80);
  // The scan limit wins over discovery_max_wallets when both are present, and the number 30.9 is
  // cut to 30.
  EXPECT_EQ(S::_wallet_gate_config(Json{{"discovery_scan_limit", 30.9}, {"discovery_max_wallets", 80}},
                                   "discovery")["scan_limit"],
            30);
  EXPECT_EQ(S::_wallet_gate_config(Json{{"discovery_wallet_min_total_pnl", "2.5e3"}}, "discovery")["min_total_pnl"],
            2500.0);
  // Three values that must throw: text that is no number, fractional text for an integer setting,
  // and an explicit null, which is not treated as a missing key. Compare the scan limit above,
  // where a fractional number, as opposed to text, is accepted.
  for (const Json& bad : {Json{{"discovery_wallet_min_total_pnl", "lots"}},
                          Json{{"discovery_wallet_min_trade_count", "12.5"}},
                          Json{{"discovery_wallet_min_honesty_ratio", nullptr}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(S::_wallet_gate_config(bad, "discovery"), std::invalid_argument);
  }
}

// A wallet that passes the settings' default discovery thresholds: profit
// 1,000,000 on volume 10,000,000, 65 of 100 closed positions won, 1,000
// trades; each case changes one thing.
struct Wallet {
  // 65 wins of 100 sit exactly on the 0.65 minimum, so losing a single win fails the gate.
  Positions closed_positions = closed(100, 65);
  Positions redeemable;
  double pnl = 1000000.0;
  // Capital efficiency starts at 1,000,000 / 10,000,000 = 0.1, well above the minimum of 0.03.
  double volume = 10000000.0;
  std::int64_t trades = 1000;
  // Left empty, it stands for no open positions: honesty is then 1.0 and the open percentage 0.0,
  // which just meets its minimum.
  std::optional<Positions> open;
};

TEST(CopyGates, EachGateHoldsAtItsThresholdAndFailsJustBelow) {
  const Json config = settings_config();
  struct Case {
    const char* name;
    std::function<void(Wallet&)> change;
    bool passes;
  };
  // Each change moves one gate to its edge while the others still hold. For honesty, an open loss
  // of 200,000 gives 800,000 / 1,000,000 = 0.8. That loss carries no initial value, so the open
  // percentage stays 0.0 and the open-profit gate does not interfere. For the open percentage, +10
  // and -10 cancel to exactly 0 over a basis of 100.
  const std::vector<Case> cases = {
      {"every figure at or above its threshold", [](Wallet&) {}, true},
      {"total profit exactly the minimum, from the leaderboard and the redeemable positions",
       [](Wallet& w) {
         // 999,000 + 600 + 400 + 0 = 1,000,000: the text "400" converts and the null counts as
         // nothing.
         w.pnl = 999000.0;
         w.redeemable = {Json{{"cashPnl", 600.0}}, Json{{"cashPnl", "400"}}, Json{{"cashPnl", nullptr}}};
       },
       true},
      {"one cent short of the total", [](Wallet& w) { w.pnl = 999999.99; }, false},
      {"cash_pnl of a redeemable position adds nothing",
       [](Wallet& w) {
         // The redeemable sum reads cashPnl alone, while the reader for open positions also
         // accepts cash_pnl. The total therefore stays at 999,000 and misses the minimum.
         w.pnl = 999000.0;
         w.redeemable = {Json{{"cash_pnl", 1000.0}}};
       },
       false},
      {"win rate exactly 0.65", [](Wallet& w) { w.closed_positions = closed(20, 13); }, true},
      {"win rate just below", [](Wallet& w) { w.closed_positions = closed(100, 64); }, false},
      {"no closed positions: win rate 0", [](Wallet& w) { w.closed_positions.clear(); }, false},
      {"only the first 100 of 150 count",
       [](Wallet& w) {
         w.closed_positions = closed(100, 0);
         Positions wins = closed(50, 50);
         w.closed_positions.insert(w.closed_positions.end(), wins.begin(), wins.end());
       },
       false},
      {"capital efficiency exactly 0.03",
       [](Wallet& w) {
         // 1,200,000 / 40,000,000 = 0.03. Profit is raised above the base wallet's so that the
         // total-profit gate has room to spare.
         w.pnl = 1200000.0;
         w.volume = 40000000.0;
       },
       true},
      {"capital efficiency just below",
       [](Wallet& w) {
         w.pnl = 1200000.0;
         // One more unit of volume takes the ratio just under 0.03.
         w.volume = 40000001.0;
       },
       false},
      {"no volume: capital efficiency 0", [](Wallet& w) { w.volume = 0; }, false},
      {"honesty exactly 0.8 after open losses",
       [](Wallet& w) { w.open = Positions{Json{{"cashPnl", -200000.0}, {"initialValue", 0}}}; }, true},
      {"honesty just below", [](Wallet& w) { w.open = Positions{Json{{"cashPnl", -200001.0}}}; }, false},
      {"open profit percent exactly 0",
       [](Wallet& w) { w.open = Positions{Json{{"cashPnl", 10.0}, {"initialValue", 100.0}}, Json{{"cashPnl", -10.0}}}; },
       true},
      {"open profit percent below 0",
       [](Wallet& w) { w.open = Positions{Json{{"cashPnl", -1.0}, {"initialValue", 100.0}}}; }, false},
      {"trade count exactly the minimum", [](Wallet& w) { w.trades = 1000; }, true},
      {"one trade short", [](Wallet& w) { w.trades = 999; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one change does not carry over into the next.
    Wallet w;
    c.change(w);
    const auto verdict =
        S::_check_wallet_gates("0xabc", w.closed_positions, w.redeemable, config, w.pnl, w.volume, w.trades, w.open);
    EXPECT_EQ(verdict.has_value(), c.passes);
  }
  // Leaderboard profit of 0 or less gives honesty 0: it fails against 0.8 and
  // holds once the minimum is 0.
  Json lenient = config;
  // Must lie below the profits of 0 and -5 used next, or the first gate would refuse the wallet
  // before honesty is looked at.
  lenient["discovery_wallet_min_total_pnl"] = -1000.0;
  // With so little profit or volume the efficiency is 0.0, which holds against a minimum of 0 but
  // not against 0.03.
  lenient["discovery_wallet_min_capital_efficiency_ratio"] = 0.0;
  EXPECT_FALSE(S::_check_wallet_gates("0xabc", closed(100, 65), {}, lenient, 0.0, 1.0, 1000));
  lenient["discovery_wallet_min_honesty_ratio"] = 0.0;
  const auto verdict = S::_check_wallet_gates("0xabc", closed(100, 65), {}, lenient, -5.0, 0.0, 1000);
  // ASSERT rather than EXPECT, because the next line dereferences the verdict and an empty one
  // must end the test first.
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->first["honesty_ratio"], 0.0);
}

// The same strong wallet passes under all four configurations, so the text changes with the
// thresholds alone. Under the fallbacks discovery lists open-pnl, because its minimum of 0 is
// above -100, and whale_monitor does not, because its minimum is -100.
TEST(CopyGates, PassTextNamesTheGatesAwayFromTheirNeutralThresholds) {
  const Json fallbacks = Json::object();
  struct Case {
    const char* name;
    Json config;
    const char* mode;
    const char* pass;
  } cases[] = {
      {"fallbacks, discovery", fallbacks, "discovery", "win-rate+open-pnl"},
      {"fallbacks, whale monitor", fallbacks, "whale_monitor", "win-rate"},
      {"settings, discovery", settings_config(), "discovery", "win-rate+capital-efficiency+honesty+open-pnl"},
      {"settings, whale monitor", settings_config(), "whale_monitor", "win-rate+capital-efficiency+honesty+open-pnl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The open positions are passed as nullopt explicitly, since the mode argument comes after
    // them.
    const auto verdict = S::_check_wallet_gates("0xabc", closed(100, 70), {}, c.config, 2000000.0, 10000000.0, 5000,
                                                std::nullopt, c.mode);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->first["quality_gate_pass"], c.pass);
  }
}

TEST(CopyGates, StatisticsRecordAndReasonText) {
  // The figures of the worked example: adjusted 1,234,567 (1,200,000 on the
  // board + 34,567 redeemable), open 5,000 on 40,000 (12.5 %), 60 of 100
  // won, efficiency 0.0123..., 250 trades, the fallback thresholds.
  const Positions redeemable = {Json{{"cashPnl", 34567.0}}};
  // 5,000 / 40,000 * 100 = 12.5, which the reason text prints as 12.50%.
  const Positions open = {Json{{"cashPnl", 5000.0}, {"initialValue", 40000.0}}};
  // The volume is worked out backwards from the wanted efficiency: 1,234,567 divided by (1,234,567
  // / 0.0123) comes back to 0.0123, shown as 1.23%.
  const auto verdict = S::_check_wallet_gates("0xabc", closed(100, 60), redeemable, Json::object(), 1200000.0,
                                              1234567.0 / 0.0123, 250, open);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->second,
            "Adj PnL: $1,234,567 (LB: $1,200,000 + R: $34,567) | Open PnL: $5,000 | Open PnL %: 12.50% | "
            "Honesty: 1.03 | Win Rate: 60% (60/100) | Capital Efficiency: 1.23% | Pass: win-rate+open-pnl | "
            "Trades: 250");
  const Json& stats = verdict->first;
  // Compares the key order too. quality_gate_pass stands last because it is added once the figures
  // are complete and the gates have passed.
  EXPECT_EQ(keys_of(stats),
            (std::vector<std::string>{"trade_count", "adjusted_pnl", "realized_pnl", "leaderboard_pnl",
                                      "leaderboard_volume", "redeemable_cash_pnl", "open_pnl", "open_pnl_pct",
                                      "honesty_adjusted_pnl", "honesty_ratio", "profit_ratio",
                                      "capital_efficiency_ratio", "positive_closed", "closed_count",
                                      "redeemable_count", "quality_gate_pass"}));
  EXPECT_EQ(stats["trade_count"], 250);
  EXPECT_EQ(stats["adjusted_pnl"], 1234567.0);
  EXPECT_EQ(stats["realized_pnl"], 1200000.0);
  EXPECT_EQ(stats["leaderboard_pnl"], 1200000.0);
  EXPECT_EQ(stats["redeemable_cash_pnl"], 34567.0);
  EXPECT_EQ(stats["open_pnl"], 5000.0);
  EXPECT_EQ(stats["open_pnl_pct"], 12.5);
  // 1,234,567 adjusted plus 5,000 open: the gate check includes open profit in the honesty figure.
  EXPECT_EQ(stats["honesty_adjusted_pnl"], 1239567.0);
  EXPECT_DOUBLE_EQ(stats["honesty_ratio"].get<double>(), 1239567.0 / 1200000.0);
  EXPECT_EQ(stats["profit_ratio"], 0.6);
  // Compared with a tolerance, as the volume was itself the rounded result of a division.
  EXPECT_DOUBLE_EQ(stats["capital_efficiency_ratio"].get<double>(), 0.0123);
  EXPECT_EQ(stats["positive_closed"], 60);
  EXPECT_EQ(stats["closed_count"], 100);
  EXPECT_EQ(stats["redeemable_count"], 1);

  // A negative total keeps its minus sign after the dollar sign; rounding
  // is half-even on the binary value.
  Json lenient = Json{{"discovery_wallet_min_total_pnl", -1e9}, {"discovery_wallet_min_positive_position_ratio", 0.0},
                      {"discovery_wallet_min_trade_count", 0}, {"discovery_wallet_min_open_pnl_pct", -100.0}};
  // The adjusted total is -12,344.5 - 0.5 = -12,345 exactly. The other amounts are ties that go to
  // the even neighbour: -12,344.5 prints as -12,344, -0.5 as -0 and 2.5 as 2. With no closed
  // positions, no volume and a negative leaderboard profit, the three ratios take their 0.0 branch
  // instead of dividing.
  const auto losing = S::_check_wallet_gates("0xabc", {}, {Json{{"cashPnl", -0.5}}}, lenient, -12344.5, 0.0, 3,
                                             Positions{Json{{"cashPnl", 2.5}}});
  ASSERT_TRUE(losing);
  EXPECT_EQ(losing->second,
            "Adj PnL: $-12,345 (LB: $-12,344 + R: $-0) | Open PnL: $2 | Open PnL %: 0.00% | Honesty: 0.00 | "
            "Win Rate: 0% (0/0) | Capital Efficiency: 0.00% | Pass: win-rate | Trades: 3");
}

TEST(CopyGates, FiguresThatDoNotConvertFailTheEvaluation) {
  const Json config = settings_config();
  // The redeemable sum comes before the first gate, so a bad cashPnl there throws whatever the
  // wallet's profit is.
  EXPECT_THROW(S::_check_wallet_gates("0xabc", closed(100, 65), {Json{{"cashPnl", "lots"}}}, config, 1000000.0,
                                      10000000.0, 1000),
               std::invalid_argument);
  Positions bad_closed = closed(100, 65);
  // Index 99 is the last position inside the sample of 100 and is therefore still read.
  bad_closed[99] = Json{{"realizedPnl", "abc"}};
  EXPECT_THROW(S::_check_wallet_gates("0xabc", bad_closed, {}, config, 1000000.0, 10000000.0, 1000),
               std::invalid_argument);
  // Beyond the first 100 it is never read; nor before the total-profit gate.
  bad_closed.push_back(Json{{"realizedPnl", "abc"}});
  // Replaces the bad value with a win, making 66 of 100, while the unreadable entry now sits at
  // index 100, just outside the sample.
  bad_closed[99] = Json{{"realizedPnl", 1.0}};
  EXPECT_TRUE(S::_check_wallet_gates("0xabc", bad_closed, {}, config, 1000000.0, 10000000.0, 1000));
  bad_closed[0] = Json{{"realizedPnl", "abc"}};
  // A profit of 10 fails the first gate, so the call returns a refusal before it reaches the
  // unreadable position at index 0.
  EXPECT_FALSE(S::_check_wallet_gates("0xabc", bad_closed, {}, config, 10.0, 10000000.0, 1000));
}

}  // namespace
}  // namespace quillmoor::app::strategies
