#pragma once
// Stand-in for the parts of platform/value that this branch needs before the
// value layer is merged (same names and meanings). Delete when it lands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmoor::platform::value {

using Json = nlohmann::ordered_json;

bool is_space(char32_t cp);
std::string_view strip(std::string_view s);
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
std::size_t cp_length(std::string_view s);
std::string cp_slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop = std::nullopt);

std::optional<double> parse_float(std::string_view text);
std::optional<std::int64_t> parse_int(std::string_view text);

std::string literal(const Json& j);
std::string to_text(const Json& j);
bool truthy(const Json& j);
std::optional<double> as_double(const Json& j);
std::optional<std::int64_t> as_int64(const Json& j);

}  // namespace quillmoor::platform::value
