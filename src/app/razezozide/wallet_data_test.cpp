// The gateway's wallet-data readers against a fake wallet-data service on
// loopback, with the manual clock driving the back-off deadlines.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/razezozide/test_util.hpp"
#include "app/service_interfaces.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

using namespace quillmoor::app;
namespace testing_ = quillmoor::platform::testing;
namespace net = quillmoor::platform::net;
using quillmoor::platform::run_until_complete;
using quillmoor::platform::Task;
using quillmoor::platform::value::parse_json;
using testing_::FakeResponse;
using Texts = std::vector<std::string>;

using namespace quillmoor::app::gateway_testing;

namespace {

// The mixed case matters: request targets, warnings and error texts are compared with this exact
// text, so a reader that changed the case of the wallet would fail those comparisons.
constexpr const char* W = "0xAbC0000000000000000000000000000000000001";
// The same address as W, differing only in the case of its letters, so it shows whether two
// spellings share state inside the gateway.
const std::string W_LOWER = "0xabc0000000000000000000000000000000000001";

FakeResponse json(const std::string& body, int status = 200) { return FakeResponse::json(body, status); }

// A JSON list of n position objects, numbered from `from`.
std::string page(int n, int from = 0) {
  // page(2, 5) gives [{"slug": "m5"},{"slug": "m6"}], and page(0) would give an empty list. The
  // numbering makes pages at different offsets differ in content, which matters because the
  // readers treat a page equal to the previous one as a repeat.
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"slug": "m)") + std::to_string(from + i) + "\"}";
  return out + "]";
}

// A read as a task that answers how many elements it read, or nothing.
template <class T>
Task<std::size_t> size_of(Task<T> task) {
  // The task is awaited as an rvalue, so it is used up by this one read. An exception from the
  // read passes through co_await to the caller, which is how error_of still sees the original
  // error type.
  auto reading = std::move(task);
  auto got = co_await std::move(reading);
  co_return got.size();
}
// Drops the result, so reads with unrelated result types, such as a bool and a list, fit one table
// of std::function<Task<void>()>. Errors still reach the caller.
template <class T>
Task<void> discard(Task<T> task) {
  auto reading = std::move(task);
  co_await std::move(reading);
}

// The connection is to end without an HTTP answer, so the gateway has no status to look at. The
// tests expect a TransportError as the cause, where a 408 gives an HTTPStatusError.
FakeResponse dropped() {
  FakeResponse r;
  r.drop = true;
  return r;
}

// The result is compared with the whole request target, so the order of the parameters is part of
// the expectation. Further filters come last, through `extra`.
std::string positions_target(const std::string& user, int limit, int offset, const std::string& extra = "") {
  return "/positions?user=" + user + "&limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset) +
         "&sortBy=INITIAL&sortDirection=DESC" + extra;
}
// Closed positions are sorted by TIMESTAMP where open ones use INITIAL, so the two targets differ
// in more than the path.
std::string closed_target(const std::string& user, int limit, int offset) {
  return "/closed-positions?user=" + user + "&limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset) +
         "&sortBy=TIMESTAMP&sortDirection=DESC";
}

// GoogleTest builds a new fixture object for each test, so the server, its request record and the
// count of seen requests start fresh and the tests do not depend on their order.
class WalletData : public GatewayFixture {
 protected:
  void SetUp() override {
    cfg.ziva_data_host = server.url("");
    build_gateway();
  }

  // "path?query" of the requests since the last call.
  Texts new_targets() {
    Texts out;
    auto all = server.requests();
    // The server's record keeps growing, so the part already handed out is skipped by index: after
    // three requests the next call starts at index 3. A bare call therefore serves to discard
    // earlier targets before a check. Requests to a second server do not show up here.
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].target);
    seen_ = all.size();
    return out;
  }

  // The three paged readers, for `user`, as calls that answer how many
  // elements they read.
  std::vector<std::pair<std::string, std::function<Task<std::size_t>()>>> readers(std::string user) {
    // The lambdas copy `user`, since they run after this function has returned and its parameter
    // is gone. Each call starts a new read with the reader's default arguments. Two of the three
    // use /positions, the third /closed-positions.
    return {{"positions", [=, this] { return size_of(gw->get_user_positions(user)); }},
            {"payloads", [=, this] { return size_of(gw->get_wallet_position_payloads(user)); }},
            {"closed", [=, this] { return size_of(gw->get_user_closed_positions(user)); }}};
  }

  testing_::FakeHttpServer server;
  std::size_t seen_ = 0;
};

// --- Open positions ------------------------------------------------------------------

TEST_F(WalletData, PositionPagesFollowTheLimit) {
  // `pages` holds the answers in the order of the requests, and `targets` the exact sequence
  // expected. A request too many fails a case just as a missing one does, so an empty `targets`
  // proves that nothing was sent although an answer was ready.
  struct Case {
    std::string name;
    std::int64_t limit;
    std::optional<bool> redeemable;
    std::vector<FakeResponse> pages;
    Texts targets;
    std::size_t positions;
  } cases[] = {
      {"a full page of 25 ends the read", 25, std::nullopt, {json(page(25))}, {positions_target(W, 25, 0)}, 25},
      {"1200 of 1300: pages of 500, 500, 200",
       1200,
       std::nullopt,
       {json(page(500)), json(page(500, 500)), json(page(200, 1000))},
       {positions_target(W, 500, 0), positions_target(W, 500, 500), positions_target(W, 200, 1000)},
       1200},
      {"a page longer than asked is kept whole", 25, std::nullopt, {json(page(30))}, {positions_target(W, 25, 0)}, 30},
      {"1200 of 700: a short page ends the read",
       1200,
       std::nullopt,
       {json(page(500)), json(page(200, 500))},
       {positions_target(W, 500, 0), positions_target(W, 500, 500)},
       700},
      {"default limit: one request of 500; an object's data is the page",
       DEFAULT_POSITIONS_LIMIT,
       std::nullopt,
       {json(R"({"data": )" + page(3) + "}")},
       {positions_target(W, 500, 0)},
       3},
      {"redeemable true asks for the redeemable ones",
       25,
       true,
       {json("[]")},
       {positions_target(W, 25, 0, "&redeemable=true")},
       0},
      {"redeemable false sends no filter", 25, false, {json("[]")}, {positions_target(W, 25, 0)}, 0},
      {"limit 0: no request", 0, std::nullopt, {json(page(1))}, {}, 0},
      {"negative limit: no request", -5, std::nullopt, {json(page(1))}, {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/positions", c.pages);
    // Each request asks for what is still wanted, at most 500. With a limit of 1200 that is 500,
    // then 500 of the remaining 700, then 200. The read ends when the limit is reached or a page
    // is shorter than asked, as with 200 of 500 in the 700 case.
    EXPECT_EQ(run(gw->get_user_positions(W, c.limit, c.redeemable)).size(), c.positions);
    EXPECT_EQ(new_targets(), c.targets);
  }
  // Without a wallet there is nothing to ask for: the answer is an empty list and no request, not
  // an error.
  EXPECT_EQ(run(gw->get_user_positions("", 25)).size(), 0u);
  EXPECT_EQ(new_targets(), Texts{});
}

TEST_F(WalletData, PositionFieldsAreConvertedOneByOne) {
  server.route("GET", "/positions", json(R"([
    {"proxyWallet": "0xOther", "size": "12.5", "avgPrice": 0.4, "initialValue": 5, "currentValue": true,
     "cashPnl": -1.5, "percentPnl": "", "curPrice": null, "title": "Rain?", "slug": "rain",
     "eventId": 4521, "eventSlug": "weather", "outcome": "Yes", "tokenId": "", "asset": "123",
     "conditionId": "0xc0", "redeemable": "false", "mergeable": 1, "endDate": "2025-01-01"},
    {"eventId": 123456789012345678901234567890, "clobTokenId": 98765432109876543210987654321098765432,
     "redeemable": false, "mergeable": null, "endDate": null},
    {"tokenId": "", "clobTokenId": null, "asset": 0, "size": false}
  ])"));
  const auto got = run(gw->get_user_positions(W, 25));
  ASSERT_EQ(got.size(), 3u);
  const Position& a = got[0];
  // A proxyWallet in the element wins over the wallet that was queried; the second element has
  // none and gets the queried one.
  EXPECT_EQ(a.proxy_wallet, "0xOther");
  // Numbers may arrive as text, so "12.5" is converted like 12.5.
  EXPECT_EQ(a.size, 12.5);
  EXPECT_EQ(a.avg_price, 0.4);
  EXPECT_EQ(a.initial_value, 5.0);
  EXPECT_EQ(a.current_value, 1.0);  // true counts 1
  EXPECT_EQ(a.cash_pnl, -1.5);
  // An empty text and a null both read as 0.0 here, whereas a text such as "many" makes the whole
  // read fail, as the test of unreadable pages shows.
  EXPECT_EQ(a.percent_pnl, 0.0);
  EXPECT_EQ(a.cur_price, 0.0);
  EXPECT_EQ(a.title, "Rain?");
  EXPECT_EQ(a.slug, "rain");
  EXPECT_EQ(a.event_id, "4521");
  EXPECT_EQ(a.event_slug, "weather");
  EXPECT_EQ(a.outcome, "Yes");
  // The first token key that holds a value supplies the id. Here tokenId is empty, so asset is
  // taken; in the second element clobTokenId is. The number 0 counts as empty too, which leaves
  // the third element without an id.
  EXPECT_EQ(a.token_id, "123");
  EXPECT_EQ(a.condition_id, "0xc0");
  EXPECT_TRUE(a.redeemable);  // the text "false" is a value
  EXPECT_TRUE(a.mergeable);
  EXPECT_EQ(a.end_date, "2025-01-01");

  // Missing values: the queried wallet, ids beyond 64 bits with all digits.
  const Position& b = got[1];
  EXPECT_EQ(b.proxy_wallet, W);
  // Ids are kept as text. This one has 30 digits, so a pass through a 64-bit integer or a double
  // would lose some of them.
  EXPECT_EQ(b.event_id, "123456789012345678901234567890");
  EXPECT_EQ(b.token_id, "98765432109876543210987654321098765432");
  EXPECT_EQ(b.condition_id, "");
  EXPECT_FALSE(b.redeemable);
  EXPECT_FALSE(b.mergeable);
  // A missing end date stays distinguishable as nullopt, while a missing conditionId becomes an
  // empty string.
  EXPECT_EQ(b.end_date, std::nullopt);
  EXPECT_EQ(got[2].token_id, std::nullopt);  // every token key empty
  EXPECT_EQ(got[2].size, 0.0);
}

TEST_F(WalletData, UnreadablePositionPagesFailBothReadersWithoutBackoff) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string reason;  // of the error and the warning; "" when no warning
    bool payloads_too = true;
  };
  std::vector<Case> cases;
  // These pages keep payloads_too at its default of true, so both readers must reject them with
  // the same reason.
  for (const OddPage& odd : ODD_POSITION_PAGES) cases.push_back({odd.name, json(odd.body), odd.reason});
  cases.push_back({"an object with data and an item that is no object", json(R"({"data": [{"slug": "a"}, 7]})"),
                   "cannot read 7 as a position"});
  cases.push_back({"a document that is no list or object", json(R"("positions")"),
                   "cannot read 'positions' as a page of positions"});
  cases.push_back({"null", json("null"), "cannot read None as a page of positions"});
  cases.push_back({"a body that is no JSON", FakeResponse::text("<html>busy</html>"), "?"});
  // The payloads are not converted: only the positions read fails on these.
  cases.push_back({"a size that is no number", json(R"([{"size": "many"}])"),
                   "could not convert string to float: 'many'", false});
  // From here the failure is the status, not the content. The empty reason means that the error
  // must reach the caller without a gateway log line. The redirect is in this group because it
  // counts as a failure.
  cases.push_back({"a 500", json(R"({"error": "boom"})", 500), ""});
  cases.push_back({"a 404", json("{}", 404), ""});
  cases.push_back({"a redirect", FakeResponse::redirect("/elsewhere"), ""});
  for (auto& c : cases) {
    for (const bool payloads : {false, true}) {
      if (payloads && !c.payloads_too) continue;
      SCOPED_TRACE(c.name + (payloads ? " (payloads)" : " (positions)"));
      // The log lines are compared as a complete list, so lines left by the previous reader or
      // case would make this one fail.
      logs.clear();
      server.route("GET", "/positions", c.answer);
      auto error = payloads ? error_of(gw->get_wallet_position_payloads(W)) : error_of(gw->get_user_positions(W, 25));
      ASSERT_TRUE(error);
      // WalletDataUnavailable is the type for data that could not be had, such as after a timeout
      // or during a back-off. An answer that came but cannot be read must surface as a different
      // error, so that callers can tell the two apart.
      EXPECT_FALSE(is<WalletDataUnavailable>(error)) << text_of(error);
      // The back-off map is shared by both readers. An entry left by the positions pass would stop
      // the payloads pass before it sent its request, and the error checked there would be the
      // wrong one.
      EXPECT_TRUE(gw->_user_positions_backoff_until.empty());
      if (c.reason.empty()) {
        EXPECT_TRUE(gateway_lines(logs).empty());
        continue;
      }
      // For "?" no wording is fixed, since the text comes from the failed JSON parse. The
      // comparison below still requires the warning to quote the same text as the error.
      if (c.reason != "?") {
        EXPECT_EQ(text_of(error), c.reason);
      }
      EXPECT_EQ(gateway_lines(logs),
                Texts{std::string("WARNING Positions of ") + W + " unreadable at offset 0: " + text_of(error)});
    }
  }

  // On a later page: what the earlier pages held is not answered as all.
  for (const bool payloads : {false, true}) {
    SCOPED_TRACE(payloads ? "payloads" : "positions");
    logs.clear();
    // Discards the requests of the cases above, so that the count below covers this read alone.
    new_targets();
    server.route("GET", "/positions", std::vector<FakeResponse>{json(page(500)), json("{}")});
    // Both limits, none and 1000, go beyond the full first page of 500, so a second request is
    // sent and gets the {} that is no page.
    auto error = payloads ? error_of(gw->get_wallet_position_payloads(W, std::nullopt))
                          : error_of(gw->get_user_positions(W, 1000));
    ASSERT_TRUE(error);
    EXPECT_EQ(text_of(error), "cannot read {} as a page of positions");
    // Two requests: the unreadable page ends the read and is not asked for again.
    EXPECT_EQ(new_targets().size(), 2u);
    EXPECT_EQ(gateway_lines(logs), Texts{std::string("WARNING Positions of ") + W +
                                         " unreadable at offset 500: cannot read {} as a page of positions"});
  }
}

TEST_F(WalletData, GetPositionsReadsTheFunderWallet) {
  MarketGateway& gateway = *gw;
  server.route("GET", "/positions", json(page(2)));
  for (const char* funder : {"", "unset"}) {
    // The loop variable is a plain C string and cannot be nullopt, so "unset" stands for it. The
    // empty string stays a funder that is set but blank; both must give no positions and no
    // request.
    cfg.ziva_funder = std::string(funder) == "unset" ? std::nullopt : std::optional<std::string>(funder);
    EXPECT_TRUE(run(gateway.get_positions()).empty());
  }
  EXPECT_EQ(new_targets(), Texts{});

  // The gateway was built before this assignment, yet the next read uses the new funder: the
  // setting is looked up at call time.
  cfg.ziva_funder = W;
  EXPECT_EQ(run(gateway.get_positions()).size(), 2u);
  EXPECT_EQ(new_targets(), Texts{positions_target(W, 500, 0)});
}

// --- Back-off ----------------------------------------------------------------------------

TEST_F(WalletData, TimeoutHoldsTheWalletBackAcrossTheThreeReaders) {
  // A 408 on the second page: the first page is not answered as if it were all.
  server.route("GET", "/positions", std::vector<FakeResponse>{json(page(500)), json("{}", 408)});
  // The first page brings 500 of the 1000 asked, so a second request is sent and meets the 408.
  // Had the 500 been returned, the caller would have taken them for the whole wallet.
  auto error = error_of(gw->get_user_positions(W, 1000));
  ASSERT_TRUE(is<WalletDataUnavailable>(error));
  EXPECT_EQ(text_of(error), std::string("Wallet data unavailable for ") + W + ": 408 timeout");
  EXPECT_EQ(messages(WARNING), Texts{std::string("408 timeout for ") + W + " positions, backing off 30s"});
  EXPECT_EQ(new_targets().size(), 2u);

  // Until 30 s after that call's start: every reader raises, nothing is sent.
  clock.advance(29.9);
  // The failure came from the positions reader, yet the other two are held as well, because the
  // three share one map of deadlines. 29.9 s is just inside the 30 s.
  for (auto& [name, read] : readers(W)) {
    SCOPED_TRACE(name);
    auto held = error_of(read());
    ASSERT_TRUE(is<WalletDataUnavailable>(held));
    EXPECT_EQ(text_of(held), std::string("Wallet data unavailable for ") + W + ": backing off after a failed read");
  }
  EXPECT_EQ(new_targets(), Texts{});
  // Still the one warning of the failed read: calls refused during the back-off raise without
  // logging.
  EXPECT_EQ(messages(WARNING).size(), 1u);

  // The map keys on the exact text: the same wallet in lower case is asked.
  server.route("GET", "/positions", json("[]"));
  server.route("GET", "/closed-positions", json("[]"));
  for (auto& [name, read] : readers(W_LOWER)) EXPECT_EQ(run(read()), 0u) << name;
  // One request for each of the three readers, so the deadline set for W does not hold the
  // lower-case spelling.
  EXPECT_EQ(new_targets().size(), 3u);

  // Brings the time passed to 30 s. The hold ends at the deadline itself, so no further step of
  // the clock is needed.
  clock.advance(0.1);
  for (auto& [name, read] : readers(W)) EXPECT_EQ(run(read()), 0u) << name;
  EXPECT_EQ(new_targets().size(), 3u);
}

TEST_F(WalletData, EachReaderSetsItsOwnDeadlines) {
  // `held_for` is the back-off in seconds and `warns` tells whether the reader logs a warning. The
  // payloads reader holds the wallet much longer, 300 s after a 408 and 120 s after a dropped
  // connection against 30 and 15, and does so without a warning.
  struct Case {
    std::string name;
    std::string path;
    FakeResponse failing;
    std::function<Task<std::size_t>()> read;
    double held_for;
    bool warns;
  };
  std::vector<Case> cases{
      {"positions, 408", "/positions", json("", 408), [&] { return size_of(gw->get_user_positions(W)); }, 30, true},
      {"positions, dropped", "/positions", dropped(), [&] { return size_of(gw->get_user_positions(W)); }, 15, true},
      {"payloads, 408", "/positions", json("", 408), [&] { return size_of(gw->get_wallet_position_payloads(W)); }, 300,
       false},
      {"payloads, dropped", "/positions", dropped(), [&] { return size_of(gw->get_wallet_position_payloads(W)); }, 120,
       false},
      {"closed, 408", "/closed-positions", json("", 408), [&] { return size_of(gw->get_user_closed_positions(W)); }, 30,
       true},
      {"closed, dropped", "/closed-positions", dropped(), [&] { return size_of(gw->get_user_closed_positions(W)); }, 15,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Removes the previous case's entry for W, so the deadline read below can only be the one this
    // case sets.
    gw->_user_positions_backoff_until.clear();
    const double start = clock.time();
    server.route("GET", c.path, c.failing);
    auto error = error_of(c.read());
    ASSERT_TRUE(is<WalletDataUnavailable>(error));
    // The deadline counts from the start of the call and is stored under the wallet's exact text.
    // at() throws if the reader stored nothing, so a missing entry fails the test too.
    EXPECT_EQ(gw->_user_positions_backoff_until.at(W), start + c.held_for);
    // The expectations below depend on the case's name: a new timeout case must have a name that
    // ends in 408, or it will be checked as a dropped connection.
    const bool timeout = c.name.ends_with("408");
    std::exception_ptr cause;
    // An exception_ptr gives no access to the object it holds, so the error is thrown again and
    // caught by its type. The cause is copied to a variable outside, as it is needed after the
    // handler ends.
    try {
      std::rethrow_exception(error);
    } catch (const WalletDataUnavailable& e) {
      cause = e.cause();
    }
    ASSERT_TRUE(cause);
    EXPECT_TRUE(timeout ? is<net::HTTPStatusError>(cause) : is<net::TransportError>(cause));
    // The wording of a transport error is not fixed here. It is taken from the cause, so the check
    // is that the outer error and the warning quote it unchanged.
    const std::string reason = timeout ? "408 timeout" : text_of(cause);
    EXPECT_EQ(text_of(error), std::string("Wallet data unavailable for ") + W + ": " + reason);
    Texts warnings;
    // The closed-positions reader logs the same words as the positions reader, so one expected
    // text serves both. For the payloads reader the list stays empty, which makes the comparison
    // demand silence.
    if (c.warns && timeout) warnings.push_back(std::string("408 timeout for ") + W + " positions, backing off 30s");
    if (c.warns && !timeout)
      warnings.push_back(std::string("Request error for ") + W + " positions: " + reason + ", backing off 15s");
    EXPECT_EQ(messages(WARNING), warnings);
    // Discards the failed request, so the single target counted below must come from the read
    // after the deadline.
    new_targets();
    clock.advance(c.held_for);  // a deadline equal to the start no longer holds
    server.route("GET", c.path, json("[]"));
    EXPECT_EQ(run(c.read()), 0u);
    EXPECT_EQ(new_targets().size(), 1u);
  }
}

TEST_F(WalletData, FailedConnectIsATransportFailure) {
  // Nothing listens on this port, so the connection fails before any request is sent. The wallet
  // is held for the same 15 s as after a connection dropped midway.
  cfg.ziva_data_host = "http://127.0.0.1:" + std::to_string(testing_::closed_port());
  const double start = clock.time();
  auto error = error_of(gw->get_user_closed_positions(W, std::nullopt));
  ASSERT_TRUE(is<WalletDataUnavailable>(error));
  EXPECT_EQ(gw->_user_positions_backoff_until.at(W), start + 15.0);
}

// --- Position value ------------------------------------------------------------------------

TEST_F(WalletData, PositionValueShapes) {
  // A list is read through its first element, which may be a bare number: [7] gives 7, though a
  // bare 42 gives 0. In an object `value` comes first, and 0 or "" there already settles the
  // result as 0. A null value moves on to `items`, where again the first element decides: "x"
  // gives 0 although 3 follows it.
  struct Case {
    std::string body;
    double value;
  } cases[] = {
      {R"([{"user": "w", "value": 12.5}])", 12.5},
      {"[]", 0.0},
      {"[7]", 7.0},
      {R"([{"user": "w"}])", 0.0},
      {R"({"value": 0, "items": [{"value": 3}]})", 0.0},
      {R"({"value": "", "items": [{"value": 3}]})", 0.0},
      {R"({"value": "4.25"})", 4.25},
      {R"({"value": null, "items": [{"value": 3}]})", 3.0},
      {R"({"items": ["x", {"value": 3}]})", 0.0},
      {"{}", 0.0},
      {"42", 0.0},
      {"null", 0.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("GET", "/value", json(c.body));
    EXPECT_EQ(run(gw->get_user_position_value(W)), c.value);
  }
  // The constructor with a count repeats one target for the 12 cases: each shape was read with a
  // single request.
  EXPECT_EQ(new_targets(), Texts(std::size(cases), std::string("/value?user=") + W));

  EXPECT_EQ(run(gw->get_user_position_value("")), 0.0);
  EXPECT_EQ(new_targets(), Texts{});
  server.route("GET", "/value", json(R"({"value": "lots"})"));
  // A value that is present but no number raises, while a missing one counts as 0. A caller can
  // therefore not mistake unreadable data for an empty wallet.
  EXPECT_THROW(run(gw->get_user_position_value(W)), std::invalid_argument);
  server.route("GET", "/value", json("{}", 500));
  EXPECT_THROW(run(gw->get_user_position_value(W)), net::HTTPStatusError);
  // Neither the unreadable value nor the 500 sets a deadline, so this reader does not hold back
  // the paged ones.
  EXPECT_TRUE(gw->_user_positions_backoff_until.empty());
}

// --- Position payloads ----------------------------------------------------------------------

TEST_F(WalletData, PayloadPagesFollowTheLimitOrTheMarket) {
  // Without a market the payloads reader adds this filter to its requests, so positions that can
  // be redeemed or merged are not asked for.
  const std::string active = "&redeemable=false&mergeable=false";
  // 25 asked: a full page of 25 ends the read.
  server.route("GET", "/positions", json(page(25)));
  const auto got = run(gw->get_wallet_position_payloads(W, 25));
  ASSERT_EQ(got.size(), 25u);
  // The payloads are the elements as they came, as JSON values. With numbering from 0 the last of
  // 25 is m24.
  EXPECT_EQ(got[24], parse_json(R"({"slug": "m24"})"));
  EXPECT_EQ(new_targets(), (Texts{positions_target(W, 25, 0, active)}));

  // One market: only user and market, one page whatever its length.
  server.route("GET", "/positions", json(page(40)));
  // The limit of 25 is neither sent nor applied to the answer: all 40 elements come back, from one
  // request.
  EXPECT_EQ(run(gw->get_wallet_position_payloads(W, 25, std::string("0xc0nd"))).size(), 40u);
  EXPECT_EQ(new_targets(), Texts{std::string("/positions?user=") + W + "&market=0xc0nd"});
  // An empty market is no filter.
  server.route("GET", "/positions", json(page(10)));
  EXPECT_EQ(run(gw->get_wallet_position_payloads(W, 25, std::string())).size(), 10u);
  EXPECT_EQ(new_targets(), Texts{positions_target(W, 25, 0, active)});
}

TEST_F(WalletData, PayloadsReadToTheEndOrNotAtAll) {
  const std::string active = "&redeemable=false&mergeable=false";
  // Pages of 500 until a short or empty one.
  struct Case {
    std::string name;
    std::vector<FakeResponse> pages;
    std::size_t positions;
  } cases[] = {
      {"620 positions", {json(page(500)), json(page(120, 500))}, 620},
      {"exactly 500", {json(page(500)), json("[]")}, 500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/positions", c.pages);
    // nullopt means no limit, so the end must show in the pages themselves. With 620 positions the
    // second page has 120, short of 500. With exactly 500 the first page is full and says nothing
    // about the end, so the empty second page is needed.
    const auto got = run(gw->get_wallet_position_payloads(W, std::nullopt));
    ASSERT_EQ(got.size(), c.positions);
    // The last slug shows that the pages were joined in order and none was lost: for 620 positions
    // it is m619.
    EXPECT_EQ(got.back(), parse_json(R"({"slug": "m)" + std::to_string(c.positions - 1) + "\"}"));
    EXPECT_EQ(new_targets(), (Texts{positions_target(W, 500, 0, active), positions_target(W, 500, 500, active)}));
  }
  EXPECT_TRUE(gateway_lines(logs).empty());

  // A service that ignores the offset: the rest of the wallet is unknown.
  server.route("GET", "/positions", json(page(500)));
  // The route gives the same full page for both offsets. The payloads reader raises here, where
  // the closed-positions reader returns what it has read.
  auto error = error_of(gw->get_wallet_position_payloads(W, std::nullopt));
  ASSERT_TRUE(is<WalletDataUnavailable>(error));
  EXPECT_EQ(text_of(error),
            std::string("Wallet data unavailable for ") + W + ": the page at offset 500 repeats the previous one");
  EXPECT_EQ(new_targets().size(), 2u);
  EXPECT_EQ(gateway_lines(logs), Texts{std::string("WARNING Positions of ") + W +
                                       " stopped at offset 500: the page repeats the previous one"});

  // Full pages that never end: 100 pages, then unknown.
  logs.clear();
  testing_::FakeHttpServer endless;
  // Each page is numbered from the offset asked for, so no two in a row are equal. Otherwise the
  // check for repeats would end the read at the second page and the bound on pages would not be
  // reached.
  endless.set_handler([](const testing_::RecordedRequest& r) {
    int offset = -1;
    for (const auto& [k, v] : r.query_params)
      if (k == "offset") offset = std::stoi(v);
    return json(page(500, offset));
  });
  // The host is taken from the configuration at call time, so the gateway already built now talks
  // to the second server.
  cfg.ziva_data_host = endless.url("");
  error = error_of(gw->get_wallet_position_payloads(W, std::nullopt));
  ASSERT_TRUE(is<WalletDataUnavailable>(error));
  EXPECT_EQ(text_of(error), std::string("Wallet data unavailable for ") + W + ": more than 100 pages of positions");
  EXPECT_EQ(endless.requests().size(), 100u);
  EXPECT_EQ(gateway_lines(logs), Texts{std::string("WARNING Positions of ") + W +
                                       " stopped after 100 pages (50000 positions); the rest is not read"});
  // A repeated page and too many pages raise the same type as a timeout but set no deadline, so
  // the next read may ask at once.
  EXPECT_TRUE(gw->_user_positions_backoff_until.empty());
}

// --- Closed positions -----------------------------------------------------------------------

TEST_F(WalletData, ClosedPositionPagesFollowTheLimit) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> limit;
    std::vector<FakeResponse> pages;
    Texts targets;
    std::size_t positions;
  } cases[] = {
      {"limit 25, a full page", 25, {json(page(25))}, {closed_target(W, 25, 0)}, 25},
      {"limit 25, a short page", 25, {json(page(20))}, {closed_target(W, 25, 0)}, 20},
      {"limit 120: 50, 50, 20",
       120,
       {json(page(50)), json(page(50, 50)), json(page(20, 100))},
       {closed_target(W, 50, 0), closed_target(W, 50, 50), closed_target(W, 20, 100)},
       120},
      {"no limit: 50, 50, 3",
       std::nullopt,
       {json(page(50)), json(page(50, 50)), json(page(3, 100))},
       {closed_target(W, 50, 0), closed_target(W, 50, 50), closed_target(W, 50, 100)},
       103},
      {"no limit: 50 then an empty list",
       std::nullopt,
       {json(page(50)), json("[]")},
       {closed_target(W, 50, 0), closed_target(W, 50, 50)},
       50},
      // The offset grows by what arrived, not by what was asked.
      {"no limit: a long page",
       std::nullopt,
       {json(page(60)), json(page(2, 60))},
       {closed_target(W, 50, 0), closed_target(W, 50, 60)},
       62},
      {"a map ends the read", std::nullopt, {json(R"({"data": [1]})")}, {closed_target(W, 50, 0)}, 0},
      {"limit 0", 0, {json(page(1))}, {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/closed-positions", c.pages);
    // Pages here hold at most 50. A limit of 120 gives 50, 50 and the remaining 20; without a
    // limit 50 is asked until a shorter page arrives. A page of 60 is not short, so the read goes
    // on at offset 60. An object is not unwrapped: {"data": [1]} gives no positions and no error.
    EXPECT_EQ(run(gw->get_user_closed_positions(W, c.limit)).size(), c.positions);
    EXPECT_EQ(new_targets(), c.targets);
  }
  server.route("GET", "/closed-positions", json("[]"));
  // The sort key and direction go into the query as given, in place of the TIMESTAMP and DESC
  // defaults.
  run(gw->get_user_closed_positions(W, 25, "REALIZEDPNL", "ASC"));
  EXPECT_EQ(new_targets(), Texts{std::string("/closed-positions?user=") + W +
                                 "&limit=25&offset=0&sortBy=REALIZEDPNL&sortDirection=ASC"});
  EXPECT_TRUE(gw->_user_positions_backoff_until.empty());
}

TEST_F(WalletData, ClosedPositionPagingEndsAtARepeatedPageAndAtThePageBound) {
  // A service that ignores the offset answers the first page again: the
  // repeat is not kept and ends the read.
  server.route("GET", "/closed-positions", json(page(50)));
  // The second page equals the first, so it is dropped and the 50 already read are returned with a
  // warning. The payloads reader would raise instead, as it answers with the whole wallet or
  // nothing.
  EXPECT_EQ(run(gw->get_user_closed_positions(W, std::nullopt)).size(), 50u);
  EXPECT_EQ(new_targets(), (Texts{closed_target(W, 50, 0), closed_target(W, 50, 50)}));
  EXPECT_EQ(gateway_lines(logs), Texts{std::string("WARNING Closed positions of ") + W +
                                       " stopped at offset 50: the page repeats the previous one"});

  // A service whose full pages never end: 100 pages at most, with or
  // without a limit, and one warning each time.
  testing_::FakeHttpServer endless;
  endless.set_handler([](const testing_::RecordedRequest& r) {
    int offset = -1;
    for (const auto& [k, v] : r.query_params)
      if (k == "offset") offset = std::stoi(v);
    return json(page(50, offset));
  });
  cfg.ziva_data_host = endless.url("");
  // The limit of 1,000,000 lies far above the 5000 that 100 pages of 50 can bring, so the page
  // bound ends both reads.
  for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1'000'000)}) {
    SCOPED_TRACE(limit ? "a limit beyond the bound" : "no limit");
    logs.clear();
    // The server keeps its requests across both passes, so the second has to be counted as a
    // difference.
    const std::size_t before = endless.requests().size();
    // Reaching the bound is no error for closed positions: the 100 * 50 = 5000 read so far are
    // returned, and the warning alone tells that more may exist.
    EXPECT_EQ(run(gw->get_user_closed_positions(W, limit)).size(), 5000u);
    EXPECT_EQ(endless.requests().size() - before, 100u);
    EXPECT_EQ(gateway_lines(logs), Texts{std::string("WARNING Closed positions of ") + W +
                                         " stopped after 100 pages (5000 positions); the rest is not read"});
  }
}

TEST_F(WalletData, ZeroProfitOfResolvedMarketsIsFilled) {
  // The profit is filled when it is present and 0, the average price is a number and the current
  // price is 0 or 1. It is (curPrice - avgPrice) * totalBought: (1 - 0.4) * 100 = 60, or (0 - 0.4)
  // * 100 = -40. If totalBought is 0 or missing, size takes its place: 0.6 * 10 = 6. Other
  // elements stay as they came.
  struct Case {
    std::string position;
    std::string expected;  // the element after filling
  } cases[] = {
      {R"({"realizedPnl": 0, "curPrice": 1, "avgPrice": 0.4, "totalBought": 100})",
       R"({"realizedPnl": 60.0, "curPrice": 1, "avgPrice": 0.4, "totalBought": 100})"},
      {R"({"realizedPnl": 0, "curPrice": 0, "avgPrice": 0.4, "totalBought": 100})",
       R"({"realizedPnl": -40.0, "curPrice": 0, "avgPrice": 0.4, "totalBought": 100})"},
      {R"({"realizedPnl": 0, "curPrice": 0.5, "avgPrice": 0.4, "totalBought": 100})",
       R"({"realizedPnl": 0, "curPrice": 0.5, "avgPrice": 0.4, "totalBought": 100})"},
      {R"({"curPrice": 1, "avgPrice": 0.4, "totalBought": 100})",
       R"({"curPrice": 1, "avgPrice": 0.4, "totalBought": 100})"},
      {R"({"realizedPnl": 12.5, "curPrice": 1, "avgPrice": 0.4, "totalBought": 100})",
       R"({"realizedPnl": 12.5, "curPrice": 1, "avgPrice": 0.4, "totalBought": 100})"},
      {R"({"realizedPnl": "0", "curPrice": "1", "avgPrice": "0.4", "totalBought": 100})",
       R"({"realizedPnl": 60.0, "curPrice": "1", "avgPrice": "0.4", "totalBought": 100})"},
      {R"({"realizedPnl": 0, "curPrice": 1, "avgPrice": 0.4, "totalBought": 0, "size": 10})",
       R"({"realizedPnl": 6.0, "curPrice": 1, "avgPrice": 0.4, "totalBought": 0, "size": 10})"},
      {R"({"realizedPnl": 0, "curPrice": 1, "avgPrice": 0.4, "size": 10})",
       R"({"realizedPnl": 6.0, "curPrice": 1, "avgPrice": 0.4, "size": 10})"},
      {R"({"realizedPnl": 0, "curPrice": 1, "size": 10})", R"({"realizedPnl": 0, "curPrice": 1, "size": 10})"},
      {R"({"realizedPnl": 0, "curPrice": 1, "avgPrice": "n/a", "size": 10})",
       R"({"realizedPnl": 0, "curPrice": 1, "avgPrice": "n/a", "size": 10})"},
      {R"({"realizedPnl": "none", "curPrice": 1, "avgPrice": 0.4, "size": 10})",
       R"({"realizedPnl": "none", "curPrice": 1, "avgPrice": 0.4, "size": 10})"},
      // Six places, ties to even on the binary value: 8.76543211 and 0.9999925
      // (stored just below the tie).
      {R"({"realizedPnl": 0, "curPrice": 1, "avgPrice": 0.123456789, "totalBought": 10})",
       R"({"realizedPnl": 8.765432, "curPrice": 1, "avgPrice": 0.123456789, "totalBought": 10})"},
      {R"({"realizedPnl": 0, "curPrice": 1, "avgPrice": 0.0000075, "totalBought": 1})",
       R"({"realizedPnl": 0.999992, "curPrice": 1, "avgPrice": 0.0000075, "totalBought": 1})"},
      {R"("not a position")", R"("not a position")"},
  };
  std::string body = "[";
  // The body already holds the opening bracket, so a size above 1 means that an element precedes
  // and a comma is due.
  for (auto& c : cases) body += (body.size() > 1 ? "," : "") + c.position;
  server.route("GET", "/closed-positions", json(body + "]"));
  const auto got = run(gw->get_user_closed_positions(W, std::nullopt));
  // The 14 elements fit one page of 50, so a single short page carries the whole table. The
  // assertion also protects the loop, which uses the same index for both lists.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], parse_json(cases[i].expected)) << cases[i].position;
}

// --- Activity, trades and profit --------------------------------------------------------------

TEST_F(WalletData, ActivityQueryAndConversions) {
  server.route("GET", "/activity", json(R"([
    {"proxyWallet": "", "name": "whale", "transactionHash": "0xh", "timestamp": 1700000000.9, "slug": "rain",
     "title": "Rain?", "outcome": "Yes", "side": "BUY", "usdcSize": "12.5", "price": 0, "type": "TRADE"},
    {"timestamp": "1700000001", "price": null}
  ])"));
  auto got = run(gw->get_wallet_activity(W));
  ASSERT_EQ(got.size(), 2u);
  // An empty proxyWallet counts as missing, so the queried wallet takes its place.
  EXPECT_EQ(got[0].proxy_wallet, W);
  EXPECT_EQ(got[0].name, "whale");
  EXPECT_EQ(got[0].transaction_hash, "0xh");
  // The fraction is cut off, not rounded: 1700000000.9 becomes 1700000000.
  EXPECT_EQ(got[0].timestamp, 1700000000);
  EXPECT_EQ(got[0].side, "BUY");
  EXPECT_EQ(got[0].usdc_size, 12.5);
  EXPECT_EQ(got[0].price, 0.0);
  EXPECT_EQ(got[0].type, "TRADE");
  EXPECT_EQ(got[1].timestamp, 1700000001);
  EXPECT_EQ(got[1].usdc_size, 0.0);
  // A null price means no price, which differs from the price of 0 in the first element.
  EXPECT_EQ(got[1].price, std::nullopt);
  EXPECT_EQ(got[1].slug, "");

  // An empty side is no filter: the second target below has no side parameter. The default limit
  // of 20 shows in the first one.
  run(gw->get_wallet_activity(W, 5, std::string()));
  run(gw->get_wallet_activity(W, 5, std::string("BUY")));
  const std::string base = std::string("/activity?user=") + W;
  EXPECT_EQ(new_targets(), (Texts{base + "&limit=20&sortBy=TIMESTAMP&sortDirection=DESC",
                                  base + "&limit=5&sortBy=TIMESTAMP&sortDirection=DESC",
                                  base + "&limit=5&sortBy=TIMESTAMP&sortDirection=DESC&side=BUY"}));

  // An empty object reads as no activity, but one with content fails, even {"data": []}, since
  // this reader does not unwrap it. An empty price fails too, although a null one is accepted.
  struct Case {
    std::string body;
    bool fails;
  } cases[] = {
      {"{}", false},
      {"[]", false},
      {R"([{"price": ""}])", true},
      {R"([{"timestamp": "soon"}])", true},
      {R"([{"usdcSize": [1]}])", true},
      {R"(["x"])", true},
      {R"({"data": []})", true},
      {"5", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("GET", "/activity", json(c.body));
    auto error = error_of(gw->get_wallet_activity(W));
    EXPECT_EQ(static_cast<bool>(error), c.fails);
  }
}

TEST_F(WalletData, EventTradesQueryAndConversions) {
  server.route("GET", "/trades", json(R"([
    {"proxyWallet": "0xw", "name": "n", "side": "SELL", "slug": "s", "title": "t", "outcome": "No",
     "price": "", "size": "3", "timestamp": 0},
    {"price": 0, "timestamp": null},
    {"price": "0.25", "timestamp": 12.7}
  ])"));
  // The event id is larger than 32 bits can hold, so the query below would show a narrowed one.
  auto got = run(gw->get_event_trades(12345678901));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].proxy_wallet, "0xw");
  EXPECT_EQ(got[0].side, "SELL");
  // An empty price means no price in trades, while the activity reader fails on it.
  EXPECT_EQ(got[0].price, std::nullopt);
  EXPECT_EQ(got[0].size, 3.0);
  // A timestamp of 0 is kept as a time; the null in the next element gives nullopt.
  EXPECT_EQ(got[0].timestamp, 0);
  EXPECT_EQ(got[1].price, 0.0);
  EXPECT_EQ(got[1].size, 0.0);
  EXPECT_EQ(got[1].timestamp, std::nullopt);
  EXPECT_EQ(got[2].price, 0.25);
  EXPECT_EQ(got[2].timestamp, 12);
  EXPECT_EQ(new_targets(), Texts{"/trades?eventId=12345678901&limit=200&takerOnly=false"});

  server.route("GET", "/trades", json("{}"));
  EXPECT_TRUE(run(gw->get_event_trades(1, 5)).empty());
  server.route("GET", "/trades", json(R"([{"timestamp": ""}])"));
  // The tolerance for an empty text covers the price, not the timestamp: here it fails the read.
  EXPECT_THROW(run(gw->get_event_trades(1)), std::invalid_argument);
}

TEST_F(WalletData, ClosedHistoryAsksForOneRowByTitle) {
  // What counts is whether the answer holds anything: an empty list, object or text means not
  // found. [{}] counts as found because the list has one element, even though that element is
  // empty. A null, a number or a boolean is no such container and raises.
  struct Case {
    std::string body;
    std::optional<bool> found;  // none: the call fails
  } cases[] = {
      {"[]", false},    {"[{}]", true},         {"{}", false},       {R"({"a": 1})", true},  {R"("")", false},
      {R"("x")", true}, {"null", std::nullopt}, {"3", std::nullopt}, {"true", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("GET", "/closed-positions", json(c.body));
    if (c.found) {
      EXPECT_EQ(run(gw->is_market_in_closed_history(W, "Will it rain?")), *c.found);
    } else {
      EXPECT_THROW(run(gw->is_market_in_closed_history(W, "Will it rain?")), std::invalid_argument);
    }
  }
  new_targets();
  server.route("GET", "/closed-positions", json("[]"));
  run(gw->is_market_in_closed_history(W, "a&b", 3));
  // The & of the title must be sent as %26; unescaped it would end the title and start another
  // parameter.
  EXPECT_EQ(new_targets(), Texts{std::string("/closed-positions?user=") + W + "&title=a%26b&limit=3"});
  EXPECT_TRUE(gw->_user_positions_backoff_until.empty());
}

TEST_F(WalletData, TradeCountAndAllTimeProfit) {
  // A fractional number is cut, 12.9 to 12, and a text must be a whole number: "7" gives 7 but
  // "7.5" gives 0. A field that cannot be converted counts as 0, while a body that is a list
  // raises.
  struct CountCase {
    std::string body;
    std::int64_t count;
  } counts[] = {
      {R"({"user": "w", "traded": 42})", 42},
      {"{}", 0},
      {R"({"traded": 12.9})", 12},
      {R"({"traded": null})", 0},
      {R"({"traded": "7"})", 7},
      {R"({"traded": "7.5"})", 0},
      {R"({"traded": [1]})", 0},
  };
  for (auto& c : counts) {
    SCOPED_TRACE(c.body);
    server.route("GET", "/traded", json(c.body));
    EXPECT_EQ(run(gw->get_user_trade_count(W)), c.count);
  }
  server.route("GET", "/traded", json("[]"));
  EXPECT_THROW(run(gw->get_user_trade_count(W)), std::invalid_argument);

  // The rows are the list itself or, in an object, the one under data, rows or users; an empty
  // data list gives way to rows. The first row alone decides, so 12.5 is returned and the 1 after
  // it ignored. No usable number gives nullopt, so an unknown profit is not taken for a profit of
  // 0.
  struct PnlCase {
    std::string body;
    std::optional<double> pnl;
  } pnls[] = {
      {R"([{"pnl": 12.5}, {"pnl": 1}])", 12.5},
      {R"({"data": [], "rows": [{"pnl": "3"}]})", 3.0},
      {R"({"users": [{"pnl": -2}]})", -2.0},
      {R"({"other": [{"pnl": 1}]})", std::nullopt},
      {R"([{"name": "w"}])", std::nullopt},
      {R"([{"pnl": "a lot"}])", std::nullopt},
      {R"([{"pnl": null}])", std::nullopt},
      {R"(["row"])", std::nullopt},
      {"[]", std::nullopt},
      {R"({"data": "rows"})", std::nullopt},
  };
  for (auto& c : pnls) {
    SCOPED_TRACE(c.body);
    server.route("GET", "/v1/leaderboard", json(c.body));
    EXPECT_EQ(run(gw->get_user_all_time_pnl(W)), c.pnl);
  }
  server.route("GET", "/v1/leaderboard", json("12"));
  EXPECT_THROW(run(gw->get_user_all_time_pnl(W)), std::invalid_argument);

  new_targets();
  // An empty wallet gives the same answers as a wallet without data, 0 and nullopt, and no request
  // is sent.
  EXPECT_EQ(run(gw->get_user_trade_count("")), 0);
  EXPECT_EQ(run(gw->get_user_all_time_pnl("")), std::nullopt);
  EXPECT_EQ(new_targets(), Texts{});
  server.route("GET", "/traded", json("{}"));
  server.route("GET", "/v1/leaderboard", json("[]"));
  run(gw->get_user_trade_count(W_LOWER));
  run(gw->get_user_all_time_pnl(W_LOWER));
  EXPECT_EQ(new_targets(), (Texts{"/traded?user=" + W_LOWER, "/v1/leaderboard?user=" + W_LOWER + "&timePeriod=ALL"}));
}

TEST_F(WalletData, SingleRequestReadsPassStatusErrorsThrough) {
  const std::vector<std::pair<std::string, std::function<Task<void>()>>> calls{
      {"/activity", [&] { return discard(gw->get_wallet_activity(W)); }},
      {"/closed-positions", [&] { return discard(gw->is_market_in_closed_history(W, "t")); }},
      {"/trades", [&] { return discard(gw->get_event_trades(1)); }},
      {"/traded", [&] { return discard(gw->get_user_trade_count(W)); }},
      {"/v1/leaderboard", [&] { return discard(gw->get_user_all_time_pnl(W)); }},
  };
  for (const auto& [path, call] : calls) {
    // The 408 belongs in this list: these readers pass it on as a plain HTTPStatusError, where the
    // paged readers turn it into WalletDataUnavailable and set a deadline.
    for (FakeResponse answer : {json("{}", 404), json("{}", 500), FakeResponse::redirect("/x"), json("{}", 408)}) {
      SCOPED_TRACE(path + " " + std::to_string(answer.status));
      server.route("GET", path, answer);
      // The table holds functions, not tasks, because a task can be awaited once and each call is
      // needed for four answers.
      auto error = error_of(call());
      ASSERT_TRUE(is<net::HTTPStatusError>(error)) << (error ? text_of(error) : "no error");
    }
  }
  // Five readers times four answers makes 20 requests, one for each call.
  EXPECT_EQ(new_targets().size(), calls.size() * 4);  // nothing retried
  EXPECT_TRUE(gw->_user_positions_backoff_until.empty());
}

}  // namespace
