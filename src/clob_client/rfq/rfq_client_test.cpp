// The request-for-quote client's requests and quotes against the order-book
// fake: bodies, signatures, rounding, authentication order and list queries.
#include "clob_client/rfq/rfq_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "clob_client/client.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/rfq/rfq.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::clob_client::rfq {
namespace {

using testing::ADDRESS;
using testing::FakeAnswer;
using testing::FakeClobRequest;
using testing::KEY;
using testing::LONE;
using testing::YES;

// A fixed secret (32 bytes fb ff bf 00 01 ... 1c) and the clock at
// 1700000000 s: the signatures below were computed independently, as
// base64url(HMAC-SHA256(secret, "1700000000" + method + path + body)).
constexpr char kSecret[] = "-_-_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";
// These stay constant because the expected signatures depend on the secret; changing it means
// computing every signature in the worked example again.
const ApiCreds kFixedCreds{.api_key = "rfq-key", .api_secret = kSecret, .api_passphrase = "rfq-pass"};
constexpr char kFunder[] = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC";

// The message of what a call raised ("" when it raised nothing).
std::string raised(const std::function<void()>& call) {
  // Handlers are tried in order, so the client's own error types stand before std::exception. The
  // "api: " prefix lets a test tell a failed exchange from a local refusal.
  try {
    call();
  } catch (const ZivaApiException& e) {
    return "api: " + platform::value::to_text(e.error_msg);
  } catch (const ZivaException& e) {
    return e.msg;
  } catch (const std::exception& e) {
    return e.what();
  }
  // An empty result stands for success, so a case that accepts any error only has to check that
  // the text is not empty.
  return "";
}

// Adds to the shared fixture a client with fixed credentials, for signatures that can be compared
// literally, and a way to fetch the latest request the peer recorded for a route.
class RfqRequests : public testing::ClobFixture {
 protected:
  // Level 2 with credentials the peer does not know: its answers are scripted.
  std::unique_ptr<ClobClient> fixed_client() {
    // The 2 is the signature type, which shows up as "userType":2 in the expected bodies; clients
    // from client_l2 give 0.
    return std::make_unique<ClobClient>(peer.url(), POLYGON, KEY, kFixedCreds, 2, kFunder);
  }
  // The returned reference points into recorded_, so it holds only until the next call of last(),
  // which replaces the whole list.
  const FakeClobRequest& last(const std::string& method, const std::string& path) {
    recorded_ = peer.requests_to(method, path);
    // back() on an empty vector is undefined behaviour; the exception makes a missing request a
    // readable test failure instead.
    if (recorded_.empty()) throw std::runtime_error("no " + method + " " + path);
    return recorded_.back();
  }

 private:
  // A member and not a local, so that the reference returned by last() outlives the call.
  std::vector<FakeClobRequest> recorded_;
};

TEST_F(RfqRequests, WorkedExampleBodiesAndSignatures) {
  // The time is part of the signed text, so it must be pinned before any request is made. The
  // override lasts as long as `use` is in scope, that is, for the whole test.
  platform::testing::ManualClock clock(1'700'000'000.0);
  platform::testing::ClockOverride use(clock);
  auto client = fixed_client();
  // The size is cut to 12.50, or 12500000 units, and 12.5 × 0.37 = 4.625 gives 4625000 units of
  // collateral. The sale below has the same amounts with in and out exchanged.
  const RfqUserRequest buy{.token_id = YES, .price = 0.37, .side = "BUY", .size = 12.509};
  RfqUserRequest sale = buy;
  sale.side = "SELL";
  const RfqUserQuote quote{.request_id = "req-1", .token_id = YES, .price = 0.37, .side = "BUY", .size = 12.509};

  struct Case {
    const char* name;
    std::function<Json()> call;
    std::string method, path, body, signature;
  };
  // The calls capture the client and records by reference and run only in the loop below, while
  // those locals still exist. The signatures differ for each case because method, path and body
  // all enter the signed text.
  const Case cases[] = {
      {"buy", [&] { return client->rfq->create_rfq_request(buy); }, "POST", "/rfq/request",
       R"({"assetIn":"1001","assetOut":"0","amountIn":"12500000","amountOut":"4625000","userType":2})",
       "_Qc0bxz5qxjs7EQ6RBsI_UESal9VGK1xxCZklHRT2EE="},
      {"sale", [&] { return client->rfq->create_rfq_request(sale); }, "POST", "/rfq/request",
       R"({"assetIn":"0","assetOut":"1001","amountIn":"4625000","amountOut":"12500000","userType":2})",
       "50OTb78HxQT_uHhQPD8Ut873p-UEZdHsp5Q3vcKY-pg="},
      {"quote", [&] { return client->rfq->create_rfq_quote(quote); }, "POST", "/rfq/quote",
       R"({"requestId":"req-1","assetIn":"1001","assetOut":"0","amountIn":"12500000","amountOut":"4625000",)"
       R"("userType":2})",
       "guHyKo_974ciEIVGW-_uHOP2J-wpHdh2CWnL1GFCs-M="},
      {"cancel", [&] { return client->rfq->cancel_rfq_request(CancelRfqRequestParams{.request_id = "req-1"}); },
       "DELETE", "/rfq/request", R"({"requestId":"req-1"})", "vZRM-PlqrEooF_NDWoORkotKLaW5w1mPsc1mkHFuatc="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.script(c.method, c.path, {FakeAnswer::json(Json{{"requestId", "r-9"}})});
    EXPECT_EQ(c.call(), (Json{{"requestId", "r-9"}}));
    // Fetched anew in each round: the buy and the sale share a route, and the latest entry belongs
    // to the call just made.
    const FakeClobRequest& r = last(c.method, c.path);
    EXPECT_EQ(r.target, c.path);
    // Compared as text, not as JSON, because key order and spacing are covered by the signature.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("ZIVA_SIGNATURE"), c.signature);
    EXPECT_EQ(r.header("ZIVA_TIMESTAMP"), "1700000000");
    EXPECT_EQ(r.header("ZIVA_API_KEY"), "rfq-key");
    EXPECT_EQ(r.header("ZIVA_PASSPHRASE"), "rfq-pass");
    EXPECT_EQ(r.header("ZIVA_ADDRESS"), ADDRESS);
  }

  // A list signs the bare path: the same signature with and without a query.
  peer.script("GET", "/rfq/data/requests", {FakeAnswer::json(Json::object()), FakeAnswer::json(Json::object())});
  // The first call uses no filter and the second uses two, taking the two scripted answers in
  // turn.
  client->rfq->get_rfq_requests();
  client->rfq->get_rfq_requests(GetRfqRequestsParams{.state = "active", .limit = 5});
  const auto lists = peer.requests_to("GET", "/rfq/data/requests");
  // ASSERT stops the test here, since the lines below index both entries.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].target, "/rfq/data/requests");
  EXPECT_EQ(lists[1].target, "/rfq/data/requests?state=active&limit=5");
  // The targets differ but one signature fits both, which holds only if the query stays out of the
  // signed text.
  for (const auto& r : lists) EXPECT_EQ(r.header("ZIVA_SIGNATURE"), "ahYVVj7km3eo76agxX-GnawSZn0UAu4t589GZ0dm5Qs=");
}

// Price rounded to nearest (ties to even) at the tick's decimals, size down to
// two, collateral at the tick's amount decimals; every body passes the peer's
// signature check over the bytes it received.
TEST_F(RfqRequests, AmountsFollowTheTickSize) {
  peer.add_market(testing::FakeMarket{
      .condition_id = "0x" + std::string(62, '0') + "c4", .token_ids = {"4001"}, .tick_size = "0.0001"});
  // Unlike fixed_client, this one has credentials the peer can verify, so a status of 200 below
  // also vouches for the signature.
  auto client = client_l2();
  peer.set_answer("POST", "/rfq/request", Json{{"requestId", "r-1"}});
  struct Case {
    const char* name;
    RfqUserRequest request;
    std::optional<PartialCreateOrderOptions> options;
    const char* body;
  };
  // Worked through: 0.125 ties to 0.12, and 10 × 0.12 gives 1200000; 0.135 ties to 0.14 and gives
  // 1400000. Tick 0.1 turns 0.37 into 0.4, and 12.5 × 0.4 = 5. At tick 0.001, 0.333 × 3.33 =
  // 1.10889, which needs all five decimals. At tick 0.0001, 0.56789 becomes 0.5679, and twice that
  // is 1.1358. A size of 0.009 is cut to 0 and still sent.
  const Case cases[] = {
      {"tie goes down to even", {YES, 0.125, "BUY", 10.0}, std::nullopt,
       R"({"assetIn":"1001","assetOut":"0","amountIn":"10000000","amountOut":"1200000","userType":0})"},
      {"tie goes up to even", {YES, 0.135, "BUY", 10.0}, std::nullopt,
       R"({"assetIn":"1001","assetOut":"0","amountIn":"10000000","amountOut":"1400000","userType":0})"},
      {"size below a cent", {YES, 0.5, "BUY", 0.009}, std::nullopt,
       R"({"assetIn":"1001","assetOut":"0","amountIn":"0","amountOut":"0","userType":0})"},
      {"tick 0.1 from the options", {YES, 0.37, "BUY", 12.509}, PartialCreateOrderOptions{.tick_size = "0.1"},
       R"({"assetIn":"1001","assetOut":"0","amountIn":"12500000","amountOut":"5000000","userType":0})"},
      {"options without a tick", {YES, 0.37, "SELL", 12.509}, PartialCreateOrderOptions{.neg_risk = true},
       R"({"assetIn":"0","assetOut":"1001","amountIn":"4625000","amountOut":"12500000","userType":0})"},
      {"market tick 0.001, five amount decimals", {LONE, 0.3333, "BUY", 3.339}, std::nullopt,
       R"({"assetIn":"2001","assetOut":"0","amountIn":"3330000","amountOut":"1108890","userType":0})"},
      {"market tick 0.0001, six amount decimals", {"4001", 0.56789, "SELL", 2.0}, std::nullopt,
       R"({"assetIn":"0","assetOut":"4001","amountIn":"1135800","amountOut":"2000000","userType":0})"},
  };
  // One client serves all cases, so they also run with tick sizes that earlier cases may have left
  // in its cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client->rfq->create_rfq_request(c.request, c.options), (Json{{"requestId", "r-1"}}));
    const FakeClobRequest& r = last("POST", "/rfq/request");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

// Refusals before anything is posted: a side other than exactly "BUY" or
// "SELL" (before even the tick size is asked for), a tick the resolver
// refuses, a tick without a rounding rule, a price that is no number.
TEST_F(RfqRequests, RefusedRequestsSendNothing) {
  // Both routes would answer successfully, so a request that slipped out would raise nothing and
  // fail the error check as well as the count.
  peer.set_answer("POST", "/rfq/request", Json{{"requestId", "r-1"}});
  peer.set_answer("POST", "/rfq/quote", Json{{"quoteId", "q-1"}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(RfqClient&)> call;
    std::string error;  // "" for any error
    // Shows how far the call got: 0 means the side check stopped it before the tick lookup, 1
    // means it failed during or after that lookup.
    std::size_t tick_requests;
  };
  // "0.001" is finer than the market's 0.01 and is refused by the parent. "0.05" is coarser,
  // passes there, and fails only at the rounding table. The two NaN cases leave the error text
  // open and ask only that something is raised.
  const Case cases[] = {
      {"lower-case side", [](RfqClient& c) { c.create_rfq_request({YES, 0.37, "buy", 10.0}); }, "invalid side: buy", 0},
      {"empty side", [](RfqClient& c) { c.create_rfq_quote({"req", YES, 0.37, "", 10.0}); }, "invalid side: ", 0},
      {"typo side", [](RfqClient& c) { c.create_rfq_quote({"req", YES, 0.37, "SEL", 10.0}); }, "invalid side: SEL", 0},
      {"tick finer than the market's",
       [](RfqClient& c) { c.create_rfq_request({YES, 0.37, "BUY", 10.0}, PartialCreateOrderOptions{"0.001"}); },
       "invalid tick size (0.001), minimum for the market is 0.01", 1},
      {"tick without a rounding rule",
       [](RfqClient& c) { c.create_rfq_request({YES, 0.37, "BUY", 10.0}, PartialCreateOrderOptions{"0.05"}); },
       "unknown tick size '0.05'", 1},
      {"price that is no number", [&](RfqClient& c) { c.create_rfq_request({YES, nan, "BUY", 10.0}); }, "", 1},
      {"size that is no number", [&](RfqClient& c) { c.create_rfq_quote({"req", YES, 0.5, "SELL", nan}); }, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per case, so the record of the previous case has to go first.
    peer.clear_requests();
    auto client = client_l2();  // an empty tick-size cache
    const std::string message = raised([&] { c.call(*client->rfq); });
    if (c.error.empty())
      EXPECT_NE(message, "");
    else
      EXPECT_EQ(message, c.error);
    // Needs the fresh client above: with a cached tick size the expected 1 would be 0.
    EXPECT_EQ(peer.count("GET", "/tick-size"), c.tick_requests);
    EXPECT_EQ(peer.count("POST", "/rfq/request") + peer.count("POST", "/rfq/quote"), 0u);
  }
}

// The create operations resolve the tick size (which may ask the service)
// before they check the credentials; every other operation checks first.
TEST_F(RfqRequests, AuthenticationOrder) {
  // Has a wallet key but no credentials, so it passes the level-1 part of the check and fails at
  // level 2.
  auto no_creds = client_l1();
  EXPECT_EQ(raised([&] { no_creds->rfq->create_rfq_request({YES, 0.37, "BUY", 10.0}); }), L2_AUTH_UNAVAILABLE);
  // The one tick-size request proves that the lookup ran before the credentials were found
  // missing.
  EXPECT_EQ(peer.count("GET", "/tick-size"), 1u);
  EXPECT_EQ(raised([&] { no_creds->rfq->create_rfq_quote({"req", YES, 0.37, "SELL", 10.0}); }), L2_AUTH_UNAVAILABLE);
  // Taken after the create calls, whose tick lookups do reach the peer, so that only the
  // operations below are measured.
  const std::size_t before = peer.requests().size();
  const std::vector<std::function<void(RfqClient&)>> others = {
      [](RfqClient& c) { c.get_rfq_requests(); },
      [](RfqClient& c) { c.get_rfq_requester_quotes(); },
      [](RfqClient& c) { c.get_rfq_quoter_quotes(); },
      [](RfqClient& c) { c.get_rfq_best_quote(); },
      [](RfqClient& c) { c.rfq_config(); },
      [](RfqClient& c) { c.cancel_rfq_request({"req"}); },
      [](RfqClient& c) { c.cancel_rfq_quote({"q"}); },
      [](RfqClient& c) { c.accept_rfq_quote({"req", "q", 0}); },
      [](RfqClient& c) { c.approve_rfq_order({"req", "q", 0}); },
  };
  auto keyless = client_l0();
  for (const auto& call : others) {
    // The two clients separate the two stages of the check: without credentials the level-2 error
    // appears, and without a wallet key the level-1 error comes first.
    EXPECT_EQ(raised([&] { call(*no_creds->rfq); }), L2_AUTH_UNAVAILABLE);
    EXPECT_EQ(raised([&] { call(*keyless->rfq); }), L1_AUTH_UNAVAILABLE);
  }
  // Nine operations on two clients make eighteen refused calls, and none of them may have reached
  // the peer.
  EXPECT_EQ(peer.requests().size(), before);

  // Credentials given to the parent later count at the next call.
  peer.set_answer("GET", "/rfq/config", Json{{"enabled", true}});
  // The credentials are issued by the peer, so its signature check can pass. The same rfq object
  // is used again, which shows that it reads the parent's credentials at call time and holds no
  // copy.
  no_creds->set_api_creds(peer.issue_creds(ADDRESS));
  EXPECT_EQ(no_creds->rfq->rfq_config(), (Json{{"enabled", true}}));
}

TEST_F(RfqRequests, ListQueriesAreFormEncodedAfterTheSignature) {
  auto client = client_l2();
  peer.set_answer("GET", "/rfq/data/requests", Json{{"data", Json::array()}});
  peer.set_answer("GET", "/rfq/data/requester/quotes", Json{{"data", Json::array()}});
  peer.set_answer("GET", "/rfq/data/quoter/quotes", Json{{"data", Json::array()}});
  peer.set_answer("GET", "/rfq/data/best-quote", Json{{"quoteId", "q-1"}});
  peer.set_answer("GET", "/rfq/config", Json{{"enabled", true}});
  // A reference into `client`, which must stay alive for all the cases below.
  auto& rfq = *client->rfq;
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<Json()> call;
    const char* target;
  };
  // A set field counts even when its value is 0 or empty: "limit=0" and "offset=" are sent. An
  // empty list and an empty best-quote id, by contrast, leave no trace. The order of the pairs is
  // the query builder's and not the record's, so "limit" precedes "quoteIds" although it is given
  // last. A literal "+" must become "%2B", because a bare one stands for a blank.
  const Case cases[] = {
      {"no filter", [&] { return rfq.get_rfq_requests(); }, "/rfq/data/requests"},
      {"empty filter", [&] { return rfq.get_rfq_requests(GetRfqRequestsParams{}); }, "/rfq/data/requests"},
      {"empty list", [&] { return rfq.get_rfq_requests(GetRfqRequestsParams{.markets = Strings{}}); },
       "/rfq/data/requests"},
      {"state and two markets",
       [&] { return rfq.get_rfq_requests(GetRfqRequestsParams{.state = "active", .markets = Strings{"m1", "m2"}}); },
       "/rfq/data/requests?state=active&markets=m1&markets=m2"},
      {"numbers in their shortest form",
       [&] {
         // The whole-valued double keeps its point (1.0), while the integer limit is written
         // without one (0).
         return rfq.get_rfq_requests(GetRfqRequestsParams{
             .size_min = 1.0, .size_usdc_min = 1e-05, .price_max = 0.5, .limit = 0, .offset = ""});
       },
       "/rfq/data/requests?sizeMin=1.0&sizeUsdcMin=1e-05&priceMax=0.5&limit=0&offset="},
      {"reserved characters",
       [&] { return rfq.get_rfq_requests(GetRfqRequestsParams{.state = "a b/c&d=\xC3\xA9~_.-+"}); },
       "/rfq/data/requests?state=a+b%2Fc%26d%3D%C3%A9~_.-%2B"},
      {"requester quotes", [&] { return rfq.get_rfq_requester_quotes(); }, "/rfq/data/requester/quotes"},
      {"quoter quotes, two ids in order",
       [&] { return rfq.get_rfq_quoter_quotes(GetRfqQuotesParams{.quote_ids = Strings{"q2", "q1"}, .limit = 2}); },
       "/rfq/data/quoter/quotes?limit=2&quoteIds=q2&quoteIds=q1"},
      {"best quote", [&] { return rfq.get_rfq_best_quote(); }, "/rfq/data/best-quote"},
      {"best quote, empty id", [&] { return rfq.get_rfq_best_quote(GetRfqBestQuoteParams{.request_id = ""}); },
       "/rfq/data/best-quote"},
      {"best quote of a request",
       [&] { return rfq.get_rfq_best_quote(GetRfqBestQuoteParams{.request_id = "r 1"}); },
       "/rfq/data/best-quote?requestId=r+1"},
      {"configuration", [&] { return rfq.rfq_config(); }, "/rfq/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves exactly one request to find after the call, which the size check relies on.
    peer.clear_requests();
    const Json answer = c.call();
    const auto recorded = peer.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].target, c.target);
    EXPECT_EQ(recorded[0].status, 200);  // the peer's signature check passed
    // The decoded answer, written out again, must match the text the peer sent, so nothing was
    // added, dropped or reordered on the way.
    EXPECT_EQ(recorded[0].answer, platform::value::dump_json(answer, platform::value::DumpOptions::compact(false)));
  }

  // A filter number that is not finite is refused before the request.
  peer.clear_requests();
  // The error arises while the query text is built, after the headers are made but before the GET,
  // so the peer's record stays empty.
  EXPECT_THROW(rfq.get_rfq_requests(GetRfqRequestsParams{.price_min = std::numeric_limits<double>::infinity()}),
               std::invalid_argument);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RfqRequests, CancelsSendTheirBodyWithDelete) {
  // Built by hand because the fixture's clients do not take a host with trailing slashes; the
  // client has to strip them for the target below to match.
  ClobClient parent(peer.url() + "//", POLYGON, KEY, peer.issue_creds(ADDRESS));
  peer.set_answer("DELETE", "/rfq/request", Json("OK"));
  peer.set_answer("DELETE", "/rfq/quote", Json("OK"));
  // The id contains "é" as the two bytes C3 A9, which must reach the body unchanged and be signed
  // in that form.
  EXPECT_EQ(parent.rfq->cancel_rfq_request({"r\xC3\xA9q"}), Json("OK"));
  EXPECT_EQ(parent.rfq->cancel_rfq_quote({"q-1"}), Json("OK"));
  const FakeClobRequest& request = last("DELETE", "/rfq/request");
  EXPECT_EQ(request.target, "/rfq/request");  // one "/" after a host given with trailing ones
  EXPECT_EQ(request.body, "{\"requestId\":\"r\xC3\xA9q\"}");  // UTF-8, not escaped
  EXPECT_EQ(request.status, 200);
  // This call replaces the list behind `request`, so that reference must not be read after this
  // line; its checks stand above for that reason.
  const FakeClobRequest& quote = last("DELETE", "/rfq/quote");
  EXPECT_EQ(quote.body, R"({"quoteId":"q-1"})");
  EXPECT_EQ(quote.status, 200);
}

// Answers come back as the transport decodes them, failures as its errors;
// nothing is sent again, even by a parent that repeats its own posts.
TEST_F(RfqRequests, AnswersAndFailuresPassThrough) {
  // The parent's own retry setting is switched on to show that it does not extend to these posts.
  auto client = client_l2(std::nullopt, std::nullopt, std::nullopt, /*retry_on_error=*/true);
  peer.script("POST", "/rfq/request", {FakeAnswer{200, "accepted", false, "text/plain"}});
  // A plain-text answer with status 200 is no error: it comes back as a JSON string.
  EXPECT_EQ(client->rfq->create_rfq_request({YES, 0.5, "BUY", 10.0}), Json("accepted"));
  peer.script("POST", "/rfq/request", {FakeAnswer::json(Json{{"error", "busy"}}, 503)});
  try {
    client->rfq->create_rfq_request({YES, 0.5, "BUY", 10.0});
    // Reached only if the call returned normally, which would mean the 503 was swallowed.
    ADD_FAILURE();
  } catch (const ZivaApiException& e) {
    EXPECT_EQ(e.status_code, 503);
  }
  peer.script("POST", "/rfq/request", {FakeAnswer::dropped()});
  // A dropped connection has no answer to quote, so the error carries a fixed text in place of the
  // service's message.
  EXPECT_EQ(raised([&] { client->rfq->create_rfq_request({YES, 0.5, "BUY", 10.0}); }), "api: Request exception!");
  // Three calls, three posts: a single repeat after the 503 or the dropped connection would make
  // it four.
  EXPECT_EQ(peer.count("POST", "/rfq/request"), 3u);
}

}  // namespace
}  // namespace quillmoor::clob_client::rfq
