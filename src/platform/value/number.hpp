#pragma once
// Exact text forms of numbers.
#include <string>

namespace quillmoor::platform::value {

// The shortest text that reads back as the same double: positional for
// decimal exponents from -4 to 15 (always with a fraction part, "150.0"),
// otherwise "1e-05" / "1.5e+300"; "nan", "inf", "-inf".
std::string format_number(double d);

}  // namespace quillmoor::platform::value
