// AlertService: exit rules of managed positions (hard stop, trailing stop, take-profit).
#include <stdexcept>
#include <string>

#include "app/config.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/value/printf.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// Take-profit closes of one record are at least this far apart (seconds).
constexpr double TAKE_PROFIT_COOLDOWN_SECONDS = 30.0;

// A record price compared with the current price: none when absent or
// null; a value that is no number cannot be compared and raises.
std::optional<double> record_price(const Json& record, const char* key) {
  // A missing key and a stored null are treated alike.
  const Json& v = si::member_or_null(record, key);
  if (v.is_null()) return std::nullopt;
  if (v.is_number()) return v.get<double>();
  // A flag takes part as a number, so true stands for a price of 1.0.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw platform::ValueError(std::string(key) + " cannot be compared with a price: " + value::literal(v));
}

}  // namespace

// The limit itself triggers: with an entry price of 0.50 and 20 percent, any price of 0.40 or less
// does. A record without a positive entry price never triggers.
bool AlertService::_should_trigger_hard_stop(const Json& record, double current_price) const {
  if (!settings.hard_stop_loss_enabled) return false;
  const std::optional<double> entry = record_price(record, "entry_price");
  if (!entry || *entry <= 0.0) return false;
  return current_price <= *entry * (1.0 - settings.hard_stop_loss_pct / 100.0);
}

// Fires once per record, as the stored flag blocks it afterwards. With an entry price of 0.50 and
// 50 percent, it needs a price of 0.75 or more.
bool AlertService::_should_activate_trailing_stop(const Json& record, double current_price) const {
  if (!settings.trailing_stop_enabled) return false;
  if (value::truthy(si::member_or_null(record, "trailing_stop_activated"))) return false;
  const std::optional<double> entry = record_price(record, "entry_price");
  if (!entry || *entry <= 0.0) return false;
  return current_price >= *entry * (1.0 + settings.trailing_stop_trigger_pct / 100.0);
}

// Measures from the highest price, not from the entry price: with a high of 0.80 and 25 percent,
// it closes at about 0.60.
bool AlertService::_should_trigger_trailing_stop_close(const Json& record, double current_price) const {
  if (!settings.trailing_stop_enabled) return false;
  if (!value::truthy(si::member_or_null(record, "trailing_stop_activated"))) return false;
  const std::optional<double> extreme = record_price(record, "extreme_price");
  if (!extreme || *extreme <= 0.0) return false;
  return current_price <= *extreme * (1.0 - settings.trailing_stop_close_pct / 100.0);
}

std::pair<bool, std::string> AlertService::_should_trigger_hard_take_profit(double current_price) const {
  if (!settings.hard_take_profit_enabled) return {false, ""};
  if (current_price < settings.hard_take_profit_price) return {false, ""};
  return {true, value::c_format("hard-take-profit:%.2f (>=$%.2f)", current_price, settings.hard_take_profit_price)};
}

// Returns the reason to close, or none, and updates the record on the way. The order matters: the
// hard stop wins over everything and leaves the record untouched, and the high is raised before
// the trailing stop is measured against it.
std::optional<std::string> AlertService::_risk_close_reason(Json& record, const Position& position,
                                                            double current_price) {
  if (position.redeemable || position.mergeable) return std::nullopt;
  // Must follow each change to the record, or the state does not receive it.
  auto store = [&] {
    state->set_copied_position_with_pnl(_resolve_position_key(position.slug, position.outcome), record,
                                        current_price);
  };

  if (_should_trigger_hard_stop(record, current_price))
    return value::c_format("hard-stop-loss:%.6f", current_price);

  if (_should_activate_trailing_stop(record, current_price)) {
    record["trailing_stop_activated"] = true;
    // Tracking restarts from the activation price, even if an earlier high was above it.
    record["extreme_price"] = current_price;
    record["extreme_price_updated_at"] = platform::now();
    store();
  }

  // The highest price seen follows the price whether or not the trailing
  // stop is on.
  if (current_price > si::number_or(si::member_or_null(record, "extreme_price"), 0.0)) {
    record["extreme_price"] = current_price;
    record["extreme_price_updated_at"] = platform::now();
    store();
  }

  if (_should_trigger_trailing_stop_close(record, current_price))
    return value::c_format("trailing-stop:%.6f", current_price);

  const auto [hit, take_profit_reason] = _should_trigger_hard_take_profit(current_price);
  if (!hit) return std::nullopt;
  const double last = si::number_or(si::member_or_null(record, "last_take_profit_attempt_at"), 0.0);
  // A last attempt at 1000 and a time of 1012 leave 18 s to wait. The default of 0 means no
  // attempt yet and never blocks.
  if (const double since = platform::now() - last; last > 0.0 && since < TAKE_PROFIT_COOLDOWN_SECONDS) {
    si::log().debug("{}", value::c_format("Hard take profit cooldown active for %s (%.0fs remaining), skipping",
                                          position.slug, TAKE_PROFIT_COOLDOWN_SECONDS - since));
    return std::nullopt;
  }
  // Stored before the reason is returned, so the cooldown runs from the attempt, whatever becomes
  // of the close.
  record["last_take_profit_attempt_at"] = platform::now();
  store();
  // The prefix appears twice: at 0.95 with a limit of 0.90 the text is
  // "hard-take-profit:0.950000:hard-take-profit:0.95 (>=$0.90)".
  return value::c_format("hard-take-profit:%.6f:", current_price) + take_profit_reason;
}

}  // namespace quillmoor::app
