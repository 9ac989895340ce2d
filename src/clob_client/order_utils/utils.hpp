#pragma once
// The order salt and the wall clock in milliseconds, as order building reads
// them.
#include <cstdint>
#include <string>

namespace quillmoor::clob_client::order_utils {

// The wall clock (the injectable platform clock) in whole milliseconds since
// the Unix epoch, rounded down.
std::int64_t current_millis();

// A fresh order salt as base-10 text: a random draw u (0 <= u < 1, from the
// cryptographically strong source of platform::crypto, never from the
// shared pseudo-random generator) times the current millisecond count,
// truncated.
// Below the millisecond count, so at most 13 digits at present; "0" is
// possible. The draw comes before the clock reading.
std::string generate_order_salt();

}  // namespace quillmoor::clob_client::order_utils
