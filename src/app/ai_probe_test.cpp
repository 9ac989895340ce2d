// The isolated vote probe over the alert service: what it answers, and that
// it never enters a decision in the history nor touches the live settings.
#include "app/ai_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service/vote_test_util.hpp"

namespace quillmoor::app {
namespace {

using namespace vote_testing;
using Texts = std::vector<std::string>;

// Runs the probe to its end on the loop and reads the decision history straight from the store, so
// that side effects show.
class Probe : public VoteFixture {
 protected:
  // The envelope carries both an alert and a text that could not be parsed as one, so a probe that
  // read the text would fail.
  Json probe(const char* side, std::optional<Json> config = std::nullopt) {
    AlertEnvelope envelope;
    envelope.alert = alert(10.0, side);
    envelope.raw_text = "ignored when an alert is given";
    return platform::run_until_complete(ai_probe::run_ai_confluence_probe(*service, envelope, std::move(config)));
  }
  // Null as long as nothing has ever been recorded.
  Json history() const { return store->get_meta("ai_confluence_decisions"); }
};

TEST_F(Probe, SellGivesACompleteAnswerWithoutVote) {
  // A sell is still validated, resolved and given details; only the vote is left out, and its
  // member stays in the answer as null.
  const Json answer = probe("SELL");
  EXPECT_EQ(service_testing::keys_of(answer), (Texts{"alert", "details", "ai_confluence", "probe"}));
  EXPECT_TRUE(answer["ai_confluence"].is_null());
  EXPECT_EQ(answer["alert"]["trade_side"], "SELL");
  EXPECT_EQ(answer["details"]["market_slug"], SLUG);
  EXPECT_EQ(compact(answer["probe"]), R"({"isolated":true,"uses_runtime_config_override":false})");
}

TEST_F(Probe, OverridesRunTheVoteForThisProbeOnly) {
  // The live setting must be off, or a vote below would not prove that the override had switched
  // it on.
  ASSERT_FALSE(settings.ai_confluence_enabled);
  Json models = Json::array({"m/a", "m/b"});
  const Json overrides = {{"ai_confluence_enabled", true}, {"ai_confluence_models", models},
                          {"ai_min_allow_votes", 2}, {"ai_confluence_mode", nullptr}};
  Json config = ai_probe::build_probe_config(*service, overrides);
  models.push_back("m/c");  // the caller's list is not the configuration's
  EXPECT_EQ(config["ai_confluence_models"], Json::array({"m/a", "m/b"}));
  EXPECT_EQ(config["ai_confluence_mode"], "log_only");  // a null override is ignored

  // The same alert is probed twice. A re-used vote would carry "deduped" in the second run and
  // would leave the sample count at 1; here it rises from 1 to 2, as both runs really ask the
  // models.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const Json answer = probe("BUY", config);
    ASSERT_TRUE(answer["ai_confluence"].is_object());
    EXPECT_EQ(answer["ai_confluence"]["active_models"], Json::array({"m/a", "m/b"}));
    EXPECT_FALSE(answer["ai_confluence"].contains("deduped"));
    EXPECT_EQ(answer["probe"]["uses_runtime_config_override"], true);
    EXPECT_EQ(service->ai_model_health_state->get_samples("m/a").size(), static_cast<std::size_t>(run));
  }
  // The health samples are the one trace the probes leave: neither the history nor the last result
  // was written.
  EXPECT_TRUE(history().is_null());
  EXPECT_TRUE(store->get_meta("ai_confluence_last_result").is_null());
  EXPECT_EQ(service->get_runtime_config()["ai_confluence_enabled"], false);

  // An empty map is the whole configuration: the vote is off.
  const Json empty = probe("BUY", Json::object());
  EXPECT_TRUE(empty["ai_confluence"].is_null());
  EXPECT_EQ(empty["probe"]["uses_runtime_config_override"], true);
}

TEST_F(Probe, WithoutKeyAnswersNotConfiguredAndLeavesTheHistory) {
  settings.ai_openrouter_api_key.reset();
  // A history with one entry catches both an added decision and one that overwrites the list.
  store->set_meta("ai_confluence_decisions", Json::array({Json{{"timestamp", 1}}}));
  const Json config = ai_probe::build_probe_config(*service, Json{{"ai_confluence_enabled", true}});
  const Json answer = probe("BUY", config);
  ASSERT_TRUE(answer["ai_confluence"].is_object());
  // A missing key is answered as a result with an error code; it is not thrown.
  EXPECT_EQ(answer["ai_confluence"]["error"], "not_configured");
  EXPECT_EQ(history(), Json::array({Json{{"timestamp", 1}}}));
  // The error is in the answer only; the stored last error belongs to real decisions.
  EXPECT_TRUE(store->get_meta("ai_confluence_last_error").is_null());
}

TEST_F(Probe, ErrorsBeforeTheVotePassOn) {
  AlertEnvelope empty;
  // With neither alert nor text, parsing fails before any request is made.
  EXPECT_THROW(platform::run_until_complete(ai_probe::run_ai_confluence_probe(*service, empty)),
               std::invalid_argument);
  peer.route("GET", "/markets", FakeResponse::json("[]"));  // the market cannot be resolved
  EXPECT_ANY_THROW(probe("BUY"));
  // Resolution comes before the vote, so no model may have been asked.
  EXPECT_TRUE(chat_models().empty());
}

}  // namespace
}  // namespace quillmoor::app
