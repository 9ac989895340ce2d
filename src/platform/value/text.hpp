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

}  // namespace quillmoor::platform::value
