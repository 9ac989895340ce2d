// Model vote: betting sources, an answer's explicit bet contradiction, and
// the grounded-evidence rule with its softening for a retried answer.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;
using detail::contains_any;
using detail::MAX_VOTE_FLAGS;
using detail::MISSING_GROUNDED_EVIDENCE;
using detail::set_text;
using detail::working_text;

namespace {

// The ninth entry is a sports-betting site's bare domain that holds none of
// the other markers.
constexpr std::string_view BETTING_MARKERS[] = {"bet",         "bets",         "betting",     "bookmaker",
                                                "bookmakers",  "sportsbook",   "sportsbooks", "oddschecker",
                                                "fanduel.com", "hollywoodbets", "racingpost", "odds"};
// Any one of these is enough for a contradiction. They are written in lower case because the text
// is lowered before the search.
constexpr std::string_view CONTRADICTION_MARKERS[] = {
    "highly unsupported", "directly contradicted", "directly contradicts", "contradicted by current form",
    "contradicted by",    "high-risk contrarian",  "major mismatch",       "unsupported position",
    "betting against",    "fade is unsupported",   "the no bet",           "the 'no' bet",
    "the buy no trade",   "buy no trade"};
// These words also occur in harmless sentences, so they count just when a trade word is present
// too.
constexpr std::string_view REQUIRED_CONTEXT_MARKERS[] = {"unsupported", "contradict", "contrarian", "mismatch",
                                                         "betting against"};
// These match inside longer words as well, so "better" or "between" supplies "bet".
constexpr std::string_view TRADE_WORDS[] = {"trade", "bet", "buy no", "buy yes"};

// The name of the penalty flag is built from this value, so changing it changes both the
// confidence and the flag that consumers see.
constexpr double SOFTENING_MULTIPLIER = 0.75;

}  // namespace

// The order of the assignments is the order in which the members are written out, which the
// expected texts of the tests depend on.
Json SourceMix::to_dict() const {
  Json out = Json::object();
  out["total"] = total;
  out["betting_count"] = betting_count;
  out["non_betting_count"] = non_betting_count;
  out["betting_only"] = betting_only;
  out["has_non_betting"] = has_non_betting;
  out["betting_dominant"] = betting_dominant;
  return out;
}

// Counts first, then derives the flags from the counts, so they cannot disagree. Input that is no
// list returns the untouched record.
SourceMix _classify_source_mix(const Json& sources) {
  SourceMix mix;
  if (!sources.is_array()) return mix;
  for (const auto& entry : sources) {
    const std::string text = working_text(set_text(entry));
    // Skipping before the total is raised keeps total equal to the sum of the two counts.
    if (text.empty()) continue;
    ++mix.total;
    if (contains_any(text, BETTING_MARKERS))
      ++mix.betting_count;
    else
      ++mix.non_betting_count;
  }
  mix.has_non_betting = mix.non_betting_count > 0;
  mix.betting_only = mix.betting_count > 0 && mix.non_betting_count == 0;
  // A strict comparison: 1 against 1 is not dominant, 2 against 1 is. An empty mix gives false for
  // all three flags.
  mix.betting_dominant = mix.betting_count > mix.non_betting_count;
  return mix;
}

// The strong phrases are tried first and settle the matter; the weaker pair is looked at after
// they fail.
bool _signals_explicit_bet_contradiction(std::string_view text) {
  const std::string lowered = working_text(text);
  if (lowered.empty()) return false;
  if (contains_any(lowered, CONTRADICTION_MARKERS)) return true;
  return contains_any(lowered, REQUIRED_CONTEXT_MARKERS) && contains_any(lowered, TRADE_WORDS);
}

// Returns the vote unchanged or an invalid copy, and leaves the given one alone. The error code
// set here is what soften_missing_grounded_web_evidence later looks for, so the two must agree on
// it.
AIModelVote enforce_grounded_web_evidence(const AIModelVote& vote, bool require_web_verification,
                                          std::optional<double> evidence_count) {
  if (!require_web_verification || !vote.valid) return vote;
  // A count that is no number (NaN) counts as no evidence.
  const double count = evidence_count && !std::isnan(*evidence_count) ? std::trunc(*evidence_count) : 0.0;
  // A count of 1.5 was cut to 1 and passes; 0.9 was cut to 0 and goes on to the failure.
  if (count > 0.0) return vote;

  // A fresh record is filled field by field rather than copied, so the web-search fields fall back
  // to their defaults until finalize_vote sets them. A new member of the vote has to be added here
  // too, or it is lost on this path.
  AIModelVote out;
  out.model = vote.model;
  out.action = vote.action;
  out.model_recommendation = vote.model_recommendation;
  out.confidence = vote.confidence;
  out.risk_level = vote.risk_level;
  out.risk_flags = vote.risk_flags;
  out.position_size_multiplier = vote.position_size_multiplier;
  out.reason = vote.reason;
  out.web_verification_verdict = vote.web_verification_verdict;
  out.web_verification_summary = vote.web_verification_summary;
  out.web_verification_sources = vote.web_verification_sources;
  out.contract_mapping = vote.contract_mapping;
  out.data_sufficiency = vote.data_sufficiency;
  out.market_alignment = vote.market_alignment;
  out.execution_quality = vote.execution_quality;
  out.evidence_quality = vote.evidence_quality;
  out.valid = false;
  out.error = std::string(MISSING_GROUNDED_EVIDENCE);
  out.web_verification_error = std::string(MISSING_GROUNDED_EVIDENCE);
  out.web_verification_error_type = "bad_output";
  return out;
}

// Turns a vote rejected solely for missing evidence back into a valid one, at lower confidence and
// with flags that say so.
AIModelVote soften_missing_grounded_web_evidence(const AIModelVote& vote) {
  // An error without a value is unequal to the code, so such a vote is returned as it came.
  if (vote.valid || vote.error != MISSING_GROUNDED_EVIDENCE) return vote;
  if (vote.web_verification_verdict.empty() || vote.web_verification_summary.empty() ||
      vote.web_verification_sources.empty())
    return vote;

  AIModelVote out = vote;
  // The product is limited to 0 to 1 and then rounded to four places, so 1.6 gives 1.2 and ends as
  // 1.0.
  out.confidence =
      value::round_half_even(std::max(0.0, std::min(1.0, vote.confidence * SOFTENING_MULTIPLIER)), 4);
  // The vote's own flags come first, so when the limit is reached it is the two added ones that
  // are cut.
  std::vector<std::string> candidates = vote.risk_flags;
  candidates.emplace_back("partial_grounding");
  // 0.75 times 100 is exactly 75, so the cast loses nothing and the flag is grounding_penalty_75.
  // A multiplier whose product falls just below a whole number would be cut down by one.
  candidates.emplace_back("grounding_penalty_" + std::to_string(static_cast<int>(SOFTENING_MULTIPLIER * 100)));
  out.risk_flags.clear();
  std::unordered_set<std::string> seen;
  for (auto& flag : candidates) {
    // The set stores its own copy, and this must come before the move in the next line, which
    // leaves flag without a dependable value.
    if (flag.empty() || !seen.insert(flag).second) continue;
    out.risk_flags.push_back(std::move(flag));
    // Checking after the push stops exactly at the limit, so the list does not exceed it.
    if (out.risk_flags.size() == MAX_VOTE_FLAGS) break;
  }
  out.valid = true;
  // A valid vote has no error, but the verification error below stays set, with its class changed
  // to grounding, so the weakness remains on record.
  out.error.reset();
  out.web_verification_error = std::string(MISSING_GROUNDED_EVIDENCE);
  out.web_verification_error_type = "grounding";
  return out;
}

}  // namespace quillmoor::app::ai_confluence
