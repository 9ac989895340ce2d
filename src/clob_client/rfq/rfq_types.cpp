// The request-for-quote match type's texts.
#include "clob_client/rfq/rfq_types.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client::rfq::rfq_types {

namespace {

// One table serves both directions, so a member and its text cannot disagree. A new member needs a
// row here and a larger array size.
constexpr std::array<std::pair<MatchType, std::string_view>, 3> MATCH_TYPE_TEXTS = {{
    {MatchType::COMPLEMENTARY, "COMPLEMENTARY"},
    {MatchType::MINT, "MINT"},
    {MatchType::MERGE, "MERGE"},
}};

}  // namespace

// The view refers to a string literal and stays valid for the whole program. The throw is reached
// for a value outside the table, such as a cast integer.
std::string_view to_string(MatchType type) {
  for (const auto& [member, text] : MATCH_TYPE_TEXTS)
    if (member == type) return text;
  throw std::invalid_argument("not a MatchType member");
}

MatchType match_type_from_text(std::string_view text) {
  for (const auto& [member, name] : MATCH_TYPE_TEXTS)
    if (name == text) return member;
  throw platform::ValueError(platform::value::quote_literal(text) + " is not a valid MatchType");
}

}  // namespace quillmoor::clob_client::rfq::rfq_types
