#pragma once
// Small stateless helpers of order building and signing: the hexadecimal
// prefix, text and address normalisation, and the process's shared random
// draw with the seed made from it.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmoor::order_helpers {

// "0x" in front of a text longer than two characters that does not already
// begin with exactly "0x" (lower-case x); any other text comes back unchanged.
// So "" , "a", "ab" and "0x…" stay, "abc" becomes "0xabc" and "0Xab" becomes
// "0x0Xab".
std::string prepend_zx(std::string_view in_str);

// The text in lower case (full Unicode mapping) without the 32 ASCII
// punctuation characters; letters, digits, white space and every other
// character stay in their order.
std::string normalize(std::string_view s);

// The EIP-55 checksum form of a 20-byte address given in hexadecimal (with or
// without "0x", any letter case). Anything else throws std::invalid_argument.
std::string normalize_address(std::string_view address);

// A uniformly distributed double from 0 (included) to 1 (excluded), drawn from
// the process's one shared pseudo-random generator (not for secrets; seeded
// from the operating system's random source, safe to call from any thread).
double random_unit();

// The wall clock in seconds (with fraction) times a random draw, rounded to
// the nearest whole number (halves to even): from 0 up to the clock reading.
std::int64_t generate_seed();

}  // namespace quillmoor::order_helpers
