// Model vote: the error text of a failed request, the classes of vote errors
// and the reliability penalty.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_model_health.hpp"
#include "platform/net/errors.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

namespace net = platform::net;
using platform::value::parse_json;

// Pins the path from a failed request to its error text and class, and the cut that a model's past
// record makes in a vote's confidence. Exceptions built by hand go through _summarize_http_error,
// whose text _classify_web_verification_error turns into a class; one test runs the two in a row.
// The penalty tests start from penalty_vote, pass it with a health map to
// apply_reliability_penalty and compare the vote before and after. That map is JSON text in some
// tests and the output of summarize_model_health in another.
std::exception_ptr status(int code, std::string body) {
  return std::make_exception_ptr(net::HTTPStatusError("Client error", code, std::move(body)));
}

// Each row pairs an exception with the exact text it must give. The body is trimmed first, then
// cut at its first line boundary, trimmed again and held to 200 code points; a body with nothing
// left adds no " | " part. Errors without a status show their kind instead of a number.
TEST(ErrorSummary, StatusAndTheFirstLineOfTheBody) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string expected;
  };
  const std::string long_line(300, 'x');
  const std::string accented(250, '\xc3');  // not UTF-8: each byte reads as U+FFFD
  const std::vector<Case> cases = {
      {"several lines: the first", status(429, "Rate limit exceeded\nretry in 10 s\n"),
       "request_failed:http_429 | Rate limit exceeded"},
      {"blank lines first: the first line with text", status(503, "\n\n  \r\n  Service unavailable  \nlater"),
       "request_failed:http_503 | Service unavailable"},
      {"white space alone gives no detail", status(500, " \n\t "), "request_failed:http_500"},
      {"empty body", status(500, ""), "request_failed:http_500"},
      {"a first line of 300 characters gives its first 200", status(402, long_line + "\nmore"),
       "request_failed:http_402 | " + std::string(200, 'x')},
      {"code points, not bytes", status(400, std::string(201, ' ') + "\xc3\xa9" + std::string(250, 'a')),
       "request_failed:http_400 | \xc3\xa9" + std::string(199, 'a')},
      {"Unicode line boundaries split", status(401, "Bad key\xe2\x80\xa8second"), "request_failed:http_401 | Bad key"},
      {"a vertical tab and a record separator split", status(401, "a\x0b" "b\x1e" "c"), "request_failed:http_401 | a"},
      {"a lone carriage return splits", status(418, "teapot\rbrewing"), "request_failed:http_418 | teapot"},
      {"bytes that are no UTF-8", status(400, accented),
       "request_failed:http_400 | " + [] {
         // U+FFFD takes three bytes in UTF-8, so the expected detail is 600 bytes but 200 code
         // points: the 250 bad bytes become 250 marks, of which the limit keeps 200.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xef\xbf\xbd";
         return s;
       }()},
      {"a redirect", status(302, ""), "request_failed:http_302"},
      {"a read time-out", std::make_exception_ptr(net::ReadTimeout("slow")), "request_failed:ReadTimeout"},
      {"a connection error", std::make_exception_ptr(net::ConnectError("refused")), "request_failed:ConnectError"},
      {"an error from outside the network layer", std::make_exception_ptr(std::runtime_error("x")),
       "request_failed:Exception"},
  };
  for (const auto& c : cases) EXPECT_EQ(_summarize_http_error(c.error), c.expected) << c.name;
}

// The rows hold the order of the classifier's tests as well as its marker words. An error with
// missing_web_verification in it stays bad_output even with "http_429 quota" behind it, and
// http_429 is quota although it also fits the general transport marker for a status.
TEST(ErrorClass, EveryVoteErrorHasItsClass) {
  // The errors are optionals so that a vote without one can stand beside an empty and a blank
  // text; the three share the empty class.
  const std::vector<std::pair<std::vector<std::optional<std::string>>, std::string>> classes = {
      {{std::nullopt, "", "  \n "}, ""},
      {{"empty_response", "unexpected_error", "invalid_json", "invalid_json_shape", "missing_web_verification_summary",
        "missing_web_verification_sources", "missing_web_verification_verdict", "low_signal_context_reason",
        "missing_web_verification_verdict http_429 quota"},
       "bad_output"},
      {{"missing_grounded_web_evidence"}, "grounding"},
      {{"request_failed:http_429", "request_failed:http_429 | anything", "REQUEST_FAILED:HTTP_402",
        "request_failed:http_400 | Insufficient funds on the account", "request_failed:http_503 | Out of credits"},
       "quota"},
      {{"request_failed:http_503 | Service unavailable", "request_failed:http_401 | Invalid key",
        "request_failed:http_404", "request_failed:http_302", "request_failed:web_search_tool_unavailable",
        "request_failed:ConnectTimeout", "request_failed:ReadTimeout", "request_failed:WriteTimeout",
        "request_failed:PoolTimeout", "request_failed:TimeoutError", "request_failed:ConnectError"},
       "transport"},
      {{"request_failed:ReadError", "request_failed:WriteError", "request_failed:RemoteProtocolError",
        "used_unprovided_facts", "invalid_action", "invalid_audit_dimensions", "missing_audit_dimensions",
        "allow_verdict_conflict", "allow_text_conflict", "support_text_conflict", "low_signal_size_reason",
        "web_verification_strategic_convenience_narrative", "web_verification_missing_outside_delta",
        "web_verification_missing_market_anchor", "web_verification_betting_only_sources", "empty_model"},
       "other"},
  };
  for (const auto& [errors, expected] : classes)
    for (const auto& error : errors)
      EXPECT_EQ(_classify_web_verification_error(error), expected) << error.value_or("<none>");
}

// Joins the two functions, since the class depends on what the summary keeps. A 503 with
// "busy\nquota later" gives "request_failed:http_503 | busy", so the word quota is gone before the
// classifier looks and the result is transport. A 429 is quota by its number alone, a 400 only
// through the words of its first line.
TEST(ErrorClass, StatusSummariesClassByStatusAndFirstLine) {
  EXPECT_EQ(_classify_web_verification_error(_summarize_http_error(status(429, "fine"))), "quota");
  EXPECT_EQ(_classify_web_verification_error(_summarize_http_error(status(503, "busy\nquota later"))), "transport");
  EXPECT_EQ(_classify_web_verification_error(_summarize_http_error(status(401, "no\nbilling"))), "transport");
  EXPECT_EQ(_classify_web_verification_error(_summarize_http_error(status(400, "insufficient funds"))), "quota");
}

// The starting vote is valid and holds a flag and a source, so a test can see that the penalty
// appends to the flags and leaves the sources as they were.
AIModelVote penalty_vote(double confidence, std::vector<std::string> flags = {"thin_book"}) {
  AIModelVote vote;
  vote.model = "m";
  vote.action = "allow";
  vote.confidence = confidence;
  vote.risk_flags = std::move(flags);
  vote.valid = true;
  vote.web_verification_sources = {"https://a.example"};
  return vote;
}

TEST(ReliabilityPenalty, CutsByTheModelsHealth) {
  struct Case {
    const char* name;
    const char* health;
    double confidence;
    double expected;
    std::optional<std::string> flag;  // the flag appended, none when unchanged
  };
  // A reading of 0 counts as it stands, while one that is null, empty or unreadable is taken as 1.
  // In the last row the product is 0.4999675, a change of about 0.00003, so neither confidence nor
  // flags move.
  const std::vector<Case> cases = {
      {"0.8 and 0.5", R"({"attempts":20,"technical_reliability":0.8,"response_compliance":0.5})", 0.9, 0.6255,
       "reliability_penalty_70"},
      {"0.6 and 0.6", R"({"attempts":20,"technical_reliability":0.6,"response_compliance":0.6})", 0.9, 0.54,
       "reliability_penalty_60"},
      {"62.5 per cent goes to the even 62", R"({"attempts":20,"technical_reliability":0.625,"response_compliance":0.625})",
       0.9, 0.5625, "reliability_penalty_62"},
      {"the floor of 0.35", R"({"attempts":20,"technical_reliability":0.0001,"response_compliance":0.0001})", 0.9,
       0.315, "reliability_penalty_35"},
      {"a full record changes nothing", R"({"attempts":20,"technical_reliability":1.0,"response_compliance":1.0})",
       0.9, 0.9, std::nullopt},
      {"4 attempts: no penalty", R"({"attempts":4,"technical_reliability":0.1,"response_compliance":0.1})", 0.9, 0.9,
       std::nullopt},
      {"5 attempts: the penalty", R"({"attempts":5,"technical_reliability":0.6,"response_compliance":0.6})", 0.9, 0.54,
       "reliability_penalty_60"},
      {"attempts as text with a fraction", R"({"attempts":"5.9","technical_reliability":"0.6","response_compliance":"0.6"})",
       0.9, 0.54, "reliability_penalty_60"},
      {"attempts missing, null or unreadable", R"({"attempts":null,"technical_reliability":0.1})", 0.9, 0.9,
       std::nullopt},
      {"a reading of 0 counts as 0", R"({"attempts":5,"technical_reliability":0,"response_compliance":0.0})", 0.9,
       0.315, "reliability_penalty_35"},
      {"null and empty readings count as 1", R"({"attempts":5,"technical_reliability":null,"response_compliance":""})",
       0.9, 0.9, std::nullopt},
      {"unreadable readings count as 1", R"({"attempts":5,"technical_reliability":"bad","response_compliance":NaN})",
       0.9, 0.9, std::nullopt},
      {"decision quality when compliance is absent", R"({"attempts":5,"technical_reliability":1,"decision_quality":0.5})",
       0.8, 0.66, "reliability_penalty_82"},
      {"compliance wins over decision quality", R"({"attempts":5,"response_compliance":1.0,"decision_quality":0.0})",
       0.8, 0.8, std::nullopt},
      {"a null compliance still wins (and counts as 1)", R"({"attempts":5,"response_compliance":null,"decision_quality":0})",
       0.8, 0.8, std::nullopt},
      {"1.7 counts as 1.0, -0.2 as 0.0", R"({"attempts":5,"technical_reliability":1.7,"response_compliance":-0.2})",
       0.9, 0.585, "reliability_penalty_65"},
      {"-0.2 technical is 0.0", R"({"attempts":5,"technical_reliability":-0.2,"response_compliance":1.7})", 0.9, 0.315,
       "reliability_penalty_35"},
      {"confidence 0 stays and gets no flag", R"({"attempts":50,"technical_reliability":0.1,"response_compliance":0.1})",
       0.0, 0.0, std::nullopt},
      {"a change below 0.0001 is none", R"({"attempts":50,"technical_reliability":0.9999,"response_compliance":1})", 0.5,
       0.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AIModelVote vote = penalty_vote(c.confidence);
    const AIModelVote out = apply_reliability_penalty(vote, parse_json(c.health));
    // Exact equality on doubles, with no tolerance: a change in how the result is rounded shows up
    // here.
    EXPECT_EQ(out.confidence, c.expected);
    std::vector<std::string> flags = vote.risk_flags;
    if (c.flag) flags.push_back(*c.flag);
    EXPECT_EQ(out.risk_flags, flags);
    // The action, the sources and the validity must come through a penalty as they were.
    EXPECT_EQ(out.action, "allow");
    EXPECT_EQ(out.web_verification_sources, vote.web_verification_sources);
    EXPECT_TRUE(out.valid);
  }
}

// Compares votes through to_dict, so a change to another field that to_dict writes would show too,
// not just one to the confidence.
TEST(ReliabilityPenalty, LeavesInvalidVotesAndMissingHealthAlone) {
  // The floor lifts these readings to a factor of 0.35, which would take a valid vote of 0.9 down
  // to 0.315; the vote below stays whole because it is invalid.
  const Json poor = parse_json(R"({"attempts":20,"technical_reliability":0.1,"response_compliance":0.1})");
  AIModelVote invalid = penalty_vote(0.9);
  invalid.valid = false;
  invalid.error = "invalid_action";
  EXPECT_EQ(apply_reliability_penalty(invalid, poor).to_dict(), invalid.to_dict());
  // Health that is no object, or an object without attempts, gives nothing to judge by.
  for (const char* health : {"null", "[]", R"("poor")", "{}"})
    EXPECT_EQ(apply_reliability_penalty(penalty_vote(0.9), parse_json(health)).to_dict(), penalty_vote(0.9).to_dict())
        << health;
}

// The health map as the vote-health summary writes it, from recorded votes.
TEST(ReliabilityPenalty, ReadsTheVoteHealthSummary) {
  // A null pointer stands for a valid vote, a text for a failed one with that error. The samples
  // go through the real summary, so the keys the penalty reads are tested against those the
  // summary writes.
  auto summary_of = [](const std::vector<const char*>& errors) {
    Json samples = Json::array();
    for (const char* error : errors) {
      Json sample = Json::object();
      sample["timestamp"] = 1700000000;
      sample["valid"] = error == nullptr;
      sample["error"] = error ? Json(error) : Json();
      samples.push_back(sample);
    }
    return ai_model_health::summarize_model_health("m", samples).to_dict();
  };
  // Every attempt failed in transport: technical reliability 0 takes its full
  // weight (no answer was judged, so compliance stays 1): 0.35.
  const AIModelVote all_failed = apply_reliability_penalty(
      penalty_vote(0.9), summary_of({"request_failed:ReadTimeout", "request_failed:http_503", "empty_response",
                                     "request_failed:ConnectError", "unexpected_error"}));
  EXPECT_EQ(all_failed.confidence, 0.315);
  EXPECT_EQ(all_failed.risk_flags, (std::vector<std::string>{"thin_book", "reliability_penalty_35"}));
  // 4 of 5 answered, 2 of those 4 valid: 0.65 x 0.8 + 0.35 x 0.5 = 0.695.
  const AIModelVote mixed = apply_reliability_penalty(
      penalty_vote(0.9), summary_of({"request_failed:ReadTimeout", "invalid_action", "low_signal_size_reason",
                                     nullptr, nullptr}));
  EXPECT_EQ(mixed.confidence, 0.6255);
  EXPECT_EQ(mixed.risk_flags, (std::vector<std::string>{"thin_book", "reliability_penalty_70"}));
  // Four recorded votes, all failed: too few to judge.
  EXPECT_EQ(apply_reliability_penalty(penalty_vote(0.9), summary_of({"empty_response", "empty_response",
                                                                      "empty_response", "empty_response"}))
                .confidence,
            0.9);
}

// When the list is full the confidence is still cut, 0.9 x 0.6 = 0.54, but the penalty's own flag
// is left out and no older flag is dropped for it.
TEST(ReliabilityPenalty, TwelveFlagsStayTwelve) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("f" + std::to_string(i));
  const Json poor = parse_json(R"({"attempts":20,"technical_reliability":0.6,"response_compliance":0.6})");
  const AIModelVote out = apply_reliability_penalty(penalty_vote(0.9, twelve), poor);
  EXPECT_EQ(out.confidence, 0.54);
  EXPECT_EQ(out.risk_flags, twelve);

  // With 11 flags there is one free place, so the same penalty adds its flag as the twelfth.
  std::vector<std::string> eleven(twelve.begin(), twelve.end() - 1);
  std::vector<std::string> with_flag = eleven;
  with_flag.push_back("reliability_penalty_60");
  EXPECT_EQ(apply_reliability_penalty(penalty_vote(0.9, eleven), poor).risk_flags, with_flag);
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
