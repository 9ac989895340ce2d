// The exit price against the market feed and the order book on loopback,
// the age of managed records, and the stale-positions accessors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/service/paper_test_util.hpp"
#include "app/ws_manager.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/testing/fake_ws_server.hpp"

namespace quillmoor::app {
namespace {

using clob_client::testing::CONDITION;
using clob_client::testing::FakeClob;
using clob_client::testing::FakeMarket;
using clob_client::testing::NO;
using clob_client::testing::YES;
using platform::testing::FakeWebSocketServer;
using platform::testing::WsAction;
using service_testing::T0;

// These tests check which source supplies the exit price, how old a managed record counts as, and
// what the stale-positions accessors return. For the price, a fake WebSocket server plays the
// market feed and a fake order book server the gateway; the request log of the latter shows
// whether the book was asked. The service reads both addresses from the settings, so they are
// filled in before it is built. The age tests switch the process time zone, since a timestamp
// without offset is read as local time.
Position position_of(std::optional<std::string> token_id, double cur_price) {
  return Position("0xw", 10, 0.5, 5, 5, 0, 0, cur_price, "Title", "m", "1", "e", "YES", std::move(token_id));
}

class ExitPrice : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    server.set_echo(false);
    clob.add_market(FakeMarket{.condition_id = CONDITION, .token_ids = {YES, NO}});
    settings.ziva_host = clob.url();
    settings.ziva_ws_host = server.url("/ws/market");
    make_service();
  }

  // The feed connects, receives one book of YES with this best bid, and stops.
  void feed_book(const std::string& bid) {
    // The book is queued before start(), because the server sends it as soon as the feed connects.
    server.on_connect({WsAction::text(R"({"event_type": "book", "asset_id": ")" + std::string(YES) +
                                      R"(", "bids": [{"price": ")" + bid + R"("}], "asks": [{"price": "0.9"}]})")});
    // The lambda captures nothing and takes the service as a parameter, so the coroutine does not
    // depend on the lambda object while it is suspended.
    platform::run_until_complete([](AlertService& s) -> platform::Task<void> {
      co_await s.ws_manager->start();
      // The wait is for the buy price because the book has an ask of 0.9 whatever bid a test
      // passes, even "0".
      auto waiting = state_testing::wait_until([&] { return s.ws_manager->get_price(YES, "buy").has_value(); });
      co_await std::move(waiting);
      // The snapshot stays readable after the stop; the tests ask for its price only afterwards.
      co_await s.ws_manager->stop();
    }(*service));
  }

  std::optional<double> exit_price(Position& position) {
    return platform::run_until_complete(service->_current_exit_price(position));
  }
  // Lists the tokens in the order of the requests. A request without token_id shows up as "?" and
  // so fails a comparison instead of going unnoticed.
  std::vector<std::string> books_asked() const {
    std::vector<std::string> tokens;
    for (const auto& r : clob.requests_to("GET", clob_client::endpoints::GET_ORDER_BOOK))
      tokens.push_back(r.query_value("token_id").value_or("?"));
    return tokens;
  }

  platform::testing::ManualClock clock{T0};
  platform::testing::ClockOverride clock_override{clock};
  FakeWebSocketServer server;
  FakeClob clob;
};

TEST_F(ExitPrice, FreshFeedAnswersWithoutAskingTheBook) {
  // Feed 0.41, book 0.30 and reported 0.5 all differ, so the price alone already tells which
  // source answered.
  clob.set_book(YES, {{"0.30", "10"}}, {});
  feed_book("0.41");
  Position position = position_of(YES, 0.5);
  EXPECT_EQ(exit_price(position), 0.41);
  EXPECT_EQ(position.current_price_source, "websocket");
  EXPECT_TRUE(books_asked().empty());

  // 11 s later the snapshot is stale: the book of the token answers.
  clock.advance(11);
  // The service accepts a feed price up to 10 s old, so 11 s is just past the limit.
  EXPECT_EQ(exit_price(position), 0.3);
  EXPECT_EQ(position.current_price_source, "clob_book");
  // One request in total: the first lookup made none.
  EXPECT_EQ(books_asked(), std::vector<std::string>{YES});
}

TEST_F(ExitPrice, FeedAtZeroFallsToTheBook) {
  clob.set_book(YES, {{"0.47", "10"}}, {});
  feed_book("0");
  Position position = position_of(YES, 0.5);
  // A feed price counts only when it is above 0, so the bid of 0 is passed over and not returned
  // as the exit price.
  EXPECT_EQ(exit_price(position), 0.47);
  EXPECT_EQ(position.current_price_source, "clob_book");
  EXPECT_EQ(books_asked(), std::vector<std::string>{YES});
}

TEST_F(ExitPrice, ReportedPriceAndNoPrice) {
  // A blank token skips both live sources.
  Position blank = position_of("  ", 0.52);
  EXPECT_EQ(exit_price(blank), 0.52);
  EXPECT_EQ(blank.current_price_source, "positions_api");
  Position none = position_of(std::nullopt, 0.52);
  EXPECT_EQ(exit_price(none), 0.52);
  EXPECT_TRUE(books_asked().empty());

  // No snapshot, a book without bids, an unknown token (404), and a reported
  // price of 0 or one that is no number: none, and the label stays.
  clob.set_book(YES, {}, {{"0.6", "10"}});
  // Each reported price fails the test `> 0.0`; NaN does so because every ordered comparison with
  // it is false.
  for (const auto& [token, reported] : std::vector<std::pair<std::string, double>>{
           {YES, 0.0}, {"999", 0.0}, {YES, -0.1}, {YES, std::nan("")}}) {
    SCOPED_TRACE(token + " " + std::to_string(reported));
    Position position = position_of(token, reported);
    // The label is set beforehand to show that it is written only together with a price that is
    // returned.
    position.current_price_source = "websocket";
    EXPECT_EQ(exit_price(position), std::nullopt);
    EXPECT_EQ(position.current_price_source, "websocket");
  }
}

// Sets the machine's zone by a POSIX TZ rule for one test.
class ZoneGuard {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. tzset then makes the C library take up the new rule.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A variable that was not set before is removed again, since an empty TZ is not the same as
  // none.
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

class PositionAge : public service_testing::PaperTest {};

TEST_F(PositionAge, FirstReadableTimestamp) {
  const double day_after = 1734307200.0 + 86400.0;  // 2024-12-16T00:00:00Z plus one day
  struct Case {
    const char* name;
    Json meta;
    double now;
    double utc, tokyo;  // the age under TZ=UTC and under UTC+9
  };
  // Only a JSON number counts for added_at and extreme_price_updated_at: the text "1000" is passed
  // over and the age is 2500 - 2000 = 500. An updated_at that is unusable gives the fixed 31536000
  // s. A time later than now gives a negative age, not 0.
  const std::vector<Case> cases = {
      {"added_at first", Json{{"added_at", 1000.0}, {"updated_at", "2024-12-16T00:00:00Z"}}, 87400.0, 86400.0,
       86400.0},
      {"whole-number added_at", Json{{"added_at", 1000}}, 1500.5, 500.5, 500.5},
      {"extreme price time next", Json{{"added_at", "1000"}, {"extreme_price_updated_at", 2000.0}}, 2500.0, 500.0,
       500.0},
      {"updated_at in UTC", Json{{"updated_at", "2024-12-16T00:00:00Z"}}, day_after, 86400.0, 86400.0},
      {"updated_at with offset", Json{{"updated_at", "2024-12-16T01:00:00+01:00"}}, day_after, 86400.0, 86400.0},
      {"updated_at without offset is local time", Json{{"updated_at", "2024-12-16T00:00:00"}}, day_after, 86400.0,
       86400.0 + 9 * 3600.0},
      {"updated_at a number", Json{{"updated_at", 1734307200}}, day_after, 31536000.0, 31536000.0},
      {"updated_at no date", Json{{"updated_at", "yesterday"}}, day_after, 31536000.0, 31536000.0},
      {"flag is no time", Json{{"added_at", true}}, day_after, 31536000.0, 31536000.0},
      {"empty record", Json::object(), day_after, 31536000.0, 31536000.0},
      {"later than now", Json{{"added_at", 2000.0}}, 1000.0, -1000.0, -1000.0},
  };
  for (const char* zone : {"UTC0", "JST-9"}) {
    // In a POSIX TZ rule the sign is reversed: "JST-9" lies nine hours east of UTC. There, local
    // midnight of 16 December is 15:00 UTC the day before, so the record is 9 × 3600 s older.
    ZoneGuard guard(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      EXPECT_EQ(service->_get_position_age_seconds(c.meta, c.now), std::string(zone) == "UTC0" ? c.utc : c.tokyo);
    }
  }
}

TEST_F(PositionAge, StaleAccessors) {
  EXPECT_FALSE(service->are_positions_stale());
  // The time is set while the flag is still false, to show that the age stays 0 until the
  // positions are marked stale.
  service->_last_known_good_positions_at = T0 - 12.25;
  EXPECT_EQ(service->get_positions_stale_age_seconds(), 0.0);
  service->_positions_stale = true;
  EXPECT_TRUE(service->are_positions_stale());
  EXPECT_EQ(service->get_positions_stale_age_seconds(), 12.25);
}

}  // namespace
}  // namespace quillmoor::app
