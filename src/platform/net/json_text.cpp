/*
 * Turns body text into Json and back through the value layer, translating that layer's reading
 * errors into the network layer's own while keeping the byte offset.
 */
#include "platform/net/json_text.hpp"

#include "platform/value/json.hpp"

namespace quillmoor::platform::net {

Json parse_body_json(std::string_view text) { return parse_body_json(text, value::MAX_JSON_DEPTH); }

Json parse_body_json(std::string_view text, int max_depth) {
  try {
    return value::parse_json(text, max_depth);
  } catch (const value::JsonNestingError& e) {
    // Derives from JsonDecodeError, so a caller that catches the base, as Request::json does,
    // handles this one too.
    throw JsonTooDeepError("JSON decode error", e.offset());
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
