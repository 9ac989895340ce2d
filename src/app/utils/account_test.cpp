// Account queries through a fake alert service.
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"

namespace quillmoor::app {
namespace {

using testing::FakeAlertService;
using platform::run_until_complete;

// The first two are one address in mixed and in lower case, to show normalisation. The third has
// no letters after "0x", so normalising leaves it unchanged.
constexpr char FUNDER[] = "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01";
constexpr char FUNDER_NORM[] = "0xabcdef0123456789abcdef0123456789abcdef01";
constexpr char OTHER[] = "0x2222222222222222222222222222222222222222";

// Fills in only the fields the account queries read; the amounts and texts they ignore stay zero
// or empty.
Position position(std::string wallet, std::string slug, std::string event_id, std::string outcome, double size) {
  return Position(std::move(wallet), size, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, "", std::move(slug), std::move(event_id), "",
                  std::move(outcome), std::nullopt);
}

// The last row holds a balance of 10.0 against a need of 1.0 and still expects false: when the
// request raises, the amount must not leak into the answer.
TEST(CheckSufficientBalance, ComparesWithTheServiceBalance) {
  struct Case {
    std::optional<double> balance;
    bool raises;
    double required;
    std::pair<bool, std::optional<double>> expected;
  };
  const std::vector<Case> cases = {
      {10.0, false, 10.0, {true, 10.0}},       // equal is enough
      {9.99, false, 10.0, {false, 9.99}},
      {250.0, false, 10.0, {true, 250.0}},
      {std::nullopt, false, 10.0, {false, std::nullopt}},  // live without key or funder
      {10.0, true, 1.0, {false, std::nullopt}},            // the request raises
  };
  for (const auto& c : cases) {
    // A new service for each row, so a failure set for one cannot carry over to the next.
    FakeAlertService service;
    service.balance = c.balance;
    if (c.raises) service.balance_failure = "balance service down";
    EXPECT_EQ(run_until_complete(_check_sufficient_balance(service, c.required)), c.expected);
  }
}

// The invalid proxy wallet in the settings is dropped, and the funder appears once although it
// comes from both the settings and the positions. Of the ids, "0" is an integer but not positive,
// while the empty text and "abc" are no integers, which leaves 123.
TEST(AccountContext, WalletsAndPositiveEventIds) {
  Settings s;
  s.ziva_funder = FUNDER;
  s.ziva_proxy_wallet = "not a wallet";
  FakeAlertService service;
  service.dry_run = true;  // the exchange's positions are read in either mode
  service.gateway.positions = {
      position(FUNDER, "a", "123", "Yes", 1), position(FUNDER, "b", "0", "Yes", 1),
      position(FUNDER, "c", "", "Yes", 1),    position(FUNDER, "d", "abc", "Yes", 1),
  };
  auto [wallets, events] = run_until_complete(_get_account_related_context(s, service));
  EXPECT_EQ(wallets, (std::set<std::string>{FUNDER_NORM}));
  EXPECT_EQ(events, (std::set<std::int64_t>{123}));
  EXPECT_EQ(service.gateway.calls, 1);

  // Other holders are added when valid; ids with blanks, signs and "_" read as integers.
  service.gateway.positions = {position(OTHER, "a", " 77 ", "Yes", 1), position("0x123", "b", "-5", "No", 1),
                               position(OTHER, "c", "1_000", "No", 1), position("", "d", "4.5", "No", 1)};
  // The funder now comes from the settings alone. "0x123" is too short for a wallet, "-5" parses
  // but is not positive, and "4.5" is no integer; each is skipped without losing the other
  // positions.
  auto [wallets2, events2] = run_until_complete(_get_account_related_context(s, service));
  EXPECT_EQ(wallets2, (std::set<std::string>{FUNDER_NORM, OTHER}));
  EXPECT_EQ(events2, (std::set<std::int64_t>{77, 1000}));
}

// A failed request must not empty the result, since the wallets from the settings are known
// without it. The error text has to reach the log line.
TEST(AccountContext, FailedPositionRequestKeepsSettingsWallets) {
  app::testing::NamedLogCapture logs({"app.utils"});
  Settings s;
  s.ziva_funder = FUNDER;
  s.ziva_proxy_wallet = OTHER;
  FakeAlertService service;
  service.gateway.failure = "wallet-data service unavailable";
  auto [wallets, events] = run_until_complete(_get_account_related_context(s, service));
  EXPECT_EQ(wallets, (std::set<std::string>{FUNDER_NORM, OTHER}));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(logs.messages(10), (std::vector<std::string>{"Could not load account positions for exclusion "
                                                          "context: wallet-data service unavailable"}));
}

// The "No" position is passed over, and 7.5 is returned because it precedes the equally matching
// 9. Outcomes compare without case, but slugs compare exactly: neither "ABC" nor " abc" finds
// "abc".
TEST(ActualPositionSize, FirstMatchOfSlugAndOutcome) {
  FakeAlertService service;
  service.dry_run = false;
  service.gateway.positions = {position(FUNDER, "abc", "1", "No", 3), position(FUNDER, "abc", "1", "Yes", 7.5),
                               position(FUNDER, "abc", "1", "YES", 9)};
  EXPECT_EQ(run_until_complete(_get_actual_position_size(service, "abc", OutcomeSide::yes)), 7.5);
  EXPECT_EQ(run_until_complete(_get_actual_position_size(service, "abc", "yes")), 7.5);
  EXPECT_EQ(run_until_complete(_get_actual_position_size(service, "ABC", OutcomeSide::yes)), std::nullopt);
  EXPECT_EQ(run_until_complete(_get_actual_position_size(service, " abc", "Yes")), std::nullopt);
  EXPECT_EQ(run_until_complete(_get_actual_position_size(service, "abc", "Maybe")), std::nullopt);
  // One entry for each of the five lookups, all asking for live positions.
  EXPECT_EQ(service.open_position_requests, (std::vector<bool>(5, false)));

  // The list still holds a "No" position of size 3, so the empty answer comes from the failure and
  // not from a missing match.
  service.gateway.failure = "down";
  EXPECT_EQ(run_until_complete(_get_actual_position_size(service, "abc", "No")), std::nullopt);
}

// The dry-run flag is passed on with the request, so a position that exists only on the exchange
// is not found, and the gateway is never called.
TEST(ActualPositionSize, DryRunReadsTheSimulatedAccount) {
  FakeAlertService service;
  service.dry_run = true;
  service.gateway.positions = {position(FUNDER, "live-only", "1", "Yes", 4)};
  service.paper_positions = {position("", "paper", "", "No", 2)};
  EXPECT_EQ(run_until_complete(_get_actual_position_size(service, "live-only", "Yes")), std::nullopt);
  EXPECT_EQ(run_until_complete(_get_actual_position_size(service, "paper", OutcomeSide::no)), 2.0);
  EXPECT_EQ(service.open_position_requests, (std::vector<bool>{true, true}));
  EXPECT_EQ(service.gateway.calls, 0);
}

}  // namespace
}  // namespace quillmoor::app
