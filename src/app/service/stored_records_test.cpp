// Stored records read at start: the paper account's records and the copy
// store's lists, as a hand may have left them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/paper_test_util.hpp"
#include "app/state/sections_test_util.hpp"
#include "app/state/test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using platform::value::parse_json;
using state_testing::files_starting;
using state_testing::read_text;
using state_testing::write_text;

// A position as the fills write it, with `changes` laid over it.
Json position(Json changes = Json::object()) {
  Json p = {{"proxy_wallet", "paper"}, {"size", 25.0},       {"avg_price", 0.4},   {"initial_value", 10.0},
            {"current_value", 10.0},   {"cash_pnl", 0.0},    {"percent_pnl", 0.0}, {"cur_price", 0.4},
            {"title", "t"},            {"slug", "m"},        {"outcome", "YES"},   {"opened_at", 1700000000.0}};
  for (auto& [key, v] : changes.items()) p[key] = v;
  return p;
}

Json closed_trade(Json changes = Json::object()) {
  Json t = {{"timestamp", 1700000000}, {"market_slug", "m"},  {"outcome", "YES"},
            {"share_size", 10.0},      {"exit_price", 0.6}, {"realized_pnl", 2.0}};
  for (auto& [key, v] : changes.items()) t[key] = v;
  return t;
}

// What the state's reader sets aside of one account, and what it keeps.
using Judged = sections_testing::ReadAccount;
Judged judge(const Json& stored) { return sections_testing::read_paper_account(stored); }

// Each figure's range follows from what is done with it: shares and prices
// are divided by (0, or at least a millionth), a cost is added before a
// division (never negative), an amount is summed and multiplied (at most
// 1e15 in size), a percent is only compared (finite). Each record that
// fails is named and taken out alone.
TEST(PaperRecordCheck, EachFigureIsHeldToTheRangeItsArithmeticNeeds) {
  const double above_most = std::nextafter(1e15, 2e15);
  const std::string range_divided = "(0, or 1e-06 to 1000000000000000.0)";
  const std::string range_cost = "(0 to 1000000000000000.0)";
  const std::string range_amount = "(-1000000000000000.0 to 1000000000000000.0)";
  struct Case {
    const char* name;
    Json changes;
    std::string why;  // empty: kept
  };
  const Case cases[] = {
      {"size at zero", {{"size", 0}}, ""},
      {"size at its least", {{"size", 1e-6}}, ""},
      {"size at its most", {{"size", 1e15}}, ""},
      {"size as number text", {{"size", "25"}}, ""},
      {"size as empty text (reads as absent)", {{"size", ""}}, ""},
      {"size below its least", {{"size", 9.99e-7}}, "its size 9.99e-07 is out of range " + range_divided},
      {"size above its most", {{"size", above_most}}, "its size 1000000000000000.1 is out of range " + range_divided},
      {"size too large for the arithmetic", {{"size", 1e308}}, "its size 1e+308 is out of range " + range_divided},
      {"size negative", {{"size", -1}}, "its size -1.0 is out of range " + range_divided},
      {"size null (a number that was not finite)", {{"size", nullptr}}, "its size is no finite number (null)"},
      {"size text of no number", {{"size", "lots"}}, "its size is no number ('lots')"},
      {"size text of no finite number", {{"size", "nan"}}, "its size is no finite number ('nan')"},
      {"size a boolean", {{"size", true}}, "its size is no number (True)"},
      {"size a list", {{"size", Json::array({1})}}, "its size is no number ([1])"},
      {"average price subnormal", {{"avg_price", 1e-310}}, "its avg_price 1e-310 is out of range " + range_divided},
      {"average price at its least", {{"avg_price", 1e-6}}, ""},
      {"cost at zero", {{"initial_value", 0.0}}, ""},
      {"cost negative", {{"initial_value", -0.01}}, "its initial_value -0.01 is out of range " + range_cost},
      {"loss at its most", {{"cash_pnl", -1e15}}, ""},
      {"loss beyond", {{"cash_pnl", -2e15}}, "its cash_pnl -2000000000000000.0 is out of range " + range_amount},
      {"percent large but finite", {{"percent_pnl", 1e300}}, ""},
      {"percent null", {{"percent_pnl", nullptr}}, "its percent_pnl is no finite number (null)"},
      {"opening time far off", {{"opened_at", 1e16}}, "its opened_at 1e+16 is out of range " + range_amount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json stored = {{"balance", 90.0},
                         {"initial_balance", 100.0},
                         {"positions", {{"edited:YES", position(c.changes)}, {"other:YES", position()}}},
                         {"closed", Json::array()}};
    const Judged judged = judge(stored);
    if (c.why.empty()) {
      EXPECT_TRUE(judged.set_aside.empty()) << judged.set_aside.front();
      EXPECT_EQ(judged.kept, stored);
    } else {
      EXPECT_EQ(judged.set_aside, std::vector<std::string>{"paper position 'edited:YES': " + c.why});
      // The neighbour loads, and everything else stays as it was.
      Json expected = stored;
      expected["positions"].erase("edited:YES");
      EXPECT_EQ(judged.kept, expected);
    }
  }
}

TEST(PaperRecordCheck, ClosedTradesTheAccountsOwnFiguresAndSectionsOfTheWrongType) {
  struct Case {
    const char* name;
    Json stored;
    std::vector<std::string> set_aside;
    Json kept;
  };
  const Json fine = closed_trade();
  const Case cases[] = {
      {"absent", Json(), {}, Json()},
      {"a list in place of the account", Json::array(), {"paper_trading: it is a list, not an object"},
       Json::object()},
      {"text in place of the account", "x", {"paper_trading: it is text, not an object"}, Json::object()},
      {"positions of the wrong type",
       {{"positions", Json::array()}, {"closed", Json::array({fine})}},
       {"paper_trading.positions: it is a list, not an object"},
       {{"positions", Json::object()}, {"closed", Json::array({fine})}}},
      {"closed trades of the wrong type",
       {{"positions", Json::object()}, {"closed", Json::object()}},
       {"paper_trading.closed: it is an object, not a list"},
       {{"positions", Json::object()}, {"closed", Json::array()}}},
      {"a position without the market or outcome its close finds it by",
       {{"positions", {{"n:YES", position()}, {"x:YES", Json{{"size", 1.0}, {"outcome", "YES"}}},
                       {"y:NO", Json{{"size", 1.0}, {"slug", "y"}}}}}},
       {"paper position 'x:YES': it misses its slug", "paper position 'y:NO': it misses its outcome"},
       {{"positions", {{"n:YES", position()}}}}},
      {"a position that is no object",
       {{"positions", {{"n:YES", 5}, {"m:YES", position()}}}},
       {"paper position 'n:YES': it is a number, not an object"},
       {{"positions", {{"m:YES", position()}}}}},
      {"closed trades: one past its range, one no object, neighbours kept",
       {{"closed", Json::array({fine, closed_trade({{"realized_pnl", 1e308}}), "x", fine})}},
       {"closed paper trade 2: its realized_pnl 1e+308 is out of range (-1000000000000000.0 to "
        "1000000000000000.0)",
        "closed paper trade 3: it is text, not an object"},
       {{"closed", Json::array({fine, fine})}}},
      {"the account's own figures",
       {{"balance", nullptr}, {"initial_balance", 100.0}, {"realized_pnl_archived", "many"}},
       {"paper_trading.balance: it is no finite number (null)",
        "paper_trading.realized_pnl_archived: it is no number ('many')"},
       {{"initial_balance", 100.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Judged judged = judge(c.stored);
    EXPECT_EQ(judged.set_aside, c.set_aside);
    EXPECT_EQ(judged.kept, c.kept) << dump_json(judged.kept);
  }
}

class StoredRecords : public service_testing::PaperTest {
 protected:
  // A new start of the service on the files as they stand, after `runtime`
  // (the text of state.runtime.json) and `copy` (of the copy store's file)
  // replaced them when given.
  void start_on(const std::optional<std::string>& runtime, const std::optional<std::string>& copy = std::nullopt) {
    service.reset();
    store.reset();
    run(StateStore::close_all());
    if (runtime) write_text("data/state.runtime.json", *runtime);
    if (copy) write_text("data/copy_trading_state.json", *copy);
    store = StateStore::open("data/state.json");
    make_service();
  }
  std::vector<std::string> kept_aside(const std::string& file) const {
    return files_starting(dir() / "data", file + ".corrupt-");
  }
  static std::string runtime_file_relative() { return (std::filesystem::path("data") / "state.runtime.json").string(); }
  std::string runtime_file() const { return (dir() / "data" / "state.runtime.json").string(); }
};

// A hand-edited figure never costs a position unnamed nor a 500 later: the
// record alone is set aside with one warning naming the file and the record,
// the file as it was is kept beside it, the neighbours load, and the market
// of the set-aside position trades again. The next start has nothing more to
// say.
TEST_F(StoredRecords, UnusableRecordsAreSetAsideAloneNamedOnceAndKeptInTheFileAside) {
  const std::string edited = R"({
    "paper_trading": {
        "balance": 70.0,
        "initial_balance": 100.0,
        "positions": {
            "big:YES": )" + dump_json(position({{"slug", "big"}, {"size", 1e308}})) +
                             R"(,
            "nan:YES": {"slug": "nan", "outcome": "YES", "size": NaN, "avg_price": 0.4, "initial_value": 10.0},
            "inf:YES": {"slug": "inf", "outcome": "YES", "size": 25.0, "avg_price": 0.4, "initial_value": 1e999},
            "kept:YES": )" + dump_json(position({{"slug", "kept"}})) +
                             R"(
        },
        "closed": []
    }
})";
  testing::NamedLogCapture logs({"app.state"});
  start_on(edited);
  const std::string aside =
      "; the file as it was is kept beside it before its next write";
  const std::string in_file = "State file " + runtime_file_relative() + ": set aside ";
  EXPECT_EQ(logs.messages(30),
            (std::vector<std::string>{
                "State file " + runtime_file_relative() + " holds 2 number(s) that are not finite; they are read as null.",
                in_file + "paper position 'big:YES': its size 1e+308 is out of range (0, or 1e-06 to "
                          "1000000000000000.0)" + aside,
                in_file + "paper position 'nan:YES': its size is no finite number (null)" + aside,
                in_file + "paper position 'inf:YES': its initial_value is no finite number (null)" + aside}));
  const Json account = service->_get_paper_account();
  EXPECT_EQ(keys_of(account["positions"]), std::vector<std::string>{"kept:YES"});
  EXPECT_EQ(account["balance"], 90.0);  // the kept position's cost alone

  // The file as it was is beside it; the file itself holds what loads.
  const auto copies = kept_aside("state.runtime.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(dir() / "data" / copies[0]), edited);
  EXPECT_EQ(keys_of(parse_json(read_text(runtime_file()))["paper_trading"]["positions"]),
            std::vector<std::string>{"kept:YES"});

  // The market of the position set aside buys again, at finite figures.
  serve_markets({service_testing::meta_market("big", {"Yes", "No"}, {"0.4", "0.6"})});
  QuillmoorAlert buy = QuillmoorAlert::from_json(Json{{"outcome", "YES"}, {"max_price", 0.5}});
  const Json fill =
      run(service->_execute_paper_trade(buy, Json{{"market_slug", "big"}, {"outcome", "YES"}, {"usd_size", 10.0}}));
  EXPECT_EQ(fill["share_size"], 20.0);
  EXPECT_EQ(store->get_meta("paper_trading")["positions"]["big:YES"]["percent_pnl"], 0.0);

  // The next start loads what was written: no warning, no second copy.
  logs.clear();
  start_on(std::nullopt);
  EXPECT_TRUE(logs.messages(30).empty()) << logs.all_text();
  EXPECT_EQ(kept_aside("state.runtime.json").size(), 1u);
}

// A section of the wrong type is kept aside with its file and named, not
// replaced unseen: the account then reads as an untouched one.
TEST_F(StoredRecords, AnAccountOfTheWrongTypeIsKeptAsideWithItsFileAndNamed) {
  testing::NamedLogCapture logs({"app.state"});
  start_on(R"({"paper_trading": []})");
  EXPECT_EQ(logs.messages(30),
            std::vector<std::string>{"State file " + runtime_file_relative() +
                                     ": set aside paper_trading: it is a list, not an object; the file as it was is "
                                     "kept beside it before its next write"});
  const auto copies = kept_aside("state.runtime.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(dir() / "data" / copies[0]), R"({"paper_trading": []})");
  EXPECT_EQ(service->_get_paper_account()["balance"], 100.0);
  EXPECT_EQ(parse_json(read_text(runtime_file()))["paper_trading"], Json::object());
}

// A copy-store list of the wrong type warns once, at the start, and is set
// aside; every read of the configuration after it is quiet and shows the
// other lists.
TEST_F(StoredRecords, ACopyStoreFieldOfTheWrongTypeWarnsOnceAndIsSetAside) {
  const std::string wallet = "0x" + std::string(40, 'a');
  const std::string copy = R"({"timestamps": {}, "managed_positions": {}, "meta": {"tracked_wallets_auto": "x",
      "tracked_wallets_manual": [")" + wallet + R"("], "tracked_wallets_manual_stats": 7}})";
  testing::NamedLogCapture logs({"app.state"});
  start_on(std::nullopt, copy);
  const std::string in_file = "State file " + StrategyStateStore::path_for("copy_trading").string() + ": set aside ";
  const std::string aside = "; the file as it was is kept beside it before its next write";
  EXPECT_EQ(logs.messages(30), (std::vector<std::string>{
                                   in_file + "tracked_wallets_manual_stats: it is a number, not an object" + aside,
                                   in_file + "tracked_wallets_auto: it is text, not a list" + aside}));
  logs.clear();
  for (int read = 0; read < 2; ++read) {
    const Json config = service->get_runtime_config();
    EXPECT_EQ(config["tracked_wallets_manual"], Json::array({wallet}));
    EXPECT_EQ(config["tracked_wallets_combined"].size(), 1u);
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.all_text();
  const auto copies = kept_aside("copy_trading_state.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(dir() / "data" / copies[0]), copy);
}

// At the edges of the ranges every figure a fill derives stays finite: the
// most shares at no cost, the least average price, then a buy of a
// millionth of a dollar at the smallest tick and a sell of all at 1.
TEST_F(StoredRecords, AtTheEdgesOfTheRangesEveryFigureAFillDerivesIsFinite) {
  store->set_meta("paper_trading",
                  Json{{"balance", 100.0},
                       {"initial_balance", 100.0},
                       {"positions", {{"edge:YES", position({{"slug", "edge"}, {"size", 1e15}, {"initial_value", 0.0},
                                                              {"avg_price", 1e-6}, {"cash_pnl", -1e15}})}}},
                       {"closed", Json::array()}});
  start_on(std::nullopt);
  ASSERT_TRUE(service->_get_paper_account()["positions"].contains("edge:YES"));
  const Json details = {{"market_slug", "edge"}, {"outcome", "YES"}, {"usd_size", 1e-6}};
  run(service->_execute_paper_trade(QuillmoorAlert::from_json(Json{{"outcome", "YES"}, {"max_price", 0.0001}}),
                                    details));
  QuillmoorAlert sell = QuillmoorAlert::from_json(
      Json{{"outcome", "YES"}, {"trade_side", "SELL"}, {"share_size", 2e15}, {"max_price", 1.0}});
  const Json sold = run(service->_execute_paper_trade(sell, details));
  EXPECT_FALSE(platform::value::find_non_finite(sold));
  const Json account = service->_get_paper_account();
  EXPECT_FALSE(platform::value::find_non_finite(account)) << dump_json(account);
  EXPECT_TRUE(std::isfinite(account["balance"].get<double>()));
  // What was written loads again, nothing set aside.
  EXPECT_TRUE(judge(store->get_meta("paper_trading")).set_aside.empty());
}

}  // namespace
}  // namespace quillmoor::app
