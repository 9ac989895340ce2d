/*
 * Each test runs the real service against scripted answers. SetUp points the service and the
 * global settings at the peer, scripts the fixed routes and then builds the service; TearDown puts
 * the global address back. A test picks answers with answer_with(), builds an alert and a
 * configuration, and calls review(), whose chat requests end in chat_for(). The two answer maps
 * are the state shared between the test and the peer's handler, so answers must be set before the
 * review that should see them. Afterwards chat_models() reads back which models were asked.
 */
#pragma once
// Model vote tests: the service with one loopback peer standing for the
// metadata service, the order book and the model-routing service (model
// list, chat completions, credits), a manual clock, and a resolved BUY.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/service/test_util.hpp"
#include "app/state/state.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::vote_testing {

using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;
using platform::testing::RecordedRequest;
using platform::value::dump_json;
using platform::value::DumpOptions;
using platform::value::parse_json;

// The slug and the token are written out again inside market_object(), so a change here must be
// made there too.
inline constexpr const char* SLUG = "will-it-rain-in-paris";
inline constexpr const char* TOKEN = "1111";
inline constexpr const char* CHAT_PATH = "/api/v1/chat/completions";
// Start of the manual clock, so a result made before any advance() carries the timestamp
// 1750000000.
inline constexpr double NOW = 1'750'000'000.0;

inline std::string compact(const Json& j) { return dump_json(j, DumpOptions::compact(true)); }

// A model's answer object with `action` and `confidence`, as the engine's
// validation accepts it without web verification.
inline Json model_answer(const std::string& action, double confidence = 0.8) {
  // The base answer supports the buy. Its multiplier of 0.5 stays in place for every action and
  // gives the sizes tests expect of an enforced reduce_size: 10.0 becomes 5.0.
  Json a = parse_json(R"({
    "used_unprovided_facts": false, "risk_level": "low", "risk_flags": ["thin_book"],
    "position_size_multiplier": 0.5,
    "reason": "The order book and the market read back the YES side at the current price.",
    "contract_mapping": "pass", "data_sufficiency": "sufficient", "market_alignment": "support",
    "execution_quality": "pass", "evidence_quality": "high"})");
  a["action"] = action;
  a["confidence"] = confidence;
  // The other fields are moved to agree with the action; any action but these two keeps the
  // supporting values above.
  if (action == "skip") {
    a["market_alignment"] = "contradict";
    a["risk_level"] = "high";
  } else if (action == "reduce_size") {
    a["execution_quality"] = "caution";
    a["risk_level"] = "medium";
  }
  return a;
}

// The answer travels as text inside the reply, so it is encoded twice: once as the message
// content, once with the whole reply.
inline FakeResponse chat_reply(const Json& content) {
  Json message = {{"role", "assistant"}, {"content", compact(content)}};
  Json reply = {{"id", "gen-1"}, {"choices", Json::array({Json{{"index", 0}, {"message", message}}})}};
  return FakeResponse::json(compact(reply));
}

// Outcomes, token ids and prices are strings that themselves hold JSON arrays, matched by
// position: "Yes" goes with token 1111 and price 0.44. The best bid and ask agree with BOOK.
inline Json market_object() {
  return parse_json(R"({
    "id": "5001", "slug": "will-it-rain-in-paris", "question": "Will it rain in Paris on Friday?",
    "conditionId": "0xc0nd", "outcomes": "[\"Yes\", \"No\"]", "clobTokenIds": "[\"1111\", \"2222\"]",
    "outcomePrices": "[\"0.44\", \"0.56\"]", "endDate": "2025-06-22T23:59:00Z", "active": true,
    "closed": false, "acceptingOrders": true, "liquidity": 950.6, "volume": "812345.5",
    "bestBid": 0.43, "bestAsk": 0.45, "orderMinSize": 5, "orderPriceMinTickSize": 0.01,
    "tags": [{"id": "7", "label": "Weather"}]})");
}

inline constexpr const char* BOOK = R"({"bids":[{"price":"0.43","size":"310"}],"asks":[{"price":"0.45","size":"150"}],)"
                                    R"("min_order_size":"5","tick_size":"0.01"})";

class VoteFixture : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Read before the overwrite below, so that TearDown can restore it and later tests do not
    // inherit this peer's address.
    old_global_base_ = app::settings().openrouter_base_url;
    settings.ziva_meta_host = peer.url("");
    settings.ziva_host = peer.url("");
    settings.openrouter_base_url = peer.url("");
    app::settings().openrouter_base_url = peer.url("");
    settings.ai_openrouter_api_key = "sk-or-test";
    peer.route("GET", "/book", FakeResponse::json(BOOK));
    peer.route("GET", "/markets", FakeResponse::json(compact(Json::array({market_object()}))));
    peer.route("GET", "/api/v1/models",
               FakeResponse::json(R"({"data":[{"id":"m/a"},{"id":"m/b"},{"id":"m/c"},{"id":"m/d"},{"id":"m/e"}]})"));
    // Chat answers depend on the model named in the request body, so they come from a handler and
    // not from a fixed route.
    peer.set_handler([this](const RecordedRequest& r) { return chat_for(r); });
    make_service();
  }
  void TearDown() override {
    ServiceTest::TearDown();
    app::settings().openrouter_base_url = old_global_base_;
  }

  // Each model's answer (an action, or a response of its own); "allow" unset.
  void answer_with(const std::string& model, const std::string& action) {
    std::lock_guard lock(mu_);
    // chat_for() looks for a whole response first, so an earlier one, such as a 503, would hide
    // the new action if it stayed.
    responses_.erase(model);
    actions_[model] = action;
  }
  void answer_with(const std::string& model, FakeResponse response) {
    std::lock_guard lock(mu_);
    responses_[model] = std::move(response);
  }

  // The runtime configuration with the vote on and `patch` applied.
  Json config(const Json& patch = Json::object()) const {
    // An override replaces the whole configuration, so it starts from the full runtime one. The
    // patch goes in last and replaces top-level values entirely: a patched model list drops all
    // five slots set here.
    Json c = service->get_runtime_config();
    c["ai_confluence_enabled"] = true;
    c["ai_confluence_models"] = Json::array({"m/a", "m/b", "", "", ""});
    c["ai_min_allow_votes"] = 2;
    c["ai_min_confidence"] = 0.5;
    for (const auto& [k, v] : patch.items()) c[k] = v;
    return c;
  }

  QuillmoorAlert alert(double usd_size = 10.0, const char* side = "BUY") const {
    return QuillmoorAlert::from_json({{"source", "webhook"}, {"market_slug", SLUG}, {"outcome", "YES"},
                                      {"trade_side", side}, {"usd_size", usd_size}, {"share_size", 5}});
  }
  static ParsedMarket market() {
    return ParsedMarket::from_json({{"slug", SLUG},
                                    {"question", "Will it rain in Paris on Friday?"},
                                    {"token_id", TOKEN},
                                    {"condition_id", "0xc0nd"},
                                    {"outcome", "YES"},
                                    {"outcome_name", "Yes"}});
  }

  // Empty when no review took place; an error from the review passes through to the test. The
  // configuration is always handed over as an override, so the switch in force has to be tested by
  // calling the service directly.
  std::optional<Json> review(const QuillmoorAlert& a, const Json& cfg, bool record = true, bool dedupe = true) {
    const Json details = service->_build_alert_details(a, market(), true);
    return platform::run_until_complete(service->_maybe_run_ai_confluence(a, market(), details, record, dedupe, cfg));
  }

  // One entry per chat request, so a model asked twice appears twice.
  std::vector<std::string> chat_models() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests())
      if (r.path == CHAT_PATH) out.push_back(parse_json(r.body).value("model", ""));
    return out;
  }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : peer.requests()) n += r.path == path;
    return n;
  }

  // The override is built from the clock, which therefore has to be declared first.
  platform::testing::ManualClock clock{NOW};
  platform::testing::ClockOverride over{clock};
  FakeHttpServer peer;

 private:
  FakeResponse chat_for(const RecordedRequest& r) {
    if (r.path != CHAT_PATH) return FakeResponse::text("unscripted", 404);
    const std::string model = parse_json(r.body).value("model", "");
    std::lock_guard lock(mu_);
    // A whole response wins over an action, and a model with neither answers "allow" at confidence
    // 0.8. The result is copied out while the lock is held.
    if (auto it = responses_.find(model); it != responses_.end()) return it->second;
    auto it = actions_.find(model);
    return chat_reply(model_answer(it == actions_.end() ? "allow" : it->second));
  }

  // Guards both maps, since votes are asked at once and the handler may run while a test changes
  // an answer.
  std::mutex mu_;
  std::map<std::string, std::string> actions_;
  std::map<std::string, FakeResponse> responses_;
  std::string old_global_base_;
};

}  // namespace quillmoor::app::vote_testing
