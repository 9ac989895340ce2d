// AlertService: envelope parsing and alert validation.
#include <stdexcept>

#include "app/config.hpp"
#include "app/parser.hpp"
#include "app/service/service.hpp"
#include "platform/value/number.hpp"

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

}  // namespace

QuillmoorAlert AlertService::_parse_envelope(const AlertEnvelope& envelope) const {
  if (!envelope.raw_text || envelope.raw_text->empty())
    throw std::invalid_argument("Either alert or raw_text is required.");
  return parse_raw_alert(*envelope.raw_text);
}

void AlertService::_validate(const QuillmoorAlert& alert) const {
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
