// AlertService: the entry-price caps and the held-position guard of the pipeline's gates.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// Identity values as compared: trimmed, upper-cased for outcomes.
std::string trimmed(const std::optional<std::string>& text) { return std::string(value::strip(text.value_or(""))); }
// A missing text becomes "", and " Yes " becomes "YES".
std::string outcome_form(const std::optional<std::string>& text) { return value::to_upper(trimmed(text)); }

// A held position that counts: a positive size worth at least a cent.
bool counts(const Position& position) { return position.size > 0.0 && position.current_value >= 0.01; }

}  // namespace

// Gives (true, "") to let the buy pass, or false with the reason. The steps run from cheap to
// costly: the source's key, the cap's setting, then the market and its price over the network. The
// arguments are held by value because the coroutine suspends and a reference could outlive what it
// points to.
platform::Task<std::pair<bool, std::string>> AlertService::check_entry_price_cap(
    std::string source, std::optional<std::string> market_slug, OutcomeSide outcome,
    std::optional<std::string> outcome_name) {
  // Only the strategies have a cap; it is read without building the whole
  // runtime configuration.
  const std::optional<std::string> cap_key = _max_position_price_key_for_source(source);
  if (!cap_key) co_return std::pair{true, std::string()};
  Json config = Json::object();
  // An object with this one key is enough for _max_position_price_for_source, which then judges
  // the value as it would in a full configuration.
  config[*cap_key] = _runtime_setting(*cap_key);
  const std::optional<double> cap = _max_position_price_for_source(source, config);
  if (!cap) co_return std::pair{true, std::string()};

  // Any failure on the way to a price lets the buy pass.
  std::optional<double> price;
  try {
    QuillmoorAlert lookup = QuillmoorAlert::build({.source = "profit-threshold",
                                                   .market_slug = std::move(market_slug),
                                                   .outcome = std::move(outcome),
                                                   .outcome_name = std::move(outcome_name),
                                                   .trade_side = TradeSide::buy});
    auto resolving = executor->resolve_market(std::move(lookup));
    ParsedMarket market = co_await std::move(resolving);
    auto pricing = _entry_price_for_buy_threshold(std::move(market));
    price = co_await std::move(pricing);
  } catch (...) {
    // The catch also receives a cancellation thrown at a co_await. Swallowed here, it would let a
    // cancelled task go on and report that the buy may pass.
    if (platform::is_cancellation(std::current_exception())) throw;
    price.reset();
  }
  // Only a positive price strictly above the cap refuses, so a price equal to the cap passes.
  // Written as negated comparisons, the test also lets a NaN pass.
  if (!price || !(*price > 0.0) || !(*price > *cap)) co_return std::pair{true, std::string()};
  // The comparison uses the full values and the text three decimals, so 0.9004 against 0.9 reads
  // as 0.900 above 0.900.
  co_return std::pair{false, "Entry price " + value::format_fixed(*price, 3) + " is above max allowed price " +
                                 value::format_fixed(*cap, 3) + "."};
}

// The market comes already resolved, so only its price is fetched. The limit is taken as it
// stands: unlike the strategies' cap it is not lowered to 1, and a limit of 0 refuses any positive
// price instead of meaning no limit.
platform::Task<std::pair<bool, std::string>> AlertService::check_alert_max_price(QuillmoorAlert alert,
                                                                                  ParsedMarket market) {
  if (!alert.max_price) co_return std::pair{true, std::string()};
  const double limit = *alert.max_price;

  // As the strategies' cap: any failure on the way to a price passes.
  std::optional<double> price;
  try {
    auto pricing = _entry_price_for_buy_threshold(std::move(market));
    price = co_await std::move(pricing);
  } catch (...) {
    if (platform::is_cancellation(std::current_exception())) throw;
    price.reset();
  }
  if (!price || !(*price > 0.0) || !(*price > limit)) co_return std::pair{true, std::string()};
  co_return std::pair{false, "Entry price " + value::format_fixed(*price, 3) + " is above the alert's max_price " +
                                 value::format_fixed(limit, 3) + "."};
}

// Tries the live price for the token first and the market record's price second. With an ask of
// 0.5 and a listing of 0.42 the result is 0.5; with a blank token it is 0.42. An empty result
// means that neither source gave a price.
platform::Task<std::optional<double>> AlertService::_entry_price_for_buy_threshold(ParsedMarket market) {
  const std::string token(value::strip(market.token_id));
  if (!token.empty()) {
    try {
      auto pricing = executor->get_price(token, Side::BUY);
      const std::optional<double> live = co_await std::move(pricing);
      // A missing price or a 0 is no answer, and the record is asked instead.
      if (live && *live > 0.0) co_return live;
    } catch (...) {
      // Other failures end here on purpose: the market record below can still give a price.
      if (platform::is_cancellation(std::current_exception())) throw;
    }
  }

  std::shared_ptr<MetaMarket> record;
  try {
    auto fetching = executor->get_market_by_slug(market.slug);
    record = co_await std::move(fetching);
  } catch (...) {
    if (platform::is_cancellation(std::current_exception())) throw;
    co_return std::nullopt;
  }
  if (!record) co_return std::nullopt;
  // A market without an outcome is priced as YES, though a non-empty outcome name still goes first
  // in _market_price_for_outcome.
  const OutcomeSide outcome = market.outcome.value().empty() ? OutcomeSide::yes : market.outcome;
  co_return _market_price_for_outcome(*record, outcome, market.outcome_name);
}

// Goes through the positions in the order they are read and returns the first that matches by
// token, by condition or by slug. An empty result means that the positions were read and none
// matched; a failed read throws.
platform::Task<std::optional<Position>> AlertService::_find_open_position_for_market_outcome(
    std::string market_slug, std::string outcome, std::optional<std::string> outcome_name,
    std::optional<std::string> token_id, std::optional<std::string> condition_id) {
  const std::string slug = trimmed(market_slug);
  const std::string token = trimmed(token_id);
  const std::string condition = trimmed(condition_id);
  // Either the outcome or its name may match, so YES with the name Blue accepts "YES" and "BLUE".
  // Blanks are left out, or a request without an outcome would match positions without one.
  std::set<std::string> outcomes;
  for (const std::string& o : {outcome_form(outcome), outcome_form(outcome_name)})
    if (!o.empty()) outcomes.insert(o);

  std::vector<Position> positions;
  try {
    auto reading = get_open_positions(is_dry_run());
    positions = co_await std::move(reading);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    si::log().warning("Unable to check bot-wide duplicate open positions: {}", platform::error_text(e));
    // Thrown on after the warning, because an empty result would tell the caller that nothing is
    // held.
    throw;
  }

  for (const Position& position : positions) {
    if (!counts(position)) continue;
    const bool same_outcome = outcomes.contains(outcome_form(position.outcome));
    // A token belongs to a single outcome, so it decides without comparing the outcome's text.
    if (!token.empty() && token == trimmed(position.token_id)) co_return position;
    // A condition, like the slug below, covers all outcomes of its market. Without the outcome
    // check a NO position would be reported as holding YES.
    if (!condition.empty() && condition == trimmed(position.condition_id) && same_outcome) co_return position;
    if (!slug.empty() && slug == trimmed(position.slug) && same_outcome) co_return position;
  }
  co_return std::nullopt;
}

}  // namespace quillmoor::app
