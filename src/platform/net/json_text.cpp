#include "platform/net/json_text.hpp"

namespace quillmoor::platform::net {

Json parse_body_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann counts the offending byte from 1.
    std::size_t pos = e.byte > 0 ? e.byte - 1 : 0;
    throw JsonDecodeError("JSON decode error", pos);
  }
}

std::string to_body_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillmoor::platform::net
