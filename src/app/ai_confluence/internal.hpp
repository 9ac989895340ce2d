#pragma once
// Model vote: helpers the engine's theme files share; nobody else uses them.
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"

namespace quillmoor::app::ai_confluence::detail {

// The most risk flags a vote keeps.
inline constexpr std::size_t MAX_VOTE_FLAGS = 12;
inline constexpr std::string_view MISSING_GROUNDED_EVIDENCE = "missing_grounded_web_evidence";
// The bound of a model request's whole exchange, in phase time-outs: a peer
// that trickles bytes never trips the per-phase bounds.
inline constexpr double TOTAL_BOUND_PHASES = 4.0;

// The member of an object, or nullptr (also when `object` is no object).
const Json* find_member(const Json& object, std::string_view key);
// The text form of a set value, "" for a false-like one (null, false, 0, "",
// [] and {}); not trimmed.
std::string set_text(const Json& value);
// The trimmed, lower-cased text the marker tests search.
std::string working_text(std::string_view text);
// The lines of `text`, split at every Unicode line boundary ("\r\n", "\n",
// "\r", "\v", "\f", U+001C..001E, U+0085, U+2028, U+2029); a boundary at the
// end leaves no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// Whether any marker is a substring of `text`.
bool contains_any(std::string_view text, std::span<const std::string_view> markers);
inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  return contains_any(text, std::span<const std::string_view>(markers.begin(), markers.size()));
}

}  // namespace quillmoor::app::ai_confluence::detail
