#pragma once
// The model vote's engine: the pieces of a review that work on their
// arguments alone, shared by the alert service's side of the vote (the
// review snapshot, the decision history, the dashboard's status).
//
// Today: the one-line exposure label of a proposed trade, the freshness grade
// of an event's context text, the trimmed copy of a review snapshot kept with
// every decision, the review clock, the class names under which a failed
// request is reported; the vote records, the quorum aggregation and the size
// cut; the reviewer prompts; the web-search routing and request options; the
// grounding-evidence counts; the tests applied to answer texts and the
// betting-source and grounded-evidence rules; the reading of a model's answer
// (its JSON object, its validation), the error texts and classes of a failed
// vote and the reliability penalty; one model's vote, which asks the
// model-routing service (`openrouter_base_url`) and retries once.
//
// Logger: "app.ai_confluence" (`logger()`); `aggregate_votes` and `vote` log.
// Only `vote` (and the request it sends) does I/O; nothing keeps state.
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::platform {
class Logger;
}
namespace quillmoor::platform::net {
class HttpClient;
class Headers;
}  // namespace quillmoor::platform::net

namespace quillmoor::app {

struct QuillmoorAlert;
struct ParsedMarket;

// The review snapshot of one proposed BUY: a nested JSON object, sent whole
// to every model.
using AIConfluenceSnapshot = platform::value::Json;

namespace ai_confluence {

using Json = platform::value::Json;

// "BUY YES on \"<question>\"", or for a named outcome other than yes/no
// "BUY YES on \"<name>\" (<question>)". The name is the market's outcome name,
// else the alert's (the first that is not empty, then trimmed); the question
// the market's, else the alert's, else the market's slug (likewise).
std::string build_exposure_label(const QuillmoorAlert& alert, const ParsedMarket& market);

// "missing" for no time stamp (none or ""), "unknown" for one that does not
// read as an ISO-8601 date or date and time ("Z" read as "+00:00", no offset
// read as UTC), "stale" when it lies more than max(0, max_age_hours) hours
// before now, else "fresh" (a time in the future is 0 s old). The
// regeneration flag does not change the grade.
std::string context_freshness(const std::optional<std::string>& updated_at, bool requires_regen,
                              double max_age_hours = 24.0);

// The trimmed copy of a review snapshot stored with each decision: twelve
// keys (exposure_label, source, market_slug, event_slug, event_id,
// context_freshness, context_requires_regen, trade, persona, market_read,
// market, event). Values are copied whole; a part of the snapshot that is no
// object reads as an empty one. The snapshot is not changed.
Json summarize_snapshot(const Json& snapshot);

// The review clock: whole seconds since the epoch, from the clock in force,
// the fraction dropped.
std::int64_t now_ts();

// A JSON answer of the right syntax but the wrong shape (a list where an
// object was expected); reported as "TypeError".
class WrongShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A member that a reader requires is missing; reported as "KeyError".
class MissingKeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// The class name under which a failed request or read is reported (the model
// vote's reviews, the copy strategy's wallet reads and scans): the HTTP
// layer's kind ("ReadTimeout", "ConnectError", ..., "HTTPStatusError"),
// "JSONDecodeError" for a body that is no JSON, "TypeError" for JSON of the
// wrong shape or a value of the wrong kind, "KeyError" for a missing member
// (MissingKeyError, or a JSON object's at() of an absent key), "ValueError"
// for a value that does not convert (std::invalid_argument), else the kind
// name of the error ("Exception" for errors from outside the platform).
std::string error_class_name(const std::exception_ptr& error);

// ---- Records and constants ----------------------------------------------------

// The actions a model may recommend and aggregation counts.
inline constexpr std::array<std::string_view, 3> AI_ACTIONS{"allow", "reduce_size", "skip"};
// The floor of a market order's USD size.
inline constexpr double MARKET_ORDER_MIN_USD = 1.0;
// The engine's logger, "app.ai_confluence".
platform::Logger& logger();

// One model's verdict on one proposed BUY. Only `valid` votes count.
struct AIModelVote {
  std::string model{};
  std::string action = "abstain";
  std::string model_recommendation{};
  double confidence = 0.0;
  std::string risk_level = "unknown";
  std::vector<std::string> risk_flags{};
  double position_size_multiplier = 1.0;
  std::string reason{};
  bool valid = false;
  std::optional<std::string> error{};
  bool web_search_requested = false;
  std::string web_search_path = "snapshot_only";
  bool web_search_evidence = false;
  std::int64_t web_search_evidence_count = 0;
  std::string web_verification_verdict{};
  std::string web_verification_summary{};
  std::vector<std::string> web_verification_sources{};
  std::optional<std::string> web_verification_error{};
  std::optional<std::string> web_verification_error_type{};
  std::string contract_mapping = "unknown";
  std::string data_sufficiency = "unknown";
  std::string market_alignment = "unknown";
  std::string execution_quality = "unknown";
  std::string evidence_quality = "unknown";

  // One key per field, in declaration order, values unchanged (none → null).
  Json to_dict() const;
};

// The answer of one chat-completions request.
struct AIModelResponse {
  std::optional<std::string> content{};
  std::int64_t web_search_evidence_count = 0;
};

// The outcome of aggregation over the votes of one review.
struct AIAggregateDecision {
  std::string action{};
  double confidence = 0.0;
  std::string reason{};
  std::int64_t allow_votes = 0;
  std::int64_t reduce_votes = 0;
  std::int64_t skip_votes = 0;
  std::int64_t valid_votes = 0;
  std::vector<std::string> risk_flags{};
  double position_size_multiplier = 1.0;

  Json to_dict() const;
};

// A USD order size after a size cut.
struct AISizingDecision {
  std::string final_action{};
  double original_usd_size = 0.0;
  double final_usd_size = 0.0;
  double multiplier = 0.0;
  bool floor_applied = false;
  std::string reason{};

  Json to_dict() const;
};

// ---- Aggregation and sizing ---------------------------------------------------

// Quorum aggregation of one review's votes (valid and invalid mixed; only the
// valid ones count): critical-risk majority → skip; enough positive votes
// ("allow" + "reduce_size") with a median confidence at least
// `min_confidence` → reduce_size when reduce votes outnumber allow votes, else
// allow; skip majority → skip; else skip for lack of a quorum. The cap lowers
// the allow, reduce and positive medians. Logs one info line.
AIAggregateDecision aggregate_votes(const std::vector<AIModelVote>& votes, std::int64_t min_allow_votes,
                                    double min_confidence,
                                    std::optional<double> stale_context_confidence_cap = std::nullopt);

// The USD size of a reduced BUY: original × multiplier (clamped to 0..1),
// never below `min_usd`; an original at or below the floor gives the floor.
// Throws std::invalid_argument for a size or multiplier that is not finite.
AISizingDecision apply_reduce_size(std::optional<double> original_usd_size, std::optional<double> multiplier,
                                   double min_usd = MARKET_ORDER_MIN_USD);

// ---- Reviewer system prompts --------------------------------------------------
// `model` and `model_slot` never change the text; of the search modes only
// "native" is told apart from the others.

std::string build_base_system_prompt(bool web_search_enabled = false);
// Base prompt, one blank line, the data-rules block: strict snapshot with web
// search off, native internet check with web search on and mode "native",
// else web verification.
std::string build_system_prompt(std::string_view model, std::int64_t model_slot, bool web_search_enabled = false,
                                std::string_view search_mode = "snapshot_only");
// The system prompt followed by the instruction to answer with one JSON object.
std::string build_retry_system_prompt(std::string_view model, std::int64_t model_slot,
                                      bool web_search_enabled = false,
                                      std::string_view search_mode = "snapshot_only");
// The web system prompt followed by the corrective instruction for
// `missing_error` (one corrective line for a known code, none otherwise).
std::string build_web_verification_retry_system_prompt(std::string_view model, std::int64_t model_slot,
                                                       std::string_view search_mode,
                                                       std::string_view missing_error);

// ---- Web-search routing and request options -----------------------------------
// `settings` is the configuration as a JSON object; null (or anything that is
// no object) stands for absent settings, which give the defaults throughout.

// The setting's value (a present null or empty value included), else `default_value`.
Json _setting_value(const Json& settings, std::string_view key, const Json& default_value = Json());
// A list: each item's text form, trimmed, empty ones dropped. A text: its
// comma-separated parts, trimmed, empty ones dropped. Anything else: empty.
std::vector<std::string> _csv_list(const Json& value);
// Exactly `size` flags from a list (its first `size` items) or a
// comma-separated text: an item's text form, trimmed and lower-cased, is true
// when it is "1", "true", "yes", "on" or "y". Missing slots are false.
std::vector<bool> _slot_bool_list(const Json& value, std::size_t size = 5);
// The value as a whole number (a float cut toward zero, a flag as 0/1, a text
// that spells a whole number), else `default_value`.
std::int64_t _coerce_int(const Json& value, std::int64_t default_value);
// The web-search tool's parameters object, new on every call.
Json _build_web_search_parameters(const Json& settings = Json());
// The one-element tool list, or none when `enabled` is false or the route is "none".
std::optional<Json> build_web_search_tools(std::string_view model, bool enabled, const Json& settings = Json(),
                                           std::string_view route_policy = "none");
// {"order": [...], "allow_fallbacks": true}, or none without a provider order.
std::optional<Json> _build_provider_preferences(const Json& settings = Json());
// False for "perplexity/" models (after trimming, any case), true otherwise.
bool _supports_json_object_response_format(std::string_view model);
// Whether the model's family searches the web natively, by identifier alone.
bool _uses_native_search_without_tool(std::string_view model);

// The constructor's options that are passed by name.
struct ConfluenceClientOptions {
  // A number, a text that spells one, or null; missing or zero gives 20.0,
  // and the result is never below 1.0.
  Json timeout_seconds = 20.0;
  // The configuration every option reads, shared, not copied: a change made
  // through another owner shows in later calls. Null: absent settings.
  std::shared_ptr<const Json> web_search_settings{};
  // Model identifier → its capability record; null or empty gives {}.
  Json model_capabilities{};
};

// The client of one review run, shared by the votes of all model slots.
class OpenRouterConfluenceClient {
 public:
  // Throws std::invalid_argument when `timeout_seconds` is a text that spells
  // no number, is neither a number nor a text, or is not finite.
  explicit OpenRouterConfluenceClient(std::string api_key, ConfluenceClientOptions options = {});

  // The deadline of one model request's whole exchange for a client given
  // `timeout_seconds` (read as the constructor reads it, and refused alike):
  // four times the per-phase time-out.
  static double request_deadline_seconds(const Json& timeout_seconds);

  // "tool", "native" or "none" for the model: the catalog record's policy,
  // its web-search flags, the identifier's native family, else "tool" for
  // any identifier that is not blank.
  std::string _route_policy_for_model(std::string_view model) const;

  // The configuration, or null when absent.
  const Json& _web_search_settings() const;

  // One model's vote on the proposed BUY of `snapshot`: always exactly one
  // vote (valid, or rejected with its error code), after one request or,
  // when the first answer is empty, not JSON or misses the web-verification
  // contract, two. Failures of the service and of the answer become rejected
  // votes; only cancellation passes through. A blank model gives
  // "empty_model" without a request. The client object must outlive the call.
  platform::Task<AIModelVote> vote(std::string model, AIConfluenceSnapshot snapshot,
                                   std::int64_t model_slot = 0) const;

  // One chat-completions request (POST <openrouter_base_url>/api/v1/chat/completions)
  // on `client` with `headers`; the reply as `_read_vote_reply` reads it for
  // the model's route. A status outside 200..299 throws
  // platform::net::HTTPStatusError; every failure passes through. `client`,
  // `headers` and `snapshot` must outlive the call.
  platform::Task<AIModelResponse> _request_vote_content(platform::net::HttpClient& client,
                                                        const platform::net::Headers& headers, std::string model,
                                                        std::string system_prompt,
                                                        const AIConfluenceSnapshot& snapshot,
                                                        std::optional<Json> tools = std::nullopt) const;

  // The first JSON object in an answer: the trimmed text whole (a fenced
  // block's inner lines, a leading "json" tag dropped), then the span from its
  // first "{" to its last "}". None when neither parses to an object.
  static std::optional<Json> _extract_json_object(std::string_view content);

  const std::string api_key;
  const double timeout_seconds;
  const std::shared_ptr<const Json> web_search_settings;
  const Json model_capabilities;
};

// ---- Grounding evidence -------------------------------------------------------
// `message` is the assistant message of an answer (a JSON object).

// The "url_citation" annotations plus every entry of `citations`.
std::int64_t _count_grounding_evidence(const Json& message);
// Their URLs: trimmed, cut to 500 code points, without repeats, first 12,
// annotations before citations.
std::vector<std::string> _extract_grounding_sources(const Json& message);
// Usable entries of the answer's own `web_verification_sources`; 0 when
// `payload` is no object (null: no parsed answer).
std::int64_t _count_structured_web_verification_sources(const Json& payload);

// ---- Answer text tests ----------------------------------------------------------
// Each test trims and lower-cases its text and looks for marker phrases by
// plain substring search.

// A number as a double (flags as 1.0/0.0); a text that reads as a decimal
// number (lenient grammar: NaN and infinities included); else `default_value`.
double _coerce_float(const Json& value, double default_value = 0.0);
bool _has_low_signal_size_reason(std::string_view reason);
bool _has_low_signal_context_reason(std::string_view reason);
bool _web_verification_summary_missing_market_anchor(std::string_view summary);
bool _web_verification_summary_missing_outside_evidence_delta(std::string_view summary);
bool _web_verification_relies_on_strategic_convenience_narrative(std::string_view summary);

// ---- Betting sources and grounded evidence -----------------------------------------

// How a source list splits into betting and other sources.
struct SourceMix {
  std::int64_t total = 0;
  std::int64_t betting_count = 0;
  std::int64_t non_betting_count = 0;
  bool betting_only = false;
  bool has_non_betting = false;
  bool betting_dominant = false;

  // The six keys in this order.
  Json to_dict() const;
};

// `sources` is a JSON list (anything else has no usable entry); every entry
// is taken in its text form, false-like ones and blanks dropped.
SourceMix _classify_source_mix(const Json& sources);
// Whether the text openly says the proposed bet is contradicted or unsupported.
bool _signals_explicit_bet_contradiction(std::string_view text);
// An invalid copy ("missing_grounded_web_evidence") of a valid vote that had
// to be verified on the web and counted no evidence (none, a fraction below
// 1 or a negative count); otherwise the vote as given.
AIModelVote enforce_grounded_web_evidence(const AIModelVote& vote, bool require_web_verification,
                                          std::optional<double> evidence_count);
// A valid copy at three quarters of the confidence, flagged, of a vote left
// invalid only for missing grounded evidence that still carries a verdict, a
// summary and sources; otherwise the vote as given.
AIModelVote soften_missing_grounded_web_evidence(const AIModelVote& vote);

// ---- Reading an answer -------------------------------------------------------------

// The request body of one vote: `model`, `messages` (the system prompt; the
// snapshot as compact ASCII JSON text), `temperature` 0, then
// `response_format` {"type":"json_object"} unless the model is a
// "perplexity/" one, `tools` when given and not empty, `provider` when
// `settings` name a provider order.
Json _build_vote_request_body(std::string_view model, std::string_view system_prompt,
                              const AIConfluenceSnapshot& snapshot, const std::optional<Json>& tools,
                              const Json& settings);

// The chat-completions reply `body` of a model whose route is `route_policy`:
// the first choice's message content (a text as sent; none when null or
// absent; another false-like value reads as "", any other value as its
// compact JSON text), with the service's cited sources in place of the
// answer's own `web_verification_sources` when the content holds a JSON
// object (the content then becomes that object's compact ASCII JSON text),
// and the grounding-evidence count (on the "native" route, none counted
// falls back to the answer's own usable sources). A missing `choices` or
// `message` reads as empty. Throws platform::net::JsonDecodeError for a body
// that is no JSON, WrongShapeError for a reply, `choices`, first choice or
// message of the wrong shape (an empty `choices` list included).
AIModelResponse _read_vote_reply(std::string_view body, std::string_view route_policy);

// Whether a failed request was refused because the model's route takes no
// tools: an HTTPStatusError of status 404 whose JSON body's `error.message`
// (or, for a body that is no JSON, the whole body) holds "support tool use"
// in any case. Throws WrongShapeError for a 404 JSON body that is no object
// or whose `error` is present and no object.
bool _is_tool_route_unavailable_error(const std::exception_ptr& exc);

// Answer validation: the answer object read into a vote, or a vote rejected
// with the code of the first failing check (17 checks, from
// "invalid_json_shape" to "allow_text_conflict"). A NaN confidence or size
// multiplier reads as its fallback (0.0, 1.0) before clamping to 0..1.
AIModelVote validate_model_payload(std::string_view model, const Json& payload, bool require_web_verification = false,
                                   bool require_audit_dimensions = false);
// "skip", "reduce_size" or "allow" from the audit dimensions, the risk level
// and, when web verification is required, the verdict.
std::string _derive_audit_action(std::string_view contract_mapping, std::string_view data_sufficiency,
                                 std::string_view market_alignment, std::string_view execution_quality,
                                 std::string_view evidence_quality, std::string_view risk_level,
                                 std::string_view web_verification_verdict, bool require_web_verification);

// The vote of an answer that ends the vote (the answer to a retried
// request): "empty_response" for an empty or missing content, "invalid_json"
// when it holds no JSON object, else validated (audit dimensions required,
// web verification when allowed), held to the grounded-evidence rule and
// softened. The last step (`finalize_vote`) is the caller's.
AIModelVote _vote_of_final_answer(std::string_view model, const AIModelResponse& answer, bool web_search_allowed);

// The last step of every vote but "empty_model": the web-search facts
// (`web_search_requested` = `web_search_allowed`, the path, the evidence
// count, never below 0), `web_verification_error` from a request or output
// failure's `error` when not yet set, and its class when no type is set.
// Changes `vote` and returns it.
AIModelVote& finalize_vote(AIModelVote& vote, bool web_search_allowed, std::string_view search_path,
                           std::optional<std::int64_t> evidence_count);

// ---- Error texts, error classes and the reliability penalty ------------------------

// "request_failed:http_<status>", then " | " and the first line (split at
// every Unicode line boundary, trimmed, first 200 code points) of the trimmed
// body when it has one, for an HTTPStatusError; "request_failed:<kind name>"
// for any other failure.
std::string _summarize_http_error(const std::exception_ptr& exc);
// "", "bad_output", "grounding", "quota", "transport" or "other" for an error text.
std::string _classify_web_verification_error(const std::optional<std::string>& error);
// A valid vote of a model with at least 5 recorded attempts, its confidence
// cut by 0.65 × technical reliability + 0.35 × response compliance (else
// decision quality), held to 0.35..1, and flagged "reliability_penalty_<percent>";
// otherwise (an invalid vote, `health` no object, a change below 0.0001) the
// vote as given. `health` is the model's entry of the vote-health snapshot,
// null when it has none. A reading of 0 counts as 0; only an absent, null or
// empty reading counts as missing (1.0).
AIModelVote apply_reliability_penalty(const AIModelVote& vote, const Json& health);

}  // namespace ai_confluence
}  // namespace quillmoor::app
