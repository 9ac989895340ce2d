// Position lookup and entry-price helpers.
#include <gtest/gtest.h>

#include "app/service/test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;

// Checks the AlertService helpers that turn loose input into a position key, a share size, a
// position view, an outcome, a price cap or a market price. Each test runs a table of rows through
// one helper and prints the row's name or inputs on a mismatch. The fixture's tests first build a
// service with make_service(), while the market price test calls a static method and needs no
// fixture. Only the key test fills the store, which has to happen before its look-ups.
class Helpers : public service_testing::ServiceTest {};

TEST_F(Helpers, ResolvePositionKeyMatchesAnOutcomeNameRecordedUnderYesOrNo) {
  AlertService& s = make_service();
  // The arguments are Json and not strings, so that a record can carry a null outcome name, as the
  // straße one does.
  auto record = [](Json slug, Json outcome, Json name) {
    return Json{{"market_slug", std::move(slug)}, {"outcome", std::move(outcome)}, {"outcome_name", std::move(name)}};
  };
  // The entries are there to mislead a careless search: one value is no record, another slug also
  // has the name Trump and is stored before the right one, and the padded slug differs from its
  // key by a leading blank.
  store->set_all_managed_positions(Json{
      {"not-a-record:X", "text"},
      {"other:YES", record("other", "YES", "Trump")},
      {"election:YES", record("election", "YES", "Trump")},
      {"election:NO", record("election", "NO", "Harris")},
      {"election:HARRIS", record("election", "HARRIS", "Harris")},
      {"straße:STRASSE", record("straße", "straße", nullptr)},
      {"padded:YES", record(" padded", "YES", "Trump")},
  });
  // No election:TRUMP is stored, so the answer for Trump has to come from the record of slug
  // election that bears the name. Where no record fits, the expected key is the slug, a colon and
  // the outcome in upper case, as in election:BIDEN.
  struct Case {
    const char* slug;
    const char* outcome;
    const char* expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"election", "Trump", "election:YES"},      // the name, found under YES
      {"election", "trump", "election:YES"},      // in any case
      {"election", "YES", "election:YES"},        // the exact key at once
      {"election", "Harris", "election:HARRIS"},  // the exact key wins over a matching record
      {"election", "no", "election:NO"},
      {"election", "Biden", "election:BIDEN"},    // no match: the exact key, though nothing is stored
      {"election", " Trump", "election: TRUMP"},  // the outcome is not trimmed
      {"padded", "Trump", "padded:TRUMP"},        // slugs compare exactly
      {"straße", "Straße", "straße:STRASSE"},     // full case mapping
      {"straße", "STRASSE", "straße:STRASSE"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(s._resolve_position_key(c.slug, c.outcome), c.expected) << c.slug << c.outcome;

  // Among several matching records the first in stored order wins.
  store->set_all_managed_positions(Json{{"m:YES", record("m", "YES", "A")}, {"m:NO", record("m", "A", "B")}});
  // With no m:A stored both records match, m:YES by its name and m:NO by its outcome. m:YES is
  // stored first but sorts after m:NO, so the answer follows neither sorted keys nor a preference
  // for the outcome field.
  EXPECT_EQ(s._resolve_position_key("m", "a"), "m:YES");
}

// The size comes from the first usable key in a fixed order, so makerAmount 7 beats takerAmount 9
// although it is stored second. Zero and text that is no number let the search go on, and the
// result is rounded to six places: 12.3456789 gives 12.345679.
TEST_F(Helpers, ShareSizeFromTheOrderResponse) {
  AlertService& s = make_service();
  struct Case {
    const char* name;
    Json response;
    std::optional<double> expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"zero text, then a size", {{"size", "0"}, {"originalSize", "12.3456789"}}, 12.345679},
      {"text that is no number is skipped", {{"size", "abc"}, {"filledSize", 5}}, 5.0},
      {"empty", Json::object(), std::nullopt},
      {"negative", {{"size", -3}}, std::nullopt},
      {"key order, not member order", {{"takerAmount", 9}, {"makerAmount", 7}}, 7.0},
      {"matched amount", {{"size", nullptr}, {"matchedAmount", " 2.5 "}}, 2.5},
      {"a flag is no number", {{"size", true}}, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(s._extract_order_share_size(c.response), c.expected) << c.name;
  // An array is refused with an exception, whereas an empty object merely has no size, so a caller
  // must be ready for both outcomes.
  EXPECT_THROW(s._extract_order_share_size(Json::array()), std::invalid_argument);
}

// The expected to_win is size * (1 - average): 10 shares bought at 0.25 give 10 * 0.75 = 7.5.
TEST_F(Helpers, PositionViewWithWhatIsLeftToWin) {
  AlertService& s = make_service();
  // Only outcome, size and average vary, while the initial value stays 2.5. The row of 3 shares at
  // 1/3 therefore shows that to_win uses the average: 3 * 2/3 = 2.0, where 3 - 2.5 would give 0.5.
  auto position = [](std::string outcome, double size, double average) {
    return Position("0xw", size, average, 2.5, 3.0, 0.5, 20.0, 0.3, "Title", "slug", "17", "event", std::move(outcome),
                    "tok", "cond", false, false, "2025-01-31T00:00:00Z");
  };
  // Comparing the whole text also fixes the order of the members and the float form of whole
  // numbers, such as 10.0.
  EXPECT_EQ(dump_json(s._position_to_dict(position("Yes", 10, 0.25), "websocket")),
            R"({"title": "Title", "slug": "slug", "event_id": "17", "event_slug": "event", "outcome": "Yes", )"
            R"("size": 10.0, "avg_price": 0.25, "current_price": 0.3, "current_price_source": "websocket", )"
            R"("initial_value": 2.5, "current_value": 3.0, "cash_pnl": 0.5, "percent_pnl": 20.0, )"
            R"("end_date": "2025-01-31T00:00:00Z", "endDate": "2025-01-31T00:00:00Z", "to_win": 7.5})");
  // A size or average of zero and a negative size give 0.0, although the plain formula would make
  // 10 shares at average 0 worth 10. Results are rounded to six places: 0.1234567 * 0.5 =
  // 0.06172835 becomes 0.061728.
  struct Case {
    const char* outcome;
    double size;
    double average;
    double to_win;
  };
  // Each winning share pays 1 USD, whatever the outcome is called.
  // clang-format off
  const std::vector<Case> cases = {
      {"Yes", 10, 0.25, 7.5}, {"No", 10, 0.25, 7.5},   {"Trump", 10, 0.25, 7.5},
      {"Yes", 0, 0.25, 0.0},  {"Yes", 10, 0.0, 0.0},   {"No", -1, 0.5, 0.0},
      {"Yes", 3, 1.0 / 3.0, 2.0}, {"Yes", 0.1234567, 0.5, 0.061728},
  };
  // clang-format on
  for (const auto& c : cases)
    EXPECT_EQ(s._position_to_dict(position(c.outcome, c.size, c.average))["to_win"], c.to_win)
        << c.outcome << " " << c.size << " " << c.average;
  // Built without an end date and viewed without a price source, so these members read as null and
  // not as empty text.
  Position bare("0xw", 1, 0.5, 0, 0, 0, 0, 0, "", "", "", "", "YES", std::nullopt);
  Json view = s._position_to_dict(bare);
  EXPECT_TRUE(view["current_price_source"].is_null());
  EXPECT_TRUE(view["end_date"].is_null());
  EXPECT_TRUE(view["endDate"].is_null());
}

// Blanks are trimmed and case is raised, y and n become YES and NO, and other words such as draw
// pass through as outcomes of their own. Only text that is blank after trimming gives no outcome.
TEST_F(Helpers, ParseOutcome) {
  AlertService& s = make_service();
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {" y ", "YES"}, {"yes", "YES"}, {"n", "NO"},      {"No", "NO"},           {"", std::nullopt},
      {" \t ", std::nullopt}, {"draw", "DRAW"}, {" straße ", "STRASSE"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = s._parse_outcome(c.text);
    // Unwrapping into an optional string lets one comparison cover both presence and text, without
    // reading an empty result.
    EXPECT_EQ(got ? std::optional<std::string>(got->value()) : std::nullopt, c.expected) << c.text;
  }
}

// A cap above 1 is lowered to 1.0, and number text is accepted. Zero, negative, null and
// unreadable values mean no cap at all, not a cap of 0. The whale row carries both keys with
// different values, so reading the wrong key would give 0.2 instead of 0.7.
TEST_F(Helpers, PriceCapBySource) {
  AlertService& s = make_service();
  EXPECT_EQ(AlertService::_max_position_price_key_for_source("wallet-copy"), "copy_max_position_price");
  EXPECT_EQ(AlertService::_max_position_price_key_for_source("whale-trading"), "whale_max_position_price");
  struct Case {
    const char* name;
    const char* source;
    Json config;
    std::optional<double> expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"above 1", "wallet-copy", {{"copy_max_position_price", 1.5}}, 1.0},
      {"text", "wallet-copy", {{"copy_max_position_price", "0.8"}}, 0.8},
      {"whale", "whale-trading", {{"whale_max_position_price", 0.7}, {"copy_max_position_price", 0.2}}, 0.7},
      {"zero", "wallet-copy", {{"copy_max_position_price", 0}}, std::nullopt},
      {"negative", "wallet-copy", {{"copy_max_position_price", -0.5}}, std::nullopt},
      {"null", "wallet-copy", {{"copy_max_position_price", nullptr}}, std::nullopt},
      {"not a number", "wallet-copy", {{"copy_max_position_price", "high"}}, std::nullopt},
      {"missing", "wallet-copy", Json::object(), std::nullopt},
      {"no cap for manual", "manual", {{"copy_max_position_price", 0.5}}, std::nullopt},
      {"exact spelling", "Wallet-Copy", {{"copy_max_position_price", 0.5}}, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(s._max_position_price_for_source(c.source, c.config), c.expected) << c.name;
}

// The price is the one listed at the position of the matching name. The best ask steps in only
// where no price is listed there; a listed "n/a" gives none. For NO the ask is complemented,
// except that 0 and 1 pass through unchanged.
TEST(MarketPriceForOutcome, ListedPriceElseBestAsk) {
  auto market = [](std::vector<std::string> names, std::vector<std::string> prices, std::optional<double> best_ask) {
    MetaMarket m("slug", "question", std::move(names), {}, std::move(prices), false);
    m.best_ask = best_ask;
    return m;
  };
  const OutcomeSide yes = OutcomeSide::yes, no = OutcomeSide::no;
  struct Case {
    const char* name;
    MetaMarket market;
    OutcomeSide outcome;
    // When not blank, this name decides the listed price over the outcome: " no " with YES finds
    // 0.38. The complement still follows the outcome, so YES with the name No keeps the ask of
    // 0.7.
    std::optional<std::string> outcome_name;
    // Compared exactly, which is why the tables spell out 1.0 - 0.7: in doubles that differs
    // slightly from 0.3.
    std::optional<double> expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"NO listed", market({"Yes", "No"}, {"0.62", "0.38"}, 0.7), no, std::nullopt, 0.38},
      {"name with blanks", market({"Yes", "No"}, {"0.62", "0.38"}, 0.7), yes, " no ", 0.38},
      {"empty name: the outcome", market({"Yes", "No"}, {"0.62", "0.38"}, 0.7), yes, "", 0.62},
      {"shorter price list", market({"Yes", "No"}, {"0.62"}, 0.7), no, std::nullopt, 1.0 - 0.7},
      {"listed price not a number", market({"Yes", "No"}, {"0.62", "n/a"}, 0.7), no, std::nullopt, std::nullopt},
      {"named outcome", market({"Straße", "Road"}, {"0.4", "0.6"}, 0.9), OutcomeSide("STRASSE"), std::nullopt, 0.4},
      {"no lists, YES", market({}, {}, 0.7), yes, std::nullopt, 0.7},
      {"no lists, NO", market({}, {}, 0.7), no, std::nullopt, 1.0 - 0.7},
      {"best ask 0 for NO", market({}, {}, 0.0), no, std::nullopt, 0.0},
      {"best ask 1 for NO", market({}, {}, 1.0), no, std::nullopt, 1.0},
      {"no best ask", market({}, {}, std::nullopt), no, std::nullopt, std::nullopt},
      {"NO by name only takes no complement", market({}, {}, 0.7), yes, "No", 0.7},
  };
  // clang-format on
  for (const auto& c : cases)
    EXPECT_EQ(AlertService::_market_price_for_outcome(c.market, c.outcome, c.outcome_name), c.expected) << c.name;
}

}  // namespace
}  // namespace quillmoor::app
