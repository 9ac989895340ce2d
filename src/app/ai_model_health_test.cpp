// Model vote health: error classes, the summary figures and status, the
// stored samples and the snapshot.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ai_model_health.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_model_health {
namespace {

using platform::value::dump_json;
using platform::value::parse_json;
using Texts = std::vector<std::string>;

std::string health_json_text(const Json& j) { return dump_json(j); }

// `total` samples, oldest first: `technical` technical failures, then
// `validator` validator failures, then valid votes.
Json health_samples(int total, int technical, int validator) {
  // The three groups do not overlap, so valid votes number total - technical - validator. With 20,
  // 4, 4 the first four samples are technical, the next four validator failures and the last
  // twelve valid. Callers must keep technical + validator within total, or the later counts come
  // out short.
  Json out = Json::array();
  for (int i = 0; i < total; ++i) {
    // Each sample starts as a failure without an error code. The branches below then either name
    // the error or turn it into a valid vote, and the timestamps rise by one so that the last
    // sample is also the newest.
    Json s = Json::object({{"timestamp", 1000 + i}, {"valid", false}, {"error", nullptr}});
    if (i < technical)
      s["error"] = "invalid_json";
    else if (i < technical + validator)
      s["error"] = "invalid_action";
    else
      s["valid"] = true;
    out.push_back(std::move(s));
  }
  return out;
}

// Checks the figures for one window at a time. Reliability is the share of attempts without a
// technical failure. Quality is the share without a validator failure among the attempts that
// remain once technical failures are taken out.
TEST(ModelHealthSummary, FiguresAndStatusOverTheWindow) {
  struct Case {
    const char* name;
    int total, technical, validator;
    double reliability, quality, score;
    const char* status;
  };
  // The scores fit 0.65 * reliability + 0.35 * quality. For 4 technical and 4 validator failures
  // in 20, reliability is 16/20 = 0.8, quality is 1 - 4/16 = 0.75, and the score is 0.52 + 0.2625
  // = 0.7825. When all attempts are technical failures nothing is left to judge quality by, and it
  // stays 1.0. The rows on either side of a limit matter most: 19 against 20 samples, and a score
  // of exactly 0.5, which is still degraded while 0.48 is critical.
  const Case cases[] = {
      {"no samples", 0, 0, 0, 1.0, 1.0, 1.0, "active"},
      {"19 technical failures: too few to judge", 19, 19, 0, 0.0, 1.0, 0.35, "active"},
      {"20 technical failures", 20, 20, 0, 0.0, 1.0, 0.35, "critical"},
      {"4 technical, 4 validator", 20, 4, 4, 0.8, 0.75, 0.7825, "active"},
      {"15 technical", 20, 15, 0, 0.25, 1.0, 0.5125, "degraded"},
      {"16 technical", 20, 16, 0, 0.2, 1.0, 0.48, "critical"},
      {"score exactly 0.5", 20, 10, 5, 0.5, 0.5, 0.5, "degraded"},
      {"18 validator", 20, 0, 18, 1.0, 0.1, 0.685, "degraded"},
      {"30 / 3 / 9", 30, 3, 9, 0.9, 0.6667, 0.8183, "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = summarize_model_health("m", health_samples(c.total, c.technical, c.validator));
    const Json d = summary.to_dict();
    EXPECT_EQ(d["attempts"], c.total);
    EXPECT_EQ(d["technical_failures"], c.technical);
    EXPECT_EQ(d["validator_failures"], c.validator);
    EXPECT_EQ(d["valid_votes"], c.total - c.technical - c.validator);
    // Exact comparison of doubles works here because the map form rounds to four places, so 18/27
    // reads as 0.6667.
    EXPECT_EQ(d["technical_reliability"].get<double>(), c.reliability);
    EXPECT_EQ(d["decision_quality"].get<double>(), c.quality);
    // Response compliance carries the same figure as decision quality under a second name.
    EXPECT_EQ(d["response_compliance"].get<double>(), c.quality);
    EXPECT_EQ(d["score"].get<double>(), c.score);
    EXPECT_EQ(d["status"], c.status);
  }
  // The record keeps the figures unrounded; only the map form rounds.
  const auto thirds = summarize_model_health("m", health_samples(30, 3, 9));
  // Nine validator failures among the 27 attempts that were not technical failures; a rounded
  // 0.6667 would fail this check.
  EXPECT_EQ(thirds.decision_quality, 1.0 - 9.0 / 27.0);
  // A smaller minimum judges sooner.
  EXPECT_EQ(summarize_model_health("m", health_samples(10, 10, 0), 10).status, "critical");
}

// Pins the exact text, so a renamed, added or moved member fails here.
TEST(ModelHealthSummary, MapFormHasTwelveMembersInOrder) {
  Json samples = health_samples(3, 1, 1);
  // The fourth sample tests three things at once: the request_failed prefix is matched in any case
  // and after blanks, the last error is trimmed but keeps its capitals, and the fraction of the
  // timestamp is cut off, not rounded up.
  samples.push_back(parse_json(R"({"timestamp": 1700000000.9, "valid": false, "error": "  Request_Failed: 503 "})"));
  // Two of four attempts failed technically, so reliability is 0.5; one of the other two failed
  // validation, so quality is 0.5 as well. The status is still active because four samples are too
  // few to judge.
  EXPECT_EQ(health_json_text(summarize_model_health(" m ", samples).to_dict()),
            R"({"model": " m ", "attempts": 4, "valid_votes": 1, "technical_failures": 2, "validator_failures": 1, )"
            R"("technical_reliability": 0.5, "decision_quality": 0.5, "response_compliance": 0.5, "score": 0.5, )"
            R"("status": "active", "last_error": "Request_Failed: 503", "updated_at": 1700000000})");
}

// Both class checks take any JSON value: null, numbers and booleans belong to neither class and
// must not throw.
TEST(ModelHealthSummary, ErrorClassesIgnoreCaseAndBlanks) {
  struct Case {
    Json error;
    bool technical, validator;
  };
  // The colon decides for request_failed: with it the code is technical even when nothing follows,
  // without it the code is unclassified.
  const Case cases[] = {
      {" INVALID_JSON ", true, false},
      {"invalid_json_shape", true, false},
      {"Empty_Response", true, false},
      {"REQUEST_FAILED:timeout", true, false},
      {"request_failed:", true, false},
      {"request_failed", false, false},
      {"Invalid_Action", false, true},
      {" missing_grounded_web_evidence", false, true},
      {"web_verification_strategic_convenience_narrative", false, true},
      {"some_new_code", false, false},
      {"", false, false},
      {"   ", false, false},
      {nullptr, false, false},
      {0, false, false},
      {false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(health_json_text(c.error));
    EXPECT_EQ(_is_technical_error(c.error), c.technical);
    EXPECT_EQ(_is_validator_error(c.error), c.validator);
  }
  // A code in both sets would be counted twice for one attempt, and the counts could then exceed
  // the attempts.
  for (const auto& code : TECHNICAL_ERRORS) EXPECT_EQ(VALIDATOR_ERRORS.count(code), 0u) << code;
}

// An unknown or absent error lowers neither reliability nor quality: two of these three votes
// failed, yet both figures stay 1.0. Such failures show only as the gap between attempts and the
// other counts.
TEST(ModelHealthSummary, UnclassifiedFailuresCountOnlyAsAttempts) {
  const auto s = summarize_model_health(
      "m", parse_json(R"([{"valid": false, "error": "odd_code"}, {"valid": false}, {"valid": true, "error": null}])"));
  EXPECT_EQ(s.attempts, 3);
  EXPECT_EQ(s.valid_votes, 1);
  EXPECT_EQ(s.technical_failures, 0);
  EXPECT_EQ(s.validator_failures, 0);
  EXPECT_EQ(s.technical_reliability, 1.0);
  EXPECT_EQ(s.decision_quality, 1.0);
  // Entries that are not maps (a hand-edited file) are skipped.
  const auto skipped = summarize_model_health("m", parse_json(R"([5, "x", null, {"valid": true}, [1]])"));
  EXPECT_EQ(skipped.attempts, 1);
  EXPECT_EQ(skipped.valid_votes, 1);
}

// Both fields are read from the last map in the list alone. An older sample never fills in for a
// newest one that lacks an error or a time.
TEST(ModelHealthSummary, LastErrorAndUpdatedAtComeFromTheNewestSample) {
  struct Case {
    const char* samples;
    Json last_error;
    Json updated_at;
  };
  // A time of 0, a missing one, a list and text that is no number all give null, while numeric
  // text is converted and 12.9 becomes 12. In the last row the entry that is not a map is passed
  // over, so the sample before it counts as the newest.
  const Case cases[] = {
      {R"([{"error": "invalid_json", "timestamp": 5}, {"error": null, "timestamp": 9}])", nullptr, 9},
      {R"([{"error": " INVALID_JSON ", "timestamp": 7}])", "INVALID_JSON", 7},
      {R"([{"error": "   ", "timestamp": 7}])", nullptr, 7},
      {R"([{"timestamp": 0}])", nullptr, nullptr},
      {R"([{"timestamp": 8}, {}])", nullptr, nullptr},
      {R"([{"timestamp": "soon"}])", nullptr, nullptr},
      {R"([{"timestamp": "1700000000"}])", nullptr, 1700000000},
      {R"([{"timestamp": 12.9}])", nullptr, 12},
      {R"([{"timestamp": [1]}])", nullptr, nullptr},
      {R"([{"timestamp": 3}, "not a map"])", nullptr, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const Json d = summarize_model_health("m", parse_json(c.samples)).to_dict();
    EXPECT_EQ(d["last_error"], c.last_error);
    EXPECT_EQ(d["updated_at"], c.updated_at);
  }
}

// Runs against a store opened from a file, under a clock held at a fixed time, so that samples
// recorded without a timestamp can be compared exactly.
class ModelHealthStore : public state_testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Opened only after the base set-up and released before the base tear-down, so the store lives
    // wholly within the state environment of the base class.
    store = AIModelHealthStore::open("data/ai_model_health.json");
  }
  void TearDown() override {
    store.reset();
    StateTest::TearDown();
  }
  std::string samples_of(const std::string& model) const { return health_json_text(store->get_samples(model)); }

  // Declared before the override, which refers to it; members are built in this order and
  // destroyed in reverse.
  platform::testing::ManualClock clock{1'700'000'000.75};
  platform::testing::ClockOverride clock_override{clock};
  std::shared_ptr<AIModelHealthStore> store;
};

TEST_F(ModelHealthStore, RecordedSampleIsNormalised) {
  // Without a timestamp the sample takes the clock's time, 1700000000.75, cut to whole seconds.
  // Blank error text becomes an empty string, a missing confidence becomes 0.0 and an empty risk
  // level becomes null.
  record_model_vote_health(*store, " m ", true, "   ", " ALLOW ", nullptr, "");
  // Action and risk level are put in lower case, but the error keeps its capitals and loses only
  // the blanks. Numeric text is accepted as a confidence.
  record_model_vote_health(*store, " m ", false, " Invalid_JSON ", nullptr, "0.8", " High ", 1700000123.9);
  EXPECT_EQ(samples_of(" m "),
            R"([{"timestamp": 1700000000, "valid": true, "error": "", "action": "allow", "confidence": 0.0, )"
            R"("risk_level": null}, {"timestamp": 1700000123, "valid": false, "error": "Invalid_JSON", )"
            R"("action": null, "confidence": 0.8, "risk_level": "high"}])");
  EXPECT_EQ(samples_of("m"), "[]");  // the id is kept as passed
}

// A call is refused as a whole: the bad value may be the confidence or the timestamp, and neither
// a sample nor the model's name may remain.
TEST_F(ModelHealthStore, UnreadableNumbersFailTheCallAndStoreNothing) {
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(record_model_vote_health(*store, "m", true, nullptr, "allow", "high", nullptr), std::invalid_argument);
  EXPECT_THROW(record_model_vote_health(*store, "m", true, nullptr, "allow", nan, nullptr), std::invalid_argument);
  EXPECT_THROW(record_model_vote_health(*store, "m", true, nullptr, "allow", 0.5, nullptr, "soon"),
               std::invalid_argument);
  // Fractions are cut off only for real numbers, as 1700000123.9 in the test above; text must hold
  // a whole number.
  EXPECT_THROW(record_model_vote_health(*store, "m", true, nullptr, "allow", 0.5, nullptr, "1.5"),
               std::invalid_argument);
  EXPECT_EQ(samples_of("m"), "[]");
  EXPECT_TRUE(store->get_models().empty());
}

TEST_F(ModelHealthStore, SnapshotReportsEachModelOnceInOrder) {
  for (int i = 0; i < 3; ++i) record_model_vote_health(*store, "b", true, nullptr, "allow", 0.9, "low", 100 + i);
  record_model_vote_health(*store, "a", false, "invalid_action", nullptr, nullptr, nullptr, 200);

  const Json all = get_model_health_snapshot(*store);
  EXPECT_EQ(all.size(), 2u);
  // Models come in the order of their first record, not of the alphabet: b was recorded before a.
  EXPECT_EQ(all.begin().key(), "b");
  EXPECT_EQ(all["b"]["attempts"], 3);
  EXPECT_EQ(all["b"]["updated_at"], 102);
  EXPECT_EQ(all["a"]["validator_failures"], 1);
  EXPECT_EQ(all["a"]["last_error"], "invalid_action");

  // A list of names sets the order of the answer, a repeated name is reported once, and a model
  // without samples still gets a full entry.
  const Json some = get_model_health_snapshot(*store, {"a", "unknown", "a"});
  Texts keys;
  for (auto it = some.begin(); it != some.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Texts{"a", "unknown"}));
  EXPECT_EQ(health_json_text(some["unknown"]),
            R"({"model": "unknown", "attempts": 0, "valid_votes": 0, "technical_failures": 0, "validator_failures": 0, )"
            R"("technical_reliability": 1.0, "decision_quality": 1.0, "response_compliance": 1.0, "score": 1.0, )"
            R"("status": "active", "last_error": null, "updated_at": null})");
  // The minimum passes through to every summary.
  for (int i = 0; i < 2; ++i) record_model_vote_health(*store, "a", false, "invalid_json", nullptr, nullptr, nullptr);
  // Model a now has one validator and two technical failures. Reliability is 1/3 and quality 0
  // (one failure in the one attempt left), so the score is about 0.22. That counts as critical
  // only because three samples meet the minimum given.
  EXPECT_EQ(get_model_health_snapshot(*store, {"a"}, 3)["a"]["status"], "critical");
}

}  // namespace
}  // namespace quillmoor::app::ai_model_health
