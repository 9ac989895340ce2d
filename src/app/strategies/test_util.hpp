#pragma once
// Test fakes of the two strategies as the runner drives them: each records
// the calls it gets in a journal shared with the test, runs until stopped or
// cancelled (or fails when told to), and can be told to lack operations.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/state/state.hpp"
#include "app/strategies/base.hpp"
#include "platform/loop.hpp"

namespace quillmoor::app::strategies::testing {

using Journal = std::vector<std::string>;

// What both fakes share: the journal, the operations they lack, a failure
// for run() and the status they answer.
template <class Face>
class FakeStrategy : public Face {
 public:
  FakeStrategy(Settings& settings, AlertServiceInterface& service, std::shared_ptr<Journal> journal, std::string name)
      : Face(settings, service), journal(std::move(journal)), name(std::move(name)) {}

  std::shared_ptr<Journal> journal;
  std::string name;
  std::set<StrategyOperation> lacking;
  std::optional<std::string> run_failure;  // run() raises it after its first pause
  Json status_answer = Json::object();
  // Runs at each call, with the call's name (a test reads there what the
  // caller has done so far).
  std::function<void(const std::string&)> on_call;

  bool offers(StrategyOperation operation) const override { return !lacking.count(operation); }
  platform::Task<void> run() override {
    this->running = true;
    note("run");
    while (this->running) {
      auto pausing = platform::sleep_seconds(1.0);
      co_await std::move(pausing);
      if (run_failure) throw std::runtime_error(*run_failure);
    }
  }
  void stop() override {
    this->running = false;
    note("stop");
  }
  platform::Task<void> close() override {
    note("close");
    co_return;
  }
  Json get_status() override { return status_answer; }

 protected:
  void note(const std::string& call) {
    journal->push_back(name + "." + call);
    if (on_call) on_call(call);
  }
};

class FakeCopyStrategy : public FakeStrategy<CopyTradingStrategyInterface> {
 public:
  FakeCopyStrategy(Settings& settings, AlertServiceInterface& service, std::shared_ptr<Journal> journal)
      : FakeStrategy(settings, service, std::move(journal), "copy") {}

  // The answers of the commands; the wallets they were given.
  Json scan_answer = Json{{"ok", true}, {"last_discovery_wallet_scan_at", 1700000000}};
  Json monitor_scan_answer = Json{{"ok", true}, {"last_scan_at", 1700000000}};
  std::vector<std::optional<std::string>> monitor_scan_wallets;
  std::vector<std::string> deleted_wallets;

  void clear_mirror_exit_tracking() override { note("clear_mirror_exit_tracking"); }
  void reset_state_on_mode_switch() override {
    note("reset_state_on_mode_switch");
    _clear_copy_trading_state_for_mode_switch(*StrategyStateStore::open(COPY_TRADING_STATE));
    _clear_whale_monitor_state_for_mode_switch(*StrategyStateStore::open(WHALE_MONITOR_STATE));
  }
  platform::Task<Json> trigger_wallet_discovery_scan() override {
    note("trigger_wallet_discovery_scan");
    co_return scan_answer;
  }
  platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string> wallet) override {
    note("trigger_whale_monitor_scan");
    monitor_scan_wallets.push_back(std::move(wallet));
    co_return monitor_scan_answer;
  }
  platform::Task<Json> clear_whale_monitor() override {
    note("clear_whale_monitor");
    co_return status_answer;
  }
  platform::Task<Json> delete_whale_monitor_record(std::string wallet) override {
    note("delete_whale_monitor_record");
    deleted_wallets.push_back(std::move(wallet));
    co_return status_answer;
  }
  platform::Task<Json> refresh_manual_wallet_stats() override {
    note("refresh_manual_wallet_stats");
    co_return Json{{"ok", true}};
  }
};

class FakeWhaleStrategy : public FakeStrategy<WhaleTradingStrategyInterface> {
 public:
  FakeWhaleStrategy(Settings& settings, AlertServiceInterface& service, std::shared_ptr<Journal> journal)
      : FakeStrategy(settings, service, std::move(journal), "whale") {}

  void clear_mirror_exit_tracking() override { note("clear_mirror_exit_tracking"); }
  void reset_state_on_mode_switch() override {
    note("reset_state_on_mode_switch");
    _clear_whale_trading_state_for_mode_switch(*StrategyStateStore::open(WHALE_TRADING_STATE));
    _clear_whale_monitor_state_for_mode_switch(*StrategyStateStore::open(WHALE_MONITOR_STATE));
  }
  void clear_pending_side_flips() override {
    note("clear_pending_side_flips");
    StrategyStateStore::open(WHALE_TRADING_STATE)->set_meta("whale_pending_side_flips", Json::object());
  }
};

// A strategy of the base alone, for the base's helpers.
class PlainStrategy : public BaseStrategy {
 public:
  using BaseStrategy::BaseStrategy;
  platform::Task<void> run() override { co_return; }
  void stop() override { running = false; }
  Json get_status() override { return Json::object(); }
};

}  // namespace quillmoor::app::strategies::testing
