#pragma once
// Small helpers shared by the services: console colours and log-text masking.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/log/color_formatter.hpp"
#include "app/value_stopgap.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app {

using platform::ColorFormatter;

// The model-routing service's API keys begin with this prefix.
inline constexpr const char* OPENROUTER_KEY_PREFIX = "sk-or-v1-";

std::string _redact_api_keys(std::string_view text);
std::string _redact_wallet_addresses(std::string_view text);
std::string _redact_sensitive_urls(std::string_view text);

// Masks API keys, wallet addresses and sensitive query values in a text
// before it is logged; no value reads "None".
std::string safe_log_message(std::string_view msg);
inline std::string safe_log_message(const char* msg) {
  return msg ? safe_log_message(std::string_view(msg)) : std::string("None");
}
inline std::string safe_log_message(const std::string& msg) { return safe_log_message(std::string_view(msg)); }
inline std::string safe_log_message(std::nullptr_t) { return "None"; }
inline std::string safe_log_message(const std::optional<std::string>& msg) {
  return msg ? safe_log_message(std::string_view(*msg)) : std::string("None");
}
template <class T>
  requires std::is_arithmetic_v<T>
std::string safe_log_message(T v) {
  if constexpr (std::is_same_v<T, bool>)
    return v ? "True" : "False";
  else if constexpr (std::is_floating_point_v<T>)
    return platform::value::format_number(static_cast<double>(v));
  else
    return std::to_string(v);
}

// The legacy least-profit percentage as a price cap: 1 - pct/100 held in
// [0, 1] (NaN gives 1.0); none for null, a flag or text that is no number.
std::optional<double> legacy_profit_pct_to_price_cap(const platform::value::Json& min_profit_pct);
inline std::optional<double> legacy_profit_pct_to_price_cap(double min_profit_pct) {
  return legacy_profit_pct_to_price_cap(platform::value::Json(min_profit_pct));
}

}  // namespace quillmoor::app
