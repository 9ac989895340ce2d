/*
 * Checks the health routes from the outside, by dispatching requests and comparing statuses,
 * headers and bodies. The plain tests build a router over a temporary directory with an empty
 * state, which suffices because they never ask for /app-config. The AppConfig tests use a fixture
 * with a fake release feed: they set routes and settings, call serve(), then ask for the
 * configuration and inspect what the feed received. They count feed requests exactly, so each
 * needs an empty release cache at its start.
 */
#include "app/routes/health.hpp"

#include <gtest/gtest.h>

#include "app/routes/test_util.hpp"
#include "platform/loop.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/temp_dir.hpp"

namespace quillmoor::app::routes::health {
namespace {

namespace net = platform::net;
using platform::testing::FakeResponse;
using routes_testing::Reply;

// Runs the dispatch coroutine to its end on the loop, so that a test gets the response as a plain
// value.
net::Response call(const net::Router& r, const char* method, const char* path) {
  net::Request req;
  req.method = method;
  req.path = path;
  return platform::run_until_complete(r.dispatch(req));
}

TEST(HealthRoutes, LivenessAndClockProbes) {
  // The fractions .25 and .5 are exact in binary, so the time can be compared as text:
  // 1700000000.25 + 1.5 prints as 1700000001.75.
  platform::testing::ManualClock clock(1700000000.25);
  platform::testing::ClockOverride use(clock);
  platform::testing::TempDir root;
  auto r = router(AppState{}, root.path());

  auto healthz = call(r, "GET", "/healthz");
  EXPECT_EQ(healthz.status, 200);
  EXPECT_EQ(healthz.headers.get("content-type"), "application/json");
  EXPECT_EQ(healthz.body, R"({"status":"ok"})");

  EXPECT_EQ(call(r, "GET", "/ping").body, R"({"ok":true,"time":1700000000.25})");
  clock.advance(1.5);
  EXPECT_EQ(call(r, "GET", "/ping").body, R"({"ok":true,"time":1700000001.75})");

  // The path is known but declared for GET only, so the answer is 405 and not 404.
  EXPECT_EQ(call(r, "POST", "/ping").status, 405);
}

TEST(HealthRoutes, PlatformQueryIsSetInPlaceOrAppendedAndFormEncoded) {
  struct Case {
    const char* url;
    const char* expected;
  };
  // The cases cover position, repetition and encoding. With "platform=a&x=&platform=b" the
  // repeated name collapses into its first place before "windows" overwrites it. In "bad=%zz%4"
  // neither "%" has two hex digits behind it, so both stay literal and are encoded as "%25". The
  // last case has an empty query and shows that user, port and path parameters are left alone.
  const Case cases[] = {
      {"https://h.example/releases/latest", "https://h.example/releases/latest?platform=windows"},
      {"https://h.example/r?platform=linux&x=1", "https://h.example/r?platform=windows&x=1"},
      {"https://h.example/r?a=1&b=2", "https://h.example/r?a=1&b=2&platform=windows"},
      {"https://h.example/r?a=1&b&a=2", "https://h.example/r?a=2&b=&platform=windows"},
      {"https://h.example/r?platform=a&x=&platform=b", "https://h.example/r?platform=windows&x="},
      {"https://h.example/r?&&a=1&", "https://h.example/r?a=1&platform=windows"},
      {"https://h.example/r?q=a%2Fb+c", "https://h.example/r?q=a%2Fb+c&platform=windows"},
      {"https://h.example/r?q=x/y z", "https://h.example/r?q=x%2Fy+z&platform=windows"},
      {"https://h.example/r?e=%E2%9C%93&t=~-._", "https://h.example/r?e=%E2%9C%93&t=~-._&platform=windows"},
      {"https://h.example/r?bad=%zz%4", "https://h.example/r?bad=%25zz%254&platform=windows"},
      {"https://h.example/r?a=1#part", "https://h.example/r?a=1&platform=windows#part"},
      {"https://h.example/r#", "https://h.example/r?platform=windows"},
      {"https://u@h.example:8443/p;v?", "https://u@h.example:8443/p;v?platform=windows"},
  };
  // Printing the input address tells which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(_with_platform_query(c.url, "windows"), c.expected) << c.url;
  EXPECT_EQ(_runtime_platform(), "windows");
}

TEST(HealthRoutes, DashboardPageFromTheStaticFolderElseTheFrontEndBuildElseTheBuiltInPage) {
  platform::testing::TempDir root;
  auto r = router(AppState{}, root.path());

  // The directory is still empty here, so both paths must fall through to the built-in page.
  for (const char* path : {"/", "/dashboard"}) {
    auto page = call(r, "GET", path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body, _fallback_page());
  }
  EXPECT_NE(_fallback_page().find("<title>Quillmoor Dashboard</title>"), std::string::npos);
  EXPECT_NE(_fallback_page().find("<h1>Dashboard build is missing</h1>"), std::string::npos);
  EXPECT_EQ(_fallback_page().find("<script"), std::string::npos);

  // Written with CRLF to show that the page is served with LF line ends.
  root.write("frontend/dist/index.html", "<p>build</p>\r\n");
  EXPECT_EQ(call(r, "GET", "/dashboard").body, "<p>build</p>\n");
  // The front-end build from the step above still exists, so this also proves that the static
  // folder takes precedence.
  root.write("app/static/index.html", "<p>static</p>");
  EXPECT_EQ(call(r, "GET", "/").body, "<p>static</p>");
  // Read anew on every request.
  root.write("app/static/index.html", "<p>changed</p>");
  EXPECT_EQ(call(r, "GET", "/dashboard").body, "<p>changed</p>");
  // The byte 0xFF cannot occur in UTF-8; the request must fail instead of serving replaced
  // characters or falling back to the other page.
  root.write("app/static/index.html", "\xff");
  EXPECT_EQ(call(r, "GET", "/").status, 500);
}

class AppConfig : public routes_testing::RoutesTest {
 protected:
  // The single braced argument goes to the fixture's own call, which hides the three-argument
  // helper above.
  Reply app_config() { return call({"GET", "/app-config", std::nullopt, {}}); }
};

TEST_F(AppConfig, AFailedFeedIsKeptAsItsMessageAndNeverAskedAgain) {
  feed.route("GET", "/releases/latest", FakeResponse::json(R"({"detail": "gone"})", 404));
  serve();
  Reply first = app_config();
  ASSERT_EQ(first.status, 200);
  const Json body = first.json();
  // No keys are listed because the service is in paper trading, as asserted further down.
  EXPECT_EQ(routes_testing::dump_json(body["live_missing_required_keys"]), "[]");
  EXPECT_EQ(service_testing::keys_of(body),
            (std::vector<std::string>{"app_version", "management_api_key_configured", "paper_trading",
                                      "telegram_token_configured", "live_missing_required_keys", "release_feed_url",
                                      "release_platform", "release_download_url", "latest_release",
                                      "release_feed_error"}));
  EXPECT_EQ(body["app_version"], "0.2.8");
  EXPECT_EQ(body["management_api_key_configured"], true);
  EXPECT_EQ(body["paper_trading"], true);
  EXPECT_EQ(body["telegram_token_configured"], false);
  EXPECT_EQ(body["release_feed_url"], feed.url("/releases/latest"));
  EXPECT_EQ(body["release_platform"], "windows");
  // Only the path part changes from releases to download; the platform parameter is carried over
  // from the feed address.
  EXPECT_EQ(body["release_download_url"], feed.url("/download/latest") + "?platform=windows");
  EXPECT_TRUE(body["latest_release"].is_null());
  // The stored message names the feed's base address without the path and query that were asked
  // for.
  EXPECT_EQ(body["release_feed_error"], "Client error '404 Not Found' for " + feed.url(""));

  ASSERT_EQ(feed.requests().size(), 1u);
  const auto request = feed.requests()[0];
  EXPECT_EQ(request.target, "/releases/latest?platform=windows");
  EXPECT_EQ(request.headers.get("User-Agent"),
            "Quillmoor/0.2.8 Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");

  // The feed would now succeed, so an unchanged error and a request count still at one prove that
  // the answer came from the cache.
  feed.route("GET", "/releases/latest", FakeResponse::json(R"({"tag_name": "v9"})"));
  EXPECT_EQ(app_config().json()["release_feed_error"], body["release_feed_error"]);
  EXPECT_EQ(feed.requests().size(), 1u);
}

TEST_F(AppConfig, TheFeedIsFollowedThroughARedirectAndItsObjectKept) {
  // The configured address already names another platform, which must be replaced in place while
  // channel keeps its position.
  settings.release_feed_url = feed.url("/releases/latest?channel=beta&platform=linux");
  settings.app_version = "1.4.0";
  feed.route("GET", "/releases/latest", FakeResponse::redirect(feed.url("/mirror/latest")));
  feed.route("GET", "/mirror/latest", FakeResponse::json(R"({"tag_name": "v1.5.0", "assets": []})"));
  serve();
  const Json body = app_config().json();
  EXPECT_EQ(routes_testing::dump_json(body["latest_release"]), R"({"tag_name": "v1.5.0", "assets": []})");
  EXPECT_TRUE(body["release_feed_error"].is_null());
  EXPECT_EQ(body["release_feed_url"], feed.url("/releases/latest?channel=beta&platform=linux"));
  EXPECT_EQ(body["release_download_url"], feed.url("/download/latest?channel=beta&platform=windows"));
  // One request is the original and one the redirect target, both made within a single fetch.
  ASSERT_EQ(feed.requests().size(), 2u);
  EXPECT_EQ(feed.requests()[0].target, "/releases/latest?channel=beta&platform=windows");
  // The prefix "Quillmoor/1.4." is 14 characters long; finding it on the second request shows that
  // the header survives the redirect.
  EXPECT_EQ(feed.requests()[1].headers.get("User-Agent").value_or("").substr(0, 14), "Quillmoor/1.4.");
}

TEST_F(AppConfig, AFeedAnswerThatIsNoObjectLeavesBothNullAndLiveModeListsMissingKeys) {
  // An array is valid JSON, so nothing fails, yet it is not accepted as a release.
  feed.route("GET", "/releases/latest", FakeResponse::json(R"(["v1"])"));
  settings.dry_run = false;
  serve();
  const Json body = app_config().json();
  EXPECT_TRUE(body["latest_release"].is_null());
  EXPECT_TRUE(body["release_feed_error"].is_null());
  EXPECT_EQ(body["paper_trading"], false);
  EXPECT_EQ(routes_testing::dump_json(body["live_missing_required_keys"]), R"(["ZIVA_PRIVATE_KEY", "ZIVA_FUNDER"])");
  // Changed after serve() and still seen by the next call, because the missing keys are worked out
  // anew for each request.
  settings.ziva_funder = "0x1111111111111111111111111111111111111111";
  EXPECT_EQ(routes_testing::dump_json(app_config().json()["live_missing_required_keys"]), R"(["ZIVA_PRIVATE_KEY"])");
  // Two calls but one fetch: a result with both fields null also counts as fetched.
  EXPECT_EQ(feed.requests().size(), 1u);
}

}  // namespace
}  // namespace quillmoor::app::routes::health
