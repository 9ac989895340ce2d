// AlertService: envelope parsing and alert validation.
#include <stdexcept>

#include "app/config.hpp"
#include "app/parser.hpp"
#include "app/service/service.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app {

QuillmoorAlert AlertService::_parse_envelope(const AlertEnvelope& envelope) const {
  if (!envelope.raw_text || envelope.raw_text->empty())
    throw std::invalid_argument("Either alert or raw_text is required.");
  return parse_raw_alert(*envelope.raw_text);
}

void AlertService::_validate(const QuillmoorAlert& alert) const {
  if (settings.only_critical && alert.severity != AlertSeverity::critical)
    throw std::invalid_argument("Alert is not critical.");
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
