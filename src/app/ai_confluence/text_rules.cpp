// Model vote: reading an answer's numbers and the marker tests on its reason
// and web-verification summary.
#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;
using detail::contains_any;
using detail::working_text;

// Reads loosely typed numbers and decides by phrase lists whether an answer's wording says too
// little. Each test passes its text through working_text and then looks for list entries; most
// pair a list that raises suspicion or is required with one that clears it. The tests only report
// true or false, and the caller turns true into a rejection code. In this reader booleans count as
// 1 or 0, text is parsed, and whatever gives no number yields `default_value`.
double _coerce_float(const Json& v, double default_value) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (auto number = value::as_double(v)) return *number;
  if (v.is_string()) return value::parse_float(v.get_ref<const std::string&>()).value_or(default_value);
  return default_value;
}

namespace {

// Phrases that say only that the order is big enough. Such a reason is accepted once it also names
// a term from ABSORPTION_TERMS, which speak of how the book takes the order.
constexpr std::string_view SIZE_PHRASES[] = {"meets minimum", "minimum size", "min size", "minimum $1", "$1 meets minimum",
                               "$1 size meets minimum"};
constexpr std::string_view ABSORPTION_TERMS[] = {"spread", "liquidity", "slippage", "depth", "order book",
                                   "orderbook", "absorb", "execution", "best ask", "best bid"};
constexpr std::string_view CONTEXT_PHRASES[] = {"fresh context",     "context fresh",     "detailed context",
                                  "context detailed",  "coherent context",  "context coherent",
                                  "supports the trade", "supports this trade", "context supports"};
// One of these is enough to clear a context phrase, since the reason then names something
// concrete.
constexpr std::string_view EXPLANATORY_TERMS[] = {"because", "due to",    "about",     "mentions", "shows",     "indicates",
                                    "says",    "explains",  "specific",  "ceasefire", "talks",    "poll",
                                    "score",   "momentum",  "spread",    "liquidity", "slippage", "trend",
                                    "price change", "whale", "wallet",   "mapping"};
constexpr std::string_view MARKET_TERMS[] = {"razezozide", "market",   "price",     "pricing",   "odds",      "implied probability",
                               "probability", "best bid", "best ask", "spread",    "liquidity", "trend"};
constexpr std::string_view OUTSIDE_TERMS[] = {"outside evidence", "independent",        "reporting",         "news",
                                "analyst",          "analysts",           "preview",           "previews",
                                "bookmaker",        "bookmakers",         "source",            "sources",
                                "adds",             "beyond context",     "beyond the context", "compared with context",
                                "compared with razezozide context"};
// Phrases that argue from who would gain by an outcome. They count against a summary only when no
// entry of INDEPENDENT_EVIDENCE_TERMS appears beside them.
constexpr std::string_view CONVENIENCE_TERMS[] = {"mutually beneficial",  "suits both teams",       "secures advancement",
                                    "secure qualification", "qualification needs",    "both teams qualify",
                                    "avoid defeat",         "group qualification dynamics", "strategically beneficial",
                                    "good for both sides",  "both sides want",        "both parties want",
                                    "helps both sides",     "helps both parties",     "politically convenient",
                                    "market wants",         "everyone wants",         "strong incentive",
                                    "tactical incentive",   "convenient outcome",     "desirable outcome"};
constexpr std::string_view INDEPENDENT_EVIDENCE_TERMS[] = {"odds",     "pricing",  "price",     "implied probability", "market",
                                             "bookmaker", "bookmakers", "injury", "lineup",  "preview",
                                             "previews", "reporting", "news",     "analyst", "analysts"};

}  // namespace

bool _has_low_signal_size_reason(std::string_view reason) {
  const std::string text = working_text(reason);
  // "meets minimum size" is low signal, while "meets minimum size, spread is tight" is not. An
  // empty reason is not flagged.
  return !text.empty() && contains_any(text, SIZE_PHRASES) && !contains_any(text, ABSORPTION_TERMS);
}

bool _has_low_signal_context_reason(std::string_view reason) {
  const std::string text = working_text(reason);
  // All conditions must hold. The length is counted in code points of the working text, so 59 can
  // be flagged and 60 cannot; "fresh context" alone has 13 and is flagged.
  return !text.empty() && contains_any(text, CONTEXT_PHRASES) && !contains_any(text, EXPLANATORY_TERMS) &&
         value::cp_length(text) < 60;
}

bool _web_verification_summary_missing_market_anchor(std::string_view summary) {
  // An empty summary counts as missing the anchor, so callers wanting a separate code for it must
  // test for emptiness first.
  return !contains_any(working_text(summary), MARKET_TERMS);
}

bool _web_verification_summary_missing_outside_evidence_delta(std::string_view summary) {
  // Independent of the market test: a summary has to pass both, for example by naming "news" as
  // well as "price".
  return !contains_any(working_text(summary), OUTSIDE_TERMS);
}

bool _web_verification_relies_on_strategic_convenience_narrative(std::string_view summary) {
  // Unlike the two tests above, this one is false for a summary without any listed phrase.
  const std::string text = working_text(summary);
  return contains_any(text, CONVENIENCE_TERMS) && !contains_any(text, INDEPENDENT_EVIDENCE_TERMS);
}

}  // namespace quillmoor::app::ai_confluence
