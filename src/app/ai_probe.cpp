/*
 * Runs the model vote for a single alert on request and answers with the alert, its details, the
 * vote and a note on how the probe ran. The work is done by two free functions, one that builds a
 * configuration and one that runs the probe; a small class forwards to them for the routes. A
 * caller usually builds the configuration first and hands it to the probe, which keeps no state
 * between runs.
 */
#include "app/ai_probe.hpp"

#include <utility>

#include "app/models.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service/service.hpp"

namespace quillmoor::app::ai_probe {

Json build_probe_config(const AlertService& service, const Json& overrides) {
  Json config = service.get_runtime_config();
  if (!overrides.is_object()) return config;
  // The merge is one level deep: an override that is an object or a list replaces the whole
  // runtime value, and an unknown key is added.
  for (const auto& [key, v] : overrides.items())
    if (!v.is_null()) config[key] = v;
  return config;
}

platform::Task<Json> run_ai_confluence_probe(AlertService& service, AlertEnvelope envelope,
                                             std::optional<Json> config_override) {
  QuillmoorAlert alert = envelope.alert ? *envelope.alert : service._parse_envelope(envelope);
  // A ready alert skips parsing but not validation.
  service._validate(alert);
  auto resolving = service.executor->resolve_market(alert);
  ParsedMarket market = co_await std::move(resolving);
  Json details = service._build_alert_details(alert, market, service.is_dry_run());
  std::optional<Json> config;
  if (config_override && config_override->is_object()) config = *config_override;
  const bool uses_override = config.has_value();
  // The vote is given the details here, so they may be moved into the answer only after it has
  // finished.
  auto voting = service._maybe_run_ai_confluence(alert, market, details, /*record_result=*/false,
                                                 /*allow_dedupe=*/false, std::move(config));
  std::optional<Json> ai_result = co_await std::move(voting);

  // Members are added in the order in which readers of the answer see them; the probe's tests
  // check it.
  Json answer = Json::object();
  answer["alert"] = alert.to_json();
  answer["details"] = std::move(details);
  // Null means that no vote took place, as for a sell.
  answer["ai_confluence"] = ai_result ? std::move(*ai_result) : Json();
  Json probe = Json::object();
  probe["isolated"] = true;
  probe["uses_runtime_config_override"] = uses_override;
  answer["probe"] = std::move(probe);
  co_return answer;
}

platform::Task<Json> AlertServiceModelVote::get_ai_confluence_status() {
  auto reading = service_->get_ai_confluence_status();
  co_return co_await std::move(reading);
}

Json AlertServiceModelVote::build_probe_config(const Json& overrides) {
  // The namespace is needed: inside the class the plain name finds this method itself, which takes
  // no service.
  return ai_probe::build_probe_config(*service_, overrides);
}

// The free coroutine holds only a reference to the service, which stays alive through this
// object's shared pointer. The object must therefore outlive the task.
platform::Task<Json> AlertServiceModelVote::run_ai_confluence_probe(AlertEnvelope envelope,
                                                                    std::optional<Json> config_override) {
  auto probing = ai_probe::run_ai_confluence_probe(*service_, std::move(envelope), std::move(config_override));
  co_return co_await std::move(probing);
}

}  // namespace quillmoor::app::ai_probe
