// The choice of the position to copy: the floor on the first position, the
// resolution window over every position, the failure texts.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using Json = platform::value::Json;
using S = CopyTradingStrategy;

// Checks the static choice functions directly, without building a strategy or a store. Positions
// get their end dates as hour offsets from the manual clock, and the override makes the code under
// test read that same clock, so an offset of exactly 24 or 720 hours lands on the bound. Tables of
// cases then compare the chosen title or the one failure text, and the last test does the same for
// single activities.
class CopyChoice : public ::testing::Test {
 protected:
  // A position labelled `title`, with percentPnl `pct` (none: left out) and
  // an end `hours` from now (none: no end date).
  Json pos(const std::string& title, std::optional<double> pct, std::optional<double> hours) const {
    // The slug differs from the title, so a label taken from the wrong member would show in the
    // failure text.
    Json p{{"title", title}, {"slug", title + "-slug"}};
    if (pct) p["percentPnl"] = *pct;
    // Written as a number of seconds; an offset of -1 gives an end 3600 seconds in the past.
    if (hours) p["endDate"] = clock.time() + *hours * 3600.0;
    return p;
  }

  platform::testing::ManualClock clock;
  platform::testing::ClockOverride use_clock{clock};
};

// The cases follow the order of the gates: no positions, the floor on the first, then floor and
// window for each one. In the case with three positions, A ends too soon, B is under the floor and
// C is taken.
TEST_F(CopyChoice, FloorOnTheFirstPositionWindowOverAll) {
  // These are also the built-in defaults. The case with an empty config relies on them: -21.0 sits
  // on the floor and passes, then 23 hours misses the 24 hour minimum.
  const Json window{{"copy_min_percent_pnl", -21.0},
                    {"copy_min_resolution_hours", 24.0},
                    {"copy_max_resolution_hours", 720.0}};
  struct Case {
    std::string name;
    std::vector<Json> positions;
    Json config;
    std::optional<std::string> chosen;  // the chosen position's title
    std::string failure;                // the one text when none is chosen
  } cases[] = {
      {"no positions", {}, window, std::nullopt, "wallet has no positions"},
      {"first under the floor rejects the wallet",
       {pos("A", -30.0, 48), pos("B", 50.0, 48)},
       window,
       std::nullopt,
       "A: percent_pnl=-30.0% < -21.0%"},
      {"numbers written with one decimal",
       {pos("A", -35.27, 48)},
       window,
       std::nullopt,
       "A: percent_pnl=-35.3% < -21.0%"},
      {"missing percentPnl counts as 0", {pos("A", std::nullopt, 48)}, window, "A", ""},
      {"both bounds inclusive (lower)", {pos("A", 5.0, 24.0)}, window, "A", ""},
      {"both bounds inclusive (upper)", {pos("A", 5.0, 720.0)}, window, "A", ""},
      {"first outside the window, second inside", {pos("A", 5.0, 2.0), pos("B", 1.0, 48.0)}, window, "B", ""},
      {"a later one under the floor is skipped",
       {pos("A", 5.0, 2.0), pos("B", -50.0, 48.0), pos("C", 0.0, 100.0)},
       window,
       "C",
       ""},
      {"no end date and an ended market are skipped; the label is the first's",
       {pos("A", 5.0, std::nullopt), pos("B", 5.0, -1.0)},
       window,
       std::nullopt,
       "A: no positions passed resolution window [24.0, 720.0] after percent_pnl gate"},
      {"absent keys: -21.0, 24.0, 720.0",
       {pos("A", -21.0, 23.0)},
       Json::object(),
       std::nullopt,
       "A: no positions passed resolution window [24.0, 720.0] after percent_pnl gate"},
      {"bounds in their shortest form", {pos("A", 5.0, 1.0)}, Json{{"copy_min_resolution_hours", 1.5}}, std::nullopt,
       "A: no positions passed resolution window [1.5, 720.0] after percent_pnl gate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [chosen, failures] = S::_select_wallet_position(c.positions, c.config);
    if (c.chosen) {
      // An ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(chosen);
      EXPECT_EQ((*chosen)["title"], *c.chosen);
      EXPECT_TRUE(failures.empty());
    } else {
      EXPECT_FALSE(chosen);
      // Comparing the whole vector also checks that there is exactly one text.
      EXPECT_EQ(failures, std::vector<std::string>{c.failure});
    }
  }
}

// The label is only visible at the head of a failure text, so each case is made to fail on the
// floor and the text is compared.
TEST_F(CopyChoice, LabelIsTheFirstTruthyMemberTrimmed) {
  struct Case {
    std::string name;
    Json first;
    std::string label;
  } cases[] = {
      {"empty title: the question", Json{{"title", ""}, {"question", " Will it? "}}, "Will it?"},
      {"blank title taken, trimmed to nothing", Json{{"title", "   "}, {"question", "Q"}}, ""},
      {"slug, then market", Json{{"market", "m-1"}}, "m-1"},
      {"none", Json::object(), ""},
  };
  // Taken by value, since the percentage is added to the case's position below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Far enough under the default floor of -21.0 to produce the text that starts with the label.
    c.first["percentPnl"] = -50.0;
    const auto [chosen, failures] = S::_select_wallet_position({c.first}, Json::object());
    EXPECT_FALSE(chosen);
    EXPECT_EQ(failures, std::vector<std::string>{c.label + ": percent_pnl=-50.0% < -21.0%"});
  }
}

TEST_F(CopyChoice, AnUnreadablePercentAnywhereFailsTheCall) {
  // The walk covers every position: a bad value after a qualifying one
  // still fails the call, and so does a threshold that is no number.
  Json bad = pos("B", std::nullopt, 48);
  // A text that is not empty and cannot be parsed; an empty one would count as 0 and not raise.
  bad["percentPnl"] = "lots";
  // A qualifies by itself, so the exception can only come from reading B after A was chosen. The
  // type matters too: the error raised must be catchable as std::invalid_argument.
  EXPECT_THROW(S::_select_wallet_position({pos("A", 5.0, 48), bad}, Json::object()), std::invalid_argument);
  EXPECT_THROW(S::_select_wallet_position({pos("A", 5.0, 48)}, Json{{"copy_min_percent_pnl", "low"}}),
               std::invalid_argument);
}

// Each refused activity differs from an accepted one in a single respect, so it is clear which
// condition turned it down.
TEST_F(CopyChoice, CopyCandidateIsALargeBuyWithSlugAndHash) {
  const auto activity = [](std::string side, double usdc, std::string slug, std::string hash) {
    // The arguments go by position: hash third, slug fifth, side eighth and size ninth. The rest
    // are fillers that the candidate check does not read.
    return WalletActivity("0xw", "n", std::move(hash), 0, std::move(slug), "t", "Yes", std::move(side), usdc,
                          std::nullopt, std::nullopt);
  };
  // Covers two edges at once: a side in lower case and a size exactly at the default minimum of
  // 25.
  EXPECT_TRUE(S::_is_copy_candidate(activity("buy", 25.0, "m", "0xh"), Json::object()));
  EXPECT_FALSE(S::_is_copy_candidate(activity("SELL", 100.0, "m", "0xh"), Json::object()));
  EXPECT_FALSE(S::_is_copy_candidate(activity("BUY", 24.99, "m", "0xh"), Json::object()));
  EXPECT_FALSE(S::_is_copy_candidate(activity("BUY", 100.0, "", "0xh"), Json::object()));
  EXPECT_FALSE(S::_is_copy_candidate(activity("BUY", 100.0, "m", ""), Json::object()));
  // A configured minimum of 5, given as an integer, replaces the default that would refuse this
  // size.
  EXPECT_TRUE(S::_is_copy_candidate(activity("BUY", 5.0, "m", "0xh"), Json{{"copy_min_usdc_size", 5}}));
}

}  // namespace
}  // namespace quillmoor::app::strategies
