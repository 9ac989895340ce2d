// AlertService: envelope parsing and alert validation.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/config.hpp"
#include "app/parser.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "clob_client/order_builder/builder.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace {

// The members of an alert's metadata that the pipeline reads as numbers
// (text included): the followed trade's price and notional.
constexpr const char* METADATA_NUMBERS[] = {"trade_price", "price", "notional"};

[[noreturn]] void refuse_non_finite(const std::string& field) {
  throw platform::ValueError(field + " must be a finite number.");
}

// Every number an alert brings is finite: its sizes and price, each number
// of its metadata, and the metadata members read as numbers when they are
// text ("nan", "inf").
void require_finite_numbers(const QuillmoorAlert& alert) {
  const std::pair<const char*, const std::optional<double>&> fields[] = {
      {"usd_size", alert.usd_size}, {"share_size", alert.share_size}, {"max_price", alert.max_price}};
  for (const auto& [name, v] : fields)
    if (v && !std::isfinite(*v)) refuse_non_finite(name);
  if (auto place = platform::value::find_non_finite(alert.metadata))
    refuse_non_finite(place->empty() ? "metadata" : "metadata." + *place);
  for (const char* name : METADATA_NUMBERS) {
    const Json& v = service_internal::member_or_null(alert.metadata, name);
    if (!v.is_string()) continue;
    if (auto d = service_internal::number_or_none(v); d && !std::isfinite(*d))
      refuse_non_finite(std::string("metadata.") + name);
  }
}

// The exchange's tick sizes as numbers, the smallest first.
const std::vector<double>& tick_sizes() {
  static const std::vector<double> ticks = [] {
    std::vector<double> out;
    for (const auto& [text, config] : clob_client::order_builder::ROUNDING_CONFIG)
      out.push_back(platform::value::to_float(text));
    std::sort(out.begin(), out.end());
    return out;
  }();
  return ticks;
}

// A price the alert names (its max_price, which the text parser also fills
// from a "price: ..." line) is a price of one share: at most 1, and at least
// the smallest tick size any market trades at (a number that small, a
// subnormal one included, would price a paper fill of more shares than any
// amount can hold). The market's own tick is held once it is known.
void validate_alert_price(const QuillmoorAlert& alert) {
  if (!alert.max_price) return;
  const double price = *alert.max_price;
  const double least = tick_sizes().front();
  if (!(price >= least && price <= 1.0))
    throw platform::ValueError("max_price must be at least the smallest tick size " +
                                platform::value::format_number(least) + " and at most 1 (got " +
                                platform::value::format_number(price) + ").");
}

// The longest text each stored field of an alert may hold, in characters
// (code points): far above what any real market needs, low enough that no
// alert can swell the state files or the memory. Ids and names 256, texts 512.
constexpr std::size_t MAX_ID_LENGTH = 256;
constexpr std::size_t MAX_TEXT_LENGTH = 512;

void check_length(const char* field, std::string_view text, std::size_t limit) {
  // A text of at most `limit` bytes has at most `limit` code points.
  if (text.size() <= limit || platform::value::cp_length(text) <= limit) return;
  throw platform::ValueError(std::string(field) + " is too long (at most " + std::to_string(limit) +
                              " characters).");
}

// The fields that go into the duplicate key, the decision log and the
// alert's details, each within its limit.
void validate_field_lengths(const QuillmoorAlert& alert) {
  check_length("market_slug", alert.market_slug.value_or(""), MAX_ID_LENGTH);
  check_length("outcome", alert.outcome.value(), MAX_TEXT_LENGTH);
  check_length("outcome_name", alert.outcome_name.value_or(""), MAX_TEXT_LENGTH);
  check_length("question", alert.question.value_or(""), MAX_TEXT_LENGTH);
  check_length("source", alert.source, MAX_ID_LENGTH);
  check_length("source_id", alert.source_id.value_or(""), MAX_ID_LENGTH);
}

}  // namespace

double AlertService::_tick_size_of(const MetaMarket* market) {
  const std::vector<double>& ticks = tick_sizes();
  if (market && market->order_price_min_tick_size)
    for (const double tick : ticks)
      if (*market->order_price_min_tick_size == tick) return tick;
  return ticks.front();
}

platform::Task<std::optional<double>> AlertService::_tick_above(std::string slug, double price) {
  if (price >= tick_sizes().back()) co_return std::nullopt;
  std::shared_ptr<MetaMarket> market;
  try {
    auto looking = executor->get_market_by_slug(std::move(slug));
    market = co_await std::move(looking);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    market.reset();
  }
  const double tick = _tick_size_of(market.get());
  co_return price < tick ? std::optional<double>(tick) : std::nullopt;
}

platform::Task<void> AlertService::_validate_max_price_tick(QuillmoorAlert alert) {
  if (!alert.max_price || !alert.market_slug) co_return;
  auto ticking = _tick_above(*alert.market_slug, *alert.max_price);
  const std::optional<double> tick = co_await std::move(ticking);
  if (tick)
    throw platform::ValueError("max_price must be at least the market's tick size " +
                                platform::value::format_number(*tick) + " (got " +
                                platform::value::format_number(*alert.max_price) + ").");
}

QuillmoorAlert AlertService::_parse_envelope(const AlertEnvelope& envelope) const {
  if (!envelope.raw_text || envelope.raw_text->empty())
    throw std::invalid_argument("Either alert or raw_text is required.");
  return parse_raw_alert(*envelope.raw_text);
}

void AlertService::_validate(const QuillmoorAlert& alert) const {
  require_finite_numbers(alert);
  validate_field_lengths(alert);
  if (settings.only_critical && alert.severity != AlertSeverity::critical)
    throw std::invalid_argument("Alert is not critical.");
  validate_alert_price(alert);
  if (alert.trade_side == TradeSide::buy) {
    const double usd_size = alert.spent_usd_size(settings.default_usd_size);
    if (!(usd_size > 0.0)) throw std::invalid_argument("usd_size must be positive.");
    // Amounts are kept to 6 places: a buy of less than a millionth of a
    // dollar (a subnormal one included) buys no share a fill can price, and
    // averaged into a position it could leave a price no figure can divide by.
    if (usd_size < PAPER_FIGURE_LEAST)
      throw platform::ValueError("usd_size must be at least " + platform::value::format_number(PAPER_FIGURE_LEAST) +
                                  " (got " + platform::value::format_number(usd_size) + ").");
    if (usd_size > settings.max_usd_size)
      throw platform::ValueError("usd_size exceeds MAX_USD_SIZE (" +
                                  platform::value::format_number(settings.max_usd_size) + ").");
    return;
  }
  const double share_size = alert.share_size && *alert.share_size != 0.0 ? *alert.share_size : 0.0;
  if (!(share_size > 0.0)) throw std::invalid_argument("share_size must be positive for SELL signals.");
}

}  // namespace quillmoor::app
