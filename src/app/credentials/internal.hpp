#pragma once
// What the credentials module's files share and nobody else uses.
#include <optional>
#include <string>

#include "platform/log/log.hpp"

namespace quillmoor::app::credentials_internal {

inline platform::Logger& logger() { return platform::get_logger("app.credentials"); }

inline bool is_empty(const std::optional<std::string>& s) { return !s || s->empty(); }

}  // namespace quillmoor::app::credentials_internal
