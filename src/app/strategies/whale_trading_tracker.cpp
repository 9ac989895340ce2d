// WhaleTradingStrategy: the tracker's rebuild at start from the managed
// positions and the account, and its pruning against the open positions.
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategies/whale_trading_internal.hpp"
#include "platform/loop.hpp"

namespace quillmoor::app::strategies {

namespace wi = whale_internal;
using platform::Task;

Task<void> WhaleTradingStrategy::_hydrate_active_markets() {
  const Json records = service.state_store().get_all_managed_positions();
  for (const auto& [record_key, record] : records.items()) {
    if (!_is_whale_record(record)) continue;
    const std::string slug = wi::text_of(wi::member(record, "market_slug"));
    if (slug.empty()) continue;
    _active_whale_markets.insert(slug);
    const std::string key = wi::tracker_key(slug);
    if (!_whale_positions.contains(key)) _whale_positions.set(key, _hydrated_entry(record, slug));
  }

  std::optional<std::string> failure;
  try {
    auto listing = service.get_open_positions(service.is_dry_run());
    const std::vector<Position> positions = co_await std::move(listing);
    for (const Position& position : positions) {
      const std::string& slug = position.slug;
      if (slug.empty() || !(position.size > 0)) continue;
      const std::string key = wi::tracker_key(slug);
      if (_whale_positions.contains(key)) continue;
      const std::optional<Json> record =
          service._get_managed_position(slug, position.outcome.empty() ? OutcomeSide::yes.value() : position.outcome,
                                        std::nullopt);
      if (!record || !_is_whale_record(*record)) continue;
      Json entry = _hydrated_entry(*record, slug);
      _active_whale_markets.insert(slug);
      _whale_positions.set(key, std::move(entry));
    }
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) wi::whale_log().warning("Failed to hydrate whale markets from exchange: {}", *failure);

  if (_whale_positions.empty()) co_return;
  _persist_whale_positions();
  wi::whale_log().info("Hydrated {} whale position(s) and {} active market(s)", _whale_positions.size(),
                       _active_whale_markets.size());
}

Task<std::int64_t> WhaleTradingStrategy::_prune_stale_whale_positions() {
  if (_whale_positions.empty()) co_return 0;
  auto listing = _list_open_positions();
  const Listing listed = co_await std::move(listing);
  if (listed.failure) {
    wi::whale_log().warning("Failed to reconcile whale tracker against open positions: {}", *listed.failure);
    co_return 0;
  }
  const std::vector<Position>& positions = listed.positions;

  // The tracker as it is after the listing.
  std::vector<std::pair<std::string, TrackedView>> tracked;
  for (const auto& [key, entry] : _whale_positions.json().items())
    tracked.emplace_back(key, _tracked_view(entry, wi::text_of(wi::member(entry, "market_slug")),
                                            wi::text_of(wi::member(entry, "outcome_name"))));
  std::unordered_set<std::string> live;
  for (const Position& position : positions) {
    if (!(position.size > 0)) continue;
    const PositionView held = _held_view(position);
    for (const auto& [key, view] : tracked)
      if (_held_match(view, held)) live.insert(key);
  }
  std::vector<std::string> stale;
  for (const auto& [key, view] : tracked)
    if (!live.contains(key)) stale.push_back(key);
  if (stale.empty()) co_return 0;
  for (const std::string& key : stale) {
    _whale_positions.erase(key);
    _active_whale_markets.erase(wi::slug_of_key(key));
  }
  _persist_whale_positions();
  co_return static_cast<std::int64_t>(stale.size());
}

}  // namespace quillmoor::app::strategies
