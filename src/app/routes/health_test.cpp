#include "app/routes/health.hpp"

#include <gtest/gtest.h>

#include "platform/loop.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app::routes::health {
namespace {

namespace net = platform::net;

net::Response call(const net::Router& r, const char* method, const char* path) {
  net::Request req;
  req.method = method;
  req.path = path;
  return platform::run_until_complete(r.dispatch(req));
}

TEST(HealthRoutes, LivenessAndClockProbes) {
  platform::testing::ManualClock clock(1700000000.25);
  platform::testing::ClockOverride use(clock);
  auto r = router();

  auto healthz = call(r, "GET", "/healthz");
  EXPECT_EQ(healthz.status, 200);
  EXPECT_EQ(healthz.headers.get("content-type"), "application/json");
  EXPECT_EQ(healthz.body, R"({"status":"ok"})");

  EXPECT_EQ(call(r, "GET", "/ping").body, R"({"ok":true,"time":1700000000.25})");
  clock.advance(1.5);
  EXPECT_EQ(call(r, "GET", "/ping").body, R"({"ok":true,"time":1700000001.75})");

  EXPECT_EQ(call(r, "POST", "/ping").status, 405);
}

}  // namespace
}  // namespace quillmoor::app::routes::health
