/*
 * Converts between ISO-8601 text, epoch seconds and Instant, handled here as a signed count of
 * microseconds since 1970. Parsing goes through parse_fields, which checks syntax and ranges; the
 * fields then become seconds, by day arithmetic for UTC or an explicit offset and by mktime for
 * local time. Formatting goes the other way through to_tm. Malformed text yields an empty
 * optional, while out-of-range values given to the formatters or to instant_from_seconds throw.
 */
#include "platform/value/iso_time.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <iterator>
#include <stdexcept>

#include "platform/value/number.hpp"

namespace quillmoor::platform::value {

namespace {

using std::chrono::microseconds;

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so a leap day comes last and shifts no month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before it: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. 719468 moves day zero from 0000-03-01 to 1970-01-01: that
  // date gives era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n ASCII digits.
  bool digits(std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // Advances only after all n digits matched, so a failed call leaves i and out as they were.
    i += n;
    out = v;
    return true;
  }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  std::optional<int> offset_seconds;
};

// Takes YYYY-MM-DD or YYYYMMDD, alone or followed by T or a space and HH:MM[:SS[.digits]], then Z,
// +HH:MM, -HH:MM or nothing. offset_seconds stays empty when no zone is given; leftover text makes
// the whole invalid.
std::optional<Fields> parse_fields(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!c.digits(4, f.year)) return std::nullopt;
  if (c.eat('-')) {
    if (!c.digits(2, f.month) || !c.eat('-') || !c.digits(2, f.day)) return std::nullopt;
  } else if (!c.digits(2, f.month) || !c.digits(2, f.day)) {
    return std::nullopt;
  }
  if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month))
    return std::nullopt;
  if (c.at_end()) return f;
  if (!c.eat('T') && !c.eat(' ')) return std::nullopt;
  if (!c.digits(2, f.hour) || !c.eat(':') || !c.digits(2, f.minute)) return std::nullopt;
  if (c.eat(':')) {
    if (!c.digits(2, f.second)) return std::nullopt;
    if (c.eat('.')) {
      std::size_t n = 0;
      int micro = 0;
      while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        // Digits past the sixth are dropped, not rounded, and short fractions are padded below: .5
        // becomes 500000, .1234567 becomes 123456.
        if (n < 6) micro = micro * 10 + (c.s[c.i] - '0');
        ++n;
        ++c.i;
      }
      if (n == 0) return std::nullopt;
      for (; n < 6; ++n) micro *= 10;
      f.micro = micro;
    }
  }
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  if (c.eat('Z')) {
    f.offset_seconds = 0;
  } else if (!c.at_end() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
    int sign = c.s[c.i] == '-' ? -1 : 1;
    ++c.i;
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.eat(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    f.offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (!c.at_end()) return std::nullopt;
  return f;
}

// Rounds down where C++ division rounds toward zero: floor_div(-1, 1000000) is -1, not 0. Instants
// before 1970 need this to fall in the right second.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::tm to_tm(Instant t, bool local, long* gmtoff) {
  std::int64_t us = t.time_since_epoch().count();
  auto secs = static_cast<std::time_t>(floor_div(us, 1000000));
  std::tm tm{};
  if (local ? localtime_r(&secs, &tm) == nullptr : gmtime_r(&secs, &tm) == nullptr)
    throw std::out_of_range("time out of range");
  if (gmtoff) *gmtoff = local ? tm.tm_gmtoff : 0;
  return tm;
}

std::string format_iso(Instant t, TimeSpec precision, bool local) {
  long gmtoff = 0;
  std::tm tm = to_tm(t, local, &gmtoff);
  int year = tm.tm_year + 1900;
  if (year < 1 || year > 9999) throw std::out_of_range("year out of range for an ISO-8601 text");
  std::int64_t us = t.time_since_epoch().count();
  // Stays within 0 to 999999 before 1970 too: for us = -1 the second is -1 and this is 999999.
  auto micro = static_cast<int>(us - floor_div(us, 1000000) * 1000000);
  // The digits are written straight into one buffer: this runs for every
  // decision entry. "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM:SS" is 35 characters.
  char buf[40];
  char* p = buf;
  auto put = [&p](long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  auto sep = [&p](char c) { *p++ = c; };
  put(year, 4), sep('-'), put(tm.tm_mon + 1, 2), sep('-'), put(tm.tm_mday, 2), sep('T');
  put(tm.tm_hour, 2), sep(':'), put(tm.tm_min, 2), sep(':'), put(tm.tm_sec, 2);
  if (precision == TimeSpec::Microseconds || (precision == TimeSpec::Auto && micro != 0)) sep('.'), put(micro, 6);
  const long a = gmtoff < 0 ? -gmtoff : gmtoff;
  sep(gmtoff < 0 ? '-' : '+'), put(a / 3600, 2), sep(':'), put((a / 60) % 60, 2);
  if (a % 60 != 0) sep(':'), put(a % 60, 2);
  return std::string(buf, p);
}

std::string strftime_in(Instant t, const char* format, bool local) {
  std::tm tm = to_tm(t, local, nullptr);
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  // strftime returns 0 when the result and its NUL do not fit in buf; an empty format also gives 0
  // and is let through.
  if (n == 0 && format[0] != '\0') throw std::length_error("strftime result too long");
  return std::string(buf, n);
}

}  // namespace

std::optional<Instant> parse_iso8601(std::string_view text, NaiveZone naive_zone) {
  auto f = parse_fields(text);
  if (!f) return std::nullopt;
  std::int64_t secs;
  // An offset in the text wins over naive_zone. It is subtracted: 1970-01-01T01:00+01:00 gives
  // 3600 - 3600 = 0.
  if (f->offset_seconds || naive_zone == NaiveZone::Utc) {
    std::int64_t days = days_from_civil(f->year, static_cast<unsigned>(f->month), static_cast<unsigned>(f->day));
    secs = days * 86400 + f->hour * 3600 + f->minute * 60 + f->second - f->offset_seconds.value_or(0);
  } else {
    std::tm tm{};
    tm.tm_year = f->year - 1900;
    tm.tm_mon = f->month - 1;
    tm.tm_mday = f->day;
    tm.tm_hour = f->hour;
    tm.tm_min = f->minute;
    tm.tm_sec = f->second;
    tm.tm_isdst = -1;
    errno = 0;
    std::time_t r = std::mktime(&tm);
    // -1 is also the valid result for one second before 1970, so errno tells the two apart.
    if (r == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    secs = static_cast<std::int64_t>(r);
  }
  return Instant(microseconds(secs * 1000000 + f->micro));
}

std::optional<std::int64_t> parse_iso8601_seconds(std::string_view text, NaiveZone naive_zone) {
  auto t = parse_iso8601(text, naive_zone);
  if (!t) return std::nullopt;
  // So -1.5 s gives -1, whereas to_tm rounds down to second -2.
  return t->time_since_epoch().count() / 1000000;  // C++ division truncates toward zero
}

Instant instant_from_seconds(double epoch_seconds) {
  // 9.2e12 s is 9.2e18 microseconds, just inside the int64 range.
  if (!std::isfinite(epoch_seconds) || std::fabs(epoch_seconds) > 9.2e12)
    throw std::out_of_range("timestamp out of range: " + format_number(epoch_seconds));
  // Splitting first lets the whole seconds be scaled as an integer. For -0.25, whole is -1 and us
  // is 750000, which sum to -250000; a fraction rounded up to 1000000 simply carries into the next
  // second.
  double whole = std::floor(epoch_seconds);
  double us = nearest_even((epoch_seconds - whole) * 1e6);
  return Instant(microseconds(static_cast<std::int64_t>(whole) * 1000000 + static_cast<std::int64_t>(us)));
}

// Counts beyond 2^53 microseconds, about 285 years from 1970, may be rounded by the cast to
// double.
double to_seconds(Instant t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

std::string format_iso_utc(Instant t, TimeSpec precision) { return format_iso(t, precision, false); }
std::string format_iso_local(Instant t, TimeSpec precision) { return format_iso(t, precision, true); }

std::string strftime_utc(Instant t, const char* format) { return strftime_in(t, format, false); }
std::string strftime_local(Instant t, const char* format) { return strftime_in(t, format, true); }

}  // namespace quillmoor::platform::value
