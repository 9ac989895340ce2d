// A model's answer: any chat-completions reply body is read (content, cited
// sources, evidence count), its JSON object found and validated, on either
// web-search route, with and without web verification; one vote always
// comes out, finished, its confidence within 0..1 and its lists within their
// bounds.
#include <algorithm>
#include <cmath>

#include "app/ai_confluence/ai_confluence.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/net/json_text.hpp"
#include "platform/value/json.hpp"

using namespace quillmoor::app::ai_confluence;
namespace value = quillmoor::platform::value;

namespace {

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
  return 0;
}
