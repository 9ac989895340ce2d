// TelegramPoller: the intake of updates and the notifications.
#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/state/state.hpp"
#include "app/telegram/internal.hpp"
#include "app/telegram/telegram.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
using telegram_internal::error_text;
using telegram_internal::has_token;
using telegram_internal::log;

namespace {

// A member of an object, null when absent.
Json member_of(const Json& object, const char* key) {
  // The value is returned as a copy, so _handle_update can keep it and replace it when it falls
  // back to another key.
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// The object under `key` of `object`; raises when it is absent or no object.
const Json& required_object(const Json& object, const char* key) {
  // The result refers into the object passed in, which must outlive it and stay unchanged while it
  // is used.
  auto it = object.find(key);
  if (it == object.end()) throw platform::ValueError(std::string("Telegram message without ") + key);
  if (!it->is_object()) throw platform::ValueError(std::string("Telegram message ") + key + " is not an object");
  return *it;
}

}  // namespace

// The update is taken by value, so the coroutine owns it across its suspensions. A malformed
// update throws to the caller, while one with nothing to handle or from a chat not on the list
// ends quietly.
platform::Task<void> TelegramPoller::_handle_update(Json update) {
  if (!update.is_object()) throw std::invalid_argument("Telegram update is not an object");
  Json message = member_of(update, "message");
  // An empty message object is falsy too, so {"message": {}} also falls through to the channel
  // post.
  if (!value::truthy(message)) message = member_of(update, "channel_post");
  if (!value::truthy(message)) co_return;
  if (!message.is_object()) throw std::invalid_argument("Telegram message is not an object");

  const Json& chat = required_object(message, "chat");
  auto id = chat.find("id");
  if (id == chat.end()) throw std::invalid_argument("Telegram chat without id");
  // Ids are compared as text: the number 123 matches "123" in the list but not "0123".
  std::string chat_id = value::to_text(*id);

  const std::vector<std::string>& allowed = settings.telegram_allowed_chat_ids;
  // An empty list admits no chat. The check stands before the record and the handling, so other
  // chats leave no trace.
  if (std::find(allowed.begin(), allowed.end(), chat_id) == allowed.end()) co_return;

  // The chat is recorded before its text is looked at, so a sticker counts as well. The set drops
  // repeats, and the whole list is stored again each time.
  _seen_chat_ids.insert(chat_id);
  Json seen = Json::array();
  for (const auto& known : _seen_chat_ids) seen.push_back(known);  // byte order is code-point order
  service->state().set_meta("telegram_seen_chat_ids", std::move(seen));

  Json text = member_of(message, "text");
  if (!value::truthy(text)) text = member_of(message, "caption");
  if (!value::truthy(text)) co_return;
  if (!text.is_string()) throw std::invalid_argument("Telegram message text is not a text");
  std::string raw = text.get<std::string>();

  // The view points into raw, so raw must not be moved or changed until the command text has been
  // copied from it.
  const std::string_view trimmed = value::strip(raw);
  if (trimmed.starts_with("/")) {
    // This runs outside the try below, so an exception from a command reaches the caller.
    auto handling = _handle_command(std::move(chat_id), std::string(trimmed));
    co_await std::move(handling);
    co_return;
  }

  AlertEnvelope envelope;
  // The pipeline gets the text as it arrived, white space included; trimming serves just to
  // recognise a command.
  envelope.raw_text = std::move(raw);
  std::optional<std::string> reason;
  std::optional<std::string> failure;
  try {
    auto processing = service->process(std::move(envelope));
    ExecutionResult result = co_await std::move(processing);
    reason = std::move(result.reason);
  } catch (...) {
    auto error = std::current_exception();
    // Cancellation must pass through, or stopping the task would be logged as a bad alert and then
    // forgotten.
    if (platform::is_cancellation(error)) std::rethrow_exception(error);
    failure = error_text(error);
  }
  // A reason is set whenever the pipeline returns, so a declined alert is logged as processed. The
  // warning is for exceptions, whose text may quote the token and is therefore masked.
  if (reason)
    log().info("Telegram alert processed: {}", *reason);
  else
    log().warning("Telegram message ignored: {}", _masked(failure.value_or("")));
}

std::vector<std::string> TelegramPoller::_target_chat_ids() const {
  std::vector<std::string> targets;
  // Repeats are dropped and the order of the list is kept: 5, 5, 7 becomes 5, 7.
  for (const auto& chat : settings.telegram_allowed_chat_ids)
    if (std::find(targets.begin(), targets.end(), chat) == targets.end()) targets.push_back(chat);
  return targets;
}

bool TelegramPoller::sends_messages() const {
  // The settings are read on each call, so a token or chat list changed later counts at once.
  return has_token(settings) && !settings.telegram_allowed_chat_ids.empty();
}

platform::Task<void> TelegramPoller::send_message(std::string text) {
  if (!has_token(settings)) co_return;
  const std::vector<std::string> targets = _target_chat_ids();
  if (targets.empty()) co_return;
  // The shared pointer stays in the coroutine frame and keeps the client alive until the last chat
  // is served.
  std::shared_ptr<platform::net::HttpClient> client = _send_client();
  for (const auto& chat_id : targets) {
    // Each send is awaited before the next begins, so chats are served one at a time in list
    // order.
    auto sending = _send_message_to_chat(*client, chat_id, text);
    co_await std::move(sending);
  }
}

}  // namespace quillmoor::app
