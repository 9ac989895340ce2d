// The order executor against the real gateway, a fake order-book peer and a
// fake metadata service on loopback; fill confirmation from the user feed.
#include "app/order_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/clock_driver_test_util.hpp"
#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/user_ws_manager.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/error.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/fake_ws_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/tasks.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using clob_client::testing::ADDRESS;
using clob_client::testing::CONDITION;
using clob_client::testing::FakeAnswer;
using clob_client::testing::KEY;
using clob_client::testing::NO;
using clob_client::testing::YES;
using platform::run_until_complete;
using platform::value::parse_json;
namespace endpoints = clob_client::endpoints;
using Texts = std::vector<std::string>;
// Log levels as numbers, passed to logs.messages() to pick the records of one level.
constexpr int INFO = 20, WARNING = 30, ERROR = 40;

// 2 + 62 + 2 = 66 characters: "0x" and the 64 hex digits of a 32-byte condition id.
const std::string NEG_CONDITION = "0x" + std::string(62, '0') + "d1";
// These two ids go both into the peer's market and into the metadata object, so that the market
// the gateway resolves is one the peer knows.
constexpr char NEG_YES[] = "3001";
constexpr char NEG_NO[] = "3002";

// The metadata service's object of a two-outcome market.
std::string market_object(const std::string& slug, const std::string& yes, const std::string& no,
                          const std::string& condition, bool neg_risk) {
  // "outcomes" and "clobTokenIds" are texts that themselves hold a JSON list, hence the escaped
  // quotes: "3001" and "3002" give the text ["3001", "3002"], which its reader must parse a second
  // time. The token ids stand in the order of the outcomes, yes first. The arguments are pasted in
  // without escaping, so they must hold no quotes or backslashes.
  return R"({"slug": ")" + slug + R"(", "question": "Q?", "outcomes": "[\"Yes\", \"No\"]", "clobTokenIds": "[\")" +
         yes + R"(\", \")" + no + R"(\"]", "conditionId": ")" + condition + R"(", "negRisk": )" +
         (neg_risk ? "true" : "false") + "}";
}

// Rethrows the stored exception to read its text. The pointer must not be null, and an exception
// that does not derive from std::exception passes through to the caller.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// Placement runs on the system clock: the peer checks request times against
// the platform clock, and the fill-and-kill pause is a real 0.5 s.
class Executing : public ::testing::Test {
 protected:
  // The settings are filled from the running fakes before the gateway is built. Some tests change
  // cfg afterwards (default_usd_size, dry_run) and expect the gateway to act on it, so it has to
  // work on this very object and not on values taken at construction.
  Executing() {
    peer.add_market({.condition_id = CONDITION, .token_ids = {YES, NO}});
    peer.add_market({.condition_id = NEG_CONDITION, .token_ids = {NEG_YES, NEG_NO}, .neg_risk = true});
    // The YES tokens get a bid of 0.45 and an ask of 0.50, 1000 shares deep on both sides. The
    // default buy of $2 therefore fills in full at 0.50, for 4 shares.
    for (const char* token : {YES, NEG_YES}) peer.set_book(token, {{"0.45", "1000"}}, {{"0.50", "1000"}});
    // One answer lists both markets, so it is the slug that has to pick the entry. A slug found in
    // neither, such as "nope" further down, ends as a market that was not found.
    meta.route("GET", "/markets",
               platform::testing::FakeResponse::json(
                   "[" + market_object("rain-tomorrow", YES, NO, CONDITION, false) + ", " +
                   market_object("neg-market", NEG_YES, NEG_NO, NEG_CONDITION, true) + "]"));
    cfg.ziva_meta_host = meta.url("");
    cfg.ziva_host = peer.url();
    cfg.ziva_private_key = KEY;
    cfg.persist_api_credentials = false;
    // The peer issues the credentials itself, so the requests made with them are ones it can
    // check.
    auto creds = peer.issue_creds(ADDRESS);
    cfg.ziva_api_key = creds.api_key.get();
    cfg.ziva_api_secret = creds.api_secret.get();
    cfg.ziva_api_passphrase = creds.api_passphrase.get();
    gw = std::make_shared<RazezozideExecutor>(cfg);
    // Without a user feed no fill is awaited, so an order that goes through ends as "placed" even
    // when the request asks for a wait.
    executor = std::make_unique<OrderExecutor>(gw, nullptr);
  }
  // The gateway is closed on the loop while the fake servers still stand: a destructor's body runs
  // before the members are destroyed.
  ~Executing() override { run_until_complete(gw->close()); }

  static OrderRequest buy(std::optional<double> usd = 2.0) {
    return OrderRequest{.market_slug = "rain-tomorrow", .outcome = OutcomeSide("YES"), .side = TradeSide::buy,
                        .usd_size = usd, .wait_for_fill = false};
  }
  // The 7.0 USD is a decoy. If a sell were sized by it, the posted amount would be 7000000 and not
  // the one made from the share size.
  static OrderRequest sell(std::optional<double> shares) {
    return OrderRequest{.market_slug = "rain-tomorrow", .outcome = OutcomeSide("YES"), .side = TradeSide::sell,
                        .usd_size = 7.0, .share_size = shares, .wait_for_fill = false};
  }
  OrderResult execute(OrderRequest r) { return run_until_complete(executor->execute(std::move(r))); }
  // Hands back the raised exception itself, so that a test can check its type and its cause as
  // well as its text. Null means that the order went through without an error.
  std::exception_ptr failure(OrderRequest r) {
    try {
      execute(std::move(r));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  // The bodies of the orders the peer received since the last clear_requests(), including those
  // answered from a script. A refused or failed attempt therefore counts here, while
  // accepted_orders() tells what the peer really took.
  std::vector<Json> posted() const {
    std::vector<Json> out;
    for (const auto& r : peer.requests_to("POST", endpoints::POST_ORDER)) out.push_back(parse_json(r.body));
    return out;
  }
  Texts posted_types() const {
    Texts out;
    for (const auto& b : posted()) out.push_back(b["orderType"].get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order, so the executor and the gateway go before the settings
  // and the servers they use. Keep cfg above gw and the fakes above both.
  clob_client::testing::FakeClob peer;
  platform::testing::FakeHttpServer meta;
  // Both the executor's and the gateway's loggers are captured, so a check on the warnings sees
  // the lines of the two together, in the order they were logged.
  testing::NamedLogCapture logs{{"app.order_executor", "app.razezozide"}};
  Settings cfg;
  std::shared_ptr<RazezozideExecutor> gw;
  std::unique_ptr<OrderExecutor> executor;
};

// The comparison is by exact case: "fok" is posted as "FAK", and so are "GTC" and an empty text.
// The result still reports the type as the request spelled it, so "GTC" comes back as "GTC"
// although "FAK" was posted.
TEST_F(Executing, OnlyExactlyFokIsFillOrKill) {
  struct Case {
    std::string order_type;
    std::string posted;
  } cases[] = {{"FOK", "FOK"}, {"fok", "FAK"}, {"FAK", "FAK"}, {"GTC", "FAK"}, {"", "FAK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_type);
    // Clears the recorded requests only, so that posted_types() shows this case alone. The
    // accepted orders go on adding up, which is why the check after the loop expects 5, one for
    // each case.
    peer.clear_requests();
    OrderRequest r = buy();
    r.order_type = c.order_type;
    OrderResult result = execute(r);
    EXPECT_EQ(result.status, OrderStatus::placed);
    EXPECT_EQ(result.order_type, c.order_type);
    // A buy is sized in USD, so there is no number of shares to report as requested. A sell
    // reports its share size here.
    EXPECT_EQ(result.requested_size, std::nullopt);
    EXPECT_FALSE(result.ws_confirmed);
    EXPECT_EQ(result.order_id, result.raw_response["orderID"].get<std::string>());
    EXPECT_EQ(posted_types(), Texts{c.posted});
  }
  EXPECT_EQ(peer.accepted_orders().size(), 5u);  // every signature and amount passed the peer's checks
}

// Either text, "fully filled" or "FOK", is enough to bring the retry, whichever type was tried
// first: a FAK refused with a text naming FOK is posted as FAK again. A refusal with neither text
// is raised after the one post.
TEST_F(Executing, RefusalsNamingFillOrKillAreRetriedOnceAsFillAndKill) {
  const Json fok_refusal = {{"error", "FOK orders must match"}};
  const Json other_refusal = {{"error", "not enough balance / allowance"}};
  struct Case {
    std::string name;
    std::string order_type;
    std::vector<FakeAnswer> script;  // before the peer's own answers
    Texts posted;
    bool placed;
  } cases[] = {
      {"\"fully filled\" without \"FOK\"", "FOK",
       {FakeAnswer::json({{"error", "order couldn't be fully filled"}}, 400)}, {"FOK", "FAK"}, true},
      {"\"FOK\" without \"fully filled\", after a FAK", "FAK", {FakeAnswer::json(fok_refusal, 400)}, {"FAK", "FAK"},
       true},
      {"neither text: raised at once", "FOK", {FakeAnswer::json(other_refusal, 400)}, {"FOK"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.clear_requests();
    logs.clear();
    // The script holds one answer. A second post gets the peer's own answer and is accepted, which
    // is how the retried cases end as placed.
    peer.script("POST", endpoints::POST_ORDER, c.script);
    OrderRequest r = buy();
    r.order_type = c.order_type;
    if (c.placed) {
      EXPECT_EQ(execute(r).status, OrderStatus::placed);
      // The warning names the type of the first attempt, while the type of the retry is always
      // FAK.
      EXPECT_EQ(logs.messages(WARNING),
                Texts{"Market order (" + c.order_type +
                      ") failed for rain-tomorrow due to liquidity. Retrying with FAK..."});
    } else {
      EXPECT_EQ(error_text(failure(r)),
                "ZivaApiException[status_code=400, error_message={'error': 'not enough balance / allowance'}]");
      EXPECT_TRUE(logs.messages(WARNING).empty());
    }
    EXPECT_EQ(posted_types(), c.posted);
  }
}

TEST_F(Executing, NoFillAndKillFollowsAFillOrKillThatMayHaveBeenPlaced) {
  // Whatever its text says, an answer that may stand for a taken order is
  // never followed by a second order; an answered refusal without an order is.
  struct Case {
    std::string name;
    FakeAnswer answer;
    Texts posted;
    std::string outcome;  // "unknown" (OrderOutcomeUnknown raised), "refused" (a failed result) or "placed"
  } cases[] = {
      {"a 500 naming FOK", FakeAnswer::json({{"error", "FOK order could not be processed: internal error"}}, 500),
       {"FOK"}, "unknown"},
      {"a 503 saying it may not be fully filled",
       FakeAnswer::json({{"error", "the order may not be fully filled, try later"}}, 503), {"FOK"}, "unknown"},
      {"an odd 201", FakeAnswer::json({{"status", "FOK accepted"}}, 201), {"FOK"}, "unknown"},
      {"a 200 that cannot be read, naming FOK", FakeAnswer::json({{"status", "FOK accepted"}}), {"FOK"}, "unknown"},
      {"a refusal in its answer that names an order",
       FakeAnswer::json({{"success", false}, {"errorMsg", "order couldn't be fully filled"}, {"orderID", "0xabc"}}),
       {"FOK"}, "refused"},
      {"a refusal in its answer without an order",
       FakeAnswer::json({{"success", false}, {"errorMsg", "order couldn't be fully filled. FOK orders are killed."}}),
       {"FOK", "FAK"}, "placed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.clear_requests();
    // With one scripted answer, a wrongly sent second order would be taken by the peer and show up
    // as a further entry in posted_types(), so the comparison below catches it.
    peer.script("POST", endpoints::POST_ORDER, {c.answer});
    if (c.outcome == "unknown") {
      // The type is checked, not the text: callers have to tell an order that may exist from one
      // that was refused.
      const std::exception_ptr error = failure(buy());
      EXPECT_THROW(std::rethrow_exception(error), OrderOutcomeUnknown);
    } else {
      // A refusal that names an order is answered as a failed result, not raised. The one without
      // an order goes on to the retry, which the peer accepts.
      EXPECT_EQ(execute(buy()).status, c.outcome == "placed" ? OrderStatus::placed : OrderStatus::failed);
    }
    EXPECT_EQ(posted_types(), c.posted);
  }
}

// When the retry fails too, the caller gets the second error, and the first one hangs on it as its
// cause. Losing that link would hide why a retry was made at all.
TEST_F(Executing, BothAttemptsFailingRaiseTheSecondWithTheFirstAsCause) {
  peer.script("POST", endpoints::POST_ORDER,
              {FakeAnswer::json({{"error", "order couldn't be fully filled"}}, 400),
               FakeAnswer::json({{"error", "no match for FAK"}}, 400)});
  auto error = failure(buy());
  const std::string second = "ZivaApiException[status_code=400, error_message={'error': 'no match for FAK'}]";
  EXPECT_EQ(error_text(error), second);
  // The cause is not part of the text, so the error is caught once more as platform::Error, the
  // type that gives access to it.
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& e) {
    // The quotes differ from those of the other error because this text holds an apostrophe: it is
    // shown in double quotes, as Python's repr does, and a text without one in single quotes.
    EXPECT_EQ(error_text(e.cause()),
              "ZivaApiException[status_code=400, error_message={'error': \"order couldn't be fully filled\"}]");
  }
  EXPECT_EQ(posted_types(), (Texts{"FOK", "FAK"}));
  EXPECT_EQ(logs.messages(ERROR), Texts{"Market order retry (FAK) also failed for rain-tomorrow: " + second});
}

// The connection drops after the request has arrived. The peer took no order here, but the sender
// cannot know that, and a repeat could buy twice, so exactly one post may be seen.
TEST_F(Executing, PostThatMayHaveReachedTheExchangeIsNotRepeated) {
  peer.script("POST", endpoints::POST_ORDER, {FakeAnswer::dropped()});
  EXPECT_NE(failure(buy()), nullptr);
  EXPECT_EQ(peer.count("POST", endpoints::POST_ORDER), 1u);
  EXPECT_TRUE(peer.accepted_orders().empty());
}

TEST_F(Executing, PostIsRepeatedOnlyWhenItCertainlyNeverLeft) {
  // The pauses run on a test clock that starts at the real time (the peer
  // checks request times against the clock in force).
  platform::testing::ManualClock clock(platform::now());
  // Puts the test clock in force for the rest of the test, so the gateway's pause of 1 s costs no
  // real time.
  platform::testing::ClockOverride installed(clock);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void(double)> at_pause;  // runs inside each pause
    bool placed;
    std::size_t posts;  // posts the peer received
    Texts warnings;
  };
  const std::string lost = "ZivaApiException[status_code=None, error_message=Request exception!]";
  // In the first case nothing listens at first. The executor's own book read fails with a mere
  // warning, then the order's attempt fails and the gateway pauses for 1 s. The peer starts to
  // listen during that pause, so the next attempt arrives as the one post received. In the second
  // case the peer did answer, and the word "connection" in its text must not pass for a connection
  // that failed.
  const std::vector<Case> cases = {
      {"refused connections: posted again once the peer listens",
       [&] { peer.refuse_connections(); },
       [&](double pause) {
         if (pause >= 1.0) peer.accept_connections();  // the gateway's pause, not the client's 30 ms
       },
       true, 1,
       {"Failed to fetch orderbook constraints for " + std::string(YES) + ": Couldn't connect to server (" +
            peer.url() + ")",
        "ClobClient connection error (attempt 1/3): " + lost + ". Retrying in 1s..."}},
      {"an answer whose text names a connection: sent once",
       [&] {
         peer.script("POST", endpoints::POST_ORDER,
                     {FakeAnswer::json({{"error", "upstream connection lost"}}, 503)});
       },
       {}, false, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.clear_requests();
    logs.clear();
    // Accepted orders pile up over the cases, so each case is measured against the count before
    // it.
    const std::size_t accepted = peer.accepted_orders().size();
    c.arrange();
    std::optional<OrderResult> result;
    std::exception_ptr error;
    // Runs the order as a task of its own and keeps its outcome in result or error, so that no
    // exception is left inside the task. The coroutine reaches these locals through the lambda,
    // which must therefore live until the task has ended.
    auto ordering = [&]() -> platform::Task<void> {
      try {
        auto executing = executor->execute(buy());
        result = co_await std::move(executing);
      } catch (...) {
        error = std::current_exception();
      }
    };
    platform::TaskRegistry tasks;
    tasks.spawn("order", ordering());
    // Drives the clock from one sleep to the next and calls at_pause in each, until the registry
    // is empty, which means that the order has ended. A false answer would mean that it never did.
    EXPECT_TRUE(
        run_until_complete(platform::testing::run_sleeps_until(clock, [&] { return tasks.size() == 0; }, c.at_pause)));
    if (c.placed) {
      // The message is built only if the check fails. Then no result was stored and error holds
      // the exception, so error_text() is not given a null pointer.
      ASSERT_TRUE(result.has_value()) << error_text(error);
      EXPECT_EQ(result->status, OrderStatus::placed);
    } else {
      EXPECT_EQ(error_text(error),
                "ZivaApiException[status_code=503, error_message={'error': 'upstream connection lost'}]");
    }
    EXPECT_EQ(peer.accepted_orders().size(), accepted + (c.placed ? 1 : 0));
    EXPECT_EQ(peer.count("POST", endpoints::POST_ORDER), c.posts);
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
  }
}

// Amounts are posted in millionths: $3 becomes "3000000" and 4 shares "4000000". The maker amount
// is what the order gives away, so it is USD for a buy and shares for a sell.
TEST_F(Executing, SizesAndTheSellCheck) {
  // A sell without a positive share size asks the order book nothing.
  for (std::optional<double> shares : {std::optional<double>(), std::optional<double>(0.0),
                                       std::optional<double>(-1.0)}) {
    EXPECT_EQ(error_text(failure(sell(shares))), "share_size must be positive when trade_side=SELL.");
  }
  // The list covers every request to the peer, book reads included, so the check on the share size
  // must come before the tick size is read.
  EXPECT_TRUE(peer.requests().empty());

  // A buy without a USD size spends the setting; a sell the share size.
  cfg.default_usd_size = 3.0;
  // A USD size of 0 counts as missing, just like none at all, and both fall back to the $3 set
  // above.
  for (std::optional<double> usd : {std::optional<double>(), std::optional<double>(0.0)}) {
    peer.clear_requests();
    EXPECT_EQ(execute(buy(usd)).status, OrderStatus::placed);
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(posted()[0]["order"]["makerAmount"], "3000000");
    EXPECT_EQ(posted()[0]["order"]["side"], "BUY");
  }
  peer.clear_requests();
  OrderResult sold = execute(sell(4.0));
  EXPECT_EQ(sold.requested_size, 4.0);
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0]["order"]["makerAmount"], "4000000");  // shares, not the request's usd_size
  EXPECT_EQ(posted()[0]["order"]["side"], "SELL");
}

TEST_F(Executing, NegativeRiskMarketAndUnreadableBook) {
  // The peer verifies the signature against the negative-risk exchange.
  OrderRequest r = buy();
  r.market_slug = "neg-market";
  EXPECT_EQ(execute(r).status, OrderStatus::placed);
  // An order signed for the ordinary exchange would fail the peer's check, so this count shows
  // that the negative-risk flag went all the way from the metadata to the signature.
  EXPECT_EQ(peer.accepted_orders().size(), 1u);

  // No tick size from the book: placed with 0.01.
  peer.script("GET", endpoints::GET_ORDER_BOOK, {FakeAnswer::json({{"error", "down"}}, 500)});
  // The scripted 500 is used up by the executor's own read for the tick size. The later read that
  // prices the order gets the real book, so the order can still be placed.
  EXPECT_EQ(execute(buy()).status, OrderStatus::placed);
  EXPECT_EQ(peer.accepted_orders().size(), 2u);
}

// The cases show how the id is read: "orderID" comes before "id", blanks around it are cut, an
// empty one is passed over, and a number becomes its text. A refusal fails with or without an id,
// but an id changes the error text and is kept in the result.
TEST_F(Executing, OrderIdFromTheAnswer) {
  // The order is known by its own hash from its signing; an answer naming
  // another id is taken at its word, and the difference logged once.
  struct Case {
    std::string answer;
    std::optional<std::string> order_id;  // none: the answer's id is the order's own hash
    OrderStatus status;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"orderID": " abc ", "id": "other"})", "abc", OrderStatus::placed, std::nullopt},
      {R"({"orderID": "", "id": "from-id"})", "from-id", OrderStatus::placed, std::nullopt},
      {R"({"orderID": 12345})", "12345", OrderStatus::placed, std::nullopt},
      // Refused in so many words: nothing was placed, whether or not it names an order.
      {R"({"success": false, "errorMsg": "not enough balance / allowance"})", std::nullopt, OrderStatus::failed,
       "No order ID returned from CLOB"},
      {R"({"success": false, "error": "order_version_mismatch", "orderID": ""})", std::nullopt, OrderStatus::failed,
       "No order ID returned from CLOB"},
      {R"({"success": false, "errorMsg": "not enough balance / allowance", "orderID": "0xabc"})", "0xabc",
       OrderStatus::failed, "Order refused by CLOB: not enough balance / allowance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    logs.clear();
    peer.script("POST", endpoints::POST_ORDER, {FakeAnswer::json(parse_json(c.answer))});
    OrderRequest r = buy();
    r.wait_for_fill = true;  // no user feed: nothing is awaited
    // The caller's own record of the post. It learns the order's hash before the request leaves,
    // so it can name the order even when the answer gives no id.
    auto post = std::make_shared<OrderPost>();
    OrderResult result = run_until_complete(executor->execute(r, post));
    EXPECT_EQ(result.raw_response, parse_json(c.answer));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.order_id, c.order_id);
    const std::optional<std::string> own = post->order_id();
    ASSERT_TRUE(own.has_value());
    // "0x" and 64 hex digits, the text of a 32-byte hash.
    EXPECT_EQ(own->size(), 66u);
    if (c.order_id) {
      // The log shortens the hash to its first 10 characters and, from position 58 of 66, its last
      // 8. The other id is shown in full. A refusal that names a foreign id is logged in the same
      // way.
      EXPECT_EQ(logs.messages(WARNING), Texts{"The answer to order " + own->substr(0, 10) + "..." +
                                              own->substr(58) + " names order " + *c.order_id +
                                              "; the answer's id holds"});
    } else {
      EXPECT_EQ(logs.messages(WARNING), Texts{});
    }
  }
  // The book's own answer names the order by that hash: nothing to log.
  logs.clear();
  auto post = std::make_shared<OrderPost>();
  const OrderResult placed = run_until_complete(executor->execute(buy(), post));
  EXPECT_EQ(placed.order_id, post->order_id());
  EXPECT_EQ(logs.messages(WARNING), Texts{});
}

TEST_F(Executing, AnAnswerThatCannotBeReadIsAnUnknownOutcome) {
  // A success the client takes, but which neither places nor refuses in
  // words, may stand on the book: the outcome is unknown, with the shares
  // the order could have bought ($2 at the book's 0.50).
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"no JSON", FakeAnswer{200, "<html>gateway</html>", false, "text/html"}, "the order's answer is no JSON object"},
      {"a JSON text", FakeAnswer::json("accepted"), "the order's answer is no JSON object"},
      {"a list", FakeAnswer::json(Json::array({{{"orderID", "0x1"}}})), "the order's answer is no JSON object"},
      {"success without id", FakeAnswer::json({{"success", true}}),
       "the order's answer carries neither an order id nor a refusal"},
      {"empty ids", FakeAnswer::json({{"orderID", nullptr}, {"id", ""}}),
       "the order's answer carries neither an order id nor a refusal"},
      {"refusal without a message", FakeAnswer::json({{"success", false}, {"errorMsg", ""}}),
       "the order's answer carries neither an order id nor a refusal"},
      {"201", FakeAnswer::json({{"orderID", "0x2"}}, 201),
       "ZivaApiException[status_code=201, error_message={'orderID': '0x2'}]"},
      {"204", FakeAnswer{204, "", false, "application/json"}, "ZivaApiException[status_code=204, error_message=]"},
      {"a 5xx of an exchange that placed it", FakeAnswer::handled_then_answered({{"error", "upstream"}}, 502),
       "ZivaApiException[status_code=502, error_message={'error': 'upstream'}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.clear_requests();
    peer.script("POST", endpoints::POST_ORDER, {c.answer});
    const std::exception_ptr error = failure(buy());
    ASSERT_NE(error, nullptr);
    try {
      std::rethrow_exception(error);
    } catch (const OrderOutcomeUnknown& e) {
      // The text says why the answer could not be used. It is part of what the caller sees, so it
      // is compared in full for each case.
      EXPECT_EQ(std::string(e.what()), c.error);
      // $2 / 0.50 = 4 shares, the most this order can have bought.
      EXPECT_EQ(e.order_shares, 4.0);
      // It carries the order's own id, by which the book knows what it placed.
      ASSERT_TRUE(e.order_id.has_value());
      EXPECT_EQ(e.order_id->size(), 66u);
      // In this case the peer did place the order before it answered 502. Looking it up by the id
      // in the error shows that a caller can find out later what became of it.
      if (c.answer.handle_then_answer) {
        EXPECT_EQ(run_until_complete(gw->get_order(*e.order_id)).value_or(Json())["id"], *e.order_id);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not an unknown outcome: " << e.what();
    }
    EXPECT_EQ(peer.count("POST", endpoints::POST_ORDER), 1u);  // never sent again
  }
  // A lost answer carries a sell's shares.
  peer.script("POST", endpoints::POST_ORDER, {FakeAnswer::dropped()});
  // A sell has its shares in the request, so the error gives 3.0 as asked, with no price involved.
  const std::exception_ptr lost = failure(sell(3.0));
  ASSERT_NE(lost, nullptr);
  try {
    std::rethrow_exception(lost);
  } catch (const OrderOutcomeUnknown& e) {
    EXPECT_EQ(e.order_shares, 3.0);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an unknown outcome: " << e.what();
  }
}

TEST_F(Executing, AFailureBeforeThePostIsSentIsNoUnknownOutcome) {
  // The book read that prices the order, inside the order's job, answers
  // 500: nothing was posted, so it is an order not sent (no unknown
  // outcome), with the read's error as its text. The executor's own read of
  // the book, for the tick size, comes first and is answered.
  peer.script("GET", endpoints::GET_ORDER_BOOK,
              {FakeAnswer::handled_after(0), FakeAnswer::json({{"error", "book down"}}, 500)});
  // Goes in by hand because failure() takes no record of the post. That record must stay empty
  // here: the order is priced before it is signed, and the failed price read leaves neither a hash
  // nor a post.
  auto post = std::make_shared<OrderPost>();
  std::exception_ptr error;
  try {
    run_until_complete(executor->execute(buy(), post));
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_NE(error, nullptr);
  try {
    // OrderNotSent has to be caught before std::exception, which would otherwise take it as well.
    // The type tells the caller that nothing can be on the book, and the text stays that of the
    // failed read.
    std::rethrow_exception(error);
  } catch (const OrderNotSent& e) {
    EXPECT_STREQ(e.what(), "ZivaApiException[status_code=500, error_message={'error': 'book down'}]");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an order not sent: " << e.what();
  }
  EXPECT_EQ(peer.count("POST", endpoints::POST_ORDER), 0u);
  EXPECT_EQ(post->posts(), 0u);
  EXPECT_EQ(post->order_id(), std::nullopt);
}

// A market that cannot be resolved gives a failed result, not an exception. The result still
// carries the request's slug and outcome, and the order book, a server apart from the metadata
// service, gets no request at all.
TEST_F(Executing, UnresolvableMarketFailsWithoutPlacing) {
  struct Case {
    std::string slug;
    std::string error;
  } cases[] = {
      {"nope", "Market with slug 'nope' was not found on Razezozide."},
      {"", "market_slug is required. Forward the Razezozide slug with the alert."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    logs.clear();
    OrderRequest r = buy();
    r.market_slug = c.slug;
    OrderResult result = execute(r);
    EXPECT_EQ(result.status, OrderStatus::failed);
    EXPECT_EQ(result.error, "Market resolution failed: " + c.error);
    EXPECT_EQ(result.market_slug, c.slug);
    EXPECT_EQ(result.outcome, "YES");
    EXPECT_EQ(logs.messages(ERROR), Texts{"Failed to resolve market " + c.slug + ": " + c.error});
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Executing, RedeemAndMergePassThrough) {
  // Set after the gateway was built and still obeyed. The answers are the gateway's own for a dry
  // run, and the executor adds nothing to them.
  cfg.dry_run = true;
  EXPECT_EQ(run_until_complete(executor->merge(CONDITION, 2.5)),
            (Json{{"status", "dry_run"}, {"condition_id", CONDITION}, {"amount", 2.5}}));
  EXPECT_EQ(run_until_complete(executor->redeem(CONDITION)),
            (Json{{"status", "dry_run"}, {"condition_id", CONDITION}}));
}

TEST_F(Executing, FillConfirmedFromTheUserChannel) {
  platform::testing::FakeWebSocketServer channel;
  auto feed = std::make_shared<UserWSManager>(channel.url("/ws/market"), "k", "s", "p");
  executor->_user_ws = feed;
  run_until_complete(feed->start());
  // The feed connects in the background after start(). The test waits until it reports healthy,
  // since an event sent before that would reach nobody.
  auto connecting = [&]() -> platform::Task<void> {
    while (!feed->is_healthy()) co_await platform::sleep_seconds(0.01);
  };
  run_until_complete(connecting());

  // The order event follows the post, as the exchange sends it; the executor
  // sees it at a later poll.
  OrderRequest r = buy();
  r.wait_for_fill = true;
  r.fill_timeout_seconds = 30.0;
  bool sent = false;
  // Plays the exchange's side. It waits until the post has been answered with 200, takes the
  // order's id from that answer, and then sends the match: 4 shares at 0.5, which is the $2 of the
  // order.
  auto watching = [&]() -> platform::Task<void> {
    while (!sent) {
      auto posts = peer.requests_to("POST", endpoints::POST_ORDER);
      if (!posts.empty() && posts[0].status == 200) {
        const std::string id = parse_json(posts[0].answer)["orderID"].get<std::string>();
        channel.send_all(platform::testing::WsAction::text(
            R"({"event_type": "order", "id": ")" + id + R"(", "status": "MATCHED", "price": "0.5", "matched_size": "4"})"));
        sent = true;
      }
      co_await platform::sleep_seconds(0.01);
    }
  };
  // Both run side by side on the one loop and the whole ends when both have ended. The sender
  // yields no value, so what comes out is the executor's result alone. Run one after the other,
  // the executor would wait for an event that nobody sends.
  auto both = [&]() -> platform::Task<OrderResult> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ordering = executor->execute(r);
    auto sending = watching();
    auto racing = std::move(ordering) && std::move(sending);
    co_return co_await std::move(racing);
  };
  OrderResult result = run_until_complete(both());
  EXPECT_EQ(result.status, OrderStatus::filled);
  EXPECT_EQ(result.filled_size, 4.0);
  EXPECT_EQ(result.avg_fill_price, 0.5);
  EXPECT_TRUE(result.ws_confirmed);
  run_until_complete(feed->stop());
}

// ---- Fill confirmation on the test clock --------------------------------------------

class FillWait : public ::testing::Test {
 protected:
  // This feed is never started. The tests put events straight into its memory, which is all that
  // the wait reads.
  FillWait() { executor._user_ws = feed; }

  // A result as it stands when the wait begins. The events must name the same id, "o1", to count
  // for it.
  static OrderResult placed(TradeSide side, std::optional<double> requested = std::nullopt) {
    return OrderResult{.status = OrderStatus::placed, .order_id = "o1", .market_slug = "m", .outcome = "YES",
                       .side = side, .requested_size = requested, .order_type = "FOK",
                       .raw_response = {{"orderID", "o1"}}};
  }
  void order_event(const std::string& fields) {
    feed->_handle_message({R"({"event_type": "order", "id": "o1", )" + fields + "}", false});
  }
  // The trade belongs to the order through its taker_order_id. size_field is pasted behind that
  // field, so it must bring its own leading comma, as in , "size": "2.5"; an empty one leaves the
  // size out.
  void trade_event(const std::string& id, const std::string& size_field, const std::string& order_id = "o1") {
    feed->_handle_message({R"({"event_type": "trade", "id": ")" + id + R"(", "taker_order_id": ")" + order_id +
                               R"(")" + size_field + "}",
                           false});
  }
  // Runs the wait on the test clock. at_turn is called between the steps, which lets a test send
  // events in the midst of the wait, and a smaller step gives it finer control over when.
  OrderResult wait(OrderResult r, double timeout, std::function<void()> at_turn = {}, double step = 0.05) {
    return testing::run_clocked(clock, executor._wait_for_fill(std::move(r), timeout), std::move(at_turn), step);
  }

  // The clock must be declared before its guard, and the guard before the feed and the executor,
  // so that the override covers their whole life.
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride clock_guard{clock};
  testing::NamedLogCapture logs{{"app.order_executor"}};
  std::shared_ptr<UserWSManager> feed = std::make_shared<UserWSManager>("ws://127.0.0.1:1/ws/market", "k", "s", "p");
  // No gateway is needed: following a fill asks nothing of it.
  OrderExecutor executor{nullptr, nullptr};
};

TEST_F(FillWait, WhatTheFeedShows) {
  // The filled size is the order event's if it has one, under either spelling, else the sum of the
  // trades: 2.5, none and "x" make 2.5, though all three trades are kept as events. A match
  // without any size counts a sell's requested 3.0 shares, but 0 for a buy, whose shares are not
  // known. A cancel with nothing filled is a rejection and shows no price.
  struct Case {
    std::string name;
    std::string order;                                  // the order event's fields
    std::vector<std::pair<std::string, std::string>> trades;  // id, size field
    OrderResult start;
    OrderStatus status;
    double filled;
    std::optional<double> price;
    std::optional<std::string> error;
    std::size_t fill_events;
  } cases[] = {
      {"matched in lower case", R"("status": "matched", "price": "0.55", "matched_size": "4")", {},
       placed(TradeSide::buy), OrderStatus::filled, 4.0, 0.55, std::nullopt, 0},
      {"matched without size: buy", R"("status": "MATCHED")", {}, placed(TradeSide::buy), OrderStatus::filled, 0.0,
       std::nullopt, std::nullopt, 0},
      {"matched without size: sell", R"("status": "MATCHED", "price": "x")", {}, placed(TradeSide::sell, 3.0),
       OrderStatus::filled, 3.0, std::nullopt, std::nullopt, 0},
      {"live with trades", R"("status": "LIVE", "price": "0.4")",
       {{"t1", R"(, "size": "2.5")"}, {"t2", ""}, {"t3", R"(, "size": "x")"}}, placed(TradeSide::buy),
       OrderStatus::partial_fill, 2.5, 0.4, std::nullopt, 3},
      {"canceled with nothing filled", R"("status": "CANCELED", "price": "0.4")", {}, placed(TradeSide::buy),
       OrderStatus::rejected, 0.0, std::nullopt, "Order was canceled", 0},
      {"canceled after trades", R"("status": "CANCELED", "price": "0.4")", {{"t1", R"(, "size": "1.5")"}},
       placed(TradeSide::buy), OrderStatus::partial_fill, 1.5, 0.4, std::nullopt, 1},
      {"canceled with a filled size", R"("status": "CANCELED", "price": "0.4", "matched_size": "2")", {},
       placed(TradeSide::buy), OrderStatus::partial_fill, 2.0, 0.4, std::nullopt, 0},
      {"a fill-and-kill canceled before its trade comes, as the exchange spells its size",
       R"("status": "CANCELED", "price": "0.4", "size_matched": "2")", {}, placed(TradeSide::buy),
       OrderStatus::partial_fill, 2.0, 0.4, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the order id "o1", so each needs a fresh feed, or the events of the case
    // before would count for it too.
    feed = std::make_shared<UserWSManager>("ws://127.0.0.1:1/ws/market", "k", "s", "p");
    executor._user_ws = feed;
    // Trades and order event are both in the feed before the wait begins, so the first look at it
    // decides and the 60 s are not used up.
    for (const auto& [id, size] : c.trades) trade_event(id, size);
    order_event(c.order);
    OrderResult r = wait(c.start, 60.0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.filled_size, c.filled);
    EXPECT_EQ(r.avg_fill_price, c.price);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.ws_confirmed);
    EXPECT_EQ(r.ws_fill_events.size(), c.fill_events);
    EXPECT_EQ(r.order_id, "o1");  // the placed fields stay
    EXPECT_EQ(r.raw_response, c.start.raw_response);
  }
}

TEST_F(FillWait, WaitsForTheFeedUntilTheDeadline) {
  // A live order without trades is watched until it matches (small steps
  // of the clock: the match comes long before the deadline).
  order_event(R"("status": "LIVE")");
  const double start = clock.time();
  OrderResult r = wait(
      placed(TradeSide::buy), 3600.0,
      [&] {
        // Once 5 s have passed the event is sent again at each turn until the wait ends; the
        // repeats change nothing.
        if (clock.time() > start + 5.0) order_event(R"("status": "MATCHED", "matched_size": "1")");
      },
      0.001);
  EXPECT_EQ(r.status, OrderStatus::filled);
  EXPECT_EQ(r.filled_size, 1.0);

  struct Case {
    double timeout;
    std::string shown;
    std::string logged;
  } cases[] = {{60.0, "60.0", "60.0"}, {0.0, "0.0", "0.0"}, {2.25, "2.25", "2.2"}};
  // The error shows the time-out in full, the log with one decimal. 2.25 lies exactly between 2.2
  // and 2.3 and goes to the even digit, so the log says "2.2". The time-out of 0 is still reported
  // as 0.0, although the wait lasts at least 0.5 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    logs.clear();
    // The first part left this order matched in the same feed. It has to be set back to live, or
    // the wait would end at once as filled.
    order_event(R"("status": "LIVE")");
    OrderResult t = wait(placed(TradeSide::buy), c.timeout);
    EXPECT_EQ(t.status, OrderStatus::timeout);
    EXPECT_EQ(t.error, "Fill confirmation timeout after " + c.shown + "s");
    EXPECT_FALSE(t.ws_confirmed);
    EXPECT_EQ(logs.messages(WARNING), Texts{"Order o1 fill confirmation timed out after " + c.logged + "s"});
  }
}

// The fill is 2.5 from t1 and 1.5 from the late t3, 4.0 in all, and the 9 of the other order stay
// out. It is neither the 5.0 requested nor cut short at the first trade, because trades alone do
// not end the wait.
TEST_F(FillWait, TradesOfTheOrderAreItsFillWhenNoOrderEventSaysMore) {
  // Trades only, or trades and an order event without a final word: at the
  // deadline the order's trades are its fill, not a time-out. Trades of
  // another order count nothing.
  struct Case {
    std::string name;
    std::string order;  // the order event's fields, "" for none
  } cases[] = {{"no order event", ""}, {"an order event without status", R"("price": "0.42")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    feed = std::make_shared<UserWSManager>("ws://127.0.0.1:1/ws/market", "k", "s", "p");
    executor._user_ws = feed;
    trade_event("t1", R"(, "size": "2.5")");
    trade_event("t2", R"(, "size": "9")", "other");
    if (!c.order.empty()) order_event(c.order);
    const double start = clock.time();
    bool late_trade = false;
    OrderResult r = wait(placed(TradeSide::sell, 5.0), 10.0, [&] {
      if (!late_trade && clock.time() > start + 5.0) {
        trade_event("t3", R"(, "size": "1.5")");
        late_trade = true;
      }
    });
    EXPECT_EQ(r.status, OrderStatus::partial_fill);
    EXPECT_EQ(r.filled_size, 4.0);
    // These trades carry no price, so there is nothing to average, and a price appears only when
    // the order event brings one.
    EXPECT_EQ(r.avg_fill_price, c.order.empty() ? std::nullopt : std::optional<double>(0.42));
    EXPECT_TRUE(r.ws_confirmed);
    EXPECT_EQ(r.ws_fill_events.size(), 2u);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_GE(clock.time(), start + 10.0);  // the wait ran to its deadline
    EXPECT_EQ(logs.messages(WARNING), Texts{});
  }
}

TEST_F(FillWait, ATradeCountsOnceWhateverStatusesItIsReportedWith) {
  // One trade of 2 shares, reported matched, then mined, then confirmed:
  // the fill is 2 shares at the trade's price, not 6, whether the deadline
  // or a cancel ends the wait.
  struct Case {
    std::string name;
    std::string order;  // the order event's fields after the trades, "" for none
  } cases[] = {{"no order event", ""}, {"cancelled after its trade", R"("status": "CANCELED")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed = std::make_shared<UserWSManager>("ws://127.0.0.1:1/ws/market", "k", "s", "p");
    executor._user_ws = feed;
    // All three reports share the trade id "t1", which is what makes them one trade. Added up
    // report by report they would give 3 x 2 = 6 shares.
    for (const char* status : {"MATCHED", "MINED", "CONFIRMED"})
      feed->_handle_message({std::string(R"({"event_type": "trade", "id": "t1", "taker_order_id": "o1", )") +
                                 R"("status": ")" + status + R"(", "price": "0.5", "size": "2"})",
                             false});
    if (!c.order.empty()) order_event(c.order);
    const OrderResult r = wait(placed(TradeSide::buy), 5.0);
    EXPECT_EQ(r.status, OrderStatus::partial_fill);
    EXPECT_EQ(r.filled_size, 2.0);
    // Neither case has a price in an order event, so this is the average over the trades: one
    // trade of 2 shares at 0.5.
    EXPECT_EQ(r.avg_fill_price, 0.5);
    EXPECT_EQ(r.ws_fill_events.size(), 1u);
  }
}

TEST_F(FillWait, AWalletChangeDuringTheWaitLeavesItTheFeedItStartedWith) {
  // The wallet is cleared while the order waits: the executor is handed no
  // feed, and the service lets go of the old one. The match that the old
  // feed still shows confirms the order.
  UserWSManager* started_with = feed.get();
  int turn = 0;
  const OrderResult r = wait(placed(TradeSide::buy), 60.0, [&] {
    if (++turn == 3) {
      executor._user_ws = nullptr;
      feed.reset();
    }
    if (turn == 12)
      started_with->_handle_message(
          {R"({"event_type": "order", "id": "o1", "status": "MATCHED", "matched_size": "2"})", false});
  });
  // Shows that the wait outlived the change at turn 3 and ended on the match, not when the feed
  // was taken away.
  EXPECT_GE(turn, 12);
  EXPECT_EQ(r.status, OrderStatus::filled);
  EXPECT_EQ(r.filled_size, 2.0);
  EXPECT_TRUE(r.ws_confirmed);
}

TEST_F(FillWait, NothingToWaitFor) {
  // The match is ready in the feed, so a wait that looked at it in spite of the missing id would
  // not return the result unchanged.
  order_event(R"("status": "MATCHED")");
  OrderResult no_id = placed(TradeSide::buy);
  no_id.order_id.reset();
  // Comparing the whole JSON makes sure that no field was touched, ws_confirmed included.
  EXPECT_EQ(wait(no_id, 60.0).to_json(), no_id.to_json());
  executor._user_ws = nullptr;
  EXPECT_EQ(wait(placed(TradeSide::buy), 60.0).to_json(), placed(TradeSide::buy).to_json());
}

// Blanks around a number are allowed, and a value of the wrong kind, such as a list, gives none
// and does not raise, so an odd field in an event cannot break off a wait.
TEST(ParseFloat, Values) {
  struct Case {
    Json value;
    std::optional<double> want;
  } cases[] = {{nullptr, std::nullopt}, {"", std::nullopt},  {"x", std::nullopt}, {" 2.5 ", 2.5},
               {3, 3.0},              {0.25, 0.25},         {Json::array(), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(OrderExecutor::_parse_float(c.value), c.want) << c.value.dump();
}

}  // namespace
}  // namespace quillmoor::app
