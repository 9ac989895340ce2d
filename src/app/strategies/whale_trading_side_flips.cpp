// WhaleTradingStrategy: the wallet-quality lookup on the leaderboard and the
// side-flip decision.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/config.hpp"
#include "app/service_interfaces.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategies/whale_trading_internal.hpp"
#include "platform/loop.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
namespace wi = whale_internal;
using platform::Task;

namespace {

constexpr double LEADERBOARD_QUALITY_TIMEOUT = 15.0;
// A held position is kept this long before it can be flipped.
constexpr double FLIP_MIN_HELD_SECONDS = 900.0;
// The market must end more than this many hours from now.
constexpr double FLIP_MIN_HOURS_TO_END = 6.0;
// The new trade must be at least this many times the held notional.
constexpr double FLIP_NOTIONAL_MULTIPLE = 3.0;
// The challenger's capital efficiency must beat the held wallet's by this.
constexpr double FLIP_EFFICIENCY_MARGIN = 0.01;

Json stored_or_null(const Json& entry, const char* key) {
  const Json* v = wi::member(entry, key);
  return v ? *v : Json();
}

}  // namespace

Task<Json> WhaleTradingStrategy::_fetch_wallet_leaderboard_quality(std::string wallet) {
  std::optional<Json> answer;
  try {
    auto asking = wi::get_json(settings.ziva_data_host + "/v1/leaderboard",
                               {{"category", "OVERALL"}, {"timePeriod", "ALL"}, {"orderBy", "PNL"}, {"limit", "100"},
                                {"user", wallet}},
                               LEADERBOARD_QUALITY_TIMEOUT);
    answer = co_await std::move(asking);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    // Any failure reads as the neutral quality.
  }
  co_return answer ? _wallet_quality_from_answer(*answer, wallet) : _neutral_quality();
}

Task<std::optional<Json>> WhaleTradingStrategy::_attempt_side_flip(std::string market_slug, MetaMarket market,
                                                                   std::string wallet, OutcomeSide outcome,
                                                                   std::string outcome_name, double notional,
                                                                   double now, std::string trade_id) {
  // The flip is decided from the tracker of the mode in force, and goes no
  // further once a paper/live switch has come (the switch rebuilds the
  // tracker and resets the flip statistics).
  const std::uint64_t generation = service.trading_mode_generation();
  // Every test that needs no request comes first.
  const std::string key = wi::tracker_key(market_slug);
  const Json* found = _whale_positions.find(key);
  if (!found || !found->is_object()) co_return std::nullopt;
  const Json held = *found;
  if (value::to_upper(wi::text_of(wi::member(held, "outcome"))) == value::to_upper(outcome.value()))
    co_return std::nullopt;
  const double held_since = wi::number_of(wi::member(held, "timestamp"), 0.0);
  if (now - held_since < FLIP_MIN_HELD_SECONDS) co_return std::nullopt;
  const std::optional<double> end = wi::end_date_seconds(market.end_date);
  if (!end) co_return std::nullopt;
  const double hours_to_end = std::max(0.0, (*end - now) / 3600.0);
  if (hours_to_end <= FLIP_MIN_HOURS_TO_END) co_return std::nullopt;
  const double held_notional = wi::number_of(wi::member(held, "notional"), 0.0);
  if (held_notional <= 0 || notional < FLIP_NOTIONAL_MULTIPLE * held_notional) co_return std::nullopt;
  const std::string current_wallet = wi::text_of(wi::member(held, "wallet"));

  // The challenger first; an empty current wallet is not asked for.
  auto asking = _fetch_wallet_leaderboard_quality(wallet);
  const Json challenger = co_await std::move(asking);
  Json current = _neutral_quality();
  if (!current_wallet.empty()) {
    auto asking_current = _fetch_wallet_leaderboard_quality(current_wallet);
    current = co_await std::move(asking_current);
  }
  const double challenger_efficiency = challenger["capital_efficiency"].get<double>();
  const double current_efficiency = current["capital_efficiency"].get<double>();
  if (challenger_efficiency < current_efficiency + FLIP_EFFICIENCY_MARGIN ||
      challenger["pnl"].get<double>() < current["pnl"].get<double>())
    co_return std::nullopt;
  if (service.mode_switched_since(generation)) {
    const std::string held_outcome = wi::text_of(wi::member(held, "outcome"));
    wi::whale_log().warning("{}", service.sell_dropped_after_mode_switch(market_slug, held_outcome));
    co_return std::nullopt;
  }

  Json start = Json::object();
  start["market_slug"] = market_slug;
  start["previous_wallet"] = current_wallet;
  start["new_wallet"] = wallet;
  start["previous_notional"] = held_notional;
  start["new_notional"] = notional;
  start["previous_outcome"] = stored_or_null(held, "outcome");
  start["previous_outcome_name"] = stored_or_null(held, "outcome_name");
  start["new_outcome"] = outcome.value();
  start["new_outcome_name"] = outcome_name;
  const std::string flip_id = service.begin_whale_side_flip(start);

  Json pending = Json::object();
  pending["flip_id"] = flip_id;
  pending["existing_key"] = key;
  pending["existing"] = held;
  pending["current_wallet"] = current_wallet;
  pending["current_notional"] = held_notional;
  pending["challenger_wallet"] = wallet;
  pending["challenger_notional"] = notional;
  pending["challenger_capital_efficiency"] = challenger_efficiency;
  pending["current_capital_efficiency"] = current_efficiency;
  pending["new_outcome"] = outcome.value();
  pending["new_outcome_name"] = outcome_name;

  auto closing = _close_position(market_slug, key, generation);
  const CloseResult closed = co_await std::move(closing);
  // The close says so itself; the flip it began went with the statistics.
  if (service.mode_switched_since(generation)) co_return std::nullopt;
  if (!closed.settled_for_flip()) {
    // The old side may still be held: no buy of the other side, and the
    // entry stays so that its exit is still mirrored.
    service.abort_whale_side_flip(flip_id,
                                  closed.reason.empty() ? "Whale side-flip close was not settled." : closed.reason);
    // Handled like any other trade: the next poll does not open the same
    // flip again while the feed still lists the challenger.
    if (!trade_id.empty()) _seen_tx_hashes.insert(trade_id);
    co_return std::nullopt;
  }
  // Read afresh: the tracker may have been cleared during the close.
  _whale_positions.erase(key);
  _active_whale_markets.erase(market_slug);
  _persist_whale_positions();
  _pending_side_flips.set(market_slug, pending);
  _persist_pending_side_flips();
  co_return pending;
}

}  // namespace quillmoor::app::strategies
