// The alert webhook and the manual close, over the server, through the real
// pipeline on the paper account.
#include "app/routes/execution.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/executor.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/routes/test_util.hpp"
#include "app/service/paper_test_util.hpp"

namespace quillmoor::app::routes::execution {
namespace {

using routes_testing::ALERT_SECRET;
using routes_testing::Call;
using routes_testing::dump_json;
using routes_testing::Reply;

constexpr char BUY_ALERT[] =
    R"({"alert": {"market_slug": "will-it-rain", "outcome": "Yes", "usd_size": 5, "max_price": 0.5}})";

class Webhook : public routes_testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    serve_markets({service_testing::meta_market("will-it-rain", {"Yes", "No"}, {"0.4", "0.6"})});
    serve();
  }
  Reply hook(const std::string& body, std::optional<std::string> secret = std::string(ALERT_SECRET),
             const char* header = "X-Alert-Secret") {
    Call c{"POST", "/alerts/quillmoor", body, {}};
    if (secret) c.headers.emplace_back(header, *secret);
    return call(c);
  }
  Json paper_positions() const { return store->get_meta("paper_trading")["positions"]; }
};

TEST_F(Webhook, RefusedWithoutAUsableSecretOrTheExactHeaderBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::optional<std::string> sent;
    const char* header;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string unconfigured = R"({"detail":"Alert receiver is not configured securely."})";
  const std::string wrong = R"({"detail":"Invalid X-Alert-Secret header."})";
  const std::vector<Case> cases = {
      {"unset", std::nullopt, std::string(ALERT_SECRET), "X-Alert-Secret", BUY_ALERT, 503, unconfigured},
      {"blank", "   ", "   ", "X-Alert-Secret", BUY_ALERT, 503, unconfigured},
      {"placeholder default", " Default ", " Default ", "X-Alert-Secret", BUY_ALERT, 503, unconfigured},
      {"placeholder CHANGEME", "CHANGEME", "CHANGEME", "X-Alert-Secret", BUY_ALERT, 503, unconfigured},
      {"placeholder change-me", "Change-Me", "Change-Me", "X-Alert-Secret", BUY_ALERT, 503, unconfigured},
      {"no header", ALERT_SECRET, std::nullopt, "X-Alert-Secret", BUY_ALERT, 401, wrong},
      {"other case", ALERT_SECRET, "hook-secret-9", "X-Alert-Secret", BUY_ALERT, 401, wrong},
      {"trimmed secret sent", " spaced ", "spaced", "X-Alert-Secret", BUY_ALERT, 401, wrong},
      {"management header", ALERT_SECRET, std::string(ALERT_SECRET), "X-API-Key", BUY_ALERT, 401, wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.alert_secret = c.configured;
    Reply r = hook(c.body, c.sent, c.header);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.detail);
  }
  // The body is checked first, whatever the secret.
  settings.alert_secret = std::nullopt;
  Reply invalid = hook(R"({"alert": 5})", std::nullopt);
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.body, R"({"detail":[{"loc":["body","alert"],"msg":"expected an object"}]})");
  EXPECT_EQ(hook("", std::nullopt).status, 422);

  EXPECT_TRUE(routed().alerts.empty());
  EXPECT_TRUE(paper_positions().empty());
}

TEST_F(Webhook, TheRightSecretHandsTheEnvelopeToThePipeline) {
  settings.alert_secret = ALERT_SECRET;

  Reply neither = hook("{}");
  EXPECT_EQ(neither.status, 400);
  EXPECT_EQ(neither.body, R"({"detail":"Either alert or raw_text is required."})");

  Reply bought = hook(BUY_ALERT);
  ASSERT_EQ(bought.status, 200) << bought.body;
  const Json result = bought.json();
  EXPECT_EQ(service_testing::keys_of(result), (std::vector<std::string>{"accepted", "reason", "order_id", "details"}));
  EXPECT_EQ(result["accepted"], true);
  ASSERT_EQ(routed().alerts.size(), 1u);
  EXPECT_EQ(routed().alerts[0].source, "webhook");
  EXPECT_EQ(paper_positions()["will-it-rain:YES"]["source"], "webhook");

  Reply parsed = hook(R"({"raw_text": "side: no\nmarket: will-it-rain\nusd: 2"})");
  ASSERT_EQ(parsed.status, 200) << parsed.body;
  EXPECT_EQ(parsed.json()["accepted"], true);
  ASSERT_EQ(routed().alerts.size(), 2u);
  EXPECT_EQ(routed().alerts[1].source, "telegram");
  EXPECT_EQ(paper_positions()["will-it-rain:NO"]["source"], "telegram");

  // Text the parser cannot read: its own value error.
  Reply unreadable = hook(R"({"raw_text": "hello"})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.detail(), "Could not parse outcome direction from alert text.");

  // An alert that a gate declines (the same alert again: a duplicate) is still 200.
  Reply declined = hook(BUY_ALERT);
  EXPECT_EQ(declined.status, 200);
  EXPECT_EQ(declined.json()["accepted"], false);
  EXPECT_EQ(declined.json()["reason"], "Skipped duplicate signal.");
  EXPECT_EQ(routed().alerts.size(), 3u);  // unreadable text never reached the pipeline

  // A price that is no price of a share, given or read from the text, is
  // refused before anything is filled.
  const Json positions_before = paper_positions();
  Reply priced = hook(R"({"alert": {"market_slug": "will-it-rain", "outcome": "Yes", "trade_side": "SELL",
                                    "share_size": 25, "max_price": 5}})");
  EXPECT_EQ(priced.status, 400);
  EXPECT_EQ(priced.detail(), "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 5.0).");
  Reply texted = hook(R"({"raw_text": "side: yes\nmarket: will-it-rain\nprice: 45"})");
  EXPECT_EQ(texted.status, 400);
  EXPECT_EQ(texted.detail(), "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 45.0).");
  EXPECT_EQ(paper_positions(), positions_before);
}

// A max_price below the market's tick size (the smallest price it trades at)
// is refused with 400 naming the field, before any fill: below every
// market's tick (a subnormal number among them) at once, below this
// market's own once it is resolved. The signal may then come again priced
// right, and a price at the tick fills at the tick.
TEST_F(Webhook, AMaxPriceBelowTheMarketsTickIsRefusedAndNothingFillsBelowIt) {
  settings.alert_secret = ALERT_SECRET;
  serve_markets({service_testing::meta_market("coarse", {"Yes", "No"}, {"0.4", "0.6"},
                                              Json{{"orderPriceMinTickSize", 0.01}})});
  const auto buy = [&](const char* slug, const char* price) {
    return hook(std::string(R"({"alert": {"market_slug": ")") + slug +
                R"(", "outcome": "Yes", "usd_size": 5, "source_id": "s1", "max_price": )" + price + "}}");
  };
  const struct {
    const char* slug;
    const char* price;
    const char* detail;
  } refused[] = {
      {"coarse", "1e-300", "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 1e-300)."},
      {"coarse", "1e-310", "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 1e-310)."},
      {"coarse", "0.005", "max_price must be at least the market's tick size 0.01 (got 0.005)."},
      {"coarse", "0.0099", "max_price must be at least the market's tick size 0.01 (got 0.0099)."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.price);
    Reply r = buy(c.slug, c.price);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_TRUE(paper_positions().is_null());

  // The same signal, priced at the tick: not a duplicate, and filled there.
  Reply filled = buy("coarse", "0.01");
  ASSERT_EQ(filled.status, 200) << filled.body;
  EXPECT_EQ(filled.json()["accepted"], true) << filled.body;
  const Json position = paper_positions()["coarse:YES"];
  EXPECT_EQ(position["cur_price"], 0.01);
  EXPECT_EQ(position["size"], 500.0);
}

TEST_F(Webhook, OtherPipelineFailuresAnswer500WithoutTheirText) {
  settings.alert_secret = ALERT_SECRET;
  routed().failure = std::make_exception_ptr(std::runtime_error("database at /secret/path exploded"));
  Reply failed = hook(BUY_ALERT);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"detail":"Internal server error."})");
  routed().failure = std::make_exception_ptr(std::invalid_argument("Alert size is below the minimum."));
  Reply refused = hook(BUY_ALERT);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), "Alert size is below the minimum.");
}

// A text a client sends, a NUL in it, comes back whole in the detail that
// names it (the NUL escaped as JSON escapes it).
TEST_F(Webhook, DetailsCarryTheClientsTextWholeANulIncluded) {
  settings.alert_secret = ALERT_SECRET;
  Reply missing = hook(R"({"alert": {"market_slug": "a\u0000b-and-more", "outcome": "Yes", "usd_size": 5}})");
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(missing.body, R"({"detail":"Market with slug 'a\u0000b-and-more' was not found on Razezozide."})");
  EXPECT_EQ(missing.detail(), std::string("Market with slug 'a\0b-and-more' was not found on Razezozide.", 60));
}

// Every number that comes in through a route is finite or refused with the
// route's answer for a bad value; nothing reaches the account or the store.
TEST_F(Webhook, NumbersThatAreNotFiniteAreRefusedAtEveryRouteAndNothingIsStored) {
  settings.alert_secret = ALERT_SECRET;
  ASSERT_EQ(hook(BUY_ALERT).status, 200);  // an account with a position to lose
  const Json stored_before = store->_read();
  const auto telegram_before = settings.telegram_bot_token;

  struct Case {
    std::string name;
    const char* path;
    std::string body;
    std::string detail;
  };
  std::vector<Case> cases;
  const std::string alert = R"("market_slug": "will-it-rain", "outcome": "Yes")";
  for (const std::string v : {"NaN", R"("nan")", "Infinity", "-Infinity", "1e309", R"("-inf")"}) {
    const bool text = v.front() == '"';
    cases.push_back({"buy usd_size " + v, "/alerts/quillmoor", R"({"alert": {)" + alert + R"(, "usd_size": )" + v + "}}",
                     "usd_size must be a finite number."});
    cases.push_back({"sell share_size " + v, "/alerts/quillmoor",
                     R"({"alert": {)" + alert + R"(, "trade_side": "SELL", "share_size": )" + v + "}}",
                     "share_size must be a finite number."});
    cases.push_back({"max_price " + v, "/alerts/quillmoor",
                     R"({"alert": {)" + alert + R"(, "usd_size": 5, "max_price": )" + v + "}}",
                     "max_price must be a finite number."});
    cases.push_back({"metadata price " + v, "/alerts/quillmoor",
                     R"({"alert": {)" + alert + R"(, "usd_size": 5, "metadata": {"price": )" + v + "}}}",
                     "metadata.price must be a finite number."});
    cases.push_back({"close share_size " + v, "/positions/close",
                     R"({"market_slug": "will-it-rain", "share_size": )" + v + "}", "share_size must be a finite number."});
    if (text) continue;  // text is text to the next two: the settings refuse "nan" themselves
    cases.push_back({"runtime patch " + v, "/runtime-config", R"({"default_usd_size": 2, "hard_stop_loss_pct": )" + v + "}",
                     "hard_stop_loss_pct must be a finite number."});
    cases.push_back({"telegram chat id " + v, "/telegram-credentials",
                     R"({"telegram_bot_token": "123:abc", "telegram_allowed_chat_ids": ["1", )" + v + "]}",
                     "telegram_allowed_chat_ids.1 must be a finite number."});
    cases.push_back({"model vote probe override " + v, "/ai-confluence/probe",
                     R"({"envelope": {"alert": {)" + alert + R"(}}, "overrides": {"ai_min_confidence": )" + v + "}}",
                     "overrides.ai_min_confidence must be a finite number."});
  }
  cases.push_back({"nested metadata", "/alerts/quillmoor",
                   R"({"alert": {)" + alert + R"(, "metadata": {"legs": [{"size": 1}, {"size": NaN}]}}})",
                   "metadata.legs.1.size must be a finite number."});
  cases.push_back({"metadata trade_price text", "/alerts/quillmoor",
                   R"({"alert": {)" + alert + R"(, "metadata": {"trade_price": " Infinity "}}})",
                   "metadata.trade_price must be a finite number."});
  cases.push_back({"alert text with a size past the double range", "/alerts/quillmoor",
                   R"({"raw_text": "side: yes\nmarket: will-it-rain\nusd: 1)" + std::string(400, '0') + R"("})",
                   "usd_size must be a finite number."});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call_{"POST", c.path, c.body};
    if (std::string_view(c.path) == "/alerts/quillmoor") call_.headers = {{"X-Alert-Secret", ALERT_SECRET}};
    Reply r = call(call_);
    EXPECT_EQ(r.status, 400) << r.body;
    if (r.status == 400) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  EXPECT_EQ(store->_read(), stored_before);
  EXPECT_TRUE(runner->patches.empty());
  EXPECT_TRUE(vote->overrides_seen.empty());
  EXPECT_TRUE(vote->envelopes.empty());
  EXPECT_EQ(settings.telegram_bot_token, telegram_before);
}

// Every worker of the shared pool waits on a gate until this is destroyed.
class HeldPool {
 public:
  HeldPool() {
    for (std::size_t i = 0; i < SHARED_POOL_WORKERS; ++i)
      get_shared_executor().submit([gate = gate_] {
        std::unique_lock lk(gate->mu);
        ++gate->waiting;
        gate->cv.notify_all();
        gate->cv.wait(lk, [&] { return gate->open; });
      });
    std::unique_lock lk(gate_->mu);
    // A guard against a hang only, never a measure.
    held_ = gate_->cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate_->waiting == SHARED_POOL_WORKERS; });
  }
  ~HeldPool() {
    std::lock_guard lk(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  bool held() const { return held_; }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t waiting = 0;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool held_ = false;
};

// An alert is a few KB: the webhook's own limit answers a larger body 413
// before it is read, and a body up to the limit is read off the loop, so
// that unauthenticated bodies cannot hold up the other routes. How long
// /ping takes meanwhile under load is measured by bench/webhook_load.sh
// (MODE=large).
TEST_F(Webhook, BodiesPastTheAlertLimitAre413AndLargeOnesLeaveTheLoopFree) {
  settings.alert_secret = std::nullopt;  // every body below is unauthenticated
  Reply over = hook(std::string(ALERT_BODY_LIMIT + 1, ' '), std::nullopt);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"detail":"Request Entity Too Large"})");

  // Up to the limit the order of answers stays: the body first (422), then the secret (503).
  const std::string head = R"({"alert": 5, "pad": ")", tail = R"("})";
  Reply refused_body = hook(head + std::string(ALERT_BODY_LIMIT - head.size() - tail.size(), 'x') + tail, std::nullopt);
  EXPECT_EQ(refused_body.status, 422);
  EXPECT_EQ(refused_body.detail()[0]["loc"], Json::array({"body", "alert"}));

  // The bodies that cost the most to read: one object of many small members.
  const auto costly = [](std::size_t size) {
    std::string body = R"({"alert": {"market_slug": "will-it-rain", "outcome": "Yes", "metadata": {)";
    for (int i = 0; body.size() + 40 < size; ++i) body += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":[0.5,{}]");
    return body + "}}}";
  };
  const std::string biggest = costly(ALERT_BODY_LIMIT);
  ASSERT_LE(biggest.size(), ALERT_BODY_LIMIT);
  ASSERT_EQ(hook(biggest, std::nullopt).status, 503);

  // One past the size read on the loop, on a connection of its own: /ping is
  // answered while half of it has come, and again once all of it has come
  // while every worker is held, its answer still to come; the answer follows
  // once the workers are free. (Small enough for the kernel to pass it on at
  // once: the server holds all of it after a few steps of its loop.)
  const std::string big = costly(2 * ALERT_BODY_READ_ON_LOOP);
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const std::uint16_t port = server->port();
  auto ping = [&]() -> platform::Task<int> {
    platform::net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
    request.with_timeout(30.0);
    auto pinging = client.request(std::move(request));
    co_return (co_await std::move(pinging)).status;
  };
  auto exchange = [&]() -> platform::Task<void> {
    tcp::socket alert(co_await asio::this_coro::executor);
    auto connecting = alert.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_await std::move(connecting);
    const std::size_t half = big.size() / 2;
    const std::string first = "POST /alerts/quillmoor HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                              big.substr(0, half);
    const std::string second = big.substr(half);
    auto sending_first = asio::async_write(alert, asio::buffer(first), asio::use_awaitable);
    co_await std::move(sending_first);
    auto pinging_halfway = ping();
    const int halfway = co_await std::move(pinging_halfway);
    EXPECT_EQ(halfway, 200);
    {
      HeldPool held;
      EXPECT_TRUE(held.held());
      auto sending_second = asio::async_write(alert, asio::buffer(second), asio::use_awaitable);
      co_await std::move(sending_second);
      // Were the body read on the loop, its answer would come after a few of
      // these pings; read by a worker, and none is free, it does not.
      for (int pings = 0; pings < 100 && alert.available() == 0; ++pings) {
        auto pinging_held = ping();
        const int while_held = co_await std::move(pinging_held);
        EXPECT_EQ(while_held, 200);
      }
      EXPECT_EQ(alert.available(), 0u);
    }
    std::string answer;
    char buf[4096];
    for (;;) {
      auto reading = alert.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(reading);
      if (ec) break;
      answer.append(buf, n);
    }
    const std::size_t body_at = answer.find("\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body_at == std::string::npos ? answer : answer.substr(body_at + 4),
              R"({"detail":"Alert receiver is not configured securely."})");
  };
  platform::run_until_complete(exchange());
}

// A stored account that cannot be read is the store's fault: 500 with a
// fixed text and the cause in the log, never a 400 blamed on the caller.
TEST_F(Webhook, StoredAccountThatCannotBeReadAnswers500AndLogsTheCause) {
  settings.alert_secret = ALERT_SECRET;
  const Json broken = Json{{"balance", "abc"}};
  store->set_meta("paper_trading", broken);
  const std::string cause = "The stored paper account cannot be read: could not convert string to float: 'abc'";
  testing::NamedLogCapture logs({"app.routes.execution", "platform.net.server"});

  Reply alert = hook(BUY_ALERT);
  EXPECT_EQ(alert.status, 500);
  EXPECT_EQ(alert.body, R"({"detail":"Internal server error."})");
  EXPECT_EQ(logs.messages(40), (std::vector<std::string>{"Alert webhook failed: " + cause}));

  logs.clear();
  for (const char* path : {"/portfolio-status", "/trading-history"}) {
    SCOPED_TRACE(path);
    Reply read = get(path);
    EXPECT_EQ(read.status, 500);
    EXPECT_EQ(read.body, R"({"detail":"Internal Server Error"})");
  }
  const auto logged = logs.all_text();
  EXPECT_NE(logged.find("GET /portfolio-status: " + cause), std::string::npos) << logged;
  EXPECT_NE(logged.find("GET /trading-history: " + cause), std::string::npos) << logged;
  EXPECT_EQ(store->get_meta("paper_trading"), broken);  // nothing was written over it
}

class CloseRoute : public Webhook {
 protected:
  void SetUp() override {
    Webhook::SetUp();
    // The order book bids 0.45: a paper close fills there.
    book.route("GET", "/book",
               platform::testing::FakeResponse::json(R"({"bids": [{"price": "0.45", "size": "100"}], "asks": []})"));
    settings.ziva_host = book.url("");
  }
  Reply close(const std::string& body) { return post("/positions/close", body); }

  platform::testing::FakeHttpServer book;
};

TEST_F(CloseRoute, SellsTheWholeOpenPositionAndMapsTheServiceRefusals) {
  settings.alert_secret = ALERT_SECRET;
  ASSERT_EQ(hook(BUY_ALERT).status, 200);
  const double held = paper_positions()["will-it-rain:YES"]["size"].get<double>();

  Reply closed = close(R"({"market_slug": "will-it-rain"})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  const Json body = closed.json();
  EXPECT_EQ(service_testing::keys_of(body), (std::vector<std::string>{"ok", "result"}));
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(service_testing::keys_of(body["result"]),
            (std::vector<std::string>{"accepted", "reason", "order_id", "details"}));
  EXPECT_EQ(body["result"]["accepted"], true);
  const QuillmoorAlert& sell = routed().alerts.back();
  EXPECT_EQ(sell.source, "manual-close");
  EXPECT_EQ(sell.trade_side, TradeSide::sell);
  EXPECT_EQ(sell.outcome.value(), "YES");
  EXPECT_EQ(sell.share_size, held);
  EXPECT_FALSE(paper_positions().contains("will-it-rain:YES"));
  const Json history = get("/trading-history").json();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(service_testing::keys_of(history[0]), (std::vector<std::string>{"title", "slug", "event_slug", "outcome",
                                                                            "timestamp", "realizedPnl", "size",
                                                                            "avgPrice", "icon"}));
  EXPECT_EQ(history[0]["slug"], "will-it-rain");
  EXPECT_EQ(history[0]["size"], held);

  // Declined by the pipeline (nothing held any more, a size given): still ok.
  Reply declined = close(R"({"market_slug": "will-it-rain", "share_size": 1, "source": "dashboard"})");
  EXPECT_EQ(declined.status, 200);
  EXPECT_EQ(declined.json()["ok"], true);
  EXPECT_EQ(declined.json()["result"]["accepted"], false);
  EXPECT_EQ(routed().alerts.back().source, "dashboard");

  Reply none = close(R"({"market_slug": "x"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.detail(), "No open position found for x (Yes) to close.");
  // The slug and outcome as received, NULs and all.
  Reply nul = close(R"({"market_slug": "x\u0000y", "outcome": "N\u0000o"})");
  EXPECT_EQ(nul.status, 400);
  EXPECT_EQ(nul.body, R"({"detail":"No open position found for x\u0000y (N\u0000o) to close."})");
  Reply blank = close(R"({"market_slug": "x", "outcome": ""})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.detail(), "Unsupported outcome for close: ");
  Reply no_slug = close(R"({"outcome": "No"})");
  EXPECT_EQ(no_slug.status, 422);
  EXPECT_EQ(no_slug.body, R"({"detail":[{"loc":["body","market_slug"],"msg":"field required"}]})");

  // The management key comes first; the webhook's secret does not open it.
  Reply keyless = call({"POST", "/positions/close", R"({})", {{"X-Alert-Secret", ALERT_SECRET}}});
  EXPECT_EQ(keyless.status, 401);
  EXPECT_EQ(keyless.body, R"({"detail":"Invalid X-API-Key header."})");
}

}  // namespace
}  // namespace quillmoor::app::routes::execution
