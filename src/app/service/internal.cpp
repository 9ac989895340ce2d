// AlertService: small helpers the theme files share.
#include "app/service/internal.hpp"

#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::service_internal {

namespace value = platform::value;

platform::Logger& log() { return platform::get_logger("app.service"); }

std::optional<double> number_or_none(const Json& v) {
  if (v.is_string()) return value::parse_float(v.get_ref<const std::string&>());
  if (v.is_boolean()) return std::nullopt;
  return value::as_double(v);
}

std::string text_or_empty(const Json& v, bool trim) {
  if (!value::truthy(v)) return {};
  std::string text = value::to_text(v);
  return trim ? std::string(value::strip(text)) : text;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it == object.end() ? null_value : *it;
}

Json feed_status(const std::function<Json()>& read) {
  try {
    return read();
  } catch (...) {
    return Json{{"connected", false}};
  }
}

}  // namespace quillmoor::app::service_internal
