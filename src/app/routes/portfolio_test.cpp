// The dashboard's status, portfolio and trading-history routes over the server.
#include "app/routes/portfolio.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/log_capture_test_util.hpp"
#include "app/routes/test_util.hpp"
#include "app/service/paper_test_util.hpp"

namespace quillmoor::app::routes::portfolio {
namespace {

using platform::testing::FakeResponse;
using routes_testing::dump_json;
using routes_testing::parse_json;
using routes_testing::Reply;
using service_testing::keys_of;

constexpr char FUNDER[] = "0x1111111111111111111111111111111111111111";

// Gives the suite its own name; the server, settings, store and fake outside services come from
// RoutesTest.
class PortfolioRoutes : public routes_testing::RoutesTest {};

TEST_F(PortfolioRoutes, StatusAndSnapshotOfAFreshPaperRun) {
  serve();
  Reply status = get("/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json s = status.json();
  // The comparison is with an ordered list, so it pins the order of the keys as well as their
  // names.
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"app", "dry_run", "telegram_enabled", "service", "strategy", "risk",
                                                  "state_save"}));
  EXPECT_EQ(s["app"], "quillmoor-bot");
  EXPECT_EQ(s["dry_run"], true);
  EXPECT_EQ(s["telegram_enabled"], false);
  EXPECT_EQ(s["service"], routed().status());
  EXPECT_EQ(s["strategy"], runner->status_record);
  EXPECT_EQ(s["risk"], risk->get_status());
  EXPECT_EQ(s["state_save"], parse_json(R"({"ok": true, "failures": []})"));

  // Settings are changed while the server runs: the flag must follow on the next request, and
  // empty text must read as no token.
  settings.telegram_bot_token = "123:abc";
  EXPECT_EQ(get("/status").json()["telegram_enabled"], true);
  settings.telegram_bot_token = "";
  EXPECT_EQ(get("/status").json()["telegram_enabled"], false);

  Reply portfolio = get("/portfolio-status");
  ASSERT_EQ(portfolio.status, 200) << portfolio.body;
  for (const char* key : {"available_balance_usdc", "total_position_size", "net_worth"})
    EXPECT_TRUE(portfolio.json().contains(key)) << key;
  EXPECT_EQ(portfolio.json()["available_balance_usdc"], 100.0);

  // The secret is planted so that its absence can be checked twice: no configuration key may be a
  // secret one, and the raw body may not contain the value under whatever name.
  settings.ziva_api_secret = "sentinel-api-secret";
  Reply snapshot = get("/dashboard-snapshot");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  const Json d = snapshot.json();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"status", "runtime_config", "portfolio"}));
  // The snapshot's status must equal a separate /status answer, since both come from the same
  // builder.
  EXPECT_EQ(d["status"], get("/status").json());
  EXPECT_EQ(d["portfolio"]["net_worth"], portfolio.json()["net_worth"]);
  EXPECT_TRUE(d["runtime_config"].contains("dry_run"));
  for (const auto& key : keys_of(d["runtime_config"])) EXPECT_FALSE(is_secret_config_key(key)) << key;
  EXPECT_EQ(snapshot.body.find("sentinel-api-secret"), std::string::npos);
}

// The snapshot fails although the portfolio itself could be computed, because its handler asks for
// the runner first. The other two routes never touch the runner and still answer 200.
TEST_F(PortfolioRoutes, WithoutTheStrategyRunnerStatusAndSnapshotAnswer500) {
  serve(app_state(/*without_unbuilt=*/true));
  for (const char* path : {"/status", "/dashboard-snapshot"}) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
  }
  EXPECT_EQ(get("/portfolio-status").status, 200);
  EXPECT_EQ(get("/trading-history").status, 200);
}

TEST_F(PortfolioRoutes, PaperHistoryTakesOpenPositionsAndLooksUpMissingIcons) {
  // Only icon-market is served, so the look-up for "held" finds nothing. The spaces around the
  // image address must be gone in the answer.
  serve_markets({service_testing::meta_market("icon-market", {"Yes", "No"}, {"0.5", "0.5"},
                                              Json{{"image", " https://img.example/icon.png "}})});
  // Five closed entries give four items, as the plain text is skipped. The first matches the open
  // "held:YES": it takes that title and the price 0.42, and the open position's empty icon wins
  // over "own.png", which forces a look-up. The lower-case "yes" matches nothing and keeps its own
  // title and icon. The last names no market, so title, slug and icon stay null.
  store->set_meta("paper_trading", parse_json(R"({
    "positions": {"held:YES": {"title": "Held now", "icon": "", "avg_price": 0.42, "size": 3, "initial_value": 1.26}},
    "closed": [
      {"market_slug": "held", "outcome": "YES", "timestamp": 1700000300, "realized_pnl": 1.5, "share_size": 2,
       "title": "Closed title", "icon": "own.png"},
      "not a record",
      {"market_slug": "icon-market", "outcome": "NO", "timestamp": 1700000200, "realized_pnl": -0.5, "share_size": 4},
      {"market_slug": "held", "outcome": "yes", "title": "Other case", "icon": "case.png"},
      {"outcome": "YES", "realized_pnl": 0}
    ]})"));
  serve();
  Reply history = get("/trading-history");
  ASSERT_EQ(history.status, 200) << history.body;
  // Items keep the stored order. Members a record lacks come out as null, while a stored 0 stays
  // 0.
  EXPECT_EQ(history.json(), parse_json(R"([
    {"title": "Held now", "slug": "held", "event_slug": "held", "outcome": "YES", "timestamp": 1700000300,
     "realizedPnl": 1.5, "size": 2, "avgPrice": 0.42, "icon": null},
    {"title": "icon-market", "slug": "icon-market", "event_slug": "icon-market", "outcome": "NO",
     "timestamp": 1700000200, "realizedPnl": -0.5, "size": 4, "avgPrice": null, "icon": "https://img.example/icon.png"},
    {"title": "Other case", "slug": "held", "event_slug": "held", "outcome": "yes", "timestamp": null,
     "realizedPnl": null, "size": null, "avgPrice": null, "icon": "case.png"},
    {"title": null, "slug": null, "event_slug": null, "outcome": "YES", "timestamp": null,
     "realizedPnl": 0, "size": null, "avgPrice": null, "icon": null}
  ])"));
  // Look-ups only for the entries without an icon that name a market.
  std::set<std::string> looked_up;
  // A slug may be asked for as a query parameter or as part of the path, so both forms are
  // collected; 14 is the length of "/markets/slug/". The set shows which slugs were asked for, not
  // how often.
  for (const auto& r : meta.requests()) {
    if (r.path == "/markets")
      for (const auto& [k, v] : r.query_params)
        if (k == "slug") looked_up.insert(v);
    if (r.path.starts_with("/markets/slug/")) looked_up.insert(r.path.substr(14));
  }
  EXPECT_EQ(looked_up, (std::set<std::string>{"held", "icon-market"}));

  // An account with neither positions nor a closed list is read as empty, not as an error.
  store->set_meta("paper_trading", Json::object());
  EXPECT_EQ(get("/trading-history").body, "[]");
}

TEST_F(PortfolioRoutes, LiveHistoryIsTheFundersNewest25AndEmptyOnFailure) {
  settings.dry_run = false;
  serve();
  // No funder: no request at all.
  EXPECT_EQ(get("/trading-history").body, "[]");
  EXPECT_TRUE(data.requests().empty());

  settings.ziva_funder = FUNDER;
  Json page = Json::array();
  // The fake returns 30 entries despite the limit of 25, so the size check below proves that the
  // handler cuts the list itself. The numbered slugs show that it keeps the first 25, m0 to m24,
  // in the order received.
  for (int i = 0; i < 30; ++i) page.push_back(Json{{"slug", "m" + std::to_string(i)}, {"realizedPnl", 0.5}});
  data.route("GET", "/closed-positions", FakeResponse::json(dump_json(page)));
  Reply history = get("/trading-history");
  ASSERT_EQ(history.status, 200);
  const Json items = history.json();
  ASSERT_EQ(items.size(), 25u);
  EXPECT_EQ(items[0]["slug"], "m0");
  EXPECT_EQ(items[24]["slug"], "m24");
  ASSERT_EQ(data.requests().size(), 1u);
  // The whole query is compared, so a changed sort order or page size fails here; "limit" must
  // agree with the constant in the route's code.
  EXPECT_EQ(data.requests()[0].query_params,
            (platform::testing::QueryParams{
                {"user", FUNDER}, {"limit", "25"}, {"offset", "0"}, {"sortBy", "TIMESTAMP"}, {"sortDirection", "DESC"}}));

  testing::NamedLogCapture logs({"app.routes.portfolio"});
  // A server error still answers with an empty list, but must leave exactly one error line that
  // carries the cause.
  data.route("GET", "/closed-positions", FakeResponse::json(R"({"error": "boom"})", 500));
  EXPECT_EQ(get("/trading-history").body, "[]");
  ASSERT_EQ(logs.messages(40).size(), 1u);
  EXPECT_TRUE(logs.messages(40)[0].starts_with("Failed to fetch live trading history: Server error '500"))
      << logs.messages(40)[0];

  // A time-out answer backs the wallet off: empty, and no error line.
  logs.clear();
  data.route("GET", "/closed-positions", FakeResponse::json("{}", 408));
  EXPECT_EQ(get("/trading-history").body, "[]");
  // Asked a second time straight away, so that both the time-out itself and a request made just
  // after it are shown to stay quiet.
  EXPECT_EQ(get("/trading-history").body, "[]");
  EXPECT_TRUE(logs.messages(40).empty());
}

}  // namespace
}  // namespace quillmoor::app::routes::portfolio
