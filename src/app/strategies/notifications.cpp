// BaseStrategy: the trade notice and the signal notice.
#include <exception>
#include <utility>

#include "app/config.hpp"
#include "app/service_interfaces.hpp"
#include "app/strategies/base.hpp"
#include "app/utils/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;

namespace {

// Sends a strategy's signal and trade events out as Telegram notices. A signal goes on to the
// app-level function together with the runtime configuration read at that call. A trade event is
// turned into notice lines here, formatted, and sent through the service's notifier. A failed send
// ends as one warning, so a trade's own flow does not depend on its notice.
platform::Logger& notifications_log() { return platform::get_logger("app.strategies.base"); }

}  // namespace

platform::Task<void> BaseStrategy::_notify_signal_if_enabled(std::string signal_type, Json signal_payload,
                                                             std::optional<std::string> dedupe_key) {
  Json config = service.get_runtime_config();
  // The app:: qualifier is needed: the bare name would find this member itself.
  auto notifying = app::_notify_signal_if_enabled(settings, service, std::move(config), std::move(signal_type),
                                                  std::move(signal_payload), std::move(dedupe_key));
  co_await std::move(notifying);
}

platform::Task<void> BaseStrategy::_notify_trade_event(TradeEvent event) {
  TelegramNotifier* notifier = service.telegram_notifier();
  if (!notifier) co_return;
  const std::string action = value::to_upper(value::strip(event.action));

  TradeNoticeLines notice;
  // A blank action counts as an opening; " reduce" has already become "REDUCE".
  notice.action = action.empty() ? "OPEN" : action;
  notice.dry_run = service.is_dry_run();
  notice.source = event.source;
  notice.close_by = event.reason.value_or("");
  notice.event_link = _exchange_page_link("event", event.market_slug);
  notice.usd_size = event.usd_size;
  notice.share_size = event.share_size;
  notice.pnl = event.pnl;
  notice.order_id = event.order_id.value_or("");
  std::string text = _format_trade_notice(notice);
  try {
    auto sending = notifier->send_message(std::move(text));
    co_await std::move(sending);
  } catch (const std::exception& e) {
    // Cancellation must pass on, or a cancelled task would carry on as after a failed send.
    if (platform::is_cancellation(e)) throw;
    notifications_log().warning("Telegram trade notification failed: {}", platform::error_text(e));
  }
}

}  // namespace quillmoor::app::strategies
