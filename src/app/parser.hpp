#pragma once
// Turns the free text of one trade signal into a QuillmoorAlert. Two forms are
// read: the market-entry message (a question line with a link to the market's
// page, then a line "YES 45¢") and key/value words ("outcome: yes",
// "market: slug", "max price: 0.6", "usd: 25") anywhere in the text. Pure:
// no state, no log, no service.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/models.hpp"

namespace quillmoor::app {

inline constexpr const char* OUTCOME_PARSE_ERROR = "Could not parse outcome direction from alert text.";

// The alert read from `raw_text` (trimmed first). Throws
// std::invalid_argument(OUTCOME_PARSE_ERROR) when no outcome is found.
QuillmoorAlert parse_raw_alert(std::string_view raw_text, std::string_view source = "telegram");

// The key/value form of the trimmed text: outcome, market slug, question and
// maximum price. Throws like parse_raw_alert when no outcome is found.
std::tuple<OutcomeSide, std::optional<std::string>, std::optional<std::string>, std::optional<double>>
_parse_generic_fields(std::string_view text);

// The groups of a market-entry block as written (question untrimmed).
struct MarketEntry {
  std::string question, slug, side, price;
  bool operator==(const MarketEntry&) const = default;
};

// The leftmost market-entry block in the text, found in time linear in the
// text (see parser.cpp for the pattern it stands for). Open to tests.
std::optional<MarketEntry> _search_market_entry(std::string_view text);

// The first 16 lower-case hex digits of the SHA-256 of the text's bytes.
std::string _source_id(std::string_view text);

}  // namespace quillmoor::app
