#pragma once
// Test support for the web API's routes: the real routers over a real alert
// service in a temporary folder, served by the HTTP server on 127.0.0.1, a
// client that talks to it, a scripted metadata service, and scripted doubles
// of the strategy runner and the model vote (services not built yet).
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/dependencies.hpp"
#include "app/docs_routes.hpp"
#include "app/paths.hpp"
#include "app/risk/controller.hpp"
#include "app/routes/health.hpp"
#include "app/routes/routes.hpp"
#include "app/service/test_util.hpp"
#include "app/user_ws_manager.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/server.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::routes_testing {

using platform::value::dump_json;
using platform::value::parse_json;

inline constexpr char MANAGEMENT_KEY[] = "Mgmt-Key-42";
inline constexpr char ALERT_SECRET[] = "Hook-Secret-9";

// The alert service with its real pipeline; each alert it is given is kept,
// and a scripted failure is raised in place of the pipeline.
class RoutedService : public AlertService {
 public:
  using AlertService::AlertService;

  platform::Task<ExecutionResult> process_alert(QuillmoorAlert alert) override {
    alerts.push_back(alert);
    if (failure) std::rethrow_exception(failure);
    auto processing = AlertService::process_alert(std::move(alert));
    co_return co_await std::move(processing);
  }

  std::vector<QuillmoorAlert> alerts;
  std::exception_ptr failure;
};
// The strategy runner's double: answers its status record, keeps each call,
// and raises a scripted value error or failure.
class FakeRunner : public StrategyRunnerControl {
 public:
  Json status_record = Json{{"running", true}, {"whale_side_flip_stats", Json{{"total", 3}}}};
  Json discovery_result = Json{{"ok", true}, {"last_discovery_wallet_scan_at", 1700000000}};
  Json whale_scan_result = Json{{"ok", true}, {"last_scan_at", 1700000100}};
  std::vector<std::string> calls;
  std::vector<Json> patches;
  std::vector<std::optional<std::string>> scanned_wallets;
  std::optional<std::string> value_error;  // std::invalid_argument
  std::optional<std::string> failure;      // std::runtime_error

  Json status() override { return status_record; }
  Json update_runtime_config(const Json& patch) override {
    calls.push_back("update_runtime_config");
    raise();
    if (!patch.is_object()) throw std::runtime_error("'list' object has no attribute 'items'");
    patches.push_back(patch);
    return status_record;
  }
  Json clear_whale_side_flip_stats() override {
    calls.push_back("clear_whale_side_flip_stats");
    raise();
    return status_record;
  }
  void clear_tracked_wallets() override {
    calls.push_back("clear_tracked_wallets");
    raise();
  }
  void add_manual_wallet(const std::string& wallet) override {
    calls.push_back("add_manual_wallet " + wallet);
    raise();
  }
  platform::Task<void> refresh_manual_wallet_stats() override {
    calls.push_back("refresh_manual_wallet_stats");
    co_return;
  }
  platform::Task<Json> trigger_wallet_discovery_scan() override {
    calls.push_back("trigger_wallet_discovery_scan");
    raise();
    co_return discovery_result;
  }
  platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string> wallet) override {
    calls.push_back("trigger_whale_monitor_scan");
    scanned_wallets.push_back(wallet);
    raise();
    co_return whale_scan_result;
  }
  platform::Task<Json> clear_whale_monitor() override {
    calls.push_back("clear_whale_monitor");
    raise();
    co_return status_record;
  }
  platform::Task<Json> delete_whale_monitor_wallet(std::string wallet) override {
    calls.push_back("delete_whale_monitor_wallet " + wallet);
    raise();
    co_return status_record;
  }

 private:
  void raise() const {
    if (value_error) throw std::invalid_argument(*value_error);
    if (failure) throw std::runtime_error(*failure);
  }
};

// The model vote's double: a probe answers what it was given.
class FakeModelVote : public ModelVoteProbe {
 public:
  Json runtime_config = Json{{"ai_confluence_enabled", true}, {"ai_min_confidence", 0.7}};
  std::vector<Json> overrides_seen;
  std::vector<std::optional<Json>> config_overrides;
  std::vector<AlertEnvelope> envelopes;
  // The next review fails as a review of the real service may (a market
  // that cannot be resolved, say).
  bool fail_next = false;

  platform::Task<Json> get_ai_confluence_status() override {
    co_return Json{{"enabled", true}, {"api_key_configured", false}};
  }
  Json build_probe_config(const Json& overrides) override {
    overrides_seen.push_back(overrides);
    Json config = runtime_config;
    for (const auto& [key, v] : overrides.items()) config[key] = v;
    return config;
  }
  platform::Task<Json> run_ai_confluence_probe(AlertEnvelope envelope, std::optional<Json> config_override) override {
    if (!envelope.alert && !(envelope.raw_text && !envelope.raw_text->empty()))
      throw std::invalid_argument("Either alert or raw_text is required.");
    if (std::exchange(fail_next, false)) throw std::invalid_argument("Could not parse outcome direction from alert text.");
    envelopes.push_back(envelope);
    config_overrides.push_back(config_override);
    Json probe = Json{{"isolated", true}, {"uses_runtime_config_override", config_override.has_value()}};
    co_return Json{{"alert", envelope.alert ? envelope.alert->to_json() : Json(nullptr)},
                   {"details", Json::object()},
                   {"ai_confluence", nullptr},
                   {"probe", probe}};
  }
};

// One answer of the server.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  Json json() const { return parse_json(body); }
  // The error detail of a JSON error answer.
  Json detail() const { return json()["detail"]; }
};

// Headers of one request: the management key unless told otherwise.
struct Call {
  std::string method = "GET";
  std::string path;
  std::optional<std::string> body{};
  std::vector<std::pair<std::string, std::string>> headers = {{"X-API-Key", MANAGEMENT_KEY}};
};

class RoutesTest : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    routes::health::health_testing::reset_release_cache();
    settings.state_path = "data/state.json";
    settings.management_api_key = MANAGEMENT_KEY;
    settings.ziva_meta_host = meta.url("");
    settings.ziva_data_host = data.url("");
    settings.release_feed_url = feed.url("/releases/latest");
    service_ = std::make_shared<RoutedService>(settings, store);
    risk = std::make_shared<GlobalRiskController>(settings, *service_);
    service_->set_risk_controller(risk);
  }
  void TearDown() override {
    stop_server();
    if (service_ && service_->user_ws_manager) platform::run_until_complete(service_->user_ws_manager->stop());
    risk.reset();
    service_.reset();
    ServiceTest::TearDown();
  }

  // The application state with the services built here; runner and model
  // vote are the doubles unless `without_unbuilt` (as in the program today).
  AppState app_state(bool without_unbuilt = false) {
    AppState state;
    state.service = service_;
    state.strategy_runner = without_unbuilt ? nullptr : runner;
    state.state_store = store;
    state.risk_controller = risk;
    state.settings = &settings;
    state.model_vote = without_unbuilt ? nullptr : vote;
    return state;
  }

  // Serves the documentation routes over the installation root, then every
  // other route over `state`, as the assembly includes them.
  void serve(const AppState& state) {
    stop_server();
    platform::net::Router router = docs_routes::router(bundle_root());
    routes::include_routes(router, state, install_root.path());
    server = std::make_unique<platform::net::HttpServer>(std::move(router));
    platform::run_until_complete(server->start());
  }
  void serve() { serve(app_state()); }

  void stop_server() {
    if (!server) return;
    platform::run_until_complete(server->stop());
    server.reset();
  }

  Reply call(const Call& c) {
    platform::net::HttpRequest request;
    request.method = c.method;
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + c.path;
    for (const auto& [k, v] : c.headers) request.headers.add(k, v);
    if (c.body) {
      request.body = *c.body;
      request.headers.add("Content-Type", "application/json");
    }
    request.with_timeout(30.0);
    auto response = platform::run_until_complete(client.request(std::move(request)));
    return Reply{response.status, response.body, response.header("content-type").value_or("")};
  }
  Reply get(const std::string& path) { return call({"GET", path}); }
  Reply post(const std::string& path, std::optional<std::string> body = std::nullopt) {
    return call({"POST", path, std::move(body)});
  }

  // The metadata service knows these markets (by search).
  void serve_markets(const std::vector<Json>& markets) {
    meta.route("GET", "/markets", platform::testing::FakeResponse::json(dump_json(Json(markets))));
  }

  RoutedService& routed() { return *service_; }

  platform::testing::FakeHttpServer meta;
  platform::testing::FakeHttpServer data;
  platform::testing::FakeHttpServer feed;
  platform::testing::TempDir install_root{"quillmoor-install-"};
  std::shared_ptr<RoutedService> service_;
  std::shared_ptr<GlobalRiskController> risk;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeModelVote> vote = std::make_shared<FakeModelVote>();
  std::unique_ptr<platform::net::HttpServer> server;
  platform::net::HttpClient client;
};

}  // namespace quillmoor::app::routes_testing
