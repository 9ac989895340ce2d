// Accepting and approving quotes: the quote chosen by id, the order's terms by
// match type and side, the error order, the execution body, and both
// operations against the order-book fake (which checks the signed order).
#include "clob_client/rfq/rfq_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clob_client/client.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::rfq {
namespace {

using platform::value::parse_json;
using testing::ADDRESS;
using testing::FakeClobRequest;
using testing::YES;

// Non-ASCII text is written as raw UTF-8 bytes, which the execution body test relies on for its
// request id.
std::string compact(const Json& j) {
  return platform::value::dump_json(j, platform::value::DumpOptions::compact(false));
}

// The compact JSON of what `make` returns, or "error: <message>".
template <class F>
std::string outcome(F&& make) {
  // Only RfqError becomes text; an exception of another type escapes and fails the test, so the
  // expected "error: ..." strings also pin the type.
  try {
    return compact(make());
  } catch (const RfqError& e) {
    return std::string("error: ") + e.what();
  }
}

// Size and price are doubles by now, so a quote's integer 5 prints as 5.0, whereas the payload
// tests see the size as it was in the quote.
Json order_args_json(const OrderArgsV1& a) {
  return Json{{"token_id", a.token_id.get()}, {"side", a.side.get()}, {"size", a.size.get()}, {"price", a.price.get()},
              {"expiration", a.expiration}};
}

// One row of a table test: `name` labels a failure, `quote` is JSON text to parse, and `expected`
// is compared with the text that outcome() returns.
struct QuoteCase {
  const char* name;
  const char* quote;
  const char* expected;  // compact JSON, or "error: ..."
};

TEST(QuoteTerms, AcceptingByMatchTypeAndSide) {
  // Where a row has both sizes they differ, such as 10 and 4, so reading the wrong field shows up
  // in the result. The MINT row also carries a token "T" that must give way to the complement "C".
  const QuoteCase cases[] = {
      {"complementary buy: sell the quote's sizeIn",
       R"({"matchType":"COMPLEMENTARY","side":"BUY","sizeIn":10,"sizeOut":4,"price":0.4,"token":"T"})",
       R"({"token":"T","side":"SELL","size":10,"price":0.4})"},
      {"complementary sell: buy the quote's sizeOut",
       R"({"matchType":"COMPLEMENTARY","side":"SELL","sizeIn":10,"sizeOut":4,"price":0.4,"token":"T"})",
       R"({"token":"T","side":"BUY","size":4,"price":0.4})"},
      {"no match type counts as complementary", R"({"side":"BUY","sizeIn":10,"sizeOut":4,"price":0.4,"token":"T"})",
       R"({"token":"T","side":"SELL","size":10,"price":0.4})"},
      {"no side counts as a buy", R"({"sizeIn":10,"sizeOut":4,"price":0.4,"token":"T"})",
       R"({"token":"T","side":"SELL","size":10,"price":0.4})"},
      {"mint: same side on the complement at 1 - price",
       R"({"matchType":"MINT","side":"BUY","sizeIn":20,"sizeOut":6,"price":0.3,"token":"T","complement":"C"})",
       R"({"token":"C","side":"BUY","size":20,"price":0.7})"},
      {"merge sell: sizeOut", R"({"matchType":"MERGE","side":"SELL","sizeOut":5,"price":0.25,"complement":"C"})",
       R"({"token":"C","side":"SELL","size":5,"price":0.75})"},
      {"texts: the size as read, the price as a number",
       R"({"side":"SELL","sizeOut":"4.5","price":"0.40","token":"T"})",
       R"({"token":"T","side":"BUY","size":"4.5","price":0.4})"},
      {"a size of 0 passes", R"({"side":"BUY","sizeIn":0,"price":0.4,"token":"T"})",
       R"({"token":"T","side":"SELL","size":0,"price":0.4})"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    // Comparing text rather than parsed JSON also pins the key order and the form of numbers: a
    // size of 10 must not turn into 10.0, nor the text "4.5" into a number.
    EXPECT_EQ(outcome([&] { return RfqClient::_get_request_order_creation_payload(parse_json(c.quote)); }),
              c.expected);
  }
}

// The first failing check decides the error: match type, side, then the
// match type's token, size and price, then the conversions.
TEST(QuoteTerms, AcceptingErrorsInCheckOrder) {
  // Several rows hold more than one fault to show which is reported: the first has a bad match
  // type and a bad side, and the match type wins. In the last row an array has no members, so
  // match type and side take their defaults and the missing token is the first failure.
  const QuoteCase cases[] = {
      {"lower-case match type", R"({"matchType":"mint","side":"bad"})", "error: invalid match type: mint"},
      {"null match type", R"({"matchType":null})", "error: invalid match type: None"},
      {"number match type", R"({"matchType":3})", "error: invalid match type: 3"},
      {"lower-case side", R"({"side":"buy","sizeIn":10,"sizeOut":4,"price":0.4,"token":"T"})",
       "error: invalid side: buy"},
      {"null side", R"({"matchType":"MINT","side":null})", "error: invalid side: None"},
      {"side before token", R"({"side":"Sell"})", "error: invalid side: Sell"},
      {"nothing but a side", R"({"side":"BUY"})", "error: missing token for COMPLEMENTARY match"},
      {"empty token", R"({"token":"","sizeIn":1,"sizeOut":1,"price":0.5})",
       "error: missing token for COMPLEMENTARY match"},
      {"null token", R"({"token":null,"sizeIn":1,"sizeOut":1,"price":0.5})",
       "error: missing token for COMPLEMENTARY match"},
      {"no sizes, no price", R"({"token":"T"})", "error: missing sizeIn/sizeOut for COMPLEMENTARY match"},
      {"buy quote without sizeIn", R"({"token":"T","sizeOut":4,"price":0.4})",
       "error: missing sizeIn/sizeOut for COMPLEMENTARY match"},
      {"sell quote with a null sizeOut", R"({"side":"SELL","token":"T","sizeIn":4,"sizeOut":null,"price":0.4})",
       "error: missing sizeIn/sizeOut for COMPLEMENTARY match"},
      {"no price", R"({"token":"T","sizeIn":4})", "error: missing price for COMPLEMENTARY match"},
      {"null price", R"({"token":"T","sizeIn":4,"price":null})", "error: missing price for COMPLEMENTARY match"},
      {"empty price text", R"({"token":"T","sizeIn":4,"price":""})", "error: invalid number: ''"},
      {"word price", R"({"token":"T","sizeIn":4,"price":"abc"})", "error: invalid number: 'abc'"},
      {"nan price", R"({"token":"T","sizeIn":4,"price":"nan"})", "error: invalid number: 'nan'"},
      {"boolean price", R"({"token":"T","sizeIn":4,"price":true})", "error: invalid number: True"},
      {"token that is no text", R"({"token":7,"sizeIn":4,"price":0.5})", "error: invalid token: 7"},
      {"mint without complement", R"({"matchType":"MINT","token":"T","sizeIn":4,"price":0.5})",
       "error: missing complement token for MINT/MERGE match"},
      {"merge with an empty complement", R"({"matchType":"MERGE","complement":"","sizeIn":4,"price":0.5})",
       "error: missing complement token for MINT/MERGE match"},
      {"mint buy without sizeIn", R"({"matchType":"MINT","complement":"C","sizeOut":4,"price":0.5})",
       "error: missing sizeIn/sizeOut for MINT/MERGE match"},
      {"merge without price", R"({"matchType":"MERGE","side":"SELL","complement":"C","sizeOut":4})",
       "error: missing price for MINT/MERGE match"},
      {"not an object", R"(["COMPLEMENTARY"])", "error: missing token for COMPLEMENTARY match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These errors come from building the payload alone; the size's content is not read at this
    // stage, so unreadable sizes have their own table below.
    EXPECT_EQ(outcome([&] { return RfqClient::_get_request_order_creation_payload(parse_json(c.quote)); }),
              c.expected);
  }

  // Accepting reads the size as a number, finite.
  const QuoteCase sizes[] = {
      {"size text", R"({"side":"SELL","sizeOut":"4.5","price":0.4,"token":"T"})",
       R"({"token_id":"T","side":"BUY","size":4.5,"price":0.4,"expiration":9})"},
      {"size word", R"({"side":"SELL","sizeOut":"four","price":0.4,"token":"T"})", "error: invalid number: 'four'"},
      {"size beyond the double range", R"({"side":"SELL","sizeOut":"1e400","price":0.4,"token":"T"})",
       "error: invalid number: '1e400'"},
      {"size object", R"({"side":"SELL","sizeOut":{},"price":0.4,"token":"T"})", "error: invalid number: {}"},
  };
  // Each of these sizes is present and not null, so it passes the payload's check and is judged
  // only in the later conversion.
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.name);
    // The 9 is an arbitrary expiration that must reach the order arguments unchanged.
    EXPECT_EQ(outcome([&] { return order_args_json(RfqClient::_accept_order_args(parse_json(c.quote), 9)); }),
              c.expected);
  }
}

// The quoter signs its own side on its own token at its own price; the match
// type is not read.
TEST(QuoteTerms, ApprovingSignsTheQuoteItself) {
  // The MINT row offers a complement "C" yet expects "T" at 0.3 rather than 0.7, and the row with
  // match type "bogus" succeeds. Where price and size are both unreadable, the price 'x' is the
  // one named.
  const QuoteCase cases[] = {
      {"sell: sizeOut", R"({"matchType":"MINT","side":"SELL","sizeIn":2,"sizeOut":5,"price":0.3,"token":"T","complement":"C"})",
       R"({"token_id":"T","side":"SELL","size":5.0,"price":0.3,"expiration":7})"},
      {"buy: sizeIn", R"({"matchType":"bogus","side":"BUY","sizeIn":2,"sizeOut":5,"price":"0.3","token":"T"})",
       R"({"token_id":"T","side":"BUY","size":2.0,"price":0.3,"expiration":7})"},
      {"no side: a buy", R"({"sizeIn":"2","price":0.3,"token":"T"})",
       R"({"token_id":"T","side":"BUY","size":2.0,"price":0.3,"expiration":7})"},
      {"lower-case side", R"({"side":"sell","sizeOut":5,"price":0.3,"token":"T"})", "error: invalid side: sell"},
      {"price read before size", R"({"side":"SELL","sizeOut":"y","price":"x","token":"T"})",
       "error: invalid number: 'x'"},
      {"no price", R"({"side":"SELL","sizeOut":5,"token":"T"})", "error: invalid number: None"},
      {"null size", R"({"side":"BUY","sizeIn":null,"price":0.3,"token":"T"})", "error: invalid number: None"},
      {"no token", R"({"side":"BUY","sizeIn":1,"price":0.3})", "error: invalid token: None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through _approve_order_args directly, so an absent price or size gives "invalid number:
    // None" instead of the "missing ..." texts of the accepting path.
    EXPECT_EQ(outcome([&] { return order_args_json(RfqClient::_approve_order_args(parse_json(c.quote), 7)); }),
              c.expected);
  }
}

TEST(QuoteTerms, TheQuoteIsTheOneAskedFor) {
  // The wanted "q1" stands after a plain text and an entry with a numeric id, which the search
  // must step over. It also occurs twice, with tokens "B" and "C", to show that the first one is
  // taken.
  const Json answer = parse_json(
      R"({"data":[{"quoteId":"q2","token":"A"},"junk",{"quoteId":1},{"quoteId":"q1","token":"B"},{"quoteId":"q1","token":"C"}]})");
  // The reference points into `answer`, which is a named local and so is still alive here.
  EXPECT_EQ(RfqClient::_find_quote(answer, "q1").at("token"), "B");
  EXPECT_EQ(RfqClient::_find_quote(answer, "q2").at("token"), "A");
  // Shapes in which no quote matches: another id, an empty list, no "data", "data" that is an
  // object, a numeric id 1 looked up as the text "1", and answers that are a bare text or an
  // array. They share one error.
  const std::pair<const char*, const char*> missing[] = {
      {R"({"data":[{"quoteId":"q2"}]})", "q1"}, {R"({"data":[]})", "q1"},
      {R"({})", "q1"},                          {R"({"data":{"quoteId":"q1"}})", "q1"},
      {R"({"data":[{"quoteId":1}]})", "1"},     {R"("q1")", "q1"},
      {R"([{"quoteId":"q1"}])", "q1"},
  };
  for (const auto& [text, id] : missing) {
    SCOPED_TRACE(text);
    // A temporary can be passed here because the lambda returns a copy, not the reference, and in
    // these rows the call throws anyway.
    EXPECT_EQ(outcome([&] { return RfqClient::_find_quote(parse_json(text), id); }), "error: RFQ quote not found");
  }
}

TEST(QuoteTerms, ExecutionBodyHasSixteenFlatKeys) {
  // The 30-digit salt is far beyond 64 bits and must still come out as an exact bare integer, with
  // no rounding. The outer braces wrap the order's own fields; the signature is set separately
  // below.
  order_utils::model::SignedOrderV1 order{{.salt = "123456789012345678901234567890",
                                           .maker = "0x00000000000000000000000000000000000000aa",
                                           .signer = "0x00000000000000000000000000000000000000bb",
                                           .taker = ZERO_ADDRESS,
                                           .tokenId = "1001",
                                           .makerAmount = "10000000",
                                           .takerAmount = "4000000",
                                           .expiration = "0",
                                           .nonce = "0",
                                           .feeRateBps = "0",
                                           .side = order_utils::model::Side::SELL,
                                           .signatureType = order_utils::model::SignatureTypeV1::ZIVA_GNOSIS_SAFE}};
  // Any text will do, as the body only copies the signature and does not check it.
  order.signature = "0xabc";
  // The whole text is compared, so key order counts. Salt, expiration and signature type are bare
  // numbers, while token id, amounts, nonce and fee rate are quoted; the side is the argument
  // passed in.
  EXPECT_EQ(compact(RfqClient::_execution_body("r\xC3\xA9", "q1", "key-1", order, "SELL")),
            "{\"requestId\":\"r\xC3\xA9\",\"quoteId\":\"q1\",\"owner\":\"key-1\","
            R"("salt":123456789012345678901234567890,"maker":"0x00000000000000000000000000000000000000aa",)"
            R"("signer":"0x00000000000000000000000000000000000000bb",)"
            R"("taker":"0x0000000000000000000000000000000000000000","tokenId":"1001","makerAmount":"10000000",)"
            R"("takerAmount":"4000000","expiration":0,"nonce":"0","feeRateBps":"0","side":"SELL","signatureType":2,)"
            R"("signature":"0xabc"})");
}

// ---- Against the order-book fake ------------------------------------------------------

constexpr char kNegRiskToken[] = "3001";

// Drives both operations through a real client against the fake service: a test sets the quotes to
// be looked up, makes the call, then inspects the requests the fake recorded.
class RfqExecution : public testing::ClobFixture {
 protected:
  // Adds a negative-risk market for the approval test. Its condition id is 0x and 64 hex digits:
  // 62 zeros followed by c3.
  RfqExecution() {
    peer.add_market(testing::FakeMarket{
        .condition_id = "0x" + std::string(62, '0') + "c3", .token_ids = {kNegRiskToken, "3002"}, .neg_risk = true});
    // The two operations get different answers, so a call that posted to the wrong path would also
    // return the wrong status.
    peer.set_answer("POST", "/rfq/request/accept", Json{{"status", "accepted"}});
    peer.set_answer("POST", "/rfq/quote/approve", Json{{"status", "approved"}});
  }
  // Sets what the quote lookup at `path` returns; the answer is fixed and does not depend on the
  // ids in the query.
  void quotes(const std::string& path, const char* answer) { peer.set_answer("GET", path, parse_json(answer)); }

  // The one request sent to `path`.
  FakeClobRequest sent(const std::string& method, const std::string& path) {
    auto r = peer.requests_to(method, path);
    // Fails on zero requests, which would make r[0] invalid, and on two, which would mean an order
    // was posted twice. It throws because a gtest ASSERT cannot be used in a function that returns
    // a value.
    if (r.size() != 1) throw std::runtime_error(std::to_string(r.size()) + " requests to " + path);
    return r[0];
  }

  // The execution body sent, with its salt and signature (which change with
  // every order) written into `expected` in place of SALT and SIGNATURE.
  void expect_body(const FakeClobRequest& r, std::string expected) {
    const Json body = parse_json(r.body);
    // The keys are asserted before at() reads them. A failed ASSERT leaves only this helper, not
    // the test that called it.
    ASSERT_TRUE(body.contains("salt"));
    ASSERT_TRUE(body.contains("signature"));
    ASSERT_TRUE(body.at("salt").is_number_integer());
    // The lengths 4 and 9 are those of the placeholder words. The search is case-sensitive, so the
    // lower-case keys "salt" and "signature" are not touched; a template without a placeholder
    // makes replace() throw.
    expected.replace(expected.find("SALT"), 4, compact(body.at("salt")));
    expected.replace(expected.find("SIGNATURE"), 9, body.at("signature").get<std::string>());
    // Compares the raw body and not its parsed form, so key order and number form are checked as
    // sent.
    EXPECT_EQ(r.body, expected);
    // 132 characters are "0x" and 130 hex digits, that is a 65-byte signature.
    EXPECT_EQ(body.at("signature").get<std::string>().size(), 132u);
  }
};

TEST_F(RfqExecution, AcceptSignsTheRequestedQuoteNotTheFirst) {
  auto client = client_l2();
  // The body's owner is the API key, not the wallet address.
  const std::string owner = client->creds()->api_key;
  // The first entry is a decoy that differs in side, sizes, price and token, so taking it would
  // change the signed order. The wanted quote gives its numbers as texts, which must be converted
  // on the way.
  quotes("/rfq/data/requester/quotes",
         R"({"data":[{"quoteId":"q0","side":"SELL","sizeIn":99,"sizeOut":99,"price":0.9,"token":"1002"},)"
         R"({"quoteId":"q1","matchType":"COMPLEMENTARY","side":"BUY","sizeIn":"10","sizeOut":"4","price":"0.4","token":"1001"}]})");
  // The service's answer comes back to the caller unchanged.
  EXPECT_EQ(client->rfq->accept_rfq_quote({.request_id = "r1", .quote_id = "q1", .expiration = 0}),
            (Json{{"status", "accepted"}}));
  // The lookup asks for the one id, yet the fake returns both quotes, so the client has to pick by
  // id itself.
  EXPECT_EQ(sent("GET", "/rfq/data/requester/quotes").target, "/rfq/data/requester/quotes?quoteIds=q1");
  // The BUY quote of 10 at 0.4 becomes a SELL: the maker gives 10 shares and takes 10 * 0.4 = 4,
  // which in units of a millionth are 10000000 and 4000000.
  const FakeClobRequest post = sent("POST", "/rfq/request/accept");
  EXPECT_EQ(post.status, 200);  // the peer recovered the order to its signer, the caller
  // SELL 10 shares of the requested quote's token at 0.4.
  expect_body(post, R"({"requestId":"r1","quoteId":"q1","owner":")" + owner +
                        R"(","salt":SALT,"maker":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",)"
                        R"("signer":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",)"
                        R"("taker":"0x0000000000000000000000000000000000000000","tokenId":"1001",)"
                        R"("makerAmount":"10000000","takerAmount":"4000000","expiration":0,"nonce":"0",)"
                        R"("feeRateBps":"0","side":"SELL","signatureType":0,"signature":"SIGNATURE"})");
}

// A proxy wallet's order on a negative-risk market: maker the funder, signed
// for the negative-risk exchange (the peer refuses any other).
TEST_F(RfqExecution, ApproveSignsTheQuotersOwnSide) {
  constexpr char funder[] = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC";
  // Signature type 1 with a funder makes maker and signer differ in the body below: the maker is
  // the funder, while the signer stays the caller's own address.
  auto client = client_l2(1, funder);
  const std::string owner = client->creds()->api_key;
  // A MINT quote with a complement, so signing the accepting side's terms by mistake would show as
  // token 3002 at 0.7 instead of 3001 at 0.3.
  quotes("/rfq/data/quoter/quotes",
         R"({"data":[{"quoteId":"q7","matchType":"MINT","side":"SELL","sizeIn":2,"sizeOut":5,"price":0.3,)"
         R"("token":"3001","complement":"3002"}]})");
  // A non-zero expiration, to show that it travels from the parameters into the signed order and
  // the body as an integer.
  EXPECT_EQ(client->rfq->approve_rfq_order({.request_id = "r7", .quote_id = "q7", .expiration = 1800000000}),
            (Json{{"status", "approved"}}));
  // Approving looks in the quoter's list; the requester's path is not given any quotes in this
  // test.
  EXPECT_EQ(sent("GET", "/rfq/data/quoter/quotes").target, "/rfq/data/quoter/quotes?quoteIds=q7");
  // The SELL quote is signed as a SELL of its sizeOut: 5 shares for 5 * 0.3 = 1.5, so the amounts
  // are 5000000 and 1500000.
  const FakeClobRequest post = sent("POST", "/rfq/quote/approve");
  EXPECT_EQ(post.status, 200);
  expect_body(post, R"({"requestId":"r7","quoteId":"q7","owner":")" + owner +
                        R"(","salt":SALT,"maker":"0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC",)"
                        R"("signer":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",)"
                        R"("taker":"0x0000000000000000000000000000000000000000","tokenId":"3001",)"
                        R"("makerAmount":"5000000","takerAmount":"1500000","expiration":1800000000,"nonce":"0",)"
                        R"("feeRateBps":"0","side":"SELL","signatureType":1,"signature":"SIGNATURE"})");
}

// Failures before the submission: only the lookup (and the market's facts)
// reach the service, no order is posted.
TEST_F(RfqExecution, FailuresSubmitNothing) {
  // `signature_type` goes to the client's set-up, where an empty value keeps the fixture's
  // default; `error` is the exact message expected from both operations.
  struct Case {
    const char* name;
    const char* answer;
    std::optional<int> signature_type;
    std::string error;
  };
  // The rows fail at successive stages: finding the quote, reading its terms, and building the
  // order. The last quote is valid in itself and is refused only because of the client's signature
  // type 3.
  const Case cases[] = {
      {"only another quote", R"({"data":[{"quoteId":"q0","side":"BUY","sizeIn":1,"price":0.5,"token":"1001"}]})",
       std::nullopt, "RFQ quote not found"},
      {"no data", R"({"quotes":[]})", std::nullopt, "RFQ quote not found"},
      {"empty data", R"({"data":[]})", std::nullopt, "RFQ quote not found"},
      {"lower-case side", R"({"data":[{"quoteId":"q1","side":"buy","sizeIn":1,"sizeOut":1,"price":0.5,"token":"1001"}]})",
       std::nullopt, "invalid side: buy"},
      {"wallet-contract signature", R"({"data":[{"quoteId":"q1","side":"BUY","sizeIn":1,"price":0.5,"token":"1001"}]})",
       3, "signature type ZIVA_1271 is not supported for v1 orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both operations must fail with the same message, so these quotes avoid the points where
    // accepting and approving report differently, such as a missing price.
    for (bool accepting : {true, false}) {
      // The fake outlives a single pass, so its record is cleared to keep the count below to this
      // attempt.
      peer.clear_requests();
      quotes(accepting ? "/rfq/data/requester/quotes" : "/rfq/data/quoter/quotes", c.answer);
      // A new client for each pass, because the signature type is fixed when the client is made.
      auto client = client_l2(c.signature_type);
      // Stays empty when nothing is thrown, so an unexpected success fails the comparison below.
      std::string error;
      try {
        if (accepting)
          client->rfq->accept_rfq_quote({"r1", "q1", 0});
        else
          client->rfq->approve_rfq_order({"r1", "q1", 0});
      } catch (const std::exception& e) {
        // Catching std::exception compares the message whatever type carries it, since a failure
        // may also come from the order builder.
        error = e.what();
      }
      EXPECT_EQ(error, c.error) << (accepting ? "accept" : "approve");
      // Both submission paths are counted, so an order posted to the other operation's path is
      // noticed too.
      EXPECT_EQ(peer.count("POST", "/rfq/request/accept") + peer.count("POST", "/rfq/quote/approve"), 0u);
    }
  }
}

}  // namespace
}  // namespace quillmoor::clob_client::rfq
