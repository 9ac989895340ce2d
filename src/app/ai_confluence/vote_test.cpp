// Model vote: one model's vote against a fake model-routing service on
// loopback: the request, the retries, the outcomes and cancellation.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/test_util.hpp"
#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/poll.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;
using platform::testing::RecordedRequest;
using platform::value::dump_json;
using platform::value::DumpOptions;
using platform::value::parse_json;
using testing::answer;

// The fake service answers a POST to this path from its scripts and turns down other requests with
// a 404, so a client that built a wrong address would end in a failed vote. The request test
// compares the raw target with it too, which rules out an added query.
constexpr const char* CHAT_PATH = "/api/v1/chat/completions";

// Used to write the fake replies and to compare parts of a request as text. Comparing text also
// checks the order of keys and the way values are written.
std::string json_text(const Json& j) { return dump_json(j, DumpOptions::compact(true)); }

// A chat-completions reply whose first message holds `content` (none: no
// content member) and the members of `extra` (annotations, citations).
FakeResponse chat(std::optional<std::string> content, const char* extra = "{}") {
  Json message = Json::object();
  message["role"] = "assistant";
  // No content member and an empty content are different replies, and the retry cases use both:
  // the client is expected to treat them alike.
  if (content) message["content"] = *content;
  const Json members = parse_json(extra);
  // The extra members land inside the message, beside its content, and one with the same name
  // would replace what is there.
  for (const auto& [key, value] : members.items()) message[key] = value;
  Json reply = Json::object();
  reply["id"] = "gen-1";
  reply["choices"] = Json::array({Json{{"index", 0}, {"message", message}}});
  return FakeResponse::json(json_text(reply));
}

// The answer is put in as a text, not as a nested object, because the client has to find and parse
// the JSON inside the message's content.
FakeResponse chat_answer(const std::string& patch = "{}", const char* extra = "{}") {
  return chat(json_text(answer(patch)), extra);
}

// Gives a tool-route vote an evidence count of 2, enough for its first answer to stand without a
// grounding retry.
constexpr const char* TWO_CITATIONS = R"({"citations":["https://news.example/a","https://agency.example/b"]})";

// The fake service: answers each model's requests from its own script, in
// order (a request past the script gets a 500 naming the model).
class FakeModelService {
 public:
  FakeModelService() {
    // The handler keeps a pointer to this object, so the service must stay where it was built. The
    // fixture holds it as a member.
    server.set_handler([this](const RecordedRequest& request) { return answer_for(request); });
  }

  // Replaces what is left of the model's earlier script, so answers a previous case did not use
  // cannot leak into the next one.
  void script(const std::string& model, std::vector<FakeResponse> answers) {
    std::lock_guard lock(mu_);
    scripts_[model] = std::deque<FakeResponse>(answers.begin(), answers.end());
  }
  // The parsed bodies of the requests for `model`, in order.
  std::vector<Json> bodies(const std::string& model) const {
    std::vector<Json> out;
    // The server's record covers the whole test and is not emptied between cases, so callers that
    // look at one case must remember where it began.
    for (const auto& r : server.requests()) {
      const Json body = parse_json(r.body);
      // A body without a model reads as an empty name and is left out of the list for a named
      // model.
      if (body.value("model", "") == model) out.push_back(body);
    }
    return out;
  }
  // Parses the recorded bodies again on each call, so the number is the state at the moment of
  // asking.
  std::size_t requests(const std::string& model) const { return bodies(model).size(); }

  FakeHttpServer server;

 private:
  FakeResponse answer_for(const RecordedRequest& request) {
    if (request.method != "POST" || request.path != CHAT_PATH) return FakeResponse::text("wrong route", 404);
    const std::string model = parse_json(request.body).value("model", "");
    std::lock_guard lock(mu_);
    // Looking up a model without a script creates an empty queue, which then takes the same way
    // out as a script that has run dry.
    auto& queue = scripts_[model];
    // A request too many becomes a visible failure instead of a hang: the vote ends with a 500
    // whose text names the model.
    if (queue.empty()) return FakeResponse::text("unscripted request for " + model, 500);
    // The answer is moved out before the entry is removed, since removing it first would destroy
    // the answer.
    FakeResponse next = std::move(queue.front());
    queue.pop_front();
    return next;
  }

  mutable std::mutex mu_;
  // Kept per model so that votes running together cannot take one another's answers, whatever
  // order their requests arrive in.
  std::map<std::string, std::deque<FakeResponse>> scripts_;
};

class VoteTest : public ::testing::Test {
 protected:
  // The address is saved in the initializer list, before the body overwrites it. The service is a
  // member and so already built when the body asks for its address.
  VoteTest() : old_base_(settings().openrouter_base_url) {
    settings().openrouter_base_url = service.server.url("/");
  }
  // The setting is shared by the whole process, so it is put back for later tests. This body runs
  // before the members are destroyed, hence while the service still exists.
  ~VoteTest() override { settings().openrouter_base_url = old_base_; }

  // A client whose slots 0 and 1 vote with web search; capabilities route
  // "tool/..." models through the tool and "native/..." natively.
  static std::shared_ptr<OpenRouterConfluenceClient> client(double timeout_seconds = 5.0,
                                                            const char* settings = R"({"ai_web_search_enabled_models":"on,on"})") {
    ConfluenceClientOptions options;
    options.timeout_seconds = timeout_seconds;
    options.web_search_settings = std::make_shared<const Json>(parse_json(settings));
    // Just two models get a route of their own. Others, such as "openai/gpt-4o", fall back to the
    // default route.
    options.model_capabilities = parse_json(
        R"({"tool/m":{"search_route_policy":"tool"},"native/m":{"search_route_policy":"native"}})");
    return std::make_shared<OpenRouterConfluenceClient>("sk-test", std::move(options));
  }

  // Runs the coroutine to its end on a loop, so that a test can treat a vote as an ordinary call.
  // The snapshot can be left out where its content does not matter.
  AIModelVote vote(const OpenRouterConfluenceClient& c, const std::string& model, std::int64_t slot,
                   Json snapshot = Json{{"market", "m"}}) {
    return platform::run_until_complete(c.vote(model, std::move(snapshot), slot));
  }

  FakeModelService service;
  app::testing::NamedLogCapture logs{{"app.ai_confluence"}};

 private:
  std::string old_base_;
};

// Returns the keys in the order the object holds them, so comparing the list checks the order of a
// request's members as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(VoteTest, RequestCarriesHeadersBodyAndSnapshotText) {
  // The snapshot's text: its own key order, "," and ":", every character from
  // DEL up escaped in lower-case hex (an emoji as its surrogate pair), NaN bare.
  const Json snapshot = parse_json("{\"question\":\"Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8e\x89\",\"note\":\"del\x7f\","
                                   "\"price\":NaN,\"nested\":{\"z\":1,\"a\":[true,null,1.5,\"x y\"]}}");
  // Written as a raw string, so the backslashes are part of the expected text. The key "z" stays
  // ahead of "a", which shows that the keys are not sorted.
  const std::string snapshot_text =
      R"({"question":"Caf\u00e9 \u2615 \ud83c\udf89","note":"del\u007f","price":NaN,)"
      R"("nested":{"z":1,"a":[true,null,1.5,"x y"]}})";

  struct Case {
    const char* name;
    std::string model;
    std::int64_t slot;
    const char* settings;
    std::vector<std::string> keys;
    const char* tools;     // compact text, or "" when absent
    const char* provider;  // compact text, or "" when absent
    bool web;              // the web-verification system prompt
  };
  // The first row asks from slot 2 while the setting lists two slots, so it votes without search.
  // The last uses slot 1 of `[false,"yes"]`, which is on. The provider order is given once as a
  // text with stray blanks and once as a list, and both must come out as a clean list. With no
  // order set, the request has no provider member.
  const std::vector<Case> cases = {
      {"snapshot only, no provider order", "openai/gpt-4o", 2, R"({"ai_web_search_enabled_models":"on,on"})",
       {"model", "messages", "temperature", "response_format"}, "", "", false},
      {"a perplexity model in capitals after blanks has no response format", "  Perplexity/Sonar-Pro", 2,
       R"({"ai_provider_order":" alpha ,  beta "})", {"model", "messages", "temperature", "provider"}, "",
       R"({"order":["alpha","beta"],"allow_fallbacks":true})", false},
      {"web search on the tool route", "tool/m", 1,
       R"({"ai_web_search_enabled_models":[false,"yes"],"ai_web_search_engine":"exa","ai_web_search_max_results":3,)"
       R"("ai_provider_order":["p1"]})",
       {"model", "messages", "temperature", "response_format", "tools", "provider"},
       R"([{"type":"openrouter:web_search","parameters":{"engine":"exa","max_results":3,"max_total_results":20,)"
       R"("search_context_size":"medium"}}])",
       R"({"order":["p1"],"allow_fallbacks":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The citations matter for the tool route: without them the first answer would lack evidence,
    // a retry would follow, and the last recorded request would carry the retry prompt instead of
    // the first one.
    service.script(c.model, {chat_answer("{}", TWO_CITATIONS)});
    const auto cl = client(5.0, c.settings);
    // The returned vote is dropped, as this test looks at what was sent.
    vote(*cl, c.model, c.slot, snapshot);

    const auto requests = service.server.requests();
    ASSERT_FALSE(requests.empty());
    // Requests of earlier rows are still in the record, so the newest one belongs to this row.
    const RecordedRequest& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, CHAT_PATH);
    EXPECT_EQ(request.headers.get("Authorization"), "Bearer sk-test");
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(request.headers.get("HTTP-Referer"), "http://127.0.0.1:5000");
    EXPECT_EQ(request.headers.get("X-Title"), "Quillmoor");

    const Json body = parse_json(request.body);
    EXPECT_EQ(keys_of(body), c.keys);
    // The model's name must go out as it was given: the row with leading blanks and capitals
    // expects them unchanged, although the choice of response format looks past them.
    EXPECT_EQ(body.at("model"), c.model);
    // Checks the kind of number apart from its value, so that a temperature written as 0.0 is
    // noticed.
    ASSERT_TRUE(body.at("temperature").is_number_integer());
    EXPECT_EQ(body.at("temperature"), 0);
    // The expected prompt comes from the same builder the client uses. The test thus pins the
    // arguments, meaning model, slot, search and path, and leaves the wording free to change.
    const std::string prompt = build_system_prompt(c.model, c.slot, c.web, c.web ? "tool" : "snapshot_only");
    // The snapshot is expected as one text inside the user message, not as a nested object.
    EXPECT_EQ(json_text(body.at("messages")),
              json_text(Json::array({Json{{"role", "system"}, {"content", prompt}},
                                     Json{{"role", "user"}, {"content", snapshot_text}}})));
    // Whether the member should be there is already settled by the comparison of keys; this looks
    // at its value when it is.
    if (body.contains("response_format")) {
      EXPECT_EQ(json_text(body.at("response_format")), R"({"type":"json_object"})");
    }
    // An absent member is turned into an empty text, the form the table uses for it, so one
    // comparison covers both presence and value.
    EXPECT_EQ(body.contains("tools") ? json_text(body.at("tools")) : "", c.tools);
    EXPECT_EQ(body.contains("provider") ? json_text(body.at("provider")) : "", c.provider);
  }
}

struct Outcome {
  const char* name;
  std::string model;
  std::int64_t slot;
  std::vector<FakeResponse> answers;
  // How many requests the vote may send. It is compared exactly, so a retry that was not wanted
  // fails as surely as one that is missing.
  std::size_t requests;
  const char* expected;                // members of the vote's dictionary form
  std::vector<std::string> warnings;   // on "app.ai_confluence"
  std::optional<std::string> retry_prompt{};  // the second request's system prompt
};

// `before`: the requests for the model earlier in the test.
void check_outcome(const AIModelVote& vote, const Outcome& c, std::size_t before, const FakeModelService& service,
                   const app::testing::NamedLogCapture& logs) {
  EXPECT_EQ(vote.model, c.model);
  const auto bodies = service.bodies(c.model);
  // Has to stop the check on a mismatch, because the lines below index into the bodies of this
  // vote.
  ASSERT_EQ(bodies.size(), before + c.requests);
  testing::expect_members(vote.to_dict(), c.expected);
  // The lists must match in full, so a case with no warnings also proves that nothing was logged
  // at that level.
  EXPECT_EQ(logs.messages(30), c.warnings);
  // Every request of the vote carries the tool exactly when the vote was one
  // with web search; the first asks with the system prompt of its path.
  for (std::size_t i = before; i < bodies.size(); ++i)
    EXPECT_EQ(bodies[i].contains("tools"), vote.web_search_requested) << "request " << i - before;
  ASSERT_GT(bodies.size(), before);
  // The vote reports the path it took, and the prompt is rebuilt from that report. A vote that
  // claimed a path other than the one it asked with would fail here.
  EXPECT_EQ(bodies[before].at("messages").at(0).at("content"),
            build_system_prompt(c.model, c.slot, vote.web_search_requested, vote.web_search_path));
  // Left out of most failure cases, where there is no second request or its prompt is not the
  // point.
  if (c.retry_prompt) {
    // Guards the reading of the second body: a case that names a retry prompt must also expect two
    // requests.
    ASSERT_EQ(c.requests, 2u);
    EXPECT_EQ(bodies[before + 1].at("messages").at(0).at("content"), *c.retry_prompt);
  }
}

TEST_F(VoteTest, AnswersRetriesAndOutcomes) {
  const std::string model = "openai/gpt-4o";  // route "tool" by default; slot 2 votes without web search
  // Empty content and content that is not a JSON object lead to the same retry prompt, so one text
  // serves several cases.
  const std::string snapshot_retry = build_retry_system_prompt(model, 2, false, "snapshot_only");
  // The softened case keeps 0.75 of the confidence, 0.8 * 0.75 = 0.6, and is valid while still
  // carrying the grounding error in its web-verification members. The native route needs no
  // citations: the answer's own two sources give the count of 2, so there is no retry. The two
  // cases with the same 404 message differ in whether tools were sent, and so in their error. Of a
  // body with several lines, the error keeps the first that is not blank.
  const std::vector<Outcome> cases = {
      {"first answer valid, fenced", model, 2, {chat("```json\n" + json_text(answer()) + "\n```")}, 1,
       R"({"valid":true,"action":"allow","web_search_requested":false,"web_search_path":"snapshot_only",)"
       R"("web_search_evidence":false,"web_search_evidence_count":0,"web_verification_error":null})",
       {}},
      {"prose around the answer", model, 2, {chat("Here is my audit: " + json_text(answer()) + " Thanks.")}, 1,
       R"({"valid":true,"action":"allow"})", {}},
      {"slot 5 never votes with web search", "tool/m", 5, {chat_answer("{\"web_verification_verdict\":null}")}, 1,
       R"({"valid":true,"web_search_requested":false,"web_search_path":"snapshot_only"})", {}},
      {"slot -1 neither", "tool/m", -1, {chat_answer("{\"web_verification_verdict\":null}")}, 1,
       R"({"valid":true,"web_search_requested":false,"web_search_path":"snapshot_only"})", {}},
      {"first answer empty, the retry valid", model, 2, {chat(""), chat_answer()}, 2,
       R"({"valid":true,"web_search_path":"snapshot_only","error":null})",
       {"AI confluence: openai/gpt-4o returned empty content"}, snapshot_retry},
      {"no content member reads as empty", model, 2, {chat(std::nullopt), chat_answer()}, 2, R"({"valid":true})",
       {"AI confluence: openai/gpt-4o returned empty content"}, snapshot_retry},
      {"no choices reads as empty", model, 2, {FakeResponse::json(R"({"id":"x"})"), chat_answer()}, 2,
       R"({"valid":true})", {"AI confluence: openai/gpt-4o returned empty content"}, snapshot_retry},
      {"blanks first: no warning, the not-JSON retry; blanks again", model, 2, {chat("   "), chat("   ")}, 2,
       R"({"valid":false,"error":"invalid_json","web_verification_error":"invalid_json",)"
       R"("web_verification_error_type":"bad_output"})",
       {}, snapshot_retry},
      {"an array answer takes the not-JSON retry; then empty", model, 2,
       {chat("[" + json_text(answer()) + "," + json_text(answer()) + "]"), chat("")}, 2,
       R"({"valid":false,"error":"empty_response","web_verification_error":"empty_response",)"
       R"("web_verification_error_type":"bad_output","web_search_path":"snapshot_only"})",
       {}, snapshot_retry},
      {"invalid_action: no retry", model, 2, {chat_answer(R"({"action":"buy"})")}, 1,
       R"({"valid":false,"error":"invalid_action","web_verification_error":null,"web_verification_error_type":null})",
       {}},
      {"missing dimensions without web search: no retry", model, 2, {chat_answer(R"({"evidence_quality":null})")}, 1,
       R"({"valid":false,"error":"missing_audit_dimensions","web_verification_error":null})", {}},
      {"missing dimensions with web search: the corrective retry", "tool/m", 0,
       {chat_answer(R"({"evidence_quality":null})", TWO_CITATIONS), chat_answer("{}", TWO_CITATIONS)}, 2,
       R"({"valid":true,"web_search_requested":true,"web_search_path":"tool","web_search_evidence":true,)"
       R"("web_search_evidence_count":2})",
       {}, build_web_verification_retry_system_prompt("tool/m", 0, "tool", "missing_audit_dimensions")},
      {"web verification with evidence on the first answer", "tool/m", 1, {chat_answer("{}", TWO_CITATIONS)}, 1,
       R"({"valid":true,"web_search_requested":true,"web_search_path":"tool","web_search_evidence_count":2,)"
       R"("web_verification_sources":["https://news.example/a","https://agency.example/b"]})",
       {}},
      {"no grounding twice: the retried answer softened", "tool/m", 0, {chat_answer(), chat_answer()}, 2,
       R"({"valid":true,"confidence":0.6,"risk_flags":["thin_book","partial_grounding","grounding_penalty_75"],)"
       R"("error":null,"web_verification_error":"missing_grounded_web_evidence",)"
       R"("web_verification_error_type":"grounding","web_search_evidence":false,"web_search_evidence_count":0})",
       {}, build_web_verification_retry_system_prompt("tool/m", 0, "tool", "missing_grounded_web_evidence")},
      {"a native route counts the answer's own sources", "native/m", 0, {chat_answer()}, 1,
       R"({"valid":true,"web_search_path":"native","web_search_evidence_count":2})", {}},
      {"the route refuses tools (JSON)", "tool/m", 0,
       {FakeResponse::json(R"({"error":{"message":"No endpoints found that support tool use","code":404}})", 404)}, 1,
       R"({"valid":false,"error":"request_failed:web_search_tool_unavailable",)"
       R"("web_verification_error":"request_failed:web_search_tool_unavailable",)"
       R"("web_verification_error_type":"transport","web_search_path":"tool","web_search_evidence_count":0})",
       {}},
      {"the route refuses tools (plain text)", "tool/m", 0,
       {FakeResponse::text("This model does not Support Tool Use.", 404)}, 1,
       R"({"error":"request_failed:web_search_tool_unavailable","web_verification_error_type":"transport"})", {}},
      {"the same 404 without the tool is a status failure", model, 2,
       {FakeResponse::json(R"({"error":{"message":"No endpoints found that support tool use"}})", 404)}, 1,
       R"({"error":"request_failed:http_404 | {\"error\":{\"message\":\"No endpoints found that support tool use\"}}",)"
       R"("web_verification_error_type":"transport","web_search_path":"snapshot_only"})",
       {}},
      {"a 404 body that is no object, with the tool", "tool/m", 0, {FakeResponse::json(R"(["support tool use"])", 404)},
       1, R"({"error":"unexpected_error","web_verification_error":"unexpected_error","web_verification_error_type":"bad_output"})",
       {"AI confluence vote failed for tool/m: a 404 answer's JSON body is no object"}},
      {"402 with several lines", model, 2, {FakeResponse::text("\n  Insufficient credits  \nTop up at ...\n", 402)}, 1,
       R"({"error":"request_failed:http_402 | Insufficient credits","web_verification_error_type":"quota"})", {}},
      {"429 with one line", model, 2, {FakeResponse::text("slow down", 429)}, 1,
       R"({"error":"request_failed:http_429 | slow down","web_verification_error_type":"quota"})", {}},
      {"503 with several lines, on the retry", model, 2, {chat(""), FakeResponse::text("Upstream busy\r\nretry", 503)},
       2,
       R"({"error":"request_failed:http_503 | Upstream busy","web_verification_error":"request_failed:http_503 | Upstream busy",)"
       R"("web_verification_error_type":"transport","web_search_evidence_count":0})",
       {"AI confluence: openai/gpt-4o returned empty content"}},
      {"a 200 body that is no JSON", model, 2, {FakeResponse::text("<html>ok</html>")}, 1,
       R"({"error":"unexpected_error","web_verification_error":"unexpected_error"})",
       {"AI confluence vote failed for openai/gpt-4o: JSON decode error"}},
      {"an empty choices list", model, 2, {FakeResponse::json(R"({"choices":[]})")}, 1,
       R"({"error":"unexpected_error"})",
       {"AI confluence vote failed for openai/gpt-4o: the reply's choices are no list with an entry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture belongs to the fixture and lasts for the whole test, so warnings of the previous
    // case have to go before the next one runs.
    logs.clear();
    service.script(c.model, c.answers);
    // Taken before the vote, as several cases use the same model and their requests add up. With 3
    // earlier requests and 2 expected, the check looks for 5 and reads the bodies from index 3.
    const std::size_t before = service.requests(c.model);
    const auto cl = client();
    check_outcome(vote(*cl, c.model, c.slot), c, before, service, logs);
  }
}

TEST_F(VoteTest, BlankModelSendsNothing) {
  const auto cl = client();
  const AIModelVote v = vote(*cl, "  \t ", 0);
  AIModelVote expected;
  expected.model = "  \t ";
  expected.error = "empty_model";
  // Comparing the full dictionary form shows that a blank name skips the last step of a vote, so
  // the members about web search keep their defaults.
  EXPECT_EQ(v.to_dict(), expected.to_dict());
  EXPECT_TRUE(service.server.requests().empty());
}

TEST_F(VoteTest, TransportFailuresNameTheirKind) {
  const std::string model = "openai/gpt-4o";
  // A redirect is not followed: the other path sees no request.
  service.script(model, {FakeResponse::redirect(service.server.url("/elsewhere"))});
  // The target of the redirect holds a valid answer, so a client that followed it would return a
  // valid vote and miss the expected 302.
  service.server.route("POST", "/elsewhere", chat_answer());
  AIModelVote v = vote(*client(), model, 2);
  EXPECT_EQ(v.error, "request_failed:http_302");
  EXPECT_EQ(v.web_verification_error_type, "transport");
  for (const auto& r : service.server.requests()) EXPECT_EQ(r.path, CHAT_PATH);

  // A dropped connection after an empty first answer: the second request's failure ends the vote.
  FakeResponse dropped;
  dropped.drop = true;
  // The empty first answer forces a second request, which is the one that gets dropped. The
  // failure must not be met by a third request.
  service.script(model, {chat(""), dropped});
  v = vote(*client(), model, 2);
  EXPECT_EQ(v.error, "request_failed:RemoteProtocolError");
  EXPECT_EQ(v.web_verification_error, "request_failed:RemoteProtocolError");
  // A dropped connection is classed as "other", while a time-out and a refused connection below
  // are "transport".
  EXPECT_EQ(v.web_verification_error_type, "other");
  EXPECT_EQ(v.web_search_evidence_count, 0);

  // No answer within the time-out (1 s, the least there is) on the retried request.
  FakeResponse late = chat_answer();
  // Well above the time-out of 1 second given to the client, so a slow machine cannot turn the
  // case into a success.
  late.delay = 3.0;
  service.script(model, {chat(""), late});
  v = vote(*client(1.0), model, 2);
  EXPECT_EQ(v.error, "request_failed:ReadTimeout");
  EXPECT_EQ(v.web_verification_error_type, "transport");
  EXPECT_EQ(v.web_search_path, "snapshot_only");
  EXPECT_EQ(v.web_search_evidence_count, 0);

  // Nobody listening.
  service.server.refuse_connections();
  v = vote(*client(), model, 2);
  EXPECT_EQ(v.error, "request_failed:ConnectError");
  EXPECT_EQ(v.web_verification_error_type, "transport");
}

// Three votes run at the same time through one client, each ending differently: valid at once,
// valid after a retry, and rejected without one. Their results must not mix, which the counts per
// model at the end confirm as well.
TEST_F(VoteTest, SlotsVoteTogetherEachOnItsOwnScript) {
  const auto cl = client();
  service.script("tool/m", {chat_answer("{}", TWO_CITATIONS)});
  service.script("openai/gpt-4o", {chat(""), chat_answer(R"({"action":"skip","market_alignment":"contradict"})")});
  service.script("anthropic/claude-3-haiku", {chat_answer(R"({"action":"buy"})")});
  // Sized before the tasks start, because each task holds a reference to its element and a vector
  // that grew would move them.
  std::vector<AIModelVote> votes(3);
  platform::run_until_complete([&]() -> platform::Task<void> {
    platform::TaskRegistry tasks;
    const std::vector<std::pair<std::string, std::int64_t>> slots = {
        {"tool/m", 0}, {"openai/gpt-4o", 2}, {"anthropic/claude-3-haiku", 3}};
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // The lambda captures nothing and takes what it needs as parameters, which are kept in the
      // coroutine's frame. Captures would belong to the lambda object, a temporary that is gone
      // while the coroutine is still running.
      tasks.spawn("vote_" + std::to_string(i), [](const OpenRouterConfluenceClient& c, std::string model,
                                                  std::int64_t slot, AIModelVote& out) -> platform::Task<void> {
        auto voting = c.vote(model, Json{{"market", "m"}}, slot);
        out = co_await std::move(voting);
      }(*cl, slots[i].first, slots[i].second, votes[i]));
    }
    // The results may be read once the tasks have ended; the limit keeps a stuck vote from
    // blocking the test run for good.
    EXPECT_TRUE(co_await tasks.wait_all(std::chrono::seconds(20)));
  }());
  EXPECT_TRUE(votes[0].valid);
  EXPECT_EQ(votes[0].web_search_path, "tool");
  EXPECT_EQ(votes[1].action, "skip");
  EXPECT_EQ(votes[2].error, "invalid_action");
  EXPECT_EQ(service.requests("tool/m"), 1u);
  EXPECT_EQ(service.requests("openai/gpt-4o"), 2u);
  EXPECT_EQ(service.requests("anthropic/claude-3-haiku"), 1u);
}

TEST_F(VoteTest, CancellingAVoteAbortsItsRequest) {
  // The service keeps this request open without answering, so the vote is sure to be waiting when
  // it is cancelled.
  service.script("openai/gpt-4o", {FakeResponse::hold()});
  const auto cl = client();
  bool returned = false;
  std::exception_ptr ended;
  platform::run_until_complete([&]() -> platform::Task<void> {
    platform::TaskRegistry tasks;
    tasks.spawn("vote", [](const OpenRouterConfluenceClient& c, bool& returned,
                           std::exception_ptr& ended) -> platform::Task<void> {
      try {
        auto voting = c.vote("openai/gpt-4o", Json{{"market", "m"}}, 2);
        co_await std::move(voting);
        // Reached just when the vote returns normally, which tells a cancelled vote from one that
        // turned the cancellation into a result.
        returned = true;
      } catch (...) {
        ended = std::current_exception();
        // Passed on after being noted, so that the registry sees the task end by cancellation.
        throw;
      }
    }(*cl, returned, ended));
    // Waits until the request has reached the service. Cancelling sooner could stop the vote
    // before it sent anything, and the check for an aborted transfer would have nothing to
    // observe.
    EXPECT_TRUE(co_await platform::testing::poll_until([&] { return service.server.held().size() == 1; }));
    tasks.cancel("vote");
    // Waits for the task to finish, since `returned` and `ended` are settled only then.
    EXPECT_TRUE(co_await tasks.wait("vote", std::chrono::seconds(5)));
  }());
  EXPECT_FALSE(returned);
  EXPECT_TRUE(platform::is_cancellation(ended));
  // The transfer was aborted: the service sees the client leave while it holds the answer.
  EXPECT_TRUE(service.server.wait_for_client_left(0));
  // A cancelled request must not set off the retry.
  EXPECT_EQ(service.server.requests().size(), 1u);
  // Cancellation is passed on before failures are sorted and logged, so no warning about a failed
  // vote may appear.
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
