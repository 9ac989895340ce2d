#pragma once
// What the Telegram bot's theme files share and nobody else may use.
#include <exception>
#include <string>

#include "app/config.hpp"
#include "platform/error.hpp"
#include "platform/log/log.hpp"

namespace quillmoor::app::telegram_internal {

// The bot's logger, "app.telegram".
inline platform::Logger& log() { return platform::get_logger("app.telegram"); }

// Whether a bot token is set now.
inline bool has_token(const Settings& settings) {
  return settings.telegram_bot_token && !settings.telegram_bot_token->empty();
}

// The message of an error (an error that is no std::exception: "unknown error").
inline std::string error_text(const std::exception_ptr& error) { return platform::error_message(error); }

}  // namespace quillmoor::app::telegram_internal
