#pragma once
// Pure tests and clean-ups of outside identifiers and values: wallet
// addresses, market slugs, free text and numbers. Nothing here throws or logs;
// a value of the wrong kind gives false or none.
//
// Each operation takes text, or any JSON value where a caller may hold one of
// unknown kind (a value that is no text then counts as invalid).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/value/json.hpp"
#include "platform/value/regex.hpp"

namespace quillmoor::app {

using Json = platform::value::Json;

// "0x" and exactly 40 hexadecimal digits; "^[a-z0-9\-_/]+$". Both must match
// the whole text (a trailing line break included).
const platform::value::Regex& WALLET_ADDRESS_RE();
const platform::value::Regex& SLUG_RE();

inline constexpr std::size_t MIN_SLUG_LENGTH = 3;
inline constexpr std::size_t MAX_SLUG_LENGTH = 200;

// Text arguments other than std::string_view (std::string, literals) go to
// the std::string_view overloads rather than through a JSON value.
template <class S>
concept TextArgument = std::is_convertible_v<const S&, std::string_view> &&
                       !std::is_same_v<std::remove_cvref_t<S>, std::string_view> &&
                       !std::is_same_v<std::remove_cvref_t<S>, Json>;

// Trimmed and lower-cased, "0x" + 40 hex digits.
bool validate_wallet_address(std::string_view address);
bool validate_wallet_address(const Json& address);
template <TextArgument S>
bool validate_wallet_address(const S& a) {
  return validate_wallet_address(std::string_view(a));
}

// The trimmed, lower-cased address when valid, else none.
std::optional<std::string> normalize_wallet_address(std::string_view address);
std::optional<std::string> normalize_wallet_address(const Json& address);
template <TextArgument S>
std::optional<std::string> normalize_wallet_address(const S& a) {
  return normalize_wallet_address(std::string_view(a));
}

// 3 to 200 characters, each a lower-case ASCII letter, digit, "-", "_" or
// "/"; neither trimmed nor lower-cased first.
bool validate_market_slug(std::string_view slug);
bool validate_market_slug(const Json& slug);
template <TextArgument S>
bool validate_market_slug(const S& s) {
  return validate_market_slug(std::string_view(s));
}

// The trimmed slug when it is valid, else none (not lower-cased).
std::optional<std::string> sanitize_market_slug(std::string_view slug);
std::optional<std::string> sanitize_market_slug(const Json& slug);
template <TextArgument S>
std::optional<std::string> sanitize_market_slug(const S& s) {
  return sanitize_market_slug(std::string_view(s));
}

// Cut to `max_length` characters (code points), then every control character
// U+0000–0008, U+000B, U+000C, U+000E–001F and U+007F removed. A value that is
// no text is taken in its text form first.
std::string sanitize_string(std::string_view value, std::size_t max_length = 1000);
std::string sanitize_string(const Json& value, std::size_t max_length = 1000);
template <TextArgument S>
std::string sanitize_string(const S& v, std::size_t max_length = 1000) {
  return sanitize_string(std::string_view(v), max_length);
}

// min_val <= value <= max_val for a number, a flag (1.0 / 0.0) or number text
// (white space around it, "inf" and "nan" read); false for anything else and
// for NaN.
bool validate_positive_number(const Json& value, double min_val = 0.0, double max_val = 1000000000.0);

}  // namespace quillmoor::app
