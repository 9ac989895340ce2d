// Model vote: the records' dictionary forms, quorum aggregation and the size cut.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/log_capture_test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

// Comparing the written text checks key order, nulls and number forms such as 1.0 in one step.
std::string compact_text(const Json& j) {
  return platform::value::dump_json(j, platform::value::DumpOptions::compact(true));
}

// Keeps the keys in the object's own iteration order, so a comparison with a fixed list also
// checks the order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Adding, renaming or moving a key in one of the three records changes its text or key list and
// must be matched here.
TEST(VoteRecords, DictionaryFormsKeepDeclarationOrderKindsAndUnroundedValues) {
  // Only the model is set, so the rest are the defaults. They make an unfilled vote an invalid
  // abstain, which aggregate_votes leaves out.
  EXPECT_EQ(compact_text(AIModelVote{.model = "m"}.to_dict()),
            R"({"model":"m","action":"abstain","model_recommendation":"","confidence":0.0,"risk_level":"unknown",)"
            R"("risk_flags":[],"position_size_multiplier":1.0,"reason":"","valid":false,"error":null,)"
            R"("web_search_requested":false,"web_search_path":"snapshot_only","web_search_evidence":false,)"
            R"("web_search_evidence_count":0,"web_verification_verdict":"","web_verification_summary":"",)"
            R"("web_verification_sources":[],"web_verification_error":null,"web_verification_error_type":null,)"
            R"("contract_mapping":"unknown","data_sufficiency":"unknown","market_alignment":"unknown",)"
            R"("execution_quality":"unknown","evidence_quality":"unknown"})");

  // Six decimals are given because the aggregate rounds its confidence to four; the single vote
  // must keep all of them.
  const Json vote = AIModelVote{.model = "m", .confidence = 0.123456, .risk_flags = {"a", "b"}, .error = "invalid_action"}
                        .to_dict();
  EXPECT_EQ(vote["confidence"].get<double>(), 0.123456);
  EXPECT_EQ(compact_text(vote["risk_flags"]), R"(["a","b"])");
  EXPECT_EQ(vote["error"], "invalid_action");

  const AIAggregateDecision aggregate{.action = "allow", .confidence = 0.8, .reason = "allow_quorum"};
  // The names are checked apart from the full text below, so a failure shows whether the keys or
  // the values differ.
  EXPECT_EQ(keys_of(aggregate.to_dict()),
            (std::vector<std::string>{"action", "confidence", "reason", "allow_votes", "reduce_votes", "skip_votes",
                                      "valid_votes", "risk_flags", "position_size_multiplier"}));
  EXPECT_EQ(compact_text(aggregate.to_dict()),
            R"({"action":"allow","confidence":0.8,"reason":"allow_quorum","allow_votes":0,"reduce_votes":0,)"
            R"("skip_votes":0,"valid_votes":0,"risk_flags":[],"position_size_multiplier":1.0})");
  // The original size keeps its ten decimals, while the final size is already given at the six
  // that apply_reduce_size rounds to.
  EXPECT_EQ(compact_text(AISizingDecision{.final_action = "reduce_size", .original_usd_size = 3.3333333333,
                                          .final_usd_size = 1.666667, .multiplier = 0.5, .floor_applied = false,
                                          .reason = "market_order_usd_sizing"}
                             .to_dict()),
            R"({"final_action":"reduce_size","original_usd_size":3.3333333333,"final_usd_size":1.666667,)"
            R"("multiplier":0.5,"floor_applied":false,"reason":"market_order_usd_sizing"})");
}

// The multiplier matters only with the action reduce_size, since aggregation doesn't read it from
// other votes; the flags are collected for any action.
AIModelVote valid_vote(std::string action, double confidence, std::string risk_level = "low",
                       double multiplier = 1.0, std::vector<std::string> flags = {}) {
  return AIModelVote{.model = "m",
                     .action = std::move(action),
                     .confidence = confidence,
                     .risk_level = std::move(risk_level),
                     .risk_flags = std::move(flags),
                     .position_size_multiplier = multiplier,
                     .valid = true};
}

// Its confidence of 0.99, multiplier of 0.1 and flag "ignored" are chosen to stand out: if
// aggregation let the vote in, the expected medians, multiplier or flags would no longer hold.
AIModelVote invalid_vote(std::string action, std::string risk_level) {
  AIModelVote v = valid_vote(std::move(action), 0.99, std::move(risk_level), 0.1, {"ignored"});
  v.valid = false;
  v.error = "invalid_action";
  return v;
}

// Each row gives the votes and limits, then the whole expected decision except its flags, which
// are checked only for rows without a valid vote.
TEST(VoteAggregation, QuorumRulesDecideActionReasonAndConfidence) {
  struct Case {
    const char* name;
    std::vector<AIModelVote> votes;
    std::int64_t min_allow_votes;
    double min_confidence;
    // An empty cap leaves the medians as they are; rows with one show which medians it may lower.
    std::optional<double> cap;
    // From here on the fields are expected results, in the order the rows list them.
    const char* action;
    const char* reason;
    double confidence;
    // Counts of valid votes. The valid count can exceed the sum of the other three, since an
    // abstain is valid but belongs to none of them.
    std::int64_t allow, reduce, skip, valid;
    // Stays 1.0 unless a valid reduce vote carries a multiplier above zero.
    double multiplier;
  };
  // Some rows traced: with three allow and two reduce votes, the pooled median of 0.6, 0.65, 0.7,
  // 0.8 and 0.9 is 0.7, which just meets the minimum, yet the reported confidence is the allow
  // median, 0.8. Below the minimum, 0.4, 0.5, 0.6 and 0.65 give (0.5 + 0.6) / 2 = 0.55. With no
  // positive vote, 0.1, 0.3, 0.7 and 0.9 give 0.5. The value 0.03125 is exact in binary, a true
  // tie at four decimals, so half-even gives 0.0312 and not 0.0313.
  const Case cases[] = {
      {"no votes", {}, 4, 0.7, {}, "skip", "insufficient_quorum", 0.0, 0, 0, 0, 0, 1.0},
      {"only invalid votes, critical and skip among them",
       {invalid_vote("skip", "critical"), invalid_vote("reduce_size", "critical"), invalid_vote("allow", "low")},
       4, 0.7, {}, "skip", "insufficient_quorum", 0.0, 0, 0, 0, 0, 1.0},
      {"three allow and two reduce: allow median, smallest reduce multiplier",
       {valid_vote("allow", 0.8), valid_vote("allow", 0.7), valid_vote("allow", 0.9),
        valid_vote("reduce_size", 0.6, "low", 0.5), valid_vote("reduce_size", 0.65, "low", 0.4)},
       4, 0.7, {}, "allow", "allow_quorum", 0.8, 3, 2, 0, 5, 0.4},
      {"two allow, two reduce: the tie goes to allow",
       {valid_vote("allow", 0.8), valid_vote("allow", 0.9), valid_vote("reduce_size", 0.75, "low", 0.5),
        valid_vote("reduce_size", 0.85, "low", 0.6)},
       4, 0.7, {}, "allow", "allow_quorum", 0.85, 2, 2, 0, 4, 0.5},
      {"three reduce and one allow: reduce median; a zero multiplier is not the smallest",
       {valid_vote("reduce_size", 0.7, "low", 0.5), valid_vote("reduce_size", 0.9, "low", 0.0),
        valid_vote("reduce_size", 0.8, "low", 0.3), valid_vote("allow", 0.95)},
       4, 0.7, {}, "reduce_size", "reduce_majority", 0.8, 1, 3, 0, 4, 0.3},
      {"three of five critical skip even when all allow; critical median uncapped",
       {valid_vote("allow", 0.9, "critical"), valid_vote("allow", 0.8, "critical"),
        valid_vote("allow", 0.85, "critical"), valid_vote("allow", 0.9), valid_vote("allow", 0.9)},
       4, 0.7, 0.5, "skip", "critical_risk", 0.85, 5, 0, 0, 5, 1.0},
      {"two of four critical are no majority",
       {valid_vote("allow", 0.8, "critical"), valid_vote("allow", 0.8, "critical"), valid_vote("allow", 0.8),
        valid_vote("allow", 0.8)},
       4, 0.7, {}, "allow", "allow_quorum", 0.8, 4, 0, 0, 4, 1.0},
      {"four allow at 0.8 capped at 0.55 fall short of the minimum",
       {valid_vote("allow", 0.8), valid_vote("allow", 0.8), valid_vote("allow", 0.8), valid_vote("allow", 0.8)},
       4, 0.7, 0.55, "skip", "insufficient_quorum", 0.55, 4, 0, 0, 4, 1.0},
      {"quorum met below the minimum confidence gives the positive median",
       {valid_vote("allow", 0.6), valid_vote("reduce_size", 0.5, "low", 0.5), valid_vote("allow", 0.65),
        valid_vote("allow", 0.4)},
       4, 0.7, {}, "skip", "insufficient_quorum", 0.55, 3, 1, 0, 4, 0.5},
      {"three skip and two allow: skip median, never capped",
       {valid_vote("skip", 0.6), valid_vote("skip", 0.9), valid_vote("skip", 0.7), valid_vote("allow", 0.8),
        valid_vote("allow", 0.8)},
       4, 0.7, 0.5, "skip", "skip_quorum", 0.7, 2, 0, 3, 5, 1.0},
      {"two votes in one group average to 0.75",
       {valid_vote("allow", 0.7), valid_vote("allow", 0.8)}, 2, 0.7, {}, "allow", "allow_quorum", 0.75, 2, 0, 0, 2,
       1.0},
      {"no quorum: the allow median when there are allow votes",
       {valid_vote("allow", 0.9), valid_vote("reduce_size", 0.4, "low", 0.7), valid_vote("skip", 0.2)}, 4, 0.7, {},
       "skip", "insufficient_quorum", 0.9, 1, 1, 1, 3, 0.7},
      {"no quorum and no allow vote: the reduce median",
       {valid_vote("reduce_size", 0.4, "low", 0.7), valid_vote("skip", 0.9)}, 4, 0.7, {}, "skip",
       "insufficient_quorum", 0.4, 0, 1, 1, 2, 0.7},
      {"no positive vote and no skip majority: the overall median",
       {valid_vote("skip", 0.9), valid_vote("skip", 0.7), valid_vote("abstain", 0.1), valid_vote("abstain", 0.3)},
       4, 0.7, {}, "skip", "insufficient_quorum", 0.5, 0, 0, 2, 4, 1.0},
      {"one valid skip is a majority of one", {valid_vote("skip", 0.6), invalid_vote("allow", "low")}, 4, 0.7, {},
       "skip", "skip_quorum", 0.6, 0, 0, 1, 1, 1.0},
      {"the multiplier comes from reduce votes whatever the action",
       {valid_vote("skip", 0.9), valid_vote("skip", 0.9), valid_vote("reduce_size", 0.9, "low", 0.25)}, 4, 0.7, {},
       "skip", "skip_quorum", 0.9, 0, 1, 2, 3, 0.25},
      {"confidence rounds half-even on the exact binary value", {valid_vote("allow", 0.03125)}, 1, 0.0, {}, "allow",
       "allow_quorum", 0.0312, 1, 0, 0, 1, 1.0},
  };
  testing::NamedLogCapture logs({"app.ai_confluence"});
  for (const auto& c : cases) {
    // Adds the row's name to each failure message, as all rows share the same checks.
    SCOPED_TRACE(c.name);
    const auto d = aggregate_votes(c.votes, c.min_allow_votes, c.min_confidence, c.cap);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.reason, c.reason);
    // Leaves room for the last bits, as a confidence may come from averaging and rounding.
    EXPECT_DOUBLE_EQ(d.confidence, c.confidence);
    EXPECT_EQ(d.allow_votes, c.allow);
    EXPECT_EQ(d.reduce_votes, c.reduce);
    EXPECT_EQ(d.skip_votes, c.skip);
    EXPECT_EQ(d.valid_votes, c.valid);
    // Compared exactly, because the multiplier is copied from a vote and never computed.
    EXPECT_EQ(d.position_size_multiplier, c.multiplier);
    // The rows without a valid vote include invalid ones flagged "ignored", which must not show up
    // in the decision.
    if (c.valid == 0) {
      EXPECT_TRUE(d.risk_flags.empty());
    }
  }
}

// Covers the three things done to flags: duplicates merged, text order kept, and the list cut at
// 20.
TEST(VoteAggregation, FlagsAreTheSortedUnionOfValidVotesCutTo20) {
  std::vector<AIModelVote> votes = {valid_vote("allow", 0.8, "low", 1.0, {"thin_edge", "wide_spread"}),
                                    valid_vote("allow", 0.8, "low", 1.0, {"wide_spread", "Zeta", "\u00e9lan"}),
                                    invalid_vote("allow", "low")};
  // The order is by bytes, not by alphabet: capital Z comes before the small letters and the
  // accented letter after them. "wide_spread" was given twice and appears once.
  EXPECT_EQ(aggregate_votes(votes, 1, 0.5).risk_flags,
            (std::vector<std::string>{"Zeta", "thin_edge", "wide_spread", "\u00e9lan"}));

  std::vector<std::string> many;
  // Builds 25 flags from 24 down to 0, so the result is sorted only if aggregation sorts it. The
  // leading zero makes text order match number order; without it "flag_10" would come before
  // "flag_2".
  for (int i = 24; i >= 0; --i) many.push_back("flag_" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  // The single vote is a skip, which shows that flags are kept when the order is refused.
  const auto flags = aggregate_votes({valid_vote("skip", 0.5, "low", 0.0, many)}, 4, 0.7).risk_flags;
  ASSERT_EQ(flags.size(), 20u);
  EXPECT_EQ(flags.front(), "flag_00");
  // Sorting comes before the cut: cutting the input first would have kept 24 down to 5.
  EXPECT_EQ(flags.back(), "flag_19");
}

TEST(VoteAggregation, LogsOneInfoLineWithTheUnroundedConfidence) {
  testing::NamedLogCapture logs({"app.ai_confluence"});
  // The result is dropped, as only the logged line matters here; its median is the middle allow
  // vote, 0.8.
  aggregate_votes({valid_vote("allow", 0.8), valid_vote("allow", 0.7), valid_vote("allow", 0.9),
                   valid_vote("reduce_size", 0.6, "low", 0.5), valid_vote("reduce_size", 0.65, "low", 0.4)},
                  4, 0.7);
  // 0.00499 shows as 0.00 although the stored confidence rounds to 0.005.
  const auto d = aggregate_votes({valid_vote("allow", 0.00499)}, 1, 0.0);
  EXPECT_EQ(d.confidence, 0.005);
  // The full list is compared, so a second line from either call would fail the test too.
  EXPECT_EQ(logs.messages(20),
            (std::vector<std::string>{
                "AI aggregate: allow=3 reduce=2 skip=0 valid=5 median_conf=0.80 action=allow reason=allow_quorum",
                "AI aggregate: allow=1 reduce=0 skip=0 valid=1 median_conf=0.00 action=allow reason=allow_quorum"}));
}

// Each row gives an order size, a multiplier and a floor, then the sizing expected from them.
TEST(ReducedSizing, CutsTheSizeWithTheDollarFloor) {
  struct Case {
    // Empty values are allowed: a missing size counts as 0 and a missing multiplier as 0.
    std::optional<double> original, multiplier;
    double min_usd;
    double expected_original, expected_final, expected_multiplier;
    bool floor_applied;
  };
  // Some rows traced: 10 at 0.05 is 0.5, raised to the floor of 1.0 and flagged. 0.8 at 1.0 is
  // raised as well but not flagged, as no cut was asked for. A multiplier of 1.7 is clamped to 1.0
  // and -0.3 to 0.0. A size of -5 counts as 0 and still comes out at 1.0. With a floor of 5, 20 at
  // 0.2 is 4, so 5.
  const Case cases[] = {
      {10, 0.5, 1.0, 10, 5.0, 0.5, false},
      {10, 0.05, 1.0, 10, 1.0, 0.05, true},
      {0.8, 0.5, 1.0, 0.8, 1.0, 0.5, true},
      {0.8, 1.0, 1.0, 0.8, 1.0, 1.0, false},
      {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, false},
      {10, 1.7, 1.0, 10, 10.0, 1.0, false},
      {-5, 0.5, 1.0, 0.0, 1.0, 0.5, true},
      {{}, 0.5, 1.0, 0.0, 1.0, 0.5, true},
      {10, 0, 1.0, 10, 1.0, 0.0, true},
      {10, {}, 1.0, 10, 1.0, 0.0, true},
      {10, -0.3, 1.0, 10, 1.0, 0.0, true},
      {3.3333333333, 0.5, 1.0, 3.3333333333, 1.666667, 0.5, false},
      {20, 0.2, 5.0, 20, 5.0, 0.2, true},
      {3, 0.5, 5.0, 3, 5.0, 0.5, true},
  };
  for (const auto& c : cases) {
    // Here -99 only marks a missing value in the failure message; no row uses it as an input.
    SCOPED_TRACE(::testing::Message() << "original " << c.original.value_or(-99) << " multiplier "
                                    << c.multiplier.value_or(-99) << " floor " << c.min_usd);
    const auto s = apply_reduce_size(c.original, c.multiplier, c.min_usd);
    EXPECT_EQ(s.final_action, "reduce_size");
    // The size after the lower bound of 0 but before any cut or rounding, so -5 is reported as 0.
    EXPECT_EQ(s.original_usd_size, c.expected_original);
    EXPECT_EQ(s.final_usd_size, c.expected_final);
    EXPECT_EQ(s.multiplier, c.expected_multiplier);
    EXPECT_EQ(s.floor_applied, c.floor_applied);
    EXPECT_EQ(s.reason, "market_order_usd_sizing");
  }
  EXPECT_EQ(apply_reduce_size(10, 0.5).final_usd_size, 5.0);  // the default floor is MARKET_ORDER_MIN_USD
  // An order below the default floor is raised to it, not halved.
  EXPECT_EQ(apply_reduce_size(0.5, 0.5).final_usd_size, MARKET_ORDER_MIN_USD);
}

// A size must be finite, so both NaN and infinity are refused. For the multiplier only NaN is
// tried, since apply_reduce_size clamps an infinite one into the range 0 to 1.
TEST(ReducedSizing, RefusesSizesAndMultipliersThatAreNoFiniteNumber) {
  EXPECT_THROW(apply_reduce_size(NAN, 0.5), std::invalid_argument);
  EXPECT_THROW(apply_reduce_size(INFINITY, 0.5), std::invalid_argument);
  EXPECT_THROW(apply_reduce_size(10, NAN), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
