// Conversions of the metadata service's field values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "platform/value/json.hpp"

using namespace quillmoor::app;
using namespace quillmoor::app::razezozide;
using quillmoor::platform::value::parse_json;

namespace {

using Texts = std::vector<std::string>;

// Checks the field conversions mostly through tables of input and expected output, with refusals
// tested separately because they throw. The text helper builds a JSON string value, whereas
// parse_json builds the structure itself; many tables hold both, since the conversions may treat a
// list and the text of a list differently. Each table row prints its input on failure. The
// time-zone test is the one that changes process-wide state, and it puts that state back before it
// asserts.
Json text(const char* s) { return Json(std::string(s)); }

// Null gives an empty list, and a list is accepted both directly and as JSON text. The 30-digit
// row shows that an integer too large for 64 bits keeps all its digits.
TEST(CoerceJsonList, AcceptedForms) {
  struct Case {
    Json in;
    Texts out;
  } cases[] = {
      {Json(), {}},
      {text("[]"), {}},
      {text("[\"Yes\", \"No\"]"), {"Yes", "No"}},
      {parse_json("[0.5, 0.5]"), {"0.5", "0.5"}},
      // A text element keeps its characters; a number is written anew.
      {text("[\"0.50\", 0.50, 1.0, 7]"), {"0.50", "0.5", "1.0", "7"}},
      {parse_json("[\"123456789012345678901234567890\", 123456789012345678901234567890]"),
       {"123456789012345678901234567890", "123456789012345678901234567890"}},
  };
  for (auto& c : cases) EXPECT_EQ(_coerce_json_list(c.in), c.out) << c.in.dump();
}

TEST(CoerceJsonList, Refusals) {
  // The empty text is no JSON; it is not read as "no value".
  EXPECT_THROW(_coerce_json_list(text("")), std::invalid_argument);
  // Truncated JSON must surface as an error rather than as a partial list.
  EXPECT_THROW(_coerce_json_list(text("[1,")), std::invalid_argument);
  // Caught by hand rather than with EXPECT_THROW because the message is checked too; it must quote
  // the original text.
  try {
    _coerce_json_list(text("{\"a\": 1}"));
    FAIL() << "a JSON map was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Expected JSON list, got: {\"a\": 1}");
  }
  // A value that is neither a list nor text is refused before any parsing.
  EXPECT_THROW(_coerce_json_list(Json(5)), std::invalid_argument);
  EXPECT_THROW(_coerce_json_list(Json(true)), std::invalid_argument);
  EXPECT_THROW(_coerce_json_list(Json::object()), std::invalid_argument);
}

// Blanks around a number are accepted in text, including tabs and newlines, and so is exponent
// notation.
TEST(CoerceFloat, Table) {
  struct Case {
    Json in;
    std::optional<double> out;
  } cases[] = {
      {Json(), std::nullopt}, {text(""), std::nullopt}, {text(" 2.5 "), 2.5},     {Json(3), 3.0},
      {Json(-0.25), -0.25},   {text("-1e3"), -1000.0},  {text("\t7\n"), 7.0},
  };
  for (auto& c : cases) EXPECT_EQ(_coerce_float(c.in), c.out) << c.in.dump();
  EXPECT_TRUE(std::isinf(*_coerce_float(text("inf"))));
  // NaN is unequal to itself, so a table row comparing it could not pass.
  EXPECT_TRUE(std::isnan(*_coerce_float(text("NaN"))));
  // Three blanks are an error here although empty text is "no value"; a decimal comma is refused
  // as well.
  for (const Json& bad : {text("abc"), text("   "), text("1,5"), parse_json("[1]"), parse_json("{}")}) {
    EXPECT_THROW(_coerce_float(bad), std::invalid_argument) << bad.dump();
  }
}

// Both ends of the range count as fractions: 1 and -1 become 100 and -100, while -1.0000001 lies
// just outside and is left alone. Text is converted first, so "0.5" gives 50.
TEST(CoercePercent, FractionsBecomePercentages) {
  struct Case {
    Json in;
    std::optional<double> out;
  } cases[] = {
      {Json(0.05), 5.0},  {Json(1), 100.0},   {Json(-1), -100.0},       {Json(1.5), 1.5},
      {Json(-2), -2.0},   {text(""), std::nullopt}, {Json(), std::nullopt}, {text("0.5"), 50.0},
      {Json(0), 0.0},     {Json(-1.0000001), -1.0000001},
  };
  for (auto& c : cases) EXPECT_EQ(_coerce_percent(c.in), c.out) << c.in.dump();
  // NaN fails both bounds and comes back as it is.
  EXPECT_TRUE(std::isnan(*_coerce_percent(Json(std::numeric_limits<double>::quiet_NaN()))));
  // The error from the underlying number conversion is passed on, not turned into an empty result.
  EXPECT_THROW(_coerce_percent(text("x")), std::invalid_argument);
}

// Text that is no date yields no value, whereas a number that cannot be represented throws. In the
// row with offset +02:30, 02:30 local time is midnight UTC, and the .75 second is dropped.
TEST(CoerceTimestamp, NumbersAndTexts) {
  const std::int64_t midnight = 1704067200;  // 2024-01-01T00:00:00Z
  struct Case {
    Json in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {text("2024-01-01T00:00:00Z"), midnight},
      {text("2024-01-01T00:00:00+00:00"), midnight},
      {text("  2024-01-01T02:30:00.75+02:30  "), midnight},
      {text("2024-01-01 00:00Z"), midnight},
      {Json(1704067200.9), midnight},
      {Json(-1.5), -1},
      // Milliseconds stay milliseconds.
      {Json(std::int64_t{1704067200000}), std::int64_t{1704067200000}},
      {Json(), std::nullopt},
      {text(""), std::nullopt},
      {text("   "), std::nullopt},
      {text("not a date"), std::nullopt},
      // Epoch seconds as text are no date.
      {text("1704067200"), std::nullopt},
      {text("2024-13-01T00:00:00Z"), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(_coerce_timestamp(c.in), c.out) << c.in.dump();
  // Infinity and NaN have no integer value at all; 1e300 below is finite but far beyond 64 bits.
  EXPECT_THROW(_coerce_timestamp(Json(std::numeric_limits<double>::infinity())), std::overflow_error);
  EXPECT_THROW(_coerce_timestamp(Json(std::numeric_limits<double>::quiet_NaN())), std::overflow_error);
  EXPECT_THROW(_coerce_timestamp(Json(1e300)), std::overflow_error);
}

// A time without offset is read in the machine's zone.
TEST(CoerceTimestamp, NaiveTimesAreLocal) {
  const char* old = std::getenv("TZ");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // POSIX zone strings count west as positive, so -5:30 means five and a half hours ahead of UTC.
  // tzset then makes the C library pick up the change.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  auto date_only = _coerce_timestamp(text("2024-01-01"));
  auto compact = _coerce_timestamp(text("20240101 05:30"));
  // An unset variable must be unset again, not set to empty text, so that later tests see the zone
  // they started with.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Five and a half hours are 19,800 seconds, so local midnight falls that much before midnight
  // UTC. In the next check, 05:30 local time is exactly midnight UTC.
  EXPECT_EQ(date_only, 1704067200 - 19800);
  EXPECT_EQ(compact, 1704067200);
}

// Unquoted Politics is not JSON and becomes a tag, but the same word in JSON quotes parses to a
// string, not a list, and gives nothing. Slug 0 counts as unusable, so the label Y is taken.
TEST(CoerceTagList, Table) {
  struct Case {
    Json in;
    Texts out;
  } cases[] = {
      {Json(), {}},
      // An empty slug falls through to the name.
      {text("[{\"slug\": \"\", \"name\": \"Sports\"}]"), {"Sports"}},
      {parse_json("[{\"label\": \"X\"}, {\"other\": 1}, {\"slug\": 0, \"label\": \"Y\"}]"), {"X", "Y"}},
      {text("[\"a\", null, \"\"]"), {"a", ""}},
      {parse_json("[7, 2.5]"), {"7", "2.5"}},
      {text("Politics"), {"Politics"}},
      {text(""), {""}},
      {text("\"Politics\""), {}},
      {text("{\"slug\": \"x\"}"), {}},
      {parse_json("{\"slug\": \"x\"}"), {}},
      {Json(5), {}},
  };
  for (auto& c : cases) EXPECT_EQ(_coerce_tag_list(c.in), c.out) << c.in.dump();
}

// An empty string inside a list is kept as an id, yet an object whose id is empty or 0 is skipped.
// Text " 12 " parses as the number 12 and so loses its blanks, and 2.5 is no id in either form.
TEST(ExtractTagIds, Table) {
  struct Case {
    Json in;
    Texts out;
  } cases[] = {
      {Json(), {}},
      {text("[{\"id\": 100}, {\"id\": 0}, 7, \"8\", 1.5, null]"), {"100", "7", "8"}},
      {parse_json("[{\"id\": \"abc\"}, {\"id\": \"\"}, {\"name\": \"x\"}, \"\", [1], true]"), {"abc", ""}},
      {text("12"), {"12"}},
      {text(" 12 "), {"12"}},
      {text("007"), {"007"}},  // no valid JSON number, but all digits
      {text("12a"), {}},
      {text(""), {}},
      {text("\"abc\""), {"abc"}},
      {text("2.5"), {}},
      {Json(5), {"5"}},
      {Json(2.5), {}},
      {parse_json("{\"id\": 3}"), {}},
  };
  for (auto& c : cases) EXPECT_EQ(_extract_tag_ids(c.in), c.out) << c.in.dump();
}

// Keys are tried in the order sport, label, name, slug, id, and blank or null ones are passed
// over: with an empty label, the slug golf is used. Numbers become text.
TEST(CoerceSportLabel, Table) {
  struct Case {
    Json in;
    std::optional<std::string> out;
  } cases[] = {
      {text("  Soccer  "), "Soccer"},
      {text("\xc2\xa0Ice  Hockey\xe3\x80\x80"), "Ice  Hockey"},  // Unicode blanks trimmed, inner ones kept
      {text(""), std::nullopt},
      {text("   "), std::nullopt},
      {Json(), std::nullopt},
      {parse_json("{\"sport\": \"   \", \"label\": \"NBA\"}"), "NBA"},
      {parse_json("{\"sport\": null, \"name\": \"Tennis\", \"slug\": \"tennis\"}"), "Tennis"},
      {parse_json("{\"slug\": \"golf\", \"label\": \"\"}"), "golf"},
      {parse_json("{\"id\": 7}"), "7"},
      {parse_json("{\"other\": \"x\"}"), std::nullopt},
      {Json(12), "12"},
  };
  for (auto& c : cases) EXPECT_EQ(_coerce_sport_label(c.in), c.out) << c.in.dump();
}

}  // namespace
