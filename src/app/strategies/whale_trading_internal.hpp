#pragma once
// What the whale strategy's theme files share and nobody else may use: its
// logger and the readers of the loosely typed values of its tracker, of the
// service's records and answers, and of the runtime configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/task.hpp"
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
// Raises std::invalid_argument when `value` is a number that is not finite
// (NaN, an infinity); any other value, text included, passes.
void require_finite(const Json* value);
// A switch of the runtime configuration: false when the key is missing.
bool config_flag(const Json& config, std::string_view key);
// A number of the runtime configuration: `fallback` only when the key is
// absent; otherwise number_of the value (its falsy forms read as 0).
double config_number(const Json& config, std::string_view key, double fallback);
// The same cut toward zero to a whole number.
std::int64_t config_whole(const Json& config, std::string_view key, std::int64_t fallback);
// Epoch seconds of a market end date, every "Z" read as "+00:00" and a time
// without zone as UTC; none when it is missing or cannot be read.
std::optional<double> end_date_seconds(const std::optional<std::string>& end_date);
// Rounded to a whole number, with a comma between groups of three digits.
std::string grouped(double x);
// GET of `url` with the query (values percent-encoded, in order) through a
// client of its own bounded by `timeout` seconds; the answer's JSON body.
// Transport failures, a status outside 2xx and a body that is no JSON raise.
platform::Task<Json> get_json(std::string url, std::vector<std::pair<std::string, std::string>> query,
                              double timeout);

}  // namespace quillmoor::app::strategies::whale_internal
