// Model vote: quorum aggregation of the votes and the reduced order size.
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "app/ai_confluence/ai_confluence.hpp"
#include "platform/log/log.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;

namespace {

// The median (mean of the two middle values for an even count); 0.0 for none.
// A NaN sorts last, so a stray one never breaks the ordering.
double median(std::vector<double> values) {
  // With no votes in a group the median is 0.0, so a positive minimum confidence can't be met by
  // an empty group.
  if (values.empty()) return 0.0;
  // Plain a < b would make a NaN equal to every number, which is not the strict weak ordering
  // std::sort requires, and the sort would be undefined.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  const std::size_t n = values.size();
  // For five values this is index 2, the third smallest; for four, indexes 1 and 2 are averaged
  // below.
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The cap can only lower a median: 0.8 under a cap of 0.55 gives 0.55, while 0.4 stays 0.4.
double capped(double median_value, const std::optional<double>& cap) {
  return cap ? std::min(median_value, *cap) : median_value;
}

}  // namespace

// Sorts the valid votes into groups, then picks the action by a fixed order of tests: critical
// majority, reduce, allow, skip, and otherwise a skip for lack of quorum.
AIAggregateDecision aggregate_votes(const std::vector<AIModelVote>& votes, std::int64_t min_allow_votes,
                                    double min_confidence, std::optional<double> stale_context_confidence_cap) {
  // The groups overlap: an allow vote also lands in positive, and in critical when its risk level
  // says so.
  std::vector<double> all, allow, reduce, skip, positive, critical;
  std::set<std::string> flags;
  std::optional<double> multiplier;
  for (const auto& vote : votes) {
    // An invalid vote counts for nothing: not for the majority, the flags or the multiplier.
    if (!vote.valid) continue;
    all.push_back(vote.confidence);
    if (vote.action == "allow") allow.push_back(vote.confidence);
    if (vote.action == "reduce_size") {
      reduce.push_back(vote.confidence);
      const double m = vote.position_size_multiplier;
      // Keeps the smallest multiplier above zero, so 0.5, 0.0 and 0.3 give 0.3; a NaN fails the
      // first comparison and is passed over.
      if (m > 0.0 && (!multiplier || m < *multiplier)) multiplier = m;
    }
    if (vote.action == "skip") skip.push_back(vote.confidence);
    if (vote.action == "allow" || vote.action == "reduce_size") positive.push_back(vote.confidence);
    if (vote.risk_level == "critical") critical.push_back(vote.confidence);
    flags.insert(vote.risk_flags.begin(), vote.risk_flags.end());
  }

  const auto valid_count = static_cast<std::int64_t>(all.size());
  const auto allow_count = static_cast<std::int64_t>(allow.size());
  const auto reduce_count = static_cast<std::int64_t>(reduce.size());
  const auto skip_count = static_cast<std::int64_t>(skip.size());
  const auto positive_count = allow_count + reduce_count;

  const double overall_median = median(all);
  const double skip_median = median(skip);
  // The stale-context cap touches only the medians that speak for trading; those of skip and
  // critical votes stay as voted.
  const double allow_median = capped(median(allow), stale_context_confidence_cap);
  const double reduce_median = capped(median(reduce), stale_context_confidence_cap);
  const double positive_median = capped(median(positive), stale_context_confidence_cap);
  // More than half of the valid votes: 3 of 5, 3 of 4, and 1 of 0, which no group can reach.
  const std::int64_t majority = valid_count / 2 + 1;
  const bool quorum = positive_count >= min_allow_votes && positive_median >= min_confidence;

  std::string action = "skip";
  std::string reason;
  double confidence = 0.0;
  // Tested before the quorum, so a critical majority stops the order even when every vote says
  // allow.
  if (static_cast<std::int64_t>(critical.size()) >= majority) {
    reason = "critical_risk";
    confidence = median(critical);
  } else if (quorum && reduce_count > allow_count) {
    // Needs strictly more reduce than allow votes; a 2 to 2 tie goes on to allow.
    action = "reduce_size";
    reason = "reduce_majority";
    confidence = reduce_median;
  } else if (quorum) {
    action = "allow";
    reason = "allow_quorum";
    confidence = allow_count > 0 ? allow_median : positive_median;
  } else if (skip_count >= majority) {
    reason = "skip_quorum";
    confidence = skip_median;
  } else {
    reason = "insufficient_quorum";
    // The action is still skip here; this only chooses which median to report, the pooled positive
    // one when enough votes were there but their confidence fell short.
    if (positive_count >= min_allow_votes)
      confidence = positive_median;
    else if (allow_count > 0)
      confidence = allow_median;
    else if (reduce_count > 0)
      confidence = reduce_median;
    else
      confidence = overall_median;
  }

  logger().info("AI aggregate: allow={} reduce={} skip={} valid={} median_conf={} action={} reason={}", allow_count,
                reduce_count, skip_count, valid_count, value::format_fixed(confidence, 2), action, reason);

  AIAggregateDecision decision;
  decision.action = action;
  // Rounded only now, after the thresholds were compared with the unrounded medians.
  decision.confidence = value::round_half_even(confidence, 4);
  decision.reason = reason;
  decision.allow_votes = allow_count;
  decision.reduce_votes = reduce_count;
  decision.skip_votes = skip_count;
  decision.valid_votes = valid_count;
  for (const auto& flag : flags) {
    // The set iterates in sorted order, so the cut keeps the first 20 by text.
    if (decision.risk_flags.size() == 20) break;
    decision.risk_flags.push_back(flag);
  }
  decision.position_size_multiplier = multiplier.value_or(1.0);
  return decision;
}

// Scales the order by the multiplier but never below min_usd, so a small order can come out larger
// than it went in.
AISizingDecision apply_reduce_size(std::optional<double> original_usd_size, std::optional<double> multiplier,
                                   double min_usd) {
  if (original_usd_size && !std::isfinite(*original_usd_size))
    throw std::invalid_argument("apply_reduce_size: original_usd_size is not a finite number");
  // An infinite multiplier passes and is clamped below; a NaN would go through std::clamp
  // unchanged.
  if (multiplier && std::isnan(*multiplier))
    throw std::invalid_argument("apply_reduce_size: multiplier is not a number");
  const double original = std::max(0.0, original_usd_size.value_or(0.0));
  // A missing multiplier counts as 0, which leaves the order at the floor.
  const double m = std::clamp(multiplier.value_or(0.0), 0.0, 1.0);

  double final_size = 0.0;
  bool floor_applied = false;
  if (original <= min_usd) {
    final_size = std::max(min_usd, original);
    // The order is raised to the floor either way, but the flag is set only if a cut was asked
    // for: 0.8 at 0.5 sets it, 0.8 at 1.0 does not.
    floor_applied = m < 1.0;
  } else {
    const double reduced = original * m;
    final_size = std::max(min_usd, reduced);
    // An exact comparison is enough, since std::max returns one of its two arguments unchanged.
    floor_applied = final_size != reduced;
  }

  AISizingDecision sizing;
  sizing.final_action = "reduce_size";
  sizing.original_usd_size = original;
  sizing.final_usd_size = value::round_half_even(final_size, 6);
  sizing.multiplier = m;
  sizing.floor_applied = floor_applied;
  sizing.reason = "market_order_usd_sizing";
  return sizing;
}

}  // namespace quillmoor::app::ai_confluence
