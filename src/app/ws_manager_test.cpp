/*
 * Checks the market feed at two levels, both on a hand-moved clock so that ages and back-off waits
 * are exact numbers. The first group hands JSON straight to the feed's message steps without a
 * connection, then reads the result back through snapshots, prices and the status map. The second
 * group starts the real connection loop against a fake server whose behaviour is scripted per
 * connection, and ends each reconnect wait by moving the clock. Since a started feed must be
 * stopped before it is destroyed, the wire tests stop it inside the same coroutine that started
 * it.
 */
#include "app/ws_manager.hpp"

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

using platform::value::parse_json;

// The feed is never started here, so its address is never dialled. Members are built in
// declaration order and destroyed in reverse: the clock override is in force before the feed
// exists and ends only after the feed is gone.
class BookCacheTest : public ::testing::Test {
 protected:

  void ingest(std::string_view text) { feed._ingest_book_updates(parse_json(text)); }
  // Takes a whole frame through decoding, caching and dispatch, whereas ingest starts at the
  // caching step with a value already parsed.
  void handle(std::string text, bool binary = false) {
    platform::run_until_complete(feed._handle_message({std::move(text), binary}));
  }

  platform::testing::ManualClock clock{1000.0};
  platform::testing::ClockOverride clock_override{clock};
  RazezozideWSManager feed{"ws://127.0.0.1:1/ws/market"};
};

// The empty asset_id is passed over and token_id is used, trimmed from " 123 " to "123". The empty
// asks list leaves best_ask absent rather than zero.
TEST_F(BookCacheTest, TokenIdIsFirstNonEmptyIdTrimmed) {
  ingest(R"({"asset_id": "", "token_id": " 123 ", "bids": [{"price": "0.5"}], "asks": []})");
  auto e = feed.get_book_snapshot("123");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->token_id, "123");
  EXPECT_EQ(e->best_bid, 0.5);
  EXPECT_FALSE(e->best_ask);
  EXPECT_EQ(e->source, "websocket");
  EXPECT_EQ(e->updated_at, 1000.0);
  // A lookup key is trimmed too.
  EXPECT_TRUE(feed.get_book_snapshot("  123\t"));
  // A blank key trims to nothing and matches no entry.
  EXPECT_FALSE(feed.get_book_snapshot("  "));
}

// The id has 77 digits, far beyond a 64-bit integer, and a double keeps only about 17 of them. The
// cache key must therefore come from the number's full digits, or distinct tokens could share one
// entry.
TEST_F(BookCacheTest, LongIntegerTokenIdKeepsAllDigits) {
  ingest(R"({"tokenId": 71321045679252212594626385532706912750332728571942532289631379312455583992563,
             "asks": [{"price": 0.61}]})");
  auto e = feed.get_book_snapshot("71321045679252212594626385532706912750332728571942532289631379312455583992563");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->best_ask, 0.61);
}

TEST_F(BookCacheTest, BestPricesAndSpread) {
  // Text and numeric prices count, unparsable ones are skipped, sizes are never read.
  ingest(R"({"asset_id": "t", "bids": [{"price": "0.45", "size": "5"}, {"price": 0.47}, {"price": "abc"},
              {"price": 0.46, "size": 0}, "junk", {"size": 3}, {"price": null}, {"price": true}, {"price": "nan"}],
              "asks": [{"price": "0.40"}, {"price": 0.52}]})");
  // The best bid is the highest usable price, 0.47, and the best ask the lowest, 0.40. Had true
  // been read as 1, it would have won the bid side. The spread is ask minus bid, so this crossed
  // book gives 0.40 - 0.47 = -0.07.
  auto e = feed.get_book_snapshot("t");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->best_bid, 0.47);
  EXPECT_EQ(e->best_ask, 0.40);
  ASSERT_TRUE(e->spread);
  EXPECT_DOUBLE_EQ(*e->spread, -0.07);
  // EXPECT_DOUBLE_EQ above tolerates a few units in the last place; this plain comparison
  // tolerates none, so it holds only when the stored value is the very double nearest to -0.07.
  EXPECT_EQ(*e->spread, -0.07);  // rounded to 6 places, no binary noise

  ingest(R"({"asset_id": "u", "bids": [{"price": 0.45}], "asks": [{"price": 0.40}]})");
  EXPECT_EQ(feed.get_book_snapshot("u")->spread, -0.05);
}

// Bids given as a single object instead of a list yield no bid, even though the object holds a
// price. A spread needs both sides, so it stays absent too.
TEST_F(BookCacheTest, OneSidedBookHasNoSpread) {
  ingest(R"({"asset_id": "t", "bids": {"price": 0.3}, "asks": [{"price": 0.6}]})");
  auto e = feed.get_book_snapshot("t");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->best_bid);
  EXPECT_EQ(e->best_ask, 0.6);
  EXPECT_FALSE(e->spread);
  // Compares the dumped text, which fixes the key order and shows absent prices as null instead of
  // leaving their keys out.
  EXPECT_EQ(platform::value::dump_json(e->to_json()),
            R"({"token_id": "t", "best_bid": null, "best_ask": 0.6, "spread": null, "updated_at": 1000.0, )"
            R"("source": "websocket"})");
}

// The clock moves to 1005 before the later messages, so a rewrite of the entry would show in
// updated_at. The last message has a usable price but an empty id; the cache size of 1 shows that
// it was not stored under an empty key.
TEST_F(BookCacheTest, EmptyBookLeavesEarlierEntryUntouched) {
  ingest(R"({"asset_id": "t", "bids": [{"price": 0.3}], "asks": [{"price": 0.6}]})");
  clock.advance(5);
  // Not a book at all (no bids/asks keys), and a book without any price.
  ingest(R"({"asset_id": "t", "price": 0.9})");
  ingest(R"({"asset_id": "t", "bids": [], "asks": []})");
  ingest(R"({"asset_id": "", "bids": [{"price": 0.1}]})");
  auto e = feed.get_book_snapshot("t");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->updated_at, 1000.0);
  EXPECT_EQ(e->best_bid, 0.3);
  EXPECT_EQ(feed.get_status()["book_cache_size"], 1);
}

// A map comes before the books nested inside it, and list items keep their order: outer, inner,
// deep, then the second outer. The book "deep" has only asks, so one of the two keys is enough to
// make a candidate. Four candidates fill three entries because "outer" occurs twice.
TEST_F(BookCacheTest, BooksAreFoundAtAnyDepthInWalkOrder) {
  auto payload = parse_json(R"({"event": "x", "payload": [
      {"asset_id": "outer", "bids": [{"price": 0.2}], "asks": [],
       "nested": {"market": {"token_id": "inner", "bids": [], "asks": [{"price": 0.8}]}}},
      [[{"assetId": "deep", "asks": [{"price": 0.9}]}]],
      {"asset_id": "outer", "bids": [{"price": 0.25}]}]})");
  // The result holds pointers, not copies, so the payload is kept in a named variable that
  // outlives them.
  auto cands = RazezozideWSManager::_iter_book_candidates(payload);
  ASSERT_EQ(cands.size(), 4u);
  EXPECT_EQ((*cands[0])["asset_id"], "outer");
  EXPECT_EQ((*cands[1])["token_id"], "inner");
  EXPECT_EQ((*cands[2])["assetId"], "deep");
  feed._ingest_book_updates(payload);
  EXPECT_EQ(feed.get_status()["book_cache_size"], 3);
  // Two books for one token in one message: the later one stays.
  EXPECT_EQ(feed.get_book_snapshot("outer")->best_bid, 0.25);
  EXPECT_EQ(feed.get_book_snapshot("inner")->best_ask, 0.8);
  EXPECT_EQ(feed.get_book_snapshot("deep")->best_ask, 0.9);
}

// The side is matched by exact case: "BUY" is not "buy" and so gets the bid, 0.44, like any other
// side.
TEST_F(BookCacheTest, PriceBySideAndFreshness) {
  ingest(R"({"asset_id": "t", "bids": [{"price": 0.44}], "asks": [{"price": 0.46}]})");
  EXPECT_EQ(feed.get_price("t", "buy"), 0.46);
  EXPECT_EQ(feed.get_price("t", "sell"), 0.44);
  EXPECT_EQ(feed.get_price("t", "BUY"), 0.44);
  EXPECT_FALSE(feed.get_price("other", "buy"));

  clock.advance(10.0);
  EXPECT_TRUE(feed.get_book_snapshot("t"));  // exactly 10 s old is still fresh
  EXPECT_EQ(feed.get_price("t", "buy"), 0.46);
  // The entry is now 10.001 s old and fails the default limit of 10 s. It is refused at reading,
  // not removed from the cache, which is why the 30 s limit below still finds it.
  clock.advance(0.001);
  EXPECT_FALSE(feed.get_book_snapshot("t"));
  EXPECT_FALSE(feed.get_price("t", "buy"));
  EXPECT_TRUE(feed.get_book_snapshot("t", 30.0));

  // A one-sided entry has no price on its missing side.
  ingest(R"({"asset_id": "b", "bids": [{"price": 0.1}]})");
  EXPECT_FALSE(feed.get_price("b", "buy"));
  EXPECT_EQ(feed.get_price("b", "sell"), 0.1);
}

// Changing the returned entry must not reach the cache that later price reads use.
TEST_F(BookCacheTest, SnapshotIsACopy) {
  ingest(R"({"asset_id": "t", "bids": [{"price": 0.44}]})");
  auto e = feed.get_book_snapshot("t");
  e->best_bid = 0.99;
  EXPECT_EQ(feed.get_book_snapshot("t")->best_bid, 0.44);
}

// Before the first message the event time and its age are null, not 0, so a reader can tell "no
// event yet" from a real time.
TEST_F(BookCacheTest, StatusBeforeAnything) {
  auto st = feed.get_status();
  EXPECT_EQ(platform::value::dump_json(st),
            R"({"connected": false, "book_cache_size": 0, "last_event_at": null, )"
            R"("last_event_age_seconds": null, "listener_types": [], "reconnect_delay_seconds": 1.0})");
}

TEST_F(BookCacheTest, MessagesSetLastEventTimeAndDispatchMaps) {
  std::vector<std::string> seen;
  // Makes a listener that notes its tag and the message. The tag is copied into the listener
  // because the parameter is gone once record returns; seen is held by reference and outlives all
  // the calls.
  auto record = [&seen](std::string tag) {
    return [&seen, tag](const Json& m) -> Task<void> {
      seen.push_back(tag + ":" + platform::value::dump_json(m));
      co_return;
    };
  };
  feed.register_listener("book", record("a"));
  // The co_return is never reached, but it makes the lambda a coroutine, so the exception travels
  // through the task. Without it the lambda would be a plain function that throws at the call
  // itself.
  feed.register_listener("book", [](const Json&) -> Task<void> {
    throw std::runtime_error("listener broke");
    co_return;
  });
  feed.register_listener("book", record("b"));
  feed.register_listener("new_market", record("n"));
  // Registered to show that it is not called: the message below has the number 5 as its type,
  // which does not match the text "5".
  feed.register_listener("5", record("five"));

  // Not JSON: nothing changes.
  handle("{not json");
  EXPECT_TRUE(feed.get_status()["last_event_at"].is_null());

  // A bare number only sets the time.
  handle("42");
  EXPECT_EQ(feed.get_status()["last_event_at"], 1000.0);
  EXPECT_TRUE(seen.empty());

  clock.advance(2.5);
  EXPECT_EQ(feed.get_status()["last_event_age_seconds"], 2.5);

  // A list: books cached and each map dispatched; a failing listener does not stop the next.
  handle(R"([{"event_type": "book", "asset_id": "t", "bids": [{"price": 0.3}]}, 7,
             {"type": 5, "x": 1}, {"slug": "s", "question": null}, {"event": "", "slug": "only"}])");
  EXPECT_EQ(feed.get_status()["last_event_at"], 1002.5);
  EXPECT_EQ(feed.get_price("t", "sell"), 0.3);
  // The book reaches a and b around the failing listener. The 7 is no map and the numeric type
  // finds no listener. The map with slug and question but no event type goes to new_market, where
  // a null question still counts as present; the last map has a slug alone and goes nowhere. That
  // makes three calls.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].substr(0, 2), "a:");
  EXPECT_EQ(seen[1].substr(0, 2), "b:");
  EXPECT_EQ(seen[2], R"(n:{"slug": "s", "question": null})");

  // The types come out in text order, each named once, however many listeners it has: "book" has
  // three.
  EXPECT_EQ(feed.get_status()["listener_types"], parse_json(R"(["5", "book", "new_market"])"));
}

TEST_F(BookCacheTest, ByteMessagesInAnyUnicodeEncoding) {
  std::string doc = R"({"asset_id": "é", "bids": [{"price": 0.5}]})";
  // Spells the document in UTF-16, high byte first when be is set, with an optional byte-order
  // mark in the same byte order.
  auto utf16 = [&](bool be, bool bom) {
    std::u16string u = u"{\"asset_id\": \"\u00e9\", \"bids\": [{\"price\": 0.5}]}";
    std::string out;
    if (bom) out += be ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (char16_t c : u) {
      char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
      out += be ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  // UTF-32 with the lowest byte first and no mark: the inner loop shifts out bits 0-7, then 8-15,
  // 16-23 and 24-31.
  auto utf32le = [&]() {
    std::u32string u = U"{\"asset_id\": \"\u00e9\", \"bids\": [{\"price\": 0.5}]}";
    std::string out;
    for (char32_t c : u)
      for (int k = 0; k < 4; ++k) out += static_cast<char>((c >> (8 * k)) & 0xFF);
    return out;
  };
  // Without a mark the zero bytes near the start decide. The opening brace is 7B, so UTF-16 starts
  // 00 7B or 7B 00 22 00, while UTF-32 starts 7B 00 00 00. The é checks that characters beyond
  // ASCII arrive as the same UTF-8 text from each form.
  for (const auto& bytes : {doc, "\xEF\xBB\xBF" + doc, utf16(true, false), utf16(false, false), utf16(true, true),
                            utf16(false, true), utf32le()}) {
    Json j = ws_detail::decode_json_message(bytes, true);
    EXPECT_EQ(j["asset_id"], "é");
  }
  // A text frame must not start with a byte-order mark; odd UTF-16 is refused.
  EXPECT_ANY_THROW(ws_detail::decode_json_message("\xEF\xBB\xBF" + doc, false));
  // Dropping the first byte leaves an odd count, so the last byte has no partner to form a UTF-16
  // unit.
  EXPECT_ANY_THROW(ws_detail::decode_json_message(utf16(false, false).substr(1), true));
}

// ---------------------------------------------------------------------------
// Over a fake market channel

using platform::testing::FakeWebSocketServer;
using platform::testing::WsAction;

using platform::testing::poll_until;

const char* const BOOK = R"({"event_type": "book", "asset_id": "tok", "bids": [{"price": "0.41"}], "asks": [{"price": "0.43"}]})";

// The server is declared before the feed because the feed's address comes from it, and the clock
// override comes before both.
class MarketFeedWire : public ::testing::Test {
 protected:
  MarketFeedWire() { server.set_echo(false); }
  // Starts the feed, waits for `pred`, then stops it. Each reconnect wait is
  // noted (its length, the status during it, then on_wait) and ended by
  // moving the clock.
  bool run(std::function<bool()> pred) {
    bool ok = false;
    // The lambda is a coroutine that reaches its captures through the closure object. The closure
    // is a temporary of this full expression, so it lives until run_until_complete has returned.
    platform::run_until_complete([&]() -> Task<void> {
      co_await feed.start();
      auto waiting_for = platform::testing::run_sleeps_until(clock, pred, [this](double s) {
        // The wait is recorded before on_wait is called, so on_wait receives a number that starts
        // at 1.
        waits.push_back(s);
        during_wait.push_back(feed.get_status());
        if (on_wait) on_wait(waits.size());
      });
      ok = co_await std::move(waiting_for);
      // Taken before the stop, which would turn "connected" to false.
      at_end = feed.get_status();
      co_await feed.stop();
    }());
    return ok;
  }

  platform::testing::ManualClock clock{2000.0};
  platform::testing::ClockOverride clock_override{clock};
  feed_testing::LogCapture logs{"app.ws_manager"};
  FakeWebSocketServer server;
  RazezozideWSManager feed{server.url("/ws/market")};
  std::vector<double> waits;
  std::vector<Json> during_wait;
  std::function<void(std::size_t)> on_wait;
  Json at_end;
};

TEST_F(MarketFeedWire, SubscribesAndCachesBooks) {
  server.on_connect({WsAction::text("{oops"), WsAction::text(BOOK)});
  ASSERT_TRUE(run([&] { return feed.get_price("tok", "buy").has_value(); }));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0], R"({"type": "market", "assets_ids": [], "custom_feature_enabled": true})");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/ws/market"});
  EXPECT_EQ(feed.get_price("tok", "sell"), 0.41);
  // The malformed message was logged and skipped on the same connection.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(at_end["connected"], true);
  EXPECT_EQ(at_end["last_event_at"], 2000.0);
  EXPECT_NE(logs.text().find("ERROR Failed to decode WebSocket message: {oops"), std::string::npos);
  EXPECT_NE(logs.text().find("WARNING Connected to Razezozide WebSocket: " + feed.ws_url), std::string::npos);
  // stop closes the connection normally and the status turns false.
  EXPECT_TRUE(server.wait_for_client_close(1));
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(server.client_close_codes(), std::vector<int>{1000});
  EXPECT_FALSE(feed.is_healthy());
  EXPECT_FALSE(feed.running());
}

TEST_F(MarketFeedWire, DropMeansDisconnectedThenBackOffThenReconnect) {
  server.on_connect({WsAction::text(BOOK), WsAction::drop()});
  // Scripts the second connection while the feed is still waiting, so the script is in place
  // before the reconnect. It is empty, so that connection stays open.
  on_wait = [&](std::size_t) { server.on_connect({}); };
  // Both conditions are needed: is_healthy alone could be true on the first connection, and the
  // count alone could reach 2 before the feed has finished opening.
  ASSERT_TRUE(run([&] { return server.connections() == 2 && feed.is_healthy(); }));
  ASSERT_EQ(waits, std::vector<double>{1.0});
  EXPECT_EQ(during_wait[0]["connected"], false);
  EXPECT_EQ(during_wait[0]["reconnect_delay_seconds"], 1.0);
  EXPECT_EQ(at_end["connected"], true);
  EXPECT_EQ(at_end["reconnect_delay_seconds"], 1.0);
  // The cache survives the reconnect; the last-event time starts over.
  EXPECT_EQ(at_end["book_cache_size"], 1);
  EXPECT_TRUE(at_end["last_event_at"].is_null());
  // 1006 is the code reserved for a connection that ended without a close frame.
  EXPECT_NE(logs.text().find("WARNING WebSocket connection lost: websocket closed with code 1006. Reconnecting in 1.0s..."),
            std::string::npos);
}

TEST_F(MarketFeedWire, FailedOpeningsDoubleTheDelayUpTo60AndAConnectResetsIt) {
  std::string good = feed.ws_url;
  {
    // The server is destroyed at the end of this block, leaving an address where each opening
    // fails. The feed takes ws_url afresh for each attempt, so changing it during a wait redirects
    // the next one.
    FakeWebSocketServer gone;
    feed.ws_url = gone.url("/ws/market");
  }  // nothing listens there any more
  server.on_connect({WsAction::drop()});
  on_wait = [&](std::size_t n) {
    if (n == 8) feed.ws_url = good;
  };
  ASSERT_TRUE(run([&] { return waits.size() >= 9; }));
  // Eight failed openings double the wait from 1 to 32, and then 64 is capped at 60. The eighth
  // wait restores the good address; the ninth attempt connects, which resets the delay, and is
  // dropped, so the ninth wait is 1 again. Only the first nine are compared, as more may have been
  // recorded by then.
  EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 9),
            (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 1}));
  // The status shows the length of the wait in progress, not the doubled value that would follow
  // it.
  for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(during_wait[i]["reconnect_delay_seconds"], waits[i]);
  for (const auto& st : during_wait) EXPECT_EQ(st["connected"], false);
}

TEST_F(MarketFeedWire, NormalCloseAlsoWaitsTheDelay) {
  server.on_connect({WsAction::close(1000)});
  // The three connections end with close actions 1000, 0 and 1001 in turn, each scripted during
  // the wait before it. None of them lengthens the delay.
  on_wait = [&](std::size_t n) {
    server.on_connect({n == 1 ? WsAction::close(0) : WsAction::close(1001)});
  };
  ASSERT_TRUE(run([&] { return waits.size() >= 3; }));
  EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 3), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(during_wait[0]["connected"], false);
  // A normal close is no loss: no warning about it.
  EXPECT_EQ(logs.text().find("WebSocket connection lost"), std::string::npos);
}

TEST_F(MarketFeedWire, AbnormalCloseAndMissedPongAreFailures) {
  server.on_connect({WsAction::close(1011, "bye")});
  on_wait = [&](std::size_t n) {
    if (n == 1) {
      // The next peer reads nothing, so it never answers our pings.
      server.set_reading(false);
      server.on_connect({});
      // Starts from the feed's own settings and shortens only the time-outs, so the missed pong
      // shows after a fraction of a second instead of the usual 20 s ping and pong times. Set
      // during the wait, they apply to the next connection.
      auto o = ws_detail::feed_connection_options();
      o.ping_interval = 0.02;
      o.ping_timeout = 0.02;
      o.close_timeout = 0.05;  // this peer never answers a close either
      feed.set_connection_options(o);
    }
  };
  ASSERT_TRUE(run([&] { return waits.size() >= 2; }));
  EXPECT_NE(logs.text().find("WebSocket connection lost: websocket closed with code 1011: bye. Reconnecting in 1.0s..."),
            std::string::npos);
  // This peer sent no close frame, so here the 1011 and its reason come from the client's own
  // keep-alive check, unlike the peer's "bye" above.
  EXPECT_NE(logs.text().find("WebSocket connection lost: websocket closed with code 1011: keepalive ping timeout."),
            std::string::npos);
}

// Does not use run, because that would end the wait by moving the clock. One pending sleep shows
// that the loop has reached its reconnect wait; none after the stop shows that cancelling the loop
// also removed its sleep from the clock.
TEST_F(MarketFeedWire, StopDuringTheWaitEndsAtOnce) {
  server.on_connect({WsAction::drop()});
  bool waiting = false;
  bool stopped_loop = false;
  platform::run_until_complete([&]() -> Task<void> {
    co_await feed.start();
    // The clock is never moved: only the stop can end the reconnect wait.
    auto waiting_for = poll_until([&] { return clock.pending_sleeps() == 1; });
    waiting = co_await std::move(waiting_for);
    co_await feed.stop();
    stopped_loop = !feed.loop_running();
  }());
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(stopped_loop);
  EXPECT_EQ(clock.pending_sleeps(), 0u);
  EXPECT_FALSE(feed.is_healthy());
  EXPECT_EQ(feed.get_status()["connected"], false);
}

// With no loop task and no connection, stop has nothing to cancel or close and must cope with both
// pointers being empty. The second call shows that it can be repeated.
TEST(MarketFeedLifecycle, StopWithoutStartIsHarmless) {
  RazezozideWSManager feed("ws://127.0.0.1:1/ws/market");
  platform::run_until_complete([&]() -> Task<void> {
    co_await feed.stop();
    co_await feed.stop();
  }());
  EXPECT_FALSE(feed.is_healthy());
}

}  // namespace
}  // namespace quillmoor::app
