// Model vote: the grounding evidence of an answer (the service's citation
// traces, and the sources the answer lists itself).
#include <initializer_list>
#include <unordered_set>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;
using detail::find_member;
using detail::set_text;

namespace {

// Measures and collects the web evidence behind an answer. Two functions read the service's traces
// in a message, its annotations and citations, one for a count and one for the addresses; a third
// counts the sources that the answer's own payload lists. They share the helpers below, under
// which a missing or misshapen member acts as an empty list or an empty text.
constexpr std::size_t MAX_SOURCE_CHARS = 500;
constexpr std::size_t MAX_SOURCES = 12;

bool is_url_citation(const Json& annotation) {
  const Json* type = find_member(annotation, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "url_citation";
}

// Returns a reference, to the caller's own list or to a static empty one, so the message must
// outlive its use.
const Json& list_member(const Json& message, std::string_view key) {
  static const Json empty = Json::array();
  const Json* list = find_member(message, key);
  return list && list->is_array() ? *list : empty;
}

// The trimmed text form of a member when it is set, else "".
std::string member_set_text(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  return v ? std::string(value::strip(set_text(*v))) : std::string();
}

// The first of the keys whose value is set, in text form and trimmed.
std::string first_set_member(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = find_member(object, key);
    // The first set value ends the search, even when trimming leaves nothing of it.
    if (v && value::truthy(*v)) return std::string(value::strip(value::to_text(*v)));
  }
  return {};
}

}  // namespace

// Counts entries, not distinct addresses: a citation counts whatever its type, so the number can
// exceed the sources extracted from the same message.
std::int64_t _count_grounding_evidence(const Json& message) {
  std::int64_t count = 0;
  for (const auto& annotation : list_member(message, "annotations"))
    if (is_url_citation(annotation)) ++count;
  count += static_cast<std::int64_t>(list_member(message, "citations").size());
  return count;
}

std::vector<std::string> _extract_grounding_sources(const Json& message) {
  std::vector<std::string> urls;
  for (const auto& annotation : list_member(message, "annotations")) {
    if (!is_url_citation(annotation)) continue;
    const Json* nested = find_member(annotation, "url_citation");
    // A nested object is used alone: when it has no url, the annotation's own url is not tried.
    urls.push_back(member_set_text(nested && nested->is_object() ? *nested : annotation, "url"));
  }
  for (const auto& citation : list_member(message, "citations")) {
    if (citation.is_string())
      urls.emplace_back(value::strip(citation.get_ref<const std::string&>()));
    else if (citation.is_object())
      urls.push_back(first_set_member(citation, {"url", "href"}));
  }

  std::vector<std::string> sources;
  std::unordered_set<std::string> seen;
  for (const auto& url : urls) {
    if (url.empty()) continue;
    // Cut before the duplicate test, so two addresses that agree in their first 500 code points
    // count as one.
    std::string cut = value::cp_slice(url, 0, static_cast<std::ptrdiff_t>(MAX_SOURCE_CHARS));
    if (!seen.insert(cut).second) continue;
    sources.push_back(std::move(cut));
    // Checked after an insertion, so empty and repeated addresses take none of the 12 places.
    if (sources.size() == MAX_SOURCES) break;
  }
  return sources;
}

// A text counts unless it is blank, an object when its first set key among url, href and source
// holds more than white space. Repeats count again and there is no upper limit.
std::int64_t _count_structured_web_verification_sources(const Json& payload) {
  const Json& sources = list_member(payload, "web_verification_sources");
  std::int64_t count = 0;
  for (const auto& source : sources) {
    if (source.is_string()) {
      if (!value::strip(source.get_ref<const std::string&>()).empty()) ++count;
    } else if (source.is_object()) {
      if (!first_set_member(source, {"url", "href", "source"}).empty()) ++count;
    }
  }
  return count;
}

}  // namespace quillmoor::app::ai_confluence
