#pragma once
// The isolated vote probe: the model vote on one alert, on demand, without
// trading and without entering anything in the decision history. The alert
// passes only its validation and market resolution; every model vote still
// adds its health sample. Errors (parsing, validation, resolution, the vote)
// pass to the caller unchanged.
#include <memory>
#include <optional>

#include "app/dependencies.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {

class AlertService;
struct AlertEnvelope;

namespace ai_probe {

using Json = platform::value::Json;

// A deep copy of the runtime configuration with each override whose value
// is not null set (a copy of it); `overrides` that is no object changes nothing.
Json build_probe_config(const AlertService& service, const Json& overrides = Json());

// {"alert", "details", "ai_confluence", "probe": {"isolated": true,
// "uses_runtime_config_override"}}: the envelope's ready alert (else its
// parsed text), validated, resolved, its details in the current mode, and
// the vote without re-use or record, under a copy of `config_override` when
// that is an object (true in the answer for any object, an empty one too).
platform::Task<Json> run_ai_confluence_probe(AlertService& service, AlertEnvelope envelope,
                                             std::optional<Json> config_override = std::nullopt);

// The model-vote routes' face over the alert service.
class AlertServiceModelVote : public ModelVoteProbe {
 public:
  explicit AlertServiceModelVote(std::shared_ptr<AlertService> service) : service_(std::move(service)) {}

  platform::Task<Json> get_ai_confluence_status() override;
  Json build_probe_config(const Json& overrides) override;
  platform::Task<Json> run_ai_confluence_probe(AlertEnvelope envelope, std::optional<Json> config_override) override;

 private:
  std::shared_ptr<AlertService> service_;
};

}  // namespace ai_probe
}  // namespace quillmoor::app
