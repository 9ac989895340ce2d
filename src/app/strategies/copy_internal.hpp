#pragma once
// What the copy strategy's theme files share and nobody else may use: its
// logger, the one request step of its wallet-data queries, how a failed
// request is told apart, and the readers of runtime-configuration values and
// of the service's loosely typed members.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::platform::net {
class HttpClient;
}

namespace quillmoor::app::strategies::copy_internal {

using Json = platform::value::Json;
using Query = std::vector<std::pair<std::string, std::string>>;

// "app.strategies.copy_trading".
platform::Logger& copy_log();

// One GET of `url` with `query` (percent-encoded by the client, in order)
// through `client`, or, when it is null, through a client of its own whose
// every phase is bounded by `timeout` (closed when the request ends, however
// it ends). The decoded body of a 2xx answer; a status outside 200-299
// raises platform::net::HTTPStatusError (a redirect is not followed), a body
// that is no JSON platform::net::JsonDecodeError, a failed exchange its
// platform::net::TransportError kind.
platform::Task<Json> fetch_json(platform::net::HttpClient* client, std::string url, Query query, double timeout);

// How a request failed: an answer outside 200-299 (with its status), a
// network error (time-outs included), or anything else. A cancellation is
// never classified: callers rethrow it first.
enum class Failure { status, network, other };
Failure failure_of(const std::exception_ptr& error);
// The status of an HTTPStatusError (0 for any other error).
int status_of(const std::exception_ptr& error);

// A member of an object (null for a missing one or a value that is no object).
const Json* member(const Json& object, std::string_view key);

// A number read from the service: a number or numeric text (surrounding
// white space allowed, true as 1.0); none for anything else and for a value
// that is not finite.
std::optional<double> number_from(const Json& value);

// A JSON number cut toward zero to a 64-bit integer; none for a number that
// is not finite or out of range, and for any other value (booleans included).
std::optional<std::int64_t> whole_from(const Json& value);

// Runtime-configuration readers: `fallback` only when the map lacks the key;
// a present value converts (a number; numeric text; true/false as 1/0; an
// integer cut toward zero from a fraction, or read from integer text) or
// raises std::invalid_argument naming the key.
double config_float(const Json& config, const std::string& key, double fallback);
std::int64_t config_int(const Json& config, const std::string& key, std::int64_t fallback);
// A text value as it is, any other by its text form ("None" for null).
std::string config_text(const Json& config, const std::string& key, const std::string& fallback);
// A truth value: `fallback` when the map lacks the key, else its truthiness
// (null, false, 0, "", [], {} are false).
bool config_flag(const Json& config, const std::string& key, bool fallback);

// The categories of a "MIX" leaderboard, in the order they are read.
const std::vector<std::string>& mix_categories();

// A whale-monitor record's status as text; missing or empty: "monitoring".
std::string record_status(const Json& record);

// The current epoch time cut to whole seconds.
std::int64_t now_seconds();
// A time in whole seconds as stored and answered: null when there is none.
Json time_json(const std::optional<std::int64_t>& t);

}  // namespace quillmoor::app::strategies::copy_internal
