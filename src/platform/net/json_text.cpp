#include "platform/net/json_text.hpp"

#include "platform/value/json.hpp"

namespace quillmoor::platform::net {

Json parse_body_json(std::string_view text) {
  try {
    return value::parse_json(text);
  } catch (const value::JsonParseError& e) {
    throw JsonDecodeError("JSON decode error", e.offset());
  }
}

std::string to_body_text(const Json& value) {
  // JSON has no NaN or Infinity, and a browser's reader refuses those words.
  value::DumpOptions options = value::DumpOptions::compact(false);
  options.non_finite_as_null = true;
  return value::dump_json(value, options);
}

}  // namespace quillmoor::platform::net
