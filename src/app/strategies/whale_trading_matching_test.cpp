// The whale strategy's readers and matching rules: a tracker entry against
// the bot's positions (held, local) and a whale's payloads (active), the
// leaderboard quality and the entry hydration builds.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/strategies/whale_trading_test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace whale_testing;
namespace value = platform::value;
using W = WhaleTradingStrategy;

// Each case builds one candidate and reads it twice, as a Position through _held_view and as a
// payload through _payload_view, so a difference between the two readers shows as held and active
// results that disagree. The local rule gets the same Position and can part from the other two
// only where both sides lack a slug.
TEST(WhaleMatching, TheThreeColumnsOverOneReader) {
  // The entry's token, condition, outcome and name; the slug the rule is
  // given; the candidate's token, condition, slug and outcome.
  struct Case {
    const char* name;
    // Json rather than text, so that a case can store null, which the reader turns into an empty
    // text that matches no token or condition.
    Json token, condition, outcome;
    std::string outcome_name, slug;
    std::string c_token, c_condition, c_slug, c_outcome;
    bool held, active, local;
  };
  // The first case passes on the token t1 alone, although the entry says YES and the candidate No.
  // With condition 0xc1 and slug rain on both sides but the outcome NO, the outcome fails first,
  // so neither the condition nor the slug can help. In the last case same_slug refuses an empty
  // slug, while the local rule compares the two empty slugs directly and finds them equal.
  const Case cases[] = {
      {"same token, other outcome", "t1", "0xc1", "YES", "Yes", "rain", "t1", "0xc1", "rain", "No", true, true, true},
      {"other token, same condition and outcome", "t1", "0xc1", "YES", "Yes", "rain", "t2", "0xc1", "x", "yes", true,
       true, true},
      {"same condition, the outcome name", nullptr, "0xc1", "YES", "Up", "rain", "", "0xc1", "x", "UP", true, true,
       true},
      {"same condition, other outcome, same slug", nullptr, "0xc1", "YES", "Yes", "rain", "", "0xc1", "rain", "NO",
       false, false, false},
      {"other condition, same slug and outcome", nullptr, "0xc1", "YES", "Yes", "rain", "", "0xc2", "rain", "Yes",
       true, true, true},
      {"same slug, other outcome", nullptr, nullptr, "YES", "Yes", "rain", "", "", "rain", "No", false, false, false},
      {"no outcome stored counts as YES", nullptr, nullptr, nullptr, "", "rain", "", "", "rain", "yes", true, true,
       true},
      {"full case mapping of the name", nullptr, nullptr, "YES", "stra\u00dfe", "rain", "", "", "rain", "STRASSE",
       true, true, true},
      {"nothing in common", "t1", "0xc1", "YES", "Yes", "rain", "t2", "0xc2", "snow", "YES", false, false, false},
      {"no slug on either side: only the local rule compares them", nullptr, nullptr, "YES", "Yes", "", "", "", "",
       "YES", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json entry = {{"token_id", c.token}, {"condition_id", c.condition}, {"outcome", c.outcome}};
    const W::TrackedView tracked = W::_tracked_view(entry, c.slug, c.outcome_name);
    // An empty column becomes an absent optional here and an empty text in the payload below; both
    // views must come out with the empty text.
    const Position position = held(c.c_slug, c.c_outcome, 5, c.c_token.empty() ? std::nullopt : std::optional(c.c_token),
                                   c.c_condition.empty() ? std::nullopt : std::optional(c.c_condition));
    const Json payload = {{"asset", c.c_token}, {"conditionId", c.c_condition}, {"slug", c.c_slug},
                          {"outcome", c.c_outcome}};
    EXPECT_EQ(W::_held_match(tracked, W::_held_view(position)), c.held);
    EXPECT_EQ(W::_active_match(tracked, W::_payload_view(payload)), c.active);
    EXPECT_EQ(W::_local_match(tracked, W::_held_view(position)), c.local);
  }
}

// The order of the keys decides, and an empty or null value falls through to the next one. A
// number counts as a token in its text form; a payload that is no object has no members and so no
// token.
TEST(WhaleMatching, PayloadTokenIsTheFirstNonEmptyOfItsThreeKeys) {
  EXPECT_EQ(W::_payload_view(Json{{"tokenId", ""}, {"clobTokenId", nullptr}, {"asset", "t9"}}).token, "t9");
  EXPECT_EQ(W::_payload_view(Json{{"tokenId", 123}, {"asset", "t9"}}).token, "123");
  EXPECT_EQ(W::_payload_view(Json{{"clobTokenId", "t2"}, {"asset", "t9"}}).token, "t2");
  EXPECT_EQ(W::_payload_view(Json::array()).token, "");
}

class WhaleLocalPosition : public WhaleTest {};

TEST_F(WhaleLocalPosition, FirstMatchWithTheTrackedEntryOrByTheKeyAlone) {
  TestWhale& w = make();
  // The lookup returns a pointer into this vector, so the checks compare addresses and the vector
  // has to outlive the result.
  const std::vector<Position> positions = {held("rain", "NO", 2), held("rain", "YES", 0), held("rain", "YES", 4),
                                           held("snow", "NO", 1, "t7")};
  // No entry: found by slug with the outcome name given; sizes not looked at.
  const Position* found = w._find_local_tracked_position(positions, "rain", "whale:rain", std::string("YES"));
  ASSERT_NE(found, nullptr);
  // With no entry the outcome defaults to YES, so index 0 with NO fails, and index 1 is returned
  // ahead of index 2, which would match as well.
  EXPECT_EQ(found, &positions[1]);
  EXPECT_EQ(w._find_local_tracked_position(positions, "fog", "whale:fog", std::string("YES")), nullptr);
  // With an entry: its token decides over slug and outcome.
  w._whale_positions.set("whale:snow", tracked("snow", WHALE_A, "YES", "Yes", "t7"));
  EXPECT_EQ(w._find_local_tracked_position(positions, "snow", "whale:snow", std::string("Yes")), &positions[3]);
}

// The neutral answer is three zeros, whether the lookup failed or the wallet has no row, and a row
// without figures reads the same; the result alone does not tell them apart.
TEST(WhaleQuality, LeaderboardAnswersReadAsTheWalletsQualityOrNeutral) {
  struct Case {
    const char* name;
    const char* answer;
    std::string wallet;
    std::optional<std::vector<double>> want;  // pnl, volume, efficiency; none: neutral
  };
  // 50 / 1000 gives 0.05 and -20 / 400 gives -0.05, while a volume of 0 keeps the pnl of 50 and
  // sets the ratio to 0 instead of dividing. 1e308 / 1e-308 overflows to infinity and falls back
  // to neutral although both figures are finite. The row 3 ends the lookup at once, so the row
  // behind it is not reached; a row without a wallet is merely skipped.
  const Case cases[] = {
      {"data rows, mixed-case wallet", R"({"data":[{"proxyWallet":"0xAbC","pnl":50,"vol":1000}]})", "0xabc",
       std::vector{50.0, 1000.0, 0.05}},
      {"a bare list of rows", R"([{"proxyWallet":"0xb","pnl":1},{"proxyWallet":"0xABC","pnl":50,"vol":1000}])",
       "0xAbc", std::vector{50.0, 1000.0, 0.05}},
      {"numeric text", R"([{"proxyWallet":"0xabc","pnl":"12.5","vol":" 100 "}])", "0xabc",
       std::vector{12.5, 100.0, 0.125}},
      {"vol 0", R"([{"proxyWallet":"0xabc","pnl":50,"vol":0}])", "0xabc", std::vector{50.0, 0.0, 0.0}},
      {"missing figures", R"([{"proxyWallet":"0xabc","pnl":null}])", "0xabc", std::vector{0.0, 0.0, 0.0}},
      {"a loss", R"([{"proxyWallet":"0xabc","pnl":-20,"vol":400}])", "0xabc", std::vector{-20.0, 400.0, -0.05}},
      {"a row without wallet is passed over", R"([{"pnl":9},{"proxyWallet":"0xabc","pnl":5,"vol":10}])", "0xabc",
       std::vector{5.0, 10.0, 0.5}},
      {"no row of the wallet", R"({"data":[{"proxyWallet":"0xb","pnl":5}]})", "0xabc", std::nullopt},
      {"no data member", R"({"rows":[{"proxyWallet":"0xabc","pnl":5}]})", "0xabc", std::nullopt},
      {"data that is no list", R"({"data":{"proxyWallet":"0xabc","pnl":5}})", "0xabc", std::nullopt},
      {"a row that is no object", R"([3,{"proxyWallet":"0xabc","pnl":5}])", "0xabc", std::nullopt},
      {"figure that is no number", R"([{"proxyWallet":"0xabc","pnl":"lots","vol":10}])", "0xabc", std::nullopt},
      {"figure that is not finite", R"([{"proxyWallet":"0xabc","pnl":NaN,"vol":10}])", "0xabc", std::nullopt},
      {"figure that is infinite text", R"([{"proxyWallet":"0xabc","pnl":5,"vol":"inf"}])", "0xabc", std::nullopt},
      {"a ratio past the range", R"([{"proxyWallet":"0xabc","pnl":1e308,"vol":1e-308}])", "0xabc", std::nullopt},
      {"a document of another kind", R"("text")", "0xabc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json quality = W::_wallet_quality_from_answer(value::parse_json(c.answer), c.wallet);
    const std::vector<double> want = c.want.value_or(std::vector{0.0, 0.0, 0.0});
    // Comparing the serialized text checks the key names and how each number is written, not just
    // the values.
    EXPECT_EQ(quality.dump(), (Json{{"pnl", want[0]}, {"volume", want[1]}, {"capital_efficiency", want[2]}}.dump()));
  }
}

// The slug comes from the argument, so the record's own market_slug has no effect; source is read
// by _is_whale_record but not carried into the entry.
TEST(WhaleHydratedEntry, EightKeysFromTheManagedRecord) {
  const Json record = {{"market_slug", "ignored"}, {"wallet", WHALE_A}, {"notional", 0},
                       {"current_value", 12.5},    {"added_at", 1700000000}, {"token_id", "t1"},
                       {"condition_id", "0xc1"},   {"outcome", "YES"},    {"outcome_name", "Yes"},
                       {"source", "whale-trading"}};
  // source_notional is missing and notional is 0, so the search goes on to current_value and takes
  // 12.5. The whole number in added_at comes out as a double.
  EXPECT_EQ(W::_hydrated_entry(record, "rain").dump(),
            (Json{{"market_slug", "rain"}, {"wallet", WHALE_A}, {"notional", 12.5}, {"timestamp", 1700000000.0},
                  {"token_id", "t1"}, {"condition_id", "0xc1"}, {"outcome", "YES"}, {"outcome_name", "Yes"}}
                 .dump()));
  // Here notional is a text that reads as 40 and stops the search before current_value. A missing
  // wallet becomes an empty text, while the token, condition and both outcome members stay null.
  EXPECT_EQ(W::_hydrated_entry(Json{{"notional", "40"}, {"current_value", 12.5}}, "rain").dump(),
            (Json{{"market_slug", "rain"}, {"wallet", ""}, {"notional", 40.0}, {"timestamp", 0.0},
                  {"token_id", nullptr}, {"condition_id", nullptr}, {"outcome", nullptr}, {"outcome_name", nullptr}}
                 .dump()));
  EXPECT_EQ(W::_hydrated_entry(Json{{"wallet", nullptr}}, "rain")["notional"].get<double>(), 0.0);
  // An unreadable figure raises here, whereas the quality lookup catches the same error and
  // answers neutral.
  EXPECT_THROW(W::_hydrated_entry(Json{{"notional", "lots"}}, "rain"), std::invalid_argument);
  EXPECT_TRUE(W::_is_whale_record(record));
  EXPECT_FALSE(W::_is_whale_record(Json{{"source", "wallet-copy"}}));
  // A bare text has no members, so it is no record even when it spells the source itself.
  EXPECT_FALSE(W::_is_whale_record(Json("whale-trading")));
}

}  // namespace
}  // namespace quillmoor::app::strategies
