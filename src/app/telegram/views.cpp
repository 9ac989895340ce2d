// TelegramPoller: the poller over the application's alert service and strategy runner.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/dependencies.hpp"
#include "app/service/service.hpp"
#include "app/telegram/telegram.hpp"

namespace quillmoor::app {

namespace {

// Forwards the poller's calls to the AlertService it was built on. It holds a plain reference and
// owns nothing, so the service must outlive every poller that keeps this view.
class AlertServiceView final : public TelegramServiceView {
 public:
  explicit AlertServiceView(AlertService& service) : service_(service) {}
  StateStore& state() override { return service_.state_store(); }
  platform::Task<ExecutionResult> process(AlertEnvelope envelope) override {
    // The service's task is built in a named local and awaited in a second step, so no argument
    // temporary lives inside the co_await expression; the other forwarding coroutines here do the
    // same.
    auto processing = service_.process(std::move(envelope));
    co_return co_await std::move(processing);
  }
  platform::Task<Json> portfolio_status() override {
    auto reading = service_.portfolio_status();
    co_return co_await std::move(reading);
  }

 private:
  AlertService& service_;
};

// Same forwarding for the strategy runner, again by reference: the runner must outlive the view.
// What the runner throws passes through unchanged to the poller.
class RunnerView final : public TelegramRunnerView {
 public:
  explicit RunnerView(StrategyRunnerControl& runner) : runner_(runner) {}
  Json status() override { return runner_.status(); }
  Json update_runtime_config(const Json& patch) override { return runner_.update_runtime_config(patch); }
  platform::Task<Json> trigger_wallet_discovery_scan() override {
    auto scanning = runner_.trigger_wallet_discovery_scan();
    co_return co_await std::move(scanning);
  }
  platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string> wallet) override {
    auto scanning = runner_.trigger_whale_monitor_scan(std::move(wallet));
    co_return co_await std::move(scanning);
  }

 private:
  StrategyRunnerControl& runner_;
};

}  // namespace

std::shared_ptr<TelegramPoller> make_telegram_poller(Settings& settings, AlertService& service,
                                                     StrategyRunnerControl* strategy) {
  // Stays null when no strategy is given, and the poller then receives a null runner view rather
  // than a view over nothing.
  std::shared_ptr<TelegramRunnerView> runner;
  if (strategy) runner = std::make_shared<RunnerView>(*strategy);
  return std::make_shared<TelegramPoller>(settings, std::make_shared<AlertServiceView>(service), std::move(runner));
}

}  // namespace quillmoor::app
