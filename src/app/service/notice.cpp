// AlertService: the trade notice sent after an executed alert.
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/service_interfaces.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// The first of the values that is given (present and truthy), or null.
const Json& first_given(std::initializer_list<std::reference_wrapper<const Json>> candidates) {
  static const Json none;
  for (const Json& candidate : candidates)
    if (value::truthy(candidate)) return candidate;
  return none;
}

// The text of the first given value, trimmed; "" when none is given.
std::string first_given_text(std::initializer_list<std::reference_wrapper<const Json>> candidates) {
  return si::text_or_empty(first_given(candidates), true);
}

// A size of the notice: the alert's own when it has one (0 included), else
// the first given of the other sources, else 0.0; none when it is no number.
std::optional<double> notice_size(const std::optional<double>& own, const Json& from_details,
                                  const Json& from_metadata) {
  if (own) return own;
  const Json& given = first_given({from_details, from_metadata});
  return given.is_null() ? std::optional<double>(0.0) : si::number_or_none(given);
}

// The first value that is present and not null.
const Json& first_present(std::initializer_list<std::reference_wrapper<const Json>> candidates) {
  static const Json none;
  for (const Json& candidate : candidates)
    if (!candidate.is_null()) return candidate;
  return none;
}

// The exchange's page of the event, else of the market; "N/A" without either.
std::string event_link(const std::string& event_slug, const std::string& market_slug) {
  if (!event_slug.empty()) return _exchange_page_link("event", event_slug);
  return _exchange_page_link("market", market_slug);
}

std::string trade_event_text(const QuillmoorAlert& alert, const ExecutionResult& result, bool dry_run) {
  const Json& details = result.details;
  const Json& metadata = alert.metadata;
  auto d = [&](const char* key) -> const Json& { return si::member_or_null(details, key); };
  auto m = [&](const char* key) -> const Json& { return si::member_or_null(metadata, key); };

  const bool open = alert.trade_side == TradeSide::buy;
  const Json alert_slug = alert.market_slug ? Json(*alert.market_slug) : Json();
  const std::string link = event_link(first_given_text({d("event_slug"), m("event_slug")}),
                                      first_given_text({d("market_slug"), alert_slug}));

  const std::string close_reason = si::text_or_empty(m("reason"), true);
  std::string close_trigger = first_given_text({m("close_trigger"), m("trigger")});
  if (close_trigger.empty()) {
    if (value::truthy(m("risk_monitor")))
      close_trigger = "risk-monitor";
    else if (value::truthy(m("mirrored_close")))
      close_trigger = alert.source == "wallet-copy" ? "mirror-exit" : "whale-exit-mirror";
    else if (alert.source == "manual-close")
      close_trigger = "manual";
  }
  std::string close_by = "N/A";
  for (const std::string* candidate :
       std::initializer_list<const std::string*>{&close_reason, &close_trigger, &result.reason, &alert.source})
    if (!candidate->empty()) {
      close_by = *candidate;
      break;
    }

  const std::optional<double> usd_size = notice_size(alert.usd_size, d("usd_size"), m("usd_size"));
  const std::optional<double> share_size = notice_size(alert.share_size, d("share_size"), m("share_size"));
  const Json& pnl = first_present({d("pnl"), d("realized_pnl"), m("estimated_pnl")});
  const Json result_order_id = result.order_id ? Json(*result.order_id) : Json();
  const Json& order_id = first_given({result_order_id, d("order_id"), d("orderID")});

  TradeNoticeLines notice;
  notice.action = open ? "OPEN" : "CLOSE";
  notice.dry_run = dry_run;
  notice.source = alert.source;
  notice.close_by = close_by;
  notice.event_link = link;
  notice.usd_size = usd_size;
  notice.share_size = share_size;
  notice.pnl = pnl.is_null() ? std::nullopt : si::number_or_none(pnl);
  notice.order_id = order_id.is_null() ? std::string() : value::to_text(order_id);
  return _format_trade_notice(notice);
}

}  // namespace

platform::Task<void> AlertService::_notify_trade_event(QuillmoorAlert alert, ExecutionResult result, bool dry_run) {
  if (!result.accepted) co_return;
  // Held for the send: a notifier set meanwhile applies from the next trade.
  const std::shared_ptr<TelegramNotifier> notifier = _telegram_notifier;
  if (!notifier || !notifier->sends_messages()) co_return;
  std::string text = trade_event_text(alert, result, dry_run);
  try {
    auto sending = notifier->send_message(std::move(text));
    co_await std::move(sending);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    si::log().warning("Telegram trade notification failed: {}", platform::error_text(e));
  }
}

}  // namespace quillmoor::app
