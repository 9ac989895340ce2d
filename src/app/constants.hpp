#pragma once
// Numeric constants shared outside their own module.
#include <cstdint>

namespace quillmoor::app {

// Default of `hard_stop_loss_pct`, and what the strategy runner reports for
// that key when the runtime configuration lacks it.
inline constexpr double DEFAULT_HARD_STOP_LOSS_PCT = 50.0;

// Largest page of a wallet-position query to the wallet-data service.
inline constexpr std::int64_t DEFAULT_POSITIONS_LIMIT = 500;

}  // namespace quillmoor::app
