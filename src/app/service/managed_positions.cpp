// AlertService: managed-position records, keys and lookup.
#include <stdexcept>
#include <string>
#include <utility>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/utils/utils.hpp"
#include "platform/clock.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// Text trimmed and upper-cased.
std::string folded(std::string_view text) { return value::to_upper(value::strip(text)); }

// A value that must be a number when it is given: none for null, the number
// (numeric text read by the lenient grammar), std::invalid_argument otherwise.
std::optional<double> given_number(const Json& v, std::string_view what) {
  // Null alone means not given. Zero, or text that reads as zero, is a given number, and callers
  // tell the two apart.
  if (v.is_null()) return std::nullopt;
  // Flags must be turned into numbers here: number_or_none gives none for them, so true and false
  // would otherwise end in the throw below.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (const std::optional<double> d = si::number_or_none(v)) return d;
  throw platform::ValueError("could not convert " + std::string(what) + " to float: " + value::literal(v));
}

// Whether a record was opened by a strategy: bot_opened, else its first
// present source (source, then source_origin) normalised.
bool bot_opened(const Json& record) {
  // A true flag settles the question. A false or absent flag does not mean no: the sources still
  // decide.
  if (value::truthy(si::member_or_null(record, "bot_opened"))) return true;
  const Json& source = si::member_or_null(record, "source");
  // source_origin counts just when source is false-like. A record with source "manual" and
  // source_origin "whale-trading" is therefore not bot-opened.
  return si::is_bot_source(value::truthy(source) ? source : si::member_or_null(record, "source_origin"));
}

}  // namespace

std::string AlertService::_copied_position_key(std::string_view wallet, std::string_view market_slug,
                                               std::string_view outcome) {
  // The parts are joined as given, with no trimming or change of case, unlike _position_key, which
  // upper-cases the outcome.
  std::string key(wallet);
  key.append(":").append(market_slug).append(":").append(outcome);
  return key;
}

std::optional<std::string> AlertService::_find_managed_position_key_by_identity(
    const std::optional<std::string>& market_slug, std::string_view outcome,
    const std::optional<std::string>& outcome_name, const std::optional<std::string>& token_id,
    const std::optional<std::string>& condition_id) const {
  // The key is copied out of the callback, so the result does not depend on the viewed section
  // once the view has ended.
  std::optional<std::string> found;
  state->view_managed_positions([&](const Json& records) {
    found = si::find_managed_key_by_identity(records, market_slug, outcome, outcome_name, token_id, condition_id);
  });
  return found;
}

namespace {

// Tries the exact key first and then scans the records in stored order. In the scan a bot-opened
// match is returned at once, while a match that is not bot-opened is kept as a fallback.
std::optional<std::string> key_by_identity(const Json& records, const std::optional<std::string>& market_slug,
                                           std::string_view outcome, const std::optional<std::string>& outcome_name,
                                           const std::optional<std::string>& token_id,
                                           const std::optional<std::string>& condition_id) {
  // The slug is trimmed but keeps its case, so "S" does not find records of "s". A missing slug
  // becomes "".
  const std::string slug(value::strip(market_slug.value_or("")));
  const std::string wanted_outcome = folded(outcome);
  const std::string wanted_name = folded(outcome_name.value_or(""));
  const std::string token(value::strip(token_id.value_or("")));
  const std::string condition(value::strip(condition_id.value_or("")));

  // The outcome goes into the exact key untrimmed: " yes" gives "s: YES" and misses the record
  // under "s:YES". The scan below compares trimmed text instead.
  const std::string exact = AlertService::_position_key(slug, outcome);
  // An exact hit wins without a look at the token or condition, even when the given token belongs
  // to another record.
  if (records.contains(exact)) return exact;

  std::optional<std::string> first;
  for (const auto& [key, record] : records.items()) {
    if (!record.is_object() || si::member_text(record, "market_slug", true) != slug) continue;
    const std::string record_token = si::member_text(record, "token_id", true);
    const std::string record_condition = si::member_text(record, "condition_id", true);
    const std::string record_outcome = value::to_upper(si::member_text(record, "outcome", true));
    const std::string record_name = value::to_upper(si::member_text(record, "outcome_name", true));
    // Empty ids are ruled out on both lines, otherwise a caller without a token or condition would
    // match every record of the slug that lacks one too.
    const bool token_match = !token.empty() && token == record_token;
    const bool condition_match = !condition.empty() && condition == record_condition;
    // Outcome and name are compared crosswise, because one caller may send "Up" as the outcome
    // while the record holds "YES" with the name "Up". Empty wanted texts match nothing.
    const bool outcome_match =
        (!wanted_outcome.empty() && (wanted_outcome == record_outcome || wanted_outcome == record_name)) ||
        (!wanted_name.empty() && (wanted_name == record_outcome || wanted_name == record_name));
    // A token match is enough by itself. A condition match also needs the outcome, since records
    // of different outcomes can share one condition id.
    if (!token_match && !(condition_match && outcome_match)) continue;
    // Returning here lets a later bot-opened record win over an earlier one already held in
    // `first`.
    if (bot_opened(record)) return key;
    if (!first) first = key;
  }
  return first;
}

}  // namespace

std::optional<std::string> si::find_managed_key_by_identity(const Json& records,
                                                            const std::optional<std::string>& market_slug,
                                                            std::string_view outcome,
                                                            const std::optional<std::string>& outcome_name,
                                                            const std::optional<std::string>& token_id,
                                                            const std::optional<std::string>& condition_id) {
  return key_by_identity(records, market_slug, outcome, outcome_name, token_id, condition_id);
}

std::optional<Json> AlertService::_get_managed_position(std::string_view market_slug, std::string_view given_outcome,
                                                        const std::optional<std::string>& outcome_name) const {
  // A named outcome is looked up by its name, as it is keyed: the record of
  // another named outcome of the market, held on the same side, is not its.
  const std::string outcome = _position_outcome(given_outcome, outcome_name.value_or(""));
  // The record under the exact key through the section's index (a damaged
  // section, no object, raises here and reads as empty below); otherwise the
  // first matching record, read in place.
  try {
    if (std::optional<Json> exact = state->get_copied_position(_position_key(market_slug, outcome))) return exact;
  } catch (const std::exception&) {
  }
  // The fallback scan goes by slug, outcome and name alone. It has no token or condition to go by
  // and gives bot-opened records no preference.
  const std::string slug(value::strip(market_slug));
  const std::string wanted_outcome = folded(outcome);
  const std::string wanted_name = folded(outcome_name.value_or(""));
  std::optional<Json> found;
  state->view_managed_positions([&](const Json& records) {
    for (const auto& [key, record] : records.items()) {
      if (!record.is_object() || si::member_text(record, "market_slug", true) != slug) continue;
      const std::string record_name = value::to_upper(si::member_text(record, "outcome_name", true));
      // The outcome test has no guard against empty text, so an empty outcome finds a record
      // without one. The two name tests do have it, so an empty name matches nothing.
      if (value::to_upper(si::member_text(record, "outcome", true)) == wanted_outcome ||
          (!wanted_name.empty() && wanted_name == record_name) ||
          (!wanted_outcome.empty() && wanted_outcome == record_name)) {
        found = record;
        // This leaves the callback, not the method. It keeps the first match in stored order from
        // being overwritten by a later one.
        return;
      }
    }
  });
  return found;
}

// Reads the required fields and finds the key before it looks at side and source, so a missing
// market_slug or outcome raises for a sell too. For a strategy buy it works out price and share
// size, writes a positive size back to `details` and stores the record.
void AlertService::_record_copied_position_if_needed(const QuillmoorAlert& alert, Json& details) {
  const std::string wallet = si::member_text(alert.metadata, "wallet");
  const Json market_slug = details.at("market_slug");
  const Json outcome = details.at("outcome");
  const std::string outcome_text = outcome.get<std::string>();  // the outcome must be text
  // Keyed by the outcome the token is known by: a named outcome by its name.
  const std::optional<std::string> outcome_name = si::member_text_or_none(details, "outcome_name");
  const std::string known_outcome = _position_outcome(outcome_text, outcome_name.value_or(""));
  const std::optional<std::string> found = _find_managed_position_key_by_identity(
      si::member_text_or_none(details, "market_slug"), known_outcome, outcome_name,
      si::member_text_or_none(details, "token_id"), si::member_text_or_none(details, "condition_id"));
  // A key found by identity is reused, so a buy of an outcome already held under another key goes
  // to that key and not to a second one.
  const std::string key = found ? *found : _position_key(market_slug.get<std::string>(), known_outcome);

  if (alert.trade_side != TradeSide::buy) return;
  if (!si::is_bot_source(Json(alert.source))) return;
  // Read after the two returns above, so usd_size is required just for strategy buys.
  const Json usd_size = details.at("usd_size");

  // A zero size on the alert counts as absent and gives way to the details. A zero in the details
  // stays a given 0.0.
  std::optional<double> estimate = alert.share_size && *alert.share_size != 0.0
                                       ? alert.share_size
                                       : given_number(si::member_or_null(details, "share_size"), "share_size");

  // trade_price is used just when max_price is absent; a max_price of 0.0 still counts as the
  // price.
  std::optional<double> price = alert.max_price;
  if (!price && alert.metadata.contains("trade_price"))
    price = given_number(alert.metadata["trade_price"], "trade_price");

  const std::optional<double> usd = given_number(usd_size, "usd_size");
  // Runs just when no size was given, and the zero tests keep the division defined: 10 USD at 0.3
  // gives 33.333333. A given size of 0.0 skips this and goes on to the order response.
  if (!estimate && price && *price != 0.0 && usd && *usd != 0.0) estimate = value::round_half_even(*usd / *price, 6);

  const Json& order_response = si::member_or_null(details, "order_response");
  // Whatever the order response yields replaces the estimate.
  if ((!estimate || *estimate <= 0.0) && order_response.is_object())
    estimate = _extract_order_share_size(order_response);

  // Only the details get the rounded size. The record below takes the estimate as it is: 7.1234567
  // is stored unrounded and shown in the details as 7.123457.
  if (estimate && *estimate > 0.0) details["share_size"] = value::round_half_even(*estimate, 6);

  // "notional" and "price" of the followed trade: a given key is a number
  // (empty or zero as 0.0); an absent one is null.
  auto source_figure = [&](const char* name) -> Json {
    if (!alert.metadata.contains(name)) return nullptr;
    return si::number_or(alert.metadata[name], 0.0);
  };
  const Json price_json = price ? Json(*price) : Json();
  const Json source_json = alert.source;

  Json record = Json::object();
  record["wallet"] = wallet;
  record["market_slug"] = market_slug;
  // The outcome is stored as it was sent, so a record under the key "will-it-rain:UP" can hold
  // "YES" here.
  record["outcome"] = outcome;
  // The stored name comes from the alert, while the key was built from the name in `details`.
  record["outcome_name"] = alert.outcome_name.value_or("");
  record["source"] = source_json;
  record["source_origin"] = source_json;
  record["bot_opened_source"] = source_json;
  record["bot_opened"] = true;
  record["bot_opened_at"] = platform::now();
  record["share_size"] = estimate && *estimate != 0.0 ? *estimate : 0.0;
  record["usd_size"] = usd_size;
  record["price"] = price_json;
  record["source_notional"] = source_figure("notional");
  record["source_price"] = source_figure("price");
  record["source_id"] = alert.source_id ? Json(*alert.source_id) : Json();
  record["condition_id"] = si::member_or_null(details, "condition_id");
  record["token_id"] = si::member_or_null(details, "token_id");
  record["updated_at"] = si::member_or_null(order_response, "createdAt");
  // Entry and extreme price both start at this buy's price and the trailing stop starts switched
  // off, so recording again restarts the stops.
  record["entry_price"] = price_json;
  record["extreme_price"] = price_json;
  record["extreme_price_updated_at"] = platform::now();
  record["trailing_stop_activated"] = false;
  // The store completes the record, for instance with added_at and, given a price, the PnL
  // figures. It also merges with an earlier strategy record under the key, so the stored
  // provenance may differ from the one built here.
  state->set_copied_position_with_pnl(key, record, price);
}

}  // namespace quillmoor::app
