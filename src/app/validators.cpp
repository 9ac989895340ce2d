/*
 * Tests and cleans outside values, matching identifiers as whole texts against patterns that are
 * compiled once. The Json overloads for addresses and slugs check the kind of value and hand text
 * on to the std::string_view overloads, so the rules are written once. Addresses are trimmed and
 * lower-cased before the match; slugs are validated as they stand and trimmed first when
 * sanitized. Numbers are brought to a double and then compared with the bounds.
 */
#include "app/validators.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace value = platform::value;

const value::Regex& WALLET_ADDRESS_RE() {
  static const value::Regex re("^0x[a-fA-F0-9]{40}$");
  return re;
}

const value::Regex& SLUG_RE() {
  static const value::Regex re("^[a-z0-9\\-_/]+$");
  return re;
}

namespace {

// Tab (09), line feed (0A) and carriage return (0D) are left out of the ranges, so they survive
// sanitize_string.
const value::Regex& CONTROL_CHARS_RE() {
  static const value::Regex re("[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]");
  return re;
}

// Lower-casing also turns a leading 0X into the 0x that the address pattern asks for.
std::string trimmed_lower(std::string_view s) { return value::to_lower(value::strip(s)); }

}  // namespace

bool validate_wallet_address(std::string_view address) {
  return WALLET_ADDRESS_RE().fullmatch(trimmed_lower(address)).has_value();
}

bool validate_wallet_address(const Json& address) {
  return address.is_string() && validate_wallet_address(std::string_view(address.get_ref<const std::string&>()));
}

std::optional<std::string> normalize_wallet_address(std::string_view address) {
  std::string a = trimmed_lower(address);
  if (!WALLET_ADDRESS_RE().fullmatch(a)) return std::nullopt;
  return a;
}

std::optional<std::string> normalize_wallet_address(const Json& address) {
  if (!address.is_string()) return std::nullopt;
  return normalize_wallet_address(std::string_view(address.get_ref<const std::string&>()));
}

bool validate_market_slug(std::string_view slug) {
  std::size_t n = value::cp_length(slug);
  if (n < MIN_SLUG_LENGTH || n > MAX_SLUG_LENGTH) return false;
  return SLUG_RE().fullmatch(slug).has_value();
}

bool validate_market_slug(const Json& slug) {
  return slug.is_string() && validate_market_slug(std::string_view(slug.get_ref<const std::string&>()));
}

std::optional<std::string> sanitize_market_slug(std::string_view slug) {
  std::string_view t = value::strip(slug);
  if (!validate_market_slug(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> sanitize_market_slug(const Json& slug) {
  if (!slug.is_string()) return std::nullopt;
  return sanitize_market_slug(std::string_view(slug.get_ref<const std::string&>()));
}

std::string sanitize_string(std::string_view v, std::size_t max_length) {
  // Cutting comes before removal, so removed characters still count towards the limit: "ab", NUL,
  // "cdef" with limit 5 gives "abcd".
  std::string cut = value::cp_slice(v, 0, static_cast<std::ptrdiff_t>(max_length));
  return CONTROL_CHARS_RE().replace_all(cut, "");
}

std::string sanitize_string(const Json& v, std::size_t max_length) {
  return sanitize_string(std::string_view(value::to_text(v)), max_length);
}

bool validate_positive_number(const Json& v, double min_val, double max_val) {
  std::optional<double> x;
  // as_double gives none for a flag, so flags are turned into numbers here.
  if (v.is_boolean())
    x = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_string())
    x = value::parse_float(v.get_ref<const std::string&>());
  else
    x = value::as_double(v);
  if (!x) return false;
  // Both bounds are inclusive, and NaN fails the comparisons.
  return min_val <= *x && *x <= max_val;
}

}  // namespace quillmoor::app
