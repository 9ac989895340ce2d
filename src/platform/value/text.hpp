#pragma once
// Text forms of JSON values where messages and error texts show one, and
// their truthiness.
#include <string>
#include <string_view>

#include "platform/value/json.hpp"

namespace quillmoor::platform::value {

// A text in literal form: single quotes, or double quotes when it holds a
// single quote and no double quote; inside, "\\" and the enclosing quote are
// escaped, "\n" "\r" "\t" written as escapes, and every other character that
// is not printable (control and format characters, separators other than the
// space, surrogates, private-use and unassigned code points) as \xXX, \uXXXX
// or \UXXXXXXXX. Printable characters, non-ASCII letters included, stand as
// themselves.
std::string quote_literal(std::string_view s);

// The literal form of a value: None, True/False, integers in decimal, doubles
// by format_number ("2.0", "1e-05", "nan"), texts by quote_literal, lists as
// "[a, b]", objects as "{'k': v, ...}".
std::string literal(const Json& j);

// The text form of a value: a text as itself, anything else as literal().
std::string to_text(const Json& j);

// False for null, false, 0, 0.0 (either sign), "", [] and {}; true for
// everything else (NaN included).
bool truthy(const Json& j);

// The figure an object holds under `key`: 0.0 when the member is absent or
// not truthy; a number as a double, a true flag as 1.0, a text read as a
// number (to_float, which raises for other text). Any other value raises
// std::invalid_argument "<key> is not a number: <literal>", and so does an
// `object` that is no object.
double figure_or_zero(const Json& object, std::string_view key);

}  // namespace quillmoor::platform::value
