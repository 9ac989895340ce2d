/*
 * Checks the user-channel feed in three layers. The static helpers are tested first on plain
 * values: address derivation, event summaries and number parsing. Next, message texts are handed
 * straight to the feed on a manual clock, and the results are read back through get_status() and
 * the lookups by order. Last, a started feed talks to a fake WebSocket server, where the manual
 * clock stands in for reconnect waits, so the back-off sequence is checked without real delays.
 * Many expectations compare dumped JSON text, so key order and number form are part of what is
 * checked.
 */
#include "app/user_ws_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/feed_test_util.hpp"
#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_ws_server.hpp"
#include "platform/value/json.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/poll.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using platform::value::parse_json;

// A base that ends in "/ws/market" has each occurrence of that part swapped, as the second row
// shows. Any other base loses its trailing slashes and gets the user path added, without doubling
// a final "/ws". The last row ends in a slash, so it counts as "any other" and keeps its
// "/ws/market".
TEST(UserChannelUrl, DerivedFromBase) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"wss://h.example/ws/market", "wss://h.example/ws/user"},
      {"wss://h.example/ws/market/x/ws/market", "wss://h.example/ws/user/x/ws/user"},
      {"ws://127.0.0.1:9/ws", "ws://127.0.0.1:9/ws/user"},
      {"ws://127.0.0.1:9/feed//", "ws://127.0.0.1:9/feed/ws/user"},
      {"ws://127.0.0.1:9", "ws://127.0.0.1:9/ws/user"},
      {"ws://127.0.0.1:9/ws/market/", "ws://127.0.0.1:9/ws/market/ws/user"},
  };
  for (const auto& c : cases) EXPECT_EQ(_user_channel_url(c.base), c.want) << c.base;
  // The constructor applies the same derivation, so callers pass the market address and not the
  // user one.
  EXPECT_EQ(UserWSManager("ws://127.0.0.1:9/ws/market", "k", "s", "p").ws_url, "ws://127.0.0.1:9/ws/user");
}

// The message is compared as text: "auth" comes before "type", a space follows each comma and
// colon, and the quote inside the secret must come out escaped.
TEST(UserFeedSubscribe, ExactText) {
  UserWSManager feed("ws://127.0.0.1:9/ws/market", "key-1", "sec\"2", "pass");
  EXPECT_EQ(feed._subscribe_message(),
            R"({"auth": {"apiKey": "key-1", "secret": "sec\"2", "passphrase": "pass"}, "type": "user"})");
}

// Each summary field is taken from the first non-empty of several possible keys. In the first row
// the numeric size 0 counts as empty, so original_size "10" gives 10.0, while in the second row
// the text "0" is non-empty and gives 0.0. Prices and sizes become numbers; ids, status and
// timestamp keep the type they came with.
TEST(UserFeedSummaries, OrderSummaryFields) {
  struct Case {
    const char* event;
    const char* want;
  } cases[] = {
      // Full event, values copied as received.
      {R"({"event_type": "order", "id": "o1", "status": "MATCHED", "market": "m", "asset_id": "a", "side": "BUY",
           "price": "0.55", "size": 0, "original_size": "10", "matched_size": " 4 ", "created_at": 17})",
       R"({"event_type": "order", "order_id": "o1", "status": "MATCHED", "market_slug": "m", "asset_id": "a", )"
       R"("side": "BUY", "price": 0.55, "size": 10.0, "filled_size": 4.0, "timestamp": 17})"},
      // Empty orderID falls through to id; text "0" is a size; bad price gives null; all-empty keeps the last.
      {R"({"orderID": "", "id": "o2", "orderStatus": "live", "slug": "", "tokenId": 0, "price": "abc", "size": "0",
           "filledSize": true, "timestamp": ""})",
       R"({"event_type": "order", "order_id": "o2", "status": "live", "market_slug": "", "asset_id": 0, )"
       R"("side": null, "price": null, "size": 0.0, "filled_size": 1.0, "timestamp": null})"},
      {R"({})",
       R"({"event_type": "order", "order_id": null, "status": null, "market_slug": null, "asset_id": null, )"
       R"("side": null, "price": null, "size": null, "filled_size": null, "timestamp": null})"},
  };
  for (const auto& c : cases) {
    Json e = parse_json(c.event);
    auto s = UserWSManager::_summarize_order_event(&e);
    ASSERT_TRUE(s) << c.event;
    EXPECT_EQ(dump_json(*s), c.want) << c.event;
  }
  // Input that is not a map gives no summary at all, unlike the empty map above, which gives one
  // full of nulls.
  Json not_map = parse_json("[1]");
  EXPECT_FALSE(UserWSManager::_summarize_order_event(&not_map));
  EXPECT_FALSE(UserWSManager::_summarize_order_event(nullptr));
  EXPECT_FALSE(UserWSManager::_summarize_trade_event(&not_map));
}

// Unlike an order, a trade does not fall back to original_size: the empty size gives null although
// "3" is present. The null timestamp does fall through to created_at, giving "c".
TEST(UserFeedSummaries, TradeSummaryFields) {
  Json e = parse_json(R"({"type": "TRADE", "id": "t1", "taker_order_id": "o9", "marketSlug": "m", "assetId": "a",
                          "side": "SELL", "price": 0.4, "size": "", "original_size": "3", "created_at": "c",
                          "timestamp": null})");
  EXPECT_EQ(dump_json(*UserWSManager::_summarize_trade_event(&e)),
            R"({"event_type": "trade", "trade_id": "t1", "order_id": "o9", "market_slug": "m", "asset_id": "a", )"
            R"("side": "SELL", "price": 0.4, "size": null, "timestamp": "c"})");
}

// Text is trimmed and may hold "_" between digits, and flags count as 0 and 1. Blank text, other
// text, lists and maps give no value rather than zero, so a caller can tell "unknown" from "none
// traded".
TEST(UserFeedSummaries, NumberFromValue) {
  struct Case {
    const char* json;
    std::optional<double> want;
  } cases[] = {{"null", std::nullopt}, {"\"\"", std::nullopt}, {"\" 2.5\\n\"", 2.5}, {"\"1_000\"", 1000.0},
               {"3", 3.0},             {"false", 0.0},          {"true", 1.0},       {"\"x\"", std::nullopt},
               {"[1]", std::nullopt},  {"{}", std::nullopt},    {"\"  \"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(UserWSManager::_normalize_float(parse_json(c.json)), c.want) << c.json;
}

// Passes messages to the handler directly, with no connection or running loop, so each call to
// handle() has taken full effect when it returns.
class UserFeedEvents : public ::testing::Test {
 protected:
  void handle(const std::string& text) { feed._handle_message({text, false}); }
  Json status() const { return feed.get_status(); }

  // Event times in the status come from this clock, so they start at exactly 500.0 and move only
  // when a test advances it. The clock is declared before the override that refers to it and so
  // outlives it.
  platform::testing::ManualClock clock{500.0};
  platform::testing::ClockOverride clock_override{clock};
  UserWSManager feed{"ws://127.0.0.1:9/ws/market", "k", "s", "p"};
};

// The three counters exist from the start with value 0, so readers of the status need not test for
// missing keys. The reconnect delay already shows its first value, 1.0.
TEST_F(UserFeedEvents, StatusBeforeAnyMessage) {
  EXPECT_EQ(dump_json(status()),
            R"({"connected": false, "last_event_at": null, "last_event_age_seconds": null, )"
            R"("event_counts": {"order": 0, "trade": 0, "other": 0}, "tracked_orders": 0, )"
            R"("recent_order_events": [], "recent_trade_events": [], "last_order_summary": null, )"
            R"("last_trade_summary": null, "reconnect_delay_seconds": 1.0})");
}

// Events may sit in lists inside a wrapper map. The kind is read from event_type, or from type
// when that is absent, after trimming and ignoring case, so " ORDER " is an order. The order count
// of 2 comes from o1 and o2 alone: the map under "data" and the order in the inner list add
// nothing to it.
TEST_F(UserFeedEvents, WrapperEventsAndKinds) {
  handle(R"({"events": [{"event_type": "order", "id": "o1"}, "bare text", {"type": " ORDER ", "id": "o2"},
                        {"event_type": "trade", "id": "t1", "orderID": "o1"}],
             "data": {"event_type": "order", "id": "nested-map-ignored"},
             "items": [{"event_type": "", "type": ""}, [{"event_type": "order"}]]})");
  auto st = status();
  EXPECT_EQ(st["event_counts"], parse_json(R"({"order": 2, "trade": 1, "other": 2})"));
  EXPECT_EQ(st["tracked_orders"], 2);
  EXPECT_EQ(st["last_event_at"], 500.0);
  EXPECT_EQ(st["recent_order_events"][0]["order_id"], "o2");  // newest first
  EXPECT_EQ(st["last_order_summary"]["order_id"], "o2");
  EXPECT_EQ(st["last_trade_summary"]["trade_id"], "t1");
  // The last raw event is kept beside its summary, with the keys as they were received.
  ASSERT_TRUE(feed.last_trade_event);
  EXPECT_EQ(*feed.last_trade_event, parse_json(R"({"event_type": "trade", "id": "t1", "orderID": "o1"})"));

  // A top-level list: each map is an event; a scalar message has none but sets the time.
  clock.advance(1.25);
  handle(R"([{"event_type": "order", "orderID": "o3"}, 5, {"event_type": "ping"}])");
  handle("17");
  st = status();
  EXPECT_EQ(st["event_counts"], parse_json(R"({"order": 3, "trade": 1, "other": 3})"));
  EXPECT_EQ(st["last_event_at"], 501.25);
  clock.advance(0.0004);
  // The age is rounded: 0.0004 s reads as 0.0, and 2.0004 s below reads as 2.0.
  EXPECT_EQ(status()["last_event_age_seconds"], 0.0);
  clock.advance(2.0);
  EXPECT_EQ(status()["last_event_age_seconds"], 2.0);
}

// The clock stands at 503 when the cut-off text and the invalid bytes arrive, so an unchanged
// 500.0 proves that a message that fails to parse does not count as activity. The valid scalar
// "17" in the test above does.
TEST_F(UserFeedEvents, MalformedMessageChangesNothing) {
  handle(R"({"event_type": "order", "id": "o1"})");
  clock.advance(3);
  handle("{\"event_type\": \"order\", \"id\": ");
  handle("\xFF\xFE garbage");
  auto st = status();
  EXPECT_EQ(st["last_event_at"], 500.0);
  EXPECT_EQ(st["event_counts"]["order"], 1);
}

TEST_F(UserFeedEvents, OrderLookups) {
  handle(R"({"event_type": "order", "orderID": "", "id": "abc", "status": "LIVE", "price": "0.5"})");
  handle(R"({"event_type": "order", "status": "LIVE"})");  // no id: listed, not tracked
  EXPECT_EQ(status()["tracked_orders"], 1);
  EXPECT_EQ(status()["recent_order_events"].size(), 2u);

  // Lookup trims the id it is given but compares case, so "  abc " finds the order and "ABC" does
  // not.
  auto s = feed.get_order_summary("  abc ");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["status"], "LIVE");
  EXPECT_FALSE(feed.get_order_summary("ABC"));
  EXPECT_FALSE(feed.get_order_summary(""));
  EXPECT_FALSE(feed.get_order_summary("zzz"));

  // The answer is a copy.
  (*s)["status"] = "changed";
  EXPECT_EQ((*feed.get_order_summary("abc"))["status"], "LIVE");

  // A later event for the same order replaces the summary whole.
  handle(R"({"event_type": "order", "id": "abc", "status": "MATCHED"})");
  s = feed.get_order_summary("abc");
  EXPECT_EQ((*s)["status"], "MATCHED");
  EXPECT_TRUE((*s)["price"].is_null());
  EXPECT_EQ(status()["tracked_orders"], 1);

  // A numeric id is stored by its text form.
  handle(R"({"event_type": "order", "id": 12345})");
  EXPECT_TRUE(feed.get_order_summary("12345"));
}

// Trades are matched to an order through any of its id fields, here maker_order_id and orderID,
// after trimming. The default answer is the newest five; a larger limit is honoured up to what the
// recent list still holds.
TEST_F(UserFeedEvents, TradeLookupsAndBoundedLists) {
  for (int i = 0; i < 7; ++i)
    handle(R"({"event_type": "trade", "id": "m)" + std::to_string(i) + R"(", "maker_order_id": " o1 "})");
  handle(R"({"event_type": "trade", "id": "x", "orderID": "o2"})");
  auto trades = feed.get_trade_summaries_for_order("o1");
  ASSERT_EQ(trades.size(), 5u);
  // Newest first: m6, m5, m4, m3, m2.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(trades[i]["trade_id"], "m" + std::to_string(6 - i));
  EXPECT_EQ(feed.get_trade_summaries_for_order("o1", 10).size(), 7u);
  // A blank id matches nothing; it does not select the trades that carry no order id.
  EXPECT_TRUE(feed.get_trade_summaries_for_order(" ").empty());
  EXPECT_EQ(feed.get_trade_summaries_for_order("o2").size(), 1u);

  // 20 more trades push all of the above out of the recent list.
  for (int i = 0; i < 20; ++i) handle(R"({"event_type": "trade", "id": "n)" + std::to_string(i) + R"("})");
  EXPECT_TRUE(feed.get_trade_summaries_for_order("o2").empty());
  EXPECT_TRUE(feed.get_trade_summaries_for_order("o1").empty());
  auto st = status();
  ASSERT_EQ(st["recent_trade_events"].size(), 20u);
  EXPECT_EQ(st["recent_trade_events"][0]["trade_id"], "n19");
  EXPECT_EQ(st["recent_trade_events"][19]["trade_id"], "n0");
  // The counter covers all trades ever handled, 7 + 1 + 20 = 28, not only the 20 still listed.
  EXPECT_EQ(st["event_counts"]["trade"], 28);

  // 21 orders, q0 to q20, overfill the list of 20 by one, so q0 drops out and q1 becomes the
  // oldest entry.
  for (int i = 0; i < 21; ++i) handle(R"({"event_type": "order", "id": "q)" + std::to_string(i) + R"("})");
  st = status();
  ASSERT_EQ(st["recent_order_events"].size(), 20u);
  EXPECT_EQ(st["recent_order_events"][19]["order_id"], "q1");
  EXPECT_EQ(st["tracked_orders"], 21);  // the per-order map is not bounded by the list
}

// Six reports go in and three trades come out. Reports are joined by trade id, and those without
// an id by equal content. Counting each report instead would give 2 × 3 + 1 + 2 × 0.5 = 8 shares,
// far above the 3.5 really traded.
TEST_F(UserFeedEvents, ATradeReportedUnderEachOfItsStatusesIsOneTrade) {
  // One trade of 2 shares reported matched, then mined, then confirmed; a
  // second trade of 1 share; two reports without a trade id that are the
  // same text are one trade too.
  for (const char* status : {"MATCHED", "MINED", "CONFIRMED"})
    handle(std::string(R"({"event_type": "trade", "id": "t1", "taker_order_id": "o1", "status": ")") + status +
           R"(", "price": "0.5", "size": "2"})");
  handle(R"({"event_type": "trade", "id": "t2", "taker_order_id": "o1", "price": "0.8", "size": "1"})");
  handle(R"({"event_type": "trade", "taker_order_id": "o1", "price": "0.5", "size": "0.5"})");
  handle(R"({"event_type": "trade", "taker_order_id": "o1", "price": "0.5", "size": "0.5"})");
  const auto trades = feed.get_trade_summaries_for_order("o1", 10);
  ASSERT_EQ(trades.size(), 3u);
  // Comparing with nullptr tests for a JSON null: the newest trade is the one without an id.
  EXPECT_EQ(trades[0]["trade_id"], nullptr);
  EXPECT_EQ(trades[1]["trade_id"], "t2");
  EXPECT_EQ(trades[2]["trade_id"], "t1");
  EXPECT_EQ(UserWSManager::_traded_shares(trades), 3.5);
  // Weighted by size: (2 × 0.5 + 1 × 0.8 + 0.5 × 0.5) / 3.5.
  EXPECT_EQ(UserWSManager::_traded_average_price(trades), (2 * 0.5 + 1 * 0.8 + 0.5 * 0.5) / 3.5);
  // The sums count each trade once whatever list they are handed.
  std::vector<Json> twice = trades;
  twice.insert(twice.end(), trades.begin(), trades.end());
  EXPECT_EQ(UserWSManager::_traded_shares(twice), 3.5);
  // With nothing traded there is no average, so the answer is empty and no division by zero takes
  // place.
  EXPECT_EQ(UserWSManager::_traded_average_price({}), std::nullopt);
}

// ---------------------------------------------------------------------------
// Over a fake user channel

using platform::testing::FakeWebSocketServer;
using platform::testing::WsAction;

using platform::testing::poll_until;

// Runs the real connect, subscribe, read and reconnect loop against a fake server. Tests script
// the server and then call run(); waits, during_wait and at_end hold what was seen on the way.
class UserFeedWire : public ::testing::Test {
 protected:
  UserFeedWire() { server.set_echo(false); }
  // Starts the feed and waits for `pred`; each reconnect wait is noted (its
  // length, the status during it, then on_wait) and ended by moving the clock.
  bool run(std::function<bool()> pred) {
    bool ok = false;
    // The lambda is a temporary that owns the captures the coroutine uses. It lives until the end
    // of this full expression, so the coroutine must finish inside run_until_complete and not be
    // stored for later.
    platform::run_until_complete([&]() -> Task<void> {
      co_await feed.start();
      auto waiting_for = platform::testing::run_sleeps_until(clock, pred, [this](double s) {
        waits.push_back(s);
        during_wait.push_back(feed.get_status());
        // Called after the wait is recorded but before it is ended, with a count that starts at 1.
        // A change made here is therefore in place for the next connection attempt.
        if (on_wait) on_wait(waits.size());
      });
      ok = co_await std::move(waiting_for);
      // Taken before stop(), because a stopped feed no longer reports itself as connected or
      // healthy.
      at_end = feed.get_status();
      co_await feed.stop();
    }());
    return ok;
  }

  platform::testing::ManualClock clock{2000.0};
  platform::testing::ClockOverride clock_override{clock};
  feed_testing::LogCapture logs;
  FakeWebSocketServer server;
  // Built from the server's address, so the server member has to be declared, and thus
  // constructed, before the feed.
  UserWSManager feed{server.url("/ws/market"), "the-key", "the-secret", "the-pass"};
  std::vector<double> waits;
  std::vector<Json> during_wait;
  std::function<void(std::size_t)> on_wait;
  Json at_end;
};

TEST_F(UserFeedWire, SubscribesWithCredentialsAndTracksEvents) {
  server.on_connect({
      WsAction::text(R"({"event_type": "order", "id": "o-1", "status": "LIVE", "original_size": "10"})"),
      WsAction::text("not json"),
      WsAction::binary(R"([{"event_type": "trade", "id": "t-1", "taker_order_id": "o-1", "size": "4"}])"),
      WsAction::text(R"({"event_type": "order", "id": "o-1", "status": "MATCHED", "filled_size": 4})"),
  });
  // The MATCHED order is the last scripted message, so once it is visible the three before it have
  // been handled too.
  ASSERT_TRUE(run([&] {
    auto s = feed.get_order_summary("o-1");
    return s && (*s)["status"] == "MATCHED";
  }));
  // The feed was given the "/ws/market" address but connected to the user path.
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/ws/user"});
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0],
            R"({"auth": {"apiKey": "the-key", "secret": "the-secret", "passphrase": "the-pass"}, "type": "user"})");
  auto trades = feed.get_trade_summaries_for_order("o-1");
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["size"], 4.0);
  EXPECT_EQ((*feed.get_order_summary("o-1"))["filled_size"], 4.0);
  EXPECT_EQ(at_end["connected"], true);
  // The text that is not JSON is missing from "other" as well: that counter is for parsed events
  // of unknown kind.
  EXPECT_EQ(at_end["event_counts"], parse_json(R"({"order": 2, "trade": 1, "other": 0})"));
  EXPECT_EQ(server.connections(), 1u);  // the malformed message did not end the connection
  EXPECT_TRUE(waits.empty());
  // The credentials never reach the log.
  EXPECT_EQ(logs.text().find("the-secret"), std::string::npos);
  EXPECT_NE(logs.text().find("WARNING Skipped a user WS message that is not JSON"), std::string::npos);
  // run() has already stopped the feed, so it must no longer be healthy, and the server must see
  // its one connection closed by the client.
  EXPECT_FALSE(feed.is_healthy());
  EXPECT_TRUE(server.wait_for_client_close(1));
}

TEST_F(UserFeedWire, DropThenBackOffThenReconnect) {
  server.on_connect({WsAction::text(R"({"event_type": "order", "id": "a"})"), WsAction::drop()});
  on_wait = [&](std::size_t n) {
    // Replaces the script during the first wait; otherwise the second connection would be dropped
    // as well and the feed would never become healthy.
    if (n == 1) server.on_connect({});
  };
  ASSERT_TRUE(run([&] { return server.connections() == 2 && feed.is_healthy(); }));
  ASSERT_EQ(waits, std::vector<double>{1.0});
  EXPECT_EQ(during_wait[0]["connected"], false);
  EXPECT_EQ(during_wait[0]["reconnect_delay_seconds"], 1.0);
  EXPECT_EQ(at_end["connected"], true);
  EXPECT_EQ(at_end["reconnect_delay_seconds"], 1.0);
  EXPECT_EQ(at_end["tracked_orders"], 1);  // state survives reconnects
  // 1006 is the WebSocket code for a connection that ended without a close frame, which is what
  // the drop produces.
  EXPECT_NE(logs.text().find("WARNING User WS disconnected: websocket closed with code 1006. Reconnecting in 1.0s"),
            std::string::npos);
}

// Attempts that cannot connect wait 1, 2 and 4 seconds. During the third wait the good address
// returns, the next attempt connects, and that resets the delay. A normal close still waits 1
// second each time, so a server that keeps closing politely is not hit in a tight loop.
TEST_F(UserFeedWire, FailuresDoubleTheDelayAndNormalClosesWaitToo) {
  std::string good = feed.ws_url;
  {
    // The server is destroyed at the end of this block, leaving an address where nothing listens.
    FakeWebSocketServer gone;
    feed.ws_url = gone.url("/ws/user");
  }
  server.on_connect({WsAction::close(1000)});
  on_wait = [&](std::size_t n) {
    if (n == 3) feed.ws_url = good;
  };
  // More waits may follow before the condition is checked, so at least five are asked for and only
  // the first five are compared.
  ASSERT_TRUE(run([&] { return waits.size() >= 5; }));
  EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 5), (std::vector<double>{1, 2, 4, 1, 1}));
  EXPECT_EQ(during_wait[2]["reconnect_delay_seconds"], 4.0);
  for (const auto& st : during_wait) EXPECT_EQ(st["connected"], false);
}

TEST_F(UserFeedWire, StopDuringTheWaitEndsAtOnceAndKeepsState) {
  server.on_connect({WsAction::text(R"({"event_type": "trade", "id": "t"})"), WsAction::drop()});
  bool waiting = false;
  bool loop_ended = false;
  platform::run_until_complete([&]() -> Task<void> {
    co_await feed.start();
    // The clock is never moved: only the stop can end the reconnect wait.
    auto waiting_for = poll_until([&] { return clock.pending_sleeps() == 1; });
    waiting = co_await std::move(waiting_for);
    co_await feed.stop();
    // Read before the second stop, so it shows that the first one alone ended the loop.
    loop_ended = !feed.loop_running();
    co_await feed.stop();  // a second stop does nothing
  }());
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(loop_ended);
  // The interrupted sleep must also be gone from the clock, not left pending after the feed has
  // stopped.
  EXPECT_EQ(clock.pending_sleeps(), 0u);
  auto st = feed.get_status();
  EXPECT_EQ(st["connected"], false);
  EXPECT_EQ(st["event_counts"]["trade"], 1);
}

}  // namespace
}  // namespace quillmoor::app
