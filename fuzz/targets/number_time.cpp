// Number and ISO-time reading: any text reads as a number, a time or
// nothing, never fails otherwise; what reads writes back to text that reads
// as the same value.
#include <cmath>
#include <stdexcept>

#include "fuzz/fuzz.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/number.hpp"

namespace value = quillmoor::platform::value;

namespace {
// A day inside the first and the last year any zone can write.
value::Instant utc(const char* text) { return *value::parse_iso8601(text, value::NaiveZone::Utc); }
}  // namespace

FUZZ_TARGET(number_time) {
  static const value::Instant EARLIEST = utc("0001-01-02T00:00:00Z"), LATEST = utc("9999-12-30T00:00:00Z");
  const std::string_view text = quillmoor::fuzz::as_text(data, size);

  const auto f = value::parse_float(text);
  if (f) {
    const auto again = value::parse_float(value::format_number(*f));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(std::isnan(*f) ? std::isnan(*again) : (*again == *f && std::signbit(*again) == std::signbit(*f)));
    FUZZ_CHECK(value::to_float(text) == *f || std::isnan(*f));
  } else {
    bool threw = false;
    try {
      value::to_float(text);
    } catch (const std::invalid_argument&) {
      threw = true;
    }
    FUZZ_CHECK(threw);
  }
  const auto i = value::parse_int(text);
  if (i) {
    FUZZ_CHECK(f.has_value());  // every integer text is number text
    FUZZ_CHECK(value::parse_int(std::to_string(*i)) == i);
  }

  for (auto zone : {value::NaiveZone::Utc, value::NaiveZone::Local}) {
    const auto t = value::parse_iso8601(text, zone);
    const auto secs = value::parse_iso8601_seconds(text, zone);
    FUZZ_CHECK(t.has_value() == secs.has_value());
    if (!t) continue;
    const auto micros = t->time_since_epoch().count();
    FUZZ_CHECK(*secs == micros / 1000000);  // truncated toward zero
    // An offset can carry a time read at the edge of years 1 to 9999 past
    // it; the writers refuse such an instant with std::out_of_range.
    const bool near_edge = *t < EARLIEST || *t > LATEST;
    using value::TimeSpec;
    for (auto spec : {TimeSpec::Auto, TimeSpec::Microseconds}) {
      try {
        FUZZ_CHECK(value::parse_iso8601(value::format_iso_utc(*t, spec), value::NaiveZone::Local) == t);
        FUZZ_CHECK(value::parse_iso8601(value::format_iso_local(*t, spec), value::NaiveZone::Utc) == t);
      } catch (const std::out_of_range&) {
        FUZZ_CHECK(near_edge);
      }
    }
  }
  return 0;
}
