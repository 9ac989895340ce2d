// Model vote: the reliability penalty, a valid vote's confidence cut by its
// model's recorded vote health.
#include <algorithm>
#include <cmath>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;
using detail::find_member;

namespace {

constexpr std::int64_t MIN_ATTEMPTS_FOR_PENALTY = 5;
constexpr double TECHNICAL_WEIGHT = 0.65;
constexpr double QUALITY_WEIGHT = 0.35;
constexpr double MIN_MULTIPLIER = 0.35;
constexpr double NO_CHANGE_BELOW = 0.0001;

// A health reading as a finite number: a number, a flag (1/0) or a text that
// spells one; none for an absent, null or empty reading and for anything
// that does not convert (NaN included).
std::optional<double> health_number(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string() && v->get_ref<const std::string&>().empty()) return std::nullopt;
  std::optional<double> number;
  if (v->is_boolean())
    number = v->get<bool>() ? 1.0 : 0.0;
  else if (auto d = value::as_double(*v))
    number = *d;
  else if (v->is_string())
    number = value::parse_float(v->get_ref<const std::string&>());
  if (number && std::isnan(*number)) return std::nullopt;
  return number;
}

// A share from 0 to 1; 1.0 when the reading is missing or does not convert.
double health_share(const Json* v) {
  const auto number = health_number(v);
  return number ? std::clamp(*number, 0.0, 1.0) : 1.0;
}

// A count, a fraction cut toward zero, never below 0; 0 when missing or
// when it does not convert to a finite number.
double health_count(const Json* v) {
  const auto number = health_number(v);
  return number && std::isfinite(*number) ? std::max(0.0, std::trunc(*number)) : 0.0;
}

}  // namespace

AIModelVote apply_reliability_penalty(const AIModelVote& vote, const Json& health) {
  if (!vote.valid || !health.is_object()) return vote;
  const double technical = health_share(find_member(health, "technical_reliability"));
  const Json* compliance = find_member(health, "response_compliance");
  const double quality = health_share(compliance ? compliance : find_member(health, "decision_quality"));
  if (health_count(find_member(health, "attempts")) < MIN_ATTEMPTS_FOR_PENALTY) return vote;

  const double multiplier = std::clamp(TECHNICAL_WEIGHT * technical + QUALITY_WEIGHT * quality, MIN_MULTIPLIER, 1.0);
  const double adjusted = value::round_half_even(vote.confidence * multiplier, 4);
  if (std::fabs(adjusted - vote.confidence) < NO_CHANGE_BELOW) return vote;

  AIModelVote out = vote;
  out.confidence = adjusted;
  const auto percent = static_cast<std::int64_t>(value::round_half_even(multiplier * 100.0, 0));
  out.risk_flags.push_back("reliability_penalty_" + std::to_string(percent));
  if (out.risk_flags.size() > detail::MAX_VOTE_FLAGS) out.risk_flags.resize(detail::MAX_VOTE_FLAGS);
  return out;
}

}  // namespace quillmoor::app::ai_confluence
