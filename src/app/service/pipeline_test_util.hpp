#pragma once
// Test support for the alert pipeline: the service with its seams scripted
// (the model vote, the open positions, the order executor), a position
// limiter, alerts, and a metadata service on loopback whose every request
// moves the test clock on by five seconds, so that a mark made after the
// market's resolution shows in its time; and the live service end to end
// against fake peers.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <stdexcept>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/order_executor.hpp"
#include "app/service/paper_test_util.hpp"
#include "app/service/test_util.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/state/state.hpp"
#include "platform/async_mutex.hpp"
#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/fake_ws_server.hpp"
#include "platform/tasks.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::service_testing {

// The position limit of the risk controller, as the test sets it.
class ScriptedLimiter : public PositionLimiter {
 public:
  bool allow = true;
  std::vector<std::string> asked;
  bool can_open_position(const std::string& strategy_type) override {
    asked.push_back(strategy_type);
    return allow;
  }
};

// The order executor with its answers scripted: each call takes the next
// outcome, an order result or an error to raise (a text raises a plain
// error). Records each request, and whether the gateway's order-book client
// had been dropped since the last call (the call then puts a client back, so
// every drop shows). While `hold` is locked, a call waits for it before it
// answers.
class ScriptedExecutor : public OrderExecutor {
 public:
  using Outcome = std::variant<OrderResult, std::string, std::exception_ptr>;

  explicit ScriptedExecutor(std::shared_ptr<RazezozideExecutor> gateway) : OrderExecutor(gateway, nullptr) {}

  std::deque<Outcome> outcomes;
  std::vector<OrderRequest> requests;
  std::vector<bool> client_dropped;
  std::function<void()> on_call;  // runs at each call, before its outcome
  std::shared_ptr<platform::AsyncMutex> hold = std::make_shared<platform::AsyncMutex>();
  // The shares each order is priced at (as the gateway tells its post), or none.
  std::optional<double> priced_shares;

  platform::Task<OrderResult> execute(OrderRequest request, std::shared_ptr<OrderPost> post = nullptr) override {
    requests.push_back(request);
    if (post && priced_shares) post->priced(*priced_shares);
    if (on_call) on_call();
    client_dropped.push_back(_exec->_client == nullptr);
    _exec->_client = placeholder_client();
    auto held = hold;
    auto waiting = held->scoped_lock();
    co_await std::move(waiting);
    if (outcomes.empty()) throw std::logic_error("no scripted order outcome left");
    Outcome next = std::move(outcomes.front());
    outcomes.pop_front();
    if (auto* error = std::get_if<std::string>(&next)) throw std::runtime_error(*error);
    if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
    co_return std::get<OrderResult>(std::move(next));
  }

  // A client that is never called: it only marks the gateway's slot as filled.
  static std::shared_ptr<clob_client::ClobClient> placeholder_client() {
    return std::make_shared<clob_client::ClobClient>("http://127.0.0.1:1", 137);
  }
};

// An order result of the scripted executor.
inline OrderResult order_result(OrderStatus status, std::optional<std::string> order_id,
                                std::optional<std::string> error = std::nullopt, bool ws_confirmed = false) {
  return OrderResult{.status = status, .order_id = std::move(order_id), .market_slug = "will-it-rain",
                     .outcome = "YES", .side = TradeSide::buy, .error = std::move(error),
                     .raw_response = {{"orderID", "0xabc"}, {"status", "matched"}}, .ws_confirmed = ws_confirmed};
}

// The service with its seams scripted. Unscripted, each seam does what the
// service does.
class ScriptedService : public AlertService {
 public:
  using AlertService::AlertService;

  // The vote: none unless set.
  std::function<std::optional<Json>(const QuillmoorAlert&, const Json& details)> vote;
  struct VoteUpdate {
    Json ai_result;
    ExecutionResult result;
    bool dry_run;
  };
  std::vector<VoteUpdate> vote_updates;

  platform::Task<std::optional<Json>> _maybe_run_ai_confluence(QuillmoorAlert alert, ParsedMarket market,
                                                               Json details, bool record_result = true,
                                                               bool allow_dedupe = true,
                                                               std::optional<Json> config_override = std::nullopt) override {
    if (!vote) {
      auto asking = AlertService::_maybe_run_ai_confluence(std::move(alert), std::move(market), std::move(details),
                                                           record_result, allow_dedupe, std::move(config_override));
      co_return co_await std::move(asking);
    }
    co_return vote(alert, details);
  }
  // Recorded as handed over, then done as the service does it.
  void _update_ai_confluence_execution_result(Json& ai_result, const ExecutionResult& result,
                                              bool dry_run) override {
    vote_updates.push_back({ai_result, result, dry_run});
    AlertService::_update_ai_confluence_execution_result(ai_result, result, dry_run);
  }

  // The open positions: the service's own unless set; raised when
  // positions_failure is set. Records include_paper of each read.
  std::optional<std::vector<Position>> open_positions;
  std::optional<std::string> positions_failure;
  std::vector<bool> position_reads;
  platform::Task<std::vector<Position>> get_open_positions(bool include_paper) override {
    position_reads.push_back(include_paper);
    if (positions_failure) throw std::runtime_error(*positions_failure);
    if (open_positions) co_return *open_positions;
    auto reading = AlertService::get_open_positions(include_paper);
    co_return co_await std::move(reading);
  }
};

// Runs the tasks at once on the loop until every one has ended (the first
// runs to its first wait before the second starts, and so on).
inline void run_together(std::vector<platform::Task<void>> tasks) {
  platform::TaskRegistry registry;
  for (auto& task : tasks) registry.spawn("test", std::move(task));
  EXPECT_TRUE(platform::run_until_complete(registry.wait_all(std::chrono::seconds(30))));
}

// A held position of the paper account or the wallet.
inline Position held_position(std::string slug, std::string outcome, std::optional<std::string> token_id,
                              std::optional<std::string> condition_id = std::nullopt, double size = 10.0,
                              double current_value = 4.0) {
  return Position("0xw", size, 0.4, 4.0, current_value, 0.0, 0.0, 0.4, "Title", std::move(slug), "1", "e",
                  std::move(outcome), std::move(token_id), std::move(condition_id));
}

// The markets the metadata service knows: "will-it-rain" (Yes 0.4 / No
// 0.6) and "pricey" (Yes 0.95 / No 0.05), each of an event.
inline std::vector<Json> pipeline_markets() {
  return {meta_market("will-it-rain", {"Yes", "No"}, {"0.4", "0.6"},
                      Json{{"conditionId", "0xc1"}, {"events", Json::array({{{"slug", "rain-event"}}})}}),
          meta_market("pricey", {"Yes", "No"}, {"0.95", "0.05"}, Json{{"conditionId", "0xc2"}})};
}

class PipelineTest : public PaperTest {
 protected:
  void SetUp() override {
    PaperTest::SetUp();
    auto s = std::make_unique<ScriptedService>(settings, store);
    scripted = s.get();
    service = std::move(s);
    service->set_risk_controller(limiter);
    service->set_telegram_notifier(notifier);
    serve_pipeline_markets(pipeline_markets());
    meta.set_handler([this](const platform::testing::RecordedRequest& r) {
      clock.advance(5);
      std::lock_guard lock(markets_mu_);
      if (r.path == "/markets") return platform::testing::FakeResponse::json(markets_);
      return platform::testing::FakeResponse::json("{}", 404);
    });
  }

  // What the metadata service answers from now on.
  void serve_pipeline_markets(const std::vector<Json>& markets) {
    std::lock_guard lock(markets_mu_);
    markets_ = platform::value::dump_json(Json(markets));
  }

  static QuillmoorAlert buy(std::string source = "webhook", std::optional<std::string> source_id = "s1",
                            std::string slug = "will-it-rain", std::optional<double> usd = 5.0) {
    return QuillmoorAlert::build({.source = std::move(source), .source_id = std::move(source_id),
                                  .market_slug = std::move(slug), .outcome = OutcomeSide("YES"),
                                  .trade_side = TradeSide::buy, .usd_size = usd});
  }
  static QuillmoorAlert sell(std::string source = "webhook", std::optional<std::string> source_id = "s1",
                             double shares = 5.0) {
    return QuillmoorAlert::build({.source = std::move(source), .source_id = std::move(source_id),
                                  .market_slug = "will-it-rain", .outcome = OutcomeSide("YES"),
                                  .trade_side = TradeSide::sell, .share_size = shares});
  }
  // The alert's duplicate key: a sell's is its buy's after "SELL:".
  static std::string key_of(const QuillmoorAlert& a) {
    const std::string key = a.market_slug.value_or("") + ":" + a.outcome.value() + ":" + a.outcome_name.value_or("") +
                            ":" + a.source_id.value_or("");
    return a.trade_side == TradeSide::buy ? key : "SELL:" + key;
  }

  ExecutionResult process(QuillmoorAlert alert) { return run(service->process_alert(std::move(alert))); }

  // The stored time of a duplicate key, or none.
  std::optional<double> marked_at(const std::string& key) const {
    const Json ts = store->_read()["timestamps"];
    if (!ts.contains(key)) return std::nullopt;
    return ts[key].get<double>();
  }
  Json decisions() const { return store->get_meta("decision_log"); }

  // A paper position of 10 shares of will-it-rain YES bought at 0.4.
  void hold_paper_position(const std::string& source = "webhook") {
    Json account = Json::object();
    account["positions"][AlertService::_position_key("will-it-rain", "YES")] =
        Json{{"slug", "will-it-rain"}, {"outcome", "YES"}, {"size", 10.0}, {"avg_price", 0.4},
             {"initial_value", 4.0}, {"current_value", 4.0}, {"cur_price", 0.4}, {"token_id", "will-it-rain-1"},
             {"source", source}};
    account["closed"] = Json::array();
    store->set_meta("paper_trading", account);
  }

  // The warnings of the logger "app.service" (the capture also sees the
  // loggers that earlier tests of the process watched).
  std::vector<std::string> service_warnings() const {
    std::vector<std::string> out;
    for (const auto& l : logs.lines())
      if (l.logger == "app.service" && l.level == 30) out.push_back(l.message);
    return out;
  }

  std::shared_ptr<ScriptedLimiter> limiter = std::make_shared<ScriptedLimiter>();
  std::shared_ptr<testing::FakeNotifier> notifier = std::make_shared<testing::FakeNotifier>();
  testing::NamedLogCapture logs{{"app.service"}};
  ScriptedService* scripted = nullptr;

 private:
  std::mutex markets_mu_;  // the metadata service answers on its own thread
  std::string markets_;
};

// Live mode end to end: the real gateway, order executor and user feed
// against a fake order-book service (one market, "rain-tomorrow", its Yes
// token bid at 0.45 and offered at 0.50), a metadata service that knows it
// and the user channel on loopback.
class LiveEndToEnd : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Named in full: in a unity build a test file compiled before this header
    // can hold names of its own such as CONDITION, which a using-directive
    // would not hide.
    namespace ct = clob_client::testing;
    const std::string YES = ct::YES, NO = ct::NO, CONDITION = ct::CONDITION;
    clob.add_market({.condition_id = CONDITION, .token_ids = {YES, NO}});
    clob.set_book(YES, {{"0.45", "1000"}}, {{"0.50", "1000"}});
    meta.route("GET", "/markets",
               platform::testing::FakeResponse::json(
                   R"([{"slug": "rain-tomorrow", "question": "Rain tomorrow?", "outcomes": "[\"Yes\", \"No\"]",
                        "clobTokenIds": "[\")" + std::string(YES) + R"(\", \")" + NO + R"(\"]", "conditionId": ")" +
                   CONDITION + R"(", "outcomePrices": "[\"0.5\", \"0.5\"]"}])"));
    settings.dry_run = false;
    settings.ziva_host = clob.url();
    settings.ziva_meta_host = meta.url("");
    settings.ziva_ws_host = channel.url("/ws/market");
    settings.ziva_private_key = ct::KEY;
    settings.persist_api_credentials = false;
    settings.fill_timeout_seconds = 30;
    auto creds = clob.issue_creds(ct::ADDRESS);
    set_api_credentials(creds.api_key.get().c_str(), creds.api_secret.get().c_str(),
                        creds.api_passphrase.get().c_str());
    make_service();
  }

  std::size_t lookups_of(const std::string& slug) const {
    std::size_t n = 0;
    for (const auto& r : meta.requests())
      n += (r.path == "/markets" && r.query == "slug=" + slug) || r.path == "/markets/slug/" + slug;
    return n;
  }

  // The order id the peer answered to the first accepted post, if any yet.
  std::optional<std::string> accepted_order_id() const {
    for (const auto& post : clob.requests_to("POST", clob_client::endpoints::POST_ORDER))
      if (post.status == 200) return platform::value::parse_json(post.answer)["orderID"].get<std::string>();
    return std::nullopt;
  }

  // The wallet (a funder is set) as the wallet-data service lists it from
  // now on: `shares` of rain-tomorrow's Yes token bought at 0.5 and now at
  // 0.45 (an empty list for 0); none: the service answers 500.
  void hold(std::optional<double> shares) {
    settings.ziva_funder = FUNDER;
    settings.ziva_data_host = wallet.url("");
    settings.pusd_rpc_endpoints = {wallet.url("")};  // the funder's on-chain balance: never answered
    if (!shares) {
      wallet.route("GET", "/positions", platform::testing::FakeResponse::json(R"({"error": "down"})", 500));
      return;
    }
    Json list = Json::array();
    if (*shares > 0)
      list.push_back(Json{{"proxyWallet", FUNDER}, {"size", *shares}, {"avgPrice", 0.5}, {"initialValue", *shares * 0.5},
                          {"currentValue", *shares * 0.45}, {"curPrice", 0.45}, {"title", "Rain"},
                          {"slug", "rain-tomorrow"}, {"eventId", "1"}, {"eventSlug", "e"}, {"outcome", "Yes"},
                          {"asset", clob_client::testing::YES}, {"conditionId", clob_client::testing::CONDITION}});
    wallet.route("GET", "/positions", platform::testing::FakeResponse::json(platform::value::dump_json(list)));
  }
  // A position of rain-tomorrow's Yes token, as the wallet-data service lists it.
  static Position wallet_position(double shares) {
    return Position(FUNDER, shares, 0.5, shares * 0.5, shares * 0.45, 0.0, 0.0, 0.45, "Rain", "rain-tomorrow", "1",
                    "e", "Yes", std::string(clob_client::testing::YES), clob_client::testing::CONDITION);
  }
  static constexpr char FUNDER[] = "0x00000000000000000000000000000000000f0d0e";

  clob_client::testing::FakeClob clob;
  platform::testing::FakeHttpServer meta;
  platform::testing::FakeWebSocketServer channel;
  platform::testing::FakeHttpServer wallet;
};

}  // namespace quillmoor::app::service_testing
