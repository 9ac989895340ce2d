// Model vote: the JSON object of an answer, the reply of the model-routing
// service read into an answer, a route that takes no tools, and the last step
// of every vote.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/json_text.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

using platform::value::parse_json;

// Objects are compared as text, which also fixes the order of their members and lets NaN be
// compared, since NaN as a number would not equal itself.
std::string compact(const Json& j) { return platform::value::dump_json(j, platform::value::DumpOptions::compact(true)); }

// The object is looked for in the content as a whole or within a fence, and failing that in the
// span from the first opening brace to the last closing one. The rows probe where that span helps
// and where it takes in too much.
TEST(AnswerObject, FindsTheFirstObjectInFencesAndProse) {
  struct Case {
    const char* name;
    std::string content;
    // No value means that no object may be found, which is different from finding an empty one,
    // written {}.
    std::optional<std::string> expected;  // compact text of the object
  };
  // With a stray brace the span is {"a": 1} and }, which does not parse, so nothing is found even
  // though a good object comes first. Two objects in an array fail the same way, as the span holds
  // both with a comma between them. With one object in the array, the span is exactly that object.
  const std::vector<Case> cases = {
      {"fence with a json tag", "```json\n{\"action\": \"allow\"}\n```", R"({"action":"allow"})"},
      {"fence, then a line of json before the object", "```\nJSON\n{\"a\": 1}\n```", R"({"a":1})"},
      {"fence of CRLF lines and blanks around", "  ```js\r\n\r\n{\"a\": 1}\r\n  ```  \r\n", R"({"a":1})"},
      {"fence without its closing line: found by the brace span", "```json\n{\"a\": 1}", R"({"a":1})"},
      {"a fence of two lines is no fence", "```{\"a\": 1}\n```", R"({"a":1})"},
      {"prose around the object", "Here it is: {\"a\": {\"b\": [1]}} hope that helps", R"({"a":{"b":[1]}})"},
      {"a stray closing brace after the object spoils the span", "Result {\"a\": 1} and } more", std::nullopt},
      {"an array of two objects", "[{\"a\": 1}, {\"b\": 2}]", std::nullopt},
      {"an array of one object gives that object", "[{\"a\": 1}]", R"({"a":1})"},
      {"a JSON text holding braces: the span inside it", "\"{}\"", "{}"},
      {"braces in the wrong order", "} then {", std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks", " \n\t ", std::nullopt},
      {"a bare fence", "```\n```", std::nullopt},
      {"NaN is read", "{\"confidence\": NaN}", R"({"confidence":NaN})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = OpenRouterConfluenceClient::_extract_json_object(c.content);
    // ASSERT leaves the test on a mismatch. Past this line, found having a value means that
    // expected has one too, so reading *c.expected below is allowed.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(compact(*found), *c.expected);
    }
  }
}

// A reply body is read into two results: the content, with its source list replaced when the
// message carries citations, and the evidence count. The route matters when there are no such
// traces: native then counts the sources the answer itself lists, and the tool route counts 0.
TEST(AnswerReply, ReadsContentSourcesAndEvidence) {
  struct Case {
    const char* name;
    const char* route;
    std::string body;
    // No value stands for missing or null content, and is distinct from the empty text that an
    // empty list as content gives.
    std::optional<std::string> content;
    // Counted from the message's traces where there are some, so it can be above 0 even without
    // content.
    std::int64_t evidence;
  };
  // In the first row two annotations name one url: the evidence is 2, but the source list becomes
  // that single url, taking the place of "mine". When the answer has no source member, as in the
  // second row, it is added at the end. Prose cannot take sources and stays as sent, though its
  // two citations still count. In the native row the blank entry is not usable, so three listed
  // sources count as 2.
  const std::vector<Case> cases = {
      {"fenced object, two citation annotations of one url", "tool",
       R"({"choices":[{"message":{"content":"```json\n{\"action\":\"allow\",\"web_verification_sources\":[\"mine\"],\"reason\":\"caf\u00e9\"}\n```",)"
       R"("annotations":[{"type":"url_citation","url_citation":{"url":"https://a.example"}},)"
       R"({"type":"url_citation","url":"https://a.example"}]}}]})",
       R"({"action":"allow","web_verification_sources":["https://a.example"],"reason":"caf\u00e9"})", 2},
      {"object content, three citations become its sources", "tool",
       R"({"choices":[{"message":{"content":"{\"action\": \"skip\"}","citations":["https://a.example",)"
       R"({"url":"https://b.example"},{"href":"https://c.example"}]}}]})",
       R"({"action":"skip","web_verification_sources":["https://a.example","https://b.example","https://c.example"]})",
       3},
      {"prose content stays as sent", "tool",
       R"({"choices":[{"message":{"content":"No JSON here.","citations":["https://a.example","https://b.example"]}}]})",
       "No JSON here.", 2},
      {"native route without traces counts the answer's own sources", "native",
       R"({"choices":[{"message":{"content":"{\"web_verification_sources\":[\"https://a.example\",\" \",{\"url\":\"https://b.example\"}]}"}}]})",
       R"({"web_verification_sources":["https://a.example"," ",{"url":"https://b.example"}]})", 2},
      {"the same answer on the tool route counts none", "tool",
       R"({"choices":[{"message":{"content":"{\"web_verification_sources\":[\"https://a.example\",{\"url\":\"https://b.example\"}]}"}}]})",
       R"({"web_verification_sources":["https://a.example",{"url":"https://b.example"}]})", 0},
      {"native route, traces present: only the traces count", "native",
       R"({"choices":[{"message":{"content":"{\"web_verification_sources\":[\"x\",\"y\"]}","citations":["https://a.example"]}}]})",
       R"({"web_verification_sources":["https://a.example"]})", 1},
      {"no content member, the message's evidence still counted", "tool",
       R"({"choices":[{"message":{"citations":["https://a.example"]}}]})", std::nullopt, 1},
      {"null content", "native", R"({"choices":[{"message":{"content":null}}]})", std::nullopt, 0},
      {"no choices member", "tool", R"({"id":"x"})", std::nullopt, 0},
      {"no message member", "tool", R"({"choices":[{}]})", std::nullopt, 0},
      {"content as a list of parts: its JSON text", "tool",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"hi"}]}}]})", R"([{"type":"text","text":"hi"}])", 0},
      {"an empty list as content reads as empty", "tool", R"({"choices":[{"message":{"content":[]}}]})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count comes back in the same response as the content, which suits the later steps: the
    // grounding rule takes it as its evidence.
    const AIModelResponse response = _read_vote_reply(c.body, c.route);
    // Both sides are optional, so a missing content does not equal an empty one here.
    EXPECT_EQ(response.content, c.content);
    EXPECT_EQ(response.web_search_evidence_count, c.evidence);
  }
}

// A member of the wrong kind is an error, whereas an absent one is not: the test above accepts a
// body without choices and a choice without message. Making these cases lenient would pass off a
// broken reply as an answer without content.
TEST(AnswerReply, RepliesOfTheWrongShapeFail) {
  // The bodies go from the inside of choices outwards: an empty list, choices that are no list, a
  // choice that is no object, a message that is null or a text, and last a body that is itself no
  // object.
  for (const char* body : {R"({"choices":[]})", R"({"choices":{"0":{}}})", R"({"choices":null})", R"({"choices":["x"]})",
                           R"({"choices":[{"message":null}]})", R"({"choices":[{"message":"hi"}]})", "[]", "5"}) {
    EXPECT_THROW(_read_vote_reply(body, "tool"), WrongShapeError) << body;
  }
  // Text that is not JSON fails in the parser, with a different error type, so a caller can tell
  // an unreadable body from a readable one of the wrong shape.
  EXPECT_THROW(_read_vote_reply("<html>busy</html>", "tool"), platform::net::JsonDecodeError);
}

// Three things must come together for true: an HTTP status error, code 404, and the marker about
// tool use in the text. For a JSON body the text is error.message; for any other body it is the
// body itself.
TEST(ToolRoute, OnlyA404SayingToolsAreUnsupportedCounts) {
  using platform::net::HTTPStatusError;
  struct Case {
    const char* name;
    // The function takes an exception pointer, so unrelated error types can share one table.
    std::exception_ptr error;
    bool expected;
  };
  // make_exception_ptr wraps the error without a throw and catch in the test.
  auto status = [](int code, std::string body) {
    return std::make_exception_ptr(HTTPStatusError("Client error", code, std::move(body)));
  };
  // The marker in the wrong place does not count: a top-level message, or a runtime_error with the
  // same words, gives false. A JSON body without error, or with a message that is a number, is
  // simply not a match.
  const std::vector<Case> cases = {
      {"JSON message in any case", status(404, R"({"error":{"message":"No endpoints found that Support Tool Use."}})"),
       true},
      {"the same message with status 400", status(400, R"({"error":{"message":"does not support tool use"}})"), false},
      {"plain text body", status(404, "This route does not SUPPORT TOOL USE"), true},
      {"plain text without the marker", status(404, "Not Found"), false},
      {"JSON body without error", status(404, R"({"message":"support tool use"})"), false},
      {"error without message", status(404, R"({"error":{"code":404}})"), false},
      {"a message that is no text", status(404, R"({"error":{"message":404}})"), false},
      {"read time-out", std::make_exception_ptr(platform::net::ReadTimeout("slow")), false},
      {"connection refused", std::make_exception_ptr(platform::net::ConnectError("refused")), false},
      {"not a network error", std::make_exception_ptr(std::runtime_error("support tool use")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_tool_route_unavailable_error(c.error), c.expected) << c.name;

  // These bodies are JSON but cannot be walked down to a message: one is a list, and in the others
  // error is a text or null. They throw instead of giving false, even those that contain the
  // marker. Note the difference between a null error, which throws, and an absent one, which does
  // not.
  for (const char* body : {R"(["support tool use"])", R"({"error":"support tool use"})", R"({"error":null})"}) {
    EXPECT_THROW(_is_tool_route_unavailable_error(status(404, body)), WrongShapeError) << body;
  }
}

// The last step writes how the search was done and, for an invalid vote, copies certain errors
// into the web verification fields with a class. A validation code such as invalid_action stays in
// error alone.
TEST(FinalizeVote, SetsSearchFactsAndCopiesOnlyRequestAndOutputErrors) {
  struct Case {
    const char* name;
    AIModelVote vote;
    bool allowed;
    const char* path;
    // A missing or negative count is stored as 0 with evidence false.
    std::optional<std::int64_t> evidence;
    const char* expected;  // the changed fields
  };
  // Sets just the fields that decide about copying; the others keep the record's defaults, which
  // the last checks of the test rely on.
  auto with = [](bool valid, std::optional<std::string> error, std::optional<std::string> wve = std::nullopt,
                 std::optional<std::string> type = std::nullopt) {
    AIModelVote v;
    v.model = "m";
    v.valid = valid;
    v.error = std::move(error);
    v.web_verification_error = std::move(wve);
    v.web_verification_error_type = std::move(type);
    return v;
  };
  // The class follows from the code: invalid_json_shape becomes bad_output, and the failure with
  // http_429 becomes quota. A type already set wins over that: missing_grounded_web_evidence keeps
  // its given bad_output in one row, while in the next, with an empty type, it is classed as
  // grounding. A count of -2 is stored as 0.
  const std::vector<Case> cases = {
      {"a valid vote never takes a verification error", with(true, "invalid_json"), true, "tool", 3,
       R"({"error":"invalid_json","web_search_requested":true,"web_search_path":"tool","web_search_evidence":true,)"
       R"("web_search_evidence_count":3,"web_verification_error":null,"web_verification_error_type":null})"},
      {"a validation code is not copied", with(false, "invalid_action"), false, "snapshot_only", 0,
       R"({"error":"invalid_action","web_search_requested":false,"web_search_path":"snapshot_only",)"
       R"("web_search_evidence":false,"web_search_evidence_count":0,"web_verification_error":null,)"
       R"("web_verification_error_type":null})"},
      {"an output code is copied and classed", with(false, "invalid_json_shape"), true, "native", std::nullopt,
       R"({"error":"invalid_json_shape","web_search_requested":true,"web_search_path":"native",)"
       R"("web_search_evidence":false,"web_search_evidence_count":0,"web_verification_error":"invalid_json_shape",)"
       R"("web_verification_error_type":"bad_output"})"},
      {"a request failure is copied and classed", with(false, "request_failed:http_429 | slow down"), true, "tool", -2,
       R"({"error":"request_failed:http_429 | slow down","web_search_requested":true,"web_search_path":"tool",)"
       R"("web_search_evidence":false,"web_search_evidence_count":0,)"
       R"("web_verification_error":"request_failed:http_429 | slow down","web_verification_error_type":"quota"})"},
      {"a set error and type stay", with(false, "invalid_json", "missing_grounded_web_evidence", "bad_output"), true,
       "tool", 1,
       R"({"error":"invalid_json","web_search_requested":true,"web_search_path":"tool","web_search_evidence":true,)"
       R"("web_search_evidence_count":1,"web_verification_error":"missing_grounded_web_evidence",)"
       R"("web_verification_error_type":"bad_output"})"},
      {"a set error without type gets its class", with(false, "x", "missing_grounded_web_evidence", ""), true, "tool",
       0,
       R"({"error":"x","web_search_requested":true,"web_search_path":"tool","web_search_evidence":false,)"
       R"("web_search_evidence_count":0,"web_verification_error":"missing_grounded_web_evidence",)"
       R"("web_verification_error_type":"grounding"})"},
  };
  // The row is copied because the vote is changed in place, which a const element would not
  // permit.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    AIModelVote& out = finalize_vote(c.vote, c.allowed, c.path, c.evidence);
    // The function returns the vote it was given, not a copy, so a caller may use either name for
    // it.
    EXPECT_EQ(&out, &c.vote);
    const Json dict = out.to_dict();
    Json changed = Json::object();
    // The keys stand in the order of the expected texts, since the comparison below is by text.
    for (const char* key : {"error", "web_search_requested", "web_search_path", "web_search_evidence",
                            "web_search_evidence_count", "web_verification_error", "web_verification_error_type"})
      changed[key] = dict.at(key);
    EXPECT_EQ(compact(changed), c.expected);
    EXPECT_EQ(out.model, "m");
    // The default action survives: finishing a vote records facts about it and does not decide
    // anything.
    EXPECT_EQ(out.action, "abstain");
  }
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
