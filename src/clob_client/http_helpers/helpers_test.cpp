/*
 * Exercises the transport against a local scripted HTTP server, and the query-string builders as
 * plain functions. Transport tests queue answers on a server, make calls, then check the returned
 * value or error, the requests the server recorded, or the captured log. Counting the recorded
 * requests shows that something was sent once, or not at all. Failures to connect are provoked
 * with a local port on which nothing listens.
 */
#include "clob_client/http_helpers/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "clob_client/exceptions.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/net/errors.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::clob_client::http_helpers {
namespace {

using testing::FakeAnswer;
namespace net = platform::net;

// Inherits the scripted server "peer"; "at" turns a path into a full address on it, since request
// takes complete addresses.
class Transport : public testing::ClobFixture {
 protected:
  std::string at(const std::string& path) const { return peer.url() + path; }
};

// The error a call raises.
template <class F>
ZivaApiException api_error(F&& call) {
  // An error of another type escapes and fails the test by itself. When nothing is thrown,
  // ADD_FAILURE marks the test failed but lets it go on, so a placeholder exception is returned.
  try {
    call();
  } catch (const ZivaApiException& e) {
    return e;
  }
  ADD_FAILURE() << "no ZivaApiException";
  return ZivaApiException("none");
}

TEST_F(Transport, OnlyStatus200IsSuccess) {
  // The answers are served in this order, one per request, so a hidden repeat or a followed
  // redirect would put later statuses out of step with the loop.
  peer.script("GET", "/x",
              {FakeAnswer{201, R"({"id":1})"}, FakeAnswer{204, ""}, FakeAnswer{302, ""},
               FakeAnswer::json({{"error", "bad"}}, 400)});
  for (int status : {201, 204, 302, 400}) {
    const ZivaApiException e = api_error([&] { get(at("/x")); });
    EXPECT_EQ(e.status_code, status);
    // The cause is the answer's status error: the request reached the service.
    EXPECT_TRUE(net::may_have_reached_server(std::make_exception_ptr(e)));
    EXPECT_EQ(net::error_kind(e.cause()), "HTTPStatusError");
  }
}

TEST_F(Transport, DecodesJsonElseText) {
  peer.script("GET", "/x",
              {FakeAnswer{200, "[1,2]"}, FakeAnswer{200, ""}, FakeAnswer{200, "plain words", false, "text/plain"},
               FakeAnswer{200, "\"quoted\""},
               // Latin-1 bytes for "café", declared as such.
               FakeAnswer{200, "caf\xE9", false, "text/plain; charset=ISO-8859-1"}});
  EXPECT_EQ(get(at("/x")), Json::array({1, 2}));
  EXPECT_EQ(get(at("/x")), Json(""));
  EXPECT_EQ(get(at("/x")), Json("plain words"));
  // This body is valid JSON, a string, so its quotes go; "plain words" above fails to parse and
  // stays as it is.
  EXPECT_EQ(get(at("/x")), Json("quoted"));
  // Latin-1 writes é as the one byte E9, UTF-8 as C3 A9: the 4-byte body becomes 5 bytes of text.
  EXPECT_EQ(get(at("/x")), Json("caf\xC3\xA9"));
}

TEST_F(Transport, StandardHeadersReplaceTheCallers) {
  peer.set_answer("GET", "/x", {});
  peer.set_answer("POST", "/x", {});
  peer.set_answer("DELETE", "/x", {});
  // The lower-case content-type shows that names are matched without regard to case, and X-Own
  // that other fields pass through.
  const HeaderList mine = {{"content-type", "text/plain"}, {"User-Agent", "me"}, {"X-Own", "kept"}};
  get(at("/x"), mine);
  post(at("/x"), mine, Json("{}"));
  delete_(at("/x"), mine);
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.method;
    EXPECT_EQ(r.header("User-Agent"), "clob_client");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("X-Own"), "kept");
  }
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
  // Other methods carry the HTTP client's own list, which offers more than gzip.
  for (int i : {1, 2}) {
    ASSERT_TRUE(reqs[i].header("Accept-Encoding"));
    EXPECT_NE(*reqs[i].header("Accept-Encoding"), "gzip");
  }
}

TEST_F(Transport, QueryValuesAreEncodedInOrderAndBodiesSentAsGiven) {
  peer.set_answer("POST", "/x", {});
  // The body is not valid JSON, which shows that a text is sent without being parsed. The names
  // are out of alphabetical order to catch sorting, and the value of b holds a space, "&" and "=",
  // which would break the query apart if sent raw.
  post(at("/x"), std::nullopt, Json("{'a': 1}"),
       QueryParams{{"b", "x y&z=é"}, {"a", 7}, {"t", true}, {"f", false}, {"n", nullptr}, {"d", 0.5}});
  post(at("/x"), std::nullopt, Json{{"k", "é"}, {"a", Json::array({1, 2})}});
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query_names(), (std::vector<std::string>{"b", "a", "t", "f", "n", "d"}));
  EXPECT_EQ(reqs[0].query_value("b"), "x y&z=é");
  EXPECT_EQ(reqs[0].query_value("a"), "7");
  EXPECT_EQ(reqs[0].query_value("t"), "true");
  EXPECT_EQ(reqs[0].query_value("f"), "false");
  EXPECT_EQ(reqs[0].query_value("n"), "");
  EXPECT_EQ(reqs[0].query_value("d"), "0.5");
  EXPECT_EQ(reqs[0].body, "{'a': 1}");
  EXPECT_EQ(reqs[1].body, "{\"k\":\"é\",\"a\":[1,2]}");

  // A body that is no JSON text fails before anything is sent.
  EXPECT_THROW(post(at("/x"), std::nullopt, Json{{"v", NAN}}), std::invalid_argument);
  // Still the two requests from above, so the refusal came before sending.
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(Transport, FailedExchangesAreLogged) {
  testing::LogCapture log;
  peer.script("GET", "/x", {FakeAnswer::json({{"error", "nope"}}, 404)});
  api_error([&] { get(at("/x")); });
  EXPECT_TRUE(log.contains("ERROR clob_client.http_helpers [clob_client] request error status=404 url=" + at("/x") +
                           " body={\"error\":\"nope\"}"))
      << log.text();

  // Nothing listens on this port, so connecting is refused before a request can be sent: the kind
  // of failure that post may repeat.
  const std::string refused = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port()) + "/x";
  const ZivaApiException e = api_error([&] { get(refused); });
  EXPECT_FALSE(e.status_code.has_value());
  EXPECT_STREQ(e.what(), "ZivaApiException[status_code=None, error_message=Request exception!]");
  EXPECT_TRUE(log.contains("ERROR clob_client.http_helpers [clob_client] request error: ")) << log.text();
  // The transport's error stays the cause.
  EXPECT_EQ(net::error_kind(e.cause()), "ConnectError");
  EXPECT_FALSE(net::may_have_reached_server(std::make_exception_ptr(e)));
}

TEST_F(Transport, PostRepeatsOnlyWhatCertainlyDidNotReachTheService) {
  // A refused connection: repeated once when asked, never otherwise.
  const std::string refused = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port()) + "/order";
  {
    testing::LogCapture log;
    // The pause before the repeat is a sleep on the clock in force.
    platform::testing::ManualClock clock;
    // Declared after the clock it installs, so it is destroyed first, while that clock still
    // exists.
    platform::testing::ClockOverride installed(clock);
    clock.set_auto_advance(true);
    api_error([&] { post(refused, std::nullopt, Json("{}"), std::nullopt, true); });
    // One entry of 0.03 s: the 30 ms pause happened once, between the two attempts.
    EXPECT_EQ(clock.sleep_history(), std::vector<double>{0.03});
    EXPECT_TRUE(log.contains("INFO clob_client.http_helpers [clob_client] transient error, retrying once after 30 ms"));
    // Two attempts, two failures logged.
    const std::string t = log.text();
    std::size_t n = 0;
    // Starts each search one past the last hit. The colon matters: a failure by status is logged
    // as "request error status=" and would not be counted.
    for (auto pos = t.find("request error: "); pos != std::string::npos; pos = t.find("request error: ", pos + 1)) ++n;
    EXPECT_EQ(n, 2u);
  }
  {
    testing::LogCapture log;
    api_error([&] { post(refused, std::nullopt, Json("{}")); });
    EXPECT_FALSE(log.contains("retrying"));
  }
  {
    testing::LogCapture log;
    api_error([&] { get(refused); });
    EXPECT_FALSE(log.contains("retrying"));
  }

  // Broken exchanges and answers may have placed an order: sent once. (The
  // drop comes first, on a fresh connection: the HTTP library itself sends a
  // request again when a reused connection closes without an answer.)
  peer.script("POST", "/order",
              {FakeAnswer::dropped(), FakeAnswer::json({{"error", "busy"}}, 503),
               FakeAnswer::json({{"error", "bad"}}, 400), FakeAnswer::json({{"error", "slow down"}}, 429)});
  // The retry is switched on here and in the loop, yet each call uses up just one of the four
  // scripted answers. A repeat would take the next answer, and the statuses below would no longer
  // match.
  const ZivaApiException dropped = api_error([&] { post(at("/order"), std::nullopt, Json("{}"), std::nullopt, true); });
  EXPECT_FALSE(dropped.status_code.has_value());
  EXPECT_TRUE(net::may_have_reached_server(std::make_exception_ptr(dropped)));
  for (int status : {503, 400, 429}) {
    EXPECT_EQ(api_error([&] { post(at("/order"), std::nullopt, Json("{}"), std::nullopt, true); }).status_code, status);
  }
  EXPECT_EQ(peer.count("POST", "/order"), 4u);
}

TEST_F(Transport, PostOnAWarmConnectionIsNotResentWhenTheAnswerIsLost) {
  // A GET leaves a kept-alive connection behind; the HTTP library would send
  // a request again on its own if that connection died without an answer.
  peer.script("GET", "/warm", {FakeAnswer::json({{"ok", true}})});
  get(at("/warm"));
  peer.script("POST", "/order", {FakeAnswer::dropped()});
  // No retry flag is passed, so a second POST could come only from the layers below post.
  api_error([&] { post(at("/order"), std::nullopt, Json("{}")); });
  EXPECT_EQ(peer.count("POST", "/order"), 1u);
}

// An answer that trickles in is cut off after the five seconds a phase may
// take, though no phase ever waits that long for a byte.
TEST_F(Transport, AnAnswerThatTricklesInIsCutOffAsAWhole) {
  platform::testing::FakeHttpServer slow;
  slow.route("GET", "/book",
             platform::testing::FakeResponse::text(std::string(100'000, 'x')).trickled(0.01));
  const ZivaApiException e = api_error([&] { get(slow.url("/book")); });
  // The limit on the whole exchange is what ends this call, and it too is reported as a
  // ReadTimeout.
  EXPECT_EQ(net::error_kind(e.cause()), "ReadTimeout");
  EXPECT_EQ(slow.requests().size(), 1u);
}

TEST(QueryStrings, Builders) {
  EXPECT_EQ(build_query_params("/x?", "a", 1), "/x?a=1");
  EXPECT_EQ(build_query_params("/x?a=1", "b", 2), "/x?a=1&b=2");
  EXPECT_EQ(build_query_params("/x?", "s", "a b"), "/x?s=a b");

  // No cursor is given, so the default INITIAL_CURSOR, here MA==, is sent; an empty cursor, as in
  // the next case, leaves the field out.
  EXPECT_EQ(add_query_trade_params("/t"), "/t?next_cursor=MA==");
  EXPECT_EQ(add_query_trade_params("/t", TradeParams{.market = "M", .after = 0}, ""), "/t?market=M");
  EXPECT_EQ(add_query_trade_params("/t", TradeParams{}, ""), "/t");
  // C++ wants designated initializers in the order the struct declares its fields, so the record
  // starts with id. The expected address starts with market, because the builder fixes the order
  // itself.
  EXPECT_EQ(
      add_query_trade_params(
          "/t", TradeParams{.id = "i", .maker_address = "m", .market = "k", .asset_id = "a", .before = 2, .after = 1},
          "Q"),
      "/t?market=k&asset_id=a&after=1&before=2&maker_address=m&id=i&next_cursor=Q");
  // An empty id is present but counts as not set, so no "id=" appears.
  EXPECT_EQ(add_query_open_orders_params("/o", OpenOrderParams{.id = "", .market = "M"}, ""), "/o?market=M");
  EXPECT_EQ(add_query_open_orders_params("/o", std::nullopt, ""), "/o");
  EXPECT_EQ(add_query_open_orders_params("/o"), "/o?next_cursor=MA==");

  EXPECT_EQ(drop_notifications_query_params("/n", DropNotificationParams{.ids = std::vector<std::string>{"a", "b"}}),
            "/n?ids=a,b");
  // A present but empty list behaves like no list: the address comes back without a "?".
  EXPECT_EQ(drop_notifications_query_params("/n", DropNotificationParams{.ids = std::vector<std::string>{}}), "/n");
  EXPECT_EQ(add_balance_allowance_params_to_url("/b", BalanceAllowanceParams{.asset_type = "COLLATERAL"}),
            "/b?asset_type=COLLATERAL&signature_type=-1");
  // 0 is sent here although it is dropped for "after", because signature_type does not pass
  // through is_set.
  EXPECT_EQ(add_balance_allowance_params_to_url("/b", BalanceAllowanceParams{.token_id = "5", .signature_type = 0}),
            "/b?token_id=5&signature_type=0");
  EXPECT_EQ(add_balance_allowance_params_to_url("/b"), "/b");
  EXPECT_EQ(add_order_scoring_params_to_url("/s", OrderScoringParams{.orderId = "X"}), "/s?order_id=X");
  EXPECT_EQ(add_order_scoring_params_to_url("/s", OrderScoringParams{.orderId = ""}), "/s");
  EXPECT_EQ(add_orders_scoring_params_to_url("/s", OrdersScoringParams{.orderIds = std::vector<std::string>{"A", "B"}}),
            "/s?order_ids=A,B");

  EXPECT_EQ(parse_orders_scoring_params(OrdersScoringParams{.orderIds = std::vector<std::string>{"A", "B"}}),
            (QueryParams{{"order_ids", "A,B"}}));
  // Empty ids and a missing record both give a list without entries, so request would add no
  // query.
  EXPECT_TRUE(parse_drop_notification_params(DropNotificationParams{.ids = std::vector<std::string>{}}).empty());
  EXPECT_TRUE(parse_drop_notification_params().empty());
}

}  // namespace
}  // namespace quillmoor::clob_client::http_helpers
