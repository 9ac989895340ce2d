#pragma once
// JSON text of wire bodies: the one place the network layer reads and writes
// JSON, so the value layer's reader and writer can take over here alone.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmoor::platform::net {

using Json = nlohmann::ordered_json;

// A body that is not one JSON value. `position` is the byte offset where
// reading failed.
class JsonDecodeError : public std::runtime_error {
 public:
  JsonDecodeError(const std::string& msg, std::size_t position) : std::runtime_error(msg), position_(position) {}
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

// A body nested deeper than its reader takes.
class JsonTooDeepError : public JsonDecodeError {
 public:
  using JsonDecodeError::JsonDecodeError;
};

// Reads a body as one JSON value nested at most `max_depth` levels (a list or
// object is one level; the value layer's limit when none is given); throws
// JsonDecodeError, JsonTooDeepError for a body nested deeper.
Json parse_body_json(std::string_view text);
Json parse_body_json(std::string_view text, int max_depth);

// Compact JSON text (no spaces), UTF-8 kept as is; a number that is not
// finite is written as null.
std::string to_body_text(const Json& value);

}  // namespace quillmoor::platform::net
