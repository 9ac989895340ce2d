// Public market data and the book hash; API keys; rewards and scoring.
#include <gtest/gtest.h>

#include "clob_client/client.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/signing/hmac.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "clob_client/utilities.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client {
namespace {

using testing::ADDRESS;
using testing::CONDITION;
using testing::FakeAnswer;
using testing::KEY;
using testing::YES;
namespace value = platform::value;

// Adds nothing to ClobFixture; it gives the tests below a suite name of their own. They set
// answers on `peer`, call clients made by client_l0, client_l1 or client_l2, and then read back
// the requests that `peer` recorded.
class MarketData : public testing::ClobFixture {};

// Both accepted forms, BookParams values and raw JSON objects, must end as the same kind of array,
// with a numeric side turned into text.
TEST(BookParamsBody, Entries) {
  // A side left out of BookParams is left out of the entry too, not sent as null or empty text.
  EXPECT_EQ(_book_params_to_json({BookParams("1"), BookParams("2", "SELL")}),
            Json::array({{{"token_id", "1"}}, {{"token_id", "2"}, {"side", "SELL"}}}));
  // As a number, 0 gives "BUY" while 1 and 7 both give "SELL", so the rule is zero or not zero.
  // Text passes unchanged, in its own letter case.
  EXPECT_EQ(_book_params_to_json({Json{{"token_id", "1"}, {"side", 0}}, Json{{"token_id", "2"}, {"side", 1}},
                                  Json{{"token_id", "3"}, {"side", 7}}, Json{{"token_id", "4"}, {"side", "buy"}}}),
            Json::array({{{"token_id", "1"}, {"side", "BUY"}},
                         {{"token_id", "2"}, {"side", "SELL"}},
                         {{"token_id", "3"}, {"side", "SELL"}},
                         {{"token_id", "4"}, {"side", "buy"}}}));
  // Null and empty text are dropped, but the number 0 stays, so the filter must not be a plain
  // truthiness test.
  EXPECT_EQ(_book_params_to_json({Json{{"token_id", "1"}, {"x", nullptr}, {"y", ""}, {"z", 0}}}),
            Json::array({{{"token_id", "1"}, {"z", 0}}}));
  // An entry that is an array and no object is refused, even though it holds a token id.
  EXPECT_THROW(_book_params_to_json({Json::array({"1"})}), std::invalid_argument);
}

TEST_F(MarketData, ThinRequestsWorkWithoutAKey) {
  auto c = client_l0();
  // Most of these answers are empty on purpose: the test looks at paths, queries, bodies and
  // headers, not at how content is read.
  peer.set_answer("POST", "/books", Json::array());
  peer.set_answer("GET", "/price", {{"price", "0.5"}});
  peer.set_answer("GET", "/markets", {{"data", Json::array()}, {"next_cursor", "LTE="}});
  peer.set_answer("GET", "/markets/" + CONDITION, {{"condition_id", CONDITION}});
  peer.set_answer("GET", "/prices-history", {{"history", Json::array()}});
  for (const char* path : {"/midpoint", "/spread", "/last-trade-price", "/sampling-markets", "/simplified-markets",
                           "/sampling-simplified-markets"})
    peer.set_answer("GET", path, Json::object());
  for (const char* path : {"/midpoints", "/prices", "/spreads", "/last-trades-prices"})
    peer.set_answer("POST", path, Json::object());
  peer.set_answer("GET", "/markets/live-activity/" + CONDITION, Json::array());

  // No answer is set above for these two calls, so they rely on what the peer replies by itself.
  EXPECT_EQ(c->get_ok(), Json("OK"));
  EXPECT_TRUE(c->get_server_time().is_number_integer());
  c->get_order_books({BookParams(YES), BookParams("2", "SELL")});
  // The comparison is on the exact text, so it also pins the compact form and "token_id" standing
  // before "side".
  EXPECT_EQ(peer.requests_to("POST", "/books").at(0).body, R"([{"token_id":"1001"},{"token_id":"2","side":"SELL"}])");
  EXPECT_EQ(c->get_price(YES, 0), (Json{{"price", "0.5"}}));
  c->get_price(YES, "buy");
  // Requests are indexed in the order they were sent: [0] is the call with the number 0, [1] the
  // one with the text "buy".
  const auto prices = peer.requests_to("GET", "/price");
  EXPECT_EQ(prices[0].query_names(), (std::vector<std::string>{"token_id", "side"}));
  EXPECT_EQ(prices[0].query_value("side"), "BUY");
  EXPECT_EQ(prices[1].query_value("side"), "buy");
  // Three cursor cases: left out sends the default "MA==", a given one is sent as it is, and an
  // empty one stays empty instead of becoming the default.
  c->get_markets();
  c->get_markets("LTE=");
  c->get_markets("");
  const auto markets = peer.requests_to("GET", "/markets");
  EXPECT_EQ(markets[0].query_value("next_cursor"), "MA==");
  EXPECT_EQ(markets[1].query_value("next_cursor"), "LTE=");
  EXPECT_EQ(markets[2].query_value("next_cursor"), "");
  EXPECT_EQ(c->get_market(CONDITION), (Json{{"condition_id", CONDITION}}));
  // The id becomes part of the request path, so one holding "/" and ".." must be refused rather
  // than lead to another path. Had it been sent and refused by the peer, the status loop at the
  // end would fail.
  EXPECT_THROW(c->get_market("1001/../x"), ZivaException);
  c->get_midpoint(YES);
  c->get_spread(YES);
  c->get_last_trade_price(YES);
  c->get_sampling_markets();
  c->get_simplified_markets();
  c->get_sampling_simplified_markets();
  c->get_midpoints({BookParams(YES)});
  // The number 1 is accepted as a side here as well, as in the body test above.
  c->get_prices({BookParams(YES, 1)});
  c->get_spreads({BookParams(YES)});
  c->get_last_trades_prices({BookParams(YES)});
  c->get_market_trades_events(CONDITION);
  // The record is not cleared in this test, so the loop covers every request since its start. Each
  // must have been answered with 200 and have gone out without a signature header.
  for (const auto& r : peer.requests()) {
    EXPECT_EQ(r.status, 200) << r.method << " " << r.path;
    EXPECT_FALSE(r.header("ZIVA_SIGNATURE")) << r.path;
  }
}

// A history query needs an interval or both ends of a range. The test covers the refusal first,
// then which of the optional fields reach the query.
TEST_F(MarketData, PricesHistoryQuery) {
  auto c = client_l0();
  peer.set_answer("GET", "/prices-history", Json::object());
  try {
    // A start without an end and without an interval: half a range is not enough.
    c->get_prices_history(PricesHistoryParams{.start_ts = 1});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "get_prices_history requires either interval or both start_ts and end_ts");
  }
  // The check on the parameters comes before the request, so the peer has seen nothing.
  EXPECT_TRUE(peer.requests().empty());
  // The interval alone meets the rule, and the empty market is left out of the query.
  c->get_prices_history(PricesHistoryParams{.market = "", .interval = "1d"});
  // A start of 0 counts as given, so the range is complete although the interval is empty. That
  // empty interval still appears in the query, unlike the empty market of the call before.
  c->get_prices_history(PricesHistoryParams{.market = "m", .start_ts = 0, .end_ts = 10, .fidelity = 5, .interval = ""});
  const auto r = peer.requests_to("GET", "/prices-history");
  EXPECT_EQ(r[0].query_names(), (std::vector<std::string>{"interval"}));
  EXPECT_EQ(r[1].query_names(), (std::vector<std::string>{"market", "startTs", "endTs", "fidelity", "interval"}));
  EXPECT_EQ(r[1].query_value("startTs"), "0");
}

TEST_F(MarketData, BookHashOfTheRawBookAndItsSummary) {
  auto c = client_l0();
  const Json raw = c->get_order_book(YES);
  // Not const, because the hash call below writes its result into `summary.hash`.
  OrderBookSummary summary = parse_raw_orderbook_summary(raw);
  const std::string from_raw = c->get_order_book_hash(raw);
  EXPECT_EQ(from_raw.size(), 40u);
  // This call has to come before the check of `summary.hash`, which it fills. Equal results show
  // that parsing the book loses nothing the hash depends on.
  EXPECT_EQ(c->get_order_book_hash(summary), from_raw);
  EXPECT_EQ(summary.hash, Json(from_raw));
  EXPECT_EQ(raw.at("hash"), "");  // the caller's object is not changed
  // Works on a copy so that `raw` stays whole. A book without "tick_size" must raise an error
  // instead of giving a hash of the remaining members.
  Json broken = raw;
  broken.erase("tick_size");
  EXPECT_THROW(c->get_order_book_hash(broken), std::out_of_range);
}

// ---- API keys ---------------------------------------------------------------------------

TEST_F(MarketData, CreateOrDeriveApiKey) {
  auto c = client_l1();
  // The first create succeeds, so this call needs no derive request.
  const ApiCreds created = c->create_or_derive_api_key();
  EXPECT_FALSE(created.api_key.empty());
  // The key exists now: create is refused (400) and derive answers it.
  EXPECT_EQ(c->create_or_derive_api_key(), created);
  // Two creates, one from each call, and one derive, from the second call alone.
  EXPECT_EQ(peer.count("POST", "/auth/api-key"), 2u);
  EXPECT_EQ(peer.count("GET", "/auth/derive-api-key"), 1u);
  // The client keeps its own level.
  EXPECT_EQ(c->mode(), L1);

  // Another nonce: both requests carry it.
  peer.clear_requests();
  // The nonce takes part in choosing the credentials: 7 must give others than the default nonce
  // did.
  const ApiCreds seven = c->create_or_derive_api_key(7);
  EXPECT_NE(seven, created);
  // The record was cleared just before, so the first request is the create sent with nonce 7.
  EXPECT_EQ(peer.requests().at(0).header("ZIVA_NONCE"), "7");
  // Deriving with the same nonce has to find the credentials that the create made.
  EXPECT_EQ(c->derive_api_key(7), seven);
  EXPECT_EQ(peer.requests().back().header("ZIVA_NONCE"), "7");
}

TEST_F(MarketData, CreateAnswersThatFallBackToDerive) {
  auto c = client_l1();
  // Registers credentials with the peer, so that the derive step has something to answer in the
  // loop below.
  const ApiCreds known = peer.issue_creds(ADDRESS);
  for (const Json& answer :
       {Json{{"apiKey", ""}, {"secret", "s"}, {"passphrase", "p"}}, Json{{"apiKey", "k"}, {"secret", "s"}}}) {
    // A successful status is not enough: an empty key in the first answer and a missing passphrase
    // in the second both count as no credentials and lead on to derive.
    peer.script("POST", "/auth/api-key", {FakeAnswer::json(answer)});
    EXPECT_EQ(c->create_or_derive_api_key(), known);
  }
  // Both fail: the derive's error reaches the caller.
  peer.script("POST", "/auth/api-key", {FakeAnswer::json({{"error", "create"}}, 400)});
  // The two failures have different statuses, 400 and 500, so the status that is caught tells
  // which request it came from.
  peer.script("GET", "/auth/derive-api-key", {FakeAnswer::json({{"error", "derive"}}, 500)});
  try {
    c->create_or_derive_api_key();
    ADD_FAILURE();
  } catch (const ZivaApiException& e) {
    EXPECT_EQ(e.status_code, 500);
  }
  // Without a key nothing is sent.
  peer.clear_requests();
  // Caught by hand instead of with EXPECT_THROW, because the message is compared as well.
  try {
    client_l0()->create_or_derive_api_key();
    ADD_FAILURE();
  } catch (const ZivaException& e) {
    EXPECT_EQ(e.msg, L1_AUTH_UNAVAILABLE);
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(MarketData, KeyManagementPaths) {
  auto c = client_l2();
  // Kept from the start for the last check, where a client with another key is built around these
  // credentials.
  const ApiCreds before = *c->creds();
  // Each answer names its own method and path, so a client method that calls the wrong endpoint
  // shows up in the "ok" text below.
  for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{{"GET", "/auth/api-keys"},
                                                                             {"GET", "/auth/ban-status/closed-only"},
                                                                             {"DELETE", "/auth/api-key"},
                                                                             {"POST", "/auth/builder-api-key"},
                                                                             {"GET", "/auth/builder-api-key"},
                                                                             {"DELETE", "/auth/builder-api-key"},
                                                                             {"POST", "/auth/readonly-api-key"},
                                                                             {"GET", "/auth/readonly-api-keys"},
                                                                             {"DELETE", "/auth/readonly-api-key"}})
    peer.set_answer(m, p, Json{{"ok", m + " " + p}});
  EXPECT_EQ(c->get_api_keys().at("ok"), "GET /auth/api-keys");
  EXPECT_EQ(c->get_closed_only_mode().at("ok"), "GET /auth/ban-status/closed-only");
  EXPECT_EQ(c->delete_api_key().at("ok"), "DELETE /auth/api-key");
  EXPECT_EQ(c->create_builder_api_key().at("ok"), "POST /auth/builder-api-key");
  EXPECT_EQ(c->get_builder_api_keys().at("ok"), "GET /auth/builder-api-key");
  EXPECT_EQ(c->revoke_builder_api_key().at("ok"), "DELETE /auth/builder-api-key");
  EXPECT_EQ(c->create_readonly_api_key().at("ok"), "POST /auth/readonly-api-key");
  EXPECT_EQ(c->get_readonly_api_keys().at("ok"), "GET /auth/readonly-api-keys");
  EXPECT_EQ(c->delete_readonly_api_key("k\xC3\xA9").at("ok"), "DELETE /auth/readonly-api-key");
  EXPECT_EQ(peer.requests().back().body, "{\"key\":\"k\xC3\xA9\"}");
  for (const auto& r : peer.requests()) {
    // Deleting a read-only key is the one call here that names its key in a body; the others must
    // send an empty one.
    if (r.path != "/auth/readonly-api-key" || r.method != "DELETE") {
      EXPECT_EQ(r.body, "") << r.path;
    }
  }
  // New credentials from create do not replace the client's own.
  auto l1 = std::make_unique<ClobClient>(peer.url(), POLYGON, testing::OTHER_KEY, before);
  // The result is dropped on purpose: what counts is that `creds()` still gives the old
  // credentials afterwards.
  l1->create_api_key();
  EXPECT_EQ(l1->creds(), before);
}

// ---- Rewards --------------------------------------------------------------------------------

TEST_F(MarketData, RewardListingsArePagedAndSigned) {
  // The argument 2 comes back in the queries below as "signature_type".
  auto c = client_l2(2);
  // Each inner array is one page. The client has to ask until the last page and join them in
  // order, so [1] and [2] become [1, 2].
  peer.set_pages("GET", "/rewards/markets/current", {Json::array({1}), Json::array({2})});
  peer.set_pages("GET", "/rewards/markets/" + CONDITION, {Json::array({3})});
  peer.set_pages("GET", "/rewards/user", {Json::array({4}), Json::array({5}), Json::array({6})});
  peer.set_pages("GET", "/rewards/user/markets", {Json::array({7})});
  // These two endpoints get a plain answer instead of pages, since they are read with a single
  // request.
  peer.set_answer("GET", "/rewards/user/total", Json::array());
  peer.set_answer("GET", "/rewards/user/percentages", Json::object());

  // The two market listings work on a client without a key; the user listings after them go
  // through the signed client.
  EXPECT_EQ(client_l0()->get_current_rewards(), Json::array({1, 2}));
  EXPECT_EQ(client_l0()->get_raw_rewards_for_market(CONDITION), Json::array({3}));
  EXPECT_EQ(c->get_earnings_for_user_for_day("2024-01-02"), Json::array({4, 5, 6}));
  EXPECT_EQ(c->get_user_earnings_and_markets_config("2024-01-02"), Json::array({7}));
  c->get_total_earnings_for_user_for_day("2024-01-02");
  c->get_reward_percentages();

  const auto current = peer.requests_to("GET", "/rewards/markets/current");
  EXPECT_EQ(current[0].query_value("next_cursor"), "MA==");
  EXPECT_EQ(current[1].query_value("next_cursor"), "MQ==");
  EXPECT_FALSE(current[0].header("ZIVA_SIGNATURE"));
  const auto earnings = peer.requests_to("GET", "/rewards/user");
  // ASSERT and not EXPECT: with fewer requests the indexes below would run past the end of the
  // vector.
  ASSERT_EQ(earnings.size(), 3u);
  // The first and third page carry the same signature and timestamp, so one set of headers serves
  // the whole listing. The cursor differs from page to page and therefore cannot be part of what
  // is signed.
  EXPECT_EQ(earnings[0].header("ZIVA_SIGNATURE"), earnings[2].header("ZIVA_SIGNATURE"));
  EXPECT_EQ(earnings[0].header("ZIVA_TIMESTAMP"), earnings[2].header("ZIVA_TIMESTAMP"));
  // Pins the order of the names as well: the fixed fields first, then the cursor.
  EXPECT_EQ(earnings[1].query_names(), (std::vector<std::string>{"date", "signature_type", "next_cursor"}));
  EXPECT_EQ(earnings[1].query_value("signature_type"), "2");
  const auto config = peer.requests_to("GET", "/rewards/user/markets").at(0);
  // Here the cursor stands before the fields that belong to this listing alone.
  EXPECT_EQ(config.query_names(), (std::vector<std::string>{"date", "signature_type", "next_cursor", "order_by",
                                                            "position", "no_competition"}));
  // Options the caller left at their defaults are still sent: an empty order, and false as the
  // word "false".
  EXPECT_EQ(config.query_value("order_by"), "");
  EXPECT_EQ(config.query_value("no_competition"), "false");
  // The total is not paged, so its query has no cursor.
  EXPECT_EQ(peer.requests_to("GET", "/rewards/user/total").at(0).query_names(),
            (std::vector<std::string>{"date", "signature_type"}));
  EXPECT_EQ(peer.requests_to("GET", "/rewards/user/percentages").at(0).query_value("signature_type"), "2");
  for (const auto& r : peer.requests()) EXPECT_EQ(r.status, 200) << r.path;
}

TEST_F(MarketData, OrderScoring) {
  auto c = client_l2();
  peer.set_answer("GET", "/order-scoring", {{"scoring", true}});
  peer.set_answer("POST", "/orders-scoring", Json::object());
  c->is_order_scoring();
  c->is_order_scoring(OrderScoringParams{.orderId = ""});
  c->is_order_scoring(OrderScoringParams{.orderId = "X"});
  c->are_orders_scoring();
  c->are_orders_scoring(OrdersScoringParams{.orderIds = std::vector<std::string>{"A", "B"}});
  const auto one = peer.requests_to("GET", "/order-scoring");
  // `target` is compared instead of a query value because it shows that no query was added,
  // neither for missing parameters nor for an empty order id.
  EXPECT_EQ(one[0].target, "/order-scoring");
  EXPECT_EQ(one[1].target, "/order-scoring");
  EXPECT_EQ(one[2].query_value("order_id"), "X");
  const auto many = peer.requests_to("POST", "/orders-scoring");
  // Without parameters the body is an empty JSON array, not an empty body.
  EXPECT_EQ(many[0].body, "[]");
  EXPECT_EQ(many[1].body, R"(["A","B"])");
  for (const auto& r : peer.requests()) EXPECT_EQ(r.status, 200) << r.path;

  // Level L1 is not enough for these calls: both must throw.
  auto l1 = client_l1();
  EXPECT_THROW(l1->is_order_scoring(), ZivaException);
  EXPECT_THROW(l1->get_reward_percentages(), ZivaException);
}

}  // namespace
}  // namespace quillmoor::clob_client
