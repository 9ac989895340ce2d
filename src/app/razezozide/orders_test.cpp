// Market resolution and direct market orders.
#include <gtest/gtest.h>

#include "app/razezozide/test_util.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "platform/clock.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::app {
namespace {

using namespace gateway_testing;
using clob_client::testing::FakeAnswer;
namespace endpoints = clob_client::endpoints;

// Labels and tokens are parallel lists and may differ in length, which the "long-labels" case
// relies on. The empty list stands for the outcome prices, which token matching never reads.
MetaMarket market_of(std::string slug, std::vector<std::string> labels, std::vector<std::string> tokens) {
  MetaMarket m(std::move(slug), "Question?", std::move(labels), std::move(tokens), {}, false);
  return m;
}

// The outcome is given in upper case because matching compares it with upper-cased labels without
// changing it. The default metadata is an empty object, so no token override applies unless a case
// supplies one.
QuillmoorAlert alert_for(std::string slug, std::string outcome, std::optional<std::string> name = std::nullopt,
                         Json metadata = Json::object()) {
  return QuillmoorAlert{.market_slug = std::move(slug),
                        .outcome = OutcomeSide(outcome),
                        .outcome_name = std::move(name),
                        .metadata = std::move(metadata)};
}

// Points the metadata lookup at a local fake server, so a market is either found in the cache or
// its request shows up in the server's record.
class Resolution : public GatewayTest {
 protected:
  Resolution() { cfg.ziva_meta_host = meta.url(""); }
  // A market the metadata cache already holds.
  void cache(MetaMarket m) {
    // The key has to equal the one the slug lookup builds, or the entry is missed and the lookup
    // goes to the fake server. It is copied out first because the next line moves the record away.
    const std::string key = m.slug + "|enrich=1";
    gw->_market_cache[key] = {platform::now(), std::make_shared<MetaMarket>(std::move(m))};
  }
  ParsedMarket resolve(const QuillmoorAlert& a) { return run(gw->resolve_market(a)); }

  platform::testing::FakeHttpServer meta;
};

// Precedence runs from the metadata's token id, through the outcome name, to the plain outcome.
// The override is taken without checking it against the market's own tokens, so "123" comes back
// although the market holds only "t-yes" and "t-no".
TEST_F(Resolution, TokenByOverrideThenOutcomeNameThenOutcome) {
  cache(market_of("yes-no", {"Yes", "No"}, {"t-yes", "t-no"}));
  // The name comparison trims both sides, so "yes" finds " Yes". The outcome lookup only
  // upper-cases the labels, so its key stays " YES" and the outcome YES misses it.
  cache(market_of("blank-label", {" Yes", "No"}, {"t-yes", "t-no"}));
  // The name walk stops at the first "Over" and gives "o1". The outcome map is filled in list
  // order, so the second "Over" overwrites the first and gives "o2".
  cache(market_of("over", {"Over", "Under", "Over"}, {"o1", "u", "o2"}));
  // The name "yes" meets the first label, whose token is empty, and the walk stops there without
  // trying "t2". The outcome NO then decides and gives "t3".
  cache(market_of("empty-first", {"Yes", "yes", "No"}, {"", "t2", "t3"}));
  // Three labels against two tokens: only the first two pairs are read, so "Maybe" can be found
  // neither by name nor by outcome.
  cache(market_of("long-labels", {"Yes", "No", "Maybe"}, {"t-yes", "t-no"}));
  struct Case {
    const char* name;
    QuillmoorAlert alert;
    std::string token;
  } cases[] = {
      {"outcome", alert_for("yes-no", "NO"), "t-no"},
      {"outcome name wins over outcome", alert_for("yes-no", "YES", "no"), "t-no"},
      {"outcome name trimmed", alert_for("yes-no", "NO", " yes "), "t-yes"},
      {"label trimmed for the name", alert_for("blank-label", "NO", "yes"), "t-yes"},
      {"name without match: outcome", alert_for("yes-no", "YES", "maybe"), "t-yes"},
      {"override trimmed, unchecked", alert_for("yes-no", "YES", "no", {{"token_id", " 123 "}}), "123"},
      {"override number", alert_for("yes-no", "YES", std::nullopt, {{"token_id", 456}}), "456"},
      {"override zero ignored", alert_for("yes-no", "NO", std::nullopt, {{"token_id", 0}}), "t-no"},
      {"override empty ignored", alert_for("yes-no", "YES", "no", {{"token_id", ""}}), "t-no"},
      {"override false ignored", alert_for("yes-no", "YES", std::nullopt, {{"token_id", false}}), "t-yes"},
      {"repeated label: name takes the first", alert_for("over", "UNDER", "over"), "o1"},
      {"repeated label: outcome takes the last", alert_for("over", "OVER"), "o2"},
      {"first name match without token ends the walk", alert_for("empty-first", "NO", "yes"), "t3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.alert).token_id, c.token);
  }

  struct Failure {
    const char* name;
    QuillmoorAlert alert;
    std::string message;
  } failures[] = {
      {"label with a blank is no outcome key", alert_for("blank-label", "YES"),
       "Outcome token not found for blank-label outcome=YES outcome_name=None."},
      {"label without token", alert_for("long-labels", "MAYBE"),
       "Outcome token not found for long-labels outcome=MAYBE outcome_name=None."},
      {"name shown as given", alert_for("long-labels", "MAYBE", " maybe "),
       "Outcome token not found for long-labels outcome=MAYBE outcome_name= maybe ."},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto error = error_of(gw->resolve_market(f.alert));
    try {
      // Rethrown to check the type as well as the text: an error that is no std::invalid_argument
      // passes the handler by and fails the test.
      std::rethrow_exception(error);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), f.message);
    }
  }
  // Every case above was served from the cache, failures included; a mismatch in the cache key
  // would show here as a request.
  EXPECT_TRUE(meta.requests().empty());
}

TEST_F(Resolution, RecordFromTheMetadataService) {
  // The service sends outcomes and token ids as JSON lists written inside strings, so they are
  // parsed a second time when the record is built.
  meta.route("GET", "/markets", platform::testing::FakeResponse::json(R"([{"slug": "rain-tomorrow",
      "question": "Rain tomorrow?", "outcomes": "[\"Yes\", \"No\"]", "clobTokenIds": "[\"11\", \"22\"]",
      "conditionId": "0xc0", "endDate": "2030-01-01T00:00:00Z", "negRisk": true,
      "tags": ["weather"], "events": [{"id": 7, "slug": "weather-week"}]}])"));
  // The name "no" wins over the outcome YES, hence token "22". Tick size and minimum order size
  // stay null because resolution does not fill them; placing an order does.
  ParsedMarket p = resolve(alert_for("rain-tomorrow", "YES", "no"));
  EXPECT_EQ(p.to_json(), Json::parse(R"({"slug": "rain-tomorrow", "event_slug": "weather-week",
      "question": "Rain tomorrow?", "token_id": "22", "condition_id": "0xc0", "end_date": "2030-01-01T00:00:00Z",
      "outcome": "YES", "outcome_name": "no", "neg_risk": true, "tick_size": null, "min_order_size": null})"));

  // An unknown market: the lookup's error, unchanged.
  auto error = error_of(gw->resolve_market(alert_for("nope", "YES")));
  EXPECT_EQ(text_of(error), "Market with slug 'nope' was not found on Razezozide.");

  // Without a slug nothing is asked.
  const std::size_t asked = meta.requests().size();
  // A missing and an empty slug are refused alike, before the lookup starts, so the request count
  // must not move.
  for (std::optional<std::string> slug : {std::optional<std::string>(), std::optional<std::string>("")}) {
    QuillmoorAlert a = alert_for("x", "YES");
    a.market_slug = slug;
    EXPECT_EQ(text_of(error_of(gw->resolve_market(a))),
              "market_slug is required. Forward the Razezozide slug with the alert.");
  }
  EXPECT_EQ(meta.requests().size(), asked);
}

// ---- Direct market orders ------------------------------------------------------------

const std::string FINE_CONDITION = "0x" + std::string(62, '0') + "c2";
constexpr char FINE[] = "2001";  // a token of a market with tick size 0.001

class DirectOrder : public GatewayTest {
 protected:
  DirectOrder() {
    give_api_creds();
    peer.add_market(clob_client::testing::FakeMarket{.condition_id = FINE_CONDITION, .token_ids = {FINE},
                                                     .tick_size = "0.001"});
    // With bids at 0.45 and asks at 0.50, 1000 shares each, a 2 dollar buy needs about 4 shares.
    // The book never runs short in these tests, so an unfilled order has to be scripted as an
    // answer.
    peer.set_book(YES, {{"0.45", "1000"}}, {{"0.50", "1000"}});
    peer.set_book(FINE, {{"0.451", "1000"}}, {{"0.501", "1000"}});
  }
  // Leaves tick size and minimum order size unset, so that a test can see what execute writes into
  // them.
  static ParsedMarket market_for(std::string token) {
    return ParsedMarket{.slug = "m", .question = "Q?", .token_id = std::move(token), .outcome = OutcomeSide("YES")};
  }
  // Only the size belonging to the side is read: dollars for a buy, shares for a sell.
  static QuillmoorAlert order_alert(TradeSide side, std::optional<double> usd, std::optional<double> shares) {
    return QuillmoorAlert{.market_slug = "m", .outcome = OutcomeSide("YES"), .trade_side = side, .usd_size = usd,
                          .share_size = shares};
  }
  // Narrows the peer's record to order posts, since execute also reads the order book.
  std::vector<clob_client::testing::FakeClobRequest> posts() const {
    return peer.requests_to("POST", endpoints::POST_ORDER);
  }
};

// A dollar size of zero counts as no size, so both rounds spend the default of 1.0 dollars.
TEST_F(DirectOrder, BuyWithoutSizeSpendsTheDefaultAndFillsTheMarketRecord) {
  for (std::optional<double> usd : {std::optional<double>(), std::optional<double>(0.0)}) {
    // Dropped in each round so that the count of one post holds for that round alone.
    peer.clear_requests();
    ParsedMarket market = market_for(YES);
    Json answer = run(gw->execute(order_alert(TradeSide::buy, usd, std::nullopt), market));
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(market.tick_size, "0.01");
    EXPECT_EQ(market.min_order_size, 5.0);
    ASSERT_EQ(posts().size(), 1u);
    // Amounts travel in millionths: 1.0 dollars becomes 1000000, as 3 shares become 3000000 in a
    // sell.
    Json body = Json::parse(posts()[0].body);
    EXPECT_EQ(body["orderType"], "FOK");
    EXPECT_EQ(body["order"]["makerAmount"], "1000000");  // 1.0 dollars
    EXPECT_EQ(body["order"]["side"], "BUY");
  }
}

TEST_F(DirectOrder, TickSizeOfTheRecordStaysAndAnUnreadableBookGivesTheDefault) {
  // The scripted book disagrees with the record on the tick size. Execute fills only fields that
  // are unset, so 0.001 stays while the minimum size becomes 2.0, read from the text "2".
  peer.script("GET", endpoints::GET_ORDER_BOOK, {FakeAnswer::json({{"tick_size", "0.01"}, {"min_order_size", "2"}})});
  ParsedMarket fine = market_for(FINE);
  fine.tick_size = "0.001";
  EXPECT_EQ(run(gw->execute(order_alert(TradeSide::buy, 2.0, std::nullopt), fine))["success"], true);
  EXPECT_EQ(fine.tick_size, "0.001");
  EXPECT_EQ(fine.min_order_size, 2.0);

  // The kept client still reaches the peer; the book read does not.
  cfg.ziva_host = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
  ParsedMarket market = market_for(YES);
  EXPECT_EQ(run(gw->execute(order_alert(TradeSide::sell, std::nullopt, 3.0), market))["success"], true);
  EXPECT_EQ(market.tick_size, "0.01");
  // The tick size has a default to fall back on, but the minimum size has none and stays unset.
  EXPECT_EQ(market.min_order_size, std::nullopt);
  // The requests were not cleared between the two orders, so the buy is the first post and the
  // sell the second.
  ASSERT_EQ(posts().size(), 2u);
  Json sell = Json::parse(posts()[1].body);
  EXPECT_EQ(sell["order"]["side"], "SELL");
  EXPECT_EQ(sell["order"]["makerAmount"], "3000000");  // 3 shares
}

TEST_F(DirectOrder, SellNeedsAPositiveShareSize) {
  for (std::optional<double> shares : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-1.0)}) {
    ParsedMarket market = market_for(YES);
    // The 5.0 dollars do not stand in for the missing share size. The amount is checked before the
    // book is read, which is why the peer sees no request at all.
    auto error = error_of(gw->execute(order_alert(TradeSide::sell, 5.0, shares), market));
    EXPECT_EQ(text_of(error), "share_size must be positive when trade_side=SELL.");
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(DirectOrder, UnfilledFillOrKillIsPlacedOnceMoreAsFillAndKill) {
  const std::string warning = "Market order (FOK) failed for m due to liquidity. Retrying with FAK fallback...";

  // The fill-and-kill order fills: its answer.
  peer.script("POST", endpoints::POST_ORDER, {FakeAnswer::json({{"error", "order not fully filled"}}, 400)});
  ParsedMarket market = market_for(YES);
  // The half-second wait before the second order runs on the test's clock, which this helper moves
  // along.
  EXPECT_EQ(run_through_pauses(clock, gw->execute(order_alert(TradeSide::buy, 2.0, std::nullopt), market))["success"],
            true);
  ASSERT_EQ(posts().size(), 2u);
  EXPECT_EQ(Json::parse(posts()[0].body)["orderType"], "FOK");
  EXPECT_EQ(Json::parse(posts()[1].body)["orderType"], "FAK");
  // Two posts but one order taken: the refused fill-or-kill left nothing behind, which is the
  // condition for sending another.
  EXPECT_EQ(peer.accepted_orders().size(), 1u);
  EXPECT_EQ(gateway_lines(logs), std::vector<std::string>{"WARNING " + warning});

  // "FOK" in the text counts too; a failing fill-and-kill is raised with the
  // fill-or-kill failure as its cause, after one error line.
  peer.clear_requests();
  logs.clear();
  // The second refusal is final whatever its text says, as the fallback is tried once; the count
  // of two posts below confirms it.
  peer.script("POST", endpoints::POST_ORDER,
              {FakeAnswer::json({{"error", "FOK order killed"}}, 400), FakeAnswer::json({{"error", "no match"}}, 400)});
  market = market_for(YES);
  auto error = error_through_pauses(clock, gw->execute(order_alert(TradeSide::buy, 2.0, std::nullopt), market));
  const std::string fak_text = "ZivaApiException[status_code=400, error_message={'error': 'no match'}]";
  EXPECT_EQ(text_of(error), fak_text);
  try {
    std::rethrow_exception(error);
  } catch (const clob_client::ZivaApiException& e) {
    EXPECT_EQ(e.status_code, 400);
    EXPECT_EQ(text_of(e.cause()),
              "ZivaApiException[status_code=400, error_message={'error': 'FOK order killed'}]");
  }
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(gateway_lines(logs), (std::vector<std::string>{"WARNING " + warning,
                                                           "ERROR Market order retry (FAK) also failed for m: " +
                                                               fak_text}));
}

// A 400 alone does not bring on the second order; the text must also speak of an unfilled order.
// This one does not, so the error passes through unchanged, with no pause and no log line.
TEST_F(DirectOrder, OtherRejectionIsRaisedWithoutFillAndKill) {
  const Json refusal = {{"error", "not enough balance / allowance"}};
  peer.script("POST", endpoints::POST_ORDER, {FakeAnswer::json(refusal, 400)});
  ParsedMarket market = market_for(YES);
  auto error = error_of(gw->execute(order_alert(TradeSide::buy, 1.0, std::nullopt), market));
  EXPECT_EQ(text_of(error), "ZivaApiException[status_code=400, error_message={'error': 'not enough balance / allowance'}]");
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_TRUE(gateway_lines(logs).empty());
}

// Both texts contain words that would allow the fallback after a 4xx. The 500 and 503 statuses
// rule it out, because the order may already have been taken and a second one could double the
// trade.
TEST_F(DirectOrder, AFillOrKillThatMayHaveBeenPlacedIsNeverFollowedByAFillAndKill) {
  // Answers that name the fill-or-kill's fate open, whatever words they
  // hold: the order may stand, so none is placed after it.
  const std::vector<FakeAnswer> answers = {
      FakeAnswer::json({{"error", "FOK order could not be processed: internal error"}}, 500),
      FakeAnswer::json({{"error", "order may not be fully filled"}}, 503),
  };
  for (const FakeAnswer& answer : answers) {
    peer.clear_requests();
    logs.clear();
    peer.script("POST", endpoints::POST_ORDER, {answer});
    ParsedMarket market = market_for(YES);
    auto error = error_through_pauses(clock, gw->execute(order_alert(TradeSide::buy, 2.0, std::nullopt), market));
    EXPECT_NE(error, nullptr);
    // One post also shows that the client retry wrapper does not repeat an order after a 5xx
    // answer.
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_TRUE(gateway_lines(logs).empty());
  }
}

// The missing key surfaces before the book is read, so not even that harmless request reaches the
// peer.
TEST_F(DirectOrder, WithoutWalletKeyNothingIsSent) {
  cfg.ziva_private_key.reset();
  ParsedMarket market = market_for(YES);
  auto error = error_of(gw->execute(order_alert(TradeSide::buy, 1.0, std::nullopt), market));
  EXPECT_EQ(text_of(error), "ZIVA_PRIVATE_KEY is required when DRY_RUN=false.");
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace quillmoor::app
