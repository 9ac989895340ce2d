// The vote thresholds the settings accept never open the vote gate by
// themselves: with every model failing, a buy in "enforce" is blocked at any
// accepted quorum and confidence.
#include <gtest/gtest.h>

#include <string>

#include "app/config.hpp"
#include "app/service/vote_test_util.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {
namespace {

using vote_testing::VoteFixture;

class VoteThresholds : public VoteFixture {
 protected:
  void SetUp() override {
    VoteFixture::SetUp();
    answer_with("m/a", FakeResponse::text("overloaded", 503));
    answer_with("m/b", FakeResponse::text("overloaded", 503));
  }
  // The enforced review's outcome with both models failing.
  Json failed_review(const Json& votes, const Json& confidence) {
    const auto result = review(alert(), config({{"ai_min_allow_votes", votes},
                                                {"ai_min_confidence", confidence},
                                                {"ai_confluence_mode", "enforce"}}),
                               false, false);
    EXPECT_TRUE(result.has_value());
    return result.value_or(Json::object());
  }
};

TEST_F(VoteThresholds, NoAcceptedThresholdLetsABuyThroughAVoteInWhichEveryModelFailed) {
  // The edges of the accepted ranges: no quorum (read as the default), one,
  // every slot; confidence none (read as the default), half, full.
  for (const Json& votes : {Json(0), Json(1), Json(5)}) {
    for (const Json& confidence : {Json(0.0), Json(0.5), Json(1.0)}) {
      SCOPED_TRACE("votes " + platform::value::to_text(votes) + ", confidence " +
                   platform::value::to_text(confidence));
      Settings accepted;
      accepted.apply_patch({{"ai_min_allow_votes", votes}, {"ai_min_confidence", confidence}});
      const Json result = failed_review(accepted.ai_min_allow_votes, accepted.ai_min_confidence);
      EXPECT_EQ(result["aggregate"]["valid_votes"], 0);
      EXPECT_EQ(result["aggregate"]["action"], "skip");
      EXPECT_EQ(result["blocked"], true);
    }
  }
}

TEST_F(VoteThresholds, TheThresholdsThatWouldOpenTheGateAreRefused) {
  // A quorum below none with a confidence below 0 is met by a vote without a
  // single valid answer: such thresholds never reach the vote.
  EXPECT_EQ(failed_review(-1, -0.1)["aggregate"]["reason"], "allow_quorum");
  const struct {
    const char* key;
    Json value;
    const char* refusal;
  } cases[] = {
      {"ai_min_allow_votes", -1, "ai_min_allow_votes: -1 must be at least 0 and at most 5"},
      // more than the five slots could ever approve
      {"ai_min_allow_votes", 6, "ai_min_allow_votes: 6 must be at least 0 and at most 5"},
      {"ai_min_confidence", -0.1, "ai_min_confidence: -0.1 must be at least 0 and at most 1"},
      {"ai_min_confidence", 1.01, "ai_min_confidence: 1.01 must be at least 0 and at most 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    Settings s;
    try {
      s.set(c.key, c.value);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid settings:\n  ") + c.refusal);
    }
  }
}

}  // namespace
}  // namespace quillmoor::app
