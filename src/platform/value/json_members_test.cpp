/*
 * Checks that reading an object member by member hands over the right members and refuses bad text
 * just as parse_json does. members_of gathers what the callback receives, in a vector of pairs
 * rather than a Json, since a Json object would merge a key written twice. The tests then compare
 * that list, the returned flag, or the text of the exception.
 */
#include "platform/value/json_members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillmoor::platform::value {
namespace {

std::vector<std::pair<std::string, Json>> members_of(std::string_view text, bool* object = nullptr) {
  std::vector<std::pair<std::string, Json>> out;
  const bool is_object =
      parse_json_members(text, [&](std::string&& key, Json&& value) { out.emplace_back(std::move(key), std::move(value)); });
  if (object) *object = is_object;
  return out;
}

TEST(JsonMembers, HandsEachMemberInTextOrderDuplicatesIncluded) {
  const std::string text = " {\"a\": 1, \"b\\u00e9\": {\"x\": [1, 2.5, null]}, \"a\": \"again\", \"c\": {}}\n";
  bool object = false;
  const auto got = members_of(text, &object);
  EXPECT_TRUE(object);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (std::pair<std::string, Json>{"a", 1}));
  EXPECT_EQ(got[1].first, "b\xC3\xA9");
  EXPECT_EQ(got[1].second, parse_json(R"({"x": [1, 2.5, null]})"));
  EXPECT_EQ(got[2], (std::pair<std::string, Json>{"a", "again"}));
  EXPECT_EQ(got[3], (std::pair<std::string, Json>{"c", Json::object()}));
  EXPECT_TRUE(members_of("{}", &object).empty());
  EXPECT_TRUE(object);
  // A document that is no object: nothing handed, and parse_json reads it.
  for (const char* other : {"[1, 2]", "5", " \"text\"", "null", ""}) {
    EXPECT_TRUE(members_of(other, &object).empty()) << other;
    // The flag is still true from the "{}" check when the loop starts, so the first pass shows
    // that it is really written.
    EXPECT_FALSE(object) << other;
  }
}

TEST(JsonMembers, RefusesAsTheWholeReaderDoes) {
  for (const char* text : {"{\"a\": 1,}", "{\"a\" 1}", "{\"a\": 1 \"b\": 2}", "{\"a\": [1 2]}", "{} x", "{\"a\": 1",
                           "\xEF\xBB\xBF{}", "{\"a\": \"\xC3\x28\"}"}) {
    std::string whole;
    try {
      parse_json(text);
    } catch (const JsonParseError& e) {
      whole = e.what();
    }
    // An empty message would mean parse_json took the text, leaving nothing to compare with.
    ASSERT_FALSE(whole.empty()) << text;
    try {
      members_of(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JsonParseError& e) {
      // what() carries line, column and character, so equal texts also mean equal positions.
      EXPECT_EQ(e.what(), whole) << text;
    }
  }
}

}  // namespace
}  // namespace quillmoor::platform::value
