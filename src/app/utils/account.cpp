// Account queries of the strategies, answered through the alert service.
#include <exception>

#include "app/config.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/utils/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;

// A balance equal to the requirement is enough. A failed request and an unknown balance both
// answer false with no amount, so callers treat either as not affordable. The service is held by
// reference and must outlive the task.
platform::Task<std::pair<bool, std::optional<double>>> _check_sufficient_balance(AlertServiceInterface& service,
                                                                                 double required_usd) {
  std::optional<double> balance;
  try {
    balance = co_await service.get_available_trading_balance();
  } catch (const std::exception& e) {
    // Cancellation arrives as an exception too. Swallowing it here would let a cancelled task
    // carry on as if the request had merely failed.
    if (platform::is_cancellation(e)) throw;
    co_return std::pair<bool, std::optional<double>>{false, std::nullopt};
  }
  if (!balance) co_return std::pair<bool, std::optional<double>>{false, std::nullopt};
  co_return std::pair<bool, std::optional<double>>{*balance >= required_usd, balance};
}

// Starts from the wallets in the settings, so these are returned even when the position request
// fails; the failure is only logged, after masking. Wallets are normalised before insertion, so
// the same address in different letter case is stored once.
platform::Task<std::pair<std::set<std::string>, std::set<std::int64_t>>> _get_account_related_context(
    const Settings& settings, AlertServiceInterface& service) {
  std::set<std::string> wallets = _self_wallets_from_settings(settings);
  std::set<std::int64_t> event_ids;
  std::optional<std::string> failure;
  try {
    std::vector<Position> positions = co_await service.market_gateway().get_positions();
    for (const Position& p : positions) {
      if (_is_valid_wallet(p.proxy_wallet)) wallets.insert(_wallet_norm(p.proxy_wallet));
      // An id that is no integer is skipped for this position only.
      if (auto id = value::parse_int(p.event_id); id && *id > 0) event_ids.insert(*id);
    }
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    failure = platform::error_text(e);
  }
  if (failure)
    platform::get_logger("app.utils")
        .debug("Could not load account positions for exclusion context: {}", safe_log_message(*failure));
  co_return std::pair{std::move(wallets), std::move(event_ids)};
}

// The strings are taken by value because the coroutine still needs them after it suspends, when a
// caller's temporaries may be gone. The slug must match exactly, the outcome in any letter case,
// and the first match wins. No match and a failed request both give no value.
platform::Task<std::optional<double>> _get_actual_position_size(AlertServiceInterface& service,
                                                                std::string market_slug, std::string outcome) {
  try {
    const bool paper = service.is_dry_run();
    std::vector<Position> positions = co_await service.get_open_positions(paper);
    const std::string wanted = value::to_upper(outcome);
    for (const Position& p : positions) {
      if (p.slug == market_slug && value::to_upper(p.outcome) == wanted) co_return std::optional<double>(p.size);
    }
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
  }
  co_return std::nullopt;
}

// Not a coroutine itself: the outcome is turned into text before the inner task is returned, so
// that reference need not outlive the call.
platform::Task<std::optional<double>> _get_actual_position_size(AlertServiceInterface& service,
                                                                std::string market_slug, const OutcomeSide& outcome) {
  return _get_actual_position_size(service, std::move(market_slug), outcome.value());
}

}  // namespace quillmoor::app
