// The routes as the assembly includes them: which answer only to the
// management key, which are open, and that no answer carries a secret.
#include "app/routes/routes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/credentials/credentials.hpp"
#include "app/credentials/test_util.hpp"
#include "app/docs_routes.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/routes/test_util.hpp"
#include "platform/value/regex.hpp"

namespace quillmoor::app::routes {
namespace {

using routes_testing::Call;
using routes_testing::MANAGEMENT_KEY;
using routes_testing::Reply;

struct Route {
  const char* method;
  const char* path;
};

// Every route behind the management key.
const std::vector<Route> GUARDED = {
    {"GET", "/status"},
    {"GET", "/portfolio-status"},
    {"GET", "/dashboard-snapshot"},
    {"GET", "/trading-history"},
    {"GET", "/wallet-credentials/status"},
    {"POST", "/wallet-credentials"},
    {"GET", "/telegram-credentials/status"},
    {"POST", "/telegram-credentials"},
    {"POST", "/runtime-config"},
    {"GET", "/runtime-config"},
    {"POST", "/runtime-config/clear-tracked-wallets"},
    {"POST", "/runtime-config/add-tracked-wallet"},
    {"POST", "/whale-side-flip-stats/clear"},
    {"POST", "/discovery/scan-wallets"},
    {"POST", "/whale-monitor/scan"},
    {"POST", "/whale-monitor/clear"},
    {"POST", "/whale-monitor/delete"},
    {"GET", "/ai-confluence/status"},
    {"POST", "/ai-confluence/test"},
    {"POST", "/ai-confluence/probe"},
    {"POST", "/positions/close"},
};

class Routes : public routes_testing::RoutesTest {};

TEST_F(Routes, GuardedRoutesAnswerOnlyToTheManagementKey) {
  serve();
  const std::string unset = R"({"detail":"MANAGEMENT_API_KEY must be set for dashboard access."})";
  const std::string refused = R"({"detail":"Invalid X-API-Key header."})";
  std::string wrong_case = MANAGEMENT_KEY;
  wrong_case[0] = static_cast<char>(std::tolower(wrong_case[0]));
  for (const auto& r : GUARDED) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    const auto calls_before = runner->calls.size();
    settings.management_api_key = std::nullopt;
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"X-API-Key", MANAGEMENT_KEY}}}) {
      Reply answer = call({r.method, r.path, "{}", headers});
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, unset);
    }
    settings.management_api_key = MANAGEMENT_KEY;
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"X-API-Key", wrong_case}}, {{"X-API-Key", ""}}, {{"X-Alert-Secret", MANAGEMENT_KEY}}}) {
      Reply answer = call({r.method, r.path, "{}", headers});
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body, refused);
    }
    EXPECT_EQ(runner->calls.size(), calls_before);  // a refused request reaches no handler
    // The header's name in any case; the handler runs (whatever it then answers).
    Reply passed = call({r.method, r.path, "{}", {{"x-api-key", MANAGEMENT_KEY}}});
    EXPECT_NE(passed.status, 401);
    EXPECT_NE(passed.body, unset);
  }
  EXPECT_FALSE(runner->calls.empty());
}

TEST_F(Routes, OpenRoutesNeedNoKey) {
  settings.management_api_key = std::nullopt;
  serve();
  for (const char* path : {"/healthz", "/ping", "/", "/dashboard", "/app-config", "/api/docs", "/api/docs/faq"}) {
    Reply r = call({"GET", path, std::nullopt, {}});
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  Reply page = call({"GET", "/dashboard", std::nullopt, {}});
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Quillmoor Dashboard</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Dashboard build is missing"), std::string::npos);

  // The catalogue's files ship with the program, in catalogue order.
  const Json listing = call({"GET", "/api/docs", std::nullopt, {}}).json();
  ASSERT_EQ(listing.size(), 12u);
  EXPECT_EQ(listing[0]["id"], "getting_started");
  EXPECT_EQ(listing[11]["id"], "api_setup");
  const Json faq = call({"GET", "/api/docs/faq", std::nullopt, {}}).json();
  EXPECT_EQ(service_testing::keys_of(faq), (std::vector<std::string>{"id", "title", "content"}));
  EXPECT_NE(faq["content"].get<std::string>().find("](doc://data)"), std::string::npos);
  Reply unknown = call({"GET", "/api/docs/FAQ", std::nullopt, {}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"Unknown document: FAQ"})");

  // The webhook has its own secret, not the management key.
  Reply hook = call({"POST", "/alerts/quillmoor", "{}", {}});
  EXPECT_EQ(hook.status, 503);
}

TEST_F(Routes, NoAnswerCarriesASecretSetting) {
  const std::string key = MANAGEMENT_KEY;
  settings.alert_secret = "SENTINEL-alert-secret";
  settings.ziva_private_key = credentials_testing::KEY;
  settings.ziva_funder = credentials_testing::FUNDER;
  settings.ziva_api_key = "SENTINEL-api-key";
  settings.ziva_api_secret = "SENTINEL-api-secret";
  settings.ziva_api_passphrase = "SENTINEL-api-passphrase";
  settings.ai_openrouter_api_key = "SENTINEL-openrouter";
  save_telegram_credentials(*store, settings, "SENTINEL-bot-token", Json::array({"1"}));
  store->set_meta("runtime_config", Json{{"dry_run", true}, {"stored_token", "SENTINEL-stored"}});
  serve();

  const std::string private_hex = std::string(credentials_testing::KEY).substr(2);
  for (const char* path : {"/status", "/portfolio-status", "/dashboard-snapshot", "/trading-history",
                           "/wallet-credentials/status", "/telegram-credentials/status", "/runtime-config",
                           "/ai-confluence/status", "/app-config", "/healthz", "/ping", "/api/docs",
                           "/api/docs/security", "/", "/no-such-route"}) {
    Reply r = get(path);
    EXPECT_EQ(r.body.find("SENTINEL"), std::string::npos) << path;
    EXPECT_EQ(r.body.find(private_hex), std::string::npos) << path;
    EXPECT_EQ(r.body.find(key), std::string::npos) << path;
  }
  for (const auto& [path, body] : std::vector<std::pair<const char*, const char*>>{
           {"/runtime-config", "{}"},
           {"/alerts/quillmoor", "{}"},
           {"/positions/close", R"({"market_slug": "none"})"},
           {"/ai-confluence/test", "{}"}}) {
    Reply r = post(path, std::string(body));
    EXPECT_EQ(r.body.find("SENTINEL"), std::string::npos) << path;
    EXPECT_EQ(r.body.find(key), std::string::npos) << path;
  }
}

// A body that is no JSON object is met by every route that takes a body as
// a record's body is met: 422 with the same detail, never a 500 and never a
// logged error. The walk takes every registered route that can carry a body,
// so a new one is covered by construction; a route that ignores its body
// must be named here, and then answers a bad body as it answers "{}".
TEST_F(Routes, ABodyThatIsNoJsonObjectIsA422OnEveryRouteThatTakesOne) {
  settings.alert_secret = routes_testing::ALERT_SECRET;
  const std::set<std::string> ignores_its_body = {"/runtime-config/clear-tracked-wallets",
                                                   "/whale-side-flip-stats/clear", "/discovery/scan-wallets",
                                                   "/whale-monitor/clear"};
  const std::set<std::string> body_optional = {"/whale-monitor/scan"};
  serve();
  platform::net::Router assembled = docs_routes::router(bundle_root());
  include_routes(assembled, app_state(), install_root.path());

  // What a record's reader answers each body: the answer every route gives.
  const auto refusal_of = [](const std::string& body) {
    platform::net::Request request;
    request.body = body;
    try {
      (void)dependencies::read_record<AlertEnvelope>(request);
    } catch (const platform::net::HttpException& e) {
      return std::make_pair(e.status(), e.detail());
    }
    return std::make_pair(0, Json("accepted"));
  };
  const std::vector<std::string> bad_bodies = {"", "null", R"({"telegram_bot_token": "1:x",})", "[]",
                                               R"("text")", "5", "{"};
  testing::NamedLogCapture logs({"platform.net.server"});
  std::set<std::string> walked;
  for (const auto& route : assembled.listing()) {
    const std::string& method = route.method;
    const std::string& pattern = route.pattern;
    // Reads and static mounts take no body.
    if (method.empty() || method == "GET") continue;
    const std::string path = platform::value::Regex(R"(\{[^}]*\})").replace_all(pattern, "x");
    SCOPED_TRACE(method + " " + path);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"X-API-Key", MANAGEMENT_KEY}, {"X-Alert-Secret", routes_testing::ALERT_SECRET}};
    const Reply empty_object = call({method, path, "{}", headers});
    EXPECT_NE(empty_object.status, 500) << empty_object.body;
    for (const auto& body : bad_bodies) {
      SCOPED_TRACE("body " + body);
      const Reply answer = call({method, path, body, headers});
      const bool missing = body.empty() || body == "null";
      if (ignores_its_body.count(path) || (missing && body_optional.count(path))) {
        EXPECT_EQ(answer.status, empty_object.status) << answer.body;
        EXPECT_EQ(answer.body, empty_object.body);
        continue;
      }
      const auto [status, detail] = refusal_of(body);
      ASSERT_EQ(status, 422);
      EXPECT_EQ(answer.status, 422) << answer.body;
      EXPECT_EQ(answer.detail(), detail) << answer.body;
    }
    walked.insert(path);
  }
  // The walk reached the raw routes as well as the records' routes.
  for (const char* raw : {"/runtime-config", "/telegram-credentials", "/wallet-credentials"})
    EXPECT_EQ(walked.count(raw), 1u) << raw;
  EXPECT_EQ(logs.messages(40), std::vector<std::string>{});
  EXPECT_EQ(logs.messages(50), std::vector<std::string>{});
  // No bad body reached the runner.
  for (const Json& patch : runner->patches) EXPECT_EQ(patch, Json::object());
}

}  // namespace
}  // namespace quillmoor::app::routes
