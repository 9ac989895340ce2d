// BaseStrategy: market tags from a slug, and the tag blacklist.
#include <array>
#include <set>
#include <string>

#include "app/config.hpp"
#include "app/service_interfaces.hpp"
#include "app/strategies/base.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;

namespace {

// Derives a market's tags from its slug and description, and tells whether a market's tags are
// excluded. The derivation starts with "sports" and adds the tags of at most one rule, found by
// plain substring search. The blacklist is built anew at each call from the runtime configuration
// or the settings, then ids and labels are both looked up in it. Entries and tags go through the
// same key function, so the number 7 and the text "7" are equal.
struct TagRule {
  std::vector<std::string_view> keywords;
  std::vector<std::string_view> tags;
};

// Tested in this order; the first rule with a keyword in the text adds its tags.
const std::array<TagRule, 8>& tag_rules() {
  static const std::array<TagRule, 8> rules = {{
      {{"premier-league", "epl", "football", "soccer"}, {"soccer", "epl"}},
      {{"nba", "basketball"}, {"basketball"}},
      {{"nfl", "football-american"}, {"american-football"}},
      {{"mlb", "baseball"}, {"baseball"}},
      {{"tennis"}, {"tennis"}},
      {{"ufc", "mma"}, {"mma"}},
      {{"election", "president", "democrat", "republican", "trump", "biden"}, {"politics", "us-politics"}},
      {{"bitcoin", "ethereum", "crypto", "btc", "eth"}, {"crypto", "finance"}},
  }};
  return rules;
}

// A tag or blacklist entry as compared: its text, trimmed, lower-cased.
std::string tag_key(const Json& v) { return value::to_lower(value::strip(value::to_text(v))); }

// A list that is null or no array matches nothing.
bool any_listed(const Json& tags, const std::set<std::string>& excluded) {
  if (!tags.is_array()) return false;
  for (const auto& tag : tags)
    if (excluded.count(tag_key(tag))) return true;
  return false;
}

}  // namespace

std::vector<std::string> BaseStrategy::_derive_tags(std::string_view market_slug,
                                                    std::string_view context_description) {
  std::vector<std::string> tags = {"sports"};
  // The blank keeps a keyword from forming across the join, as "ten" and "nis" would.
  const std::string text = value::to_lower(market_slug) + " " + value::to_lower(context_description);
  for (const auto& rule : tag_rules()) {
    bool matched = false;
    for (std::string_view keyword : rule.keywords) matched = matched || text.find(keyword) != std::string::npos;
    if (!matched) continue;
    for (std::string_view tag : rule.tags) tags.emplace_back(tag);
    break;
  }
  return tags;
}

bool BaseStrategy::_is_blacklisted(const Json& tag_ids, const Json& tag_labels) const {
  const Json config = service.get_runtime_config();
  auto configured = config.find("exclude_tag_ids");
  // A key that is present and not null wins even as an empty list, which thus switches off the
  // setting's entries.
  const Json blacklist = configured != config.end() && !configured->is_null()
                             ? *configured
                             : settings.get("exclude_tag_ids").value_or(Json::array());
  std::set<std::string> excluded;
  if (blacklist.is_array())
    for (const auto& entry : blacklist)
      if (std::string key = tag_key(entry); !key.empty()) excluded.insert(std::move(key));
  if (excluded.empty()) return false;
  return any_listed(tag_ids, excluded) || any_listed(tag_labels, excluded);
}

}  // namespace quillmoor::app::strategies
