// Model vote: one model's vote, its request step, the retry of a first answer
// that is empty, not JSON or misses the web-verification contract, and the
// rejected votes of failed requests.
#include <utility>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;
namespace net = platform::net;

namespace {

// What a vote works out before its first request.
struct VotePlan {
  net::Headers headers;
  // True when the slot is switched on and the model's route is not "none". The prompts, the
  // validation and the last step read this one value, so they agree on whether the vote is one
  // with web search.
  bool web_search_allowed = false;
  // Can be absent or an empty list when no tool is sent; `request_content` tests for both.
  std::optional<Json> tools;
  // The route policy while web search is allowed, otherwise "snapshot_only".
  std::string search_path;
};

// Worked out once per vote, so a retry goes out with the same headers, tools and path as the first
// request. `vote` calls it outside its try block, so an exception from here leaves the coroutine
// instead of becoming a rejected vote.
VotePlan plan_vote(const OpenRouterConfluenceClient& client, std::string_view model, std::int64_t model_slot) {
  VotePlan plan;
  plan.headers.add("Authorization", "Bearer " + client.api_key);
  plan.headers.add("Content-Type", "application/json");
  plan.headers.add("HTTP-Referer", "http://127.0.0.1:5000");
  plan.headers.add("X-Title", "Quillmoor");
  const Json& settings = client._web_search_settings();
  const std::vector<bool> enabled_models =
      _slot_bool_list(_setting_value(settings, "ai_web_search_enabled_models", Json::array()));
  // A negative slot or one past the end of the list counts as switched off: with "on,on" slots 0
  // and 1 search, 2 and -1 do not. The size test has to come before the indexing, which checks no
  // bounds itself.
  const bool web_search_enabled = model_slot >= 0 && static_cast<std::size_t>(model_slot) < enabled_models.size() &&
                                  enabled_models[static_cast<std::size_t>(model_slot)];
  const std::string route_policy = client._route_policy_for_model(model);
  plan.web_search_allowed = web_search_enabled && route_policy != "none";
  plan.tools = build_web_search_tools(model, plan.web_search_allowed, settings, route_policy);
  plan.search_path = plan.web_search_allowed ? route_policy : "snapshot_only";
  return plan;
}

// The vote's HTTP client: its own connections, no redirects followed (each
// request sets its time-outs).
net::HttpClientOptions vote_http_options() {
  net::HttpClientOptions options;
  options.thread_name = "ai_vote_http";
  return options;
}

// What the requests of one vote share.
struct VoteRun {
  // The members are references, so what they refer to must outlive the requests. `vote` keeps them
  // in its own coroutine frame while it awaits `ask`.
  const OpenRouterConfluenceClient& client;
  net::HttpClient& http;
  const VotePlan& plan;
  const std::string& model;
  const AIConfluenceSnapshot& snapshot;
};

// One request. An error status comes back as an HTTPStatusError whose text
// is the vote's failure text; every other failure passes through.
platform::Task<AIModelResponse> request_content(const VoteRun& run, std::string system_prompt) {
  try {
    auto asking = run.client._request_vote_content(run.http, run.plan.headers, run.model, std::move(system_prompt),
                                                   run.snapshot, run.plan.tools);
    // The await stays inside the try block because a failure of the request is raised here, when
    // the task is resumed.
    co_return co_await std::move(asking);
  } catch (const net::HTTPStatusError& e) {
    const std::exception_ptr failure = std::current_exception();
    // A refusal is named as such just when tools were sent. The same 404 on a vote without tools
    // keeps its ordinary status text.
    const bool tool_refused = run.plan.tools && !run.plan.tools->empty() && _is_tool_route_unavailable_error(failure);
    // Status, body and headers are carried over and the first exception is attached as the cause;
    // just the text changes, and `vote_of_failure` uses that text as the vote's error.
    throw net::HTTPStatusError(
        tool_refused ? std::string("request_failed:web_search_tool_unavailable") : _summarize_http_error(failure),
        e.status(), e.body(), e.headers(), failure);
  }
}

// Blanks count as content: "   " passes here and fails later as text without a JSON object, which
// gives a retry without the warning about empty content.
bool has_content(const AIModelResponse& response) { return response.content && !response.content->empty(); }

// A missing error reads as an empty text and matches nothing. Codes about the decision itself,
// such as `invalid_action`, are not in the list, so asking again is kept for answers that broke
// the evidence or audit contract.
bool takes_web_verification_retry(const std::optional<std::string>& error) {
  const std::string code = error.value_or(std::string());
  return code.starts_with("missing_web_verification_") || code.starts_with("web_verification_") ||
         code == detail::MISSING_GROUNDED_EVIDENCE || code == "missing_audit_dimensions" ||
         code == "invalid_audit_dimensions";
}

// A rejected vote whose error is also its web-verification error, with its class.
AIModelVote failed_vote(std::string_view model, const std::string& error) {
  AIModelVote vote;
  vote.model = std::string(model);
  vote.error = error;
  vote.web_verification_error = error;
  vote.web_verification_error_type = _classify_web_verification_error(error);
  return vote;
}

// A vote and the evidence count it goes to the last step with.
struct VoteOutcome {
  AIModelVote vote;
  std::int64_t evidence_count = 0;
};

// Steps from the first request to the vote handed to the last step.
platform::Task<VoteOutcome> ask(const VoteRun& run, std::int64_t model_slot) {
  // Sends at most two requests: a first answer either ends the vote or picks the system prompt of
  // the second, whose answer is final.
  const VotePlan& plan = run.plan;
  auto first_asking =
      request_content(run, build_system_prompt(run.model, model_slot, plan.web_search_allowed, plan.search_path));
  const AIModelResponse first = co_await std::move(first_asking);

  std::string retry_prompt;
  if (!has_content(first)) {
    logger().warning("AI confluence: {} returned empty content", run.model);
    retry_prompt = build_retry_system_prompt(run.model, model_slot, plan.web_search_allowed, plan.search_path);
  } else if (auto payload = OpenRouterConfluenceClient::_extract_json_object(*first.content); !payload) {
    retry_prompt = build_retry_system_prompt(run.model, model_slot, plan.web_search_allowed, plan.search_path);
  } else {
    VoteOutcome outcome;
    outcome.evidence_count = first.web_search_evidence_count;
    // The evidence check needs the validated vote, so it runs after the validation. A vote lacking
    // evidence is not softened here; its error stays and leads to the retry.
    outcome.vote = enforce_grounded_web_evidence(validate_model_payload(run.model, *payload, plan.web_search_allowed, true),
                                                 plan.web_search_allowed,
                                                 static_cast<double>(first.web_search_evidence_count));
    // Returns a valid vote, and also a rejected one that a second request would not be asked to
    // mend. Missing dimensions end the vote without web search but lead to the corrective prompt
    // with it.
    if (outcome.vote.valid || !plan.web_search_allowed || !takes_web_verification_retry(outcome.vote.error))
      co_return outcome;
    retry_prompt = build_web_verification_retry_system_prompt(run.model, model_slot, plan.search_path,
                                                              outcome.vote.error.value_or(std::string()));
  }

  // If this request fails, the exception passes to `vote` and nothing of the first answer is used.
  auto second_asking = request_content(run, std::move(retry_prompt));
  const AIModelResponse second = co_await std::move(second_asking);
  VoteOutcome outcome;
  outcome.vote = _vote_of_final_answer(run.model, second, plan.web_search_allowed);
  outcome.evidence_count = second.web_search_evidence_count;
  co_return outcome;
}

// The rejected vote of a failed request or of any other error (which is logged).
AIModelVote vote_of_failure(const std::string& model, const std::exception_ptr& failure) {
  // Rethrowing lets the handlers sort the failure by its type. The first two return directly; the
  // last two log and fall through to the `unexpected_error` vote below.
  try {
    std::rethrow_exception(failure);
  } catch (const net::HTTPStatusError& e) {
    return failed_vote(model, platform::error_text(e));
  } catch (const net::HttpError& e) {
    return failed_vote(model, std::string("request_failed:") + e.kind_name());
  } catch (const std::exception& e) {
    logger().warning("AI confluence vote failed for {}: {}", model, platform::error_text(e));
  } catch (...) {
    logger().warning("AI confluence vote failed for {}: {}", model, "unknown error");
  }
  AIModelVote vote;
  vote.model = model;
  vote.error = "unexpected_error";
  return vote;
}

}  // namespace

AIModelVote _vote_of_final_answer(std::string_view model, const AIModelResponse& answer, bool web_search_allowed) {
  if (!has_content(answer)) return failed_vote(model, "empty_response");
  const auto payload = OpenRouterConfluenceClient::_extract_json_object(*answer.content);
  if (!payload) return failed_vote(model, "invalid_json");
  const AIModelVote validated = validate_model_payload(model, *payload, web_search_allowed, true);
  // The order matters: the enforcing step marks a vote without evidence, and the softening step
  // then deals with that mark. Softening belongs to the final answer alone, since there is no
  // further request to obtain evidence.
  return soften_missing_grounded_web_evidence(enforce_grounded_web_evidence(
      validated, web_search_allowed, static_cast<double>(answer.web_search_evidence_count)));
}

platform::Task<AIModelVote> OpenRouterConfluenceClient::vote(std::string model, AIConfluenceSnapshot snapshot,
                                                             std::int64_t model_slot) const {
  // A blank name returns before the plan and the last step, so nothing is sent. The vote keeps the
  // name as given, blanks included.
  if (value::strip(model).empty()) {
    AIModelVote vote;
    vote.model = model;
    vote.error = "empty_model";
    co_return vote;
  }
  const VotePlan plan = plan_vote(*this, model, model_slot);

  VoteOutcome outcome;
  std::exception_ptr failure;
  try {
    // Lives inside the try block, so the client is gone before the failure is sorted or the vote
    // finished.
    net::HttpClient http(vote_http_options());
    const VoteRun run{*this, http, plan, model, snapshot};
    auto asking = ask(run, model_slot);
    outcome = co_await std::move(asking);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Must come before the conversion into a vote, otherwise a cancelled task would end normally
    // with an `unexpected_error` vote.
    if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
    outcome.vote = vote_of_failure(model, failure);
    outcome.evidence_count = 0;
  }
  // Successful and failed votes both pass here, so a rejected vote also reports its search path
  // and evidence count.
  finalize_vote(outcome.vote, plan.web_search_allowed, plan.search_path, outcome.evidence_count);
  co_return outcome.vote;
}

}  // namespace quillmoor::app::ai_confluence
