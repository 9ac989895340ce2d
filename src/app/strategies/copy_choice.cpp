// CopyTradingStrategy: the choice of the position to copy.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/clock.hpp"
#include "platform/value/number.hpp"
#include "platform/value/printf.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
using copy_internal::config_float;
using copy_internal::member;

namespace {

// A position's percentPnl: a false-like or missing value is 0; anything
// present that is no number raises.
double percent_pnl(const Json& position) {
  const Json* v = member(position, "percentPnl");
  // The truthy test comes before the conversion, so an empty text gives 0 while a text such as
  // "lots" goes on to raise.
  if (!v || !value::truthy(*v)) return 0.0;
  if (auto d = copy_internal::number_from(*v)) return *d;
  throw platform::ValueError("percentPnl = " + value::literal(*v) + " is not a number");
}

// The first truthy of title, question, slug, market as trimmed text.
std::string position_label(const Json& position) {
  // Truth is tested before trimming: a title of blanks is taken and gives an empty label, without
  // falling through to the question.
  for (const char* key : {"title", "question", "slug", "market"})
    if (const Json* v = member(position, key); v && value::truthy(*v))
      return std::string(value::strip(value::to_text(*v)));
  return "";
}

}  // namespace

std::pair<std::optional<Json>, std::vector<std::string>> CopyTradingStrategy::_select_wallet_position(
    const std::vector<Json>& positions, const Json& config) {
  // The three thresholds are read before the empty check, so an unreadable one raises even for a
  // wallet without positions.
  const double floor = config_float(config, "copy_min_percent_pnl", -21.0);
  const double min_hours = config_float(config, "copy_min_resolution_hours", 24.0);
  const double max_hours = config_float(config, "copy_max_resolution_hours", 720.0);
  const double now = platform::now();
  if (positions.empty()) return {std::nullopt, {"wallet has no positions"}};

  const std::string label = position_label(positions.front());
  // Only the first position can reject the whole wallet. With a floor of -21, -30 rejects it and
  // -21 itself passes.
  if (const double first = percent_pnl(positions.front()); first < floor)
    return {std::nullopt,
            {label + ": percent_pnl=" + value::c_format("%.1f", first) + "% < " + value::c_format("%.1f", floor) + "%"}};

  std::optional<Json> chosen;
  // There is no break after a choice: the walk goes on so that an unreadable percentPnl further
  // down still raises.
  for (const Json& position : positions) {
    if (percent_pnl(position) < floor) continue;
    const double end = _position_end_time(position);
    // An end time of zero or less counts as none, and the position is passed over.
    if (end <= 0) continue;
    const double hours = (end - now) / 3600.0;
    // The first match in list order wins, not the best one. An end 172800 seconds ahead is 48
    // hours, inside [24, 720]; both bounds belong to the window.
    if (!chosen && min_hours <= hours && hours <= max_hours) chosen = position;
  }
  if (chosen) return {std::move(chosen), {}};
  return {std::nullopt,
          {label + ": no positions passed resolution window [" + value::format_number(min_hours) + ", " +
           value::format_number(max_hours) + "] after percent_pnl gate"}};
}

bool CopyTradingStrategy::_is_copy_candidate(const WalletActivity& activity, const Json& config) {
  // The side is compared in upper case, so "buy" counts, and a size equal to the minimum is
  // accepted. The minimum is read only for buys, so an unreadable one raises only there.
  return value::to_upper(activity.side) == "BUY" &&
         activity.usdc_size >= config_float(config, "copy_min_usdc_size", 25.0) && !activity.slug.empty() &&
         !activity.transaction_hash.empty();
}

}  // namespace quillmoor::app::strategies
