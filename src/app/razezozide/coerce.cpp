// Conversions of the market-metadata service's loosely typed field values.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "app/razezozide/razezozide.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::razezozide {

namespace value = platform::value;

namespace {

// Turns loosely typed JSON fields into text lists, numbers, timestamps and labels. Each conversion
// maps null to an empty result first and then branches on the JSON type, since a field may hold a
// value directly or as text. They differ in strictness: the list, number and percent conversions
// throw on input they cannot use, whereas the tag and tag-id conversions drop it. Timestamps throw
// when a number is out of range. The functions share no state and can be called in any order.
bool is_integer(const Json& v) { return v.is_number_integer() || value::is_bigint(v); }

bool is_empty_text(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// Empty text is refused explicitly, since the loop alone would accept it and _extract_tag_ids
// would return an empty id.
bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string> text_forms(const Json& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(value::to_text(e));
  return out;
}

const char* kind_name(const Json& v) {
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

}  // namespace

// Empty text is not treated as null: it goes to the parser, which rejects it.
std::vector<std::string> _coerce_json_list(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_array()) return text_forms(v);
  if (!v.is_string()) {
    throw platform::ValueError(std::string("Expected a list or JSON text, got a ") + kind_name(v));
  }
  Json parsed = value::parse_json(v.get_ref<const std::string&>());
  if (!parsed.is_array()) throw platform::ValueError("Expected JSON list, got: " + value::to_text(v));
  return text_forms(parsed);
}

// Only null and "" mean no value; blank text such as "   " reaches to_float and throws.
std::optional<double> _coerce_float(const Json& v) {
  if (v.is_null() || is_empty_text(v)) return std::nullopt;
  if (v.is_string()) return value::to_float(v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (auto d = value::as_double(v)) return d;
  throw platform::ValueError(std::string("Expected a number or decimal text, got a ") + kind_name(v));
}

std::optional<double> _coerce_percent(const Json& v) {
  auto raw = _coerce_float(v);
  if (!raw) return std::nullopt;
  // Values within [-1, 1] are taken as fractions: 0.05 becomes 5 and 1 becomes 100, but 1.5 stays
  // 1.5. NaN fails both comparisons and is returned unchanged.
  if (-1.0 <= *raw && *raw <= 1.0) return *raw * 100.0;
  return raw;
}

std::optional<std::int64_t> _coerce_timestamp(const Json& v) {
  if (v.is_null() || is_empty_text(v)) return std::nullopt;
  if (v.is_number_integer()) {
    // An unsigned value above the int64 maximum is still an integer to the JSON library, so it has
    // to be caught here.
    if (auto i = value::as_int64(v)) return i;
    throw std::overflow_error("timestamp out of range: " + value::to_text(v));
  }
  if (value::is_bigint(v)) throw std::overflow_error("timestamp out of range: " + value::to_text(v));
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw std::overflow_error("cannot convert " + value::to_text(v) + " to a timestamp");
    // Truncation is toward zero, so -1.5 gives -1. The range check must precede the cast, which is
    // undefined for values that do not fit.
    double t = std::trunc(d);
    // 2^63 is exact as a double; the range is [-2^63, 2^63).
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
      throw std::overflow_error("timestamp out of range: " + value::to_text(v));
    }
    return static_cast<std::int64_t>(t);
  }
  std::string text(value::strip(value::to_text(v)));
  if (text.empty()) return std::nullopt;
  // The trailing Z is rewritten as a numeric offset; without one the time would be read in the
  // local zone.
  if (text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return value::parse_iso8601_seconds(text, value::NaiveZone::Local);
}

std::vector<std::string> _coerce_tag_list(const Json& v) {
  if (v.is_null()) return {};
  Json parsed;
  // Points at the input or at the parsed copy, which is declared outside the branch so that it
  // outlives it.
  const Json* list = &v;
  if (v.is_string()) {
    try {
      parsed = value::parse_json(v.get_ref<const std::string&>());
    } catch (const std::exception&) {
      // Text that is not JSON is itself one tag, even when empty.
      return {v.get<std::string>()};
    }
    list = &parsed;
  }
  if (!list->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *list) {
    if (e.is_object()) {
      // The first usable key wins, so an object yields at most one tag.
      for (const char* key : {"slug", "name", "label"}) {
        auto it = e.find(key);
        if (it != e.end() && value::truthy(*it)) {
          out.push_back(value::to_text(*it));
          break;
        }
      }
    } else if (!e.is_null()) {
      out.push_back(value::to_text(e));
    }
  }
  return out;
}

std::vector<std::string> _extract_tag_ids(const Json& v) {
  if (v.is_null()) return {};
  Json parsed;
  const Json* val = &v;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    try {
      parsed = value::parse_json(s);
    } catch (const std::exception&) {
      // Catches digits that are not valid JSON, such as "007", and keeps their leading zeros.
      if (all_ascii_digits(s)) return {s};
      return {};
    }
    val = &parsed;
  }
  if (val->is_array()) {
    std::vector<std::string> out;
    for (const auto& e : *val) {
      if (e.is_object()) {
        auto it = e.find("id");
        if (it != e.end() && value::truthy(*it)) out.push_back(value::to_text(*it));
      } else if (is_integer(e) || e.is_string()) {
        out.push_back(value::to_text(e));
      }
    }
    return out;
  }
  if (is_integer(*val) || val->is_string()) return {value::to_text(*val)};
  return {};
}

std::optional<std::string> _coerce_sport_label(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_object()) {
    for (const char* key : {"sport", "label", "name", "slug", "id"}) {
      auto it = v.find(key);
      // Only null and blank values are passed over, so an id of 0 still yields "0".
      if (it == v.end() || it->is_null()) continue;
      std::string label(value::strip(value::to_text(*it)));
      if (!label.empty()) return label;
    }
    return std::nullopt;
  }
  std::string label(value::strip(value::to_text(v)));
  if (label.empty()) return std::nullopt;
  return label;
}

}  // namespace quillmoor::app::razezozide
