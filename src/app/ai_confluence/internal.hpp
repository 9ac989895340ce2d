#pragma once
// Model vote: helpers the engine's theme files share; nobody else uses them.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "app/ai_confluence/ai_confluence.hpp"

namespace quillmoor::app::ai_confluence::detail {

// The member of an object, or nullptr (also when `object` is no object).
const Json* find_member(const Json& object, std::string_view key);
// The text form of a set value, "" for a false-like one (null, false, 0, "",
// [] and {}); not trimmed.
std::string set_text(const Json& value);
// The trimmed, lower-cased text the marker tests search.
std::string working_text(std::string_view text);
// Whether any marker is a substring of `text`.
bool contains_any(std::string_view text, std::span<const std::string_view> markers);
inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  return contains_any(text, std::span<const std::string_view>(markers.begin(), markers.size()));
}

}  // namespace quillmoor::app::ai_confluence::detail
