#pragma once
// ISO-8601 times: one reader and the writers, in UTC or the machine's local
// zone, to whole seconds or microseconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::platform::value {

// An instant: microseconds since 1970-01-01T00:00:00 UTC.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The zone in which a time without offset is read.
enum class NaiveZone { Local, Utc };

// Reads "YYYY-MM-DD" or "YYYYMMDD", optionally followed by "T" or one space
// and "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" (1 or more fraction digits, cut to
// microseconds), optionally followed by "Z" or "+HH:MM" / "-HH:MM". A text
// with an offset names that instant; one without is read in `naive_zone`
// (local time with the machine's rules, daylight-saving gaps and overlaps
// resolved as the C library does); a date alone means midnight there. Years
// run from 1 to 9999. None for any other text, surrounding blanks included.
std::optional<Instant> parse_iso8601(std::string_view text, NaiveZone naive_zone);

// The same, as whole seconds since the epoch truncated toward zero.
std::optional<std::int64_t> parse_iso8601_seconds(std::string_view text, NaiveZone naive_zone);

// Seconds since the epoch (with fraction, as the clock gives them) to an
// instant, rounded to the microsecond with ties to even; and back.
Instant instant_from_seconds(double epoch_seconds);
double to_seconds(Instant t);

enum class TimeSpec {
  Auto,          // microseconds only when they are not zero
  Seconds,       // whole seconds, the fraction cut off
  Microseconds,  // always ".ffffff"
};

// "2025-01-31T13:05:09+00:00" (with ".ffffff" as `precision` asks).
std::string format_iso_utc(Instant t, TimeSpec precision = TimeSpec::Auto);
// "2025-01-31T14:05:09+01:00": local time with the machine's offset at t.
std::string format_iso_local(Instant t, TimeSpec precision = TimeSpec::Auto);

// strftime of the instant in UTC or in local time, e.g. "%Y-%m-%d".
std::string strftime_utc(Instant t, const char* format);
std::string strftime_local(Instant t, const char* format);

}  // namespace quillmoor::platform::value
