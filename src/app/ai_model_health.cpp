/*
 * Turns single model votes into stored samples and computes each model's health from those samples
 * on request. Recording checks and normalizes a vote's values, then appends one map to the store.
 * The snapshot picks the model ids, fetches each one's samples, has them summarized and converts
 * the result to a map. The two sides meet in the sample's keys: the summary reads back "error",
 * "valid" and "timestamp", so a key renamed on one side must be renamed on the other. Errors are
 * classified at summary time, so a change to the code lists also reclassifies samples already
 * stored.
 */
#include "app/ai_model_health.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/value/number.hpp"
#include "platform/value/record.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::ai_model_health {

namespace value = platform::value;

// Entries must be lower case without outer spaces, because the lookup compares them exactly with a
// code already trimmed and lower-cased.
const std::set<std::string, std::less<>> TECHNICAL_ERRORS = {
    "empty_response", "empty_model", "unexpected_error", "invalid_json", "invalid_json_shape",
};

// Matched at the start of the code, so "Request_Failed: timeout" counts as technical whatever
// follows the colon.
const std::vector<std::string> TECHNICAL_ERROR_PREFIXES = {"request_failed:"};

const std::set<std::string, std::less<>> VALIDATOR_ERRORS = {
    "allow_text_conflict",
    "allow_verdict_conflict",
    "invalid_action",
    "invalid_audit_dimensions",
    "low_signal_context_reason",
    "low_signal_size_reason",
    "missing_audit_dimensions",
    "missing_grounded_web_evidence",
    "missing_web_verification_sources",
    "missing_web_verification_summary",
    "missing_web_verification_verdict",
    "support_text_conflict",
    "used_unprovided_facts",
    "web_verification_betting_only_sources",
    "web_verification_missing_market_anchor",
    "web_verification_missing_outside_delta",
    "web_verification_strategic_convenience_narrative",
};

namespace {

// The text of a value that is not empty, else "": a text as itself, any
// other value in its literal form.
std::string health_text(const Json& j) {
  if (!value::truthy(j)) return "";
  return j.is_string() ? j.get<std::string>() : value::to_text(j);
}

std::string health_code(const Json& error) { return value::to_lower(value::strip(health_text(error))); }

// Trimmed and lower-cased text, null when that is empty.
Json health_label(const Json& j) {
  std::string t = health_code(j);
  return t.empty() ? Json() : Json(std::move(t));
}

// A value as a whole number: a number truncated toward zero, true as 1, a
// text holding a whole number. None for anything else, a number outside the
// 64-bit range or one that is not finite included.
std::optional<std::int64_t> health_whole_number(const Json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_string()) return value::parse_int(j.get_ref<const std::string&>());
  if (j.is_number_integer() || j.is_number_unsigned()) return value::as_int64(j);
  if (j.is_number_float()) {
    const double d = std::trunc(j.get<double>());
    // The bounds sit just inside the 64-bit limits (about 9.22e18), since casting a double outside
    // that range is undefined behaviour.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A value as a finite double: a number, true as 1.0, a text holding a number.
std::optional<double> health_decimal(const Json& j) {
  std::optional<double> d;
  if (j.is_boolean())
    d = j.get<bool>() ? 1.0 : 0.0;
  else if (j.is_string())
    d = value::parse_float(j.get_ref<const std::string&>());
  else
    d = value::as_double(j);
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

const Json* health_member(const Json& sample, const char* key) {
  auto it = sample.find(key);
  // The pointer refers into the sample itself, so it is valid no longer than the sample is.
  return it == sample.end() ? nullptr : &*it;
}

const Json& health_member_or_null(const Json& sample, const char* key) {
  // A static null gives the returned reference something lasting to point to, and makes a missing
  // key read the same as a stored null.
  static const Json null_value;
  const Json* m = health_member(sample, key);
  return m ? *m : null_value;
}

}  // namespace

bool _is_technical_error(const Json& error) {
  const std::string code = health_code(error);
  if (code.empty()) return false;
  if (TECHNICAL_ERRORS.count(code)) return true;
  return std::any_of(TECHNICAL_ERROR_PREFIXES.begin(), TECHNICAL_ERROR_PREFIXES.end(),
                     [&](const std::string& prefix) { return code.starts_with(prefix); });
}

bool _is_validator_error(const Json& error) {
  const std::string code = health_code(error);
  return !code.empty() && VALIDATOR_ERRORS.count(code) != 0;
}

void record_model_vote_health(AIModelHealthStore& store, const std::string& model, bool valid, const Json& error,
                              const Json& action, const Json& confidence, const Json& risk_level,
                              const Json& timestamp) {
  // Timestamp and confidence are both converted before anything is appended, so a throw from
  // either leaves the store untouched.
  std::int64_t when = 0;
  if (value::truthy(timestamp)) {
    auto given = health_whole_number(timestamp);
    if (!given) throw platform::ValueError("timestamp is no whole number: " + value::literal(timestamp));
    when = *given;
  } else {
    when = static_cast<std::int64_t>(std::trunc(platform::now()));
  }
  double conf = 0.0;
  if (value::truthy(confidence)) {
    auto given = health_decimal(confidence);
    if (!given) throw platform::ValueError("confidence is no finite number: " + value::literal(confidence));
    conf = *given;
  }

  Json sample = Json::object();
  sample["timestamp"] = when;
  sample["valid"] = valid;
  // The case is kept for display in last_error; the classifiers lower-case their own copy.
  sample["error"] = value::truthy(error) ? Json(std::string(value::strip(health_text(error)))) : Json();
  sample["action"] = health_label(action);
  sample["confidence"] = conf;
  sample["risk_level"] = health_label(risk_level);
  store.append_sample(model, sample);
}

AIModelHealthSummary summarize_model_health(const std::string& model, const Json& samples,
                                            std::int64_t min_samples_for_exclusion) {
  AIModelHealthSummary s;
  s.model = model;
  const Json* newest = nullptr;
  if (samples.is_array()) {
    for (const Json& sample : samples) {
      // A sample that is not a map (only a hand-edited file holds one) is skipped.
      if (!sample.is_object()) continue;
      ++s.attempts;
      const Json& error = health_member_or_null(sample, "error");
      if (value::truthy(health_member_or_null(sample, "valid"))) ++s.valid_votes;
      // No validator code is also a technical one or starts with the technical prefix, so a sample
      // raises at most one of the two failure counts. An invalid vote with an unlisted error
      // raises neither and does not lower the score.
      if (_is_technical_error(error)) ++s.technical_failures;
      if (_is_validator_error(error)) ++s.validator_failures;
      // The last map in the array wins, without comparing timestamps, so the samples must arrive
      // oldest first.
      newest = &sample;
    }
  }
  if (newest) {
    std::string last = std::string(value::strip(health_text(health_member_or_null(*newest, "error"))));
    // Describes the newest sample alone: after a vote without an error it stays unset, even if
    // earlier votes failed.
    if (!last.empty()) s.last_error = std::move(last);
    const Json& stamp = health_member_or_null(*newest, "timestamp");
    if (value::truthy(stamp)) {
      // Unlike recording, an unreadable timestamp does not throw here; updated_at just stays
      // unset.
      auto when = health_whole_number(stamp);
      if (when && *when != 0) s.updated_at = *when;
    }
  }
  // Avoids dividing by zero; a model without samples keeps the defaults, score 1.0 and "active".
  if (s.attempts <= 0) return s;

  const double attempts = static_cast<double>(s.attempts);
  s.technical_reliability = std::max(0.0, 1.0 - static_cast<double>(s.technical_failures) / attempts);
  // Quality is judged over the votes that did not fail technically. The floor of 1 covers the case
  // where all did: 5 of 5 gives reliability 0, quality 1 and score 0.35.
  const std::int64_t quality_denominator = std::max<std::int64_t>(1, s.attempts - s.technical_failures);
  s.decision_quality =
      std::max(0.0, 1.0 - static_cast<double>(s.validator_failures) / static_cast<double>(quality_denominator));
  // For example, 20 attempts with 8 technical and 6 validator failures give reliability 0.6,
  // quality 1 - 6/12 = 0.5 and score 0.39 + 0.175 = 0.565, which is "degraded".
  s.score = 0.65 * s.technical_reliability + 0.35 * s.decision_quality;
  // The limits test the unrounded score, and exactly 0.5 is "degraded", exactly 0.7 "active". A
  // score of 0.69996 is therefore "degraded" although the map shows 0.7.
  if (s.attempts < min_samples_for_exclusion)
    s.status = "active";
  else if (s.score < 0.5)
    s.status = "critical";
  else if (s.score < 0.7)
    s.status = "degraded";
  else
    s.status = "active";
  return s;
}

Json AIModelHealthSummary::to_dict() const {
  const double quality = value::round_half_even(decision_quality, 4);
  return value::RecordWriter()
      .field("model", model)
      .field("attempts", attempts)
      .field("valid_votes", valid_votes)
      .field("technical_failures", technical_failures)
      .field("validator_failures", validator_failures)
      .field("technical_reliability", value::round_half_even(technical_reliability, 4))
      .field("decision_quality", quality)
      .field("response_compliance", quality)
      .field("score", value::round_half_even(score, 4))
      .field("status", status)
      .field("last_error", last_error)
      .field("updated_at", updated_at)
      .take();
}

Json get_model_health_snapshot(const AIModelHealthStore& store, const std::vector<std::string>& models,
                               std::int64_t min_samples_for_exclusion) {
  std::vector<std::string> ids;
  if (!models.empty()) {
    ids = models;
  } else {
    // Held in a local so that both iterators of the loop belong to the same object; its keys are
    // the model ids.
    const Json stored = store.get_models();
    for (auto it = stored.begin(); it != stored.end(); ++it) ids.push_back(it.key());
  }
  Json snapshot = Json::object();
  std::unordered_set<std::string> reported;
  for (const std::string& id : ids) {
    // insert reports false for an id already seen, so a repeated id is not fetched and summarized
    // again.
    if (!reported.insert(id).second) continue;
    snapshot[id] = summarize_model_health(id, store.get_samples(id), min_samples_for_exclusion).to_dict();
  }
  return snapshot;
}

}  // namespace quillmoor::app::ai_model_health
