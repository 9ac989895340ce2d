// Model vote: the web-search routing and request options of the model-routing
// client, read from the configuration and the model catalog.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;
using detail::contains_any;
using detail::find_member;
using detail::set_text;

namespace {

// Splits at every comma; empty parts keep their place.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto comma = text.find(',');
    // With no comma left, npos makes this the whole rest, so "a,,b" gives "a", "" and "b", and an
    // empty text gives one empty part. The parts are views into the caller's text.
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

// Case and outer spaces do not matter, so " Yes " is true; a word outside the list, "2" for
// instance, is false.
bool is_flag_word(std::string_view item) {
  const std::string word = detail::working_text(item);
  for (std::string_view yes : {"1", "true", "yes", "on", "y"})
    if (word == yes) return true;
  return false;
}

// A text setting: unset or blank gives `fallback`, else the trimmed text.
std::string text_setting(const Json& settings, std::string_view key, std::string_view fallback) {
  // set_text turns false-like values into "", so a stored null, false or 0 gives the fallback as
  // well.
  std::string text(value::strip(set_text(_setting_value(settings, key, std::string(fallback)))));
  return text.empty() ? std::string(fallback) : text;
}

// The fallback serves twice: for a key that is absent and for a value that cannot be read as a
// whole number.
std::int64_t int_setting(const Json& settings, std::string_view key, std::int64_t fallback) {
  return _coerce_int(_setting_value(settings, key, fallback), fallback);
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

}  // namespace

// Only an absent key gives the default; a key that holds null gives null, which the callers must
// handle.
Json _setting_value(const Json& settings, std::string_view key, const Json& default_value) {
  const Json* v = find_member(settings, key);
  return v ? *v : default_value;
}

// A text is split at commas, while an array's items are taken whole, commas included. Blank items
// are dropped, so "a, ,b" gives a and b; a value of another type gives an empty list.
std::vector<std::string> _csv_list(const Json& v) {
  std::vector<std::string> out;
  auto keep = [&out](std::string_view item) {
    auto trimmed = value::strip(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  };
  if (v.is_array()) {
    for (const auto& item : v) keep(value::to_text(item));
  } else if (v.is_string()) {
    for (auto part : split_commas(v.get_ref<const std::string&>())) keep(part);
  }
  return out;
}

// Position matters here, so a blank item keeps its slot as false, unlike in _csv_list. With size
// 4, "1,,yes" gives true, false, true, false.
std::vector<bool> _slot_bool_list(const Json& v, std::size_t size) {
  std::vector<bool> flags;
  if (v.is_array()) {
    for (const auto& item : v) {
      if (flags.size() == size) break;
      flags.push_back(is_flag_word(value::to_text(item)));
    }
  } else if (v.is_string()) {
    for (auto part : split_commas(v.get_ref<const std::string&>())) flags.push_back(is_flag_word(part));
  }
  // Brings both forms to exactly size entries: a short list is filled with false, and a text with
  // too many parts is cut.
  flags.resize(size, false);
  return flags;
}

std::int64_t _coerce_int(const Json& v, std::int64_t default_value) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    // Drops the fraction toward zero, so 5.9 gives 5 and -5.9 gives -5. The range test must come
    // before the cast, which is undefined for a value that does not fit.
    const double d = std::trunc(v.get<double>());
    // NaN, infinities and values beyond 64 bits have no whole number here.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return default_value;
    return static_cast<std::int64_t>(d);
  }
  // A whole number too large for 64 bits falls back to the default instead of wrapping.
  if (v.is_number() || value::is_bigint(v)) return value::as_int64(v).value_or(default_value);
  if (v.is_string()) return value::parse_int(v.get_ref<const std::string&>()).value_or(default_value);
  return default_value;
}

// Builds the search tool's parameters from the settings. Engine, result limits and context size
// are written on every call; the character limit, the domain lists and the location appear only
// when the settings give them a usable value.
Json _build_web_search_parameters(const Json& settings) {
  Json parameters = Json::object();
  parameters["engine"] = text_setting(settings, "ai_web_search_engine", "auto");
  // A setting of 0 or less is raised to 1, while an unreadable one gives 5.
  parameters["max_results"] = std::max<std::int64_t>(1, int_setting(settings, "ai_web_search_max_results", 5));
  parameters["max_total_results"] =
      std::max<std::int64_t>(1, int_setting(settings, "ai_web_search_max_total_results", 20));
  parameters["search_context_size"] = text_setting(settings, "ai_web_search_search_context_size", "medium");
  // The default of 0 means no limit, and then the member is left out.
  const std::int64_t max_characters = int_setting(settings, "ai_web_search_max_characters", 0);
  if (max_characters > 0) parameters["max_characters"] = max_characters;
  for (const char* key : {"allowed_domains", "excluded_domains"}) {
    auto domains = _csv_list(_setting_value(settings, std::string("ai_web_search_") + key, Json::array()));
    if (!domains.empty()) parameters[key] = Json(domains);
  }
  Json location = Json::object();
  location["type"] = "approximate";
  for (const char* member : {"city", "region", "country", "timezone"}) {
    std::string text(value::strip(set_text(
        _setting_value(settings, std::string("ai_web_search_user_location_") + member, std::string()))));
    if (!text.empty()) location[member] = std::move(text);
  }
  // The type is in there from the start, so a size above 1 means that at least one place detail
  // was set.
  if (location.size() > 1) parameters["user_location"] = std::move(location);
  return parameters;
}

// The policy "none" or a disabled search gives no tools. A "native" policy still gets the tool,
// and the model's name plays no part.
std::optional<Json> build_web_search_tools(std::string_view, bool enabled, const Json& settings,
                                           std::string_view route_policy) {
  if (!enabled || route_policy == "none") return std::nullopt;
  Json tool = Json::object();
  tool["type"] = "openrouter:web_search";
  tool["parameters"] = _build_web_search_parameters(settings);
  return Json::array({std::move(tool)});
}

// Without an order there are no preferences at all, so allow_fallbacks is sent only beside a list
// of providers.
std::optional<Json> _build_provider_preferences(const Json& settings) {
  auto order = _csv_list(_setting_value(settings, "ai_provider_order", Json::array()));
  if (order.empty()) return std::nullopt;
  Json preferences = Json::object();
  preferences["order"] = Json(order);
  preferences["allow_fallbacks"] = true;
  return preferences;
}

bool _supports_json_object_response_format(std::string_view model) {
  return !detail::working_text(model).starts_with("perplexity/");
}

// Judges by the name alone: the prefix picks the family, then a marker may stand anywhere in the
// id, so "openai/gpt-5-mini" fits through "gpt-5". An unknown prefix gives false.
bool _uses_native_search_without_tool(std::string_view model) {
  const std::string id = detail::working_text(model);
  if (id.empty()) return false;
  if (id.starts_with("perplexity/")) return true;
  if (id.starts_with("openai/")) return contains_any(id, {"gpt-4.1", "gpt-5", "o3", "o4-mini"});
  if (id.starts_with("anthropic/")) return contains_any(id, {"claude-3.5-haiku", "claude-3.7-sonnet", "claude-4"});
  if (id.starts_with("google/")) {
    if (!contains_any(id, {"gemini-"}) || contains_any(id, {"gemma-"})) return false;
    // An id that starts this way is accepted whatever its version; the list below is reached only
    // when "gemini-" stands further along in the name.
    if (contains_any(id, {"google/gemini-"})) return true;
    return contains_any(id, {"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.5-flash-lite", "gemini-3-flash",
                                "gemini-3-pro", "gemini-3.1-flash", "gemini-3.1-lite", "gemini-3.1-flash-lite",
                                "gemini-3.5-flash"});
  }
  if (starts_with_any(id, {"xai/", "x-ai/"})) return contains_any(id, {"grok-4"});
  return false;
}

namespace {

double read_timeout(const Json& timeout_seconds) {
  double seconds = 0.0;
  // False-like values mean the default of 20 seconds, so a timeout of 0 gives 20 and not the
  // minimum of 1.
  if (!value::truthy(timeout_seconds)) {
    seconds = 20.0;
  } else if (timeout_seconds.is_boolean()) {
    seconds = 1.0;
  } else if (auto number = value::as_double(timeout_seconds)) {
    seconds = *number;
  } else if (timeout_seconds.is_string()) {
    seconds = value::to_float(timeout_seconds.get_ref<const std::string&>());
  } else {
    throw platform::ValueError("timeout_seconds must be a number or a text, not " + value::literal(timeout_seconds));
  }
  // Must come before the max below, which would turn NaN into 1.0 and let infinity through.
  if (!std::isfinite(seconds))
    throw platform::ValueError("timeout_seconds must be a finite number, not " + value::format_number(seconds));
  // Shorter waits are raised to one second: 0.3 gives 1.0.
  return std::max(1.0, seconds);
}

Json capabilities_or_empty(Json capabilities) {
  return capabilities.is_object() ? std::move(capabilities) : Json::object();
}

}  // namespace

// Works from the time-out after its default and minimum are applied: null gives 4 x 20 = 80
// seconds, 0.3 gives 4.
double OpenRouterConfluenceClient::request_deadline_seconds(const Json& timeout_seconds) {
  return detail::TOTAL_BOUND_PHASES * read_timeout(timeout_seconds);
}

// The time-out is checked while the members are set up, so an unusable one throws and no client
// comes into being.
OpenRouterConfluenceClient::OpenRouterConfluenceClient(std::string api_key, ConfluenceClientOptions options)
    : api_key(std::move(api_key)),
      timeout_seconds(read_timeout(options.timeout_seconds)),
      web_search_settings(std::move(options.web_search_settings)),
      model_capabilities(capabilities_or_empty(std::move(options.model_capabilities))) {}

const Json& OpenRouterConfluenceClient::_web_search_settings() const {
  // A static null stands in for absent settings, so a reference can be returned; lookups in it
  // find no key and the defaults apply.
  static const Json absent;
  return web_search_settings ? *web_search_settings : absent;
}

// Goes from the most explicit source to the least: a declared policy, the capability flags, the
// model's name and last a default. A record that is missing or no object counts as empty.
std::string OpenRouterConfluenceClient::_route_policy_for_model(std::string_view model) const {
  // Trimmed but not lower-cased, so the catalog lookup depends on case, while the test by name
  // further down does not.
  const std::string id(value::strip(model));
  static const Json empty = Json::object();
  const Json* found = find_member(model_capabilities, id);
  const Json& record = found && found->is_object() ? *found : empty;
  auto flag = [&record](std::string_view key) {
    const Json* v = find_member(record, key);
    return v && value::truthy(*v);
  };

  const Json* declared = find_member(record, "search_route_policy");
  const std::string policy = declared ? detail::working_text(set_text(*declared)) : std::string();
  // Only these two words are accepted as declared; "none" or another text is passed over and the
  // later steps decide.
  if (policy == "tool" || policy == "native") return policy;
  // Comes before the native flags, so a model that has both kinds is given the tool.
  if (flag("has_web_search_parameter")) return "tool";
  if (flag("has_web_search_pricing") || flag("native_web_search_supported")) return "native";
  if (_uses_native_search_without_tool(model)) return "native";
  // An unknown model gets the tool; "none" is left for a blank id.
  return id.empty() ? "none" : "tool";
}

}  // namespace quillmoor::app::ai_confluence
