// Model vote: the chat-completions request of one vote and the reading of
// its reply (the answer text, the service's cited sources, the evidence count).
#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "app/config.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;
namespace net = platform::net;
using detail::find_member;

namespace {

// Carries one vote request from its parts to a parsed response. _request_vote_content joins the
// URL, the headers and the body from _build_vote_request_body, awaits the POST and hands the reply
// body to _read_vote_reply. That reader throws WrongShapeError when the JSON lacks the expected
// nesting, but a message without content is still a normal response. Sources found in the message
// are written back into the answer's JSON, so later steps read one text that holds both.
constexpr std::string_view CHAT_COMPLETIONS_PATH = "/api/v1/chat/completions";

std::string compact_ascii(const Json& j) { return value::dump_json(j, value::DumpOptions::compact(true)); }

Json message(std::string_view role, std::string content) {
  Json m = Json::object();
  m["role"] = std::string(role);
  m["content"] = std::move(content);
  return m;
}

// The answer text of a message's `content`: a text as sent, none for null
// or absent, "" for another false-like value, else compact JSON text.
std::optional<std::string> content_text(const Json& message) {
  const Json* content = find_member(message, "content");
  if (!content || content->is_null()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!value::truthy(*content)) return std::string();
  return value::dump_json(*content, value::DumpOptions::compact(false));
}

// Strips trailing slashes first, so a base ending in "//" still joins the path with the single
// slash the path brings.
std::string chat_completions_url() {
  std::string base = settings().openrouter_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(CHAT_COMPLETIONS_PATH);
}

}  // namespace

Json _build_vote_request_body(std::string_view model, std::string_view system_prompt,
                              const AIConfluenceSnapshot& snapshot, const std::optional<Json>& tools,
                              const Json& settings) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = Json::array({message("system", std::string(system_prompt)), message("user", compact_ascii(snapshot))});
  body["temperature"] = 0;
  // Sent only for models that support it; for the others the answer's JSON has to be extracted
  // from free text.
  if (_supports_json_object_response_format(model)) body["response_format"] = Json{{"type", "json_object"}};
  // An empty list is treated like no tools, so the request carries no "tools" member in either
  // case.
  if (tools && !tools->empty()) body["tools"] = *tools;
  if (auto provider = _build_provider_preferences(settings)) body["provider"] = std::move(*provider);
  return body;
}

AIModelResponse _read_vote_reply(std::string_view body, std::string_view route_policy) {
  const Json reply = net::parse_body_json(body);
  if (!reply.is_object()) throw WrongShapeError("the reply is no JSON object");
  // A reply without "choices" reads as one empty choice and ends as a response without content,
  // while a present but empty list throws below. The object is static because a pointer to it is
  // used past this point.
  static const Json one_empty_choice = Json::array({Json::object()});
  const Json* choices = find_member(reply, "choices");
  if (!choices) choices = &one_empty_choice;
  if (!choices->is_array() || choices->empty()) throw WrongShapeError("the reply's choices are no list with an entry");
  const Json& first = choices->front();
  if (!first.is_object()) throw WrongShapeError("the reply's first choice is no object");
  static const Json empty_message = Json::object();
  const Json* found = find_member(first, "message");
  const Json& msg = found ? *found : empty_message;
  if (!msg.is_object()) throw WrongShapeError("the reply's message is no object");

  AIModelResponse response;
  response.content = content_text(msg);
  std::optional<Json> parsed;
  // Null, absent or empty content leaves `parsed` unset, so the steps below add no sources.
  if (response.content && !response.content->empty())
    parsed = OpenRouterConfluenceClient::_extract_json_object(*response.content);
  const std::vector<std::string> grounding_sources = _extract_grounding_sources(msg);
  // Sources found in the message replace the list the model wrote itself. The content is then
  // dumped again, because the caller gets the text and not `parsed`.
  if (parsed && !grounding_sources.empty()) {
    (*parsed)["web_verification_sources"] = Json(grounding_sources);
    response.content = compact_ascii(*parsed);
  }
  response.web_search_evidence_count = _count_grounding_evidence(msg);
  // Fallback for the "native" route alone, when the message yields no evidence. It counts the
  // sources in the answer's JSON, and a null value stands in when nothing was parsed.
  if (response.web_search_evidence_count <= 0 && route_policy == "native")
    response.web_search_evidence_count = _count_structured_web_verification_sources(parsed ? *parsed : Json());
  return response;
}

// `client`, `headers` and `snapshot` are references, so the caller must keep them alive until the
// task ends. `model` is held by value and is still valid after the await, where the route policy
// needs it.
platform::Task<AIModelResponse> OpenRouterConfluenceClient::_request_vote_content(
    net::HttpClient& client, const net::Headers& headers, std::string model, std::string system_prompt,
    const AIConfluenceSnapshot& snapshot, std::optional<Json> tools) const {
  net::HttpRequest request;
  request.method = "POST";
  request.url = chat_completions_url();
  request.headers = headers;
  request.body = value::dump_json(
      _build_vote_request_body(model, system_prompt, snapshot, tools, _web_search_settings()),
      value::DumpOptions::compact(false));
  request.connect_timeout = request.read_timeout = request.write_timeout = request.pool_timeout = timeout_seconds;
  // The phase limits above each restart per phase; this one bounds the whole exchange.
  request.timeout = detail::TOTAL_BOUND_PHASES * timeout_seconds;
  request.follow_redirects = false;
  request.fresh_connection = true;
  auto sending = client.request(std::move(request));
  net::HttpResponse response = co_await std::move(sending);
  // Checked before parsing, so that an error body is not read as a vote.
  response.raise_for_status();
  co_return _read_vote_reply(response.body, _route_policy_for_model(model));
}

}  // namespace quillmoor::app::ai_confluence
