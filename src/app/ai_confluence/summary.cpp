// Model vote: the exposure label, the freshness of an event's context, the
// stored summary of a review snapshot, and the review clock.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/models.hpp"
#include "platform/clock.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;

namespace {

// The first of the texts that is set and not empty, trimmed; "" when none is.
std::string first_non_empty_trimmed(std::initializer_list<const std::optional<std::string>*> candidates) {
  // Emptiness is tested before trimming. A text of blanks alone is therefore chosen and comes back
  // as "", and later candidates are not tried: "   " before "Celtics" gives "".
  for (const auto* c : candidates)
    if (*c && !(*c)->empty()) return std::string(value::strip(**c));
  return {};
}

// Returns a reference into `snapshot` or to the shared empty object, so the snapshot must outlive
// the result. A part of another type, such as a list under "trade", reads as empty.
const Json& object_or_empty(const Json& snapshot, const char* key) {
  static const Json empty = Json::object();
  if (!snapshot.is_object()) return empty;
  auto it = snapshot.find(key);
  return it != snapshot.end() && it->is_object() ? *it : empty;
}

// A missing key becomes null, which lets callers write every key without testing for it first.
Json member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// The member, or an empty list / object in place of a false-like value.
Json member_or(const Json& object, const char* key, const Json& empty) {
  // Replaces false-like values such as null, 0 or false, not wrong types: a text like "Yes,No"
  // under a list key is kept as it is.
  Json v = member(object, key);
  return value::truthy(v) ? v : empty;
}
Json list_or_empty(const Json& object, const char* key) { return member_or(object, key, Json::array()); }
Json object_or_empty_member(const Json& object, const char* key) { return member_or(object, key, Json::object()); }

// Writes each key even when the source lacks it, so the shape of the result doesn't depend on the
// input.
Json pick(const Json& source, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys) out[key] = member(source, key);
  return out;
}

}  // namespace

std::string build_exposure_label(const QuillmoorAlert& alert, const ParsedMarket& market) {
  // The market's own name wins over the alert's. The question falls back in the same way, from
  // market to alert and at last to the slug.
  const std::string outcome_name = first_non_empty_trimmed({&market.outcome_name, &alert.outcome_name});
  const std::optional<std::string> market_question = market.question;
  const std::optional<std::string> slug = market.slug;
  const std::string question = first_non_empty_trimmed({&market_question, &alert.question, &slug});
  const std::string side(value_of(alert.trade_side));
  const std::string& outcome = market.outcome.value();

  const std::string upper_name = value::to_upper(outcome_name);
  // Compared after trimming and in upper case, so "yes " takes the short form. A name such as
  // "Lakers" gives BUY LAKERS on "Lakers" (question), because the outcome alone would not show
  // which question was meant.
  if (!outcome_name.empty() && upper_name != "YES" && upper_name != "NO")
    return side + " " + outcome + " on \"" + outcome_name + "\" (" + question + ")";
  return side + " " + outcome + " on \"" + question + "\"";
}

std::string context_freshness(const std::optional<std::string>& updated_at, bool /*requires_regen*/,
                              double max_age_hours) {
  if (!updated_at || updated_at->empty()) return "missing";
  // A stamp without an offset is read as UTC, which keeps the grade independent of the machine's
  // time zone. Text that doesn't parse is "unknown", apart from "missing" for no text.
  const auto stamp = value::parse_iso8601(*updated_at, value::NaiveZone::Utc);
  if (!stamp) return "unknown";
  // A stamp in the future counts as age 0 and so is fresh even with a limit of 0.
  const double age = std::max(0.0, platform::now() - value::to_seconds(*stamp));
  const double limit = std::max(0.0, max_age_hours) * 3600.0;
  // The limit itself is still fresh: with 24 hours, an age of 86400 seconds passes and 86401 is
  // stale. A negative limit was raised to 0 above.
  return age > limit ? "stale" : "fresh";
}

// Copies a fixed choice of members into a new object and leaves the snapshot as it was. Every
// section appears even for an empty or non-object snapshot, with null, [] or {} for what is
// absent. Keys stand in the dumped text in the order they are assigned here, and a test compares
// that text literally, so moving a line changes the stored form.
Json summarize_snapshot(const Json& snapshot) {
  const Json& trade = object_or_empty(snapshot, "trade");
  const Json& market = object_or_empty(snapshot, "market");
  const Json& event = object_or_empty(snapshot, "event");
  const Json& persona = object_or_empty(snapshot, "persona");
  const Json& read = object_or_empty(snapshot, "market_read");

  Json out = Json::object();
  out["exposure_label"] = member(trade, "exposure_label");
  out["source"] = member(trade, "source");
  out["market_slug"] = member(market, "slug");
  out["event_slug"] = member(event, "slug");
  out["event_id"] = member(event, "id");
  out["context_freshness"] = member(event, "context_freshness");
  out["context_requires_regen"] = member(event, "context_requires_regen");
  out["trade"] = pick(trade, {"trade_side", "outcome", "outcome_name", "bet_meaning", "market_contract", "usd_size",
                              "share_size"});

  Json p = pick(persona, {"domain", "reason", "market_type"});
  p["tag_labels"] = list_or_empty(persona, "tag_labels");
  p["category"] = member(persona, "category");
  out["persona"] = std::move(p);

  Json r = pick(read, {"summary", "market_type", "sports_market_type", "best_ask", "best_bid", "spread",
                       "price_change_24h_pct", "trend_alignment"});
  r["present_trend_horizons"] = list_or_empty(read, "present_trend_horizons");
  // Set one by one between the two lists to hold their place in the key order.
  for (const char* key : {"liquidity", "volume", "competitive"}) r[key] = member(read, key);
  r["tag_hints"] = list_or_empty(read, "tag_hints");
  out["market_read"] = std::move(r);

  // Only null or a missing key triggers the fallback, so a real change of 0 is kept and not
  // replaced by the other key's value.
  Json change = member(market, "price_change_24h_pct");
  if (change.is_null()) change = member(market, "price_change_pct_24h");
  Json m = pick(market, {"slug", "question", "condition_id", "selected_token_id"});
  m["outcomes"] = list_or_empty(market, "outcomes");
  m["outcome_prices"] = list_or_empty(market, "outcome_prices");
  for (const char* key : {"neg_risk", "end_date", "active", "closed", "accepting_orders", "volume", "liquidity"})
    m[key] = member(market, key);
  // Both spellings get the same resolved value, so a reader of either key sees the same change.
  m["price_change_24h_pct"] = change;
  m["price_change_pct_24h"] = change;
  for (const char* key : {"one_hour_price_change", "one_week_price_change", "one_month_price_change",
                          "one_year_price_change", "last_trade_price", "best_bid", "best_ask", "market_spread",
                          "sports_market_type", "competitive", "order_min_size", "order_price_min_tick_size"})
    m[key] = member(market, key);
  m["market_metadata"] = object_or_empty_member(market, "market_metadata");
  m["trend_ladder"] = object_or_empty_member(market, "trend_ladder");
  m["orderbook"] = object_or_empty_member(market, "orderbook");
  m["tag_hints"] = list_or_empty(market, "tag_hints");
  out["market"] = std::move(m);

  Json e = pick(event, {"id", "slug", "title", "description", "sport", "event_date", "start_time", "open_interest",
                        "series_slug", "series_title", "context_description", "context_updated_at",
                        "context_requires_regen", "context_freshness", "category"});
  e["tag_labels"] = list_or_empty(event, "tag_labels");
  out["event"] = std::move(e);
  return out;
}

// Drops the fraction instead of rounding, so 1748800800.999 is still second 1748800800.
std::int64_t now_ts() { return static_cast<std::int64_t>(std::trunc(platform::now())); }

}  // namespace quillmoor::app::ai_confluence
