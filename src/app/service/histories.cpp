// AlertService: the hourly portfolio history and the trading-history file.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// Closed positions kept in the trading-history file, newest first.
constexpr std::size_t TRADING_HISTORY_LIMIT = 25;
// Points kept in the hourly history, oldest dropped first.
constexpr std::size_t PORTFOLIO_HISTORY_LIMIT = 168;
constexpr std::int64_t HOUR = 3600;

// A stored time as whole seconds: absent, null, false, zero and empty count
// as 0; a number with fraction is cut to its whole part; text must hold a
// whole number. std::invalid_argument (or std::overflow_error) otherwise.
std::int64_t whole_seconds(const Json& v) {
  if (!value::truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_integer()) {
    if (const auto i = value::as_int64(v)) return *i;
    throw std::overflow_error("timestamp out of range: " + value::to_text(v));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw std::overflow_error("cannot convert float infinity to integer");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) return value::to_int(v.get_ref<const std::string&>());
  throw platform::ValueError("int() argument must be a string or a number, not " + value::literal(v));
}

// The start of the UTC hour that holds `ts` (never after it, also before 1970).
std::int64_t hour_of(std::int64_t ts) {
  std::int64_t rest = ts % HOUR;
  if (rest < 0) rest += HOUR;
  return ts - rest;
}

Json history_point(std::int64_t hour, double net_worth, double cash_pnl, double realized_pnl) {
  Json point = Json::object();
  point["timestamp"] = hour;
  point["net_worth"] = value::round_half_even(net_worth, 6);
  point["total_cash_pnl"] = value::round_half_even(cash_pnl, 6);
  point["total_realized_pnl"] = value::round_half_even(realized_pnl, 6);
  return point;
}

}  // namespace

void AlertService::_refresh_trading_history(const std::vector<Json>& closed) {
  try {
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(closed.size());
    for (std::size_t i = 0; i < closed.size(); ++i)
      order.emplace_back(whole_seconds(si::member_or_null(closed[i], "timestamp")), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json document = Json::array();
    for (std::size_t i = 0; i < order.size() && i < TRADING_HISTORY_LIMIT; ++i)
      document.push_back(closed[order[i].second]);
    const std::size_t kept = document.size();
    history_state->replace_document(std::move(document));
    si::log().debug("Refreshed trading history with {} positions", kept);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    si::log().error("Failed to record trading history to file: {}", platform::error_text(e));
  }
}

Json AlertService::_update_portfolio_history(double net_worth, const Json& total_cash_pnl,
                                             const Json& total_realized_pnl) {
  const std::int64_t now = static_cast<std::int64_t>(std::trunc(platform::now()));
  const std::int64_t hour = hour_of(now);
  const Json current = history_point(hour, net_worth, si::number_or(total_cash_pnl, 0.0),
                                     si::number_or(total_realized_pnl, 0.0));

  // One point per hour, the last stored one of an hour winning.
  std::map<std::int64_t, Json> by_hour;
  const Json stored = state->get_meta("portfolio_history");
  if (stored.is_array()) {
    for (const Json& element : stored) {
      if (!element.is_object()) continue;
      try {
        const std::int64_t bucket = hour_of(whole_seconds(si::member_or_null(element, "timestamp")));
        by_hour[bucket] = history_point(bucket, si::number_or(si::member_or_null(element, "net_worth"), 0.0),
                                        si::number_or(si::member_or_null(element, "total_cash_pnl"), 0.0),
                                        si::number_or(si::member_or_null(element, "total_realized_pnl"), 0.0));
      } catch (const std::invalid_argument&) {
        // An element whose time or figures are no numbers is dropped.
      } catch (const std::overflow_error&) {
      }
    }
  }
  by_hour[hour] = current;

  const std::int64_t cutoff = hour - RETENTION_SECONDS;
  std::vector<Json> kept;
  for (auto& [bucket, point] : by_hour)
    if (bucket >= cutoff) kept.push_back(std::move(point));
  if (kept.size() > PORTFOLIO_HISTORY_LIMIT)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(PORTFOLIO_HISTORY_LIMIT));

  Json history(std::move(kept));
  state->set_meta("portfolio_history", history);
  return history;
}

}  // namespace quillmoor::app
