#pragma once
// Test support: the market-entry block as one backtracking pattern, the form
// the parser's linear scan stands for. It rescans the text from every
// position: use it on short texts only.
#include <optional>
#include <string>
#include <string_view>

#include "app/models.hpp"
#include "app/parser.hpp"
#include "platform/value/regex.hpp"

namespace quillmoor::app::testing {

inline std::optional<MarketEntry> reference_market_entry(std::string_view text) {
  using platform::value::Regex;
  static const Regex re = [] {
    const std::string s = std::string("[") + platform::value::WS_CLASS + "]";
    const std::string host = Regex::escape(EXCHANGE_SITE_HOST);
    return Regex(".?" + s + "*(?P<question>.+?)" + s + "*\\(https?://" + host +
                     "/(?:event|market)/(?P<slug>[a-z0-9-]+)[^)]*\\)" + s + "*(?:\\r?\\n)+(?P<side>YES|NO)" + s +
                     "+(?P<price>[0-9]+)\\x{a2}",
                 {.caseless = true});
  }();
  auto m = re.search(text);
  if (!m) return std::nullopt;
  return MarketEntry{m->group(1), m->group(2), m->group(3), m->group(4)};
}

}  // namespace quillmoor::app::testing
