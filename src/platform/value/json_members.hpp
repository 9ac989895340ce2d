#pragma once
// Reading a large JSON object without building it whole.
#include <functional>
#include <string>
#include <string_view>

#include "platform/value/json.hpp"

namespace quillmoor::platform::value {

// Reads a document that is an object member by member: `on_member(key,
// value)` is called for each member in the text's order (a key written twice
// is handed twice). Answers false, having called nothing, when the document
// is no object (parse_json tells what it is); raises as parse_json does,
// possibly after some members were handed.
bool parse_json_members(std::string_view text, const std::function<void(std::string&&, Json&&)>& on_member);

}  // namespace quillmoor::platform::value
