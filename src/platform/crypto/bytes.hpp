#pragma once
// Byte strings as the crypto and Ethereum code passes them around.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
// A read-only view of bytes; std::vector and std::array both convert to it.
using ByteView = std::span<const std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Hash32 = Bytes32;

// The bytes of a text, unchanged (UTF-8 stays UTF-8).
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes to_bytes(std::string_view text) {
  auto v = bytes_of(text);
  return Bytes(v.begin(), v.end());
}
// The bytes as a text, unchanged.
inline std::string to_text(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace quillmoor::platform::crypto
