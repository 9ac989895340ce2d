// Order creation and posting, end to end against the fake peer, which checks
// the level-2 signature over the body, the order's signature, the tick and
// size rules, the balance with fees and the fill of FOK orders.
#include <gtest/gtest.h>

#include <thread>

#include "clob_client/client.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/signing/hmac.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client {
namespace {

using order_builder::SignedOrderV1;
using order_builder::SignedOrderV2;
using testing::BUILDER_CODE;
using testing::CONDITION;
using testing::OTHER_CONDITION;
using testing::FakeAnswer;
using testing::KEY;
using testing::LONE;
using testing::NO;
using testing::YES;
namespace value = platform::value;

class Orders : public testing::ClobFixture {
 protected:
  // The posted objects of the "/order" requests, in order.
  std::vector<Json> posted() const {
    std::vector<Json> out;
    for (const auto& r : peer.requests_to("POST", "/order")) out.push_back(value::parse_json(r.body));
    return out;
  }
  template <class F>
  static std::string refusal(F&& call) {
    try {
      call();
    } catch (const ZivaApiException& e) {
      return e.what();
    } catch (const ZivaException& e) {
      return e.msg;
    } catch (const std::invalid_argument& e) {
      return std::string("invalid argument: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string("error: ") + e.what();
    }
    return "";
  }
};

TEST_F(Orders, MarketBuyEndToEndAndWarmCaches) {
  auto c = client_l2();
  MarketOrderArgsV2 args{.token_id = YES, .amount = 50, .side = "BUY"};
  const Json answer = c->create_and_post_market_order(args);
  EXPECT_EQ(answer.value("success", false), true) << answer;
  EXPECT_EQ(answer.value("status", ""), "matched");
  // The walk: 100 shares at 0.50 are worth 50.
  const Json order = posted().at(0).at("order");
  EXPECT_EQ(order.at("makerAmount"), "50000000");
  EXPECT_EQ(order.at("takerAmount"), "100000000");
  EXPECT_EQ(posted().at(0).at("orderType"), "FOK");
  EXPECT_EQ(posted().at(0).at("postOnly"), false);
  EXPECT_EQ(posted().at(0).at("owner"), c->creds()->api_key.get());

  std::vector<std::string> paths;
  for (const auto& r : peer.requests()) paths.push_back(r.method + " " + r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /version", "GET /markets-by-token/" + std::string(YES),
                                             "GET /clob-markets/" + CONDITION, "GET /book", "POST /order"}));
  // Once warm, the other outcome of the market needs the book and the post alone.
  peer.clear_requests();
  MarketOrderArgsV2 other{.token_id = NO, .amount = 10, .side = "BUY", .price = 0.5};
  EXPECT_TRUE(c->create_and_post_market_order(other).value("success", false));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].path, "/order");
}

TEST_F(Orders, BalanceAwareMarketBuys) {
  peer.add_market({.condition_id = CONDITION, .token_ids = {YES, NO}, .fee_details = {{"r", 0.02}, {"e", 1}}});
  peer.set_builder_fee(BUILDER_CODE, 0, 10);
  peer.set_balance(100);
  auto c = client_l2(std::nullopt, std::nullopt, BuilderConfig{.builder_code = BUILDER_CODE});
  auto maker_amount = [&](double amount, double balance, const std::string& side = "BUY") {
    MarketOrderArgsV2 args{.token_id = YES, .amount = amount, .side = side, .price = 0.5, .user_usdc_balance = balance};
    const auto o = std::get<SignedOrderV2>(c->create_market_order(args));
    return o.makerAmount.get();
  };
  // Platform fee 200 × 0.02 × 0.25 = 1.0, builder fee 0.1.
  EXPECT_EQ(maker_amount(100, 100), "98900000");
  EXPECT_EQ(maker_amount(50, 100), "50000000");
  EXPECT_EQ(maker_amount(100, 0), "100000000");            // no balance given: no sizing
  EXPECT_EQ(maker_amount(100, 100, "SELL"), "100000000");  // shares, never sized

  // The peer takes the sized buy and refuses the unsized one.
  peer.set_book(YES, {}, {{"0.50", "1000"}});
  MarketOrderArgsV2 sized{.token_id = YES, .amount = 100, .side = "BUY", .user_usdc_balance = 100};
  EXPECT_TRUE(c->create_and_post_market_order(sized).value("success", false));
  MarketOrderArgsV2 unsized{.token_id = YES, .amount = 100, .side = "BUY"};
  EXPECT_NE(refusal([&] { c->create_and_post_market_order(unsized); }).find("not enough balance / allowance"),
            std::string::npos);
}

TEST_F(Orders, BalanceAwareLimitBuysDependOnTheVersion) {
  auto c = client_l2();
  OrderArgsV2 zero{.token_id = YES, .price = 0.5, .size = 10, .side = "BUY", .user_usdc_balance = 0.0};
  EXPECT_EQ(std::get<SignedOrderV2>(c->create_order(zero)).takerAmount.get(), "0");
  OrderArgsV2 rich{.token_id = YES, .price = 0.5, .size = 10, .side = "BUY", .user_usdc_balance = 1000.0};
  EXPECT_EQ(std::get<SignedOrderV2>(c->create_order(rich)).takerAmount.get(), "10000000");

  peer.set_version(1);
  auto v1 = client_l2();
  const SignedOrder o = v1->create_order(zero);
  ASSERT_TRUE(std::holds_alternative<SignedOrderV1>(o));
  EXPECT_EQ(std::get<SignedOrderV1>(o).takerAmount.get(), "10000000");
  EXPECT_EQ(peer.count("GET", "/fee-rate"), 1u);
}

TEST_F(Orders, MarketPrice) {
  auto c = client_l2();
  // A given price: no book.
  MarketOrderArgsV2 priced{.token_id = YES, .amount = 10, .side = "BUY", .price = 0.55};
  c->create_market_order(priced);
  EXPECT_EQ(peer.count("GET", "/book"), 0u);
  // The walk uses the record's order type, the post the call's.
  MarketOrderArgsV2 deep{.token_id = YES, .amount = 10000, .side = "BUY", .order_type = OrderType::FAK};
  const auto o = std::get<SignedOrderV2>(c->create_market_order(deep));
  EXPECT_EQ(o.makerAmount.get(), "10000000000");
  EXPECT_EQ(o.takerAmount.get(), "16666666600");  // at the first level's price, 0.60
  deep.order_type = OrderType::FOK;
  EXPECT_EQ(refusal([&] { c->create_market_order(deep); }), "error: no match");  // the book walk's own error
  // Sells walk the bids: 100 shares fill at 0.45.
  EXPECT_EQ(c->calculate_market_price(YES, "SELL", 100), 0.45);
  EXPECT_EQ(c->calculate_market_price(YES, "SELL", 150, OrderType::FAK), 0.40);

  peer.set_book(NO, {}, {});
  EXPECT_EQ(refusal([&] { c->calculate_market_price(NO, "BUY", 1); }), "no match");
  peer.set_answer("GET", "/book", Json::object());
  EXPECT_EQ(refusal([&] { c->calculate_market_price(NO, "BUY", 1); }), "no orderbook");
}

TEST_F(Orders, PriceChecks) {
  auto c = client_l2();
  for (double ok : {0.01, 0.99}) {
    OrderArgsV2 args{.token_id = YES, .price = ok, .size = 10, .side = "BUY"};
    EXPECT_NO_THROW(c->create_order(args)) << ok;
  }
  OrderArgsV2 one{.token_id = YES, .price = 1.0, .size = 10, .side = "BUY"};
  EXPECT_EQ(refusal([&] { c->create_order(one); }), "invalid price (1.0), min: 0.01 - max: 0.99");
  MarketOrderArgsV2 high{.token_id = YES, .amount = 10, .side = "BUY", .price = 0.995};
  EXPECT_EQ(refusal([&] { c->create_market_order(high); }), "invalid price (0.995), min: 0.01 - max: 0.99");

  // Checked as given, rounded to the tick for the order.
  OrderArgsV2 fine{.token_id = YES, .price = 0.123, .size = 10, .side = "BUY"};
  const auto o = std::get<SignedOrderV2>(c->create_order(fine));
  EXPECT_EQ(o.makerAmount.get(), "1200000");
  EXPECT_EQ(fine.price, 0.123);  // the caller's record keeps its price
  // A tick coarser than the table knows fails at the rounding step.
  OrderArgsV2 odd{.token_id = YES, .price = 0.5, .size = 10, .side = "BUY"};
  EXPECT_THROW(c->create_order(odd, PartialCreateOrderOptions{.tick_size = "0.05"}), std::out_of_range);
}

TEST_F(Orders, NegativeRiskFlagFromOptionsOrService) {
  peer.add_market({.condition_id = CONDITION, .token_ids = {YES, NO}, .neg_risk = true});
  auto c = client_l2();
  OrderArgsV2 args{.token_id = YES, .price = 0.5, .size = 10, .side = "BUY"};
  // The flag from the options (false) picks the plain exchange: the peer,
  // which knows the market as negative-risk, refuses the signature.
  EXPECT_NE(refusal([&] {
              c->create_and_post_order(args, PartialCreateOrderOptions{.neg_risk = false});
            }).find("invalid signature"),
            std::string::npos);
  EXPECT_EQ(peer.count("GET", "/neg-risk"), 0u);
  EXPECT_TRUE(c->create_and_post_order(args).value("success", false));
  EXPECT_EQ(peer.count("GET", "/neg-risk"), 1u);
}

TEST_F(Orders, PostOnlyAndBatches) {
  auto c = client_l2();
  OrderArgsV2 args{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"};
  EXPECT_TRUE(c->create_and_post_order(args, std::nullopt, OrderType::GTC, true).value("success", false));
  EXPECT_EQ(posted().back().at("postOnly"), true);
  for (const char* type : {OrderType::FOK, OrderType::FAK}) {
    EXPECT_EQ(refusal([&] { c->post_order(c->create_order(args), type, true); }),
              "invalid argument: post_only is not supported for FOK/FAK orders");
  }
  EXPECT_EQ(peer.count("POST", "/order"), 1u);

  std::vector<PostOrdersArgs> batch = {PostOrdersV2Args{.order = c->create_order(args), .deferExec = true},
                                       PostOrdersV2Args{.order = c->create_order(args)},
                                       PostOrdersV2Args{.order = c->create_order(args), .orderType = "FAK"}};
  EXPECT_EQ(refusal([&] { c->post_orders(batch, true); }),
            "invalid argument: post_only is not supported for FOK/FAK orders");
  EXPECT_EQ(peer.count("POST", "/orders"), 0u);
  std::get<PostOrdersV2Args>(batch[2]).orderType = "GTC";
  const Json answer = c->post_orders(batch);
  ASSERT_EQ(answer.size(), 3u);
  for (const auto& a : answer) EXPECT_TRUE(a.value("success", false)) << a;
  const Json body = value::parse_json(peer.requests_to("POST", "/orders").at(0).body);
  for (const auto& entry : body) {
    EXPECT_EQ(entry.at("deferExec"), false);
    EXPECT_EQ(entry.at("postOnly"), false);
  }
  // An empty batch is posted as [].
  c->post_orders({});
  EXPECT_EQ(peer.requests_to("POST", "/orders").at(1).body, "[]");
}

TEST_F(Orders, BatchEntriesAreBuiltFromSignedOrdersOfEitherVersion) {
  // Each entry's wire object is the one a single post sends, chosen by the
  // order's own version, whatever record holds it; the batch's flags apply.
  OrderArgsV2 args{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"};
  peer.set_version(1);
  const SignedOrder v1 = client_l2()->create_order(args);
  ASSERT_TRUE(std::holds_alternative<SignedOrderV1>(v1));
  peer.set_version(2);
  auto c = client_l2();
  const SignedOrder v2 = c->create_order(args);
  c->post_orders({PostOrdersV2Args{.order = v1, .orderType = "GTD"}, PostOrdersV1Args{.order = v2}}, false, true);

  const std::string owner = c->creds()->api_key.get();
  const Json expected = Json::array({
      order_utils::model::order_to_json_v1(std::get<SignedOrderV1>(v1), owner, "GTD", false, true),
      order_utils::model::order_to_json_v2(std::get<SignedOrderV2>(v2), owner, "GTC", false, true),
  });
  EXPECT_EQ(value::parse_json(peer.requests_to("POST", "/orders").at(0).body), expected);
}

TEST_F(Orders, OwnerAndBodyAreSignedAsSent) {
  // A key holding a character beyond ASCII, and an empty one: the owner
  // stands as it is in the body, and the signature covers that body.
  for (const std::string& key : {std::string("k\xC3\xA9y"), std::string()}) {
    ClobClient c(peer.url(), POLYGON, KEY, ApiCreds{.api_key = key, .api_secret = "c2VjcmV0", .api_passphrase = "p"});
    OrderArgsV2 args{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"};
    EXPECT_THROW(c.create_and_post_order(args), ZivaApiException);  // the peer issued no such key
    const auto r = peer.requests_to("POST", "/order").back();
    EXPECT_NE(r.body.find("\"owner\":\"" + key + "\""), std::string::npos) << r.body;
    EXPECT_EQ(*r.header("ZIVA_SIGNATURE"),
              signing::build_hmac_signature("c2VjcmV0", *r.header("ZIVA_TIMESTAMP"), "POST", "/order", r.body));
  }
}

TEST_F(Orders, VersionChangeBuildsTheOrderAnew) {
  auto c = client_l2();
  EXPECT_EQ(c->resolve_version(), 2);
  peer.set_version(1);
  peer.add_market({.condition_id = CONDITION, .token_ids = {YES, NO}, .base_fee = 0});
  MarketOrderArgsV2 args{.token_id = YES, .amount = 10, .side = "BUY", .price = 0.5};
  const Json answer = c->create_and_post_market_order(args);
  EXPECT_TRUE(answer.value("success", false)) << answer;
  const auto p = posted();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[0].at("order").contains("timestamp"));
  EXPECT_FALSE(p[1].at("order").contains("timestamp"));
  EXPECT_EQ(p[1].at("order").at("feeRateBps"), "0");
  EXPECT_EQ(peer.count("GET", "/version"), 2u);

  // A mismatch that leaves the version as it is: returned after one post.
  peer.clear_requests();
  peer.script("POST", "/order", {FakeAnswer::json({{"error", "order_version_mismatch"}})});
  EXPECT_EQ(c->create_and_post_market_order(args).value("error", ""), "order_version_mismatch");
  EXPECT_EQ(peer.count("POST", "/order"), 1u);
  EXPECT_EQ(peer.count("GET", "/version"), 1u);

  // A mismatch answered with an error status: no refresh, no second post.
  peer.clear_requests();
  peer.set_version(2);
  peer.set_version_mismatch_status(400);
  EXPECT_THROW(c->create_and_post_market_order(args), ZivaApiException);
  EXPECT_EQ(peer.count("POST", "/order"), 1u);
  EXPECT_EQ(peer.count("GET", "/version"), 0u);
}

TEST_F(Orders, AnOrderIsNamedByItsOwnHashRightBeforeItsPostIsSent) {
  // The hash handed over before each post is the id the book names the
  // order by: under both versions' exchanges, the negative-risk ones too.
  peer.add_market({.condition_id = OTHER_CONDITION, .token_ids = {LONE}, .tick_size = "0.01", .neg_risk = true});
  peer.set_book(LONE, {{"0.45", "100"}}, {{"0.50", "100"}});
  struct Case {
    const char* name;
    int version;
    const char* token;
  } cases[] = {{"version 2", 2, YES}, {"version 2, negative risk", 2, LONE}, {"version 1", 1, YES},
               {"version 1, negative risk", 1, LONE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.set_version(c.version);
    auto client = client_l2();
    std::vector<std::pair<std::string, std::size_t>> told;  // hash, posts already sent
    MarketOrderArgsV2 args{.token_id = c.token, .amount = 10, .side = "BUY", .price = 0.5};
    const Json answer = client->create_and_post_market_order(args, std::nullopt, OrderType::FOK, false,
                                                             [&](const std::string& hash) {
                                                               told.emplace_back(hash, peer.count("POST", "/order"));
                                                             });
    ASSERT_TRUE(answer.value("success", false)) << answer;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, answer.at("orderID"));
    EXPECT_EQ(told[0].second, 0u);  // before the post
    peer.clear_requests();
  }

  // A version move builds and posts a second order: the last hash names it.
  peer.set_version(2);
  auto client = client_l2();
  EXPECT_EQ(client->resolve_version(), 2);
  peer.set_version(1);
  std::vector<std::string> hashes;
  MarketOrderArgsV2 args{.token_id = YES, .amount = 10, .side = "BUY", .price = 0.5};
  const Json answer = client->create_and_post_market_order(
      args, std::nullopt, OrderType::FOK, false, [&](const std::string& hash) { hashes.push_back(hash); });
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_NE(hashes[0], hashes[1]);
  EXPECT_EQ(hashes[1], answer.at("orderID"));

  // An order that cannot be made is never named: nothing was sent.
  peer.clear_requests();
  hashes.clear();
  MarketOrderArgsV2 unpriceable{.token_id = YES, .amount = 10, .side = "BUY", .price = 1.5};
  EXPECT_THROW(client->create_and_post_market_order(unpriceable, std::nullopt, OrderType::FOK, false,
                                                    [&](const std::string& hash) { hashes.push_back(hash); }),
               ZivaException);
  EXPECT_TRUE(hashes.empty());
  EXPECT_EQ(peer.count("POST", "/order"), 0u);
}

TEST_F(Orders, BuilderCodeDefaultIsWrittenIntoTheCallersRecord) {
  peer.set_builder_fee(BUILDER_CODE, 0, 0);
  auto c = client_l2(std::nullopt, std::nullopt, BuilderConfig{.builder_code = BUILDER_CODE});
  OrderArgsV2 plain{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"};
  EXPECT_TRUE(c->create_and_post_order(plain).value("success", false));
  EXPECT_EQ(plain.builder_code, BUILDER_CODE);
  EXPECT_EQ(posted().back().at("order").at("builder"), BUILDER_CODE);
  const std::string own = "0x" + std::string(62, '0') + "ee";
  MarketOrderArgsV2 mine{.token_id = YES, .amount = 10, .side = "BUY", .price = 0.5, .builder_code = own};
  c->create_market_order(mine);
  EXPECT_EQ(mine.builder_code, own);
}

TEST_F(Orders, LevelsAreCheckedBeforeSending) {
  auto l0 = client_l0();
  OrderArgsV2 args{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"};
  EXPECT_EQ(refusal([&] { l0->create_order(args); }), L1_AUTH_UNAVAILABLE);
  EXPECT_TRUE(peer.requests().empty());
  // Level 1 builds (asking the service for market facts) and cannot post.
  auto l1 = client_l1();
  EXPECT_EQ(refusal([&] { l1->create_and_post_order(args); }), L2_AUTH_UNAVAILABLE);
  EXPECT_EQ(peer.count("POST", "/order"), 0u);
  EXPECT_GT(peer.requests().size(), 0u);
}

TEST_F(Orders, ConcurrentPostsOnOneClient) {
  auto c = client_l2();
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        MarketOrderArgsV2 args{.token_id = (i % 2) ? YES : NO, .amount = 5, .side = "BUY"};
        if (c->create_and_post_market_order(args).value("success", false)) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 20);
  EXPECT_EQ(peer.accepted_orders().size(), 20u);
}

}  // namespace
}  // namespace quillmoor::clob_client
