/*
 * Checks how JSON is read into typed records and written back. Two small records, Sample and the
 * nested Inner, read their fields through RecordReader and write them through RecordWriter, so
 * most tests run a JSON value through from_json and compare fields, output text or errors. Faults
 * gather in the reader while fields are read and surface together when finish() throws
 * ValidationError; failing_fields turns that exception into a list of paths the tests can compare.
 * The last tests use the reader directly, then parse_bool_text and read_as without a record.
 */
#include "platform/value/record.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmoor::platform::value {
namespace {

enum class Severity { critical, high };

struct Inner {
  std::string name;
  std::optional<double> price;

  static Inner from_json(const Json& j) {
    RecordReader r(j, "Inner");
    Inner x;
    x.name = r.required<std::string>("name");
    x.price = r.optional<double>("price");
    // Must come after the last read: a faulty field does not stop the reads before it gets here,
    // so without this call a bad record would be returned as if it were good.
    r.finish();
    return x;
  }
  Json to_json() const { return RecordWriter().field("name", name).field("price", price).take(); }
};

// A record with one field of each kind the reader offers.
struct Sample {
  std::string source;
  std::optional<std::string> source_id;
  Severity severity = Severity::critical;
  std::string outcome;
  std::optional<double> usd_size;
  double fill_timeout_seconds = 60.0;
  std::int64_t count = 0;
  bool wait_for_fill = true;
  std::vector<std::string> models;
  Json metadata;
  std::optional<Inner> inner;

  // The order of the reads is part of what the tests check, because errors are reported in this
  // order and not in the order of the JSON keys.
  static Sample from_json(const Json& j, Coercions c = {}) {
    RecordReader r(j, "Sample", c);
    Sample s;
    s.source = r.get<std::string>("source", "webhook");
    s.source_id = r.optional<std::string>("source_id");
    // The table gives the accepted spellings, matched with case ("CRITICAL" is refused), and its
    // order is also the order of the choices in the error text. A new enumerator needs an entry
    // here and a branch in to_json, which writes everything but critical as "high".
    s.severity = r.enumeration<Severity>("severity", {{Severity::critical, "critical"}, {Severity::high, "high"}},
                                         Severity::critical);
    s.outcome = r.required<std::string>("outcome");
    s.usd_size = r.optional<double>("usd_size");
    s.fill_timeout_seconds = r.get<double>("fill_timeout_seconds", 60.0);
    s.count = r.get<std::int64_t>("count", 0);
    s.wait_for_fill = r.get<bool>("wait_for_fill", true);
    s.models = r.get<std::vector<std::string>>("models", {});
    // Reading as Map rather than Json restricts the field to an object, so an array is refused.
    s.metadata = r.get<Map>("metadata", Json::object());
    // With false, an absent or null "inner" leaves the field empty. When it is present, faults
    // inside it are reported under its key, such as "inner.name".
    s.inner = r.record<Inner>("inner", false);
    r.finish();
    return s;
  }

  Json to_json() const {
    // Keys come out in the order of these calls, and DefaultsAndExtraKeys compares the whole text,
    // so reordering them breaks that test.
    return RecordWriter()
        .field("source", source)
        .field("source_id", source_id)
        .field("severity", severity == Severity::critical ? "critical" : "high")
        .field("outcome", outcome)
        .field("usd_size", usd_size)
        .field("fill_timeout_seconds", fill_timeout_seconds)
        .field("count", count)
        .field("wait_for_fill", wait_for_fill)
        .field("models", models)
        .field("metadata", metadata)
        .field("inner", inner)
        .take();
  }
};

// Returns the path of each error in reported order, or an empty list when the record reads without
// fault. An exception of another type passes through and fails the test.
std::vector<std::string> failing_fields(const Json& j, Coercions c = {}) {
  try {
    Sample::from_json(j, c);
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.record(), "Sample");
    std::vector<std::string> out;
    for (const auto& fe : e.errors()) {
      std::string path;
      // Joins the steps with dots: "models" and "1" give "models.1". An error on the record as a
      // whole has no steps and gives "".
      for (const auto& p : fe.loc) path += (path.empty() ? "" : ".") + p;
      out.push_back(path);
    }
    return out;
  }
  return {};
}

TEST(RecordReader, DefaultsAndExtraKeys) {
  Sample s = Sample::from_json(Json{{"outcome", "YES"}, {"unknown", 1}});
  EXPECT_EQ(s.source, "webhook");
  EXPECT_FALSE(s.source_id);
  EXPECT_EQ(s.severity, Severity::critical);
  EXPECT_EQ(s.fill_timeout_seconds, 60.0);
  EXPECT_TRUE(s.wait_for_fill);
  EXPECT_TRUE(s.metadata.is_object() && s.metadata.empty());
  EXPECT_FALSE(s.inner);
  // Empty optionals are written as null instead of being left out, and 60.0 keeps its fraction.
  EXPECT_EQ(dump_json(s.to_json(), DumpOptions::compact(true)),
            R"({"source":"webhook","source_id":null,"severity":"critical","outcome":"YES","usd_size":null,)"
            R"("fill_timeout_seconds":60.0,"count":0,"wait_for_fill":true,"models":[],"metadata":{},"inner":null})");
}

TEST(RecordReader, NumbersAreDoublesAndWriteBackAsFractions) {
  // Whole and fractional spellings cross over here: 25 goes into a double field and 3.0 into an
  // integer one. The latter is accepted because nothing is lost; 1.5 in the same field is refused
  // in a later test.
  Sample s = Sample::from_json(Json{{"outcome", "NO"}, {"usd_size", 25}, {"count", 3.0}, {"inner", {{"name", "x"}, {"price", 1}}}});
  ASSERT_TRUE(s.usd_size);
  EXPECT_EQ(*s.usd_size, 25.0);
  EXPECT_EQ(s.count, 3);
  Json out = s.to_json();
  EXPECT_TRUE(out["usd_size"].is_number_float());
  EXPECT_EQ(dump_json(out["usd_size"]), "25.0");
  EXPECT_EQ(dump_json(out["inner"], DumpOptions::compact(true)), R"({"name":"x","price":1.0})");
  EXPECT_TRUE(out["count"].is_number_integer());
}

TEST(RecordReader, NullRules) {
  // Optional fields take null; fields with a default or none do not.
  Sample s = Sample::from_json(Json{{"outcome", "YES"}, {"source_id", nullptr}, {"usd_size", nullptr}, {"inner", nullptr}});
  EXPECT_FALSE(s.source_id);
  EXPECT_FALSE(s.usd_size);
  EXPECT_EQ(failing_fields(Json{{"outcome", nullptr}, {"source", nullptr}, {"metadata", nullptr}, {"severity", nullptr}}),
            (std::vector<std::string>{"source", "severity", "outcome", "metadata"}));
}

TEST(RecordReader, ErrorsNameRecordAndEveryField) {
  // Eight keys give eleven errors: "outcome" is missing, two of the three list items are bad, and
  // "inner" lacks its name besides having a bad price. Item 0 of the list is valid and so is not
  // reported.
  Json bad = {{"source", 5},
              {"severity", "CRITICAL"},
              {"usd_size", "abc"},
              {"count", 1.5},
              {"wait_for_fill", "maybe"},
              {"models", Json::array({"a", 2, nullptr})},
              {"metadata", Json::array()},
              {"inner", {{"price", "x"}}}};
  EXPECT_EQ(failing_fields(bad), (std::vector<std::string>{"source", "severity", "outcome", "usd_size", "count",
                                                           "wait_for_fill", "models.1", "models.2", "metadata",
                                                           "inner.name", "inner.price"}));
  try {
    // One secret sits in a valid field and one in a refused field, so the search below covers both
    // ways a value could leak into the message.
    Sample::from_json(Json{{"severity", "low"}, {"outcome", "s3cr3t-never-echoed"}, {"usd_size", "s3cr3t"}});
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(),
                 "Sample: severity: expected one of 'critical' or 'high'; usd_size: expected a number");
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos);
    // Here the location stays a list of steps, unlike the joined form in what().
    EXPECT_EQ(dump_json(e.detail(), DumpOptions::compact(true)),
              R"([{"loc":["severity"],"msg":"expected one of 'critical' or 'high'"},)"
              R"({"loc":["usd_size"],"msg":"expected a number"}])");
  }
  EXPECT_EQ(failing_fields(Json::array()), (std::vector<std::string>{""}));  // one error for the whole record
}

TEST(RecordReader, Coercions) {
  // Each text needs a different conversion: spaces around a number, "_" between digits, a word for
  // a flag and a JSON list inside a string.
  Sample s = Sample::from_json(Json{{"outcome", "YES"},
                                    {"usd_size", " 2.5 "},
                                    {"fill_timeout_seconds", 30},
                                    {"count", "1_000"},
                                    {"wait_for_fill", "off"},
                                    {"models", R"(["m1", "m2"])"}});
  EXPECT_EQ(*s.usd_size, 2.5);
  EXPECT_EQ(s.fill_timeout_seconds, 30.0);
  EXPECT_EQ(s.count, 1000);
  EXPECT_FALSE(s.wait_for_fill);
  EXPECT_EQ(s.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(Sample::from_json(Json{{"outcome", "YES"}, {"wait_for_fill", 1}}).wait_for_fill);
  // Refused even with coercions: text for a text field only, no flag as a
  // number, no fraction for a whole number, no list from other JSON text.
  EXPECT_EQ(failing_fields(Json{{"outcome", 1}, {"usd_size", true}, {"count", "1.0"}, {"wait_for_fill", 2},
                                {"models", R"({"a": 1})"}}),
            (std::vector<std::string>{"outcome", "usd_size", "count", "wait_for_fill", "models"}));
  // Without coercions the texts are refused.
  Coercions none{.number_from_text = false, .flag_from_text = false, .list_from_json_text = false};
  EXPECT_EQ(failing_fields(Json{{"outcome", "YES"}, {"usd_size", "2.5"}, {"wait_for_fill", "true"}, {"models", "[]"}},
                           none),
            (std::vector<std::string>{"usd_size", "wait_for_fill", "models"}));
}

TEST(RecordReader, OwnRulesAndRawAccess) {
  Json j = {{"a", nullptr}, {"n", 300}};
  RecordReader r(j, "Own");
  // A key that holds null still counts as present.
  EXPECT_TRUE(r.has("a"));
  EXPECT_FALSE(r.has("b"));
  EXPECT_TRUE(r.raw("a")->is_null());
  EXPECT_EQ(r.get<int>("n", 0), 300);
  // 300 was read without fault; the caller's own rule adds an error afterwards, which makes ok()
  // false and finish() throw just as a reading fault would.
  r.add("n", "must be below 100");
  EXPECT_FALSE(r.ok());
  EXPECT_THROW(r.finish(), ValidationError);
  // 4294967296 is 2^32, one more than 32 bits can hold. Cut down to a 32-bit int it would become
  // 0, the same as the default, so the test looks for the error and not at the value.
  Json big = {{"n", 4294967296LL}};
  RecordReader r2(big, "Own");
  r2.get<int>("n", 0);
  EXPECT_THROW(r2.finish(), ValidationError);
}

TEST(ParseBoolText, Words) {
  for (const char* t : {"1", "true", "T", "Yes", "y", "ON", " on "}) EXPECT_EQ(parse_bool_text(t), true) << t;
  // An empty optional does not equal false, so these checks also prove that the word was
  // recognised.
  for (const char* t : {"0", "FALSE", "f", "no", "N", "off"}) EXPECT_EQ(parse_bool_text(t), false) << t;
  for (const char* t : {"", "2", "yes please", "enabled"}) EXPECT_FALSE(parse_bool_text(t).has_value()) << t;
}

TEST(ReadAs, StandaloneConversions) {
  EXPECT_EQ(read_as<double>(Json("1e3")), 1000.0);
  EXPECT_FALSE(read_as<double>(Json("1e3"), Coercions{.number_from_text = false}).has_value());
  EXPECT_EQ(read_as<std::vector<double>>(Json::array({1, 2.5})), (std::vector<double>{1.0, 2.5}));
  // Two optionals are nested: the outer one tells whether the conversion worked, the inner one
  // whether there was a value.
  auto null_text = read_as<std::optional<std::string>>(Json(nullptr));
  ASSERT_TRUE(null_text.has_value());  // read fine ...
  EXPECT_FALSE(null_text->has_value());  // ... as no value
  EXPECT_FALSE(read_as<std::string>(Json(nullptr)).has_value());
}

}  // namespace
}  // namespace quillmoor::platform::value
