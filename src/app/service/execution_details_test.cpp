// The user feed's view of a live order in the alert's details, on the test clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service/pipeline_test_util.hpp"
#include "app/user_ws_manager.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app {
namespace {

using service_testing::keys_of;
using service_testing::PipelineTest;
using FeedKeys = std::vector<std::string>;

class UserFeedDetails : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    service->user_ws_manager = feed;
  }

  // Runs the lookup, the clock moving to the end of each pause it takes
  // (`at_pause` runs inside it); answers the seconds it took.
  double attach(Json& details, std::optional<std::string> order_id, double wait = 2.0, double poll = 0.2,
                std::function<void(double)> at_pause = {}) {
    clock.clear_sleep_history();
    const double start = clock.monotonic();
    bool done = false;
    auto looking = [&]() -> platform::Task<void> {
      auto attaching = service->_attach_user_ws_execution_details(details, order_id, wait, poll);
      co_await std::move(attaching);
      done = true;
    };
    platform::TaskRegistry tasks;
    tasks.spawn("attach", looking());
    EXPECT_TRUE(run(platform::testing::run_sleeps_until(clock, [&] { return done; }, at_pause)));
    return clock.monotonic() - start;
  }
  void order_event(const std::string& id) {
    feed->_handle_message({R"({"event_type": "order", "id": ")" + id + R"(", "status": "LIVE"})", false});
  }
  void trade_event(const std::string& order_id) {
    feed->_handle_message(
        {R"({"event_type": "trade", "id": "t1", "taker_order_id": ")" + order_id + R"(", "size": "2"})", false});
  }

  std::shared_ptr<UserWSManager> feed =
      std::make_shared<UserWSManager>("ws://127.0.0.1:1/ws/market", "k", "s", "p");
};

TEST_F(UserFeedDetails, WhatTheFeedKnowsAndHowLongItIsAsked) {
  // Known at once: written after the first poll, without a pause; the id
  // is looked up trimmed.
  order_event("o1");
  Json known = {{"keep", 1}};
  EXPECT_EQ(attach(known, " o1 "), 0.0);
  EXPECT_EQ(keys_of(known), (FeedKeys{"keep", "user_ws_order", "user_ws_matched", "user_ws_timeout"}));
  EXPECT_EQ(known["user_ws_order"]["order_id"], "o1");
  EXPECT_EQ(known["user_ws_matched"], true);
  EXPECT_EQ(known["user_ws_timeout"], false);

  // Trades without an order summary.
  trade_event("o2");
  Json traded = Json::object();
  attach(traded, "o2");
  EXPECT_EQ(keys_of(traded), (FeedKeys{"user_ws_trades", "user_ws_matched", "user_ws_timeout"}));
  EXPECT_EQ(traded["user_ws_trades"].size(), 1u);
  EXPECT_EQ(traded["user_ws_matched"], true);

  // Never seen: asked every 0.2 s until 2 s have passed.
  Json unseen = Json::object();
  const double took = attach(unseen, "o3");
  EXPECT_EQ(unseen, (Json{{"user_ws_matched", false}, {"user_ws_timeout", true}}));
  EXPECT_GE(took, 2.0);
  EXPECT_LE(took, 2.2 + 1e-6);
  const std::vector<double> pauses = clock.sleep_history();
  EXPECT_GE(pauses.size(), 10u);
  EXPECT_LE(pauses.size(), 11u);
  for (double p : pauses) EXPECT_EQ(p, 0.2);

  // Seen at the third poll.
  Json later = Json::object();
  int pause = 0;
  attach(later, "o4", 2.0, 0.2, [&](double) {
    if (++pause == 2) order_event("o4");
  });
  EXPECT_EQ(clock.sleep_history().size(), 2u);
  EXPECT_EQ(later["user_ws_matched"], true);

  // A wait of 0 polls once; a poll interval below 0.05 s waits 0.05 s.
  Json once = Json::object();
  attach(once, "o5", 0.0);
  EXPECT_LE(clock.sleep_history().size(), 1u);
  EXPECT_EQ(once["user_ws_timeout"], true);
  Json quick = Json::object();
  attach(quick, "o6", 0.2, 0.01);
  EXPECT_GE(clock.sleep_history().size(), 4u);
  for (double p : clock.sleep_history()) EXPECT_EQ(p, 0.05);
}

TEST_F(UserFeedDetails, NothingWithoutAFeedOrAnOrderId) {
  order_event("o1");
  Json details = {{"keep", 1}};
  EXPECT_EQ(attach(details, std::nullopt), 0.0);
  EXPECT_EQ(attach(details, "  "), 0.0);
  service->user_ws_manager = nullptr;
  EXPECT_EQ(attach(details, "o1"), 0.0);
  EXPECT_EQ(details, (Json{{"keep", 1}}));
}

}  // namespace
}  // namespace quillmoor::app
