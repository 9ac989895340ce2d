// Model vote: which blocks the reviewer prompts carry and how they are joined.
// The prose of the blocks is ours and not asserted; headings, the answer
// contract, the example, the retry and corrective instructions are exact.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

// The three headings are alternatives. The data-rules test searches a prompt for all of them and
// expects exactly the one its case names, so their wording must stay distinct enough that none is
// found inside another.
constexpr std::string_view STRICT_HEADING = "DATA RULES (STRICT SNAPSHOT ONLY):";
constexpr std::string_view WEB_HEADING = "DATA RULES (WEB VERIFICATION MODE):";
constexpr std::string_view NATIVE_HEADING = "DATA RULES (NATIVE INTERNET CHECK MODE):";

// Contract and example form one string because the base prompt is compared with it byte for byte,
// down to indentation and the blank line between them. There is no newline after the last brace,
// and adding one here would fail the suffix check. The example carries three web_verification
// fields that the contract above it does not list, and it is expected with web search on and off
// alike.
constexpr std::string_view CONTRACT_AND_EXAMPLE =
    "Return strict JSON only:\n"
    "{\n"
    "  \"action\": \"allow\" | \"reduce_size\" | \"skip\",\n"
    "  \"contract_mapping\": \"pass\" | \"caution\" | \"fail\",\n"
    "  \"data_sufficiency\": \"sufficient\" | \"limited\" | \"insufficient\",\n"
    "  \"market_alignment\": \"support\" | \"mixed\" | \"contradict\",\n"
    "  \"execution_quality\": \"pass\" | \"caution\" | \"fail\",\n"
    "  \"evidence_quality\": \"high\" | \"medium\" | \"low\",\n"
    "  \"confidence\": float,\n"
    "  \"risk_level\": \"low\" | \"medium\" | \"high\" | \"critical\",\n"
    "  \"risk_flags\": list[str],\n"
    "  \"position_size_multiplier\": float,\n"
    "  \"reason\": \"short concise explanation (max 100 chars)\",\n"
    "  \"used_unprovided_facts\": false\n"
    "}\n"
    "\n"
    "EXAMPLE SHAPE:\n"
    "{\n"
    "  \"action\": \"reduce_size\",\n"
    "  \"contract_mapping\": \"pass\",\n"
    "  \"data_sufficiency\": \"limited\",\n"
    "  \"market_alignment\": \"mixed\",\n"
    "  \"execution_quality\": \"caution\",\n"
    "  \"evidence_quality\": \"medium\",\n"
    "  \"confidence\": 0.62,\n"
    "  \"risk_level\": \"medium\",\n"
    "  \"risk_flags\": [\"mixed_web_evidence\", \"thin_edge\"],\n"
    "  \"position_size_multiplier\": 0.5,\n"
    "  \"reason\": \"Razezozide leans yes, but outside evidence is mixed.\",\n"
    "  \"used_unprovided_facts\": false,\n"
    "  \"web_verification_verdict\": \"unclear\",\n"
    "  \"web_verification_summary\": \"Razezozide pricing leans toward the bought outcome, and outside previews add "
    "only mixed evidence beyond the built-in context description.\",\n"
    "  \"web_verification_sources\": [\"source-a\", \"source-b\"]\n"
    "}";

// A match needs a newline on both sides, so text that merely contains the line within a longer one
// does not count. The very first line of a text cannot match, nor can a last line that has no
// newline after it.
bool has_line(std::string_view text, std::string_view line) {
  const std::string whole = "\n" + std::string(line) + "\n";
  return text.find(whole) != std::string_view::npos;
}

// The line breaks directly before `marker`, and the character before them.
std::pair<int, char> breaks_before(std::string_view text, std::string_view marker) {
  // Only the first occurrence is examined. For "a\n\nX" and marker "X" the result is {2, 'a'}. A
  // missing marker, or one at the very start, gives -1, which no expected count equals.
  auto at = text.find(marker);
  if (at == std::string_view::npos || at == 0) return {-1, '\0'};
  int breaks = 0;
  while (at > 0 && text[at - 1] == '\n') {
    ++breaks;
    --at;
  }
  // If the breaks reach back to the start of the text there is no character before them, and '\0'
  // stands in for it.
  return {breaks, at > 0 ? text[at - 1] : '\0'};
}

TEST(ReviewerPrompts, BasePromptSectionsInOrderAndExactContract) {
  // The order of this list is part of the check, since each entry is searched for only after the
  // end of the one before it. Some entries are whole rule lines rather than headings, which pins
  // their exact wording as well.
  const std::vector<std::string_view> headings = {
      "You are a conservative Risk Officer and Trade Auditor for a Razezozide trading bot.",
      "PRIMARY OBJECTIVE:",
      "BOT CONTEXT:",
      "- The market-order minimum is $1 notional.",
      "CRITICAL \u2014 OUTCOME INTERPRETATION:",
      "EVALUATION PRIORITIES:",
      "1. Razezozide Context Quality",
      "RAZEZOZIDE SYNTHESIS FIRST:",
      "2. Execution Quality",
      "3. Market Mapping Integrity",
      "4. Source Quality",
      "5. Trend Metadata",
      "6. Risk Control",
      "7. Required Context Readout",
      "CRITICAL GUARDRAILS:",
      "- Do not invent missing facts.",
      "DECISION RULES:",
      "- allow: only if the snapshot is internally coherent and execution/risk conditions are acceptable.",
      "- reduce_size: use when the trade may be valid but confidence or execution quality is weaker.",
      "- skip: use when the trade is unsupported, inconsistent, stale, risky, or poorly executable.",
      "POSITION SIZE MULTIPLIER RULES:",
      "- If action = allow, position_size_multiplier should usually be 1.0.",
      "- If action = reduce_size, position_size_multiplier must be > 0.0 and < 1.0.",
      "- If action = skip, position_size_multiplier must be 0.0.",
      "REASON RULES:",
      "FIELD DEFINITIONS:",
      "Return strict JSON only:",
      "EXAMPLE SHAPE:",
  };
  // Both settings must satisfy the same list, so nothing in it may depend on web search.
  for (bool web : {false, true}) {
    SCOPED_TRACE(web ? "web search on" : "web search off");
    const std::string base = build_base_system_prompt(web);
    EXPECT_TRUE(base.starts_with(std::string(headings.front()) + "\n\n"));
    std::size_t from = 0;
    for (auto heading : headings) {
      SCOPED_TRACE(std::string(heading));
      // The opening sentence has no newline before it, so has_line would reject it. The
      // starts_with check above covers it instead.
      if (heading != headings.front()) {
        EXPECT_TRUE(has_line(base, heading));
      }
      const auto at = base.find(heading, from);
      // This has to be an assertion that stops the test: carrying on with npos would make the next
      // start position wrap around to a small number and let later headings match out of order.
      ASSERT_NE(at, std::string::npos);
      from = at + heading.size();
    }
    // The example's closing brace ends the base prompt.
    EXPECT_TRUE(base.ends_with("\n\n" + std::string(CONTRACT_AND_EXAMPLE)));
    // One blank line before every heading of the closing rules.
    for (auto heading : {"DECISION RULES:", "POSITION SIZE MULTIPLIER RULES:", "REASON RULES:", "FIELD DEFINITIONS:",
                         "Return strict JSON only:", "EXAMPLE SHAPE:", "CRITICAL GUARDRAILS:"})
      EXPECT_EQ(breaks_before(base, heading).first, 2) << heading;
    // The guardrails run on without a blank line from the data boundary to the rules.
    const auto guardrails = base.substr(base.find("CRITICAL GUARDRAILS:\n"));
    // Equal positions mean that the first blank line after the guardrails heading is the one just
    // before the decision rules. A blank line slipped in after the data boundary would make the
    // left side smaller.
    EXPECT_EQ(guardrails.find("\n\n"), guardrails.find("\n\nDECISION RULES:"));
  }
  // Only the data boundary tells the two apart.
  const std::string off = build_base_system_prompt(false), on = build_base_system_prompt(true);
  // The prompts are compared in two parts: everything up to and including the guardrails heading,
  // and everything from the "Do not invent" line onward. With both parts equal and the whole
  // unequal, the difference must lie between them.
  EXPECT_NE(off, on);
  const auto guide_end = off.find("CRITICAL GUARDRAILS:\n") + std::string_view("CRITICAL GUARDRAILS:\n").size();
  // One offset serves both strings because the compared prefix has the same length in each.
  EXPECT_EQ(off.substr(0, guide_end), on.substr(0, guide_end));
  const auto rules_from = off.find("- Do not invent missing facts.");
  // Each string looks up its own offset here, since the differing text in between may vary in
  // length.
  EXPECT_EQ(off.substr(rules_from), on.substr(on.find("- Do not invent missing facts.")));
  // Calling without an argument must mean web search off.
  EXPECT_EQ(build_base_system_prompt(), off);
}

TEST(ReviewerPrompts, DataRulesBlockByWebSearchAndMode) {
  struct Case {
    bool web;
    const char* mode;
    std::string_view heading;
  };
  // The web flag outranks the mode: with it off, even "native" gets the strict block. With it on,
  // only "native" gets its own block, while "snapshot_only" and "tool" share the web one.
  const Case cases[] = {
      {false, "snapshot_only", STRICT_HEADING}, {false, "tool", STRICT_HEADING}, {false, "native", STRICT_HEADING},
      {true, "snapshot_only", WEB_HEADING},     {true, "tool", WEB_HEADING},     {true, "native", NATIVE_HEADING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.web ? "on/" : "off/") + c.mode);
    const std::string prompt = build_system_prompt("openai/gpt-4o", 0, c.web, c.mode);
    // Base prompt for the same setting, one blank line, then the block.
    ASSERT_TRUE(prompt.starts_with(build_base_system_prompt(c.web) + "\n\n" + std::string(c.heading) + "\n"));
    // Besides finding the expected heading, this shows that the other two are absent, so a prompt
    // cannot carry two conflicting sets of data rules.
    for (auto heading : {STRICT_HEADING, WEB_HEADING, NATIVE_HEADING})
      EXPECT_EQ(prompt.find(heading) != std::string::npos, heading == c.heading) << heading;
    // The view points into prompt, which has to stay alive and unchanged while block is used. It
    // runs from the heading to the end of the prompt, so the ends_with checks below also show that
    // nothing follows the block.
    const auto block = std::string_view(prompt).substr(prompt.find(c.heading));
    if (c.heading == STRICT_HEADING) {
      EXPECT_NE(block.find("If the snapshot is insufficient, choose 'skip'."), std::string_view::npos);
      // The strict block ends without a newline, whereas the web and native blocks end with
      // exactly one. That difference explains the blank-line counts in the retry test.
      EXPECT_TRUE(block.ends_with("Do not trade on speculation."));
    } else {
      EXPECT_TRUE(block.ends_with("\n"));
      EXPECT_FALSE(block.ends_with("\n\n"));
      EXPECT_NE(block.find("\nThe real decision is simple: should the bot copy the bought side now, reduce it, or "
                           "pass?\n"),
                std::string_view::npos);
      const bool native = c.heading == NATIVE_HEADING;
      // The capabilities sentence belongs to the plain web block alone, and the two checks after
      // it expect the opposite for the native lines. Comparing against the flag tests presence in
      // one mode and absence in the other.
      EXPECT_EQ(block.find("You have web search capabilities.") != std::string_view::npos, !native);
      EXPECT_EQ(has_line(block, "- Perform a real internet check before deciding."), native);
      EXPECT_EQ(has_line(block, "- A snapshot-only answer is not sufficient in this mode."), native);
    }
  }
  // Leaving out the last two arguments must give the snapshot-only prompt with web search off.
  EXPECT_EQ(build_system_prompt("m", 0), build_system_prompt("m", 0, false, "snapshot_only"));
}

TEST(ReviewerPrompts, RetryInstructionFollowsTheBlockWithItsBlankLines) {
  const std::string retry =
      "RETRY INSTRUCTION:\n"
      "Your previous response was empty or invalid. Return exactly one JSON object only.\n"
      "Do not include markdown fences, prose, bullets, or explanation outside the JSON object.\n"
      "Every required field must be present.";
  struct Case {
    bool web;
    const char* mode;
    // The count is the block's own trailing newline plus the two that join the retry text: 0 + 2 =
    // 2 after the strict block, 1 + 2 = 3 after a web or native block.
    int breaks;
  };
  for (const Case& c : {Case{false, "snapshot_only", 2}, Case{false, "native", 2}, Case{true, "tool", 3},
                        Case{true, "native", 3}, Case{true, "snapshot_only", 3}}) {
    SCOPED_TRACE(std::string(c.web ? "on/" : "off/") + c.mode);
    const std::string prompt = build_retry_system_prompt("m", 1, c.web, c.mode);
    const std::string system = build_system_prompt("m", 1, c.web, c.mode);
    // The prefix must hold before system.size() is used as an offset into prompt, hence the
    // assertion that ends the test on failure.
    ASSERT_TRUE(prompt.starts_with(system));
    EXPECT_EQ(prompt.substr(system.size()), "\n\n" + retry);
    EXPECT_EQ(breaks_before(prompt, "RETRY INSTRUCTION:").first, c.breaks);
  }
}

TEST(ReviewerPrompts, CorrectiveInstructionPicksTheLineForTheError) {
  // The head ends with a newline so that an error-specific bullet, or the tail when there is none,
  // continues directly on the next line.
  const std::string head =
      "RETRY INSTRUCTION:\n"
      "Your previous response did not satisfy the web-verification contract.\n"
      "Fix the JSON and return exactly one corrected JSON object.\n"
      "In web_verification_summary you must:\n"
      "- explicitly state what Razezozide implies now using price/odds/implied probability language\n"
      "- explicitly state whether outside evidence adds anything beyond snapshot.event.context_description\n"
      "- avoid relying only on strategic convenience, mutual benefit, or 'good for all sides' narrative logic\n"
      "- keep the explanation evidence-based and tied to the exact bought outcome\n";
  const std::string tail =
      "Return exactly one JSON object only.\n"
      "Do not include markdown fences, prose, bullets, or explanation outside the JSON object.";
  // Missing and invalid audit dimensions share this one bullet, so it is written once for both
  // cases.
  const std::string audit = "- include every structured audit dimension using exactly one of its documented enum values";
  struct Case {
    const char* error;
    // An empty line means that the error adds no bullet and the tail follows the head directly.
    std::string line;
  };
  // The last four rows cover errors that get no bullet: two named ones, a known code in capitals,
  // which shows that matching is case-sensitive, and the empty string.
  const Case cases[] = {
      {"missing_web_verification_verdict", "- include web_verification_verdict as support, contradict, or unclear"},
      {"missing_web_verification_summary", "- include a non-empty web_verification_summary"},
      {"missing_web_verification_sources", "- include web_verification_sources with the actual sources used"},
      {"web_verification_missing_market_anchor",
       "- mention Razezozide price, odds, or implied probability explicitly in web_verification_summary"},
      {"web_verification_missing_outside_delta",
       "- state clearly what outside evidence adds beyond the built-in context description"},
      {"web_verification_strategic_convenience_narrative",
       "- do not use strategic-convenience logic alone; add independent market or outside-evidence support"},
      {"missing_grounded_web_evidence",
       "- you must actually use grounded web search and base the answer on returned source evidence, not on "
       "unsupported narrative"},
      {"missing_audit_dimensions", audit},
      {"invalid_audit_dimensions", audit},
      {"web_verification_betting_only_sources", ""},
      {"allow_verdict_conflict", ""},
      {"MISSING_GROUNDED_WEB_EVIDENCE", ""},
      {"", ""},
  };
  for (const char* mode : {"snapshot_only", "tool", "native"}) {
    // The corrective builder takes no web flag, so its prompt is compared with the system prompt
    // built with web search on, whatever the mode.
    const std::string system = build_system_prompt("m", 0, true, mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + "/" + c.error);
      const std::string prompt = build_web_verification_retry_system_prompt("m", 0, mode, c.error);
      ASSERT_TRUE(prompt.starts_with(system));
      // The newline is added together with the bullet, so a case without one leaves no blank line
      // between head and tail.
      EXPECT_EQ(prompt.substr(system.size()), "\n\n" + head + (c.line.empty() ? "" : c.line + "\n") + tail);
    }
  }
  // The corrective prompt always rests on the web data boundary and a web block.
  EXPECT_TRUE(build_web_verification_retry_system_prompt("m", 0, "snapshot_only", "x")
                  .starts_with(build_base_system_prompt(true) + "\n\n" + std::string(WEB_HEADING)));
}

// Model and slot are varied together in each comparison, across the web settings and modes, so a
// prompt that began to depend on either would differ here. The corrective builder is run with an
// error that does add a bullet.
TEST(ReviewerPrompts, ModelAndSlotNeverChangeTheText) {
  for (bool web : {false, true})
    for (const char* mode : {"snapshot_only", "tool", "native"}) {
      SCOPED_TRACE(std::string(web ? "on/" : "off/") + mode);
      EXPECT_EQ(build_system_prompt("openai/gpt-4o", 0, web, mode), build_system_prompt("perplexity/sonar", 4, web, mode));
      EXPECT_EQ(build_retry_system_prompt("a", 0, web, mode), build_retry_system_prompt("b", 3, web, mode));
      EXPECT_EQ(build_web_verification_retry_system_prompt("a", 0, mode, "missing_grounded_web_evidence"),
                build_web_verification_retry_system_prompt("b", 2, mode, "missing_grounded_web_evidence"));
    }
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
