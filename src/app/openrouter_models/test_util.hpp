#pragma once
// Test support for the model catalog's tests.
#include <string>
#include <vector>

#include "app/openrouter_models/openrouter_models.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::openrouter_models::testing {

using Texts = std::vector<std::string>;

// One-line JSON text, members in their order.
inline std::string text(const Json& j) { return platform::value::dump_json(j); }

}  // namespace quillmoor::app::openrouter_models::testing
