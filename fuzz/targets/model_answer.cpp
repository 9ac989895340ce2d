// A model's answer: any chat-completions reply body is read (content, cited
// sources, evidence count), its JSON object found and validated, on either
// web-search route, with and without web verification; one vote always
// comes out, finished, its confidence within 0..1 and its lists within their
// bounds. The same body is also answered to a whole vote over loopback, at
// once, trickled one byte at a time, and cut short halfway: the trickled
// body gives the vote the whole one gives, and a body cut short is never
// read as an answer (the vote is rejected as a failed request).
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/config.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/loop.hpp"
#include "platform/net/json_text.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/value/json.hpp"

using namespace quillmoor::app::ai_confluence;
namespace value = quillmoor::platform::value;
using quillmoor::platform::testing::FakeHttpServer;
using quillmoor::platform::testing::FakeResponse;

namespace {

// Seconds between the bytes of a trickled answer: short enough that every
// answer arrives well within the vote's deadline.
constexpr double TRICKLE_SECONDS = 0.00005;

void check_vote(const AIModelVote& vote) {
  FUZZ_CHECK(vote.model == "m");
  FUZZ_CHECK(std::isfinite(vote.confidence) && vote.confidence >= 0.0 && vote.confidence <= 1.0);
  FUZZ_CHECK(vote.position_size_multiplier >= 0.0 && vote.position_size_multiplier <= 1.0);
  FUZZ_CHECK(vote.risk_flags.size() <= 12);
  FUZZ_CHECK(vote.web_verification_sources.size() <= 8);
  FUZZ_CHECK(vote.web_search_evidence_count >= 0);
  FUZZ_CHECK(vote.web_search_evidence == (vote.web_search_evidence_count > 0));
  FUZZ_CHECK(vote.valid != vote.error.has_value());
  if (vote.valid) FUZZ_CHECK(std::find(AI_ACTIONS.begin(), AI_ACTIONS.end(), vote.action) != AI_ACTIONS.end());
  // The record writes as JSON text without a number that is not finite.
  value::DumpOptions strict = value::DumpOptions::compact(true);
  strict.allow_nan = false;
  (void)value::dump_json(vote.to_dict(), strict);
}

// The vote of model "m" (slot 0, web search as `web` says) when the
// model-routing peer answers every chat request with `answer`.
AIModelVote vote_over_loopback(FakeHttpServer& peer, FakeResponse answer, bool web) {
  quillmoor::app::settings().openrouter_base_url = peer.url("");
  peer.route("POST", "/api/v1/chat/completions", std::move(answer));
  ConfluenceClientOptions options;
  options.timeout_seconds = 5.0;
  options.web_search_settings = std::make_shared<const Json>(
      value::parse_json(web ? R"({"ai_web_search_enabled_models":[true]})" : R"({"ai_web_search_enabled_models":[false]})"));
  const OpenRouterConfluenceClient client("k", options);
  return quillmoor::platform::run_until_complete(client.vote("m", Json{{"schema_version", 1}}, 0));
}

void check_delivery(std::string_view body) {
  static FakeHttpServer peer;
  for (bool web : {false, true}) {
    const FakeResponse whole = FakeResponse::json(std::string(body));
    const AIModelVote at_once = vote_over_loopback(peer, whole, web);
    check_vote(at_once);
    const AIModelVote trickled = vote_over_loopback(peer, FakeResponse(whole).trickled(TRICKLE_SECONDS), web);
    check_vote(trickled);
    FUZZ_CHECK(trickled.to_dict() == at_once.to_dict());
    if (body.empty()) continue;
    FakeResponse cut = whole;
    cut.cut_body_at = body.size() / 2;
    const AIModelVote truncated = vote_over_loopback(peer, cut, web);
    check_vote(truncated);
    FUZZ_CHECK(!truncated.valid && truncated.error && truncated.error->starts_with("request_failed:"));
  }
}

}  // namespace

FUZZ_TARGET(model_answer) {
  quillmoor::fuzz::quiet_logs();
  const std::string_view body = quillmoor::fuzz::as_text(data, size);
  for (const char* route : {"tool", "native"}) {
    std::optional<AIModelResponse> response;
    try {
      response = _read_vote_reply(body, route);
    } catch (const quillmoor::platform::net::JsonDecodeError&) {
    } catch (const WrongShapeError&) {
    }
    for (bool web : {false, true}) {
      AIModelVote vote;
      if (response) {
        FUZZ_CHECK(response->web_search_evidence_count >= 0);
        vote = _vote_of_final_answer("m", *response, web);
      } else {
        vote.model = "m";
        vote.error = "unexpected_error";
      }
      finalize_vote(vote, web, web ? route : "snapshot_only", response ? response->web_search_evidence_count : 0);
      check_vote(vote);
      if (vote.valid)
        check_vote(apply_reliability_penalty(
            vote, value::parse_json(R"({"attempts":9,"technical_reliability":0.5,"response_compliance":"0"})")));
    }
  }
  check_delivery(body);
  return 0;
}
