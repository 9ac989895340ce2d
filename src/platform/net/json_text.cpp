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

std::string to_body_text(const Json& value) { return value::dump_json(value, value::DumpOptions::compact(false)); }

}  // namespace quillmoor::platform::net
