#pragma once
// A fuzz input read as one JSON document, for the targets whose input is JSON
// text: none when the reader refuses it (its own refusal, never a finding).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/fuzz.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::fuzz {

inline std::optional<platform::value::Json> json_input(const std::uint8_t* data, std::size_t size) {
  try {
    return platform::value::parse_json(as_text(data, size));
  } catch (const platform::value::JsonParseError&) {
    return std::nullopt;
  }
}

}  // namespace quillmoor::fuzz
