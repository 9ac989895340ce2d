// The service status and the dry-run flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/service/internal.hpp"
#include "app/service/test_util.hpp"
#include "app/user_ws_manager.hpp"
#include "app/ws_manager.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::keys_of;

// Gives status() a dust count that the test sets directly, with no cleanup run behind it.
class FakeDustCleaner : public DustCleanupCounter {
 public:
  long long count = 0;
  long long cleanup_count() const override { return count; }
};

class Status : public service_testing::ServiceTest {};

// No credentials are set, so the user feed is expected to be absent, and the market feed is
// removed by hand; each optional source then takes its fallback. Comparing the dumped text pins
// the order of the keys as well as their values.
TEST_F(Status, EightKeysWithoutFeedsOrDustCleaner) {
  AlertService& s = make_service();
  s.ws_manager.reset();
  Json status = s.status();
  EXPECT_EQ(dump_json(status),
            R"({"last_warning": null, "dry_run": true, "websocket_connected": false, )"
            R"("market_websocket": {"connected": false}, "user_websocket": null, "last_user_order_event": null, )"
            R"("last_user_trade_event": null, "dust_cleanup_count": 0})");
}

TEST_F(Status, FeedsWarningAndDustCountPassedOnAsTheyAre) {
  // Comes before make_service because the test goes on to write through user_ws_manager, which has
  // to exist by then.
  set_api_credentials("k", "s", "p");
  AlertService& s = make_service();
  auto dust = std::make_shared<FakeDustCleaner>();
  dust->count = 3;
  s.dust_cleanup_task = dust;
  s.last_warning = Json{{"type", "balance_error"}, {"message", "timeout"}};
  // The events are put straight on the manager, so they can be passed on without a connection.
  s.user_ws_manager->last_order_event = Json{{"event_type", "order"}, {"id", "o1"}};
  s.user_ws_manager->last_trade_event = Json{{"event_type", "trade"}, {"id", "t1"}};
  // Changed after the service was made: is_dry_run reads the setting at each call, so status()
  // must show false.
  settings.dry_run = false;

  Json status = s.status();
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"last_warning", "dry_run", "websocket_connected",
                                                       "market_websocket", "user_websocket", "last_user_order_event",
                                                       "last_user_trade_event", "dust_cleanup_count"}));
  EXPECT_EQ(status["last_warning"], (Json{{"type", "balance_error"}, {"message", "timeout"}}));
  EXPECT_EQ(status["dry_run"], false);
  // A feed that never connected reports it is not connected.
  EXPECT_EQ(status["websocket_connected"], false);
  EXPECT_EQ(status["market_websocket"], s.ws_manager->get_status());
  EXPECT_EQ(status["market_websocket"]["connected"], false);
  // Asks the feed a second time, so this holds only while two calls in a row give equal values.
  EXPECT_EQ(status["user_websocket"], s.user_ws_manager->get_status());
  EXPECT_EQ(status["user_websocket"].size(), 10u);
  EXPECT_EQ(status["last_user_order_event"], (Json{{"event_type", "order"}, {"id", "o1"}}));
  EXPECT_EQ(status["last_user_trade_event"], (Json{{"event_type", "trade"}, {"id", "t1"}}));
  EXPECT_EQ(status["dust_cleanup_count"], 3);
}

// A throw inside the callable has to end as {"connected": false} and not escape through status().
// A normal result comes back whole, with its extra member x.
TEST(FeedStatus, AFailingStatusCallReadsAsNotConnected) {
  EXPECT_EQ(service_internal::feed_status([]() -> Json { throw std::runtime_error("feed gone"); }),
            (Json{{"connected", false}}));
  EXPECT_EQ(service_internal::feed_status([] {
              return Json{{"connected", true}, {"x", 1}};
            }),
            (Json{{"connected", true}, {"x", 1}}));
}

TEST_F(Status, StoredDryRunOverlayWinsByItsTruthValue) {
  struct Case {
    const char* name;
    Json overlay;
    bool setting;
    bool expected;
  };
  // The key's presence decides first, then its truth value: the text "false" is not empty, so it
  // turns dry run on, while null and an empty list turn it off over a true setting. An overlay
  // that is not an object is ignored, even a list whose element holds dry_run.
  const std::vector<Case> cases = {
      {"0 over a true setting", {{"dry_run", 0}}, true, false},
      {"the text false is true", {{"dry_run", "false"}}, false, true},
      {"null", {{"dry_run", nullptr}}, true, false},
      {"empty list", {{"dry_run", Json::array()}}, true, false},
      {"true over a false setting", {{"dry_run", true}}, false, true},
      {"no key: the setting", {{"copy_enabled", true}}, false, false},
      {"no key: the setting (true)", Json::object(), true, true},
      {"a list overlay: the setting", Json::array({Json{{"dry_run", false}}}), true, true},
      {"text overlay: the setting", "dry_run", false, false},
  };
  // One service serves all rows, so each row writes both the overlay and the setting and takes
  // nothing over from the row before.
  AlertService& s = make_service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->set_meta("runtime_config", c.overlay);
    settings.dry_run = c.setting;
    EXPECT_EQ(s.is_dry_run(), c.expected);
    // The record must agree with the direct call for the same row.
    EXPECT_EQ(s.status()["dry_run"], c.expected);
  }
}

}  // namespace
}  // namespace quillmoor::app
