// Market tags derived from a slug, and the tag blacklist.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/strategies/base.hpp"
#include "app/strategies/test_util.hpp"

namespace quillmoor::app::strategies {
namespace {

using Tags = std::vector<std::string>;

// Checks the tag derivation and the blacklist with one table each. The derivation is static and
// needs no strategy; the blacklist runs on one plain strategy whose service configuration and
// settings are rewritten for each row, so a result kept from an earlier call would show up as a
// failure.
TEST(DeriveTags, TheFirstRuleWithAKeywordAnywhereInTheTextAddsItsTags) {
  const struct {
    const char* slug;
    const char* context;
    Tags tags;
  } cases[] = {
      {"will-bitcoin-hit-100k", "", {"sports", "crypto", "finance"}},
      {"will-it-rain-tomorrow", "", {"sports"}},
      {"football-american-final", "", {"sports", "soccer", "epl"}},  // "football" is rule 1's
      {"nfl-week-1", "", {"sports", "american-football"}},
      {"a-new-method", "", {"sports", "crypto", "finance"}},  // "eth" inside a word
      {"dilemma-ahead", "", {"sports", "mma"}},
      {"nba-finals-and-the-election", "", {"sports", "basketball"}},  // rule 2 before rule 7
      {"", "Who wins the TENNIS open?", {"sports", "tennis"}},
      {"Will-TRUMP-win", "", {"sports", "politics", "us-politics"}},
      {"mlb", "premier-league", {"sports", "soccer", "epl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slug) + " / " + c.context);
    // Whole lists are compared, so the order counts, "sports" stays first, and tags added by a
    // second matching rule would fail the row.
    EXPECT_EQ(BaseStrategy::_derive_tags(c.slug, c.context), c.tags);
  }
}

TEST(TagBlacklist, EntriesAndTagsMatchAsTrimmedLowerCaseText) {
  Settings settings;
  app::testing::FakeAlertService service;
  testing::PlainStrategy strategy(settings, service);
  // Most rows vary the form of entry and tag: 7 matches "7" but not 77, and "  Politics " matches
  // "POLITICS" but not "us-politics". The others vary where the list comes from.
  const struct {
    const char* name;
    Json runtime;  // the runtime configuration's exclude_tag_ids; a string "absent": no key
    std::vector<std::string> setting;
    Json ids, labels;
    bool blacklisted;
  } cases[] = {
      {"a number entry matches a numeric id", Json::array({7, "  Politics ", ""}), {}, Json::array({7}), nullptr, true},
      {"and an id given as text", Json::array({7, "  Politics ", ""}), {}, Json::array({"7"}), nullptr, true},
      {"a label in another case", Json::array({7, "  Politics ", ""}), {}, nullptr, Json::array({"POLITICS"}), true},
      {"no substring match", Json::array({7, "  Politics ", ""}), {}, Json::array({77}),
       Json::array({"us-politics"}), false},
      {"an empty blacklist allows all", Json::array(), {}, Json::array({"7"}), Json::array({"x"}), false},
      {"an empty runtime list hides the setting", Json::array(), {"x"}, nullptr, Json::array({"x"}), false},
      {"null falls back to the setting", nullptr, {" X "}, Json::array(), Json::array({"x"}), true},
      {"absent falls back to the setting", "absent", {"7"}, Json::array({7}), nullptr, true},
      {"an entry with a comma is one entry", Json::array({"a,b"}), {}, nullptr, Json::array({"a", "b"}), false},
      {"ids match labels' entries too", Json::array({"crypto"}), {}, Json::array({"crypto"}), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty object, so that a key set by the row before is really gone in the
    // "absent" row.
    service.runtime_config = Json::object();
    // A null is stored under the key, which keeps "present but null" and "no key" as two separate
    // cases.
    if (c.runtime != Json("absent")) service.runtime_config["exclude_tag_ids"] = c.runtime;
    // Assigned in each row, even when empty, so no setting carries over to the next.
    settings.exclude_tag_ids = c.setting;
    EXPECT_EQ(strategy._is_blacklisted(c.ids, c.labels), c.blacklisted);
  }
}

}  // namespace
}  // namespace quillmoor::app::strategies
