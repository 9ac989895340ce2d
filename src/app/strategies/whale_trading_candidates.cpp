// WhaleTradingStrategy: the whale-monitor candidates recorded from the feed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategies/whale_trading_internal.hpp"
#include "app/utils/utils.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
namespace wi = whale_internal;
using platform::Task;

namespace {

// Records the wallet behind a large trade under the "records" key of the monitor's state. The
// tracking method filters by flag, wallet shape and notional, merges the sighting into any stored
// record, and requests a positions snapshot only when the record has none. That request suspends
// the coroutine, so the stored map is read before it and again after it. The helpers shape the
// trade and the positions, and trim the map just before it is written.
constexpr std::int64_t SNAPSHOT_POSITIONS_LIMIT = 25;

// Truncates toward zero, so 1699999990.7 gives 1699999990. The limits sit just inside the int64
// range, which keeps the cast defined; NaN fails both comparisons and throws too.
std::int64_t whole_seconds(double x) {
  const double cut = std::trunc(x);
  if (!(cut > -9.2e18 && cut < 9.2e18)) throw platform::ValueError("Expected whole seconds, got " + value::format_number(x));
  return static_cast<std::int64_t>(cut);
}

// The trade as the monitor keeps it.
Json trade_payload(const Json& trade, std::int64_t now) {
  auto text = [&trade](const char* key) { return wi::text_of(wi::member(trade, key)); };
  const double size = wi::number_of(wi::member(trade, "size"), 0.0);
  const double price = wi::number_of(wi::member(trade, "price"), 0.0);
  const double stamp = wi::number_of(wi::member(trade, "timestamp"), 0.0);
  Json payload = Json::object();
  payload["market_slug"] = text("slug");
  payload["title"] = text("title");
  payload["outcome"] = text("outcome");
  payload["notional"] = size * price;
  payload["size"] = size;
  payload["price"] = price;
  // A missing timestamp reads as 0 and, like a real 0, is replaced by the time of the sighting.
  payload["timestamp"] = stamp == 0.0 ? now : whole_seconds(stamp);
  payload["transaction_hash"] = text("transactionHash");
  return payload;
}

// The position as the monitor keeps it; none when one of its figures is not
// finite (such a position is left out of the snapshot).
std::optional<Json> position_entry(const Position& p) {
  for (const double figure : {p.size, p.current_value, p.cur_price, p.cash_pnl, p.avg_price})
    if (!std::isfinite(figure)) return std::nullopt;
  Json entry = Json::object();
  entry["slug"] = p.slug;
  entry["title"] = p.title;
  entry["outcome"] = p.outcome;
  entry["size"] = p.size;
  entry["current_value"] = p.current_value;
  entry["current_price"] = p.cur_price;
  entry["cash_pnl"] = p.cash_pnl;
  entry["avg_price"] = p.avg_price;
  // An absent end date or token id is stored as null, so the key is present in every entry.
  entry["end_date"] = p.end_date ? Json(*p.end_date) : Json();
  entry["token_id"] = p.token_id ? Json(*p.token_id) : Json();
  return entry;
}

// The stored records: an object, else {}.
WhaleTradingStrategy::KeyedEntries stored_records(const StrategyStateStore& store) {
  const Json stored = store.get_meta("records");
  return stored.is_object() ? WhaleTradingStrategy::KeyedEntries(stored) : WhaleTradingStrategy::KeyedEntries();
}

// Removes the oldest records that are not graduated until at most `maximum`
// remain (graduated ones always stay).
void bound_records(WhaleTradingStrategy::KeyedEntries& records, std::int64_t maximum) {
  if (static_cast<std::int64_t>(records.size()) <= maximum) return;
  // Wallets are copied out first because erasing from the map while iterating over it would upset
  // the loop.
  struct Removable {
    std::int64_t last_seen;
    std::string wallet;
  };
  std::vector<Removable> removable;
  for (const auto& [wallet, record] : records.json().items()) {
    std::string status = wi::text_of(wi::member(record, "status"));
    if (status.empty()) status = "monitoring";
    if (status == "graduated") continue;
    // A record without last_seen_at counts as 0 and so sorts among the oldest.
    removable.push_back({whole_seconds(wi::number_of(wi::member(record, "last_seen_at"), 0.0)), wallet});
  }
  // The stable sort keeps map order between equal times, so the earlier wallet is removed first.
  std::stable_sort(removable.begin(), removable.end(),
                   [](const Removable& a, const Removable& b) { return a.last_seen < b.last_seen; });
  for (const Removable& r : removable) {
    if (static_cast<std::int64_t>(records.size()) <= maximum) break;
    records.erase(r.wallet);
  }
}

}  // namespace

// Trade and config are taken by value so that they live in the coroutine frame across the snapshot
// request.
Task<void> WhaleTradingStrategy::_track_whale_monitor_candidate(Json trade, Json config) {
  if (!wi::config_flag(config, "whale_monitor_enabled")) co_return;
  const std::string wallet = value::to_lower(std::string(value::strip(wi::text_of(wi::member(trade, "proxyWallet")))));
  // 42 code points are "0x" plus 40 more.
  if (!wallet.starts_with("0x") || value::cp_length(wallet) != 42) co_return;
  const double size = wi::number_of(wi::member(trade, "size"), 0.0);
  const double price = wi::number_of(wi::member(trade, "price"), 0.0);
  const double notional = size * price;
  // Checked before the minimum, because infinity and NaN both answer false to "less than" and
  // would pass it.
  if (!std::isfinite(notional)) throw platform::ValueError("Expected a finite notional, got " + value::format_number(notional));
  // A notional equal to the minimum is recorded: 500000 * 0.5 passes a minimum of 250000.
  if (notional < wi::config_number(config, "whale_monitor_min_notional_usd", 250000.0)) co_return;

  const std::int64_t now = whole_seconds(platform::now());
  Json record = Json::object();
  {
    const KeyedEntries stored = stored_records(*_monitor_state);
    if (const Json* existing = stored.find(wallet); existing && existing->is_object()) record = *existing;
  }
  record["proxy_wallet"] = wallet;
  // These three fields are filled only when absent, so a "graduated" status and the first sighting
  // time survive later trades.
  if (!record.contains("tracking_source")) record["tracking_source"] = "whale_monitor";
  if (!record.contains("status")) record["status"] = "monitoring";
  if (!record.contains("first_seen_at")) record["first_seen_at"] = now;
  record["last_seen_at"] = now;
  Json payload = trade_payload(trade, now);
  if (!record.contains("first_seen_trade") || !value::truthy(record["first_seen_trade"]))
    record["first_seen_trade"] = payload;
  record["latest_trade"] = std::move(payload);

  // Presence decides, not content: an empty list left by a failed request also prevents another
  // one.
  if (!record.contains("first_seen_positions")) {
    Json snapshot = Json::array();
    try {
      auto reading = service.market_gateway().get_user_positions(wallet, SNAPSHOT_POSITIONS_LIMIT, std::nullopt);
      const std::vector<Position> positions = co_await std::move(reading);
      for (const Position& p : positions)
        if (std::optional<Json> entry = position_entry(p)) snapshot.push_back(std::move(*entry));
    } catch (const std::exception& e) {
      // Cancellation leaves the method here, before anything is stored.
      if (platform::is_cancellation(e)) throw;
      wi::whale_log().warning("Failed to snapshot whale monitor positions for {}: {}", safe_log_message(wallet),
                              platform::error_text(e));
      snapshot = Json::array();
    }
    record["first_seen_positions"] = std::move(snapshot);
  }

  // Read again: a delete, a clear or a scan stored meanwhile stands.
  KeyedEntries records = stored_records(*_monitor_state);
  records.set(wallet, std::move(record));
  // Runs after the new record is in the map, so that record counts toward the maximum and can
  // itself be removed, as with a maximum of 0.
  bound_records(records, wi::config_whole(config, "whale_monitor_max_tracked_wallets", 100));
  // Nothing suspends between the second reading and this write, so no other task on the loop can
  // slip in between.
  _monitor_state->set_meta("records", records.json());
}

}  // namespace quillmoor::app::strategies
