#pragma once
// Test support for the Telegram bot: small fakes of the alert service and the
// strategy runner, and a fixture with a fake Bot API on 127.0.0.1, a state
// store, a manual clock and a log capture that fails any test whose log shows
// the bot token.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/models.hpp"
#include "app/state/state.hpp"
#include "app/telegram/telegram.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::telegram_testing {

using platform::testing::FakeResponse;
using platform::testing::RecordedRequest;
using Texts = std::vector<std::string>;
constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;
constexpr char TOKEN[] = "123456:SENTINEL-bot-token";

class FakeService : public TelegramServiceView {
 public:
  explicit FakeService(std::shared_ptr<StateStore> store) : store_(std::move(store)) {}

  StateStore& state() override { return *store_; }
  platform::Task<ExecutionResult> process(AlertEnvelope envelope) override {
    alerts.push_back(envelope.raw_text.value_or("<none>"));
    if (process_failure) throw std::invalid_argument(*process_failure);
    co_return result;
  }
  platform::Task<Json> portfolio_status() override {
    ++snapshots;
    co_return snapshot;
  }

  Texts alerts;  // the raw text of each process() call, in call order
  std::optional<std::string> process_failure;
  ExecutionResult result;
  Json snapshot = Json::object();
  int snapshots = 0;

 private:
  std::shared_ptr<StateStore> store_;
};

// A runner whose status is `status`; an update merges the patch into it,
// refusing a stop-loss percentage outside 0 to 100 as the real one does, and
// every change while `not_saved` holds the state's refusal.
class FakeRunner : public TelegramRunnerView {
 public:
  Json status() override { return status_map; }
  Json update_runtime_config(const Json& patch) override {
    if (not_saved) throw ChangeNotSaved(*not_saved);
    if (auto pct = patch.find("hard_stop_loss_pct"); pct != patch.end() && !(*pct > 0 && *pct < 100))
      throw std::invalid_argument("hard_stop_loss_pct must be greater than 0 and less than 100.");
    patches.push_back(patch);
    for (const auto& [key, v] : patch.items()) status_map[key] = v;
    return status_map;
  }
  platform::Task<Json> trigger_wallet_discovery_scan() override {
    scans.push_back("discovery");
    co_return Json{{"ok", true}};
  }
  platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string> wallet) override {
    scans.push_back("monitor:" + wallet.value_or("<none>"));
    co_return Json{{"ok", true}};
  }

  Json status_map = Json::object();
  std::vector<Json> patches;
  Texts scans;
  std::optional<std::string> not_saved;
};

class TelegramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = StateStore::open(dir.path() / "data" / "state.json");
    service = std::make_shared<FakeService>(store);
    runner = std::make_shared<FakeRunner>();
    settings.telegram_bot_token = TOKEN;
    settings.telegram_allowed_chat_ids = {"42"};
    settings.telegram_api_base_url = bot.url("");
    bot.route("POST", path("setMyCommands"), FakeResponse::json(R"({"ok": true, "result": true})"));
    bot.route("POST", path("sendMessage"), FakeResponse::json(R"({"ok": true})"));
  }
  void TearDown() override {
    if (poller) {
      poller->stop();
      auto waiting = tasks.wait_all(std::chrono::seconds(5));
      EXPECT_TRUE(platform::run_until_complete(std::move(waiting)));
    }
    platform::run_until_complete(StateStore::close_all());
    for (const auto& line : logs.lines())
      EXPECT_EQ(line.message.find("SENTINEL-bot-token"), std::string::npos) << line.logger << ": " << line.message;
  }

  static std::string path(const std::string& method) { return std::string("/bot") + TOKEN + "/" + method; }

  TelegramPoller& make_poller(bool with_runner = true) {
    poller = std::make_shared<TelegramPoller>(settings, service, with_runner ? runner : nullptr);
    return *poller;
  }

  // Runs a call of the poller to its end on the loop.
  template <class T>
  T run(platform::Task<T> task) {
    return platform::run_until_complete(std::move(task));
  }

  // Starts the poller's loop as a task.
  void start() {
    if (!poller) make_poller();
    tasks.spawn("telegram_poller", poller->run());
  }
  // Runs the loop until `done` holds, ending every sleep of the poller as it
  // starts (moving the clock on by its length). False after 10 s.
  bool drive_until(std::function<bool()> done) {
    auto driving = platform::testing::run_sleeps_until(clock, std::move(done));
    return platform::run_until_complete(std::move(driving));
  }
  bool poll_ended() const { return tasks.size() == 0; }

  // The bot's own log lines at `level`.
  Texts telegram_lines(int level) const {
    Texts out;
    for (const auto& l : logs.lines())
      if (l.logger == "app.telegram" && l.level == level) out.push_back(l.message);
    return out;
  }
  // The requests of one Bot API method, in order.
  std::vector<RecordedRequest> requests_of(const std::string& method) const {
    std::vector<RecordedRequest> out;
    for (auto& r : bot.requests())
      if (r.path == path(method)) out.push_back(r);
    return out;
  }
  // The (chat_id, text) of each sendMessage, in order.
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& r : requests_of("sendMessage")) {
      const Json body = platform::value::parse_json(r.body);
      out.emplace_back(body.value("chat_id", "<none>"), body.value("text", "<none>"));
    }
    return out;
  }

  platform::testing::TempDir dir{"quillmoor-telegram-"};
  platform::testing::FakeHttpServer bot;
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride clock_override{clock};
  testing::NamedLogCapture logs{{"app.telegram", "platform.net.http", "platform.tasks"}};
  Settings settings;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<FakeService> service;
  std::shared_ptr<FakeRunner> runner;
  std::shared_ptr<TelegramPoller> poller;
  platform::TaskRegistry tasks;
};

}  // namespace quillmoor::app::telegram_testing
