#pragma once
// Test support: the market-entry block as one backtracking pattern, the form
// the parser's linear scan stands for. It rescans the text from every
// position: use it on short texts only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models.hpp"
#include "app/parser.hpp"
#include "platform/value/regex.hpp"

namespace quillmoor::app::testing {

inline const platform::value::Regex& reference_market_entry_pattern() {
  using platform::value::Regex;
  static const Regex re = [] {
    const std::string s = std::string("[") + platform::value::WS_CLASS + "]";
    const std::string host = Regex::escape(EXCHANGE_SITE_HOST);
    return Regex(".?" + s + "*(?P<question>.+?)" + s + "*\\(https?://" + host +
                     "/(?:event|market)/(?P<slug>[a-z0-9-]+)[^)]*\\)" + s + "*(?:\\r?\\n)+(?P<side>YES|NO)" + s +
                     "+(?P<price>[0-9]+)\\x{a2}",
                 {.caseless = true});
  }();
  return re;
}

inline std::optional<MarketEntry> reference_market_entry(std::string_view text) {
  auto m = reference_market_entry_pattern().search(text);
  if (!m) return std::nullopt;
  return MarketEntry{m->group(1), m->group(2), m->group(3), m->group(4)};
}

// The reference's answer, or nothing when its search stopped at the pattern
// bounds: that counts as no match and so says nothing about the text.
inline std::optional<std::optional<MarketEntry>> reference_market_entry_if_decided(std::string_view text) {
  const std::uint64_t before = reference_market_entry_pattern().limit_hits();
  std::optional<MarketEntry> answer = reference_market_entry(text);
  if (reference_market_entry_pattern().limit_hits() != before) return std::nullopt;
  return answer;
}

}  // namespace quillmoor::app::testing
