// CopyTradingStrategy: the main loop, stop, the decision log and the reset of
// the last close signal.
#include <exception>
#include <string>
#include <utility>

#include "app/config.hpp"
#include "app/dependencies.hpp"
#include "app/service_interfaces.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/loop.hpp"

namespace quillmoor::app::strategies {

using platform::Task;

namespace {

// Runs the copy strategy as one coroutine that reads the configuration anew on every turn, so a
// changed switch takes effect at the next one. A turn with a switch on runs the chosen steps in
// order and then pauses for the configured interval; a turn with none takes the fixed idle pause.
// The running flag links stop() to the loop, and a pass under way is not cut short by it.
constexpr double IDLE_PAUSE = 5.0;
constexpr double DEFAULT_POLL_INTERVAL = 20.0;
// A pass never follows the last one at once: the web server and the risk
// monitor share the loop. A shorter interval, or none, pauses this long.
constexpr double SHORTEST_POLL_INTERVAL = 1.0;

}  // namespace

Task<void> CopyTradingStrategy::run() {
  running = true;
  copy_internal::copy_log().info("CopyTradingStrategy started.");
  while (running) {
    const Json config = service.get_runtime_config();
    const bool copying = copy_internal::config_flag(config, "copy_enabled", false);
    const bool mirroring = copy_internal::config_flag(config, "mirror_copy_closes", false);
    const bool monitoring = copy_internal::config_flag(config, "whale_monitor_enabled", false);
    if (!copying && !mirroring && !monitoring) {
      auto idling = _sleep_interruptible(IDLE_PAUSE);
      co_await std::move(idling);
      continue;
    }
    try {
      if (copying) {
        auto scanning = _scan_wallets(config);
        co_await std::move(scanning);
        auto discovering = _maybe_run_discovery(config);
        co_await std::move(discovering);
      }
      if (mirroring) {
        auto exiting = _run_mirror_exit_scan(config);
        co_await std::move(exiting);
      }
      if (monitoring) {
        auto watching = _maybe_run_whale_monitor(config);
        co_await std::move(watching);
      }
    } catch (...) {
      // An error skips the remaining steps of this pass but not the pause below. A cancellation
      // must leave the coroutine, or the loop would go on after its task was cancelled.
      const std::exception_ptr error = std::current_exception();
      if (platform::is_cancellation(error)) throw;
      copy_internal::copy_log().exception("Wallet watcher failed: {}", dependencies::_error_text(error));
    }
    // The interval read at the start of this pass: 7.5 pauses 7.5 seconds, while 0 or -3 is raised
    // to 1.
    const double interval = copy_internal::config_float(config, "wallet_poll_interval_seconds", DEFAULT_POLL_INTERVAL);
    auto pausing = _sleep_interruptible(interval_at_least(interval, SHORTEST_POLL_INTERVAL));
    co_await std::move(pausing);
  }
}

void CopyTradingStrategy::stop() { running = false; }

void CopyTradingStrategy::clear_mirror_exit_tracking() { _last_close_signal = nullptr; }

void CopyTradingStrategy::_log_decision(const Json& entry) { service.record_decision(entry); }

}  // namespace quillmoor::app::strategies
