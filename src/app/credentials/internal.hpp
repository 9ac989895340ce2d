#pragma once
// What the credentials module's files share and nobody else uses.
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"

namespace quillmoor::app {
class StateStore;
}

namespace quillmoor::app::credentials_internal {

inline platform::Logger& logger() { return platform::get_logger("app.credentials"); }

inline bool is_empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Whether a credential record other than `replaced` (a meta key; empty for
// none) holds a token: the key file it was made under must then stay.
bool tokens_stored_besides(const StateStore& state_store, std::string_view replaced);

}  // namespace quillmoor::app::credentials_internal
