/*
 * Gathers the failures of a record and reports them together: the reader adds to one error list,
 * and finish() turns a non-empty list into a single ValidationError. The functions in detail
 * decide whether a JSON value fits a field type and answer none when it does not, leaving the
 * wording of the error to their caller. finish() must run after the last field is read and before
 * the record is used, since a failed field holds only a default or empty value.
 */
#include "platform/value/record.hpp"

#include <cmath>

#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::platform::value {

namespace {

std::string join_loc(const std::vector<std::string>& loc) {
  std::string out;
  for (const auto& p : loc) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// An error with an empty path concerns the whole record, so its message follows the record name
// directly: "R: expected an object; a.0: expected text".
std::string error_text(const std::string& record, const std::vector<FieldError>& errors) {
  std::string out = record;
  bool first = true;
  for (const auto& e : errors) {
    out += first ? ": " : "; ";
    first = false;
    if (!e.loc.empty()) out += join_loc(e.loc) + ": ";
    out += e.message;
  }
  return out;
}

}  // namespace

// The base class is initialized before the members, so error_text reads both arguments before they
// are moved from.
ValidationError::ValidationError(std::string record, std::vector<FieldError> errors)
    : std::invalid_argument(error_text(record, errors)), record_(std::move(record)), errors_(std::move(errors)) {}

Json ValidationError::detail() const {
  Json out = Json::array();
  for (const auto& e : errors_) {
    Json loc = Json::array();
    for (const auto& p : e.loc) loc.push_back(p);
    out.push_back(Json{{"loc", loc}, {"msg", e.message}});
  }
  return out;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  std::string s = to_lower(strip(text));
  if (s == "1" || s == "true" || s == "t" || s == "yes" || s == "y" || s == "on") return true;
  if (s == "0" || s == "false" || s == "f" || s == "no" || s == "n" || s == "off") return false;
  return std::nullopt;
}

namespace detail {

// Booleans are turned away first, so true cannot pass as 1.0. Text is tried last, and only if the
// coercion is on.
std::optional<double> read_double(const Json& j, const Coercions& c) {
  if (j.is_boolean()) return std::nullopt;
  if (auto d = as_double(j)) return d;
  if (j.is_string() && c.number_from_text) return parse_float(j.get_ref<const std::string&>());
  return std::nullopt;
}

// A JSON 3.0 passes as 3, but the text "3.0" does not, since parse_int takes no fraction.
std::optional<std::int64_t> read_int64(const Json& j, const Coercions& c) {
  if (j.is_boolean()) return std::nullopt;
  if (auto i = as_int64(j)) return i;
  if (j.is_string() && c.number_from_text) return parse_int(j.get_ref<const std::string&>());
  return std::nullopt;
}

// flag_from_text governs the numbers 0 and 1 too, not only words; other numbers, such as 2, give
// none.
std::optional<bool> read_bool(const Json& j, const Coercions& c) {
  if (j.is_boolean()) return j.get<bool>();
  if (!c.flag_from_text) return std::nullopt;
  if (j.is_string()) return parse_bool_text(j.get_ref<const std::string&>());
  if (j.is_number()) {
    double d = *as_double(j);
    if (d == 0.0) return false;
    if (d == 1.0) return true;
  }
  return std::nullopt;
}

std::optional<Json> read_array(const Json& j, const Coercions& c) {
  if (j.is_array()) return j;
  if (j.is_string() && c.list_from_json_text) {
    // Malformed text ends as none, just like text that parses to something other than an array.
    try {
      Json parsed = parse_json(j.get_ref<const std::string&>());
      if (parsed.is_array()) return parsed;
    } catch (const JsonParseError&) {
    }
  }
  return std::nullopt;
}

}  // namespace detail

// Records the error instead of throwing, so the field calls that follow still run and finish()
// reports it.
RecordReader::RecordReader(const Json& input, std::string record, Coercions coercions)
    : input_(input), record_(std::move(record)), coercions_(coercions) {
  if (!input_.is_object()) {
    FieldError e;
    e.message = "expected an object";
    errors_.push_back(std::move(e));
  }
}

// Points into the caller's input. A key holding null gives a non-null pointer, which is how
// callers tell null from missing.
const Json* RecordReader::find(std::string_view field) const {
  if (!input_.is_object()) return nullptr;
  auto it = input_.find(field);
  return it == input_.end() ? nullptr : &*it;
}

void RecordReader::add(std::string_view field, std::string message) {
  if (!input_.is_object()) return;  // the one error for the whole record stands
  errors_.push_back({{std::string(field)}, std::move(message)});
}

void RecordReader::finish() {
  if (!errors_.empty()) throw ValidationError(record_, errors_);
}

// Three names give "expected one of 'a', 'b' or 'c'"; a single name gets no separator.
std::string RecordReader::enum_message(const std::vector<std::string_view>& names) {
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? " or " : ", ";
    out += "'" + std::string(names[i]) + "'";
  }
  return out;
}

}  // namespace quillmoor::platform::value
