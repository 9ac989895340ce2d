/*
 * Pins how the record types behave: their defaults, the refusal to build without required fields,
 * the side rule of BookParams and the exact JSON text of book records. Part of this is checked
 * with static_assert, so breaking such a rule stops the build instead of failing a test run. The
 * tests share no state and can run in any order.
 */
#include "clob_client/clob_types.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace quillmoor::clob_client {
namespace {

TEST(ClobTypes, OrderInputDefaults) {
  MarketOrderArgs m{.token_id = "1", .amount = 25, .side = "BUY"};
  EXPECT_EQ(m.price, 0.0);
  EXPECT_EQ(m.order_type, "FOK");
  EXPECT_EQ(m.user_usdc_balance, 0.0);
  EXPECT_EQ(m.builder_code, BYTES32_ZERO);
  EXPECT_EQ(m.metadata, BYTES32_ZERO);

  OrderArgs o{"7", 0.5, 10, "SELL"};  // in field order
  EXPECT_EQ(o.token_id, "7");
  EXPECT_EQ(o.size, 10.0);
  EXPECT_EQ(o.expiration, 0);
  EXPECT_EQ(o.builder_code, BYTES32_ZERO);
  EXPECT_EQ(o.metadata, BYTES32_ZERO);
  // Absent is not the same as a zero balance here, whereas the market order above uses plain 0 for
  // "not given".
  EXPECT_FALSE(o.user_usdc_balance.has_value());

  OrderArgsV1 v1{.token_id = "7", .price = 0.5, .size = 10, .side = "BUY"};
  EXPECT_EQ(v1.taker, ZERO_ADDRESS);
  EXPECT_EQ(v1.fee_rate_bps, 0);
  EXPECT_EQ(v1.nonce, 0);

  MarketOrderArgsV1 mv1{.token_id = "7", .amount = 3, .side = "SELL"};
  EXPECT_EQ(mv1.order_type, OrderType::FOK);
  EXPECT_EQ(mv1.taker, ZERO_ADDRESS);

  // The unversioned names are aliases, and pointing one at another version stops the build here.
  static_assert(std::is_same_v<OrderArgs, OrderArgsV2>);
  static_assert(std::is_same_v<MarketOrderArgs, MarketOrderArgsV2>);
}

TEST(ClobTypes, ValuesAreStoredUncheckedAndCopiesCompareByFields) {
  // The lower-case side and a tick size outside the documented four values both come back
  // verbatim, which shows that building a record neither normalises nor refuses them.
  OrderArgs o{.token_id = "7", .price = 0.5, .size = 10, .side = "buy"};
  CreateOrderOptions opts{.tick_size = "0.05", .neg_risk = false};
  EXPECT_EQ(o.side, "buy");
  EXPECT_EQ(opts.tick_size, "0.05");

  OrderArgs copy = o;
  EXPECT_EQ(copy, o);
  // "0x" and 64 digits give the same 66-character shape as BYTES32_ZERO with another value. The
  // original must still hold the zero text afterwards, so the copy has to own its strings.
  copy.builder_code = "0x" + std::string(64, '1');
  copy.price = 0.25;
  EXPECT_NE(copy, o);
  EXPECT_EQ(o.builder_code, BYTES32_ZERO);
  EXPECT_EQ(copy.price, 0.25);

  using namespace order_utils::model;
  const SignedOrderV2 order{{.salt = "1",
                             .maker = "m",
                             .signer = "m",
                             .tokenId = "7",
                             .makerAmount = "1",
                             .takerAmount = "2",
                             .side = Side::BUY,
                             .signatureType = SignatureTypeV2::EOA,
                             .timestamp = "0",
                             .metadata = "",
                             .builder = ""}};
  PostOrdersV2Args a{.order = order};
  EXPECT_EQ(a.orderType, "GTC");
  EXPECT_FALSE(a.deferExec);
  // Both entry records have the same fields, so the alternative held by the variant is the only
  // thing that tells the versions apart.
  PostOrdersArgs any = a;
  EXPECT_TRUE(std::holds_alternative<PostOrdersV2Args>(any));
  EXPECT_EQ(std::get<PostOrdersV2Args>(any), a);
}

// Fields without a default must be given: records that lack them do not build.
template <class T, class... Args>
concept Buildable = requires(Args... args) {
  // Parentheses use C++20 aggregate initialisation, which value-initialises trailing members that
  // have neither an argument nor a default. A Required member does not allow that, so the
  // expression is ill-formed and the concept is false.
  T(args...);
};

TEST(ClobTypes, RequiredFieldsCannotBeLeftOut) {
  static_assert(!std::is_default_constructible_v<ClobToken>);
  static_assert(!Buildable<ClobToken, const char*>);
  // The positive case guards the concept itself: if T(args...) were ill-formed for some unrelated
  // reason, the negated checks would still pass.
  static_assert(Buildable<ClobToken, const char*, const char*>);
  static_assert(!Buildable<BuilderApiKey, const char*, const char*>);
  static_assert(!std::is_default_constructible_v<BuilderTradeParams>);
  static_assert(!std::is_default_constructible_v<ApiCreds>);
  // Three of the four required values are given; the side is missing, and the defaults of the
  // later fields do not make up for it.
  static_assert(!Buildable<OrderArgs, const char*, double, double>);
  static_assert(!std::is_default_constructible_v<CreateOrderOptions>);
  static_assert(std::is_default_constructible_v<TradeParams>);
  static_assert(std::is_default_constructible_v<OpenOrderParams>);
  static_assert(std::is_default_constructible_v<PartialCreateOrderOptions>);
  SUCCEED();
}

TEST(ClobTypes, BookParamsNormalisesIntegerSides) {
  // A scoped enumeration does not convert to an integer by itself, so these calls rely on the
  // template accepting enumerations and casting them to long long.
  enum class Side { BUY = 0, SELL = 1 };  // the shape of the order side enumeration
  // A literal 0 is also a null pointer constant that std::string could be built from; the integer
  // template wins because deducing int is an exact match.
  EXPECT_EQ(BookParams("1", 0).side, "BUY");
  EXPECT_EQ(BookParams("1", Side::BUY).side, "BUY");
  EXPECT_EQ(BookParams("1", 1).side, "SELL");
  EXPECT_EQ(BookParams("1", Side::SELL).side, "SELL");
  EXPECT_EQ(BookParams("1", 7).side, "SELL");
  // A string literal is neither integral nor an enumeration, so the constraint removes the
  // template and the text constructor keeps the side as written.
  EXPECT_EQ(BookParams("1", "SELL").side, "SELL");
  EXPECT_EQ(BookParams("1", "sell").side, "sell");
  EXPECT_EQ(BookParams("1").side, "");
}

TEST(ClobTypes, AnswerRecordDefaults) {
  BalanceAllowanceParams b;
  EXPECT_FALSE(b.asset_type.has_value());
  EXPECT_FALSE(b.token_id.has_value());
  EXPECT_EQ(b.signature_type, -1);

  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(FeeInfo{}, (FeeInfo{0.0, 0.0}));
  EXPECT_EQ(BuilderFeeRate{}, (BuilderFeeRate{0.0, 0.0}));
  FeeDetails fd;
  EXPECT_EQ(fd.fee_rate, 0.0);
  EXPECT_EQ(fd.exponent, 0);
  EXPECT_FALSE(fd.taker_only);

  MarketDetails md{.condition_id = "0xc"};
  // This tests presence, not value: an optional that defaulted to an engaged false would fail here
  // too.
  EXPECT_FALSE(md.tokens || md.min_tick_size || md.neg_risk || md.fee_details || md.maker_base_fee ||
               md.taker_base_fee || md.rewards || md.accepting_orders || md.min_order_size || md.seconds_delay ||
               md.game_start_time || md.clear_book_on_start || md.accepting_orders_timestamp || md.rfq_enabled ||
               md.taker_order_delay_enabled || md.blockaid_check_enabled);
  md.fee_details = FeeDetails{.fee_rate = 0.02, .exponent = 2};
  EXPECT_EQ(md.fee_details->exponent, 2);
}

TEST(BookRecords, JsonTexts) {
  EXPECT_EQ(OrderBookSummary{}.json(),
            R"({"market":null,"asset_id":null,"timestamp":null,"bids":null,"asks":null,"min_order_size":null,)"
            R"("neg_risk":null,"tick_size":null,"last_trade_price":null,"hash":null})");
  // A single level is written with spaces after the separators, unlike the compact book text
  // above, so the two dump styles are not interchangeable.
  EXPECT_EQ((OrderSummary{.price = "0.52", .size = "100"}).json(), R"({"price": "0.52", "size": "100"})");
  EXPECT_EQ(OrderSummary{.price = "0.5"}.json(), R"({"price": "0.5", "size": null})");
  // Non-ASCII as \u escapes (surrogate pairs beyond the basic plane), control
  // characters as short escapes; computed independently.
  EXPECT_EQ(OrderSummary{.price = "caf\xC3\xA9\n\xF0\x9F\x9A\xA8"}.json(),
            R"({"price": "caf\u00e9\n\ud83d\udea8", "size": null})");

  // The hash is left out and must appear as null, the empty asks must appear as [], and neg_risk
  // must stay a bare boolean.
  OrderBookSummary book{.market = "0x12",
                        .asset_id = "77",
                        .timestamp = "123",
                        .bids = std::vector<OrderSummary>{{.price = "0.48", .size = "10"}},
                        .asks = std::vector<OrderSummary>{},
                        .min_order_size = "5",
                        .neg_risk = false,
                        .tick_size = "0.01",
                        .last_trade_price = "0.5"};
  EXPECT_EQ(book.json(),
            R"({"market":"0x12","asset_id":"77","timestamp":"123","bids":[{"price":"0.48","size":"10"}],"asks":[],)"
            R"("min_order_size":"5","neg_risk":false,"tick_size":"0.01","last_trade_price":"0.5","hash":null})");

  // as_dict is a fresh value: changing it leaves the record alone.
  Json d = book.as_dict();
  d["market"] = "changed";
  // This changes a nested level, so levels shared with the record instead of copied would show in
  // the checks below.
  d["bids"][0]["price"] = "0.99";
  EXPECT_EQ(book.market, "0x12");
  EXPECT_EQ((*book.bids)[0].price, "0.48");
  EXPECT_NE(book.json().find("\"0.48\""), std::string::npos);
}

}  // namespace
}  // namespace quillmoor::clob_client
