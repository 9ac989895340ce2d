// The lifespan of the background services: start-up and bounded shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/main/main.hpp"
#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {

namespace asio = boost::asio;
namespace value = platform::value;

namespace {

// Starts the background services in a fixed order and ends them again. The loops run as named
// tasks in two registries, one for the model catalog refresh and one for the rest. startup()
// derives the API credentials before the user feed is built from them, spawns the loops, then
// starts the risk monitor and the feeds. shutdown() asks the loops to stop, cancels them, waits
// for a bounded time and then closes the services together.
platform::Logger& lifespan_log() { return platform::get_logger("app.main"); }

std::string error_text(std::exception_ptr e) { return platform::error_message(e); }

// Runs the loop of a service the task keeps alive.
platform::Task<void> run_loop_of(std::shared_ptr<BackgroundLoop> service) {
  // The by-value parameter is copied into the coroutine frame, so the frame owns a share of the
  // service until run() ends; a reference would point at the caller's variable.
  auto running = service->run();
  co_await std::move(running);
}

// A figure of the portfolio snapshot: its number, or 0 when the entry is
// missing, empty or zero. Text is read as a number; anything else that is not
// a number raises.
double snapshot_figure(const Json& snapshot, const char* key) {
  if (!snapshot.is_object()) throw std::invalid_argument("the portfolio snapshot is not an object");
  return value::figure_or_zero(snapshot, key);
}

std::string usdc(double amount) { return value::format_fixed(amount, 6); }

}  // namespace

// Two registries keep the catalog refresh apart, so shutdown() can give it its own wait and
// task_names() leaves it out. An unset credential hook gets the real derivation here, so startup()
// can call it without a check.
Lifespan::Lifespan(LifespanParts parts)
    : _parts(std::move(parts)),
      _openrouter_model_refresh_task(std::make_unique<platform::TaskRegistry>()),
      _tasks(std::make_unique<platform::TaskRegistry>()) {
  if (!_parts.ensure_clob_api_credentials)
    _parts.ensure_clob_api_credentials = [](Settings& s, bool force) { return ensure_clob_api_credentials(s, force); };
}

Lifespan::~Lifespan() = default;

std::vector<std::string> Lifespan::task_names() const { return _tasks->names(); }

bool Lifespan::refresh_running() const { return _openrouter_model_refresh_task->size() > 0; }

platform::Task<void> Lifespan::_openrouter_model_refresh_loop() {
  for (;;) {
    try {
      auto refreshing = _parts.refresh_model_catalog(_parts.state_store);
      co_await std::move(refreshing);
      lifespan_log().info("Refreshed OpenRouter model catalog cache.");
    } catch (...) {
      auto error = std::current_exception();
      // A swallowed cancel would send the loop into another sleep instead of ending it, so only
      // real failures become a warning.
      if (platform::is_cancellation(error)) std::rethrow_exception(error);
      lifespan_log().warning("OpenRouter model catalog refresh failed: {}", error_text(error));
    }
    // A cancel ends this sleep at once.
    auto sleeping = platform::sleep_seconds(OPENROUTER_MODEL_REFRESH_INTERVAL_SECONDS);
    co_await std::move(sleeping);
  }
}

platform::Task<void> Lifespan::startup() {
  Settings& settings = *_parts.settings;
  // Spawned before the derivation is awaited, so the rest of the start does not wait for the
  // catalog.
  if (_parts.refresh_model_catalog) _openrouter_model_refresh_task->spawn("openrouter_model_refresh", _openrouter_model_refresh_loop());

  // Derived afresh at every start; without wallet key or funder it only warns.
  auto deriving = _parts.ensure_clob_api_credentials(settings, true);
  co_await std::move(deriving);
  // Credentials derived just now make the user feed possible in this run.
  _parts.service->_ensure_user_ws_manager();

  // A token that is set but empty counts as no token.
  if (settings.telegram_bot_token && !settings.telegram_bot_token->empty() && _parts.telegram_poller)
    _tasks->spawn("telegram_poller", run_loop_of(_parts.telegram_poller));
  if (_parts.strategy_runner) _tasks->spawn("strategy_runner", run_loop_of(_parts.strategy_runner));
  _tasks->spawn("dust_cleanup", run_loop_of(_parts.dust_cleanup_task));
  lifespan_log().info("Starting background services...");

  _parts.risk_controller->start();
  auto market_feed = _parts.service->start_market_feed();
  co_await std::move(market_feed);
  auto user_feed = _parts.service->start_user_feed();
  co_await std::move(user_feed);

  if (!_parts.service->is_dry_run() && settings.ziva_private_key && !settings.ziva_private_key->empty() &&
      settings.ziva_funder && !settings.ziva_funder->empty()) {
    auto checking = _portfolio_check();
    co_await std::move(checking);
  }
}

platform::Task<void> Lifespan::_portfolio_check() {
  try {
    auto snapshot_op = _parts.service->portfolio_status();
    const Json snapshot = co_await std::move(snapshot_op);
    const double available = snapshot_figure(snapshot, "available_balance_usdc");
    const double positions = snapshot_figure(snapshot, "total_position_size");
    double net_worth = snapshot_figure(snapshot, "net_worth");
    // Zero means a missing or a zero net worth, and the sum replaces either: available 12.5 and
    // positions 7.25 give 19.75. A net worth of 3 is kept, whatever the other two say.
    if (net_worth == 0.0) net_worth = available + positions;
    lifespan_log().info("Startup portfolio check: net_worth={} USDC, available={} USDC, positions={} USDC",
                        usdc(net_worth), usdc(available), usdc(positions));
  } catch (...) {
    // A failure here, a figure that is no number included, becomes a warning and the start-up goes
    // on; a cancel still ends it.
    auto error = std::current_exception();
    if (platform::is_cancellation(error)) std::rethrow_exception(error);
    lifespan_log().warning("Startup portfolio check failed: {}", error_text(error));
  }
}

platform::Task<void> Lifespan::shutdown() {
  // Each step on its own: an error is logged and the next steps, the closes
  // that flush the stores among them, still run.
  auto guarded = [](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      lifespan_log().error("Unexpected error during shutdown: {}", platform::error_text(e));
    }
  };
  try {
    if (_parts.telegram_poller) guarded([&] { _parts.telegram_poller->stop(); });
    if (_parts.strategy_runner) guarded([&] { _parts.strategy_runner->stop(); });
    guarded([&] { _parts.dust_cleanup_task->stop(); });

    _openrouter_model_refresh_task->cancel_all();
    for (const auto& name : _tasks->names()) _tasks->cancel(name);

    // Tasks that ignore their cancel are left running after the bound.
    auto waiting = _tasks->wait_all(platform::to_duration(task_wait_seconds));
    co_await std::move(waiting);
    if (refresh_running()) {
      auto refresh = _openrouter_model_refresh_task->wait_all(platform::to_duration(refresh_wait_seconds));
      co_await std::move(refresh);
    }

    // The three closes at once; their errors are dropped.
    auto executor = co_await asio::this_coro::executor;
    using Close = decltype(asio::co_spawn(executor, _parts.service->close(), asio::deferred));
    // With deferred, co_spawn only describes the work, so nothing in this list runs until the
    // group is launched. The decltype above is unevaluated and does not call close().
    std::vector<Close> closes;
    auto runner = _parts.strategy_runner;
    if (runner) {
      // The service goes in as a parameter, which the coroutine frame keeps. A capture would live
      // in the lambda object, which is gone after this block, before the group starts the
      // coroutine.
      auto runner_close = [](std::shared_ptr<StrategyRunnerService> r) -> platform::Task<void> {
        auto closing = r->close();
        co_await std::move(closing);
      };
      closes.push_back(asio::co_spawn(executor, runner_close(runner), asio::deferred));
    }
    auto stop_risk = [](std::shared_ptr<RiskMonitorSwitch> r) -> platform::Task<void> {
      auto stopping = r->stop();
      co_await std::move(stopping);
    };
    closes.push_back(asio::co_spawn(executor, stop_risk(_parts.risk_controller), asio::deferred));
    auto close_service = [](std::shared_ptr<ServiceLifecycle> s) -> platform::Task<void> {
      auto closing = s->close();
      co_await std::move(closing);
    };
    closes.push_back(asio::co_spawn(executor, close_service(_parts.service), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(closes));
    // Waiting for all means a failed close cancels none of the others. Each exception arrives as a
    // value in the result, which is not read, so none is thrown here.
    auto all_closed = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_await std::move(all_closed);
    // For the same reason a cancel during the wait could pass unnoticed, so the state is asked and
    // the cancel raised as operation_aborted.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  } catch (...) {
    auto error = std::current_exception();
    if (!platform::is_cancellation(error)) {
      lifespan_log().error("Unexpected error during shutdown: {}", error_text(error));
    } else {
      // Logged here because the rethrow skips the last line; other errors fall through to it, so
      // each path logs it once.
      lifespan_log().info("Shutdown complete.");
      std::rethrow_exception(error);
    }
  }
  lifespan_log().info("Shutdown complete.");
}

}  // namespace quillmoor::app
