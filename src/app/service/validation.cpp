// AlertService: envelope parsing and alert validation.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "app/parser.hpp"
#include "app/service/service.hpp"
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace {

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
  validate_field_lengths(alert);
  if (settings.only_critical && alert.severity != AlertSeverity::critical)
    throw std::invalid_argument("Alert is not critical.");
  validate_alert_price(alert);
  if (alert.trade_side == TradeSide::buy) {
    const double usd_size = alert.usd_size && *alert.usd_size != 0.0 ? *alert.usd_size : settings.default_usd_size;
    if (usd_size <= 0.0) throw std::invalid_argument("usd_size must be positive.");
    if (usd_size > settings.max_usd_size)
      throw std::invalid_argument("usd_size exceeds MAX_USD_SIZE (" +
                                  platform::value::format_number(settings.max_usd_size) + ").");
    return;
  }
  const double share_size = alert.share_size && *alert.share_size != 0.0 ? *alert.share_size : 0.0;
  if (share_size <= 0.0) throw std::invalid_argument("share_size must be positive for SELL signals.");
}

}  // namespace quillmoor::app
