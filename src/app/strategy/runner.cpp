// StrategyRunner: construction, run, stop and close.
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "app/state/state.hpp"
#include "app/strategy/internal.hpp"
#include "app/strategy/strategy.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"

namespace quillmoor::app {

namespace asio = boost::asio;
namespace si = strategy_internal;

namespace {

// What the strategy tasks of one run() report to it: how many have ended,
// the first error, whether one was cancelled; the timer of the waiting run().
struct RunOutcome {
  // Counts every ending, whether normal, failed or cancelled; run() compares it with the number of
  // tasks it started.
  std::size_t ended = 0;
  std::exception_ptr error;
  bool cancelled = false;
  // Null once run() has stopped waiting, so a task that ends later has no timer to wake.
  std::shared_ptr<asio::steady_timer> wake;
};

// Runs one strategy and reports how it ended. The task holds the strategy,
// so it stays alive until the task ends.
platform::Task<void> watched_strategy(std::shared_ptr<strategies::BaseStrategy> strategy,
                                      std::shared_ptr<RunOutcome> outcome) {
  // Nothing escapes from here: the outcome is how run() learns of an error, and a cancellation is
  // kept apart from a failure.
  try {
    auto running = strategy->run();
    co_await std::move(running);
  } catch (...) {
    auto error = std::current_exception();
    if (platform::is_cancellation(error))
      outcome->cancelled = true;
    else if (!outcome->error)
      outcome->error = error;
  }
  // Counted before the wake-up, so that run() finds the new number when it resumes.
  ++outcome->ended;
  if (outcome->wake) outcome->wake->cancel();
}

}  // namespace

// Either strategy may be null; the other methods test for it.
StrategyRunner::StrategyRunner(Settings& settings, AlertServiceInterface& service,
                               std::shared_ptr<strategies::CopyTradingStrategyInterface> copy,
                               std::shared_ptr<strategies::WhaleTradingStrategyInterface> whale)
    : settings(settings), service(service), _copy(std::move(copy)), _whale(std::move(whale)) {}

StrategyRunner::~StrategyRunner() = default;

// The pointers are borrowed from the runner. The order, copy before whale, is also the order in
// which stop() and close() go through them.
std::vector<std::pair<std::string, strategies::BaseStrategy*>> StrategyRunner::strategies() const {
  std::vector<std::pair<std::string, strategies::BaseStrategy*>> held;
  if (_copy) held.emplace_back("copy", _copy.get());
  if (_whale) held.emplace_back("whale", _whale.get());
  return held;
}

void StrategyRunner::set_telegram_notifier(std::shared_ptr<TelegramNotifier> notifier) { (void)notifier; }

// Starts a task for each strategy held and waits until all have ended, one has failed or been
// cancelled, or run() itself is cancelled.
platform::Task<void> StrategyRunner::run() {
  running = true;
  si::log().info("Strategy Orchestrator started. Running sub-strategies...");
  auto outcome = std::make_shared<RunOutcome>();
  // Serves as a signal, not a clock: it never expires by itself, and a task that ends cancels it
  // to wake the loop.
  outcome->wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
  _tasks = std::make_unique<platform::TaskRegistry>();
  std::size_t started = 0;
  // A null strategy is not counted. With none held, started stays 0 and run() returns without
  // waiting.
  auto start = [&](const char* key, std::shared_ptr<strategies::BaseStrategy> strategy) {
    if (!strategy) return;
    _tasks->spawn(std::string("strategy_") + key, watched_strategy(std::move(strategy), outcome));
    ++started;
  };
  start("copy", _copy);
  start("whale", _whale);

  bool cancelled = false;
  try {
    // One normal ending is not enough: with two started and one ended, 1 < 2 holds and the loop
    // waits again.
    while (outcome->ended < started && !outcome->error && !outcome->cancelled) {
      outcome->wake->expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      // Cancelling the timer completes the wait with an error code. Redirected into ec, a wake-up
      // does not become an exception.
      auto waiting = outcome->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waiting);
      // A cancellation of run() itself wakes the timer too.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        _tasks->cancel_all();
        cancelled = true;
        break;
      }
    }
  } catch (...) {
    // This path leaves by rethrowing, so the flag must be lowered here as well.
    running = false;
    if (platform::is_cancellation(std::current_exception())) {
      _tasks->cancel_all();
      si::log().debug("Strategy Orchestrator task was cancelled");
    }
    throw;
  }
  // Tasks that are still unwinding share the outcome and would otherwise cancel a timer that has
  // no waiter.
  outcome->wake.reset();
  running = false;
  // A cancellation of run() outranks everything; a strategy's cancellation counts only if no
  // strategy failed.
  if (cancelled || (outcome->cancelled && !outcome->error)) {
    si::log().debug("Strategy Orchestrator task was cancelled");
    // Asio's usual code for a cancelled operation.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
}

// Also works before the first run(), when there is no task registry yet.
void StrategyRunner::stop() {
  running = false;
  for (const auto& [key, strategy] : strategies()) strategy->stop();
  if (_tasks) _tasks->cancel_all();
}

// Stops everything first, then closes the strategies one after the other.
platform::Task<void> StrategyRunner::close() {
  stop();
  for (const auto& [key, strategy] : strategies()) {
    auto closing = strategy->close();
    co_await std::move(closing);
  }
}

std::vector<std::string> StrategyRunner::task_names() const {
  return _tasks ? _tasks->names() : std::vector<std::string>{};
}

// Opened on first use and kept, so the commands reach the store even without a copy strategy. The
// runner shares ownership, which keeps the reference valid.
StateStore& StrategyRunner::_copy_state() {
  if (!_copy_store) _copy_store = StrategyStateStore::open(strategies::COPY_TRADING_STATE);
  return *_copy_store;
}

}  // namespace quillmoor::app
