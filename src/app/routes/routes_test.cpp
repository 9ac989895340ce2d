// The routes as the assembly includes them: which answer only to the
// management key, which are open, and that no answer carries a secret.
#include "app/routes/routes.hpp"

#include <gtest/gtest.h>

#include "app/credentials/credentials.hpp"
#include "app/credentials/test_util.hpp"
#include "app/routes/test_util.hpp"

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

}  // namespace
}  // namespace quillmoor::app::routes
