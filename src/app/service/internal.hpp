#pragma once
// Pieces shared by the alert service's theme files; not for other modules.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
struct Settings;
class StateStore;
}  // namespace quillmoor::app

namespace quillmoor::app::service_internal {

using Json = platform::value::Json;

// The logger "app.service".
platform::Logger& log();

// A value as a number: a JSON number, or text that reads as one (the lenient
// number grammar); none for anything else, flags included.
std::optional<double> number_or_none(const Json& value);

// A stored amount as a number: `fallback` when absent, null or zero (null,
// false, 0, 0.0, "" and text reading as zero), else the number (text read by
// the lenient grammar, true as 1.0). std::invalid_argument for text that is
// no number, a list or an object.
double number_or(const Json& value, double fallback);

// The paper account's starting balance: "paper_trading_initial_balance" of
// the stored runtime configuration when it holds the key, else the setting;
// 1000.0 when that is absent, null or zero. Raises as number_or.
double paper_initial_balance(const StateStore& state, const Settings& settings);

// The text form of a value, "" for a false-like one (null, false, 0, "", [],
// {}), trimmed of white space at both ends when `trim` is set.
std::string text_or_empty(const Json& value, bool trim);

// A source in normalised form: its text ("" for a false-like value), trimmed,
// lower-cased, every "_" turned into "-".
std::string normalized_source(const Json& value);
// Whether the normalised source is "wallet-copy" or "whale-trading".
bool is_bot_source(const Json& value);

// Whether an optional setting holds a non-empty text.
inline bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// A member of an object, or null when the value is no object or lacks it.
const Json& member_or_null(const Json& object, std::string_view key);

// A member's text form, "" for a false-like one (text_or_empty, untrimmed).
std::string member_text(const Json& object, std::string_view key);

// The first of the values that is not false-like (null, false, 0, "", [],
// {}), else the last one given.
const Json& first_present(std::initializer_list<std::reference_wrapper<const Json>> values);

// Writes a paper position's four figures that follow the price, each rounded
// to 6 places: current_value (shares x price), cash_pnl ((price - average) x
// shares), percent_pnl ((price - average) / average x 100; 0.0 for a zero
// average) and cur_price.
void set_paper_price_figures(Json& position, double shares, double average, double price);

// A feed's status map from `read`, or {"connected": false} when it raises.
Json feed_status(const std::function<Json()>& read);

}  // namespace quillmoor::app::service_internal
