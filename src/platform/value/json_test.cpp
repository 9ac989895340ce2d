/*
 * Pins down the JSON text format from both sides: the exact bytes dump_json writes under its
 * options, and what parse_json makes of numbers, strings, duplicate keys, deep nesting and
 * malformed text. A document built in code is written, compared with literal text, read back and
 * written again, so that writer and reader are checked against each other. The refusal tests call
 * ADD_FAILURE right after the parse, which is reached only when a bad text was accepted. The last
 * test covers the number helpers, big integers included.
 */
#include "platform/value/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmoor::platform::value {
namespace {

// a=1, b=1000.0, c=[], d={}, e="é😀" DEL TAB "/" '"', f=[NaN, Infinity,
// -Infinity], g={x:[1,{y:null}]}, h=true, i=2^70
Json golden_document() {
  // The members are assigned in the order in which the golden texts list them; an ordered object
  // keeps that order, so moving a line here breaks both texts.
  Json d = Json::object();
  d["a"] = 1;
  d["b"] = 1000.0;
  d["c"] = Json::array();
  d["d"] = Json::object();
  d["e"] = "\xC3\xA9\xF0\x9F\x98\x80\x7F\t/\"";
  d["f"] = Json::array({std::nan(""), HUGE_VAL, -HUGE_VAL});
  // A braced list of pairs that each start with a string becomes an object; Json::array is spelled
  // out wherever a list is meant.
  d["g"] = Json{{"x", Json::array({1, Json{{"y", nullptr}}})}};
  d["h"] = true;
  d["i"] = make_integer("1180591620717411303424");
  return d;
}

// Empty lists and objects stay on one line even in indented text, as "c" and "d" show.
const char* const GOLDEN_INDENTED = R"({
    "a": 1,
    "b": 1000.0,
    "c": [],
    "d": {},
    "e": "\u00e9\ud83d\ude00\u007f\t/\"",
    "f": [
        NaN,
        Infinity,
        -Infinity
    ],
    "g": {
        "x": [
            1,
            {
                "y": null
            }
        ]
    },
    "h": true,
    "i": 1180591620717411303424
})";

const char* const GOLDEN_ONE_LINE =
    R"({"a": 1, "b": 1000.0, "c": [], "d": {}, "e": "\u00e9\ud83d\ude00\u007f\t/\"", )"
    R"("f": [NaN, Infinity, -Infinity], "g": {"x": [1, {"y": null}]}, "h": true, "i": 1180591620717411303424})";

TEST(JsonText, GoldenDocumentAndReadBack) {
  const Json doc = golden_document();
  struct Case {
    DumpOptions options;
    std::string text;
  } cases[] = {
      {DumpOptions::indented(4), GOLDEN_INDENTED},
      {DumpOptions{}, GOLDEN_ONE_LINE},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(dump_json(doc, c.options), c.text);
    Json back = parse_json(c.text);
    // Comparing texts also covers the NaN in "f", which a comparison of values could not.
    EXPECT_EQ(dump_json(back, c.options), c.text);
    // Same document: kinds and member order included (NaN never equals itself,
    // so compare everything else by value).
    EXPECT_EQ(back["b"].type(), Json::value_t::number_float);
    EXPECT_TRUE(back["a"].is_number_integer());
    EXPECT_TRUE(is_bigint(back["i"]));
    EXPECT_EQ(back["e"], doc["e"]);
    EXPECT_EQ(back["g"], doc["g"]);
    EXPECT_TRUE(std::isnan(back["f"][0].get<double>()));
    EXPECT_EQ(back["f"][2].get<double>(), -HUGE_VAL);
    std::vector<std::string> keys;
    for (const auto& [k, v] : back.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  }
}

TEST(JsonText, CompactWithoutEscaping) {
  Json doc = Json{{"k", Json::array({1, "\xC3\xA9"})}};
  const std::string text = dump_json(doc, DumpOptions::compact(false));
  // With escaping off, the two bytes of U+00E9 stand in the text as they are.
  EXPECT_EQ(text, "{\"k\":[1,\"\xC3\xA9\"]}");
  EXPECT_EQ(parse_json(text), doc);
  EXPECT_EQ(dump_json(parse_json(text), DumpOptions::compact(false)), text);
}

TEST(JsonText, CanonicalSortsKeysAtEveryDepthAndEscapes) {
  Json doc = Json::object();
  doc["b"] = 1;
  doc["a"] = Json::array({1.0, nullptr});
  // The length 5 is needed because the string holds a zero byte, where a plain literal would end:
  // three bytes for U+2028, then 00 and 1F.
  doc["\xC3\xA9"] = Json{{"z", 1}, {"y", std::string("\xE2\x80\xA8\x00\x1f", 5)}};
  // Order goes by code point, so U+00E9 comes after "b" (U+0062), and the inner object is sorted
  // too, "y" before "z".
  EXPECT_EQ(dump_json(doc, DumpOptions::canonical()),
            R"({"a":[1.0,null],"b":1,"\u00e9":{"y":"\u2028\u0000\u001f","z":1}})");
  // The document itself keeps its order.
  EXPECT_EQ(doc.begin().key(), "b");
}

// The doubles below include both edges of plain notation: format_number turns to an exponent below
// 10^-4 and from 10^16 up, so 1e-5 gives 1e-05 and 1e16 gives 1e+16. The sum 0.1 + 0.2 needs
// seventeen digits to read back as the same double.
TEST(JsonText, WriterDetails) {
  Json s = std::string("\b\f\n\r\t\x01/\\\x7f", 9);
  EXPECT_EQ(dump_json(s), R"("\b\f\n\r\t\u0001/\\\u007f")");
  // DEL is escaped only for ASCII output, whereas U+0001 is a control character that JSON never
  // allows raw in a string.
  EXPECT_EQ(dump_json(s, DumpOptions::compact(false)), "\"\\b\\f\\n\\r\\t\\u0001/\\\\\x7f\"");
  // Bytes that are not UTF-8 become U+FFFD in both modes.
  EXPECT_EQ(dump_json(Json("a\xFF" "b")), R"("a\ufffdb")");
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \x escape.
  EXPECT_EQ(dump_json(Json("a\xFF" "b"), DumpOptions::compact(false)), "\"a\xEF\xBF\xBD" "b\"");
  // Doubles keep a fraction; integers do not.
  EXPECT_EQ(dump_json(Json::array({25.0, 25, -0.0, 1e-5, 1e16, 0.1 + 0.2})),
            "[25.0, 25, -0.0, 1e-05, 1e+16, 0.30000000000000004]");
  // Indent 0 still breaks lines; a separator given with an indent is kept whole.
  DumpOptions zero;
  zero.indent = 0;
  EXPECT_EQ(dump_json(Json{{"a", Json::object()}, {"b", 1}}, zero), "{\n\"a\": {},\n\"b\": 1\n}");
  DumpOptions spaced = DumpOptions::indented(2);
  spaced.item_separator = ", ";
  EXPECT_EQ(dump_json(Json::array({1, 2}), spaced), "[\n  1, \n  2\n]");
  EXPECT_EQ(dump_json(Json::array(), DumpOptions::indented()), "[]");
  EXPECT_EQ(dump_json(Json("x")), "\"x\"");
}

TEST(JsonText, NanPermission) {
  DumpOptions strict;
  strict.allow_nan = false;
  EXPECT_THROW(dump_json(Json::array({1.0, std::nan("")}), strict), std::invalid_argument);
  EXPECT_THROW(dump_json(Json{{"x", -HUGE_VAL}}, strict), std::invalid_argument);
  EXPECT_EQ(dump_json(Json::array({1.5}), strict), "[1.5]");
}

TEST(JsonText, UnserializableValues) {
  // This binary value has no subtype, so it is not a big integer and has no JSON form.
  EXPECT_THROW(dump_json(Json::binary({1, 2, 3})), std::invalid_argument);
  EXPECT_THROW(dump_json(Json(Json::value_t::discarded)), std::invalid_argument);
}

TEST(JsonReader, NumberKinds) {
  // The long integers stand on either side of the 64-bit limits: 2^64-1 and -2^63 still fit, while
  // 2^64 and -2^63-1 become big integers. 1e400 is too large for a double and -1e-400 too small,
  // which gives Infinity and -0.0.
  Json j = parse_json(R"([1000, 1000.0, 1E3, -0, -0.0, 18446744073709551615, 18446744073709551616,
      -9223372036854775808, -9223372036854775809, 1e400, -1e-400, 0.1])");
  EXPECT_TRUE(j[0].is_number_unsigned());
  EXPECT_TRUE(j[1].is_number_float());
  EXPECT_TRUE(j[2].is_number_float());
  EXPECT_EQ(j[3], 0);
  EXPECT_TRUE(j[3].is_number_integer());
  // -0.0 equals 0.0 under ==, so only the sign bit shows that the sign was kept. The integer -0
  // above has no sign to keep.
  EXPECT_TRUE(std::signbit(j[4].get<double>()));
  EXPECT_EQ(j[5].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(is_bigint(j[6]));
  EXPECT_EQ(bigint_text(j[6]), "18446744073709551616");
  EXPECT_EQ(j[7].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(is_bigint(j[8]));
  EXPECT_EQ(bigint_text(j[8]), "-9223372036854775809");
  EXPECT_EQ(j[9].get<double>(), HUGE_VAL);
  EXPECT_EQ(j[10].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(j[10].get<double>()));
  EXPECT_EQ(dump_json(j, DumpOptions::compact(true)),
            "[1000,1000.0,1000.0,0,-0.0,18446744073709551615,18446744073709551616,-9223372036854775808,"
            "-9223372036854775809,Infinity,-0.0,0.1]");
}

TEST(JsonReader, DuplicateKeysLastWinsAtFirstPosition) {
  Json j = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(dump_json(j, DumpOptions::compact(true)), R"({"a":3,"b":2})");
  // Beyond the small-object path: many keys, duplicates of early and late ones.
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a comma after its last member, so these members follow directly. Two of them
  // repeat keys and one is new, hence 100 + 1 = 101 members.
  text += R"("k3":"x","k99":"y","new":true})";
  Json big = parse_json(text);
  ASSERT_EQ(big.size(), 101u);
  EXPECT_EQ(big["k3"], "x");
  EXPECT_EQ(big["k99"], "y");
  auto it = big.begin();
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "k3");
  EXPECT_EQ((--big.end()).key(), "new");
}

TEST(JsonReader, Strings) {
  // The raw literal leaves the escapes for parse_json to decode: a proper pair, the short escapes,
  // a high surrogate followed by an ordinary letter, and a low surrogate alone.
  Json j = parse_json(R"(["\ud83d\ude00", "\u00E9\/\"\\\b\f\n\r\t", "\ud800x", "\udc00"])");
  EXPECT_EQ(j[0], "\xF0\x9F\x98\x80");
  EXPECT_EQ(j[1], "\xC3\xA9/\"\\\b\f\n\r\t");
  // Lone surrogates survive a round trip in both writer modes.
  EXPECT_EQ(dump_json(j[2]), R"("\ud800x")");
  // A surrogate has no UTF-8 form, so it is written as an escape even when escaping is off.
  EXPECT_EQ(dump_json(j[3], DumpOptions::compact(false)), R"("\udc00")");
  // Raw UTF-8 and DEL are fine inside strings.
  EXPECT_EQ(parse_json("\"\xC3\xA9\x7f\""), "\xC3\xA9\x7f");
}

// Some texts fail later than one might expect: "01" and "1." each hold a complete number, 0 and 1,
// so what follows is reported as extra data.
TEST(JsonReader, Refusals) {
  struct Case {
    std::string text;
    const char* message;  // start of what()
  } cases[] = {
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 byte-order mark: line 1 column 1 (char 0)"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"  ", "Expecting value"},
      {"{} x", "Extra data: line 1 column 4 (char 3)"},
      {"[1,]", "Expecting value"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes"},
      {"{\"a\" 1}", "Expecting ':' delimiter"},
      {"[1 2]", "Expecting ',' delimiter"},
      {"01", "Extra data"},
      {"+1", "Expecting value"},
      {"-NaN", "Expecting value"},
      {"nan", "Expecting value"},
      {"1.", "Extra data"},
      {"\"a\nb\"", "Invalid control character at"},
      {"\"ab", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\x\"", "Invalid \\escape"},
      {"\"\\u12g4\"", "Invalid \\uXXXX escape"},
      {"\"\xC3\x28\"", "Invalid UTF-8 byte"},
      {"\"\xED\xA0\x80\"", "Invalid UTF-8 byte"},  // an encoded surrogate is no UTF-8
      {"[\n  1,\n  x]", "Expecting value: line 3 column 3 (char 9)"},
      {"\"\xC3\xA9\" 1", "Extra data: line 1 column 5 (char 4)"},  // positions count characters
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonParseError& e) {
      // rfind with start 0 can match only at the beginning, so this asks whether what() starts
      // with the expected message.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.text << " -> " << e.what();
    }
  }
}

TEST(JsonReader, NestingLimit) {
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_NO_THROW(parse_json(ok));
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  EXPECT_THROW(parse_json(deep), JsonNestingError);
  // A reader told a smaller limit: lists and objects count alike.
  EXPECT_EQ(parse_json(R"([{"a": [1]}])", 3), Json::array({Json{{"a", Json::array({1})}}}));
  try {
    // The outer list is level 1, the object level 2 and the list under "a" level 3, so the second
    // bracket of "[[" at char 8 is the first one too deep.
    parse_json(R"([{"a": [[1]]}])", 3);
    ADD_FAILURE() << "accepted";
  } catch (const JsonNestingError& e) {
    EXPECT_STREQ(e.what(), "Nesting too deep: line 1 column 9 (char 8)");
  }
  // Any other refusal is no nesting error.
  try {
    // JsonNestingError derives from JsonParseError, so its handler has to come first; after the
    // general one it would never be reached.
    parse_json("[1,", 3);
    ADD_FAILURE() << "accepted";
  } catch (const JsonNestingError&) {
    ADD_FAILURE() << "a nesting error";
  } catch (const JsonParseError&) {
  }
}

TEST(JsonNumbers, Accessors) {
  EXPECT_EQ(as_double(Json(3)), 3.0);
  EXPECT_EQ(as_double(Json(2.5)), 2.5);
  // 2^70 is a power of two and has an exact double, so plain equality is enough here.
  EXPECT_EQ(as_double(make_integer("1180591620717411303424")), 1180591620717411303424.0);
  EXPECT_FALSE(as_double(Json(true)).has_value());
  EXPECT_FALSE(as_double(Json("3")).has_value());
  EXPECT_EQ(as_int64(Json(3.0)), 3);
  EXPECT_FALSE(as_int64(Json(3.5)).has_value());
  // This double is 2^63, one more than the largest signed 64-bit value; converting it unchecked
  // would be undefined behaviour.
  EXPECT_FALSE(as_int64(Json(9223372036854775808.0)).has_value());
  EXPECT_FALSE(as_int64(Json(18446744073709551615ULL)).has_value());
  EXPECT_TRUE(is_number_value(make_integer("-99999999999999999999")));
  EXPECT_FALSE(is_number_value(Json::binary({1})));
  EXPECT_EQ(make_integer("007"), 7);
  EXPECT_EQ(make_integer("-0"), 0);
  EXPECT_EQ(make_integer("+12"), 12);
  // Leading zeros must go before the digits are stored, because big integers are compared by their
  // bytes.
  EXPECT_EQ(make_integer("-000123456789012345678901"), make_integer("-123456789012345678901"));
  EXPECT_THROW(make_integer("12a"), std::invalid_argument);
  EXPECT_THROW(make_integer(""), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::platform::value
