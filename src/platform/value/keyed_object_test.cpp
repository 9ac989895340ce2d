// The keyed JSON object: members keep their order through replacements and
// removals, and the index finds every member afterwards.
#include "platform/value/keyed_object.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmoor::platform::value {
namespace {

std::vector<std::string> keys_of(const KeyedObject& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.json().items()) out.push_back(k);
  return out;
}

TEST(KeyedObject, OrderAndLookUpSurviveReplacementsAndRemovals) {
  KeyedObject o(Json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  o.set("b", 20);  // in its place
  o.set("e", 5);   // last
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_TRUE(o.erase("a"));
  // Every later member is found at its new place, and can be replaced there.
  ASSERT_NE(o.find("d"), nullptr);
  EXPECT_EQ(*o.find("d"), 4);
  o.set("e", 50);
  o.set("c", 30);
  EXPECT_EQ(o.json(), (Json{{"c", 30}, {"d", 4}, {"e", 50}}));
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(o.find("a"), nullptr);
  EXPECT_TRUE(KeyedObject(Json::array({1})).empty());
  EXPECT_EQ(std::move(o).take(), (Json{{"c", 30}, {"d", 4}, {"e", 50}}));
}

}  // namespace
}  // namespace quillmoor::platform::value
