// Model vote: a model's answer object read into a vote or rejected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

using platform::value::parse_json;
using testing::answer;

// A row is a set of changes rather than a whole answer: `answer(patch)` starts from a valid
// answer, so a row differs from it in just the members under test. Both table tests pass the
// result to `validate_model_payload`, with `web` and `dimensions` as its last two arguments. A
// failing row therefore points at the patched members.
struct Row {
  const char* name;
  std::string patch;  // members set on the valid answer (a null member removes it)
  // On by default, so a row meets the web-verification checks unless it turns them off. With
  // false, a verdict of "Maybe" and a source list given as a text still make a valid vote.
  bool web = true;
  // Says whether missing audit dimensions reject the answer. With false a missing one reads as
  // "unknown", but a misspelt value such as "passed" for `contract_mapping` is still rejected.
  bool dimensions = true;
};

// Repeats a piece of several characters, which the fill constructor of `std::string` cannot do.
// The cases use it to multiply a six-character JSON escape, so the parser sees n code points while
// the source stays plain ASCII. With n of 0 the result is empty.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The texts are numbered from 0 and differ from one another, so a shorter list is the start of a
// longer one. Comparing a cut list with `texts(12, "flag")` thus proves that the first twelve
// entries were kept in their order.
std::vector<std::string> texts(std::size_t n, const std::string& prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The whole dictionary form is compared with that of a fresh vote that has a model and an error
// set. A rejection must therefore leave the other members at their defaults: a confidence or flag
// already read from the answer and left in the vote would fail the row.
TEST(AnswerValidation, EachCheckRejectsWithItsCode) {
  struct Case {
    Row row;
    const char* code;
  };
  // Some rows carry two faults to pin the order of the checks. A contradicting verdict with a
  // dimension missing gives `missing_audit_dimensions` while dimensions are required, and
  // `allow_verdict_conflict` once they are not. Others sit on a limit: four times "support" with
  // blanks is 31 characters, one more than a verdict may have, and the reason of 59 characters has
  // a counterpart of 60 among the valid votes.
  const std::vector<Case> cases = {
      {{"used_unprovided_facts true", R"({"used_unprovided_facts":true})"}, "used_unprovided_facts"},
      {{"an action outside the three", R"({"action":"buy"})"}, "invalid_action"},
      {{"no action", R"({"action":null})"}, "invalid_action"},
      {{"four dimensions while they are required", R"({"evidence_quality":null})"}, "missing_audit_dimensions"},
      {{"a blank dimension counts as missing", R"({"contract_mapping":"  "})"}, "missing_audit_dimensions"},
      {{"a misspelt dimension, not required", R"({"contract_mapping":"passed"})", false, false},
       "invalid_audit_dimensions"},
      {{"a verdict of supports", R"({"web_verification_verdict":"supports"})"}, "missing_web_verification_verdict"},
      {{"a verdict longer than 30 characters", R"({"web_verification_verdict":"support support support support"})"},
       "missing_web_verification_verdict"},
      {{"a summary of blanks", R"({"web_verification_summary":"   "})"}, "missing_web_verification_summary"},
      {{"sources of blanks only", R"({"web_verification_sources":["  ",""]})"}, "missing_web_verification_sources"},
      {{"sources as a text", R"({"web_verification_sources":"https://news.example/a"})"},
       "missing_web_verification_sources"},
      {{"a summary without a market term", R"({"web_verification_summary":"Independent news reporting adds evidence."})"},
       "web_verification_missing_market_anchor"},
      {{"a summary without outside evidence", R"({"web_verification_summary":"The market price looks fair."})"},
       "web_verification_missing_outside_delta"},
      {{"a convenience narrative", R"({"web_verification_summary":"Independent sources say a draw suits both teams; the trend agrees."})"},
       "web_verification_strategic_convenience_narrative"},
      {{"support from betting sources alone", R"({"web_verification_sources":["https://oddschecker.example/x"]})"},
       "web_verification_betting_only_sources"},
      {{"contradict from betting sources alone",
        R"({"web_verification_verdict":"contradict","web_verification_sources":["bookmaker page"]})"},
       "web_verification_betting_only_sources"},
      {{"allow against a contradicting verdict, dimensions incomplete",
        R"({"web_verification_verdict":"contradict","evidence_quality":null})", true, false},
       "allow_verdict_conflict"},
      {{"the same with dimensions required", R"({"web_verification_verdict":"contradict","evidence_quality":null})"},
       "missing_audit_dimensions"},
      {{"support with a text that says the trade is unsupported",
        R"({"reason":"The trade looks unsupported by the polls, because of injuries."})"},
       "support_text_conflict"},
      {{"boilerplate context reason", R"({"reason":"FRESH CONTEXT."})"}, "low_signal_context_reason"},
      {{"a boilerplate reason of 59 characters",
        R"({"reason":"Fresh context supports the trade, nothing else to add here!"})"},
       "low_signal_context_reason"},
      {{"minimum-size reason", R"({"reason":"The $1 size meets minimum."})"}, "low_signal_size_reason"},
      {{"a reason of both kinds: the context check first", R"({"reason":"Fresh context; meets minimum."})"},
       "low_signal_context_reason"},
      {{"an allow whose reason contradicts the bet, without web verification",
        R"({"reason":"This is a high-risk contrarian call on the polls."})", false},
       "allow_text_conflict"},
  };
  for (const auto& c : cases) {
    // The rows share one loop body, so without this trace a failure would not say which row it
    // came from.
    SCOPED_TRACE(c.row.name);
    const AIModelVote vote = validate_model_payload("m", answer(c.row.patch), c.row.web, c.row.dimensions);
    // Starts from the defaults on purpose: the expected vote holds nothing of the answer beyond
    // the model's name.
    AIModelVote rejected;
    rejected.model = "m";
    rejected.error = c.code;
    EXPECT_EQ(vote.to_dict(), rejected.to_dict());
  }
  // These texts parse as JSON, so the rejection comes from the shape of the value and not from the
  // parser. The array holds an object with an action, which shows that an answer wrapped in a list
  // is not unwrapped.
  for (const char* shape : {R"([{"action":"allow"}])", R"("allow")", "5", "null"})
    EXPECT_EQ(validate_model_payload("m", parse_json(shape), true, true).error, "invalid_json_shape") << shape;
}

// The first row spells out the vote read from the unpatched answer. The later rows name just the
// members their patch should affect, so a new member of the vote has to be added to the first row
// to be covered here.
TEST(AnswerValidation, ValidVotesAsRead) {
  struct Case {
    Row row;
    std::string expected;  // members of the vote's dictionary form
  };
  // Twenty characters over the limit of 80 for a flag, so the row that uses it must come back with
  // exactly 80.
  const std::string flag_100(100, 'f');
  // Worked values: two betting sources out of three dominate, so confidence becomes 0.8 * 0.85 =
  // 0.68. The accented risk level has 5 + 40 = 45 code points and keeps 40, the first five and 35
  // more; a cut by bytes would keep half as many, as this letter takes two bytes in UTF-8. The
  // level of 45 letters after two blanks shows that trimming comes before the cut, since the other
  // order would leave 38 letters. `model_recommendation` keeps the model's own action when the
  // final action is lowered.
  const std::vector<Case> cases = {
      {{"the valid answer", "{}"},
       R"({"model":"m","action":"allow","model_recommendation":"allow","confidence":0.8,"risk_level":"low",)"
       R"("risk_flags":["thin_book"],"position_size_multiplier":1.0,)"
       R"("reason":"Polls and recent reporting back the YES side at the current price.","valid":true,"error":null,)"
       R"("web_search_requested":false,"web_search_path":"snapshot_only","web_search_evidence":false,)"
       R"("web_search_evidence_count":0,"web_verification_verdict":"support",)"
       R"("web_verification_summary":"Independent news reporting adds evidence beyond the market price.",)"
       R"("web_verification_sources":["https://news.example/a","https://agency.example/b"],)"
       R"("web_verification_error":null,"web_verification_error_type":null,"contract_mapping":"pass",)"
       R"("data_sufficiency":"sufficient","market_alignment":"support","execution_quality":"pass",)"
       R"("evidence_quality":"high"})"},
      {{"used_unprovided_facts as a text or 1", R"({"used_unprovided_facts":"true"})"}, R"({"valid":true})"},
      {{"used_unprovided_facts as 1", R"({"used_unprovided_facts":1})"}, R"({"valid":true})"},
      {{"action in capitals with blanks", R"({"action":"  ALLOW "})"},
       R"({"action":"allow","model_recommendation":"allow"})"},
      {{"confidence as a text", R"({"confidence":"0.7"})"}, R"({"confidence":0.7})"},
      {{"confidence 1.7", R"({"confidence":1.7})"}, R"({"confidence":1.0})"},
      {{"confidence -2", R"({"confidence":-2})"}, R"({"confidence":0.0})"},
      {{"confidence a word", R"({"confidence":"high"})"}, R"({"confidence":0.0})"},
      {{"confidence an object", R"({"confidence":{"v":1}})"}, R"({"confidence":0.0})"},
      {{"confidence missing", R"({"confidence":null})"}, R"({"confidence":0.0})"},
      {{"confidence NaN is none, not full", R"({"confidence":NaN})"}, R"({"confidence":0.0})"},
      {{"confidence the text nan", R"({"confidence":" nan "})"}, R"({"confidence":0.0})"},
      {{"confidence Infinity", R"({"confidence":Infinity})"}, R"({"confidence":1.0})"},
      {{"confidence -Infinity", R"({"confidence":"-inf"})"}, R"({"confidence":0.0})"},
      {{"flags: blanks dropped, long ones cut to 80, other values in text form",
        R"({"risk_flags":["  ", " a ", ")" + flag_100 + R"(", 5, null, true]})"},
       R"({"risk_flags":["a",")" + std::string(80, 'f') + R"(","5","None","True"]})"},
      {{"flags as a text", R"({"risk_flags":"thin_book"})"}, R"({"risk_flags":[]})"},
      {{"risk level missing", R"({"risk_level":null})"}, R"({"risk_level":"unknown"})"},
      {{"risk level of blanks", R"({"risk_level":"   "})"}, R"({"risk_level":""})"},
      {{"risk level false-like", R"({"risk_level":0})"}, R"({"risk_level":"unknown"})"},
      {{"Unicode lower case, cuts by code points",
        R"({"risk_level":"  \u00c9LEV\u00c9)" + repeat("\\u00c9", 40) + R"( ","risk_flags":[")" +
            repeat("\\u00e9", 85) + R"("]})"},
       "{\"risk_level\":\"\u00e9lev\u00e9" + repeat("\\u00e9", 35) + "\",\"risk_flags\":[\"" + repeat("\\u00e9", 80) +
           "\"]}"},
      {{"risk level cut to 40 after trimming and lower-casing", R"({"risk_level":"  )" + std::string(45, 'H') + R"( "})"},
       R"({"risk_level":")" + std::string(40, 'h') + R"(","action":"allow"})"},
      {{"four dimensions, not required: the recommendation stands",
        R"({"action":"skip","contract_mapping":" Passed ","evidence_quality":null})", false, false},
       R"({"action":"skip","position_size_multiplier":0.0,"contract_mapping":"passed","evidence_quality":"unknown"})"},
      {{"a caution dimension reduces an allow; multiplier 1.0 gives 0.5", R"({"contract_mapping":"caution"})"},
       R"({"action":"reduce_size","model_recommendation":"allow","position_size_multiplier":0.5})"},
      {{"a requested 0.25 stays", R"({"contract_mapping":"caution","position_size_multiplier":0.25})"},
       R"({"action":"reduce_size","position_size_multiplier":0.25})"},
      {{"a requested 0 gives 0.5", R"({"contract_mapping":"caution","position_size_multiplier":0})"},
       R"({"action":"reduce_size","position_size_multiplier":0.5})"},
      {{"a requested NaN gives 0.5", R"({"contract_mapping":"caution","position_size_multiplier":NaN})"},
       R"({"action":"reduce_size","position_size_multiplier":0.5})"},
      {{"low evidence quality reduces", R"({"evidence_quality":"low"})"}, R"({"action":"reduce_size"})"},
      {{"a high risk level reduces", R"({"risk_level":"HIGH"})"}, R"({"action":"reduce_size","risk_level":"high"})"},
      {{"a critical risk level skips", R"({"risk_level":"critical"})"},
       R"({"action":"skip","position_size_multiplier":0.0})"},
      {{"allow always gives 1.0", R"({"position_size_multiplier":0.3})"},
       R"({"action":"allow","position_size_multiplier":1.0})"},
      {{"a contradicting verdict with every dimension present skips",
        R"({"web_verification_verdict":"contradict"})"},
       R"({"action":"skip","model_recommendation":"allow","web_verification_verdict":"contradict"})"},
      {{"the same verdict without web verification changes nothing",
        R"({"web_verification_verdict":"contradict"})", false},
       R"({"action":"allow","web_verification_verdict":"contradict"})"},
      {{"unclear from betting sources alone: flagged and reduced",
        R"({"web_verification_verdict":"unclear","web_verification_sources":["bookmaker page"]})"},
       R"({"action":"reduce_size","risk_flags":["thin_book","betting_only_unclear"]})"},
      {{"betting sources dominate: 0.85 of the confidence",
        R"({"web_verification_sources":["bookmaker a","sportsbook b","https://news.example/c"]})"},
       R"({"confidence":0.68,"risk_flags":["thin_book","betting_sources_dominant"]})"},
      {{"the same sources without web verification",
        R"({"web_verification_sources":["bookmaker a","sportsbook b","https://news.example/c"]})", false},
       R"({"confidence":0.8,"risk_flags":["thin_book"]})"},
      {{"without web verification nothing of it is tested, all of it kept",
        R"({"web_verification_verdict":"Maybe","web_verification_summary":"  short  ","web_verification_sources":"x"})",
        false},
       R"({"valid":true,"web_verification_verdict":"maybe","web_verification_summary":"short",)"
       R"("web_verification_sources":[]})"},
      {{"a verdict is cut to 30", R"({"web_verification_verdict":"Support Support Support Support"})", false},
       R"({"web_verification_verdict":"support support support suppor"})"},
      {{"a boilerplate reason with a cause", R"({"reason":"Fresh context because of ceasefire talks."})"},
       R"({"valid":true})"},
      {{"a boilerplate reason of 60 characters", R"({"reason":"Fresh context supports the trade, nothing else to add here!!"})"},
       R"({"valid":true})"},
      {{"a minimum-size reason that names the spread", R"({"reason":"Meets minimum; the spread is tight."})"},
       R"({"valid":true})"},
      {{"marketing counts as a market term", R"({"web_verification_summary":"Independent news about the marketing push."})"},
       R"({"valid":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.name);
    // A vote rejected by mistake shows up here as differing members, since the rows name values
    // that a rejected vote would not carry.
    testing::expect_members(
        validate_model_payload("m", answer(c.row.patch), c.row.web, c.row.dimensions).to_dict(), c.expected);
  }
}

// One payload goes over four limits at once, then is changed step by step to look at the flag
// limit alone. The later calls keep the long reason and summary set at the start, so the order of
// the assignments matters.
TEST(AnswerValidation, ListsAndTextsAreCut) {
  Json payload = answer("{}");
  // Three flags more than the twelve a vote keeps.
  payload["risk_flags"] = texts(15, "flag");
  // Two sources more than the eight a vote keeps.
  payload["web_verification_sources"] = texts(10, "https://news.example/");
  // Six characters of opening and 700 more make 706, which is over the limit of 600.
  payload["reason"] = "Polls " + std::string(700, 'r');
  // The opening words satisfy the checks for a market term and for outside evidence, and they
  // stand at the front so that the cut cannot remove them. With 35 + 1300 = 1335 characters the
  // text is over the limit of 1200.
  payload["web_verification_summary"] = "Independent news about the market. " + std::string(1300, 's');
  const AIModelVote vote = validate_model_payload("m", payload, true, true);
  // Stops the test on a rejected vote, whose empty lists and texts would only add misleading
  // failures below.
  ASSERT_TRUE(vote.valid);
  EXPECT_EQ(vote.risk_flags, texts(12, "flag"));
  EXPECT_EQ(vote.web_verification_sources, texts(8, "https://news.example/"));
  // The limit of 600 less the six characters of "Polls " leaves 594.
  EXPECT_EQ(vote.reason, "Polls " + std::string(594, 'r'));
  EXPECT_EQ(vote.web_verification_summary.size(), 1200u);

  // With 12 flags from the model an appended flag falls beyond the cut; with 11 it is the twelfth.
  payload["web_verification_verdict"] = "unclear";
  // With an "unclear" verdict, a list made up of betting sources alone adds the flag
  // `betting_only_unclear`, which the two calls below look for.
  payload["web_verification_sources"] = Json::array({"bookmaker page"});
  payload["risk_flags"] = texts(12, "flag");
  // The model's own flags fill the list, so the result is the same as if nothing had been
  // appended. The cut is thus made after the append, and the model's flags win over the added one.
  EXPECT_EQ(validate_model_payload("m", payload, true, true).risk_flags, texts(12, "flag"));
  payload["risk_flags"] = texts(11, "flag");
  // Built in the order in which the vote is expected to hold them: the model's flags first, the
  // appended one last.
  std::vector<std::string> eleven_and_one = texts(11, "flag");
  eleven_and_one.emplace_back("betting_only_unclear");
  EXPECT_EQ(validate_model_payload("m", payload, true, true).risk_flags, eleven_and_one);
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
