// The exit rules: hard stop, trailing stop, take-profit and their chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/paper_test_util.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {
namespace {

using service_testing::T0;

// The slug "m" and the outcome "YES" make the key "m:YES" that the tests below read back from the
// store, so changing either here breaks those lookups.
Position held(bool redeemable = false, bool mergeable = false) {
  return Position("0xw", 10, 0.5, 5, 5, 0, 0, 0.5, "Title", "m", "1", "e", "YES", "111", "0xc", redeemable,
                  mergeable);
}

// The chain's inputs are set per case through the settings, the record and the price; its effects
// show in the returned reason, in the record it changes in place, and in the store.
class ExitRules : public service_testing::PaperTest {
 protected:
  // Store writes of the managed-position section so far (each write is made
  // at once, the event loop not running).
  int managed_writes() {
    // A write is recognised by a renamed file whose name contains managed_positions, so renames
    // for other sections are not counted. The count runs from the last files.reset_counts().
    int n = 0;
    for (const auto& name : files.renamed_names())
      if (name.find("managed_positions") != std::string::npos) ++n;
    return n;
  }
  state_testing::FakeFileSystem files;
};

// An empty optional means the rule is switched off. The cases fill these fields by position, as in
// {{}, {}, 0.99} for take-profit alone, so their order must stay.
struct Rules {
  std::optional<double> stop_pct{};                    // hard stop on with this percentage
  std::optional<std::pair<double, double>> trailing{};  // trailing stop on with (trigger, close)
  std::optional<double> take_profit{};                 // take-profit on at this price
};

// Each case makes one call of the chain on a cleared store and checks the reason, the record, the
// number of writes and the stored copy.
TEST_F(ExitRules, ChainDecidesAndKeepsTheTrailingState) {
  struct Case {
    const char* name;
    Rules rules;
    Json record;  // entry_price, extreme_price, trailing_stop_activated, last_take_profit_attempt_at
    double price;
    std::optional<std::string> reason;
    Json changes;  // fields of the record after the call that differ from before
    int writes;
    Position position = held();
  };
  // The clock is not advanced in this test, so a timestamp set by the chain equals T0 exactly, and
  // now - 10 is an attempt made ten seconds ago.
  const double now = T0;
  // It has no last_take_profit_attempt_at, so a case built on it starts without a cooldown.
  const Json plain = Json{{"entry_price", 0.5}, {"extreme_price", 0.5}, {"trailing_stop_activated", false}};
  // The base is taken by value, so plain and armed stay unchanged for the cases that follow.
  auto with = [](Json r, const Json& more) {
    for (const auto& [k, v] : more.items()) r[k] = v;
    return r;
  };
  // With a 10 % close the stop lies at 0.8 * 0.9 = 0.72, measured from the extreme and not from
  // the entry of 0.5.
  const Json armed = Json{{"entry_price", 0.5}, {"extreme_price", 0.8}, {"trailing_stop_activated", true}};
  const Json none = Json::object();
  // The thresholds are inclusive. A 50 % hard stop on an entry of 0.5 fires at 0.25 and not at
  // 0.26; a 20 % trigger arms at 0.5 * 1.2 = 0.6 and not at 0.59. The call that arms never fires.
  // Raising the extreme and stamping a take-profit attempt are separate writes, hence 2 for a
  // price of 0.992 over an extreme of 0.5. The last two cases use prices that would meet the
  // take-profit (0.9) and the hard stop (0.1), so only the position's flag can hold the close
  // back.
  const std::vector<Case> cases = {
      {"hard stop at 0.25", {50.0}, plain, 0.25, "hard-stop-loss:0.250000", none, 0},
      {"no hard stop at 0.26", {50.0}, plain, 0.26, std::nullopt, none, 0},
      {"hard stop off, price 0", {}, plain, 0.0, std::nullopt, none, 0},
      {"no entry: no stop", {50.0, std::pair{20.0, 50.0}}, with(plain, {{"entry_price", nullptr}}), 0.01,
       std::nullopt, none, 0},
      {"entry 0: no arming, the extreme still rises", {50.0, std::pair{20.0, 50.0}},
       with(plain, {{"entry_price", 0}}), 0.9, std::nullopt,
       Json{{"extreme_price", 0.9}, {"extreme_price_updated_at", now}}, 1},
      {"arms at 0.6", {{}, std::pair{20.0, 50.0}}, plain, 0.6, std::nullopt,
       Json{{"trailing_stop_activated", true}, {"extreme_price", 0.6}, {"extreme_price_updated_at", now}}, 1},
      {"does not arm at 0.59", {{}, std::pair{20.0, 50.0}}, plain, 0.59, std::nullopt,
       Json{{"extreme_price", 0.59}, {"extreme_price_updated_at", now}}, 1},
      {"arms without firing, even with a near close", {{}, std::pair{20.0, 0.001}}, plain, 0.7, std::nullopt,
       Json{{"trailing_stop_activated", true}, {"extreme_price", 0.7}, {"extreme_price_updated_at", now}}, 1},
      {"armed fires from the extreme at 0.72", {{}, std::pair{15.0, 10.0}}, armed, 0.72, "trailing-stop:0.720000",
       none, 0},
      {"armed stays at 0.73", {{}, std::pair{15.0, 10.0}}, armed, 0.73, std::nullopt, none, 0},
      {"armed raises the extreme at 0.9", {{}, std::pair{15.0, 10.0}}, armed, 0.9, std::nullopt,
       Json{{"extreme_price", 0.9}, {"extreme_price_updated_at", now}}, 1},
      {"trailing off still raises the extreme", {}, plain, 0.7, std::nullopt,
       Json{{"extreme_price", 0.7}, {"extreme_price_updated_at", now}}, 1},
      {"trailing off does not fire an armed record", {}, armed, 0.1, std::nullopt, none, 0},
      {"hard stop before trailing", {50.0, std::pair{15.0, 10.0}}, armed, 0.2, "hard-stop-loss:0.200000", none, 0},
      {"take-profit at the threshold", {{}, {}, 0.99}, with(plain, {{"extreme_price", 0.99}}), 0.99,
       "hard-take-profit:0.990000:hard-take-profit:0.99 (>=$0.99)", Json{{"last_take_profit_attempt_at", now}}, 1},
      {"take-profit after a new high: two writes", {{}, {}, 0.99}, plain, 0.992,
       "hard-take-profit:0.992000:hard-take-profit:0.99 (>=$0.99)",
       Json{{"extreme_price", 0.992}, {"extreme_price_updated_at", now}, {"last_take_profit_attempt_at", now}}, 2},
      {"take-profit cooldown at 10 s", {{}, {}, 0.99},
       with(plain, {{"extreme_price", 0.99}, {"last_take_profit_attempt_at", now - 10}}), 0.99, std::nullopt, none, 0},
      {"take-profit again at 31 s", {{}, {}, 0.99},
       with(plain, {{"extreme_price", 0.99}, {"last_take_profit_attempt_at", now - 31}}), 0.99,
       "hard-take-profit:0.990000:hard-take-profit:0.99 (>=$0.99)", Json{{"last_take_profit_attempt_at", now}}, 1},
      {"below the take-profit", {{}, {}, 0.99}, with(plain, {{"extreme_price", 0.99}}), 0.98, std::nullopt, none, 0},
      {"redeemable: nothing", {50.0, std::pair{20.0, 50.0}, 0.8}, plain, 0.9, std::nullopt, none, 0, held(true)},
      {"mergeable: nothing", {50.0, std::pair{20.0, 50.0}, 0.8}, plain, 0.1, std::nullopt, none, 0,
       held(false, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every rule is set in every round, on or off, so that nothing carries over from the case
    // before. The fallback percentages and price go with a rule that is off.
    settings.hard_stop_loss_enabled = c.rules.stop_pct.has_value();
    settings.hard_stop_loss_pct = c.rules.stop_pct.value_or(50.0);
    settings.trailing_stop_enabled = c.rules.trailing.has_value();
    settings.trailing_stop_trigger_pct = c.rules.trailing ? c.rules.trailing->first : 15.0;
    settings.trailing_stop_close_pct = c.rules.trailing ? c.rules.trailing->second : 50.0;
    settings.hard_take_profit_enabled = c.rules.take_profit.has_value();
    settings.hard_take_profit_price = c.rules.take_profit.value_or(0.99);
    // The store is cleared before the counters are reset; in the other order a write made by the
    // clearing would count as one of the case's.
    store->clear_managed_positions();
    files.reset_counts();

    // The call changes its record, so it gets a copy and c.record remains as the state before.
    Json record = c.record;
    EXPECT_EQ(service->_risk_close_reason(record, c.position, c.price), c.reason);
    // Starting from the whole old record means that a change to a field not listed in the case
    // fails the comparison too.
    Json expected = c.record;
    for (const auto& [k, v] : c.changes.items()) expected[k] = v;
    EXPECT_EQ(record, expected);
    EXPECT_EQ(managed_writes(), c.writes);
    // What was written is the record as changed, with the PnL at the price.
    const std::optional<Json> stored = store->get_copied_position("m:YES");
    // A record is in the store exactly when the case wrote one, since the store was cleared before
    // the call.
    ASSERT_EQ(stored.has_value(), c.writes > 0);
    if (!stored) continue;
    // The stored copy may hold more fields than the record, so the comparison goes from the
    // record's side.
    for (const auto& [k, v] : record.items()) EXPECT_EQ((*stored)[k], v) << k;
    // The case with entry 0 writes as well, but there is no base for a percentage, so the field is
    // not asked for there.
    if (platform::value::truthy(record["entry_price"])) {
      EXPECT_TRUE(stored->contains("percent_pnl"));
    }
  }
}

// One record passes through all three calls and carries the time of the last attempt between them.
// Its extreme of 1.0 is above the price, so no new high comes into play.
TEST_F(ExitRules, CooldownIsLoggedAndTheClockIsReadAtEachUse) {
  testing::NamedLogCapture logs({"app.service"});
  settings.hard_take_profit_enabled = true;
  Json record = Json{{"entry_price", 0.5}, {"extreme_price", 1.0}};
  EXPECT_TRUE(service->_risk_close_reason(record, held(), 0.99).has_value());
  // Ten seconds into a cooldown of 30 leave the 20 named in the message.
  clock.advance(10);
  EXPECT_EQ(service->_risk_close_reason(record, held(), 0.99), std::nullopt);
  EXPECT_EQ(logs.messages(10),
            std::vector<std::string>{"Hard take profit cooldown active for m (20s remaining), skipping"});
  // Now 31 seconds have passed since the first attempt. Had the refused call moved the timestamp,
  // only 21 would have passed and this one would be refused as well.
  clock.advance(21);
  EXPECT_TRUE(service->_risk_close_reason(record, held(), 0.99).has_value());
  EXPECT_EQ(record["last_take_profit_attempt_at"], T0 + 31);
}

TEST_F(ExitRules, ChainStoresUnderTheResolvedKeyAndRefusesNumbersItCannotCompare) {
  // The record lives under YES; the held position names the outcome "Up".
  store->set_copied_position("m:YES", Json{{"market_slug", "m"}, {"outcome", "YES"}, {"outcome_name", "Up"}});
  // The outcome "Up" gives the key "m:UP", under which nothing is stored; the record is reachable
  // through its outcome_name.
  Position position = held();
  position.outcome = "Up";
  Json record = Json{{"market_slug", "m"}, {"outcome", "YES"}, {"outcome_name", "Up"}, {"extreme_price", 0.4}};
  // The price 0.6 tops the extreme of 0.4, which forces a write and so reveals the key chosen,
  // while no rule closes the position.
  EXPECT_EQ(service->_risk_close_reason(record, position, 0.6), std::nullopt);
  EXPECT_EQ(store->get_copied_position("m:YES").value()["extreme_price"], 0.6);
  // A second record under the other name would split one position's trailing state in two.
  EXPECT_FALSE(store->get_copied_position("m:UP").has_value());

  // The hard stop is switched on so that the entry price is needed. Text is refused even where it
  // reads as a number.
  settings.hard_stop_loss_enabled = true;
  Json bad = Json{{"entry_price", "0.5"}};
  EXPECT_THROW(service->_risk_close_reason(bad, held(), 0.1), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::app
