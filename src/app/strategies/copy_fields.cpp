// CopyTradingStrategy: the readers of a position's loosely typed fields.
#include <cmath>
#include <initializer_list>
#include <string>

#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/clock.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
using copy_internal::member;
using copy_internal::number_from;

namespace {

// Reads a position's loosely typed JSON members as plain doubles: an end time in Unix seconds,
// money amounts, and profit totals over a list of positions. The money readers go through
// first_number, the end time through field and _parse_end_datetime, and a member that is missing
// or does not convert ends as 0.0 rather than as an exception. _open_pnl_pct builds on those
// readers, and _position_within_resolution compares the end time with the platform clock, taking
// 0.0 as no usable end.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// The member's value, null when missing (or when `object` is no object).
const Json& field(const Json& object, const char* key) {
  // Static, because callers hold the returned reference after this call ends.
  static const Json null_value;
  const Json* v = member(object, key);
  return v ? *v : null_value;
}

// The first truthy member of `keys` as a number; 0.0 when none is truthy or
// when that one does not convert.
double first_number(const Json& position, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = field(position, key);
    if (value::truthy(v)) return number_from(v).value_or(0.0);
  }
  return 0.0;
}

}  // namespace

double CopyTradingStrategy::_parse_end_datetime(const Json& v) {
  if (v.is_null()) return 0.0;
  if (v.is_boolean() || value::is_number_value(v)) {
    const double d = number_from(v).value_or(0.0);
    // The bound is strict: 10000000000 stays in seconds, while 10000000001 counts as milliseconds
    // and gives 10000000.001.
    return d > 10000000000.0 ? d / 1000.0 : d;
  }
  std::string text(value::strip(value::to_text(v)));
  if (text.empty()) return 0.0;
  std::string iso;
  iso.reserve(text.size() + 8);
  for (char c : text) {
    if (c == 'Z')
      iso += "+00:00";
    else
      iso += c;
  }
  // A date is tried before a number, and text without an offset is read in the local zone.
  if (auto t = value::parse_iso8601(iso, value::NaiveZone::Local)) return value::to_seconds(*t);
  // Digits such as "1700000000000" end here and are not divided by 1000. "nan" and "inf" parse but
  // are dropped as not finite.
  if (auto d = value::parse_float(text); d && std::isfinite(*d)) return *d;
  return 0.0;
}

double CopyTradingStrategy::_position_end_time(const Json& position) {
  for (const char* key : {"endDateIso", "endDate"}) {
    const Json& v = field(position, key);
    // The first truthy member decides, even when it is unreadable: "soon" gives 0.0 and a valid
    // endDate after it is not tried.
    if (value::truthy(v)) return _parse_end_datetime(v);
  }
  const Json& market_member = field(position, "market");
  const Json& market = market_member.is_object() ? market_member : empty_object();
  if (const Json& v = field(market, "endDateIso"); value::truthy(v)) return _parse_end_datetime(v);
  return _parse_end_datetime(field(market, "endDate"));
}

double CopyTradingStrategy::_position_initial_value(const Json& position) {
  return first_number(position, {"initialValue", "initial_value", "initial"});
}

double CopyTradingStrategy::_position_cash_pnl(const Json& position) {
  return first_number(position, {"cashPnl", "cash_pnl"});
}

double CopyTradingStrategy::_position_current_value(const Json& position) {
  return first_number(position, {"currentValue", "current_value"});
}

double CopyTradingStrategy::_sum_open_cash_pnl(const std::vector<Json>& positions) {
  double total = 0.0;
  for (const auto& position : positions) total += _position_cash_pnl(position);
  return total;
}

double CopyTradingStrategy::_open_pnl_pct(const std::vector<Json>& positions) {
  const double cash_pnl = _sum_open_cash_pnl(positions);
  double cost_basis = 0.0;
  for (const auto& position : positions) cost_basis += _position_initial_value(position);
  // Also keeps a negative basis from turning a profit into a negative percentage.
  if (cost_basis <= 0.0) return 0.0;
  return cash_pnl / cost_basis * 100.0;
}

bool CopyTradingStrategy::_position_within_resolution(const Json& position, const Json& config) const {
  const double min_hours = copy_internal::config_float(config, "copy_min_resolution_hours", 24.0);
  const double max_hours = copy_internal::config_float(config, "copy_max_resolution_hours", 720.0);
  const double end = _position_end_time(position);
  // Needed before the subtraction: with a very low configured minimum, an end of 0.0 could
  // otherwise fall inside the window.
  if (end <= 0.0) return false;
  const double hours = (end - platform::now()) / 3600.0;
  return min_hours <= hours && hours <= max_hours;
}

}  // namespace quillmoor::app::strategies
