// Managed records and meta values found by key through an index beside the
// ordered sections: every change keeps lookups, order and stored bytes as a
// plain ordered object has them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/state/internal.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;

class KeyedSections : public StateTest {
 protected:
  platform::testing::ManualClock clock{1'700'000'000.0};
  platform::testing::ClockOverride installed{clock};
};

std::string record_key(int i) { return "market-" + std::to_string(i) + (i % 2 ? ":YES" : ":NO"); }

TEST_F(KeyedSections, ManagedRecordsAgreeWithTheStoredOrderThroughEveryChange) {
  auto s = StateStore::open("data/state.json");
  // Every lookup agrees with the section as stored, and so does the file.
  auto agrees = [&](const char* step) {
    SCOPED_TRACE(step);
    const Json section = s->get_all_managed_positions();
    for (auto it = section.begin(); it != section.end(); ++it) {
      const auto found = s->get_copied_position(it.key());
      ASSERT_TRUE(found.has_value()) << it.key();
      EXPECT_EQ(*found, it.value());
    }
    for (const char* absent : {"market-x:YES", "market-1:NO", ""}) EXPECT_FALSE(s->get_copied_position(absent));
    EXPECT_EQ(read_text("data/state.managed_positions.json"), stored(section));
  };
  for (int i = 0; i < 300; i += 2) s->set_copied_position(record_key(i), Json({{"size", i}}));
  for (int i = 1; i < 300; i += 2) s->set_copied_position(record_key(i), Json({{"size", i}}));
  agrees("inserted");
  s->set_copied_position(record_key(5), Json({{"size", 55}}));
  EXPECT_EQ(s->get_all_managed_positions().begin().key(), record_key(0));
  EXPECT_EQ((*s->get_copied_position(record_key(5)))["size"], 55);
  agrees("overwritten in place");
  // Removed and put back with the section's size unchanged: found at its new place.
  s->remove_copied_position(record_key(10));
  s->set_copied_position("market-new:YES", Json({{"size", -1}}));
  EXPECT_FALSE(s->get_copied_position(record_key(10)));
  EXPECT_EQ((--s->get_all_managed_positions().end()).key(), "market-new:YES");
  agrees("removed and added");
  s->set_all_managed_positions(Json({{"b:YES", {{"size", 1}}}, {"a:NO", {{"size", 2}}}}));
  agrees("replaced whole");
  s->clear_managed_positions();
  s->set_copied_position(record_key(1), Json({{"size", 1}}));
  agrees("cleared and refilled");

  platform::run_until_complete(StateStore::close_all());
  auto again = StateStore::open("data/state.json");
  EXPECT_EQ((*again->get_copied_position(record_key(1)))["size"], 1);
  EXPECT_FALSE(again->get_copied_position("b:YES"));
  again->set_copied_position("after-reload", Json({{"size", 3}}));
  EXPECT_EQ(read_text("data/state.managed_positions.json"), stored(again->get_all_managed_positions()));
}

TEST_F(KeyedSections, MetaValuesAreFoundByKeyAfterEveryKindOfChange) {
  auto s = StateStore::open("data/state.json");
  for (int i = 0; i < 40; ++i) s->set_meta("k" + std::to_string(i), i);
  s->set_meta("k3", "again");
  // A failed first update takes its key out again; the others stay found.
  EXPECT_THROW(s->update_meta("fresh", [](Json&) { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_TRUE(s->get_meta("fresh").is_null());
  s->update_meta("k39", [](Json& v) { v = "changed"; });
  s->prepend_to_lists({"decision_log", "k7"}, Json({{"n", 1}}), StateStore::ListCut{10, 0.0, [](const Json&) { return 0.0; }});
  const Json meta = s->_read()["meta"];
  ASSERT_EQ(meta.size(), 41u);
  for (auto it = meta.begin(); it != meta.end(); ++it) EXPECT_EQ(s->get_meta(it.key()), it.value()) << it.key();
  EXPECT_EQ(s->get_meta("k3"), "again");
  EXPECT_EQ(s->get_meta("k7"), Json::array({Json({{"n", 1}})}));
  EXPECT_EQ((--meta.end()).key(), "decision_log");
  EXPECT_EQ(read_text("data/state.runtime.json"),
            stored(StateStore::_extract_meta_group_payload(meta, "runtime")));
}

TEST(MemberIndex, AMoveTheIndexWasNotToldOfIsFoundAgain) {
  state_internal::MemberIndex index;
  Json object = Json::object();
  for (int i = 0; i < 20; ++i) index.set(object, "k" + std::to_string(i), i);
  ASSERT_NE(index.find(object, "k5"), nullptr);
  // Removed and added behind the index's back: the key found at its old
  // place is checked and the index built again.
  object.erase("k2");
  object["k2"] = 99;
  const Json* moved = index.find(object, "k2");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(*moved, 99);
  ASSERT_NE(index.find(object, "k19"), nullptr);
  EXPECT_EQ(*index.find(object, "k19"), 19);
}

}  // namespace
}  // namespace quillmoor::app
