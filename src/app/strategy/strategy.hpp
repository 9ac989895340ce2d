#pragma once
// The strategy runner: the one owner of the trading strategies (copy first,
// then whale). It runs each as a task of its own and stops and closes them
// (runner.cpp); reports them, their decision logs and the effective runtime
// configuration in one status record (status.cpp); passes the dashboard's
// wallet and whale-monitor commands on to the copy strategy (commands.cpp);
// checks, stores and applies runtime-configuration patches (runtime_config.cpp)
// and resets the trading state on a switch between paper and live trading
// (mode_reset.cpp). The four key sets are in key_sets.cpp.
//
// The routes reach it as StrategyRunnerControl (app/dependencies.hpp), the
// lifespan as StrategyRunnerService (app/main/main.hpp). A strategy the
// runner does not hold is passed over; each operation then takes its
// fallback (an empty status, a refusal, the runner's own status), and the
// paper/live reset still clears that strategy's stores. Everything runs on
// the event loop; status, updates, the reset and the clearing never wait.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/dependencies.hpp"
#include "app/main/main.hpp"
#include "app/strategies/base.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::platform {
class TaskRegistry;
}

namespace quillmoor::app {

class StrategyStateStore;

class StrategyRunner final : public StrategyRunnerControl, public StrategyRunnerService {
 public:
  using Json = platform::value::Json;

  // ---- key sets (key_sets.cpp) ----

  // The keys a patch may set (99); any other key is dropped with a warning.
  static const std::unordered_set<std::string>& VALID_CONFIG_KEYS();
  // Keys whose value is a list of texts (7); a text value is split at commas.
  static const std::unordered_set<std::string>& LIST_CONFIG_KEYS();
  // Keys whose value is a number (62).
  static const std::unordered_set<std::string>& NUMERIC_CONFIG_KEYS();
  // The configuration keys the status reports, in order (76).
  static const std::vector<std::string>& STATUS_CONFIG_KEYS();
  // The most wallets the manual list holds: a patch carrying more, or an
  // addition past it, is refused. Every followed wallet costs each copy pass
  // a request and each status build its rows.
  static constexpr std::size_t MAX_MANUAL_WALLETS = 1000;

  // ---- lifecycle (runner.cpp) ----

  // Stores settings and service (neither owned); owns the strategies given
  // (none: not held). Starts nothing.
  StrategyRunner(Settings& settings, AlertServiceInterface& service,
                 std::shared_ptr<strategies::CopyTradingStrategyInterface> copy = nullptr,
                 std::shared_ptr<strategies::WhaleTradingStrategyInterface> whale = nullptr);
  ~StrategyRunner() override;
  StrategyRunner(const StrategyRunner&) = delete;
  StrategyRunner& operator=(const StrategyRunner&) = delete;

  // The strategies held, by key ("copy", then "whale"), in that order.
  std::vector<std::pair<std::string, strategies::BaseStrategy*>> strategies() const;

  // Does nothing: the strategies reach the notifier through the service.
  void set_telegram_notifier(std::shared_ptr<TelegramNotifier> notifier) override;
  // Always true.
  bool enabled() const { return true; }
  // Runs each strategy's run() as the task "strategy_<key>" and waits for
  // them: it ends when all have ended, with the error of the first that
  // fails (the other runs on), or by cancellation when a strategy task is
  // cancelled; its own cancellation cancels both tasks. `running` is true
  // meanwhile and false however it ends.
  platform::Task<void> run() override;
  // Clears `running`, stops each strategy in order, and requests the
  // cancellation of the strategy tasks still running; never waits.
  void stop() override;
  // stop(), then each strategy's close(), one after the other.
  platform::Task<void> close() override;
  // The names of the strategy tasks still running, in start order.
  std::vector<std::string> task_names() const;

  // ---- status (status.cpp) ----

  // The 112 keys: the runner's own and the strategies' figures, the decision
  // logs, the dust cleaner's, the configuration keys of STATUS_CONFIG_KEYS
  // and the tracked wallets. Stores the side-flip statistics once.
  Json status() override;

  // ---- runtime configuration (runtime_config.cpp) ----

  // The patch as applied: valid keys only, in patch order, each converted to
  // its key's type (a numeric key's null or "" dropped; a list key's text
  // split at commas, a list key's list flat and of texts, tracked_wallets
  // included; the manual wallets trimmed, lower-cased, valid, once and at
  // most MAX_MANUAL_WALLETS), checked against the settings' limits and rules
  // on a copy of `settings` merged with it. std::invalid_argument names what is refused;
  // a patch that is no object raises std::runtime_error. Changes nothing.
  static Json _sanitize_config_patch(const Json& patch, const Settings& settings);
  // One valid key's value as a patch takes it, held to the key's own limits
  // but not to the rules between keys: none for a number key's null or ""
  // (the value in force stays). Throws SettingsError naming the key. The
  // start takes each stored key through this.
  static std::optional<Json> _sanitize_config_value(const std::string& key, const Json& value);
  // Sanitises; stores the model-routing key (a key file that
  // cannot be written refuses the change too); lays the patch over the
  // service's configuration, applies the side effects (paper balance, mirror
  // switches, copy switch, manual wallets), stores the result under
  // "runtime_config" without wallet lists and secrets, resets the trading
  // state when the mode changes (before the settings take the new values),
  // assigns the settings and answers status(). A refusal changes nothing.
  Json update_runtime_config(const Json& patch) override;

  // ---- paper/live reset and side flips (mode_reset.cpp) ----

  // The service's reset, the copy strategy's (else its stores), the whale
  // strategy's (else its stores), then one info line.
  void _reset_state_on_mode_switch();
  // Default side-flip statistics, no pending side flips; answers status().
  Json clear_whale_side_flip_stats() override;

  // ---- commands (commands.cpp) ----

  platform::Task<Json> trigger_wallet_discovery_scan() override;
  void clear_tracked_wallets() override;
  void add_manual_wallet(const std::string& wallet) override;
  platform::Task<void> refresh_manual_wallet_stats() override;
  platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string> wallet) override;
  platform::Task<Json> clear_whale_monitor() override;
  platform::Task<Json> delete_whale_monitor_wallet(std::string wallet) override;

  Settings& settings;
  AlertServiceInterface& service;
  bool running = false;

 private:
  // The copy strategy's store ("copy_trading"), opened on first use.
  StateStore& _copy_state();
  // The copy strategy when held and offering `operation`, else null.
  strategies::CopyTradingStrategyInterface* _copy_offering(strategies::StrategyOperation operation) const;

  std::shared_ptr<strategies::CopyTradingStrategyInterface> _copy;
  std::shared_ptr<strategies::WhaleTradingStrategyInterface> _whale;
  std::shared_ptr<StrategyStateStore> _copy_store;
  // The strategy tasks of the last run(); none before the first.
  std::unique_ptr<platform::TaskRegistry> _tasks;
};

}  // namespace quillmoor::app
