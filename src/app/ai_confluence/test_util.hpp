#pragma once
// Model vote tests: the model answer that passes every check and the check
// of a vote's members, shared by the validation tests and the vote tests.
#include <gtest/gtest.h>

#include <string>

#include "app/ai_confluence/ai_confluence.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_confluence::testing {

// Passes every check with web verification and the audit dimensions
// required; the audit action is "allow".
inline constexpr const char* VALID_ANSWER = R"({
  "used_unprovided_facts": false,
  "action": "allow",
  "confidence": 0.8,
  "risk_level": "low",
  "risk_flags": ["thin_book"],
  "position_size_multiplier": 1.0,
  "reason": "Polls and recent reporting back the YES side at the current price.",
  "contract_mapping": "pass",
  "data_sufficiency": "sufficient",
  "market_alignment": "support",
  "execution_quality": "pass",
  "evidence_quality": "high",
  "web_verification_verdict": "support",
  "web_verification_summary": "Independent news reporting adds evidence beyond the market price.",
  "web_verification_sources": ["https://news.example/a", "https://agency.example/b"]
})";

// The valid answer with the members of `patch` set (a null member removes it).
inline Json answer(const std::string& patch = "{}") {
  Json payload = platform::value::parse_json(VALID_ANSWER);
  const Json members = platform::value::parse_json(patch);
  for (const auto& [key, value] : members.items()) {
    if (value.is_null())
      payload.erase(key);
    else
      payload[key] = value;
  }
  return payload;
}

// Expects each member of `expected` (a JSON object's text) in `dict`, equal.
inline void expect_members(const Json& dict, const std::string& expected) {
  const Json members = platform::value::parse_json(expected);
  for (const auto& [key, value] : members.items()) {
    ASSERT_TRUE(dict.contains(key)) << key;
    EXPECT_EQ(dict.at(key), value) << key;
  }
}

}  // namespace quillmoor::app::ai_confluence::testing
