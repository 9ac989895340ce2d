// AlertService: position lookup and entry-price helpers.
#include <stdexcept>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/utils/utils.hpp"
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// The exchange's order-response keys that may carry the share size, in the
// order they are tried.
constexpr const char* SHARE_SIZE_KEYS[] = {"size",          "originalSize", "filledSize",
                                           "matchedAmount", "makerAmount",  "takerAmount"};

}  // namespace

// Static, so that si::resolve_position_key can build a key without a service object.
std::string AlertService::_position_key(std::string_view market_slug, std::string_view outcome) {
  return app::_position_key(market_slug, outcome);
}

// Returns the key under which the position's record is stored. If there is none, it is the exact
// key, so a caller can store a new record under the result.
std::string AlertService::_resolve_position_key(std::string_view market_slug, std::string_view outcome) const {
  const std::string exact = _position_key(market_slug, outcome);
  // The usual answer, a record under the key itself, found through the
  // section's index. (A damaged section, no object, raises here and reads as
  // empty below.)
  try {
    if (state->has_copied_position(exact)) return exact;
  } catch (const std::exception&) {
  }
  // Otherwise a record of the market and outcome under another key, read in place.
  std::string key = exact;
  // Only the key leaves the callback, as a string of its own, so nothing refers to the section
  // once the view has ended.
  state->view_managed_positions(
      [&](const Json& managed) { key = si::resolve_position_key(managed, market_slug, outcome); });
  return key;
}

// An exact key wins; otherwise the first record with the same slug whose outcome or outcome name
// matches. With a record under "m:YES" named "Up", asking for "m" and "up" finds no exact key,
// compares "UP" with the upper-cased name and returns "m:YES". The slug is compared with its case,
// the outcome without.
std::string si::resolve_position_key(const Json& managed, std::string_view market_slug, std::string_view outcome) {
  std::string exact = AlertService::_position_key(market_slug, outcome);
  if (managed.contains(exact)) return exact;
  const std::string target = value::to_upper(outcome);
  for (const auto& [key, record] : managed.items()) {
    if (!record.is_object()) continue;
    const Json& slug = si::member_or_null(record, "market_slug");
    if (!slug.is_string() || slug.get_ref<const std::string&>() != market_slug) continue;
    if (value::to_upper(si::member_text(record, "outcome")) == target ||
        value::to_upper(si::member_text(record, "outcome_name")) == target)
      return key;
  }
  return exact;
}

// Takes the first key with a positive number, so a size of 0 does not hide a filledSize of
// 12.3456789, which is returned as 12.345679. An empty result means that no key held a usable
// size.
std::optional<double> AlertService::_extract_order_share_size(const Json& response) const {
  // Thrown rather than returned as empty, to keep a malformed response apart from one without a
  // size.
  if (!response.is_object()) throw std::invalid_argument("An order response must be an object.");
  for (const char* key : SHARE_SIZE_KEYS) {
    std::optional<double> size = si::number_or_none(si::member_or_null(response, key));
    if (size && *size > 0.0) return value::round_half_even(*size, 6);
  }
  return std::nullopt;
}

Json AlertService::_position_to_dict(const Position& position,
                                     const std::optional<std::string>& current_price_source) const {
  // Each winning share pays 1 USD, so what a held outcome can still win is
  // its size times (1 - the price paid).
  const double size = position.size;
  const double average = position.avg_price;
  // Ten shares bought at 0.5 can still win 10 * (1 - 0.5) = 5. An average price of 0 gives 0 here,
  // as the formula would otherwise count the full size as winnings.
  const double to_win = size > 0.0 && average > 0.0 ? value::round_half_even(size * (1.0 - average), 6) : 0.0;
  const Json end_date = position.end_date ? Json(*position.end_date) : Json();

  Json view = Json::object();
  view["title"] = position.title;
  view["slug"] = position.slug;
  view["event_id"] = position.event_id;
  view["event_slug"] = position.event_slug;
  view["outcome"] = position.outcome;
  view["size"] = position.size;
  view["avg_price"] = position.avg_price;
  view["current_price"] = position.cur_price;
  view["current_price_source"] = current_price_source ? Json(*current_price_source) : Json();
  view["initial_value"] = position.initial_value;
  view["current_value"] = position.current_value;
  view["cash_pnl"] = position.cash_pnl;
  view["percent_pnl"] = position.percent_pnl;
  // The date goes out under two spellings with the same value, null when the position has none, so
  // both must change together.
  view["end_date"] = end_date;
  view["endDate"] = end_date;
  view["to_win"] = to_win;
  return view;
}

// Blank text gives no outcome, "y" gives YES, and any other label is kept trimmed and upper-cased:
// " blue " becomes "BLUE".
std::optional<OutcomeSide> AlertService::_parse_outcome(std::string_view text) const {
  const std::string normalized = value::to_upper(value::strip(text));
  if (normalized.empty()) return std::nullopt;
  if (normalized == "YES" || normalized == "Y") return OutcomeSide::yes;
  if (normalized == "NO" || normalized == "N") return OutcomeSide::no;
  return OutcomeSide(normalized);
}

// Decides which sources have a cap at all. The gate asks here first and skips the price lookup
// when there is no key, so a new capped source needs its line here.
std::optional<std::string> AlertService::_max_position_price_key_for_source(std::string_view source) {
  if (source == "wallet-copy") return "copy_max_position_price";
  if (source == "whale-trading") return "whale_max_position_price";
  return std::nullopt;
}

std::optional<double> AlertService::_max_position_price_for_source(std::string_view source, const Json& config) const {
  const auto key = _max_position_price_key_for_source(source);
  if (!key) return std::nullopt;
  const std::optional<double> cap = si::number_or_none(si::member_or_null(config, *key));
  if (!cap || !(*cap > 0.0)) return std::nullopt;
  // A share pays at most 1 USD, so a cap of 1.5 acts as 1.0.
  return std::min(*cap, 1.0);
}

// Looks for the outcome's label among the listed ones, by the name if one is given and else by the
// side, ignoring case and outer blanks. Without a match the market's best ask is the fallback.
std::optional<double> AlertService::_market_price_for_outcome(const MetaMarket& market, const OutcomeSide& outcome,
                                                              const std::optional<std::string>& outcome_name) {
  const std::string& name = outcome_name && !outcome_name->empty() ? *outcome_name : outcome.value();
  const std::string target = value::to_upper(value::strip(name));
  // The two lists are read in pairs, and the shorter one sets the end so that neither is read past
  // it.
  const std::size_t pairs = std::min(market.outcomes.size(), market.outcome_prices.size());
  for (std::size_t i = 0; i < pairs; ++i)
    if (value::to_upper(value::strip(market.outcomes[i])) == target)
      return value::parse_float(market.outcome_prices[i]);
  if (!market.best_ask) return std::nullopt;
  const double best_ask = *market.best_ask;
  // The ask is taken as the price of YES, so NO costs the rest of the 1 USD payout: an ask of 0.3
  // gives 0.7.
  if (outcome == OutcomeSide::no && best_ask > 0.0 && best_ask < 1.0) return 1.0 - best_ask;
  return best_ask;
}

}  // namespace quillmoor::app
