// Model vote: a model's answer object read into a vote, or rejected with the
// code of the first check it fails; the audit action of the five dimensions.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;
using detail::find_member;

namespace {

// Reads a model's answer into an AIModelVote through a chain of checks, where the first failure
// returns a vote carrying just the model and an error code. The small readers first bring each
// field to a known form, so the checks compare trimmed, lower-cased words and numbers within 0 to
// 1. The final action is derived from the five audit dimensions when all are filled, else it is
// the model's own. A missing member reads here as a shared null, and a found one is a reference
// into `payload`, which must outlive it.
const Json& answer_member(const Json& payload, std::string_view key) {
  static const Json absent;
  const Json* v = find_member(payload, key);
  return v ? *v : absent;
}

// A text field: a false-like value gives `fallback`, any other its text
// form; trimmed, lower-cased when asked, then cut to `max_chars` code points.
std::string answer_text(const Json& payload, std::string_view key, bool lower, std::size_t max_chars = 0,
                        std::string_view fallback = "") {
  const Json& v = answer_member(payload, key);
  // The type is not checked: a number or another set value is turned into text, and the word
  // checks later decide whether it is acceptable.
  const std::string raw = value::truthy(v) ? value::to_text(v) : std::string(fallback);
  std::string text(value::strip(raw));
  if (lower) text = value::to_lower(text);
  // Cut after trimming, so leading blanks don't use up the limit. A limit of 0 means no cut.
  if (max_chars > 0) text = value::cp_slice(text, 0, static_cast<std::ptrdiff_t>(max_chars));
  return text;
}

// A list field: each element's text form, trimmed and cut, blanks dropped;
// anything but a list gives none.
std::vector<std::string> answer_texts(const Json& payload, std::string_view key, std::size_t max_chars) {
  std::vector<std::string> out;
  const Json& v = answer_member(payload, key);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    const std::string text = value::to_text(item);
    // `trimmed` points into `text`, so the string has to stay a named local until the slice is
    // made.
    const std::string_view trimmed = value::strip(text);
    if (!trimmed.empty()) out.push_back(value::cp_slice(trimmed, 0, static_cast<std::ptrdiff_t>(max_chars)));
  }
  return out;
}

// A number field clamped to 0..1; NaN (and anything that reads as no
// number) gives `fallback` first.
double answer_share(const Json& payload, std::string_view key, double fallback) {
  double number = _coerce_float(answer_member(payload, key), fallback);
  // Without this step NaN would come out of the min and max below as 1.0, because comparisons with
  // NaN are false. A confidence of "nan" would then read as full confidence.
  if (std::isnan(number)) number = fallback;
  // Out-of-range numbers are clamped, not rejected: 1.7 gives 1 and -0.2 gives 0.
  return std::max(0.0, std::min(1.0, number));
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// Leaves the other members at the defaults of AIModelVote.
AIModelVote rejected(std::string_view model, std::string_view code) {
  AIModelVote vote;
  vote.model = std::string(model);
  vote.error = std::string(code);
  return vote;
}

std::string or_unknown(std::string text) { return text.empty() ? std::string("unknown") : text; }

}  // namespace

// Words outside those tested here fall through to "allow", so the caller must check the dimensions
// first. The web verdict counts only when verification is required.
std::string _derive_audit_action(std::string_view contract_mapping, std::string_view data_sufficiency,
                                 std::string_view market_alignment, std::string_view execution_quality,
                                 std::string_view evidence_quality, std::string_view risk_level,
                                 std::string_view web_verification_verdict, bool require_web_verification) {
  // Tested before the milder group, so one failing dimension outweighs good ones: a "fail" in the
  // contract mapping skips the trade even with "high" evidence.
  if (contract_mapping == "fail" || data_sufficiency == "insufficient" || market_alignment == "contradict" ||
      execution_quality == "fail" || risk_level == "critical" ||
      (require_web_verification && web_verification_verdict == "contradict"))
    return "skip";
  // Low evidence quality reduces the size but doesn't skip by itself. A "medium" risk level is
  // already enough to reduce.
  if (contract_mapping == "caution" || data_sufficiency == "limited" || market_alignment == "mixed" ||
      execution_quality == "caution" || evidence_quality == "low" || risk_level == "high" ||
      risk_level == "medium" || (require_web_verification && web_verification_verdict == "unclear"))
    return "reduce_size";
  return "allow";
}

// The order of the checks is part of the result, as an answer with several faults reports only the
// first one's code.
AIModelVote validate_model_payload(std::string_view model, const Json& payload, bool require_web_verification,
                                   bool require_audit_dimensions) {
  if (!payload.is_object()) return rejected(model, "invalid_json_shape");
  const Json& unprovided = answer_member(payload, "used_unprovided_facts");
  if (unprovided.is_boolean() && unprovided.get<bool>()) return rejected(model, "used_unprovided_facts");

  const std::string recommendation = answer_text(payload, "action", true);
  if (std::find(AI_ACTIONS.begin(), AI_ACTIONS.end(), recommendation) == AI_ACTIONS.end())
    return rejected(model, "invalid_action");

  // The fallbacks differ: a missing confidence counts as 0, while a missing multiplier counts as
  // 1.0, that is, no reduction requested.
  double confidence = answer_share(payload, "confidence", 0.0);
  std::vector<std::string> flags = answer_texts(payload, "risk_flags", 80);
  const double requested_multiplier = answer_share(payload, "position_size_multiplier", 1.0);
  const std::string reason = answer_text(payload, "reason", false, 600);
  const std::string risk_level = answer_text(payload, "risk_level", true, 40, "unknown");
  const std::string contract_mapping = answer_text(payload, "contract_mapping", true);
  const std::string data_sufficiency = answer_text(payload, "data_sufficiency", true);
  const std::string market_alignment = answer_text(payload, "market_alignment", true);
  const std::string execution_quality = answer_text(payload, "execution_quality", true);
  const std::string evidence_quality = answer_text(payload, "evidence_quality", true);

  // All five or nothing: a single empty dimension makes the set count as absent, and the model's
  // own action is then used.
  const bool dimensions_present = !contract_mapping.empty() && !data_sufficiency.empty() &&
                                  !market_alignment.empty() && !execution_quality.empty() &&
                                  !evidence_quality.empty();
  if (require_audit_dimensions && !dimensions_present) return rejected(model, "missing_audit_dimensions");
  // Comes after the test for missing ones, so an empty dimension gets its own code when the set is
  // required.
  if (dimensions_present &&
      (!one_of(contract_mapping, {"pass", "caution", "fail"}) ||
       !one_of(data_sufficiency, {"sufficient", "limited", "insufficient"}) ||
       !one_of(market_alignment, {"support", "mixed", "contradict"}) ||
       !one_of(execution_quality, {"pass", "caution", "fail"}) ||
       !one_of(evidence_quality, {"high", "medium", "low"})))
    return rejected(model, "invalid_audit_dimensions");

  const std::string verdict = answer_text(payload, "web_verification_verdict", true, 30);
  const std::string summary = answer_text(payload, "web_verification_summary", false, 1200);
  std::vector<std::string> sources = answer_texts(payload, "web_verification_sources", 300);
  // Classifies the full list, before it is shortened for the vote.
  const SourceMix source_mix = _classify_source_mix(Json(sources));
  // Reason and summary are joined so that the contradiction test sees a conflict in either text.
  std::string combined = reason;
  if (!summary.empty()) combined += (combined.empty() ? "" : " ") + summary;
  combined = std::string(value::strip(combined));

  if (require_web_verification) {
    if (!one_of(verdict, {"support", "unclear", "contradict"}))
      return rejected(model, "missing_web_verification_verdict");
    // Emptiness is tested before the wording, because the anchor test would also fail an empty
    // summary and report a less exact code.
    if (summary.empty()) return rejected(model, "missing_web_verification_summary");
    if (sources.empty()) return rejected(model, "missing_web_verification_sources");
    if (_web_verification_summary_missing_market_anchor(summary))
      return rejected(model, "web_verification_missing_market_anchor");
    if (_web_verification_summary_missing_outside_evidence_delta(summary))
      return rejected(model, "web_verification_missing_outside_delta");
    if (_web_verification_relies_on_strategic_convenience_narrative(summary))
      return rejected(model, "web_verification_strategic_convenience_narrative");
    // A firm verdict needs at least one source outside betting. An "unclear" one resting on
    // betting sources alone is let through below with a flag.
    if ((verdict == "support" || verdict == "contradict") && !source_mix.has_non_betting)
      return rejected(model, "web_verification_betting_only_sources");
    if (verdict == "unclear" && source_mix.betting_only) flags.emplace_back("betting_only_unclear");
    // Needed only without dimensions. With them, a "contradict" verdict already makes the derived
    // action "skip", so "allow" cannot survive.
    if (!dimensions_present && recommendation == "allow" && verdict == "contradict")
      return rejected(model, "allow_verdict_conflict");
    if (verdict == "support" && _signals_explicit_bet_contradiction(combined))
      return rejected(model, "support_text_conflict");
  }
  // Applies with or without web verification, and to the reason alone, so a good summary doesn't
  // make up for an empty phrase here.
  if (_has_low_signal_context_reason(reason)) return rejected(model, "low_signal_context_reason");
  if (_has_low_signal_size_reason(reason)) return rejected(model, "low_signal_size_reason");

  // The derived action overrides the recommendation: a model that says "allow" with risk level
  // "medium" ends up with "reduce_size".
  const std::string action =
      dimensions_present ? _derive_audit_action(contract_mapping, data_sufficiency, market_alignment,
                                                execution_quality, evidence_quality, risk_level, verdict,
                                                require_web_verification)
                         : recommendation;
  // Looks at the final action, so text that argues against the bet is accepted once the dimensions
  // have led to a smaller size or a skip.
  if (action == "allow" && _signals_explicit_bet_contradiction(combined))
    return rejected(model, "allow_text_conflict");
  if (require_web_verification && source_mix.betting_dominant && source_mix.has_non_betting) {
    // Lowers the confidence by 15 percent when betting sources dominate but others are present:
    // 0.8 becomes 0.68.
    confidence = value::round_half_even(confidence * 0.85, 4);
    flags.emplace_back("betting_sources_dominant");
  }

  AIModelVote vote;
  vote.model = std::string(model);
  vote.action = action;
  vote.confidence = confidence;
  // Kept beside the final action, so a difference between the two stays visible.
  vote.model_recommendation = recommendation;
  vote.risk_level = risk_level;
  // The cap covers the model's flags and those added above together; the earliest are kept.
  if (flags.size() > detail::MAX_VOTE_FLAGS) flags.resize(detail::MAX_VOTE_FLAGS);
  vote.risk_flags = std::move(flags);
  // The requested multiplier matters only for a reduced size and must lie strictly between 0 and
  // 1. A request of 0.3 is kept, while 0, 1 or a missing value gives 0.5, since neither end would
  // be a reduction.
  if (action == "skip")
    vote.position_size_multiplier = 0.0;
  else if (action == "allow")
    vote.position_size_multiplier = 1.0;
  else
    vote.position_size_multiplier =
        requested_multiplier > 0.0 && requested_multiplier < 1.0 ? requested_multiplier : 0.5;
  vote.reason = reason;
  vote.valid = true;
  vote.web_verification_verdict = verdict;
  vote.web_verification_summary = summary;
  if (sources.size() > 8) sources.resize(8);
  vote.web_verification_sources = std::move(sources);
  // Reached with empty texts only when the dimensions are not required; "unknown" then marks each
  // gap.
  vote.contract_mapping = or_unknown(contract_mapping);
  vote.data_sufficiency = or_unknown(data_sufficiency);
  vote.market_alignment = or_unknown(market_alignment);
  vote.execution_quality = or_unknown(execution_quality);
  vote.evidence_quality = or_unknown(evidence_quality);
  return vote;
}

}  // namespace quillmoor::app::ai_confluence
