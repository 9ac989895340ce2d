// AlertService: closing an open position on request (web route, dust cleaner).
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;

platform::Task<ExecutionResult> AlertService::close_position(std::string market_slug, std::string outcome,
                                                             double share_size, std::string source) {
  // A size that is no number never reaches the account: 0 or less means the
  // whole position, a non-finite one nothing at all.
  if (!std::isfinite(share_size)) throw std::invalid_argument("share_size must be a finite number.");
  const std::optional<OutcomeSide> parsed_outcome = _parse_outcome(outcome);
  if (!parsed_outcome) throw platform::ValueError("Unsupported outcome for close: " + outcome);

  // One close of a position at a time, whichever road sends it; the claim
  // is held until the pipeline has answered.
  service_internal::ClosesInFlight::Claim claim = service_internal::closes_in_flight(_closes_in_flight).claim(
      _position_key(QuillmoorAlert::_normalize_slug(market_slug).value_or(""), parsed_outcome->value()));
  if (!claim) {
    std::string reason = "A close of " + market_slug + " (" + outcome + ") is already in flight.";
    service_internal::log().info("{}", reason);
    co_return ExecutionResult{false, std::move(reason), std::nullopt, Json::object()};
  }

  std::optional<std::string> token_id;
  std::optional<double> actual_size;
  std::optional<double> estimated_pnl;
  std::optional<double> close_price;
  // A named outcome's name, as the position is listed, goes with its sell,
  // so that every record of the sell carries the position's own label (the
  // name as the wallet spells it, not the side's upper-cased text).
  std::optional<std::string> outcome_name;

  // A failed fetch is not reported: the close goes on without a match. The
  // close is sent in the mode whose positions it read, or not at all.
  const bool paper = is_dry_run();
  const std::uint64_t generation = _mode_generation;
  try {
    auto fetching = get_open_positions(paper);
    const std::vector<Position> positions = co_await std::move(fetching);
    const std::string wanted = value::to_upper(parsed_outcome->value());
    const std::string_view slug = value::strip(market_slug);
    for (const Position& position : positions) {
      if (value::strip(position.slug) != slug) continue;
      if (value::to_upper(value::strip(position.outcome)) != wanted) continue;
      if (!(position.size > 0.0)) continue;
      if (!paper && position.token_id.value_or("").empty()) continue;
      token_id = position.token_id;
      // A yes/no side needs no name: its label is the side itself.
      if (const std::string label = _position_outcome(parsed_outcome->value(), position.outcome);
          label != parsed_outcome->value())
        outcome_name = label;
      actual_size = position.size;
      estimated_pnl = position.cash_pnl;
      if (position.cur_price != 0.0) close_price = position.cur_price;
      break;
    }
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
  }
  if (mode_switched_since(generation)) {
    std::string reason = sell_dropped_after_mode_switch(market_slug, parsed_outcome->value());
    service_internal::log().warning("{}", reason);
    co_return ExecutionResult{false, std::move(reason), std::nullopt, Json::object()};
  }

  if (share_size <= 0.0) {
    if (!actual_size || !(*actual_size > 0.0))
      throw platform::ValueError("No open position found for " + market_slug + " (" + outcome + ") to close.");
    share_size = *actual_size;
  }

  Json metadata = Json::object();
  metadata["manual_close"] = true;
  metadata["token_id"] = token_id ? Json(*token_id) : Json();
  metadata["close_price"] = close_price ? Json(*close_price) : Json();
  metadata["usd_size"] =
      close_price && share_size > 0.0 ? Json(value::round_half_even(share_size * *close_price, 6)) : Json();
  metadata["estimated_pnl"] = estimated_pnl ? Json(*estimated_pnl) : Json();

  std::string source_id = "manual-close:" + market_slug + ":" + outcome + ":" + value::format_number(share_size) +
                          ":" + value::format_number(platform::now());
  QuillmoorAlert alert = QuillmoorAlert::build({.source = std::move(source),
                                                .source_id = std::move(source_id),
                                                .severity = AlertSeverity::critical,
                                                .market_slug = market_slug,
                                                .outcome = *parsed_outcome,
                                                .outcome_name = std::move(outcome_name),
                                                .trade_side = TradeSide::sell,
                                                .share_size = share_size,
                                                .metadata = std::move(metadata)});
  auto processing = process_alert(std::move(alert));
  co_return co_await std::move(processing);
}

}  // namespace quillmoor::app
