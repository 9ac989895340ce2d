/*
 * Serves three JSON routes on the model vote held in the app state: one reads its status, the
 * other two run a single probe on an envelope from the request body. Both probe routes refuse an
 * envelope without content before the vote is called. They differ in configuration: one passes
 * none, the other builds it from the overrides in the body.
 */
#include "app/routes/ai.hpp"

#include <utility>

#include "platform/value/json.hpp"

namespace quillmoor::app::routes::ai {

namespace net = platform::net;
using namespace dependencies;

// Drops the null fields and keeps other values, including 0 and false: {"a": null, "b": 0} becomes
// {"b": 0}.
Json _given_overrides(const AIConfluenceProbeOverrides& overrides) {
  const Json all = overrides.to_json();
  Json out = Json::object();
  for (const auto& [key, v] : all.items())
    if (!v.is_null()) out[key] = v;
  return out;
}

namespace {

// An envelope that holds neither an alert nor a text is a refused body, as
// a missing field is (422), before the review runs: `loc` is where it stands.
void require_alert_or_text(const AlertEnvelope& envelope, Json loc) {
  // An empty raw_text counts as missing; an alert is enough whatever raw_text holds.
  if (envelope.alert || (envelope.raw_text && !envelope.raw_text->empty())) return;
  Json item = Json::object();
  item["loc"] = std::move(loc);
  item["msg"] = "Either alert or raw_text is required.";
  throw net::HttpException(422, Json::array({std::move(item)}));
}

}  // namespace

platform::Task<net::Response> ai_confluence_status(const AppState& state, net::Request&) {
  auto reading = get_model_vote(state).get_ai_confluence_status();
  Json status = co_await std::move(reading);
  co_return net::Response::json(status);
}

platform::Task<net::Response> ai_confluence_test(const AppState& state, net::Request& request) {
  auto envelope = read_record<AlertEnvelope>(request);
  require_alert_or_text(envelope, Json::array({"body"}));
  auto reviewing = get_model_vote(state).run_ai_confluence_probe(std::move(envelope), std::nullopt);
  Json result = co_await std::move(reviewing);
  co_return net::Response::json(result);
}

platform::Task<net::Response> ai_confluence_probe(const AppState& state, net::Request& request) {
  auto payload = read_record<AIConfluenceProbeRequest>(request);
  // The envelope is nested one level down here, so the error's location has a second step; in the
  // test route the body is the envelope itself.
  require_alert_or_text(payload.envelope, Json::array({"body", "envelope"}));
  Json given = _given_overrides(payload.overrides);
  // No setting takes a number that is not finite, not even for one run.
  if (auto place = platform::value::find_non_finite(given))
    throw net::HttpException(400, "overrides." + *place + " must be a finite number.");
  ModelVoteProbe& vote = get_model_vote(state);
  // Built after the finite check, so a refused number ends the request before any configuration
  // exists. With no override set, `given` is an empty object.
  Json config = vote.build_probe_config(given);
  // Moves the envelope out of the payload, which must not be read for it afterwards.
  auto reviewing = vote.run_ai_confluence_probe(std::move(payload.envelope), std::move(config));
  Json result = co_await std::move(reviewing);
  co_return net::Response::json(result);
}

net::Router router(const AppState& state) {
  StateRouter r(state, /*guarded=*/true);
  r.get("/ai-confluence/status", A_READ, &ai_confluence_status);
  r.post("/ai-confluence/test", neither("a test: one isolated review of an alert by the model vote, which records nothing and places no order"), &ai_confluence_test);
  r.post("/ai-confluence/probe", neither("a test: one isolated review of an alert by the model vote, which records nothing and places no order"), &ai_confluence_probe);
  return r.take();
}

}  // namespace quillmoor::app::routes::ai
