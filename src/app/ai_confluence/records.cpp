// Model vote: the records' dictionary forms, the engine's logger and the
// helpers its theme files share.
#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;

// Callers get a reference to the logger looked up under this fixed name, so the theme files that
// call this log under one name.
platform::Logger& logger() { return platform::get_logger("app.ai_confluence"); }

namespace {

// An absent text becomes a default-constructed Json, while a present but empty string stays a
// string. Readers can therefore tell "no error" from an error with empty text.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

// The keys are written whatever valid says, so a failed vote has the same shape as a good one.
// Optional texts go through optional_text rather than being left out.
Json AIModelVote::to_dict() const {
  Json out = Json::object();
  out["model"] = model;
  out["action"] = action;
  out["model_recommendation"] = model_recommendation;
  out["confidence"] = confidence;
  out["risk_level"] = risk_level;
  out["risk_flags"] = Json(risk_flags);
  out["position_size_multiplier"] = position_size_multiplier;
  out["reason"] = reason;
  out["valid"] = valid;
  out["error"] = optional_text(error);
  out["web_search_requested"] = web_search_requested;
  out["web_search_path"] = web_search_path;
  out["web_search_evidence"] = web_search_evidence;
  out["web_search_evidence_count"] = web_search_evidence_count;
  out["web_verification_verdict"] = web_verification_verdict;
  out["web_verification_summary"] = web_verification_summary;
  out["web_verification_sources"] = Json(web_verification_sources);
  out["web_verification_error"] = optional_text(web_verification_error);
  out["web_verification_error_type"] = optional_text(web_verification_error_type);
  out["contract_mapping"] = contract_mapping;
  out["data_sufficiency"] = data_sufficiency;
  out["market_alignment"] = market_alignment;
  out["execution_quality"] = execution_quality;
  out["evidence_quality"] = evidence_quality;
  return out;
}

Json AIAggregateDecision::to_dict() const {
  Json out = Json::object();
  out["action"] = action;
  out["confidence"] = confidence;
  out["reason"] = reason;
  out["allow_votes"] = allow_votes;
  out["reduce_votes"] = reduce_votes;
  out["skip_votes"] = skip_votes;
  out["valid_votes"] = valid_votes;
  out["risk_flags"] = Json(risk_flags);
  out["position_size_multiplier"] = position_size_multiplier;
  return out;
}

// Both the original and the final size are written, so the effect of the multiplier and floor can
// be read from the record alone.
Json AISizingDecision::to_dict() const {
  Json out = Json::object();
  out["final_action"] = final_action;
  out["original_usd_size"] = original_usd_size;
  out["final_usd_size"] = final_usd_size;
  out["multiplier"] = multiplier;
  out["floor_applied"] = floor_applied;
  out["reason"] = reason;
  return out;
}

namespace detail {

// Null is returned both for a value that is not an object and for a missing key. A key that holds
// a JSON null still gives a non-null pointer. The pointer refers into object, so it must not
// outlive it.
const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Falsy values collapse to an empty string, so callers cannot tell them from an empty text.
std::string set_text(const Json& v) { return value::truthy(v) ? value::to_text(v) : std::string(); }

std::string working_text(std::string_view text) { return value::to_lower(value::strip(text)); }

// The returned views borrow from text, which must outlive them. Line breaks are dropped and a
// final break adds no empty line: "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty
// middle line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = value::decode_utf8(text, at);
    // Breaks are recognised by code point after decoding, because some of them take several bytes
    // in UTF-8. Bytes that do not decode are kept as ordinary line content.
    const bool boundary = c.valid && ((c.cp >= 0x0A && c.cp <= 0x0D) || (c.cp >= 0x1C && c.cp <= 0x1E) ||
                                      c.cp == 0x85 || c.cp == 0x2028 || c.cp == 0x2029);
    if (!boundary) {
      at += c.len;
      continue;
    }
    lines.push_back(text.substr(start, at - start));
    at += c.len;
    // A carriage return followed by a line feed counts as one break; without this step it would
    // produce an extra empty line.
    if (c.cp == '\r' && at < text.size() && text[at] == '\n') ++at;
    start = at;
  }
  // Text after the last break is added only when there is some, so empty input gives an empty
  // list.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Matching is by exact bytes, so letter case matters. An empty marker list gives false, but an
// empty marker matches any text.
bool contains_any(std::string_view text, std::span<const std::string_view> markers) {
  for (auto marker : markers)
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

}  // namespace detail

}  // namespace quillmoor::app::ai_confluence
