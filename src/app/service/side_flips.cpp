// AlertService: whale side-flip statistics.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/value/json.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

constexpr const char* SIDE_FLIP_STATS_KEY = "whale_side_flip_stats";

std::int64_t epoch_seconds() { return static_cast<std::int64_t>(std::trunc(platform::now())); }

// A time field as whole seconds, fraction dropped; 0 for absent, null, zero
// and for anything that is no number (number text is read as its number).
std::int64_t flip_seconds(const Json& v) {
  const std::optional<double> d = si::number_or_none(v);
  if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
  return static_cast<std::int64_t>(std::trunc(*d));
}

// A realised result: 0.0 for null, false, empty, zero and anything that
// cannot be read as a number.
double flip_profit(const Json& v) { return si::number_or_none(v).value_or(0.0); }

// The entry of `records` whose id is `flip_id`, newest first; null when none.
Json* find_flip(Json& records, const std::string& flip_id) {
  for (Json& entry : records)
    if (entry.is_object() && si::member_text(entry, "id") == flip_id) return &entry;
  return nullptr;
}

// The first closed position of the list that closes this open flip: same
// market (exact), same side (upper-cased), not older than the opening.
const Json* matching_close(const Json& closes, const Json& flip) {
  const std::int64_t opened_at = flip_seconds(si::member_or_null(flip, "opened_at"));
  const std::string market = si::member_text(flip, "market_slug");
  std::string side = si::member_text(flip, "new_outcome");
  if (side.empty()) side = si::member_text(flip, "outcome");
  side = value::to_upper(side);
  for (const Json& item : closes) {
    if (!item.is_object()) continue;
    std::string slug = si::member_text(item, "market_slug");
    if (slug.empty()) slug = si::member_text(item, "slug");
    if (slug != market) continue;
    if (value::to_upper(si::member_text(item, "outcome")) != side) continue;
    if (flip_seconds(si::member_or_null(item, "timestamp")) < opened_at) continue;
    return &item;
  }
  return nullptr;
}

}  // namespace

Json AlertService::_default_whale_side_flip_stats() {
  Json stats = Json::object();
  stats["total_flips"] = 0;
  stats["successful_entries"] = 0;
  stats["aborted_flips"] = 0;
  stats["open_flips"] = 0;
  stats["closed_flips"] = 0;
  stats["profitable_flips"] = 0;
  stats["losing_flips"] = 0;
  stats["total_realized_pnl"] = 0.0;
  stats["last_flip_at"] = nullptr;
  stats["records"] = Json::array();
  return stats;
}

Json AlertService::_load_whale_side_flip_stats() const {
  Json stats = state->get_meta(SIDE_FLIP_STATS_KEY);
  if (!stats.is_object()) stats = _default_whale_side_flip_stats();
  if (!si::member_or_null(stats, "records").is_array()) stats["records"] = Json::array();
  return stats;
}

std::string AlertService::begin_whale_side_flip(const Json& payload) {
  Json stats = _load_whale_side_flip_stats();
  const double now = platform::now();
  // Nanoseconds of the wall clock; a double holds them to about a quarter
  // of a microsecond, so they are taken to the microsecond. Two flips begun
  // within one tick of the clock must not share an id (a completion would
  // find the wrong one): a taken id moves on by a nanosecond.
  std::int64_t nanoseconds = std::llround(now * 1'000'000.0) * 1000;
  std::string id;
  do {
    id = "side-flip-" + std::to_string(nanoseconds++);
  } while (find_flip(stats["records"], id));

  Json entry = Json::object();
  entry["id"] = id;
  entry["status"] = "pending_open";
  entry["triggered_at"] = static_cast<std::int64_t>(std::trunc(now));
  entry["opened_at"] = nullptr;
  entry["closed_at"] = nullptr;
  entry["realized_pnl"] = nullptr;
  if (payload.is_object())
    for (const auto& [key, v] : payload.items()) entry[key] = v;

  // Newest first; the oldest beyond the limit go.
  Json records = Json::array();
  records.push_back(std::move(entry));
  for (Json& old : stats["records"]) records.push_back(std::move(old));
  const auto limit = static_cast<std::size_t>(std::max(_whale_side_flip_history_limit, 0));
  if (records.size() > limit) records.erase(records.begin() + static_cast<std::ptrdiff_t>(limit), records.end());
  stats["records"] = std::move(records);
  _reconcile_whale_side_flip_stats(stats);
  state->set_meta(SIDE_FLIP_STATS_KEY, stats);
  return id;
}

void AlertService::complete_whale_side_flip_open(const std::string& flip_id, const Json& payload) {
  Json stats = _load_whale_side_flip_stats();
  Json* entry = find_flip(stats["records"], flip_id);
  if (!entry) return;
  (*entry)["status"] = "open";
  (*entry)["opened_at"] = epoch_seconds();
  if (payload.is_object())
    for (const auto& [key, v] : payload.items()) (*entry)[key] = v;
  _reconcile_whale_side_flip_stats(stats);
  state->set_meta(SIDE_FLIP_STATS_KEY, stats);
}

void AlertService::abort_whale_side_flip(const std::string& flip_id, const std::string& reason) {
  Json stats = _load_whale_side_flip_stats();
  Json* entry = find_flip(stats["records"], flip_id);
  if (!entry) return;
  (*entry)["status"] = "aborted";
  (*entry)["aborted_at"] = epoch_seconds();
  (*entry)["abort_reason"] = reason;
  _reconcile_whale_side_flip_stats(stats);
  state->set_meta(SIDE_FLIP_STATS_KEY, stats);
}

void AlertService::clear_whale_side_flip_stats() {
  state->set_meta(SIDE_FLIP_STATS_KEY, _default_whale_side_flip_stats());
}

Json AlertService::get_whale_side_flip_stats() {
  Json stats = _load_whale_side_flip_stats();
  _reconcile_whale_side_flip_stats(stats);
  state->set_meta(SIDE_FLIP_STATS_KEY, stats);
  return stats;
}

void AlertService::_reconcile_whale_side_flip_stats(Json& stats) const {
  if (!si::member_or_null(stats, "records").is_array()) stats["records"] = Json::array();
  Json& records = stats["records"];

  // The closed positions of the current mode, newest first.
  Json closes = Json::array();
  if (is_dry_run()) {
    const Json account = _get_paper_account();
    closes = account["closed"];
  } else if (history_state) {
    Json document = history_state->_read();
    if (document.is_array()) closes = std::move(document);
  }

  for (Json& entry : records) {
    if (!entry.is_object() || si::member_or_null(entry, "status") != "open") continue;
    const Json* close = matching_close(closes, entry);
    if (!close) continue;
    const Json& pnl = close->contains("realized_pnl") ? (*close)["realized_pnl"] : si::member_or_null(*close, "realizedPnl");
    const std::int64_t closed_at = flip_seconds(si::member_or_null(*close, "timestamp"));
    entry["status"] = "closed";
    entry["closed_at"] = closed_at != 0 ? closed_at : epoch_seconds();
    entry["realized_pnl"] = flip_profit(pnl);
  }

  long long total = 0, successful = 0, aborted = 0, open = 0, closed = 0, profitable = 0, losing = 0;
  si::Sum realized;
  std::optional<std::int64_t> last_flip_at;
  for (const Json& entry : records) {
    if (!entry.is_object()) continue;
    ++total;
    const Json& status = si::member_or_null(entry, "status");
    if (status == "open" || status == "closed") ++successful;
    if (status == "aborted") ++aborted;
    if (status == "open") ++open;
    if (status == "closed") {
      ++closed;
      const double pnl = flip_profit(si::member_or_null(entry, "realized_pnl"));
      realized.add(pnl);
      if (pnl > 0.0) ++profitable;
      if (pnl < 0.0) ++losing;
    }
    const std::int64_t triggered_at = flip_seconds(si::member_or_null(entry, "triggered_at"));
    last_flip_at = last_flip_at ? std::max(*last_flip_at, triggered_at) : triggered_at;
  }
  stats["total_flips"] = total;
  stats["successful_entries"] = successful;
  stats["aborted_flips"] = aborted;
  stats["open_flips"] = open;
  stats["closed_flips"] = closed;
  stats["profitable_flips"] = profitable;
  stats["losing_flips"] = losing;
  stats["total_realized_pnl"] = realized.rounded();
  stats["last_flip_at"] = last_flip_at ? Json(*last_flip_at) : Json();
}

}  // namespace quillmoor::app
