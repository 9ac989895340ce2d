// Telegram notices of strategy signals, at most one per key within a window.
#include <exception>

#include "app/config.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/utils/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;

namespace {

// The payload's value for a line: absent, null and "" give none.
std::optional<std::string> line_value(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  // The string test must come before get_ref, which throws when the value holds another type.
  // Values such as 0 and false pass this check and still get their line.
  if (it == payload.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
    return std::nullopt;
  return value::to_text(*it);
}

}  // namespace

std::string _format_signal_message(std::string_view signal_type, const Json& payload) {
  bool accepted = false;
  if (payload.is_object()) {
    auto it = payload.find("accepted");
    // Truthiness decides, not the JSON type: "yes" and [1] count as accepted, while 0 and a
    // missing field give SKIPPED.
    accepted = it != payload.end() && value::truthy(*it);
  }
  // The comparison is exact, so "Copy" with a capital falls to the unknown title.
  const char* title = signal_type == "copy" ? "Copy Signal" : "Unknown Signal";
  std::string text = std::string(title) + " (" + (accepted ? "ACCEPTED" : "SKIPPED") + ")";
  for (auto [key, label] : {std::pair{"market_slug", "Market: "}, std::pair{"outcome", "Outcome: "},
                            std::pair{"reason", "Reason: "}}) {
    if (auto v = line_value(payload, key)) text += std::string("\n") + label + *v;
  }
  return text;
}

// The configuration, texts and payload are taken by value, so the coroutine owns them across its
// suspension. Settings and the service are references and must outlive the task.
platform::Task<void> _notify_signal_if_enabled(const Settings& settings, AlertServiceInterface& service, Json config,
                                               std::string signal_type, Json signal_payload,
                                               std::optional<std::string> dedupe_key) {
  const std::int64_t window = settings.cooldown_seconds;
  bool enabled = false;
  if (config.is_object()) {
    auto it = config.find("telegram_notify_signals");
    enabled = it != config.end() && value::truthy(*it);
  }
  if (!enabled) co_return;
  std::string message = _format_signal_message(signal_type, signal_payload);
  auto notifying = _notify_telegram(service, std::move(message), std::move(dedupe_key), window);
  co_await std::move(notifying);
}

platform::Task<void> _notify_telegram(AlertServiceInterface& service, std::string message,
                                      std::optional<std::string> dedupe_key, std::int64_t dedupe_seconds) {
  TelegramNotifier* notifier = service.telegram_notifier();
  if (!notifier) co_return;
  // Stripping serves only this test; the message goes out with its outer blanks intact.
  if (value::strip(message).empty()) co_return;
  const bool keyed = dedupe_key && !dedupe_key->empty();
  // A window of 0 or less skips this lookup, so repeats go out, yet a successful send below still
  // marks the key.
  if (keyed && dedupe_seconds > 0 && service.state_store().was_recent(*dedupe_key, static_cast<double>(dedupe_seconds)))
    co_return;

  std::optional<std::string> failure;
  try {
    co_await notifier->send_message(message);
    // Marking comes after the awaited send. If the send throws, this line is skipped and the same
    // key can be tried again at once.
    if (keyed) service.state_store().mark(*dedupe_key);
  } catch (const std::exception& e) {
    // A cancellation is passed on, so that the awaiting caller sees it instead of a logged send
    // failure.
    if (platform::is_cancellation(e)) throw;
    failure = platform::error_text(e);
  }
  if (failure) platform::get_logger("app.utils").warning("Telegram notification failed: {}", safe_log_message(*failure));
}

}  // namespace quillmoor::app
