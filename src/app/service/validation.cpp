// AlertService: envelope parsing and alert validation.
#include <cmath>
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
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace {

// The members of an alert's metadata that the pipeline reads as numbers
// (text included): the followed trade's price and notional.
constexpr const char* METADATA_NUMBERS[] = {"trade_price", "price", "notional"};

[[noreturn]] void refuse_non_finite(const std::string& field) {
  throw std::invalid_argument(field + " must be a finite number.");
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

// A price the alert names (its max_price, which the text parser also fills
// from a "price: ..." line) is a price of one share: above 0 and at most 1.
void validate_alert_price(const QuillmoorAlert& alert) {
  if (!alert.max_price) return;
  const double price = *alert.max_price;
  if (!(price > 0.0 && price <= 1.0))
    throw std::invalid_argument("max_price must be above 0 and at most 1 (got " +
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
  throw std::invalid_argument(std::string(field) + " is too long (at most " + std::to_string(limit) +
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
    if (usd_size > settings.max_usd_size)
      throw std::invalid_argument("usd_size exceeds MAX_USD_SIZE (" +
                                  platform::value::format_number(settings.max_usd_size) + ").");
    return;
  }
  const double share_size = alert.share_size && *alert.share_size != 0.0 ? *alert.share_size : 0.0;
  if (!(share_size > 0.0)) throw std::invalid_argument("share_size must be positive for SELL signals.");
}

}  // namespace quillmoor::app
