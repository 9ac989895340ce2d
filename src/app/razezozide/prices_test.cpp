// The gateway's price reads and order-book constraints against the fake
// order-book peer and a scripted live feed.
#include <gtest/gtest.h>

#include "app/razezozide/test_util.hpp"
#include "clob_client/endpoints.hpp"
#include "platform/net/http_client.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::app {
namespace {

using namespace gateway_testing;
using clob_client::testing::FakeAnswer;
namespace endpoints = clob_client::endpoints;
using Lines = std::vector<std::string>;
using Price = std::optional<double>;

// The text with which a body that is no JSON fails.
std::string json_error_of(const std::string& body) {
  // The expected text is taken from HttpResponse::json() itself, so the log check below does not
  // depend on the wording of the JSON reader.
  platform::net::HttpResponse r;
  r.body = body;
  try {
    r.json();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Reached only when the body parses; the text then differs from any decoding error, so a
  // comparison with it fails.
  return "decoded";
}

// The status defaults to 200, so a read that fails on this answer fails on its body, not on its
// status.
FakeAnswer text_answer(std::string body, int status = 200) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = "text/html";
  return a;
}

TEST(BestBookPrice, LowestAskHighestBidSkippingWhatHasNoPrice) {
  // Only 0.55, 0.52 and 0.6 are usable, in text and number form. The skipped values would show if
  // they were converted: true read as 1.0 would beat 0.6 as the bid, and null read as 0 would beat
  // 0.52 as the ask.
  const Json levels = Json::parse(R"([{"price": "0.55", "size": "10"}, {"price": "0.52", "size": "0"},
      ["0.1", "5"], {"size": "3"}, {"price": "abc"}, {"price": null}, {"price": true}, {"price": 0.6}])");
  EXPECT_EQ(razezozide::_best_book_price(levels, "ask"), 0.52);  // a size of 0 counts
  EXPECT_EQ(razezozide::_best_book_price(levels, "bid"), 0.6);
  EXPECT_EQ(razezozide::_best_book_price(levels, "ASK"), 0.6);  // only "ask" exactly means asks

  // The object holds a price of 0.5 and still gives none: an object or a bare text counts as
  // levels without prices, not as a single level.
  for (const char* none : {"[]", R"([["0.5"], {"size": "1"}, {"price": "x"}])", R"({"price": "0.5"})", R"("0.5")"})
    EXPECT_EQ(razezozide::_best_book_price(Json::parse(none), "ask"), std::nullopt) << none;
  // A number, null or a boolean cannot stand for levels at all, so these throw instead of reading
  // as an empty side.
  for (const char* bad : {"5", "null", "true"})
    EXPECT_THROW(razezozide::_best_book_price(Json::parse(bad), "ask"), std::invalid_argument) << bad;
}

// Books shared by the tests: YES has both sides, NO has bids only. Their prices differ by token
// and side, so a result tells which book and side it was read from.
class PriceReads : public GatewayTest {
 protected:
  // The best price stands last on both sides of YES. A reader that took the first level would
  // answer 0.60 and 0.40 instead of 0.55 and 0.45.
  PriceReads() {
    // Bids from the lowest up, asks from the highest down.
    peer.set_book(YES, {{"0.40", "100"}, {"0.45", "100"}}, {{"0.60", "100"}, {"0.55", "100"}});
    peer.set_book(NO, {{"0.30", "100"}}, {});
  }
  Price price(const std::string& token, Side side) { return run(gw->get_price(token, side)); }
  Price token_price(const std::string& token) { return run(gw->get_token_price(token)); }
  OrderbookConstraints constraints(const std::string& token) { return run(gw->_get_orderbook_constraints(token)); }
  std::size_t book_requests() const { return peer.count("GET", endpoints::GET_ORDER_BOOK); }
  // Works on a gateway that already exists, because it holds the settings by reference and reads
  // the host at each request.
  void unreachable() { cfg.ziva_host = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port()); }
};

TEST_F(PriceReads, BookGivesLowestAskForBuysAndHighestBidForSells) {
  EXPECT_EQ(price(YES, Side::BUY), 0.55);
  EXPECT_EQ(price(YES, Side::SELL), 0.45);
  EXPECT_EQ(price(NO, Side::BUY), std::nullopt);  // bids but no asks
  EXPECT_EQ(price(NO, Side::SELL), 0.3);
  const auto asked = peer.requests_to("GET", endpoints::GET_ORDER_BOOK);
  // Four reads make four requests: book answers are not cached between calls, even for the same
  // token.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].query, (std::vector<std::pair<std::string, std::string>>{{"token_id", YES}}));

  // No test of the token id: an empty one is asked for as it is.
  EXPECT_EQ(price("", Side::BUY), std::nullopt);
  EXPECT_EQ(peer.requests().back().query_value("token_id"), "");
  EXPECT_TRUE(gateway_lines(logs).empty());  // the peer's 404 is not logged

  // A host set with a trailing slash asks the same path.
  cfg.ziva_host += "/";
  EXPECT_EQ(price(YES, Side::SELL), 0.45);
  EXPECT_EQ(peer.requests().back().path, endpoints::GET_ORDER_BOOK);
}

TEST_F(PriceReads, LiveFeedFirstWhenItHasAPriceAboveZero) {
  auto feed = std::make_shared<ScriptedPrices>();
  gw->attach_ws_price_provider(feed);
  // 0.47 lies between the book's bid 0.45 and ask 0.55, so it can only have come from the feed.
  feed->answer = 0.47;
  EXPECT_EQ(price(YES, Side::BUY), 0.47);
  EXPECT_EQ(book_requests(), 0u);
  EXPECT_EQ(price(YES, Side::SELL), 0.47);
  ASSERT_EQ(feed->asks.size(), 2u);
  EXPECT_EQ(feed->asks[0].side, "buy");
  EXPECT_EQ(feed->asks[1].side, "sell");
  EXPECT_EQ(feed->asks[1].max_age_seconds, 10.0);

  struct Case {
    const char* name;
    Price answer;
    // With `fail` set the feed's answer must not be used: 0.9 would pass the above-zero test, yet
    // the book's 0.55 is expected.
    bool fail;
  } cases[] = {{"zero", 0.0, false}, {"negative", -0.2, false}, {"no price", std::nullopt, false},
               {"an error", 0.9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed->answer = c.answer;
    feed->fail = c.fail;
    // Requests add up over the cases, so each one is measured against the count just before its
    // own read.
    const std::size_t before = book_requests();
    EXPECT_EQ(price(YES, Side::BUY), 0.55);
    EXPECT_EQ(book_requests(), before + 1);
  }
  EXPECT_TRUE(gateway_lines(logs).empty());
}

TEST_F(PriceReads, FailuresGiveNoPriceAndOneWarning) {
  // The three answers are used up one per read, and each fails at a later step: decoding the body,
  // checking that it is an object, then walking its "asks".
  peer.script("GET", endpoints::GET_ORDER_BOOK,
              {text_answer("<html>"), FakeAnswer::json(Json::array()), FakeAnswer::json({{"asks", 5}})});
  EXPECT_EQ(price(YES, Side::BUY), std::nullopt);
  EXPECT_EQ(price(YES, Side::BUY), std::nullopt);
  EXPECT_EQ(price(YES, Side::BUY), std::nullopt);
  EXPECT_EQ(gateway_lines(logs),
            (Lines{"WARNING Failed to fetch price for 1001: " + json_error_of("<html>"),
                   "WARNING Failed to fetch price for 1001: order book answer is not an object",
                   "WARNING Failed to fetch price for 1001: price levels are not a list: 5"}));

  logs.clear();
  // A status other than 200 gives no price without a warning; only errors raised during the read
  // are logged.
  peer.script("GET", endpoints::GET_ORDER_BOOK, {FakeAnswer::json({{"error", "down"}}, 500)});
  EXPECT_EQ(price(YES, Side::BUY), std::nullopt);
  EXPECT_TRUE(gateway_lines(logs).empty());

  unreachable();
  EXPECT_EQ(price(YES, Side::BUY), std::nullopt);
  ASSERT_EQ(gateway_lines(logs).size(), 1u);
  // Only the start of the line is compared (rfind from position 0 is a prefix test), since the
  // rest is the transport error's own text.
  EXPECT_EQ(gateway_lines(logs)[0].rfind("WARNING Failed to fetch price for 1001: ", 0), 0u);
}

TEST_F(PriceReads, TokenPriceAsksThePriceRouteThenTheBook) {
  // Unlike get_price, which sends an empty id to the book, this read answers none before any
  // request.
  EXPECT_EQ(token_price(""), std::nullopt);
  EXPECT_TRUE(peer.requests().empty());

  peer.set_answer("GET", endpoints::GET_PRICE, {{"price", "0.61"}});
  EXPECT_EQ(token_price(YES), 0.61);
  const auto asked = peer.requests_to("GET", endpoints::GET_PRICE);
  ASSERT_EQ(asked.size(), 1u);
  // The route is asked for side "buy", while the two other sources are read for the bid: side
  // "sell" at the feed, the highest bid in the book.
  EXPECT_EQ(asked[0].query, (std::vector<std::pair<std::string, std::string>>{{"token_id", YES}, {"side", "buy"}}));

  // An answer without a price ends it: the book is not asked.
  peer.set_answer("GET", endpoints::GET_PRICE, Json::object());
  EXPECT_EQ(token_price(YES), std::nullopt);
  peer.set_answer("GET", endpoints::GET_PRICE, {{"price", 0.58}});
  EXPECT_EQ(token_price(YES), 0.58);
  EXPECT_EQ(book_requests(), 0u);

  // Any other status: the book's highest bid.
  peer.script("GET", endpoints::GET_PRICE, {FakeAnswer::json({{"error", "x"}}, 500)});
  // 0.45 is the highest bid of YES; falling back to the ask would give 0.55.
  EXPECT_EQ(token_price(YES), 0.45);
  EXPECT_EQ(book_requests(), 1u);
  EXPECT_TRUE(gateway_lines(logs).empty());

  peer.set_answer("GET", endpoints::GET_PRICE, {{"price", "abc"}});
  EXPECT_EQ(token_price(YES), std::nullopt);
  EXPECT_EQ(gateway_lines(logs),
            Lines{"WARNING Failed to fetch real-time price for token 1001: could not convert string to float: 'abc'"});

  // The live feed's bid comes first.
  auto feed = std::make_shared<ScriptedPrices>();
  feed->answer = 0.44;
  gw->attach_ws_price_provider(feed);
  // Earlier requests are dropped so that the emptiness check below covers the feed read alone.
  peer.clear_requests();
  EXPECT_EQ(token_price(YES), 0.44);
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(feed->asks.at(0).side, "sell");
}

TEST_F(PriceReads, ConstraintsFromTheBook) {
  // Tick size and minimum treat zero differently: a tick size of 0 falls back to "0.01", a minimum
  // of 0 is kept as 0.0. In "minimum no number" the tick size "0.001" survives the failure,
  // because it was read before the minimum. The 404 body carries "0.1", which must be ignored.
  struct Case {
    const char* name;
    FakeAnswer answer;
    OrderbookConstraints expected;
    bool warns;
  } cases[] = {
      {"no tick size", FakeAnswer::json({{"bids", Json::array()}}), {"0.01", std::nullopt}, false},
      {"tick size text", FakeAnswer::json({{"tick_size", "0.001"}}), {"0.001", std::nullopt}, false},
      {"tick size number", FakeAnswer::json({{"tick_size", 0.001}}), {"0.001", std::nullopt}, false},
      {"tick size zero", FakeAnswer::json({{"tick_size", 0}}), {"0.01", std::nullopt}, false},
      {"tick size empty", FakeAnswer::json({{"tick_size", ""}}), {"0.01", std::nullopt}, false},
      {"minimum text", FakeAnswer::json({{"tick_size", "0.1"}, {"min_order_size", "5"}}), {"0.1", 5.0}, false},
      {"minimum zero", FakeAnswer::json({{"min_order_size", 0}}), {"0.01", 0.0}, false},
      {"minimum empty", FakeAnswer::json({{"min_order_size", ""}}), {"0.01", std::nullopt}, false},
      {"minimum null", FakeAnswer::json({{"min_order_size", nullptr}}), {"0.01", std::nullopt}, false},
      {"minimum no number", FakeAnswer::json({{"tick_size", "0.001"}, {"min_order_size", "abc"}}),
       {"0.001", std::nullopt}, true},
      {"status 404", FakeAnswer::json({{"tick_size", "0.1"}}, 404), {"0.01", std::nullopt}, false},
      {"no JSON", text_answer("<html>"), {"0.01", std::nullopt}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    peer.script("GET", endpoints::GET_ORDER_BOOK, {c.answer});
    EXPECT_EQ(constraints(YES), c.expected);
    EXPECT_EQ(gateway_lines(logs).size(), c.warns ? 1u : 0u);
  }

  logs.clear();
  peer.script("GET", endpoints::GET_ORDER_BOOK, {FakeAnswer::json({{"min_order_size", "abc"}})});
  // The result is covered by the table above; this call is made for the exact wording of its
  // warning.
  constraints(YES);
  EXPECT_EQ(gateway_lines(logs),
            Lines{"WARNING Failed to fetch orderbook constraints for 1001: could not convert string to float: 'abc'"});

  // The real book of the peer, then an unreachable service.
  logs.clear();
  // The scripted answer was used up by the previous call, so the peer answers from its own book
  // again, with a minimum size of 5.
  EXPECT_EQ(constraints(YES), (OrderbookConstraints{"0.01", 5.0}));
  unreachable();
  EXPECT_EQ(constraints(YES), (OrderbookConstraints{"0.01", std::nullopt}));
  // The single warning belongs to the unreachable read; the successful one before it logs nothing.
  EXPECT_EQ(gateway_lines(logs).size(), 1u);
}

}  // namespace
}  // namespace quillmoor::app
