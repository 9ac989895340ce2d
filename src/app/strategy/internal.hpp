#pragma once
// What the strategy runner's theme files share and nobody else may use.
#include "platform/log/log.hpp"

namespace quillmoor::app::strategy_internal {

// The runner's logger, "app.strategy".
inline platform::Logger& log() { return platform::get_logger("app.strategy"); }

}  // namespace quillmoor::app::strategy_internal
