// The fake peer refuses what the real service refuses; without these checks
// the client tests that rely on it would prove nothing.
#include "clob_client/testing/fake_clob.hpp"

#include <gtest/gtest.h>

#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/headers/headers.hpp"
#include "clob_client/http_helpers/helpers.hpp"
#include "clob_client/order_utils/model/order_data_v2.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/net/errors.hpp"
#include "platform/value/json.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::clob_client::testing {
namespace {

namespace hh = http_helpers;
namespace value = platform::value;

// The cast drops the fraction, so the result is in whole seconds, the unit the level-1 timestamp
// argument takes below.
std::int64_t now_s() { return static_cast<std::int64_t>(platform::now()); }

// The status of a call that must fail with an answer.
int status_of(const std::function<void()>& call) {
  // A call that returns without throwing counts as 200, whatever its body says. A ZivaApiException
  // with no status, as after a dropped connection, gives -1, so it cannot be mistaken for a
  // refusal. Other exception types pass through and fail the test.
  try {
    call();
  } catch (const ZivaApiException& e) {
    return e.status_code.value_or(-1);
  }
  return 200;
}

// Adds nothing to ClobFixture; it gives these tests a suite name of their own.
class FakeClobTest : public ClobFixture {};

// The first call proves that correct headers pass. The later ones then change one thing at a time,
// so each 401 can be laid to that change.
TEST_F(FakeClobTest, LevelOneAttestation) {
  const Signer me(KEY, POLYGON);
  const Signer other(OTHER_KEY, POLYGON);
  const std::string url = peer.url() + "/auth/derive-api-key";
  peer.issue_creds(ADDRESS);

  EXPECT_EQ(status_of([&] { hh::get(url, headers::create_level_1_headers(me)); }), 200);
  // Another key's signature under this address.
  auto forged = headers::create_level_1_headers(other);
  // Headers are altered by position: entry 0 holds the address and entry 3 the nonce. Reordering
  // what create_level_1_headers returns would make this test change the wrong header.
  forged[0].second = ADDRESS;
  EXPECT_EQ(status_of([&] { hh::get(url, forged); }), 401);
  // A stale time, a nonce that was not signed, another chain.
  EXPECT_EQ(status_of([&] { hh::get(url, headers::create_level_1_headers(me, 0, now_s() - 1000)); }), 401);
  auto renonced = headers::create_level_1_headers(me, 0);
  // Nonce 0 was signed but 1 is sent, so the signature no longer matches the headers around it.
  renonced[3].second = "1";
  EXPECT_EQ(status_of([&] { hh::get(url, renonced); }), 401);
  // The key, and so the address, stays the same; the chain given to the signer is what differs
  // from the accepted call.
  EXPECT_EQ(status_of([&] { hh::get(url, headers::create_level_1_headers(Signer(KEY, AMOY))); }), 401);
  // No headers at all.
  EXPECT_EQ(status_of([&] { hh::get(url); }), 401);
}

// Starts from one accepted request, then varies body, path, passphrase, key and secret in turn.
// The signature must match the bytes that arrive, not the JSON value they stand for.
TEST_F(FakeClobTest, LevelTwoSignatureCoversTheBodyReceived) {
  const Signer me(KEY, POLYGON);
  const ApiCreds creds = peer.issue_creds(ADDRESS);
  const std::string url = peer.url() + "/v1/heartbeats";
  const std::string body = R"({"heartbeat_id":"h\u00e9"})";
  // Signs for a text and path chosen apart from what is posted, which lets the cases below make
  // the two disagree.
  auto signed_for = [&](const std::string& text, const std::string& path = "/v1/heartbeats") {
    return headers::create_level_2_headers(
        me, creds, RequestArgs{.method = "POST", .request_path = path, .serialized_body = text});
  };

  // A Json that holds a string goes out as that text, without added quotes; otherwise the
  // signature over body would not match here.
  EXPECT_EQ(status_of([&] { hh::post(url, signed_for(body), Json(body)); }), 200);
  // The same value written with a blank: other bytes, another signature.
  EXPECT_EQ(status_of([&] { hh::post(url, signed_for(body), Json(R"({"heartbeat_id": "h\u00e9"})")); }), 401);
  // Signed for the singular path but posted to the plural one: the path is part of the signed
  // message.
  EXPECT_EQ(status_of([&] { hh::post(url, signed_for(body, "/v1/heartbeat"), Json(body)); }), 401);
  auto wrong_pass = signed_for(body);
  // Entry 4 is the passphrase and entry 3 below is the API key. Neither is part of the signed
  // text, so the peer has to compare them itself.
  wrong_pass[4].second = "x";
  EXPECT_EQ(status_of([&] { hh::post(url, wrong_pass, Json(body)); }), 401);
  auto wrong_key = signed_for(body);
  wrong_key[3].second = "not-issued";
  EXPECT_EQ(status_of([&] { hh::post(url, wrong_key, Json(body)); }), 401);
  // Key and passphrase are the issued ones and just the secret differs, so this refusal has to
  // come from the signature comparison.
  const ApiCreds foreign{.api_key = creds.api_key,
                         .api_secret = "c2QtocQ7d8KsxwM9x4EexnG7n7FqsxK3k6SsdtR6EMY=",
                         .api_passphrase = creds.api_passphrase};
  EXPECT_EQ(status_of([&] {
              hh::post(url,
                       headers::create_level_2_headers(
                           me, foreign,
                           RequestArgs{.method = "POST", .request_path = "/v1/heartbeats", .serialized_body = body}),
                       Json(body));
            }),
            401);
}

// Posts a signed order object as the client would, with level-2 headers.
Json post_raw(FakeClob& peer, const ApiCreds& creds, const Json& posted) {
  // Serialized once, and the same text is both signed and sent. Dumping the value a second time
  // with other options could give different bytes and a 401 before the order is looked at.
  const std::string text = value::dump_json(posted, value::DumpOptions::compact(false));
  auto h = headers::create_level_2_headers(
      Signer(KEY, POLYGON), creds, RequestArgs{.method = "POST", .request_path = "/order", .serialized_body = text});
  return hh::post(peer.url() + "/order", h, Json(text));
}

// Each order goes through the real builder, so it carries a valid signature unless the test
// changes it afterwards. The cases share one peer, and its balance and version are changed along
// the way, so their order matters.
TEST_F(FakeClobTest, OrderChecks) {
  auto client = client_l2();
  const ApiCreds creds = *client->creds();
  // The tick is a parameter so that an order can be built on a finer grid than the market's: 0.305
  // is a legal price at tick 0.001, so the builder lets it through and the peer has to refuse it.
  auto signed_json = [&](OrderArgsV2 args, const std::string& tick, const std::string& type) {
    const SignedOrder o = client->builder.build_order(args, CreateOrderOptions{.tick_size = tick, .neg_risk = false});
    return order_utils::model::order_to_json_v2(std::get<order_builder::SignedOrderV2>(o), creds.api_key, type);
  };
  // Gives the "error" text of a refusal, or "accepted" when nothing is thrown. An error delivered
  // in an ordinary answer would also read as "accepted", which is why the version check below
  // looks at the answer itself.
  auto error_of = [&](const Json& posted) -> std::string {
    try {
      post_raw(peer, creds, posted);
    } catch (const ZivaApiException& e) {
      return value::to_text(e.error_msg.value("error", Json("")));
    }
    return "accepted";
  };

  const Json good = signed_json(OrderArgsV2{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"}, "0.01", "GTC");
  EXPECT_EQ(error_of(good), "accepted");
  // The same Json means the same salt and signature. Just the first six characters of the refusal
  // are compared.
  EXPECT_EQ(error_of(good).substr(0, 6), "order ");  // the same order again: duplicated

  Json tampered = signed_json(OrderArgsV2{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"}, "0.01", "GTC");
  // Buying 10 at 0.3 costs 3, written as 3000000 with six decimals; 3100000 is not the amount that
  // was signed.
  tampered["order"]["makerAmount"] = "3100000";
  EXPECT_EQ(error_of(tampered), "invalid signature");

  Json stranger = signed_json(OrderArgsV2{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"}, "0.01", "GTC");
  // The owner stands beside the "order" object, not inside it, so the order's signature still
  // holds and the refusal comes from the owner check.
  stranger["owner"] = "someone-else";
  EXPECT_EQ(error_of(stranger), "the order owner has to be the owner of the API KEY");

  // A price between ticks, a size below the market's minimum, a buy beyond the balance.
  EXPECT_NE(
      error_of(signed_json(OrderArgsV2{.token_id = YES, .price = 0.305, .size = 10, .side = "BUY"}, "0.001", "GTC"))
          .find("invalid price"),
      std::string::npos);
  EXPECT_NE(error_of(signed_json(OrderArgsV2{.token_id = YES, .price = 0.3, .size = 4, .side = "BUY"}, "0.01", "GTC"))
                .find("lower than the minimum"),
            std::string::npos);
  // The order costs 10 × 0.3 = 3, more than the balance of 2. The balance is raised again
  // afterwards because the market orders below spend 50 and 100.
  peer.set_balance(2);
  EXPECT_EQ(error_of(signed_json(OrderArgsV2{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"}, "0.01", "GTC")),
            "not enough balance / allowance");
  peer.set_balance(1000);

  // FOK against a book with 400 shares up to 0.60 (100 at 0.50, 200 at 0.55).
  auto market = [&](double amount, double price, const std::string& type) {
    // For a market buy the amount is money, not shares, and the price is the highest one accepted:
    // 50 at 0.5 asks for 100 shares.
    const SignedOrder o = client->builder.build_market_order(
        MarketOrderArgsV2{.token_id = YES, .amount = amount, .side = "BUY", .price = price},
        CreateOrderOptions{.tick_size = "0.01", .neg_risk = false});
    return order_utils::model::order_to_json_v2(std::get<order_builder::SignedOrderV2>(o), creds.api_key, type);
  };
  // The 100 shares wanted are exactly what the book offers at 0.50.
  EXPECT_EQ(error_of(market(50, 0.5, "FOK")), "accepted");
  // 100 at 0.5 asks for 200 shares, but the 200 at 0.55 lie above the limit, leaving 100 to be
  // had.
  EXPECT_EQ(error_of(market(100, 0.5, "FOK")),
            "order couldn't be fully filled. FOK orders are fully filled or killed.");
  // The same shortfall is fine for FAK, which takes what there is. That it still finds shares at
  // 0.50 after the accepted FOK shows that accepted orders do not use up the peer's book.
  EXPECT_EQ(error_of(market(100, 0.5, "FAK")), "accepted");
  // A limit of 0.45 lies below the lowest ask of 0.50, so not even a partial fill is possible.
  EXPECT_NE(error_of(market(100, 0.45, "FAK")).find("no orders found to match"), std::string::npos);

  // Version 1 orders while the peer takes version 2.
  const SignedOrder v1 =
      client->builder.build_order(OrderArgsV2{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"},
                                  CreateOrderOptions{.tick_size = "0.01", .neg_risk = false}, 1);
  // The version mismatch comes back as a normal answer with an "error" member, not as an
  // exception, so the answer is kept and read directly.
  const Json answer =
      post_raw(peer, creds,
               order_utils::model::order_to_json_v1(std::get<order_builder::SignedOrderV1>(v1), creds.api_key, "GTC"));
  EXPECT_EQ(answer.value("error", ""), "order_version_mismatch");
  // With the peer switched over, an order built the same way must pass, which shows that the
  // version alone caused the refusal.
  peer.set_version(1);
  const SignedOrder v1b =
      client->builder.build_order(OrderArgsV2{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"},
                                  CreateOrderOptions{.tick_size = "0.01", .neg_risk = false}, 1);
  EXPECT_EQ(
      post_raw(peer, creds,
               order_utils::model::order_to_json_v1(std::get<order_builder::SignedOrderV1>(v1b), creds.api_key, "GTC"))
          .value("success", false),
      true);
}

// The wallet address is not the address of KEY, so the peer cannot simply compare a recovered
// signer with it. An untouched order must pass and a changed amount must fail.
TEST_F(FakeClobTest, WalletContractOrdersAreCheckedThroughTheNestedSignature) {
  const std::string wallet = "0x1111111111111111111111111111111111111111";
  auto client = client_l2(3, wallet);
  const ApiCreds creds = *client->creds();
  auto build = [&] {
    const SignedOrder o =
        client->builder.build_order(OrderArgsV2{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"},
                                    CreateOrderOptions{.tick_size = "0.01", .neg_risk = false});
    return order_utils::model::order_to_json_v2(std::get<order_builder::SignedOrderV2>(o), creds.api_key, "GTC");
  };
  EXPECT_TRUE(post_raw(peer, creds, build()).value("success", false));
  Json tampered = build();
  // The order was signed for 10 shares, 10000000 with six decimals; raising that to 11 must break
  // the signature.
  tampered["order"]["takerAmount"] = "11000000";
  EXPECT_THROW(post_raw(peer, creds, tampered), ZivaApiException);
}

// A request-for-quote execution body carries a version-1 order at its top
// level. The order below, with its signature, was computed independently
// (the version-1 vector of the exchange order builder's tests): the peer must
// take it, and refuse it once any signed field, the owner or the signer's
// market changes.
TEST_F(FakeClobTest, QuoteExecutionOrderMustRecoverToItsSigner) {
  constexpr char kVectorKey[] = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  constexpr char kVectorAddress[] = "0xFCAd0B19bB29D4674531d6f115237E16AfCE377c";
  constexpr char kVectorToken[] = "71321045679252212594626385532706912750332728571942532289631379312455583992563";
  // The peer has to know the token before it can judge the order. The condition id is padded to 64
  // hexadecimal digits: 62 zeros and "c9".
  peer.add_market(FakeMarket{.condition_id = "0x" + std::string(62, '0') + "c9", .token_ids = {kVectorToken}});
  const Signer me(kVectorKey, POLYGON);
  const ApiCreds creds = peer.issue_creds(kVectorAddress);
  // Sets the replies for bodies that pass. The 400s below show that the order is checked before
  // such a reply is given.
  peer.set_answer("POST", "/rfq/request/accept", Json{{"status", "accepted"}});
  peer.set_answer("POST", "/rfq/quote/approve", Json{{"status", "approved"}});

  // A run of members without braces, so that body_with can splice it in after the owner. Keeping
  // it as text also fixes which values are numbers and which are strings.
  const std::string order =
      R"("salt":479249096354,"maker":"0x9b8e1fd3a0d2c2ca5e6f3e5c0a7d1c8b2f4e6a13",)"
      R"("signer":"0xFCAd0B19bB29D4674531d6f115237E16AfCE377c","taker":"0x0000000000000000000000000000000000000000",)"
      R"("tokenId":")" +
      std::string(kVectorToken) +
      R"(","makerAmount":"5600000","takerAmount":"10000000","expiration":0,"nonce":"7","feeRateBps":"100",)"
      R"("side":"BUY","signatureType":1,"signature":"0xe0b153829a456585fdd143803e4c6b451c34d58fa5bef5e291e92f1bdf)"
      R"(338f802734170bf6e28b46eab47b94ea27238f11990e7a8313095ef5bd46ea42a1cd291b")";
  auto body_with = [&](const std::string& owner, const std::string& order_text) {
    return R"({"requestId":"r1","quoteId":"q1","owner":")" + owner + "\"," + order_text + "}";
  };
  // The level-2 headers are made anew for each body, so a changed order passes authentication and
  // is refused with 400 for its content, not with 401.
  auto send = [&](const std::string& path, const std::string& body) {
    auto h = headers::create_level_2_headers(
        me, creds, RequestArgs{.method = "POST", .request_path = path, .serialized_body = body});
    return status_of([&] { hh::post(peer.url() + path, h, Json(body)); });
  };
  // Works on a copy and changes the first match. A pattern that is absent makes replace throw
  // std::out_of_range, so a mistyped case cannot quietly send the original order.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = order;
    text.replace(text.find(from), from.size(), to);
    return text;
  };

  EXPECT_EQ(send("/rfq/request/accept", body_with(creds.api_key, order)), 200);
  EXPECT_EQ(send("/rfq/quote/approve", body_with(creds.api_key, order)), 200);
  // The order and its signature are intact here; the owner alone differs from the key that signed
  // the request.
  EXPECT_EQ(send("/rfq/request/accept", body_with("another-key", order)), 400);
  EXPECT_EQ(send("/rfq/request/accept", body_with(creds.api_key, replaced("\"nonce\":\"7\"", "\"nonce\":\"8\""))),
            400);
  EXPECT_EQ(send("/rfq/request/accept", body_with(creds.api_key, replaced("\"side\":\"BUY\"", "\"side\":\"SELL\""))),
            400);
  // Raises the salt by one, leaving the rest of the order as signed.
  EXPECT_EQ(send("/rfq/quote/approve", body_with(creds.api_key, replaced("479249096354", "479249096355"))), 400);
  // On a negative-risk market the order would have to be signed for the
  // other exchange.
  peer.add_market(
      FakeMarket{.condition_id = "0x" + std::string(62, '0') + "c9", .token_ids = {kVectorToken}, .neg_risk = true});
  EXPECT_EQ(send("/rfq/request/accept", body_with(creds.api_key, order)), 400);
  // The last request recorded is the one on the negative-risk market. Its text is checked because
  // a bare 400 could have another cause.
  const auto refused = peer.requests_to("POST", "/rfq/request/accept").back();
  EXPECT_EQ(refused.answer, R"({"error":"invalid signature"})");
}

TEST_F(FakeClobTest, ScriptedAnswersComeFirstAndRunOut) {
  // Scripted answers are used up in the order given, one per request; the third call then gets the
  // peer's own answer.
  peer.script("GET", "/ok", {FakeAnswer::json({{"error", "rate limited"}}, 429), FakeAnswer::json("busy", 500)});
  EXPECT_EQ(status_of([&] { hh::get(peer.url() + "/ok"); }), 429);
  EXPECT_EQ(status_of([&] { hh::get(peer.url() + "/ok"); }), 500);
  EXPECT_EQ(hh::get(peer.url() + "/ok"), Json("OK"));
  const auto recorded = peer.requests_to("GET", "/ok");
  // Scripted and ordinary answers are both recorded. The assertion stops the test before the
  // indexes below could run past the end.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].status, 429);
  // The record holds the body as sent, so the JSON string keeps its quotes.
  EXPECT_EQ(recorded[2].answer, "\"OK\"");
}

TEST_F(FakeClobTest, AnOrderHandledWhoseAnswerIsLostIsPlaced) {
  auto client = client_l2();
  // The peer processes the order first and then drops the connection, so the client cannot learn
  // the outcome.
  peer.script("POST", endpoints::POST_ORDER, {FakeAnswer::handled_then_dropped()});
  MarketOrderArgs args{.token_id = YES, .amount = 5, .side = "BUY"};
  try {
    client->create_and_post_market_order(args);
    // Without this line a call that returned normally would skip the catch block and its checks
    // unnoticed.
    ADD_FAILURE() << "a lost answer answered";
  } catch (const ZivaApiException& e) {
    // No answer means no status; the cause tells a lost answer from a connection that was never
    // made.
    EXPECT_FALSE(e.status_code);
    EXPECT_TRUE(platform::net::answer_lost(e.cause()));
  }
  // One accepted order and one recorded post: the order stands, and the client did not send it
  // again.
  EXPECT_EQ(peer.accepted_orders().size(), 1u);
  const auto posts = peer.requests_to("POST", endpoints::POST_ORDER);
  ASSERT_EQ(posts.size(), 1u);
  // Status 0 marks a request that was recorded but got no answer.
  EXPECT_EQ(posts[0].status, 0);
}

TEST_F(FakeClobTest, RefusesConnectionsOnCueThenServesOnTheSamePort) {
  const std::string url = peer.url() + "/ok";
  ASSERT_EQ(hh::get(url), Json("OK"));
  peer.refuse_connections();
  try {
    hh::get(url);
    ADD_FAILURE() << "a refused connection answered";
  } catch (const ZivaApiException& e) {
    EXPECT_FALSE(e.status_code);
    // The opposite of the lost answer: nothing was sent, so repeating the request could not place
    // anything twice.
    EXPECT_FALSE(platform::net::may_have_reached_server(e.cause()));
  }
  peer.accept_connections();
  // The url was saved before the refusal, so this proves the port was kept and clients need no new
  // address.
  EXPECT_EQ(peer.url() + "/ok", url);
  EXPECT_EQ(hh::get(url), Json("OK"));
  EXPECT_EQ(peer.count("GET", "/ok"), 2u);  // the refused one never arrived
}

}  // namespace
}  // namespace quillmoor::clob_client::testing
