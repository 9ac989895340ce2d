#pragma once
// Constants shared outside their own module.
#include <array>
#include <cstdint>
#include <string_view>

namespace quillmoor::app {

// Default of `hard_stop_loss_pct`, and what the strategy runner reports for
// that key when the runtime configuration lacks it.
inline constexpr double DEFAULT_HARD_STOP_LOSS_PCT = 50.0;

// Largest page of a wallet-position query to the wallet-data service.
inline constexpr std::int64_t DEFAULT_POSITIONS_LIMIT = 500;

// The leaderboard categories that the discovery category "MIX" spreads over,
// in the order they are read.
inline constexpr std::array<std::string_view, 9> LEADERBOARD_MIX_CATEGORIES = {
    "POLITICS", "SPORTS", "CRYPTO", "CULTURE", "WEATHER", "ECONOMICS", "TECH", "FINANCE", "MENTIONS"};

}  // namespace quillmoor::app
