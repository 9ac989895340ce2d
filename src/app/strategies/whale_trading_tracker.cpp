// WhaleTradingStrategy: the tracker's rebuild at start from the managed
// positions and the account, and its pruning against the open positions.
#include <exception>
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
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace wi = whale_internal;
using platform::Task;

// Turns a throw from _hydrated_entry into an empty result, so callers only have to skip the
// record. The record_key serves the warning alone; the entry is built from the record and
// market_slug.
std::optional<Json> WhaleTradingStrategy::_readable_hydrated_entry(const std::string& record_key, const Json& record,
                                                                   const std::string& market_slug) const {
  try {
    return _hydrated_entry(record, market_slug);
  } catch (const std::exception& e) {
    // One unreadable record never keeps the others, or the strategy, from
    // their start.
    wi::whale_log().warning("Skipped whale record {} in the tracker's rebuild: {}", record_key, platform::error_text(e));
    return std::nullopt;
  }
}

void WhaleTradingStrategy::_hydrate_from_managed_records() {
  const Json records = service.state_store().get_all_managed_positions();
  for (const auto& [record_key, record] : records.items()) {
    if (!_is_whale_record(record)) continue;
    const std::string slug = wi::text_of(wi::member(record, "market_slug"));
    if (slug.empty()) continue;
    // The record names a market we hold, readable or not.
    _active_whale_markets.insert(slug);
    const std::string key = wi::tracker_key(slug);
    // An entry already in the tracker wins over the record, even when the two name different
    // wallets.
    if (_whale_positions.contains(key)) continue;
    if (std::optional<Json> entry = _readable_hydrated_entry(record_key, record, slug))
      _whale_positions.set(key, std::move(*entry));
  }
}

// An empty tracker is neither stored nor logged, even if unreadable records have left slugs in
// _active_whale_markets.
void WhaleTradingStrategy::_store_rebuilt_tracker() {
  if (_whale_positions.empty()) return;
  _persist_whale_positions();
  wi::whale_log().info("Hydrated {} whale position(s) and {} active market(s)", _whale_positions.size(),
                       _active_whale_markets.size());
}

// Rebuilds in two passes: first the records that carry their own market_slug, then the open
// positions, whose slug and outcome find whale records that lack one. If the listing fails, the
// first pass is still stored.
Task<void> WhaleTradingStrategy::_hydrate_active_markets() {
  _hydrate_from_managed_records();

  std::optional<std::string> failure;
  try {
    auto listing = service.get_open_positions(service.is_dry_run());
    const std::vector<Position> positions = co_await std::move(listing);
    for (const Position& position : positions) {
      const std::string& slug = position.slug;
      if (slug.empty() || !(position.size > 0)) continue;
      const std::string key = wi::tracker_key(slug);
      // Holds for entries of the first pass and of earlier positions alike, so a slug gets one
      // entry however many of its outcomes are held.
      if (_whale_positions.contains(key)) continue;
      // A position without an outcome counts as YES: slug "fog" with outcome "" looks up the
      // record of "fog:YES".
      const std::string outcome = position.outcome.empty() ? OutcomeSide::yes.value() : position.outcome;
      const std::optional<Json> record = service._get_managed_position(slug, outcome, std::nullopt);
      if (!record || !_is_whale_record(*record)) continue;
      std::optional<Json> entry = _readable_hydrated_entry(_position_key(slug, outcome), *record, slug);
      // Unlike in the first pass, an unreadable record here does not mark its slug as active.
      if (!entry) continue;
      _active_whale_markets.insert(slug);
      _whale_positions.set(key, std::move(*entry));
    }
  } catch (const std::exception& e) {
    // Cancellation must reach the caller; swallowed here, it would be logged as a failed listing
    // and the task would carry on.
    if (platform::is_cancellation(e)) throw;
    failure = platform::error_text(e);
  }
  if (failure) wi::whale_log().warning("Failed to hydrate whale markets from exchange: {}", *failure);
  _store_rebuilt_tracker();
}

// Returns how many entries were dropped: 0 for an empty tracker, a failed listing or nothing
// stale. Managed records stay in the global store.
Task<std::int64_t> WhaleTradingStrategy::_prune_stale_whale_positions() {
  if (_whale_positions.empty()) co_return 0;
  auto listing = _list_open_positions();
  const Listing listed = co_await std::move(listing);
  // A failed listing must not pass for an empty one, which would make every entry stale.
  if (listed.failure) {
    wi::whale_log().warning("Failed to reconcile whale tracker against open positions: {}", *listed.failure);
    co_return 0;
  }
  const std::vector<Position>& positions = listed.positions;

  // The tracker as it is after the listing.
  std::vector<std::pair<std::string, TrackedView>> tracked;
  // Nothing suspends from here to the erasing, so these keys still fit the tracker then.
  for (const auto& [key, entry] : _whale_positions.json().items())
    tracked.emplace_back(key, _tracked_view(entry, wi::text_of(wi::member(entry, "market_slug")),
                                            wi::text_of(wi::member(entry, "outcome_name"))));
  std::unordered_set<std::string> live;
  for (const Position& position : positions) {
    // A position of size 0 keeps no entry alive.
    if (!(position.size > 0)) continue;
    const PositionView held = _held_view(position);
    // The loop runs on after a match, since one position may keep several entries.
    for (const auto& [key, view] : tracked)
      if (_held_match(view, held)) live.insert(key);
  }
  std::vector<std::string> stale;
  for (const auto& [key, view] : tracked)
    if (!live.contains(key)) stale.push_back(key);
  if (stale.empty()) co_return 0;
  for (const std::string& key : stale) {
    _whale_positions.erase(key);
    // Slugs that are active without a tracker entry are left alone.
    _active_whale_markets.erase(wi::slug_of_key(key));
  }
  _persist_whale_positions();
  co_return static_cast<std::int64_t>(stale.size());
}

}  // namespace quillmoor::app::strategies
