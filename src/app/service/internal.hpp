#pragma once
// Pieces shared by the alert service's theme files; not for other modules.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::service_internal {

using Json = platform::value::Json;

// The logger "app.service".
platform::Logger& log();

// A value as a number: a JSON number, or text that reads as one (the lenient
// number grammar); none for anything else, flags included.
std::optional<double> number_or_none(const Json& value);

// The text form of a value, "" for a false-like one (null, false, 0, "", [],
// {}), trimmed of white space at both ends when `trim` is set.
std::string text_or_empty(const Json& value, bool trim);

// A member of an object, or null when the value is no object or lacks it.
const Json& member_or_null(const Json& object, std::string_view key);

// A feed's status map from `read`, or {"connected": false} when it raises.
Json feed_status(const std::function<Json()>& read);

}  // namespace quillmoor::app::service_internal
