// The copy strategy's leaderboard and profile queries against fake
// wallet-data and metadata services on loopback: one board, one wallet's
// row, the lookup's requests and which entry wins, the profile name.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/strategies/copy_test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;
using platform::testing::RecordedRequest;
using platform::value::parse_json;

// The value of a recorded query parameter ("" when absent).
std::string param(const RecordedRequest& r, const std::string& name) {
  // An absent parameter and an empty one look the same here, so a request with an empty user is
  // treated as a board query.
  for (const auto& [key, v] : r.query_params)
    if (key == name) return v;
  return "";
}

// Each test scripts answers by key, runs a query, then compares the requests it caused through
// asked(). The fake service's handler and script() share answers_, so both take mu_.
class CopyLeaderboard : public CopyStrategyTest {
 protected:
  void SetUp() override {
    CopyStrategyTest::SetUp();
    // Leaderboard requests are answered by "<user> <category>/<period>" for a
    // question about one wallet, else by "<category>/<period>"; [] when
    // nothing is scripted.
    data.set_handler([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = answers_.find(key_of(r));
      return it == answers_.end() ? json("[]") : it->second;
    });
  }
  // Replaces the whole script, so answers of an earlier case cannot leak into the next one.
  void script(std::map<std::string, FakeResponse> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  // The wallet stands in the key exactly as it was sent, for example "0xa OVERALL/MONTH" against
  // "OVERALL/MONTH" for the board.
  static std::string key_of(const RecordedRequest& r) {
    const std::string board = param(r, "category") + "/" + param(r, "timePeriod");
    const std::string user = param(r, "user");
    return user.empty() ? board : user + " " + board;
  }
  // The leaderboard requests since the last call: "<key> <orderBy> <limit>",
  // after checking that each carries exactly its parameters, in order.
  Texts asked() {
    // Reading uses up the requests: a case that skipped this call would pass its requests on to
    // the next one's comparison.
    Texts out;
    for (const auto& r : new_requests("/v1/leaderboard")) {
      std::vector<std::string> names;
      for (const auto& [name, v] : r.query_params) names.push_back(name);
      // Only a question about one wallet may carry user, and it must come last.
      const bool direct = !param(r, "user").empty();
      EXPECT_EQ(names, direct ? (Texts{"category", "timePeriod", "orderBy", "limit", "user"})
                              : (Texts{"category", "timePeriod", "orderBy", "limit"}));
      out.push_back(key_of(r) + " " + param(r, "orderBy") + " " + param(r, "limit"));
    }
    return out;
  }

  // Guards answers_, which the handler reads while a query is running.
  std::mutex mu_;
  std::map<std::string, FakeResponse> answers_;
};

// Separates a failed query, an empty optional with one error line, from an answer of unexpected
// shape, which comes back unexamined and without a log line.
TEST_F(CopyLeaderboard, OneBoardIsTheAnswerAsItCameOrNoneWhenTheQueryFailed) {
  // The expected error texts come from a helper given the same kind of answer, so the cases pin
  // the line's prefix and its use of the error's text.
  const std::string server_text = failure_text(json("{}", 500));
  const std::string missing_text = failure_text(json("{}", 404));
  const std::string redirect_text = failure_text(FakeResponse::redirect(data.url("/elsewhere")));
  const std::string decode_text = failure_text(FakeResponse::text("rows"));
  struct Case {
    std::string name;
    FakeResponse answer;
    // Empty for a failed query; an object without data expects an empty array instead.
    std::optional<Json> board;
    Texts lines;
  };
  const std::vector<Case> cases = {
      {"an array", json(R"([{"proxyWallet": "0xa"}, 3])"), parse_json(R"([{"proxyWallet": "0xa"}, 3])"), {}},
      {"an object's data", json(R"({"data": [{"pnl": 1}]})"), parse_json(R"([{"pnl": 1}])"), {}},
      {"an object without data", json(R"({"rows": [1]})"), Json::array(), {}},
      {"a data member of another shape, not examined", json(R"({"data": 5})"), Json(5), {}},
      {"500", json("{}", 500), std::nullopt, {"ERROR Failed to fetch leaderboard for SPORTS: " + server_text}},
      {"404", json("{}", 404), std::nullopt, {"ERROR Failed to fetch leaderboard for SPORTS: " + missing_text}},
      {"302, not followed",
       FakeResponse::redirect(data.url("/elsewhere")),
       std::nullopt,
       {"ERROR Failed to fetch leaderboard for SPORTS: " + redirect_text}},
      {"no JSON", FakeResponse::text("rows"), std::nullopt, {"ERROR Failed to fetch leaderboard for SPORTS: " + decode_text}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"SPORTS/WEEK", c.answer}});
    // Dropping the earlier lines makes the comparison below cover this case alone.
    logs.clear();
    EXPECT_EQ(run(strategy->_fetch_leaderboard_candidates(25, "SPORTS", "WEEK", "PNL")), c.board);
    // One request in each case, the failing ones included, shows that a failure is not retried.
    EXPECT_EQ(asked(), (Texts{"SPORTS/WEEK PNL 25"}));
    EXPECT_EQ(lines(), c.lines);
  }
  // The defaults: OVERALL, ALL, VOL.
  run(strategy->_fetch_leaderboard_candidates(10));
  EXPECT_EQ(asked(), (Texts{"OVERALL/ALL VOL 10"}));
  // The redirect target was never requested, so the 302 was reported as a failure and not
  // followed.
  EXPECT_EQ(count("/elsewhere"), 0u);
}

// Covers the match by either address member, the fallback to a lone row, and the failures that end
// in one debug line and no row.
TEST_F(CopyLeaderboard, OneWalletsRowIsItsOwnElseTheOnlyRow) {
  const std::string server_text = failure_text(json("{}", 500));
  const std::string decode_text = failure_text(FakeResponse::text("rows"));
  // The log must show the masked wallet, not W itself.
  const std::string debug = "DEBUG Failed direct leaderboard lookup for " + MASKED + " (OVERALL/ALL): ";
  struct Case {
    std::string name;
    std::string wallet;
    FakeResponse answer;
    std::optional<Json> row;
    Texts lines;
  };
  // The lone row 0x1 is accepted for W but not for a wallet of blanks, and with two foreign rows
  // nothing is taken. The row that is no object raises while picking, yet still ends as a debug
  // line.
  const std::vector<Case> cases = {
      {"the wallet's row, matched trimmed and in any case",
       W,
       json(R"([{"proxyWallet": "0x1", "pnl": 1}, {"proxyWallet": " 0XABC0000000000000000000000000000000000001 ", "pnl": 2}])"),
       parse_json(R"({"proxyWallet": " 0XABC0000000000000000000000000000000000001 ", "pnl": 2})"),
       {}},
      {"by user when proxyWallet is empty",
       W,
       json(R"({"data": [{"proxyWallet": "", "user": "0xabc0000000000000000000000000000000000001", "pnl": 3}]})"),
       parse_json(R"({"proxyWallet": "", "user": "0xabc0000000000000000000000000000000000001", "pnl": 3})"),
       {}},
      {"the only row, though another wallet's",
       W,
       json(R"([{"proxyWallet": "0x1", "pnl": 4}])"),
       parse_json(R"({"proxyWallet": "0x1", "pnl": 4})"),
       {}},
      {"the only row is not taken for a blank wallet", "  ", json(R"([{"proxyWallet": "0x1"}])"), std::nullopt, {}},
      {"two rows, neither the wallet's", W, json(R"([{"proxyWallet": "0x1"}, {"user": "0x2"}])"), std::nullopt, {}},
      {"an object without data", W, json(R"({"rows": []})"), std::nullopt, {}},
      {"rows that are no list", W, json(R"({"data": "none"})"), std::nullopt, {}},
      {"a row that is no object", W, json(R"(["0x1"])"), std::nullopt,
       {debug + "Expected a leaderboard row object, got string"}},
      {"500", W, json("{}", 500), std::nullopt, {debug + server_text}},
      {"no JSON", W, FakeResponse::text("rows"), std::nullopt, {debug + decode_text}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blank wallet's two spaces are not an empty parameter, so its request is still keyed as a
    // question about one wallet.
    script({{c.wallet + " OVERALL/ALL", c.answer}});
    logs.clear();
    // With the other arguments left out the question is OVERALL, ALL, ordered by PNL; the board
    // query above defaults to VOL.
    EXPECT_EQ(run(strategy->_fetch_wallet_leaderboard_entry(c.wallet)), c.row);
    EXPECT_EQ(asked(), (Texts{c.wallet + " OVERALL/ALL PNL 100"}));
    EXPECT_EQ(lines(), c.lines);
  }
}

// Checks the exact order of requests as well as the entries, since that order decides which of
// several rows for a wallet is kept.
TEST_F(CopyLeaderboard, LookupAsksDirectlyThenEveryBoardThenOverallAndKeepsTheFirstEntry) {
  const Json mix_month = {{"discovery_leaderboard_category", "MIX"},
                          {"discovery_leaderboard_time_period", "MONTH"},
                          {"discovery_scan_limit", 100}};
  // The nine categories are written out instead of taken from mix_categories(), so a change to
  // that list or its order shows up as a failure here.
  auto boards = [](const std::string& period, const std::string& limit) {
    Texts out;
    for (const char* c : {"POLITICS", "SPORTS", "CRYPTO", "CULTURE", "WEATHER", "ECONOMICS", "TECH", "FINANCE",
                          "MENTIONS"})
      out.push_back(std::string(c) + "/" + period + " PNL " + limit);
    return out;
  };
  auto join = [](Texts a, const Texts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    Json config;
    std::vector<std::string> wallets;
    // Both none and 0 leave the limit to the settings.
    std::optional<std::int64_t> limit_override;
    std::string mode;
    std::map<std::string, FakeResponse> answers;
    // Direct questions show a limit of 100 throughout; only the board requests follow the override
    // or the settings.
    Texts requests;
    // JSON text of the expected entries; only those from direct answers carry
    // leaderboard_time_period.
    const char* result;
  };
  // In the first case 0xa keeps its direct pnl of 10 although POLITICS offers 999. For 0xc a 500
  // is followed by a lone foreign row, accepted under that row's category CRYPTO. 0xb has no
  // direct answer and takes POLITICS over SPORTS. All three then have entries, so no overall board
  // follows: 5 questions and 9 boards.
  const std::vector<Case> cases = {
      {"MIX and MONTH: the first direct question that gives a row wins, then the nine boards",
       mix_month,
       {"0xa", "0xb", "0xc"},
       500,
       "discovery",
       {{"0xa OVERALL/ALL", json(R"([{"proxyWallet": "0xA", "pnl": 10, "vol": 100}])")},
        {"0xc OVERALL/ALL", json("{}", 500)},
        {"0xc OVERALL/MONTH",
         json(R"({"data": [{"proxyWallet": "0xother", "pnl": "12.5", "vol": null, "category": "CRYPTO"}]})")},
        {"POLITICS/MONTH", json(R"([{"proxyWallet": "0xa", "pnl": 999, "vol": 1}, {"proxyWallet": " 0xB ", "pnl": 1,
                                    "vol": 2}])")},
        {"SPORTS/MONTH", json(R"([{"proxyWallet": "0xb", "pnl": 2, "vol": 3}])")}},
       join({"0xa OVERALL/ALL PNL 100", "0xb OVERALL/ALL PNL 100", "0xb OVERALL/MONTH PNL 100",
             "0xc OVERALL/ALL PNL 100", "0xc OVERALL/MONTH PNL 100"},
            boards("MONTH", "500")),
       R"({"0xa": {"leaderboard_pnl": 10.0, "leaderboard_volume": 100.0, "leaderboard_category": "OVERALL",
                   "leaderboard_time_period": "ALL"},
           "0xc": {"leaderboard_pnl": 12.5, "leaderboard_volume": 0.0, "leaderboard_category": "CRYPTO",
                   "leaderboard_time_period": "MONTH"},
           "0xb": {"leaderboard_pnl": 1.0, "leaderboard_volume": 2.0, "leaderboard_category": "POLITICS"}})"},
      {"a wallet missing after the boards: the overall board of the period, for missing wallets only",
       mix_month,
       {"0xa", "0xb"},
       0,
       "discovery",
       {{"SPORTS/MONTH", json(R"([{"proxyWallet": "0xb", "pnl": 3, "vol": 1}, {"proxyWallet": "0xb", "pnl": 4}])")},
        {"TECH/MONTH", json(R"([{"proxyWallet": "0xb", "pnl": 5}])")},
        {"OVERALL/MONTH", json(R"([{"proxyWallet": "0xb", "pnl": 9}, {"proxyWallet": "0xa", "pnl": 7, "vol": "70"},
                                   {"proxyWallet": "", "pnl": "x"}, {"pnl": "x"}, {"proxyWallet": "0xz", "pnl": "x"}])")}},
       join(join({"0xa OVERALL/ALL PNL 100", "0xa OVERALL/MONTH PNL 100", "0xb OVERALL/ALL PNL 100",
                  "0xb OVERALL/MONTH PNL 100"},
                 boards("MONTH", "100")),
            {"OVERALL/MONTH PNL 100"}),
       R"({"0xb": {"leaderboard_pnl": 3.0, "leaderboard_volume": 1.0, "leaderboard_category": "SPORTS"},
           "0xa": {"leaderboard_pnl": 7.0, "leaderboard_volume": 70.0, "leaderboard_category": "OVERALL"}})"},
      {"whale monitor: two direct questions, one OVERALL board of MONTH, whatever the settings say",
       {{"discovery_leaderboard_category", "SPORTS"}, {"discovery_leaderboard_time_period", "WEEK"}},
       {"0xa"},
       100,
       "whale_monitor",
       {{"OVERALL/MONTH", json(R"([{"proxyWallet": "0xa", "pnl": 1, "vol": 2}])")}},
       {"0xa OVERALL/ALL PNL 100", "0xa OVERALL/MONTH PNL 100", "OVERALL/MONTH PNL 100"},
       R"({"0xa": {"leaderboard_pnl": 1.0, "leaderboard_volume": 2.0, "leaderboard_category": "OVERALL"}})"},
      {"OVERALL and ALL: one question, one board, no fallback; a wallet found nowhere has no key",
       {{"discovery_leaderboard_category", "OVERALL"}, {"discovery_leaderboard_time_period", "ALL"},
        {"discovery_scan_limit", 20}},
       {"0xa"},
       std::nullopt,
       "discovery",
       {},
       {"0xa OVERALL/ALL PNL 100", "OVERALL/ALL PNL 20"},
       "{}"},
      {"an empty row from a direct question is a row",
       {{"discovery_leaderboard_category", "OVERALL"}, {"discovery_leaderboard_time_period", "ALL"}},
       {"0xa"},
       std::nullopt,
       "discovery",
       {{"0xa OVERALL/ALL", json("[{}]")}},
       {"0xa OVERALL/ALL PNL 100", "OVERALL/ALL PNL 50"},
       R"({"0xa": {"leaderboard_pnl": 0.0, "leaderboard_volume": 0.0, "leaderboard_category": "OVERALL",
                   "leaderboard_time_period": "ALL"}})"},
      {"one category and another period: four distinct questions; a blank category is the question's",
       {{"discovery_leaderboard_category", "SPORTS"}, {"discovery_leaderboard_time_period", "WEEK"}},
       {"0xa", "0xa"},
       std::nullopt,
       "discovery",
       {{"0xa SPORTS/WEEK", json(R"([{"proxyWallet": "0xa", "pnl": "-4", "vol": 6, "category": ""}])")},
        {"SPORTS/WEEK", json(R"([{"proxyWallet": "0xa", "pnl": 100}])")}},
       {"0xa OVERALL/ALL PNL 100", "0xa OVERALL/WEEK PNL 100", "0xa SPORTS/ALL PNL 100", "0xa SPORTS/WEEK PNL 100",
        "SPORTS/WEEK PNL 50"},
       R"({"0xa": {"leaderboard_pnl": -4.0, "leaderboard_volume": 6.0, "leaderboard_category": "SPORTS",
                   "leaderboard_time_period": "WEEK"}})"},
      {"no wallets: no request, even without the limit the whale monitor needs",
       Json::object(),
       {},
       std::nullopt,
       "whale_monitor",
       {},
       {},
       "{}"},
  };
  // In the second case 0xb keeps 3 from the first SPORTS row, against 4, 5 and 9 later, and 0xa is
  // found only on the overall board. The "x" values there belong to rows that are not wanted, so
  // they are never converted. Cases without discovery_scan_limit expect boards of 50 rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.answers);
    // No client is passed, so each request goes through one of its own.
    const Json found = run(strategy->_fetch_leaderboard_lookup(c.wallets, c.config, nullptr, c.limit_override, c.mode));
    // The repeated 0xa in the SPORTS case must cause one round of four questions, not two.
    EXPECT_EQ(asked(), c.requests);
    EXPECT_EQ(found, parse_json(c.result));
  }
}

// Failed requests are tolerated by the lookup, but answers that arrive and cannot be read end it
// with an error. The cases also fix how far it gets before raising.
TEST_F(CopyLeaderboard, LookupEndsWithAnErrorForAnswersItCannotRead) {
  // OVERALL with ALL keeps each run short: one direct question, then one board.
  const Json overall = {{"discovery_leaderboard_category", "OVERALL"}, {"discovery_leaderboard_time_period", "ALL"}};
  struct Case {
    std::string name;
    std::string mode;
    std::map<std::string, FakeResponse> answers;
    // Compared with the class name that error_class_name gives for the exception.
    const char* kind;
    // 0 means it raised before asking anything, 1 that the direct row failed to convert, and 2
    // that the direct question found nothing and the board then raised.
    std::size_t requests;
  };
  // The direct question is not scripted in the board cases, so it gets [] and the wallet is still
  // missing when the board is read. In the last case the row is picked without trouble; its vol is
  // converted outside the query's own error handling, so the error gets out.
  const std::vector<Case> cases = {
      {"the whale monitor without a limit", "whale_monitor", {}, "KeyError", 0},
      {"a board that is a number", "discovery", {{"OVERALL/ALL", json("5")}}, "TypeError", 2},
      {"a board whose data is no list", "discovery", {{"OVERALL/ALL", json(R"({"data": {"x": 1}})")}}, "TypeError", 2},
      {"a row that is no object", "discovery", {{"OVERALL/ALL", json(R"(["0xa"])")}}, "TypeError", 2},
      {"a taken row's pnl that does not convert",
       "discovery",
       {{"OVERALL/ALL", json(R"([{"proxyWallet": "0xa", "pnl": "lots"}])")}},
       "ValueError",
       2},
      {"a pnl that is not finite",
       "discovery",
       {{"OVERALL/ALL", json(R"([{"proxyWallet": "0xa", "pnl": "nan"}])")}},
       "ValueError",
       2},
      {"a direct row's vol that does not convert",
       "discovery",
       {{"0xa OVERALL/ALL", json(R"([{"proxyWallet": "0xa", "vol": [1]}])")}},
       "ValueError",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.answers);
    const auto error = error_of(strategy->_fetch_leaderboard_lookup({"0xa"}, overall, nullptr, std::nullopt, c.mode));
    // Stops the test when nothing was raised, since the next line needs an actual exception.
    ASSERT_TRUE(error);
    EXPECT_EQ(ai_confluence::error_class_name(error), c.kind);
    EXPECT_EQ(asked().size(), c.requests);
  }
}

// A client passed in has to serve the direct questions, the category boards and the final overall
// board alike.
TEST_F(CopyLeaderboard, AScanClientCarriesEveryRequestOfTheLookup) {
  auto client = CopyTradingStrategy::_open_client(30.0);
  // Connections are counted as a difference, so any made earlier do not matter.
  const std::size_t before = data.connections();
  // The client is only lent to the lookup; it stays owned here until the test ends.
  run(strategy->_fetch_leaderboard_lookup({"0xa", "0xb"}, Json::object(), client.get(), 5));
  // Empty settings act as MIX with a period other than ALL: two questions for each of two wallets,
  // nine boards, and the overall board because nobody was found.
  EXPECT_EQ(asked().size(), 4u + 9u + 1u);
  // Fourteen requests over one connection: a request that bypassed the shared client would have
  // opened another.
  EXPECT_EQ(data.connections() - before, 1u);
}

// A profile that cannot be used gives an empty name, and the activity's own name makes the request
// unnecessary.
TEST_F(CopyLeaderboard, WalletNameIsTheActivitysElseTheProfilesAndNeverFails) {
  auto activity = [](std::string name) {
    // Only the wallet and the name matter to the query; the other values are filler.
    return WalletActivity(W, std::move(name), "0xhash", 1700000000, "m", "Title", "Yes", "BUY", 10.0, 0.5, "TRADE");
  };
  struct Case {
    std::string name;
    std::optional<FakeResponse> answer;  // none: no request
    std::string activity_name;
    std::string result;
  };
  // The 201 case carries a valid username and still expects "", and the number 7 comes back as the
  // text "7".
  const std::vector<Case> cases = {
      {"the activity's own name, no request", std::nullopt, "Ann", "Ann"},
      {"username first", json(R"({"username": "whale", "name": "Wally"})"), "", "whale"},
      {"then name", json(R"({"username": "", "name": "Wally"})"), "", "Wally"},
      {"as text", json(R"({"username": 7})"), "", "7"},
      {"neither", json(R"({"bio": "x"})"), "", ""},
      {"not 200, though 2xx", json(R"({"username": "whale"})", 201), "", ""},
      {"404", json("{}", 404), "", ""},
      {"no JSON", FakeResponse::text("whale"), "", ""},
      {"no object", json(R"(["whale"])"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The metadata service keeps its requests across cases, so each case counts from here.
    const std::size_t before = meta.requests().size();
    // The route is set for address W, the activity's wallet; the case without an answer sets none.
    if (c.answer) meta.route("GET", "/public-profile", QueryParams{{"address", W}}, *c.answer);
    EXPECT_EQ(run(strategy->_fetch_wallet_name(activity(c.activity_name))), c.result);
    EXPECT_EQ(meta.requests().size() - before, c.answer ? 1u : 0u);
  }
  // Holds for all the cases together: unlike the leaderboard queries, a failed profile request
  // leaves no log line.
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace quillmoor::app::strategies
