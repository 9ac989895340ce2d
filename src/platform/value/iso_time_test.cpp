/*
 * Checks the ISO-8601 reader and writers against fixed instants, given as microseconds since the
 * epoch. The fixture saves the process's TZ before each test and puts it back afterwards, so a
 * test may switch zones as often as it likes through set_zone. Reading is tested first, then
 * refusals, local zones and output, and finally the round trip and the conversion from
 * floating-point seconds.
 */
#include "platform/value/iso_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quillmoor::platform::value {
namespace {

// Runs each test with the machine's zone set by a POSIX TZ rule, so that no
// zone database is needed.
class IsoTime : public ::testing::Test {
 protected:
  // The C library takes up a changed TZ for certain only after tzset, so the two calls belong
  // together.
  void set_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // The old value is copied into a string because the pointer from getenv may become invalid at
  // the next setenv. had_tz_ keeps an unset TZ apart from one set to an empty text.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (old) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

std::int64_t micros(std::optional<Instant> t) { return t ? t->time_since_epoch().count() : -1; }

Instant at(std::int64_t us) { return Instant(std::chrono::microseconds(us)); }

TEST_F(IsoTime, ParsesTheFormsInUtc) {
  // Each text is paired with its instant; for example 23:59:59.5 on 29 February at -05:30 is
  // 05:29:59.5 UTC on 1 March.
  struct Case {
    const char* text;
    std::int64_t us;
  } cases[] = {
      {"2024-01-01T00:00:00Z", 1704067200000000},
      {"2024-01-01T00:00:00+00:00", 1704067200000000},
      {"2024-01-01", 1704067200000000},
      {"20240101", 1704067200000000},
      {"20240101T00:00", 1704067200000000},
      {"2024-01-01 00:00", 1704067200000000},
      {"2024-02-29T23:59:59.5-05:30", 1709270999500000},
      {"2024-01-01T00:00:00.1234567Z", 1704067200123456},
      {"2024-01-01T01:00:00+01:00", 1704067200000000},
      {"1970-01-01T00:01:40Z", 100000000},
      {"1969-12-31T23:59:59.5Z", -500000},
      {"0001-01-01T00:00:00Z", -62135596800000000},
      {"9999-12-31T23:59:59Z", 253402300799000000},
  };
  for (const auto& c : cases) EXPECT_EQ(micros(parse_iso8601(c.text, NaiveZone::Utc)), c.us) << c.text;
  // Whole seconds truncate toward zero.
  EXPECT_EQ(parse_iso8601_seconds("1969-12-31T23:59:59.5Z", NaiveZone::Utc), 0);
  EXPECT_EQ(parse_iso8601_seconds("1970-01-01T00:00:01.9Z", NaiveZone::Utc), 1);
}

TEST_F(IsoTime, Refusals) {
  for (const char* text : {"", "1700000000", " 2024-01-01", "2024-01-01 ", "2024/01/01", "2024-1-01", "0000-01-01",
                           "2024-13-01", "2023-02-29", "2024-01-01T24:00", "2024-01-01T12", "2024-01-01T12:00:60",
                           "2024-01-01T12:00+0100", "2024-01-01T12:00+24:00", "2024-01-01Z", "2024-01-01T12:00:00.",
                           "2024-01-01X12:00", "2024-0101", "yesterday"})
    EXPECT_FALSE(parse_iso8601(text, NaiveZone::Utc).has_value()) << text;
}

TEST_F(IsoTime, NaiveTimesReadInTheLocalZone) {
  // POSIX rules give what must be added to local time to reach UTC, so a zone east of Greenwich
  // has a minus sign.
  set_zone("XST-03:30");  // UTC+03:30
  EXPECT_EQ(micros(parse_iso8601("2024-01-01T03:30:00", NaiveZone::Local)), 1704067200000000);
  // Local midnight at +03:30 comes 3.5 hours before UTC midnight: 12600 seconds, or 12600000000
  // microseconds.
  EXPECT_EQ(micros(parse_iso8601("2024-01-01", NaiveZone::Local)), 1704067200000000 - 12600000000);
  EXPECT_EQ(micros(parse_iso8601("2024-01-01T00:00:00Z", NaiveZone::Local)), 1704067200000000);
  EXPECT_EQ(micros(parse_iso8601("2024-01-01T00:00:00.25", NaiveZone::Utc)), 1704067200250000);
  // Summer time runs from the second Sunday in March to the first Sunday in November, so both
  // times below are 12:00 UTC.
  set_zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(micros(parse_iso8601("2024-07-01T08:00:00", NaiveZone::Local)), 1719835200000000);  // EDT, -04:00
  EXPECT_EQ(micros(parse_iso8601("2024-01-01T07:00:00", NaiveZone::Local)), 1704110400000000);  // EST, -05:00
}

TEST_F(IsoTime, Formats) {
  const Instant t = at(1706709909123456);
  EXPECT_EQ(format_iso_utc(t), "2024-01-31T14:05:09.123456+00:00");
  EXPECT_EQ(format_iso_utc(t, TimeSpec::Seconds), "2024-01-31T14:05:09+00:00");
  EXPECT_EQ(format_iso_utc(at(1706709909000000)), "2024-01-31T14:05:09+00:00");
  EXPECT_EQ(format_iso_utc(at(1706709909000000), TimeSpec::Microseconds), "2024-01-31T14:05:09.000000+00:00");
  // Before the epoch the second is rounded down, which leaves a positive fraction: -0.5 s is
  // 23:59:59 plus 500000 microseconds.
  EXPECT_EQ(format_iso_utc(at(-500000)), "1969-12-31T23:59:59.500000+00:00");
  set_zone("XST-03:30");
  EXPECT_EQ(format_iso_local(t, TimeSpec::Seconds), "2024-01-31T17:35:09+03:30");
  set_zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(format_iso_local(t, TimeSpec::Seconds), "2024-01-31T09:05:09-05:00");
  EXPECT_EQ(format_iso_local(at(1719835200000000)), "2024-07-01T08:00:00-04:00");
  // Every field keeps its width: a year before 1000, an offset with seconds.
  EXPECT_EQ(format_iso_utc(at(-30610306676999993)), "0999-12-31T01:02:03.000007+00:00");
  set_zone("XST-03:30:15");
  EXPECT_EQ(format_iso_local(at(1706709909000000)), "2024-01-31T17:35:24+03:30:15");
  // Just after local midnight the UTC date is still the day before in a zone
  // east of UTC.
  set_zone("XST-03:30");
  // 00:10 on 1 February at +03:30 is 20:40 UTC on 31 January.
  const Instant early = *parse_iso8601("2024-02-01T00:10:00", NaiveZone::Local);
  EXPECT_EQ(strftime_utc(early, "%Y-%m-%d"), "2024-01-31");
  EXPECT_EQ(strftime_local(early, "%Y-%m-%d"), "2024-02-01");
}

TEST_F(IsoTime, FormatsReadBack) {
  set_zone("EST5EDT,M3.2.0,M11.1.0");
  // The values cover a full fraction, a fraction with leading zeros in summer time, and the last
  // microsecond before the epoch. Each text is read with the naive zone its writer did not use, so
  // the written offset has to decide.
  for (std::int64_t us : {std::int64_t{1706709909123456}, std::int64_t{1719835200000001}, std::int64_t{-1}}) {
    EXPECT_EQ(micros(parse_iso8601(format_iso_utc(at(us)), NaiveZone::Local)), us);
    EXPECT_EQ(micros(parse_iso8601(format_iso_local(at(us)), NaiveZone::Utc)), us);
  }
}

TEST_F(IsoTime, SecondsToInstant) {
  // Doubles of this size lie about 0.24 microseconds apart, so the one nearest to .1234565 is
  // slightly below the tie and rounds down.
  EXPECT_EQ(instant_from_seconds(1706709909.1234565).time_since_epoch().count() % 1000000, 123456);
  EXPECT_EQ(instant_from_seconds(1706709909.0000005).time_since_epoch().count(), 1706709909000000);
  EXPECT_EQ(instant_from_seconds(-0.5).time_since_epoch().count(), -500000);
  EXPECT_EQ(to_seconds(at(1500000)), 1.5);
  EXPECT_THROW(instant_from_seconds(1e300), std::out_of_range);
}

}  // namespace
}  // namespace quillmoor::platform::value
