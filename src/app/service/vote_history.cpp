// AlertService: the model vote's decision identities, re-use and history.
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
#include "platform/crypto/digest.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/value/json.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;
namespace aic = ai_confluence;

namespace {

// Stores vote decisions in the state's meta entries and finds them again, either to spare a new
// review or to attach an order's outcome. The history is a list with the newest entry first, cut
// to a limit; the last result and last error are kept beside it. Re-use compares a key of market,
// outcome and side, a hash of the configuration, and the entry's age. The outcome of an order is
// matched by timestamp and exposure label instead. The search functions work on a history passed
// to them and return an index, which holds only as long as that list is unchanged.
constexpr const char* DECISIONS = "ai_confluence_decisions";
constexpr const char* LAST_RESULT = "ai_confluence_last_result";
constexpr const char* LAST_ERROR = "ai_confluence_last_error";

std::string sha256_hex(const std::string& text) {
  return platform::crypto::hex_encode(platform::crypto::sha256(std::string_view(text)));
}

// A stored entry's time: its number (text read leniently); a missing,
// false-like, unreadable or non-finite one counts as 0.
double entry_time(const Json& entry) {
  const Json& t = si::member_or_null(entry, "timestamp");
  // Time 0 makes the entry's age equal to the whole current time, so under any ordinary time limit
  // it is too old for re-use.
  if (!value::truthy(t)) return 0.0;
  const std::optional<double> n = si::number_or_none(t);
  return n && std::isfinite(*n) ? *n : 0.0;
}

// The exposure label of a result's snapshot, or null.
const Json& exposure_of(const Json& result) {
  return si::member_or_null(si::member_or_null(result, "snapshot"), "exposure_label");
}

// Whether a stored entry's size cut can be made again for another alert:
// one without a cut can; one with a cut needs its aggregate's multiplier as
// a finite number.
bool sizing_reusable(const Json& entry) {
  if (!entry.contains("final_usd_size")) return true;
  const Json& multiplier = si::member_or_null(si::member_or_null(entry, "aggregate"), "position_size_multiplier");
  // run_review takes 1.0 when it finds no multiplier, which would turn the earlier cut into none.
  // Refusing such entries here leads to a new review instead.
  const std::optional<double> n = si::number_or_none(multiplier);
  return n && std::isfinite(*n);
}

// A size of the order summary as a finite number, or null.
Json size_of(const Json& summary, const char* key) {
  const Json& v = si::member_or_null(summary, key);
  // Null keeps an unknown size apart from a real 0; the fill check in
  // _ai_confluence_execution_record compares sizes only when both are numbers.
  if (v.is_null()) return Json();
  const std::optional<double> n = si::number_or_none(v);
  return n && std::isfinite(*n) ? Json(*n) : Json();
}

}  // namespace

std::string AlertService::_canonical_ai_confluence_snapshot(const Json& snapshot) {
  return value::dump_json(snapshot, value::DumpOptions::canonical());
}

std::string AlertService::_ai_confluence_snapshot_hash(const Json& snapshot) {
  return sha256_hex(_canonical_ai_confluence_snapshot(snapshot));
}

// Only keys starting with "ai_" count: a new ai_min_confidence changes the hash and so ends re-use
// of older decisions, while a change to default_usd_size does not. Anything but an object is
// treated as an empty one.
std::string AlertService::_canonical_ai_confluence_config(const Json& config) {
  Json picked = Json::object();
  if (config.is_object())
    for (const auto& [key, v] : config.items())
      if (key.rfind("ai_", 0) == 0) picked[key] = v;
  return value::dump_json(picked, value::DumpOptions::canonical());
}

std::string AlertService::_ai_confluence_config_hash(const Json& config) {
  return sha256_hex(_canonical_ai_confluence_config(config));
}

// Slug "rain-may", outcome "yes" and side "buy" give "rain-may|YES|BUY". The slug keeps its case.
// Candidates and stored entries must both go through here, or their keys would not compare.
std::string AlertService::_ai_confluence_decision_key(const Json& result) {
  return si::member_text(result, "market_slug", true) + "|" +
         value::to_upper(si::member_text(result, "outcome", true)) + "|" +
         value::to_upper(si::member_text(result, "trade_side", true));
}

// Returns the first entry that passes every check, which is the newest because new decisions are
// inserted at the front.
std::optional<std::size_t> AlertService::_ai_confluence_duplicate_in(const Json& history, const Json& candidate,
                                                                     double now, double ttl_seconds) {
  if (!history.is_array()) return std::nullopt;
  const std::string key = _ai_confluence_decision_key(candidate);
  const std::string config_hash = si::member_text(candidate, "config_hash", true);
  for (std::size_t i = 0; i < history.size(); ++i) {
    const Json& entry = history[i];
    if (!entry.is_object()) continue;
    // Only a decision that reached its quorum stands in for a new review.
    const Json& eligible = si::member_or_null(entry, "dedupe_eligible");
    // Has to be a real boolean true; a missing flag, a number or a text rules the entry out.
    if (!eligible.is_boolean() || !eligible.get<bool>()) continue;
    if (_ai_confluence_decision_key(entry) != key) continue;
    const std::string entry_hash = si::member_text(entry, "config_hash", true);
    // Hashes are compared only when both sides have one, so an entry stored without a hash can
    // match under any configuration.
    if (!config_hash.empty() && !entry_hash.empty() && entry_hash != config_hash) continue;
    // With a limit of 300, an age of 300 still passes and 301 does not. An entry timed after now
    // has a negative age and passes.
    if (now - entry_time(entry) > ttl_seconds) continue;
    if (!sizing_reusable(entry)) continue;
    return i;
  }
  return std::nullopt;
}

std::optional<Json> AlertService::_find_recent_ai_confluence_duplicate(const Json& candidate) const {
  const double now = static_cast<double>(aic::now_ts());
  std::optional<Json> found;
  // The match is copied inside the callback, so nothing refers to the stored history after the
  // view ends.
  state->view_meta(DECISIONS, [&](const Json& history) {
    if (auto at = _ai_confluence_duplicate_in(history, candidate, now, _ai_confluence_dedupe_ttl_seconds))
      found = history[*at];
  });
  return found;
}

std::optional<std::size_t> AlertService::_ai_confluence_execution_match(const Json& history, const Json& ai_result) {
  if (!history.is_array()) return std::nullopt;
  const Json& target_time = si::member_or_null(ai_result, "timestamp");
  const Json& target_exposure = exposure_of(ai_result);
  for (std::size_t i = 0; i < history.size(); ++i) {
    const Json& entry = history[i];
    if (!entry.is_object()) continue;
    // Both values must be equal, and two missing ones are equal as null. If several entries share
    // them, the newest is taken.
    if (si::member_or_null(entry, "timestamp") == target_time && exposure_of(entry) == target_exposure) return i;
  }
  return std::nullopt;
}

void AlertService::_record_ai_confluence_decision(const Json& ai_result) {
  Json item = ai_result;
  if (item.is_object()) {
    // Results of a full review bring both identities. The "not configured" result has neither, so
    // it gets the hash of an empty object and a key without market data.
    if (!item.contains("snapshot_hash")) {
      const Json& snapshot = item["snapshot"];
      item["snapshot_hash"] = _ai_confluence_snapshot_hash(snapshot.is_object() ? snapshot : Json::object());
    }
    if (!item.contains("decision_key")) item["decision_key"] = _ai_confluence_decision_key(item);
  }
  // The history changes in place, unchecked by the store: a number that is
  // not finite (a market record's in the snapshot) is kept as null.
  value::null_non_finite(item);
  // A negative limit counts as 0, which would otherwise become a huge unsigned number. With 0 the
  // new entry is inserted and cut off again at once.
  const std::size_t limit = static_cast<std::size_t>(std::max(_ai_confluence_history_limit, 0));
  state->update_meta(DECISIONS, [&](Json& history) {
    if (!history.is_array()) history = Json::array();
    auto& items = history.get_ref<Json::array_t&>();
    // Inserting at the front and cutting at the back drops the oldest entries and keeps the order
    // the searches rely on.
    items.insert(items.begin(), item);
    if (items.size() > limit) items.resize(limit);
  });
  // Stays null for a result without an error, so a successful decision clears the error left by an
  // earlier one.
  Json last_error;
  if (value::truthy(si::member_or_null(item, "error"))) {
    const Json& reason = si::member_or_null(item, "reason");
    last_error = value::truthy(reason) ? reason : item["error"];
  }
  // The item is given away here, so the error text has to be taken from it first.
  state->set_meta(LAST_RESULT, std::move(item));
  state->set_meta(LAST_ERROR, std::move(last_error));
}

// Settles the state word in steps: accepted or rejected from the result, then a known status of
// the order report, which overrides either. The sizes and the timeout are consulted only while the
// word is still "accepted".
Json AlertService::_ai_confluence_execution_record(const ExecutionResult& result, bool dry_run) {
  // The conditional produces a temporary copy, and binding it to the reference keeps it alive to
  // the end of the function.
  const Json& details = result.details.is_object() ? result.details : Json::object();
  const Json& order = si::member_or_null(details, "user_ws_order");
  const Json summary = order.is_object() ? order : Json();
  const Json& listed = si::member_or_null(details, "user_ws_trades");
  const Json trades = listed.is_array() ? listed : Json::array();
  std::string state_text = result.accepted ? "accepted" : "rejected";
  const bool matched = value::truthy(si::member_or_null(details, "user_ws_matched"));
  const bool timed_out = value::truthy(si::member_or_null(details, "user_ws_timeout"));
  Json filled = Json();
  Json requested = Json();
  if (value::truthy(summary)) {
    filled = size_of(summary, "filled_size");
    requested = size_of(summary, "size");
    const std::string status = value::to_lower(si::member_text(summary, "status", true));
    if (status == "matched" || status == "completed" || status == "filled" || status == "complete")
      state_text = "filled";
    else if (status == "partially-matched" || status == "partially_filled" || status == "partial")
      state_text = "partial_fill";
    else if (status == "canceled" || status == "cancelled" || status == "failed" || status == "rejected")
      state_text = status;
  }
  // Reached with a status not listed above. Requested 10 and filled 4 give "partial_fill", filled
  // 10 gives "filled", and filled 0 leaves "accepted".
  if (state_text == "accepted" && filled.is_number() && requested.is_number()) {
    const double f = filled.get<double>();
    const double r = requested.get<double>();
    if (r > 0 && f > 0 && f < r)
      state_text = "partial_fill";
    else if (r > 0 && f >= r)
      state_text = "filled";
  }
  // Needs a real, accepted order whose wait timed out with no match, no order report and no
  // trades. Any sign of the order, or a dry run, keeps "accepted".
  if (state_text == "accepted" && !dry_run && result.accepted && timed_out && !matched && !value::truthy(summary) &&
      trades.empty())
    state_text = "no_fill";

  Json record = Json::object();
  record["accepted"] = result.accepted;
  record["dry_run"] = dry_run;
  record["order_id"] = result.order_id ? Json(*result.order_id) : Json();
  record["reason"] = result.reason;
  record["state"] = state_text;
  record["user_ws_matched"] = matched;
  record["user_ws_timeout"] = timed_out;
  record["user_ws_order"] = summary;
  record["user_ws_trades"] = trades;
  record["fill_count"] = static_cast<std::int64_t>(trades.size());
  record["filled_size"] = filled;
  record["requested_size"] = requested;
  // The order answer's own numbers are kept as they came, but never one
  // that is not finite: it would be stored.
  value::null_non_finite(record);
  return record;
}

// Writes the outcome to the caller's result first, so that one has it even when the history no
// longer holds the entry.
void AlertService::_update_ai_confluence_execution_result(Json& ai_result, const ExecutionResult& result,
                                                          bool dry_run) {
  if (!ai_result.is_object()) return;
  const Json record = _ai_confluence_execution_record(result, dry_run);
  ai_result["execution"] = record;
  // Find the entry first, so that a history with no match is not written.
  std::optional<std::size_t> at;
  // The index is used again in update_meta below, so nothing may be inserted into the history
  // between the two calls.
  state->view_meta(DECISIONS, [&](const Json& history) { at = _ai_confluence_execution_match(history, ai_result); });
  if (!at) return;
  const std::size_t limit = static_cast<std::size_t>(std::max(_ai_confluence_history_limit, 0));
  state->update_meta(DECISIONS, [&](Json& history) {
    history[*at]["execution"] = record;
    auto& items = history.get_ref<Json::array_t&>();
    // Guarded because resize would otherwise fill a shorter list up with nulls.
    if (items.size() > limit) items.resize(limit);
  });
  Json last = state->get_meta(LAST_RESULT);
  // A newer decision may have become the last result by now; the timestamp check keeps this
  // order's outcome off it.
  if (last.is_object() && si::member_or_null(last, "timestamp") == si::member_or_null(ai_result, "timestamp")) {
    last["execution"] = record;
    state->set_meta(LAST_RESULT, std::move(last));
  }
}

}  // namespace quillmoor::app
