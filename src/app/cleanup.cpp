/*
 * Clears tiny, resolved and pairable positions in a pass that repeats every hour until the task is
 * stopped. Each pass fetches the positions, picks out the dust and handles it one by one, fetching
 * again before each so that it acts on current figures. A position is redeemed, merged or closed
 * by a sell order, in that order of preference. Errors are logged and the work goes on, but
 * cancellation always passes through. A pass is bound to the trading mode in which it began and
 * ends when the mode switches.
 */
#include "app/cleanup.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <utility>

#include "app/config.hpp"
#include "app/models.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace asio = boost::asio;
namespace value = platform::value;
using platform::Task;

namespace {

platform::Logger& cleanup_log() { return platform::get_logger("app.cleanup"); }

// Serves as the limit for both the size and the current value of a position.
constexpr double DUST_THRESHOLD = 0.01;
constexpr double CYCLE_SECONDS = 3600.0;
constexpr double PAUSE_AFTER_CLOSE_SECONDS = 1.0;
constexpr char LAST_CLEANUP_KEY[] = "last_dust_cleanup_at";

// The outcome is put in upper case so that "Yes" and "YES" name the same position in two fetches.
std::string key_of(const Position& p) { return p.slug + "|" + value::to_upper(p.outcome); }

// Redeeming and merging need a condition id; an empty one counts as missing.
bool has_condition(const Position& p) { return p.condition_id && !p.condition_id->empty(); }

}  // namespace

// The timer that stop() cancels to end the hour's wait; it never expires.
struct DustCleanupTask::Wake {
  asio::steady_timer timer{platform::loop(), std::chrono::steady_clock::time_point::max()};
};

DustCleanupTask::DustCleanupTask(Settings& settings, AlertServiceInterface& service)
    : settings(settings), service(service), _wake(std::make_unique<Wake>()) {
  const Json stored = service.state_store().get_meta(LAST_CLEANUP_KEY);
  // Only the time survives a restart. Anything stored that is no number is treated as no earlier
  // cleanup.
  if (stored.is_number()) _last_cleanup_at = stored.get<std::int64_t>();
}

// Defined here because the unique pointer can delete Wake only where its type is complete.
DustCleanupTask::~DustCleanupTask() = default;

// Size and value count only for a position that holds something: 5 shares worth 0.004 are dust,
// and a size of 0 is not. A redeemable or mergeable position qualifies at any size.
bool DustCleanupTask::_is_dust(const Position& p) {
  if (p.size > 0 && (p.size < DUST_THRESHOLD || p.current_value < DUST_THRESHOLD)) return true;
  return p.redeemable || p.mergeable;
}

Json DustCleanupTask::get_status() const {
  Json status = Json::object();
  status["last_cleanup_at"] = _last_cleanup_at ? Json(*_last_cleanup_at) : Json();
  status["cleanup_count"] = _cleanup_count;
  return status;
}

// Clearing the flag ends the loop and cancelling the timer ends a wait in progress. During a pass
// no wait is pending and the cancel has no effect, so the flag alone must be enough.
void DustCleanupTask::stop() {
  running = false;
  _wake->timer.cancel();
}

// The first pass starts at once and the wait follows it. Since the configuration is read again in
// each round, switching the cleanup on or off takes effect at the next round without a restart.
Task<void> DustCleanupTask::run() {
  running = true;
  cleanup_log().info("Dust Cleanup Task started.");
  while (running) {
    const Json config = service.get_runtime_config();
    // The runtime configuration wins when it holds the key, even with a false value; the settings
    // are only the fallback.
    const bool enabled = config.is_object() && config.contains("auto_close_dust")
                             ? value::truthy(config["auto_close_dust"])
                             : settings.auto_close_dust;
    if (enabled) {
      std::optional<std::string> failure;
      try {
        auto pass = _cleanup_dust();
        co_await std::move(pass);
      } catch (const std::exception& e) {
        // Cancellation arrives as an exception too; if it were logged as a failure, the task would
        // go on running.
        if (platform::is_cancellation(e)) throw;
        failure = platform::error_text(e);
      }
      if (failure) cleanup_log().error("Dust cleanup failed: {}", *failure);
    }
    // Needed for a stop during the pass: its cancel found no wait to end, and without this check
    // the loop would sleep the full hour before it noticed.
    if (!running) break;
    auto waiting = _wait_for_next_cycle();
    co_await std::move(waiting);
  }
}

// Ends after the hour or when the timer is cancelled, whichever comes first.
Task<void> DustCleanupTask::_wait_for_next_cycle() {
  using namespace asio::experimental::awaitable_operators;
  auto woken = [](asio::steady_timer& timer) -> Task<void> {
    boost::system::error_code ignored;
    // The cancelled timer reports through the error code, which is dropped, so a stop ends the
    // wait normally instead of throwing.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  auto sleeping = platform::sleep_seconds(CYCLE_SECONDS);
  auto waking = woken(_wake->timer);
  // The first of the two to finish cancels the other.
  auto racing = std::move(sleeping) || std::move(waking);
  co_await std::move(racing);
  // A cancelled task also ends the wake-up wait without an error: let the
  // cancellation through rather than start another cycle.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// One pass over all dust. The time of the last cleanup is stored only when dust was found and the
// loop below was entered; a failed fetch or an empty result leaves the old time.
Task<void> DustCleanupTask::_cleanup_dust() {
  cleanup_log().info("Starting dust position cleanup...");
  // The pass acts in the mode it began in: a paper pass's closes fill
  // nothing, and a switch to live must not make them real.
  const std::uint64_t generation = service.trading_mode_generation();
  std::vector<Position> positions;
  std::optional<std::string> fetch_failure;
  try {
    auto fetching = service.market_gateway().get_positions();
    positions = co_await std::move(fetching);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    fetch_failure = platform::error_text(e);
  }
  if (fetch_failure) {
    cleanup_log().error("Failed to fetch positions for dust cleanup: {}", *fetch_failure);
    co_return;
  }

  std::vector<Position> dust;
  for (const auto& p : positions)
    if (_is_dust(p)) dust.push_back(p);
  if (dust.empty()) {
    cleanup_log().info("No dust positions detected.");
    co_return;
  }
  cleanup_log().info("Found {} dust positions to clear.", dust.size());

  // Shared by all positions of this pass, because a merge uses up both outcomes of a market while
  // each may have its own entry in the list.
  std::set<std::string> merged_conditions;
  for (const Position& position : dust) {
    // A stop takes effect between two positions; the one in hand is finished.
    if (!running) break;
    bool pause = false;
    std::optional<std::string> failure;
    // One failing position must not keep the others from being handled.
    try {
      auto cleaning = _clean_one(position, merged_conditions, generation);
      pause = co_await std::move(cleaning);
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      failure = platform::error_text(e);
    }
    if (failure) {
      cleanup_log().error("Error during dust cleanup for {}: {}", position.slug, *failure);
      // A failed attempt is followed by the same pause as a close.
      pause = true;
    }
    // The position that saw the switch said so; the rest is left alone.
    if (service.mode_switched_since(generation)) break;
    if (pause) co_await platform::sleep_seconds(PAUSE_AFTER_CLOSE_SECONDS);
  }

  // Stored even if some positions failed or the pass was cut short by a stop or a mode switch.
  _last_cleanup_at = static_cast<std::int64_t>(platform::now());
  service.state_store().set_meta(LAST_CLEANUP_KEY, *_last_cleanup_at);
}

// Answers whether the pass should pause before the next position: true after a close order, false
// after a skip, a redemption or a merge.
Task<bool> DustCleanupTask::_clean_one(const Position& dust, std::set<std::string>& merged_conditions,
                                       std::uint64_t generation) {
  auto fetching = service.market_gateway().get_positions();
  // The list from the start of the pass may be out of date by now, as earlier positions have been
  // redeemed, merged or closed.
  const std::vector<Position> fresh = co_await std::move(fetching);
  const std::string key = key_of(dust);
  const Position* found = &dust;
  for (const auto& p : fresh)
    if (key_of(p) == key) found = &p;  // a later record replaces an earlier one
  const Position current = *found;

  // Checked after the fetch because the mode can switch while it waits. From here to the
  // redemption, merge or close nothing else is awaited, so the check still holds when the action
  // starts.
  if (service.mode_switched_since(generation)) {
    cleanup_log().warning("{}", service.sell_dropped_after_mode_switch(current.slug, current.outcome));
    co_return false;
  }
  // The fresh figures may have risen above the limit since the pass began.
  if (!_is_dust(current)) {
    cleanup_log().info("Skipping dust position no longer dust: {} [{}]", current.slug, current.outcome);
    co_return false;
  }
  // After a merge for the YES side, the NO side of the same market may still be in the list and
  // would otherwise be merged a second time.
  if (has_condition(current) && merged_conditions.count(*current.condition_id)) {
    cleanup_log().info("Skipping dust position of a market merged in this pass: {} [{}]", current.slug,
                       current.outcome);
    co_return false;
  }

  // Comes first, so a position that is both redeemable and mergeable is redeemed. One without a
  // condition id falls through to the close below.
  if (current.redeemable && has_condition(current)) {
    cleanup_log().info("Redeeming resolved dust position: {} [{}]", current.slug, current.outcome);
    auto redeeming = service.market_gateway().redeem(*current.condition_id);
    co_await std::move(redeeming);
    ++_cleanup_count;
    co_return false;
  }
  if (current.mergeable && has_condition(current)) {
    // Both outcomes go back in pairs: as many as the smaller side holds.
    double amount = current.size;
    // With 12 YES and 7.5 NO shares under one condition, 7.5 pairs are merged and 4.5 YES remain.
    for (const auto& p : fresh)
      if (p.condition_id == current.condition_id) amount = std::min(amount, p.size);
    cleanup_log().info("Merging dust position pairs: {}", current.slug);
    auto merging = service.market_gateway().merge(*current.condition_id, amount);
    co_await std::move(merging);
    // Entered only after the merge has succeeded; if it throws, the other side may still try in
    // this pass.
    merged_conditions.insert(*current.condition_id);
    ++_cleanup_count;
    co_return false;
  }

  cleanup_log().info("Closing active dust position: {} [{}] (Size: {}, Value: ${})", current.slug, current.outcome,
             value::format_fixed(current.size, 6), value::format_fixed(current.current_value, 4));
  auto closing = service.close_position(current.slug, current.outcome, current.size, "dust-cleanup");
  ExecutionResult result = co_await std::move(closing);
  if (result.accepted) {
    cleanup_log().info("Dust close order placed for {} [{}]", current.slug, current.outcome);
    // Counts accepted orders, whether or not they have been filled.
    ++_cleanup_count;
  } else {
    cleanup_log().warning("Failed to place dust close for {}: {}", current.slug, result.reason);
  }
  // A refused order pauses as well, which keeps close orders spaced out.
  co_return true;
}

}  // namespace quillmoor::app
