#pragma once
// What the whale strategy's theme files share and nobody else may use: its
// logger and the readers of the loosely typed values of its tracker, of the
// service's records and answers, and of the runtime configuration.
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies::whale_internal {

using Json = platform::value::Json;

// "app.strategies.whale_trading".
platform::Logger& whale_log();

// The source of every whale decision, alert and record.
inline constexpr const char* WHALE_SOURCE = "whale-trading";

// "whale:" + the market slug.
std::string tracker_key(std::string_view market_slug);
// The key without its first "whale:" (wherever it stands).
std::string slug_of_key(std::string_view pos_key);

// A member of an object (null for a missing one or a value that is no object).
const Json* member(const Json& object, std::string_view key);
// A value as text: missing, null, false, 0 and "" give ""; a text as it is;
// anything else its text form.
std::string text_of(const Json* value);
// A value as a number: missing, null, false, 0, "" (and [] or {}) give
// `fallback`; a number or numeric text its value; anything else, and a value
// that is not finite, raises std::invalid_argument.
double number_of(const Json* value, double fallback);
// A switch of the runtime configuration: false when the key is missing.
bool config_flag(const Json& config, std::string_view key);

}  // namespace quillmoor::app::strategies::whale_internal
