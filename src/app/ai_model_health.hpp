#pragma once
// Model vote health: one sample per model vote in the model-health store
// (`AIModelHealthStore`), and each model's summary over the samples its
// window still holds: attempts, valid votes, technical and validator
// failures, technical reliability, decision quality, score and status
// ("active", "degraded" or "critical"). Nothing of a summary is stored; it is
// computed when asked. Synchronous, on the event loop; logs nothing.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/json.hpp"

namespace quillmoor::app {

class AIModelHealthStore;

namespace ai_model_health {

using Json = platform::value::Json;

// Error codes, matched trimmed and lower-cased. The two sets share no code;
// a code in neither (nor with the prefix) is an unclassified failure.
extern const std::set<std::string, std::less<>> TECHNICAL_ERRORS;
extern const std::vector<std::string> TECHNICAL_ERROR_PREFIXES;
extern const std::set<std::string, std::less<>> VALIDATOR_ERRORS;

// One model's summary; the figures are not rounded here.
struct AIModelHealthSummary {
  std::string model;
  std::int64_t attempts = 0;
  std::int64_t valid_votes = 0;
  std::int64_t technical_failures = 0;
  std::int64_t validator_failures = 0;
  double technical_reliability = 1.0;
  double decision_quality = 1.0;
  double score = 1.0;
  std::string status = "active";
  std::optional<std::string> last_error;
  std::optional<std::int64_t> updated_at;

  // The map form callers see: twelve members, the four figures rounded to 4
  // places (half-even), "response_compliance" repeating the decision quality.
  Json to_dict() const;
};

// `error`: a text, or any value (none, an empty text, 0 and false count as
// no error), trimmed and lower-cased before the test.
bool _is_technical_error(const Json& error);
bool _is_validator_error(const Json& error);

// Appends one sample {timestamp, valid, error, action, confidence,
// risk_level} for `model` (kept as passed). `timestamp` none or 0: now, in
// whole seconds; a number is truncated toward zero. `error` is kept trimmed
// with its case, `action` and `risk_level` trimmed and lower-cased (null when
// empty), `confidence` as a double (0.0 when absent). Throws
// std::invalid_argument, storing nothing, for a confidence or timestamp that
// is no finite number (or text holding one; a whole number for the
// timestamp).
void record_model_vote_health(AIModelHealthStore& store, const std::string& model, bool valid, const Json& error,
                              const Json& action, const Json& confidence, const Json& risk_level,
                              const Json& timestamp = Json());

// The summary of `samples` (oldest first; entries that are not maps are
// skipped). Fewer than `min_samples_for_exclusion` samples: "active" whatever
// the score.
AIModelHealthSummary summarize_model_health(const std::string& model, const Json& samples,
                                            std::int64_t min_samples_for_exclusion = 20);

// {model id: summary map} for `models` (each once, in the order given), or
// for every model of the store when `models` is empty.
Json get_model_health_snapshot(const AIModelHealthStore& store, const std::vector<std::string>& models = {},
                               std::int64_t min_samples_for_exclusion = 20);

}  // namespace ai_model_health
}  // namespace quillmoor::app
