// WhaleTradingStrategy: the readers of a tracker entry, of the bot's
// positions and of a whale's position payloads, the three matching rules
// over them, the leaderboard quality and the entry hydration builds.
#include <cmath>
#include <string>

#include "app/strategies/whale_trading.hpp"
#include "app/strategies/whale_trading_internal.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
namespace wi = whale_internal;

WhaleTradingStrategy::TrackedView WhaleTradingStrategy::_tracked_view(const Json& entry, std::string_view market_slug,
                                                                      std::string_view outcome_name) {
  TrackedView view;
  view.market_slug = std::string(market_slug);
  view.token = wi::text_of(wi::member(entry, "token_id"));
  view.condition = wi::text_of(wi::member(entry, "condition_id"));
  const std::string outcome = wi::text_of(wi::member(entry, "outcome"));
  view.outcome = outcome.empty() ? OutcomeSide::yes.value() : value::to_upper(outcome);
  view.outcome_name = value::to_upper(outcome_name);
  return view;
}

WhaleTradingStrategy::PositionView WhaleTradingStrategy::_held_view(const Position& position) {
  return {position.token_id.value_or(""), position.condition_id.value_or(""), position.slug,
          value::to_upper(position.outcome)};
}

WhaleTradingStrategy::PositionView WhaleTradingStrategy::_payload_view(const Json& payload) {
  PositionView view;
  for (const char* key : {"tokenId", "clobTokenId", "asset"}) {
    view.token = wi::text_of(wi::member(payload, key));
    if (!view.token.empty()) break;
  }
  view.condition = wi::text_of(wi::member(payload, "conditionId"));
  view.slug = wi::text_of(wi::member(payload, "slug"));
  view.outcome = value::to_upper(wi::text_of(wi::member(payload, "outcome")));
  return view;
}

namespace {

bool same_token(const WhaleTradingStrategy::TrackedView& tracked, const WhaleTradingStrategy::PositionView& held) {
  return !tracked.token.empty() && tracked.token == held.token;
}
bool same_condition(const WhaleTradingStrategy::TrackedView& tracked,
                    const WhaleTradingStrategy::PositionView& held) {
  return !tracked.condition.empty() && tracked.condition == held.condition;
}
bool same_slug(const WhaleTradingStrategy::TrackedView& tracked, const WhaleTradingStrategy::PositionView& held) {
  return !tracked.market_slug.empty() && tracked.market_slug == held.slug;
}

}  // namespace

// The held and the active column agree rule for rule: the same token, else
// the outcome in the set with the same condition or the same slug (a failed
// condition still lets the slug decide). Only the held one skips positions of
// size 0 or less, which its callers do.
bool WhaleTradingStrategy::_held_match(const TrackedView& tracked, const PositionView& position) {
  if (same_token(tracked, position)) return true;
  const bool outcome = tracked.outcome_matches(position.outcome);
  return outcome && (same_condition(tracked, position) || same_slug(tracked, position));
}

bool WhaleTradingStrategy::_active_match(const TrackedView& tracked, const PositionView& payload) {
  return _held_match(tracked, payload);
}

bool WhaleTradingStrategy::_local_match(const TrackedView& tracked, const PositionView& position) {
  if (same_token(tracked, position)) return true;
  if (same_condition(tracked, position)) return tracked.outcome_matches(position.outcome);
  return tracked.market_slug == position.slug && tracked.outcome_matches(position.outcome);
}

const Position* WhaleTradingStrategy::_find_local_tracked_position(
    const std::vector<Position>& positions, std::string_view market_slug, const std::string& pos_key,
    const std::optional<std::string>& outcome_name) const {
  const Json* found = _whale_positions.find(pos_key);
  const Json entry = found ? *found : Json::object();
  const TrackedView tracked = _tracked_view(entry, market_slug, outcome_name.value_or(""));
  for (const Position& position : positions)
    if (_local_match(tracked, _held_view(position))) return &position;
  return nullptr;
}

Json WhaleTradingStrategy::_neutral_quality() {
  return Json{{"pnl", 0.0}, {"volume", 0.0}, {"capital_efficiency", 0.0}};
}

Json WhaleTradingStrategy::_wallet_quality_from_answer(const Json& answer, std::string_view wallet) {
  Json rows = answer;
  if (answer.is_object()) {
    const Json* data = wi::member(answer, "data");
    rows = data ? *data : Json::array();
  }
  if (!rows.is_array()) return _neutral_quality();
  const std::string wanted = value::to_lower(wallet);
  try {
    for (const Json& row : rows) {
      if (!row.is_object()) return _neutral_quality();  // a row that cannot be read fails the lookup
      if (value::to_lower(wi::text_of(wi::member(row, "proxyWallet"))) != wanted) continue;
      const double pnl = wi::number_of(wi::member(row, "pnl"), 0.0);
      const double volume = wi::number_of(wi::member(row, "vol"), 0.0);
      const double efficiency = volume > 0 ? pnl / volume : 0.0;
      if (!std::isfinite(efficiency)) break;  // a ratio past the range of a double
      return Json{{"pnl", pnl}, {"volume", volume}, {"capital_efficiency", efficiency}};
    }
  } catch (const std::exception&) {
    // A figure that is no finite number: the lookup failed.
  }
  return _neutral_quality();
}

bool WhaleTradingStrategy::_is_whale_record(const Json& record) {
  const Json* source = wi::member(record, "source");
  return source && source->is_string() && source->get_ref<const std::string&>() == wi::WHALE_SOURCE;
}

Json WhaleTradingStrategy::_hydrated_entry(const Json& record, const std::string& market_slug) {
  auto stored = [&record](const char* key) {
    const Json* v = wi::member(record, key);
    return v ? *v : Json();
  };
  // The whale's own figure first: a side flip weighs the challenger against
  // it, never against the value of our copy.
  double notional = 0.0;
  for (const char* key : {"source_notional", "notional", "current_value"}) {
    notional = wi::number_of(wi::member(record, key), 0.0);
    if (notional != 0.0) break;
  }
  Json entry = Json::object();
  entry["market_slug"] = market_slug;
  entry["wallet"] = wi::text_of(wi::member(record, "wallet"));
  entry["notional"] = notional;
  entry["timestamp"] = wi::number_of(wi::member(record, "added_at"), 0.0);
  entry["token_id"] = stored("token_id");
  entry["condition_id"] = stored("condition_id");
  entry["outcome"] = stored("outcome");
  entry["outcome_name"] = stored("outcome_name");
  return entry;
}

}  // namespace quillmoor::app::strategies
