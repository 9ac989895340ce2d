// Model vote: finding the JSON object in a model's answer, recognising a route
// that takes no tools, and the last step of every vote.
#include <algorithm>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/net/errors.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;
using detail::find_member;

namespace {

// Turns a model's raw answer into one JSON object, tells from a failed request whether the route
// refuses tools, and settles the web-search and error fields of a vote. An answer loses its code
// fence first, is then parsed whole, and only if that gives no object is the span between its
// outer braces tried. finalize_vote changes the vote in place and takes the class of its error
// from _classify_web_verification_error.
constexpr std::string_view TOOL_ROUTE_MARKER = "support tool use";

// The inner text of a fenced block (its opening line, tag included, and its
// closing fence dropped, a leading "json" removed), or the text unchanged.
std::string unfenced(std::string_view text) {
  if (!text.starts_with("```")) return std::string(text);
  const auto lines = detail::split_lines(text);
  // A block needs an opening line, something inside and a closing fence. An unclosed one is handed
  // back whole, and the search for braces can still find its object.
  if (lines.size() < 3 || !lines.front().starts_with("```") || value::strip(lines.back()) != "```")
    return std::string(text);
  std::string inner;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i > 1) inner += '\n';
    inner += lines[i];
  }
  std::string stripped(value::strip(inner));
  // "json" in any case: the first four code points lower-case to it only
  // when they are those four ASCII letters in some case.
  if (value::to_lower(value::cp_slice(stripped, 0, 4)) == "json") stripped = std::string(value::strip(stripped.substr(4)));
  return stripped;
}

// An array or a bare value counts as no object, just like text that does not parse.
std::optional<Json> parse_object(std::string_view candidate) {
  try {
    Json parsed = value::parse_json(candidate);
    if (parsed.is_object()) return parsed;
  } catch (const value::JsonParseError&) {
  }
  return std::nullopt;
}

bool holds_tool_marker(std::string_view text) {
  return value::to_lower(text).find(TOOL_ROUTE_MARKER) != std::string::npos;
}

}  // namespace

std::optional<Json> OpenRouterConfluenceClient::_extract_json_object(std::string_view content) {
  const std::string text = unfenced(value::strip(content));
  if (text.empty()) return std::nullopt;
  // Tried before the braces so that a clean answer is taken as it is. An array such as [{"a":1}]
  // fails here, and the span below then yields {"a":1}.
  if (auto whole = parse_object(text)) return whole;
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return std::nullopt;
  // The span runs from the first brace to the last, so two separate objects in one answer are
  // parsed together, fail and give nothing.
  return parse_object(std::string_view(text).substr(open, close - open + 1));
}

bool _is_tool_route_unavailable_error(const std::exception_ptr& exc) {
  try {
    std::rethrow_exception(exc);
  } catch (const platform::net::HTTPStatusError& e) {
    if (e.status() != 404) return false;
    Json body;
    try {
      body = value::parse_json(e.body());
    } catch (const value::JsonParseError&) {
      // A body that is no JSON may still say it in plain text, so the marker is sought in the raw
      // body.
      return holds_tool_marker(e.body());
    }
    // Thrown inside a handler, this is not taken by the catch-all of the same try and reaches the
    // caller.
    if (!body.is_object()) throw WrongShapeError("a 404 answer's JSON body is no object");
    const Json* error = find_member(body, "error");
    if (!error) return false;
    if (!error->is_object()) throw WrongShapeError("a 404 answer's error member is no object");
    const Json* message = find_member(*error, "message");
    return message && holds_tool_marker(detail::set_text(*message));
  } catch (...) {
    return false;
  }
}

// A missing or negative evidence count becomes 0, and the evidence flag follows from that count.
AIModelVote& finalize_vote(AIModelVote& vote, bool web_search_allowed, std::string_view search_path,
                           std::optional<std::int64_t> evidence_count) {
  vote.web_search_requested = web_search_allowed;
  vote.web_search_path = std::string(search_path);
  vote.web_search_evidence_count = std::max<std::int64_t>(0, evidence_count.value_or(0));
  vote.web_search_evidence = vote.web_search_evidence_count > 0;
  const bool has_verification_error = vote.web_verification_error && !vote.web_verification_error->empty();
  // An invalid vote's own error is copied only when no verification error is set, and only for
  // failures of the request or of the answer's form; "invalid_action" stays out.
  if (!vote.valid && !has_verification_error && vote.error && !vote.error->empty()) {
    const std::string& error = *vote.error;
    if (error.starts_with("request_failed:") || error == "empty_response" || error == "invalid_json" ||
        error == "invalid_json_shape" || error == "unexpected_error")
      vote.web_verification_error = error;
  }
  // Comes after the copy so that a copied error gets its class too: "request_failed:http_429"
  // becomes quota. A class already set is kept.
  const bool has_type = vote.web_verification_error_type && !vote.web_verification_error_type->empty();
  if (vote.web_verification_error && !vote.web_verification_error->empty() && !has_type)
    vote.web_verification_error_type = _classify_web_verification_error(vote.web_verification_error);
  return vote;
}

}  // namespace quillmoor::app::ai_confluence
