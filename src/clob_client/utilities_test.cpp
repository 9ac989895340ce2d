/*
 * Checks book parsing, the book hash, the price bounds and the market-buy wrapper without a peer
 * or network. The parsing tests fix which error comes first when several members are wrong, and
 * the hash tests compare with digests worked out independently. A change in member order, number
 * format or escaping therefore shows up as a different digest.
 */
#include "clob_client/utilities.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/value/json.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::clob_client {
namespace {

using platform::value::parse_json;

// Gives the message but not the exception type; the types are checked separately with
// EXPECT_THROW.
std::string error_of(const Json& raw) {
  try {
    parse_raw_orderbook_summary(raw);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The members "extra" and "x" are unknown to the parser and must be ignored, not refused.
TEST(BookSummary, ParseKeepsTheAnswersValues) {
  const Json raw = parse_json(R"({"market":"0x12","asset_id":"77","timestamp":"123","extra":1,
    "bids":[{"price":"0.48","size":"10","x":0},{"price":"0.47","size":"3"}],"asks":[{"price":"0.52","size":"1"}],
    "min_order_size":"5","neg_risk":false,"tick_size":"0.01","last_trade_price":"0.5","hash":"abc"})");
  OrderBookSummary book = parse_raw_orderbook_summary(raw);
  EXPECT_EQ(book.market, "0x12");
  EXPECT_EQ(book.hash, "abc");
  EXPECT_EQ(book.neg_risk, false);
  // Both lists are optional, so they are checked before being dereferenced below.
  ASSERT_TRUE(book.bids && book.asks);
  ASSERT_EQ(book.bids->size(), 2u);
  EXPECT_EQ((*book.bids)[1], (OrderSummary{.price = "0.47", .size = "3"}));
  EXPECT_EQ((*book.asks)[0].price, "0.52");
}

TEST(BookSummary, ParseReportsTheFirstMissingMember) {
  // The one bid has no price. With "market" removed as well, two members are missing and the
  // message shows which is read first.
  Json raw = parse_json(R"({"market":"m","asset_id":"a","timestamp":"t","bids":[{"size":"1"}],"asks":[],
    "min_order_size":"5","neg_risk":false,"tick_size":"0.01","last_trade_price":"0.5","hash":null})");
  // Levels are read before the scalar members, each level's size before its price.
  raw.erase("market");
  EXPECT_EQ(error_of(raw), "missing key 'price'");
  // An empty list is valid and has no levels to fail on, so the next gap, "market", comes to
  // light.
  raw["bids"] = Json::array();
  EXPECT_EQ(error_of(raw), "missing key 'market'");
  raw["market"] = "m";
  raw.erase("hash");
  EXPECT_EQ(error_of(raw), "missing key 'hash'");
  // A null hash counts as present, so the following failures are due to "asks" alone.
  raw["hash"] = nullptr;
  raw["asks"] = nullptr;
  // Null is a wrong type and gives invalid_argument, while the erased member below gives
  // out_of_range.
  EXPECT_THROW(parse_raw_orderbook_summary(raw), std::invalid_argument);
  raw.erase("asks");
  EXPECT_THROW(parse_raw_orderbook_summary(raw), std::out_of_range);
}

TEST(BookSummary, HashMatchesIndependentVectors) {
  OrderBookSummary book{.market = "0x12",
                        .asset_id = "77",
                        .timestamp = "123",
                        .bids = std::vector<OrderSummary>{{.price = "0.48", .size = "10"}},
                        .asks = std::nullopt,
                        .min_order_size = "5",
                        .neg_risk = false,
                        .tick_size = "0.01",
                        .last_trade_price = "0.5",
                        .hash = "whatever"};
  // SHA-1 of {"market":"0x12","asset_id":"77","timestamp":"123","hash":"","bids":[{"price":"0.48","size":"10"}],
  // "asks":[],"min_order_size":"5","tick_size":"0.01","neg_risk":false,"last_trade_price":"0.5"}, computed
  // independently.
  const std::string expected = "f438fb360518d025930f0929e575a05861625c5a";
  // The record holds "whatever" as its hash and no asks, yet the digest matches a text with an
  // empty hash and an empty list.
  EXPECT_EQ(generate_orderbook_summary_hash(book), expected);
  // The digest must also be stored in the record, not just returned.
  EXPECT_EQ(book.hash, expected);
  // The previous hash does not matter; absent and empty level lists hash alike.
  book.hash = nullptr;
  book.asks = std::vector<OrderSummary>{};
  EXPECT_EQ(generate_orderbook_summary_hash(book), expected);

  // Numbers keep their kind (5.00 comes back as 5.0), absent values are null and
  // non-ASCII text stands as UTF-8; computed independently.
  OrderBookSummary mixed = parse_raw_orderbook_summary(parse_json(
      "{\"market\":\"caf\\u00e9\\n\",\"asset_id\":\"77\",\"timestamp\":\"123\",\"bids\":[{\"price\":0.48,\"size\":100}]"
      ","
      "\"asks\":[{\"price\":\"0.52\",\"size\":\"1e3\"}],\"min_order_size\":5.00,\"neg_risk\":null,\"tick_size\":null,"
      "\"last_trade_price\":\"0.5\",\"hash\":\"x\"}"));
  // The text "1e3" stays as written because it is a string. In the market name the é is written as
  // UTF-8, while the newline has to be escaped again to remain valid JSON.
  EXPECT_EQ(generate_orderbook_summary_hash(mixed), "d39495e2d920e926717cf3c0a53a9f940b94f8c2");
}

TEST(PriceChecks, TickSizesAndBounds) {
  EXPECT_TRUE(is_tick_size_smaller("0.001", "0.01"));
  // Equal ticks are not smaller: the comparison is strict.
  EXPECT_FALSE(is_tick_size_smaller("0.01", "0.01"));
  EXPECT_FALSE(is_tick_size_smaller("0.1", "0.01"));
  EXPECT_TRUE(is_tick_size_smaller(0.0001, 0.001));

  struct Case {
    double price;
    const char* tick;
    bool valid;
  };
  // Pairs lie on and just past each bound. For tick 0.1 the upper bound is 1 - 0.1 = 0.9, so 0.9
  // passes and 0.95 fails; 1.0 fails at tick 0.001 because the bound there is 0.999.
  const Case cases[] = {{0.01, "0.01", true},   {0.99, "0.01", true},     {0.005, "0.01", false},
                        {0.995, "0.01", false}, {0.1, "0.1", true},       {0.9, "0.1", true},
                        {0.95, "0.1", false},   {0.0001, "0.0001", true}, {0.9999, "0.0001", true},
                        {1.0, "0.001", false}};
  for (const auto& c : cases)
    EXPECT_EQ(price_valid(c.price, c.tick), c.valid) << platform::value::format_number(c.price) << " " << c.tick;

  EXPECT_THROW(price_valid(0.5, "abc"), std::invalid_argument);
  // An empty text is no number and must throw, not read as zero.
  EXPECT_THROW(is_tick_size_smaller("0.01", ""), std::invalid_argument);
}

TEST(MarketBuyAmount, HandsItsArgumentsOnInOrder) {
  // amount, balance, price, fee rate, exponent, builder rate.
  EXPECT_EQ(adjust_market_buy_amount(100, 100, 0.5, 0.1, 1, 0.01), 94.0);
  // With a balance of 50 the result is half of 94. Amount and balance differ here, so this is the
  // case that would reveal the two being swapped.
  EXPECT_EQ(adjust_market_buy_amount(100, 50, 0.5, 0.1, 1, 0.01), 47.0);
  // Leaving out the builder rate means 0, so the 1 is not taken off.
  EXPECT_EQ(adjust_market_buy_amount(100, 100, 0.5, 0.1, 1), 95.0);
}

}  // namespace
}  // namespace quillmoor::clob_client
