#pragma once
// printf-style texts ("%+.2f", "%5.1f%%", "%d") through fmt, independent of
// the machine's locale. Fixed-point conversions round the exact binary value,
// ties to even, as C printf does: c_format("%.2f", 2.675) is "2.67".
// Pass doubles to %f / %e / %g only: "%s" of a double does not give
// format_number's form; write format_number(x) with "%s" for that.
#include <string>
#include <string_view>

#include <fmt/printf.h>

namespace quillmoor::platform::value {

template <class... Args>
std::string c_format(std::string_view format, const Args&... args) {
  return fmt::sprintf(format, args...);
}

}  // namespace quillmoor::platform::value
