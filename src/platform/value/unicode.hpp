#pragma once
// Unicode text: UTF-8 decoding, full case mapping, trimming with the program's
// white-space set, and lengths and cuts counted in code points.
//
// Text is UTF-8 in std::string. A byte that starts no valid sequence counts as
// one code point of its own; case mapping turns it into U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::platform::value {

// One decoded code point and the number of bytes it took. An invalid byte
// decodes as U+FFFD with `valid` false and a length of 1.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Utf8Char decode_utf8(std::string_view s, std::size_t pos);
// Appends the UTF-8 form of `cp` (U+FFFD for a value that is no scalar).
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);

// The white-space set of trimming: U+0009–000D,
// U+001C–001F, U+0020, U+0085, U+00A0, U+1680, U+2000–200A, U+2028, U+2029,
// U+202F, U+205F, U+3000. U+200B and U+FEFF are not in it. Number text
// (parse_float, parse_int) allows the same set around a number without
// U+001C–001F.
bool is_space(char32_t cp);

// Full Unicode case mapping, independent of the machine's locale:
// "ß" upper-cases to "SS", "İ" lower-cases to "i̇", a final sigma to "ς".
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// Removes white space (the set above) from both ends, the start or the end.
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// Removes every code point that occurs in `chars` from both ends.
std::string_view strip_chars(std::string_view s, std::string_view chars);

// Length in code points.
std::size_t cp_length(std::string_view s);
// The code points from `start` up to (not including) `stop`; negative indices
// count from the end, and out-of-range bounds are clamped, so cp_slice(s, 0, n)
// is the first n code points and cp_slice(s, -3) the last three.
std::string cp_slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop = std::nullopt);

// The words of a text: the pieces between runs of white space (the set
// above), in order; none for a text of white space alone.
std::vector<std::string> split_words(std::string_view s);

}  // namespace quillmoor::platform::value
