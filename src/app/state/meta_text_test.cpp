// Meta group files written from the kept texts of their values: every change
// path (set, in-place update, lists with items added in front, values changed
// in place by the store, a replaced document, a reload) leaves each group's
// file with the bytes of the whole group written afresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;
using platform::run_until_complete;
using platform::Task;
using platform::value::parse_json;

class MetaTexts : public StateTest {
 protected:
  // Waits until every group file holds the bytes of its group written afresh
  // from the live document.
  Task<void> files_match(StateStore& s) {
    const Json meta = s._read()["meta"];
    for (const auto& group : StateStore::_meta_group_files()) {
      const std::string file = "data/state." + group + ".json";
      const std::string want = stored(StateStore::_extract_meta_group_payload(meta, group));
      co_await wait_until([&] { return !s.save_pending() && read_text(file) == want; },
                          std::chrono::milliseconds(3000));
      EXPECT_EQ(read_text(file), want) << group;
    }
  }

  platform::testing::ManualClock clock{1'700'000'000.0};
  platform::testing::ClockOverride installed{clock};
};

// An entry like a decision: nested details, text that is escaped.
Json entry(int i) {
  return Json({{"timestamp", 1'700'000'000 + i},
               {"gate", i % 2 ? "duplicate" : "accepted"},
               {"reason", "line one\nline \"two\" caf\xc3\xa9"},
               {"details", {{"price", 0.5 + i / 1000.0}, {"tags", Json::array()}, {"extra", Json::object()}}}});
}

// At most three objects; every object is new enough.
const StateStore::ListCut keep_three{3, 0.0, [](const Json&) { return 0.0; }};

TEST_F(MetaTexts, GroupFilesKeepTheBytesOfAWholeWriteThroughEveryChange) {
  auto s = StateStore::open("data/state.json");
  const std::vector<std::string> logs{"decision_log", "decision_log:webhook"};
  run_until_complete([&]() -> Task<void> {
    s->set_meta("runtime_config", Json({{"dry_run", true}, {"limits", {{"max", 1e-05}, {"big", 18446744073709551615ull}}}}));
    s->set_meta("paper_trading", Json({{"positions", Json::object()}, {"closed", Json::array()}}));
    s->set_meta("weird \"key\"\n", "caf\xc3\xa9");
    s->set_meta("ai_confluence_x", Json::array({1, 2.5, nullptr, true}));
    for (int i = 0; i < 5; ++i) s->prepend_to_lists(logs, entry(i), keep_three);
    co_await files_match(*s);
    // Every written value's text is kept; the lists keep one per item.
    co_await wait_until([&] { return s->meta_texts_kept() == 6u; }, std::chrono::milliseconds(3000));
    EXPECT_EQ(s->meta_texts_kept(), 6u);

    // One value changes: its group is written again from the others' kept
    // texts and the changed value's fresh one.
    s->set_meta("paper_trading", Json({{"positions", {{"m:YES", {{"slug", "m"}, {"outcome", "YES"}, {"shares", 2}}}}}, {"closed", Json::array()}}));
    s->prepend_to_lists(logs, entry(5), keep_three);
    co_await files_match(*s);

    // A list changed in place, replaced by no list, emptied: its items'
    // texts are forgotten and made again.
    s->update_meta("decision_log", [](Json& v) { v.insert(v.begin(), Json({{"hand", "edited"}})); });
    s->prepend_to_lists(logs, entry(6), keep_three);
    s->set_meta("decision_log:webhook", "no list");
    co_await files_match(*s);
    s->prepend_to_lists(logs, entry(7), keep_three);
    s->prepend_to_lists({"decision_log:other"}, Json("not kept"), keep_three);
    co_await files_match(*s);

    // A value the store completes in place (shadow trades) is written with
    // its completion when its group is written next.
    s->set_meta("shadow_trades", Json({{"m", {{"timestamp", 1}}}}));
    co_await files_match(*s);
    s->get_all_shadow_trades();
    s->set_meta("runtime_config", Json({{"dry_run", false}}));
    co_await files_match(*s);

    // A replaced document forgets every kept text.
    Json doc = s->_read();
    doc["meta"]["runtime_config"] = Json({{"dry_run", "replaced"}});
    doc["meta"]["decision_log"] = Json::array({entry(8)});
    s->replace_document(doc);
    co_await files_match(*s);
    s->prepend_to_lists(logs, entry(9), keep_three);
    co_await files_match(*s);
  }());

  // Reloaded: the same groups (the meta section comes back group by group),
  // and the next writes keep the bytes.
  const Json before = s->_read()["meta"];
  run_until_complete(StateStore::close_all());
  auto again = StateStore::open("data/state.json");
  for (const auto& group : StateStore::_meta_group_files())
    EXPECT_EQ(StateStore::_extract_meta_group_payload(again->_read()["meta"], group),
              StateStore::_extract_meta_group_payload(before, group))
        << group;
  run_until_complete([&]() -> Task<void> {
    again->prepend_to_lists(logs, entry(10), keep_three);
    again->set_meta("runtime_config", Json({{"dry_run", true}}));
    co_await files_match(*again);
    co_await again->close();
  }());
}

TEST_F(MetaTexts, PrependToListsKeepsWhatTheCutKeepsAndARaisingTimeChangesNothing) {
  auto s = StateStore::open("data/state.json");
  s->set_meta("a", Json::array({1, Json({{"n", 1}}), Json({{"n", 2}}), Json({{"n", 3}})}));
  s->set_meta("b", 7);
  // Non-objects go, at most three stay (the new item counted), a non-list
  // value is replaced by a list of the item.
  s->prepend_to_lists({"a", "b"}, Json({{"n", 0}}), keep_three);
  EXPECT_EQ(s->get_meta("a"), parse_json(R"([{"n": 0}, {"n": 1}, {"n": 2}])"));
  EXPECT_EQ(s->get_meta("b"), parse_json(R"([{"n": 0}])"));
  // A new key gets a list; an item the test refuses is not added.
  s->prepend_to_lists({"c"}, Json({{"n", 9}}), StateStore::ListCut{3, 10.0, [](const Json& item) {
                        return item.value("n", 0.0);
                      }});
  EXPECT_EQ(s->get_meta("c"), Json::array());

  const Json a_before = s->get_meta("a");
  // A stored item whose time cannot be read: nothing changes.
  EXPECT_THROW(s->prepend_to_lists({"a"}, Json({{"n", -1}}), StateStore::ListCut{3, 0.0, [](const Json& item) -> double {
                                     if (item.value("n", 0) == 2) throw std::runtime_error("no");
                                     return 0.0;
                                   }}),
               std::runtime_error);
  EXPECT_EQ(s->get_meta("a"), a_before);
  EXPECT_THROW(s->prepend_to_lists({"a"}, Json({{"n", -1}}), StateStore::ListCut{3, 0.0, nullptr}),
               std::invalid_argument);
  EXPECT_EQ(s->get_meta("a"), a_before);
  s->_schedule_save();
  EXPECT_EQ(read_text("data/state.decision_logs.json"), "{}");
  EXPECT_EQ(parse_json(read_text("data/state.runtime.json"))["a"], a_before);
}

// The stored items' times are read once and kept beside them: a list cut by
// age and count again and again, changed by hand in between, keeps what the
// plain rule over its current items keeps.
TEST_F(MetaTexts, AListCutByAgeAndCountKeepsWhatThePlainRuleKeepsThroughEveryChange) {
  auto s = StateStore::open("data/state.json");
  auto time_of = [](const Json& item) { return item.value("t", 0.0); };
  // The plain rule: the new item, then the stored ones, each kept when it is
  // an object, not older than the cutoff, and the limit is not reached.
  auto plain = [&](const Json& list, const Json& item, double cutoff, std::size_t limit) {
    Json out = Json::array();
    auto consider = [&](const Json& x) {
      if (out.size() < limit && x.is_object() && time_of(x) >= cutoff) out.push_back(x);
    };
    consider(item);
    if (list.is_array())
      for (const auto& x : list) consider(x);
    return out;
  };
  struct Step {
    const char* what;
    double t;       // the new item's time
    double cutoff;
    std::size_t limit;
    void (*edit)(StateStore&);  // a change made before the step, or none
  };
  const Step steps[] = {
      {"first items", 10, 0, 4, nullptr},
      {"", 11, 0, 4, nullptr},
      {"", 12, 0, 4, nullptr},
      {"", 13, 0, 4, nullptr},
      {"the limit drops the oldest", 14, 0, 4, nullptr},
      {"the cutoff drops from the end", 15, 12.5, 4, nullptr},
      {"an item older than the cutoff is not added", 1, 12.5, 4, nullptr},
      {"edited in place: an old item and a non-object among them",
       16, 12.5, 4,
       [](StateStore& st) {
         st.update_meta("a", [](Json& v) {
           v.insert(v.begin() + 1, Json({{"t", 2}}));
           v.insert(v.begin() + 1, "text");
           v.push_back(Json({{"t", 99}}));
         });
       }},
      {"after the edit", 17, 12.5, 4, nullptr},
      {"a larger limit keeps more", 18, 12.5, 6, nullptr},
      {"replaced by a list that is not in time order",
       19, 12.5, 6,
       [](StateStore& st) {
         st.set_meta("a", Json::array({Json({{"t", 30}}), Json({{"t", 5}}), Json({{"t", 14}}), Json({{"t", 13}}),
                                       Json({{"t", 40}})}));
       }},
      {"the cutoff passes one in the middle", 20, 13.5, 6, nullptr},
      {"only the newest stay, wherever they stand", 20.5, 30, 6, nullptr},
      {"replaced by no list", 21, 0, 6, [](StateStore& st) { st.set_meta("a", "no list"); }},
      {"", 22, 21.5, 6, nullptr},
  };
  run_until_complete([&]() -> Task<void> {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(step.what) + " (t " + std::to_string(step.t) + ")");
      if (step.edit) step.edit(*s);
      const Json item = Json({{"t", step.t}});
      const Json want_a = plain(s->get_meta("a"), item, step.cutoff, step.limit);
      const Json want_b = plain(s->get_meta("b"), item, step.cutoff, step.limit);
      s->prepend_to_lists({"a", "b"}, item, StateStore::ListCut{step.limit, step.cutoff, time_of});
      EXPECT_EQ(s->get_meta("a"), want_a);
      EXPECT_EQ(s->get_meta("b"), want_b);
    }
    co_await files_match(*s);
  }());
}

}  // namespace
}  // namespace quillmoor::app
