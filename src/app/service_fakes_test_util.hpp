#pragma once
// Test fakes of the services the shared helpers call: a market gateway, a
// Telegram notifier and an alert service, each scripted and recording.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"

namespace quillmoor::app::testing {

class FakeGateway : public MarketGateway {
 public:
  std::vector<Position> positions;
  std::optional<std::string> failure;  // raised by get_positions when set
  int calls = 0;

  platform::Task<std::vector<Position>> get_positions() override {
    ++calls;
    if (failure) throw std::runtime_error(*failure);
    co_return positions;
  }
};

class FakeNotifier : public TelegramNotifier {
 public:
  std::vector<std::string> sent;
  std::optional<std::string> failure;  // raised by the next sends when set

  platform::Task<void> send_message(std::string text) override {
    if (failure) throw std::runtime_error(*failure);
    sent.push_back(std::move(text));
    co_return;
  }
};

class FakeAlertService : public AlertServiceInterface {
 public:
  explicit FakeAlertService(std::shared_ptr<StateStore> store = nullptr) : store_(std::move(store)) {}

  FakeGateway gateway;
  FakeNotifier* notifier = nullptr;
  bool dry_run = true;
  Json runtime_config = Json::object();
  std::optional<double> balance;
  std::optional<std::string> balance_failure;
  std::vector<Position> paper_positions;
  std::vector<bool> open_position_requests;  // include_paper of each call

  MarketGateway& market_gateway() override { return gateway; }
  StateStore& state_store() override {
    if (!store_) throw std::logic_error("no state store");
    return *store_;
  }
  TelegramNotifier* telegram_notifier() override { return notifier; }
  bool is_dry_run() const override { return dry_run; }
  Json get_runtime_config() const override { return runtime_config; }

  platform::Task<std::optional<double>> get_available_trading_balance() override {
    if (balance_failure) throw std::runtime_error(*balance_failure);
    co_return balance;
  }
  platform::Task<std::vector<Position>> get_open_positions(bool include_paper) override {
    open_position_requests.push_back(include_paper);
    if (include_paper) co_return paper_positions;
    co_return co_await gateway.get_positions();
  }

 private:
  std::shared_ptr<StateStore> store_;
};

}  // namespace quillmoor::app::testing
