// The statistics of the hand-added wallets against a fake wallet-data peer:
// which wallets, the entry of a wallet that passes, fails or is missing from
// the leaderboard, the lookup's row limit, a failed collection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state/state.hpp"
#include "app/strategies/copy_scan_test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;

// Checks the collection end to end: a test sets the answers of the fake peer, refresh() writes the
// list of wallets into the configuration and runs the public method, and the result is read back
// from the stored map. refresh() expects ok on each run, a failed one included, so failures show
// in the warnings and the unchanged map. Recorded requests and board questions pile up over a
// test, which is why some checks count from a mark taken before.
class CopyManualStats : public CopyScanTest {
 protected:
  Json stats() const { return strategy->_state->get_meta("tracked_wallets_manual_stats"); }
  void refresh(Json manual, Json config = base_config()) {
    config["tracked_wallets_manual"] = std::move(manual);
    service.runtime_config = config;
    EXPECT_EQ(run(strategy->refresh_manual_wallet_stats()), (Json{{"ok", true}}));
  }
  std::vector<std::string> warnings() const {
    Texts out;
    for (const auto& l : lines())
      if (l.rfind("WARNING ", 0) == 0) out.push_back(l);
    return out;
  }
};

TEST_F(CopyManualStats, NoManualWalletStoresAnEmptyMapWithoutARequest) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"empty list", Json::array()},
      {"blanks and empty wallets", Json::array({"  ", Json{{"proxy_wallet", ""}}, Json::object()})},
      {"items of other kinds", Json::array({7, nullptr, Json::array()})},
  };
  for (const auto& [name, manual] : cases) {
    SCOPED_TRACE(name);
    // An old entry in the map shows that the empty result is written and not just left over.
    strategy->_state->set_meta("tracked_wallets_manual_stats", Json{{"old", 1}});
    refresh(manual);
    EXPECT_EQ(stats(), Json::object());
  }
  // A missing key counts as an empty list.
  Json config = base_config();
  config.erase("tracked_wallets_manual");
  service.runtime_config = config;
  run(strategy->refresh_manual_wallet_stats());
  EXPECT_EQ(stats(), Json::object());
  EXPECT_TRUE(data.requests().empty());
}

TEST_F(CopyManualStats, EachWalletOnceWithItsGateReasonOrTheCollectedNote) {
  const std::string pass = wallet_n(1), fail = wallet_n(2), missing = wallet_n(3);
  std::string upper = pass;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper-casing also changed the second character; the lower-case x goes back there, so the
  // spelling differs just in the case of the digits.
  upper[1] = 'x';
  passing(pass);
  board(pass + " OVERALL/ALL", Json::array({Json{{"proxyWallet", pass}, {"pnl", 2000000}, {"vol", 10000000},
                                                 {"category", "SPORTS"}}}));
  WalletData losing_data;
  losing_data.traded = Json{{"traded", 2000}};
  // 30 gains among 100 closed positions, the source of the 0.3 profit ratio below.
  losing_data.closed = closed_list(100, 30);
  // A gain of 50 on an initial 200 gives the open_pnl_pct of 25 below.
  losing_data.open = Json::array({Json{{"cashPnl", 50}, {"initialValue", 200}}});
  set_wallet(fail, losing_data);
  board(fail + " OVERALL/ALL", Json::array({board_row(fail, 2000000, 10000000)}));
  // This wallet gets the same data as the passing one but no leaderboard row, so the difference in
  // its entry comes from the missing row alone.
  passing(missing);

  // The passing wallet stands here in three spellings: in other case, padded with blanks, and as
  // an object. They must fold into one entry, and the 5 must be skipped.
  refresh(Json::array({missing, upper, " " + pass + " ", Json{{"proxy_wallet", pass}}, fail, 5}));
  const Json s = stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The keys come in the order of the wallet numbers, although the list names number 3 first.
  EXPECT_EQ(keys, (std::vector<std::string>{pass, fail, missing}));

  ASSERT_TRUE(s.contains(pass));
  const Json& p = s[pass];
  std::vector<std::string> entry_keys;
  for (const auto& [k, v] : p.items()) entry_keys.push_back(k);
  // The order matters here: the fixed fields first, then the record's figures, and the category
  // last because it is set after them.
  EXPECT_EQ(entry_keys, (std::vector<std::string>{
                            "proxy_wallet", "tracking_source", "tracking_note", "reason", "leaderboard_found",
                            "trade_count", "adjusted_pnl", "realized_pnl", "leaderboard_pnl", "leaderboard_volume",
                            "redeemable_cash_pnl", "open_pnl", "open_pnl_pct", "honesty_adjusted_pnl",
                            "honesty_ratio", "profit_ratio", "capital_efficiency_ratio", "positive_closed",
                            "closed_count", "redeemable_count", "quality_gate_pass", "leaderboard_category"}));
  EXPECT_EQ(p["tracking_source"], "manual");
  EXPECT_EQ(p["tracking_note"], "Manually added");
  // Worked from the data: 70 gains in 100 closed positions make the 70% win rate, and a profit of
  // 2,000,000 on a volume of 10,000,000 makes the 20% capital efficiency.
  EXPECT_EQ(p["reason"], "Adj PnL: $2,000,000 (LB: $2,000,000 + R: $0) | Open PnL: $0 | Open PnL %: 0.00% | "
                         "Honesty: 1.00 | Win Rate: 70% (70/100) | Capital Efficiency: 20.00% | "
                         "Pass: win-rate+capital-efficiency+honesty+open-pnl | Trades: 2000");
  EXPECT_EQ(p["leaderboard_found"], true);
  EXPECT_EQ(p["leaderboard_category"], "SPORTS");

  ASSERT_TRUE(s.contains(fail));
  const Json& f = s[fail];
  EXPECT_EQ(f["reason"], "Manually tracked wallet stats collected.");
  EXPECT_TRUE(f["quality_gate_pass"].is_null());
  EXPECT_EQ(f["open_pnl"], 50.0);
  EXPECT_EQ(f["open_pnl_pct"], 25.0);
  EXPECT_EQ(f["honesty_adjusted_pnl"], f["adjusted_pnl"]);  // open profit not added
  EXPECT_EQ(f["honesty_ratio"], 1.0);
  EXPECT_EQ(f["profit_ratio"], 0.3);
  EXPECT_EQ(f["positive_closed"], 30);
  EXPECT_EQ(f["closed_count"], 100);
  EXPECT_EQ(f["leaderboard_category"], "OVERALL");

  ASSERT_TRUE(s.contains(missing));
  const Json& m = s[missing];
  EXPECT_EQ(m["leaderboard_found"], false);
  EXPECT_FALSE(m.contains("leaderboard_category"));
  EXPECT_EQ(m["leaderboard_pnl"], 0.0);
  EXPECT_EQ(m["honesty_ratio"], 0.0);
  // Without a row the volume is 0, and the ratio is expected to be 0 as well, not a failed
  // division.
  EXPECT_EQ(m["capital_efficiency_ratio"], 0.0);
  EXPECT_EQ(m["reason"], "Manually tracked wallet stats collected.");

  // Four reads per wallet, the open positions by current value.
  for (const auto& r : data.requests()) {
    if (r.path == "/positions" && query_param(r, "redeemable") == "false") {
      EXPECT_EQ(r.query_params, (QueryParams{{"user", query_param(r, "user")}, {"limit", "100"},
                                             {"sortBy", "CURRENT"}, {"sortDirection", "DESC"},
                                             {"redeemable", "false"}, {"mergeable", "false"}}));
    }
  }
  for (const auto& w : {pass, fail, missing}) {
    // One read per wallet shows that the spellings were folded before the requests, not after.
    std::size_t traded = 0;
    for (const auto& r : data.requests())
      if (r.path == "/traded" && query_param(r, "user") == w) ++traded;
    EXPECT_EQ(traded, 1u);
  }

  // A wallet taken off the list loses its entry at the next collection.
  refresh(Json::array({fail}));
  keys.clear();
  const Json after = stats();
  for (const auto& [k, v] : after.items()) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{fail});
}

TEST_F(CopyManualStats, TheLookupReadsAtLeastFiveHundredRows) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {100, "500"}, {800, "800"}, {Json(), "500"}};  // null: the key removed (fallback 50)
  for (const auto& [max_wallets, limit] : cases) {
    SCOPED_TRACE(limit);
    Json config = base_config();
    config["discovery_leaderboard_category"] = "CRYPTO";
    if (max_wallets.is_null()) {
      config.erase("discovery_max_wallets");
    } else {
      config["discovery_max_wallets"] = max_wallets;
    }
    // Earlier cases have asked boards too, so this case's questions start at this index.
    const std::size_t before = boards_asked().size();
    refresh(Json::array({wallet_n(1)}), config);
    const Texts asked = boards_asked();
    // Two boards are asked: the configured category's and the overall one, both with the same
    // limit.
    ASSERT_EQ(asked.size(), before + 2);
    EXPECT_EQ(asked[before], "CRYPTO/MONTH " + limit);
    EXPECT_EQ(asked[before + 1], "OVERALL/MONTH " + limit);
  }
}

TEST_F(CopyManualStats, AFailureOnOneWalletKeepsTheWholePreviousMapWithOneWarning) {
  const std::string server_error = failure_text(json("{}", 500));
  const std::string failing = wallet_n(2);
  WalletData broken;
  broken.open_answer = json("{}", 500);
  WalletData past_range;  // finite answers whose sum is not
  past_range.traded = Json{{"traded", 2000}};
  past_range.closed = closed_list(100, 70);
  // Each value fits a double, whose largest is about 1.8e308, but their sum of 2e308 does not and
  // becomes infinite.
  past_range.redeemable = Json::array({Json{{"cashPnl", 1e308}}, Json{{"cashPnl", 1e308}}});
  WalletData tiny_volume = WalletData();
  tiny_volume.traded = Json{{"traded", 2000}};
  tiny_volume.closed = closed_list(100, 70);
  struct Case {
    std::string name;
    WalletData wallet;
    Json board_rows;  // its direct leaderboard answer
    std::string warning;
  };
  // The last case's volume of 1e-320 is tiny but not 0, so a check for zero volume does not catch
  // it, and 2e6 divided by it overflows to infinity.
  const std::vector<Case> cases = {
      {"a 500 on its open positions", broken, Json::array(), server_error},
      {"a sum past the range of a number", past_range, Json::array(),
       "adjusted_pnl is not a finite number"},
      {"a ratio past the range of a number", tiny_volume, Json::array({board_row(failing, 2e6, 1e-320)}),
       "capital_efficiency_ratio is not a finite number"},
  };
  // Good wallets on both sides of the failing one: the first is collected before the error, the
  // third would come after it.
  passing(wallet_n(1));
  passing(wallet_n(3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json previous = Json{{"old", Json{{"proxy_wallet", "old"}}}};
    strategy->_state->set_meta("tracked_wallets_manual_stats", previous);
    set_wallet(failing, c.wallet);
    board(failing + " OVERALL/ALL", c.board_rows);
    logs.clear();
    const std::size_t third_before = asked_about(wallet_n(3));
    refresh(Json::array({wallet_n(1), failing, wallet_n(3)}));
    // The first wallet's finished entry is not stored either: the map changes as a whole or not at
    // all.
    EXPECT_EQ(stats(), previous);
    EXPECT_EQ(warnings(), Texts{"WARNING Failed to refresh manual wallet stats: " + c.warning});
    // Its two direct questions: the collection ended at the second wallet.
    EXPECT_EQ(asked_about(wallet_n(3)) - third_before, 2u);
  }
}

}  // namespace
}  // namespace quillmoor::app::strategies
