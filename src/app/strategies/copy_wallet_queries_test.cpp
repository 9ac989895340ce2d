// The copy strategy's wallet queries against a fake wallet-data service on
// loopback: answers, retries and their waits on the manual clock, log lines,
// the redeemable back-off, the closed positions through the market gateway,
// and what goes on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/strategies/copy_test_util.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/value/json.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;
using platform::value::parse_json;
using Positions = std::vector<Json>;

// The extra route is where the redirect cases point. A query that followed a redirect would leave
// a request for /elsewhere behind, and the tests that script a 302 count those requests.
class CopyQueries : public CopyStrategyTest {
 protected:
  void SetUp() override {
    CopyStrategyTest::SetUp();
    // Valid JSON is served here on purpose. For the trade count an array reads as 0, the same
    // value the 302 case expects, so the request count and not the result tells whether the
    // redirect was followed.
    data.route("GET", "/elsewhere", json("[]"));
  }
};

// Drives one query through a table of scripted answers and compares three things per case: the
// value, the number of requests sent and the waits between them. Unusable answers and other error
// statuses end in 0 after a single attempt; 408s and transport failures are tried up to three
// times.
TEST_F(CopyQueries, TradeCountRetriesTimeoutsAndNetworkErrorsAndNeverLogs) {
  struct Case {
    std::string name;
    // Answers are served in order, and the last one goes on answering: a script with a single 408
    // serves all three attempts, while a 408 followed by a count fails once and then succeeds.
    std::vector<FakeResponse> script;
    std::int64_t value;
    std::size_t attempts;
    // Seconds slept on the manual clock, in order. The wait grows with the attempt, 3 s times its
    // number after a 408 (3, 6, 9) and 2 s times its number after a transport failure (2, 4, 6).
    // Three failed attempts give three waits, so the last failure is also followed by one.
    std::vector<double> waits;
    bool short_client = false;
  };
  // Numbers and text convert differently: the number 12.9 is cut to 12 and " 57 " reads as 57
  // despite its blanks, but the text "57.0" is no integer and gives 0. A boolean gives 0 as well,
  // not 1.
  const std::vector<Case> cases = {
      {"an integer", {json(R"({"traded": 57})")}, 57, 1, {}},
      {"integer text", {json(R"({"traded": " 57 "})")}, 57, 1, {}},
      {"a fraction is cut", {json(R"({"traded": 12.9})")}, 12, 1, {}},
      {"text with a decimal point", {json(R"({"traded": "57.0"})")}, 0, 1, {}},
      {"true", {json(R"({"traded": true})")}, 0, 1, {}},
      {"null", {json(R"({"traded": null})")}, 0, 1, {}},
      {"no member", {json("{}")}, 0, 1, {}},
      {"an array answer", {json("[57]")}, 0, 1, {}},
      {"a body that is no JSON", {FakeResponse::text("fifty-seven")}, 0, 1, {}},
      {"404", {json("{}", 404)}, 0, 1, {}},
      {"500", {json("{}", 500)}, 0, 1, {}},
      {"302, not followed", {FakeResponse::redirect(data.url("/elsewhere"))}, 0, 1, {}},
      {"three 408s", {json("{}", 408)}, 0, 3, {3, 6, 9}},
      {"a 408, then the count", {json("{}", 408), json(R"({"traded": 5})")}, 5, 2, {3}},
      {"three dropped connections", {dropped()}, 0, 3, {2, 4, 6}},
      {"three time-outs", {stalled()}, 0, 3, {2, 4, 6}, true},
      {"a dropped connection, then the count", {dropped(), json(R"({"traded": 8})")}, 8, 2, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data.route("GET", "/traded", QueryParams{{"user", W}}, c.script);
    // The clock is shared by the whole test, so without this the waits of earlier cases would be
    // counted in the comparison below.
    clock.clear_sleep_history();
    // Only the stalled case gets a client of its own; for the others a null pointer is passed and
    // the query opens what it needs. The variable keeps the client alive until the run is over.
    auto client = c.short_client ? short_client() : nullptr;
    EXPECT_EQ(run(strategy->_get_wallet_trade_count(W, client.get())), c.value);
    // The helper gives the requests that arrived since it was last asked for this path, so one
    // case's attempts don't add to the next one's.
    EXPECT_EQ(new_requests("/traded").size(), c.attempts);
    EXPECT_EQ(clock.sleep_history(), c.waits);
  }
  // Checked once after the loop, which never clears the logs, so a line written in one of the
  // cases would still be here.
  EXPECT_EQ(count("/elsewhere"), 0u);
  EXPECT_TRUE(lines().empty());
}

// Unlike the trade count, this query logs. Timeouts, transport failures and unusable bodies end in
// an empty list with log lines, whereas other HTTP statuses are raised as an error and leave no
// line, so the caller has to handle them.
TEST_F(CopyQueries, OpenPositionsRetryWithWarningsAndHandOtherStatusesToTheCaller) {
  const std::string list = R"([{"slug": "a", "size": 1}, {"slug": "b"}])";
  // Both accepted shapes, a bare array and an object with the array under "data", must give this
  // same list. The second entry has no size and still comes through.
  const Positions listed = {parse_json(R"({"slug": "a", "size": 1})"), parse_json(R"({"slug": "b"})")};
  // The error texts are taken from real failures of the same kind instead of being written out, so
  // the expected lines don't depend on how the HTTP layer words them.
  const std::string timeout_text = failure_text(json("{}", 408));
  const std::string drop_text = failure_text(dropped());
  const std::string stall_text = failure_text(stalled(), 0.3);
  const std::string decode_text = failure_text(FakeResponse::text("<html>"));
  struct Case {
    std::string name;
    std::vector<FakeResponse> script;
    std::variant<Positions, int> outcome;  // the list, or the status raised
    std::size_t attempts;
    std::vector<double> waits;
    // The log lines are compared whole and in order, so an empty list here demands silence. The
    // wallet must appear in its masked form.
    Texts lines;
    bool short_client = false;
  };
  // A 408 waits 5 s times the attempt and a transport failure 3 s times the attempt. A warning is
  // written for each failed attempt, the third included, and the error line follows only when all
  // three are used up; a retry that succeeds leaves just its warning. A body of the wrong shape or
  // one that doesn't parse isn't retried.
  const std::vector<Case> cases = {
      {"an array, unchanged", {json(list)}, listed, 1, {}, {}},
      {"an object's data", {json(R"({"data": )" + list + "}")}, listed, 1, {}, {}},
      {"an object without data",
       {json(R"({"count": 2})")},
       Positions{},
       1,
       {},
       {"ERROR Failed to fetch positions for " + MASKED + ": Expected a JSON list of positions, got object"}},
      {"a data member that is no list",
       {json(R"({"data": 5})")},
       Positions{},
       1,
       {},
       {"ERROR Failed to fetch positions for " + MASKED + ": Expected a JSON list of positions, got number"}},
      {"a text answer",
       {json(R"("none")")},
       Positions{},
       1,
       {},
       {"ERROR Failed to fetch positions for " + MASKED + ": Expected a JSON list of positions, got string"}},
      {"a body that is no JSON",
       {FakeResponse::text("<html>")},
       Positions{},
       1,
       {},
       {"ERROR Failed to fetch positions for " + MASKED + ": " + decode_text}},
      {"three 408s",
       {json("{}", 408)},
       Positions{},
       3,
       {5, 10, 15},
       {"WARNING 408 timeout fetching positions for " + MASKED + ", retry 1 in 5s",
        "WARNING 408 timeout fetching positions for " + MASKED + ", retry 2 in 10s",
        "WARNING 408 timeout fetching positions for " + MASKED + ", retry 3 in 15s",
        "ERROR Failed to fetch positions for " + MASKED + " after 3 retries: " + timeout_text}},
      {"a 408, then the list",
       {json("{}", 408), json(list)},
       listed,
       2,
       {5},
       {"WARNING 408 timeout fetching positions for " + MASKED + ", retry 1 in 5s"}},
      {"three dropped connections",
       {dropped()},
       Positions{},
       3,
       {3, 6, 9},
       {"WARNING Request error fetching positions for " + MASKED + ", retry 1 in 3s: " + drop_text,
        "WARNING Request error fetching positions for " + MASKED + ", retry 2 in 6s: " + drop_text,
        "WARNING Request error fetching positions for " + MASKED + ", retry 3 in 9s: " + drop_text,
        "ERROR Failed to fetch positions for " + MASKED + " after 3 retries: " + drop_text}},
      {"a time-out, then the list",
       {stalled(), json(list)},
       listed,
       2,
       {3},
       {"WARNING Request error fetching positions for " + MASKED + ", retry 1 in 3s: " + stall_text},
       true},
      {"500 reaches the caller", {json("{}", 500)}, 500, 1, {}, {}},
      {"404 reaches the caller", {json("{}", 404)}, 404, 1, {}, {}},
      {"302 reaches the caller, not followed", {FakeResponse::redirect(data.url("/elsewhere"))}, 302, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered without query parameters, so it answers whatever the query sends; the parameters
    // themselves are checked in a separate test.
    data.route("GET", "/positions", c.script);
    clock.clear_sleep_history();
    logs.clear();
    auto client = c.short_client ? short_client() : nullptr;
    // The task is built once and then moved into whichever branch consumes it, so both kinds of
    // outcome share the same call. The client is declared first and therefore outlives it.
    auto reading = strategy->_get_wallet_positions(W, 100, client.get());
    // The alternative held by the variant picks the check: a list means a normal return, a number
    // means a raised status.
    if (const auto* positions = std::get_if<Positions>(&c.outcome)) {
      EXPECT_EQ(run(std::move(reading)), *positions);
    } else {
      const auto error = error_of(std::move(reading));
      // This has to be a fatal check: rethrow_exception needs a pointer that isn't null, and the
      // handler below catches no other type.
      ASSERT_TRUE(gateway_testing::is<net::HTTPStatusError>(error));
      try {
        // An exception_ptr gives no direct access to its exception, so it is thrown again just to
        // read the status.
        std::rethrow_exception(error);
      } catch (const net::HTTPStatusError& e) {
        EXPECT_EQ(e.status(), std::get<int>(c.outcome));
      }
    }
    // These three checks apply to both outcomes. A raised status must also have taken one attempt,
    // with no wait and no line.
    EXPECT_EQ(new_requests("/positions").size(), c.attempts);
    EXPECT_EQ(clock.sleep_history(), c.waits);
    EXPECT_EQ(lines(), c.lines);
  }
  EXPECT_EQ(count("/elsewhere"), 0u);
}

// The entries aren't inspected: the bare 7 beside the object is handed back as it came. A success
// must not create a back-off entry, which the check after the loop covers for both shapes.
TEST_F(CopyQueries, RedeemablePositionsAreTheAnswersListInOneAttempt) {
  struct Case {
    const char* name;
    std::string body;
    Positions positions;
  } cases[] = {
      {"an array, unchanged", R"([{"slug": "r", "cashPnl": 2}, 7])", {parse_json(R"({"slug": "r", "cashPnl": 2})"), 7}},
      {"an object's data", R"({"data": [{"slug": "r"}]})", {parse_json(R"({"slug": "r"})")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The route is tied to the exact parameters, so the list is served only if the limit of 25 and
    // the redeemable flag are really sent.
    data.route("GET", "/positions", QueryParams{{"user", W}, {"limit", "25"}, {"redeemable", "true"}}, json(c.body));
    clock.clear_sleep_history();
    EXPECT_EQ(run(strategy->_get_wallet_redeemable_positions(W, 25)), c.positions);
    EXPECT_EQ(new_requests("/positions").size(), 1u);
    EXPECT_TRUE(clock.sleep_history().empty());
  }
  EXPECT_TRUE(strategy->_redeemable_fetch_backoff_until.empty());
  EXPECT_TRUE(lines().empty());
}

// This query makes one attempt and never retries. What it does instead is remember, per wallet, a
// time before which it won't ask again, and only for a 408 or a transport failure. Each case fails
// once, probes both sides of that time and then lets the query succeed.
TEST_F(CopyQueries, RedeemablePositionsBackOffPerWalletAfterTimeoutsAndNetworkErrors) {
  const std::string drop_text = failure_text(dropped());
  const std::string server_text = failure_text(json("{}", 500));
  const std::string redirect_text = failure_text(FakeResponse::redirect(data.url("/elsewhere")));
  const std::string missing_text = failure_text(json("{}", 404));
  const std::string stall_text = failure_text(stalled(), 0.3);
  const std::string decode_text = failure_text(FakeResponse::text("<html>"));
  struct Case {
    std::string name;
    FakeResponse response;
    // Length of the back-off in seconds, or no value when the failure must leave the map empty and
    // the wallet can be asked again at once.
    std::optional<double> backoff;
    Texts lines;
    bool short_client = false;
  };
  // A 408 holds the wallet back for 300 s and a dropped or stalled connection for 120 s. Other
  // statuses and unusable bodies log an error, not a warning, and set no back-off.
  const std::vector<Case> cases = {
      {"time-out: two minutes",
       stalled(),
       120.0,
       {"WARNING Redeemable position fetch network error for " + MASKED + "; backing off for 2 minutes: " + stall_text},
       true},
      {"404: no back-off",
       json("{}", 404),
       std::nullopt,
       {"ERROR Failed to fetch redeemable positions for " + MASKED + ": " + missing_text}},
      {"no JSON: no back-off",
       FakeResponse::text("<html>"),
       std::nullopt,
       {"ERROR Failed to fetch redeemable positions for " + MASKED + ": " + decode_text}},
      {"a data member that is no list: no back-off",
       json(R"({"data": {"slug": "r"}})"),
       std::nullopt,
       {"ERROR Failed to fetch redeemable positions for " + MASKED + ": Expected a JSON list of positions, got object"}},
      {"an object without data: no back-off",
       json(R"({"total": 1})"),
       std::nullopt,
       {"ERROR Failed to fetch redeemable positions for " + MASKED + ": Expected a JSON list of positions, got object"}},
      {"408: five minutes",
       json("{}", 408),
       300.0,
       {"WARNING Redeemable position fetch timed out for " + MASKED + "; backing off for 5 minutes."}},
      {"dropped connection: two minutes",
       dropped(),
       120.0,
       {"WARNING Redeemable position fetch network error for " + MASKED + "; backing off for 2 minutes: " + drop_text}},
      {"500: no back-off",
       json("{}", 500),
       std::nullopt,
       {"ERROR Failed to fetch redeemable positions for " + MASKED + ": " + server_text}},
      {"302: no back-off",
       FakeResponse::redirect(data.url("/elsewhere")),
       std::nullopt,
       {"ERROR Failed to fetch redeemable positions for " + MASKED + ": " + redirect_text}},
  };
  const QueryParams query{{"user", W}, {"limit", "100"}, {"redeemable", "true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock returns to the same start after each case, so an entry left from the previous one
    // would still lie in the future and suppress this case's request.
    strategy->_redeemable_fetch_backoff_until.clear();
    data.route("GET", "/positions", query, c.response);
    // The same wallet in lower case has a healthy answer throughout, which shows that holding back
    // one spelling doesn't hold back the other.
    data.route("GET", "/positions", QueryParams{{"user", W_LOWER}, {"limit", "100"}, {"redeemable", "true"}},
               json(R"([{"slug": "r"}])"));
    logs.clear();
    // The query doesn't move the manual clock, so the stored end can be compared exactly with this
    // start plus the back-off.
    const double start = clock.time();
    auto client = c.short_client ? short_client() : nullptr;
    EXPECT_EQ(run(strategy->_get_wallet_redeemable_positions(W, 100, client.get())), Positions{});
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(new_requests("/positions").size(), 1u);
    // Emptied so that the check near the end of the loop covers the held-back call as well as the
    // later successful ones.
    logs.clear();
    if (c.backoff) {
      EXPECT_EQ(strategy->_redeemable_fetch_backoff_until.at(W), start + *c.backoff);
      // Within the back-off: no request, no log; the wallet in another case
      // is another key and asks.
      clock.set_time(start + *c.backoff - 0.001);
      // For a 408 this runs at start + 299.999 s, a millisecond before the end. An empty list is
      // also what a failure gives, so the request count in the next line is what proves the call
      // was held back.
      EXPECT_EQ(run(strategy->_get_wallet_redeemable_positions(W)), Positions{});
      EXPECT_EQ(new_requests("/positions").size(), 0u);
      EXPECT_EQ(run(strategy->_get_wallet_redeemable_positions(W_LOWER)), Positions{parse_json(R"({"slug": "r"})")});
      EXPECT_EQ(new_requests("/positions").size(), 1u);
      // At the end time itself it asks again.
      clock.set_time(start + *c.backoff);
    } else {
      EXPECT_TRUE(strategy->_redeemable_fetch_backoff_until.empty());
    }
    // The failing answer is replaced by a good one for both kinds of case. Where there is no
    // back-off the clock hasn't moved, so the success shows that the wallet can be asked again
    // immediately.
    data.route("GET", "/positions", query, json(R"({"data": [{"slug": "w"}]})"));
    // The limit is left out here while the route expects 100, which also fixes the default.
    EXPECT_EQ(run(strategy->_get_wallet_redeemable_positions(W)), Positions{parse_json(R"({"slug": "w"})")});
    EXPECT_EQ(new_requests("/positions").size(), 1u);
    EXPECT_TRUE(lines().empty());
    // A success leaves the entry as it was.
    if (c.backoff) {
      EXPECT_EQ(strategy->_redeemable_fetch_backoff_until.at(W), start + *c.backoff);
    }
    // Puts the clock back so that the cases don't depend on their order in the table.
    clock.set_time(start);
  }
}

// Here the query goes through the gateway, not straight to the data service. The fake gateway
// records what it was asked and can be told to fail, so the test sees both the arguments passed on
// and how errors become an empty list.
TEST_F(CopyQueries, ClosedPositionsComeFromTheGatewayAndFailuresGiveAnEmptyList) {
  const Positions closed = {parse_json(R"({"slug": "c", "realizedPnl": 3.5})")};
  service.gateway.closed_positions = closed;
  auto client = short_client();  // accepted and not used
  EXPECT_EQ(run(strategy->_get_wallet_closed_positions(W, 100, client.get())), closed);
  // Fatal because the next line indexes the first entry. The reference taken there is used only
  // before the query runs again, since a further read may grow the list.
  ASSERT_EQ(service.gateway.closed_reads.size(), 1u);
  const auto& read = service.gateway.closed_reads[0];
  EXPECT_EQ(read.user, W);
  EXPECT_EQ(read.limit, 100);
  EXPECT_EQ(read.sort_by, "TIMESTAMP");
  EXPECT_EQ(read.sort_direction, "DESC");
  EXPECT_TRUE(lines().empty());

  // An ordinary exception is reported by the strategy itself, with the exception's text at the end
  // of the line.
  service.gateway.closed_failure = std::make_exception_ptr(std::runtime_error("boom"));
  EXPECT_EQ(run(strategy->_get_wallet_closed_positions(W, 25)), Positions{});
  EXPECT_EQ(lines(), (Texts{"ERROR Failed to fetch closed positions for " + MASKED + ": boom"}));
  // The gateway's own back-off error was logged by the gateway.
  logs.clear();
  // The outcome is the same empty list, but this error type must stay silent; logging it here too
  // would report one failure twice.
  service.gateway.closed_failure = std::make_exception_ptr(WalletDataUnavailable(W, "408 timeout"));
  EXPECT_EQ(run(strategy->_get_wallet_closed_positions(W)), Positions{});
  EXPECT_TRUE(lines().empty());
}

// With the real gateway in place of the fake, the back-off is kept by the gateway and the strategy
// only sees its result. The script holds one 408 and then a list, so an unwanted second request
// would use up the good answer too early.
TEST_F(CopyQueries, ClosedPositionsThroughARealGatewayWaitOutItsBackOff) {
  RazezozideExecutor gateway(settings);
  // The service keeps only a pointer to this local object, which is why it is set back to null
  // before the test ends.
  service.other_gateway = &gateway;
  data.route("GET", "/closed-positions", {json("[]", 408), json(R"([{"slug": "c", "realizedPnl": 2}])")});
  EXPECT_EQ(run(strategy->_get_wallet_closed_positions(W)), Positions{});
  EXPECT_EQ(lines(), Texts{});  // the copy strategy writes nothing for it
  EXPECT_EQ(new_requests("/closed-positions").size(), 1u);
  // Held back for 30 s: no request.
  clock.advance(29);
  EXPECT_EQ(run(strategy->_get_wallet_closed_positions(W)), Positions{});
  EXPECT_EQ(new_requests("/closed-positions").size(), 0u);
  // 29 s and 1 s make exactly 30 s: at the end time itself the request goes out again.
  clock.advance(1);
  EXPECT_EQ(run(strategy->_get_wallet_closed_positions(W)), Positions{parse_json(R"({"slug": "c", "realizedPnl": 2})")});
  // Kept in a variable because reading the new requests also uses them up. The call gave no limit,
  // so the 50 below is the gateway query's default as the strategy asks for it.
  const auto asked = new_requests("/closed-positions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query_params, (QueryParams{{"user", W}, {"limit", "50"}, {"offset", "0"},
                                                {"sortBy", "TIMESTAMP"}, {"sortDirection", "DESC"}}));
  platform::run_until_complete(gateway.close());
  service.other_gateway = nullptr;
}

// Covers the exact request targets, the headers and the form of the size threshold. The expected
// parameters are ordered lists, so a change of order fails just like a change of value.
TEST_F(CopyQueries, EveryQuerySendsItsParametersInOrderWithTheWalletEncoded) {
  // Left unencoded, the & would start a second limit parameter and the # would cut off the rest of
  // the target.
  const std::string hostile = "0xab\u2026&limit=1#x";
  // The ellipsis becomes its three UTF-8 bytes, E2 80 A6, while & turns into %26, = into %3D and #
  // into %23.
  const std::string encoded = "0xab%E2%80%A6%26limit%3D1%23x";
  const QueryParams positions_query{{"user", hostile},     {"limit", "100"},      {"sortBy", "PERCENTPNL"},
                                    {"sortDirection", "DESC"}, {"redeemable", "false"}, {"mergeable", "false"},
                                    {"sizeThreshold", "10000.0"}};
  // The routes are keyed by the plain wallet, so they match only if the service decodes the value
  // back to exactly this text.
  data.route("GET", "/traded", QueryParams{{"user", hostile}}, json(R"({"traded": 3})"));
  data.route("GET", "/positions", positions_query, json(R"([{"slug": "p"}])"));
  data.route("GET", "/positions", QueryParams{{"user", hostile}, {"limit", "100"}, {"redeemable", "true"}},
             json(R"([{"slug": "r"}])"));
  EXPECT_EQ(run(strategy->_get_wallet_trade_count(hostile)), 3);
  EXPECT_EQ(run(strategy->_get_wallet_positions(hostile, 100, nullptr, 10000.0)).size(), 1u);
  EXPECT_EQ(run(strategy->_get_wallet_redeemable_positions(hostile)).size(), 1u);
  data.route("GET", "/v1/leaderboard",
             QueryParams{{"category", "OVERALL"}, {"timePeriod", "ALL"}, {"orderBy", "PNL"}, {"limit", "100"},
                         {"user", hostile}},
             json(R"([{"proxyWallet": "0x1", "pnl": 1}])"));
  EXPECT_TRUE(run(strategy->_fetch_wallet_leaderboard_entry(hostile)));
  meta.route("GET", "/public-profile", QueryParams{{"address", hostile}}, json(R"({"username": "whale"})"));
  EXPECT_EQ(run(strategy->_fetch_wallet_name(
                WalletActivity(hostile, "", "0xhash", 1700000000, "m", "T", "Yes", "BUY", 1.0, 0.5, "TRADE"))),
            "whale");

  auto sent = data.requests();
  // The indexes below follow the order of the calls: trade count, open positions, redeemable
  // positions, leaderboard entry. The profile comes from a second fake service and is counted
  // separately.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].target, "/v1/leaderboard?category=OVERALL&timePeriod=ALL&orderBy=PNL&limit=100&user=" + encoded);
  const auto profile = meta.requests();
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].target, "/public-profile?address=" + encoded);
  // Added at the end so that the header check in the loop also covers the profile request; the
  // indexes 0 to 3 stay as they are.
  sent.push_back(profile[0]);
  EXPECT_EQ(sent[0].target, "/traded?user=" + encoded);
  EXPECT_EQ(sent[1].target, "/positions?user=" + encoded +
                                "&limit=100&sortBy=PERCENTPNL&sortDirection=DESC&redeemable=false&mergeable=false"
                                "&sizeThreshold=10000.0");
  EXPECT_EQ(sent[1].query_params, positions_query);
  EXPECT_EQ(sent[2].target, "/positions?user=" + encoded + "&limit=100&redeemable=true");
  for (const auto& request : sent) {
    EXPECT_EQ(request.method, "GET");
    // Only what the HTTP client itself sends: no credentials, no header of ours.
    for (const auto& [name, header_value] : request.headers) {
      SCOPED_TRACE(name);
      // Header names are case-insensitive, so they are compared in lower case.
      const std::string lower = platform::value::to_lower(name);
      EXPECT_TRUE(lower == "host" || lower == "accept" || lower == "accept-encoding" || lower == "user-agent");
    }
  }

  // The size threshold in its shortest round-trip form.
  struct Case {
    std::optional<double> threshold;
    std::optional<std::string> sent;
  } cases[] = {{10000.0, "10000.0"}, {0.0, "0.0"}, {12.5, "12.5"}, {1e16, "1e+16"}, {std::nullopt, std::nullopt}};
  data.route("GET", "/positions", json("[]"));
  // Called only to discard the position requests made earlier in this test, so that the loop
  // starts from zero.
  new_requests("/positions");
  for (const auto& c : cases) {
    run(strategy->_get_wallet_positions(W_LOWER, 7, nullptr, c.threshold, "CURRENT", "ASC"));
    const auto asked = new_requests("/positions");
    ASSERT_EQ(asked.size(), 1u);
    QueryParams expected{{"user", W_LOWER},       {"limit", "7"},         {"sortBy", "CURRENT"},
                         {"sortDirection", "ASC"}, {"redeemable", "false"}, {"mergeable", "false"}};
    // Appended last because the order counts in the comparison and the threshold is the final
    // parameter.
    if (c.sent) expected.emplace_back("sizeThreshold", *c.sent);
    EXPECT_EQ(asked[0].query_params, expected);
  }
}

// Both halves script two 408s and then a count, so three requests are sent each time; only the
// number of connections differs, three without a client and one with it.
TEST_F(CopyQueries, AGivenClientCarriesEveryAttemptAndNoneGivenOpensOnePerAttempt) {
  data.route("GET", "/traded", {json("{}", 408), json("{}", 408), json(R"({"traded": 1})")});
  const std::size_t before = data.connections();
  EXPECT_EQ(run(strategy->_get_wallet_trade_count(W)), 1);
  EXPECT_EQ(data.connections() - before, 3u);

  data.route("GET", "/traded", {json("{}", 408), json("{}", 408), json(R"({"traded": 2})")});
  auto client = CopyTradingStrategy::_open_client(30.0);
  // Taken after the client is opened, so the difference counts the connections its three requests
  // need: a single one, reused.
  const std::size_t given_before = data.connections();
  EXPECT_EQ(run(strategy->_get_wallet_trade_count(W, client.get())), 2);
  EXPECT_EQ(data.connections() - given_before, 1u);
}

// A cancellation must come out as itself. If a query treated it like a failed request, it would
// return 0 or an empty list, or go on to the next attempt.
TEST_F(CopyQueries, ACancellationPassesThroughTheWaitsAndTheRequests) {
  // Cancelled in the wait after a 408, and while the service holds the request.
  data.route("GET", "/traded", json("{}", 408));
  // A pending sleep on the manual clock shows that the query has its 408 and is now in the wait
  // before the next attempt.
  auto cancelled = gateway_testing::cancel_when([this] { return clock.pending_sleeps() > 0; },
                                                strategy->_get_wallet_trade_count(W));
  // Both parts are needed: a null pointer would mean that the query ended normally.
  EXPECT_TRUE(cancelled && platform::is_cancellation(cancelled));
  data.route("GET", "/positions", json("{}", 408));
  cancelled = gateway_testing::cancel_when([this] { return clock.pending_sleeps() > 0; },
                                           strategy->_get_wallet_positions(W));
  EXPECT_TRUE(cancelled && platform::is_cancellation(cancelled));
  data.route("GET", "/positions", FakeResponse::hold());
  // Here the cut comes while the request is open: the service has received it and keeps back the
  // answer.
  cancelled = gateway_testing::cancel_when([this] { return !data.held().empty(); },
                                           strategy->_get_wallet_redeemable_positions(W));
  EXPECT_TRUE(cancelled && platform::is_cancellation(cancelled));
  // An interrupted request must not pass for a network error, which would hold the wallet back for
  // two minutes.
  EXPECT_TRUE(strategy->_redeemable_fetch_backoff_until.empty());
  // The warning before the cut wait; nothing after it.
  EXPECT_EQ(lines(), (Texts{"WARNING 408 timeout fetching positions for " + MASKED + ", retry 1 in 5s"}));
}

}  // namespace
}  // namespace quillmoor::app::strategies
