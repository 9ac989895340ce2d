// The dust cleaner: the dust test, the decision per position, pauses and the
// counter, the cycle and its stop; end to end with the real gateway against
// the wallet-data and relayer fakes.
#include "app/cleanup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/clock_driver_test_util.hpp"
#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"
#include "platform/value/number.hpp"
#include "relayer_client/testing/fake_relayer.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using Texts = std::vector<std::string>;
// The levels logs.messages() is asked for. Each call answers for one level, so a test can compare
// the warnings or errors of a pass with an exact list although the same pass also logs info lines.
constexpr int INFO = 20, WARNING = 30, ERROR = 40;

// An aggregate with defaults, so that a case names just the fields it sets, as in {.mergeable =
// true}. A condition left out is nullopt, which differs from the empty text that one case of
// DecisionPerPosition passes on purpose.
struct Flags {
  std::optional<std::string> condition = std::nullopt;
  bool redeemable = false;
  bool mergeable = false;
};

// Size and value are given separately, so that a case can make them disagree: held("m", "Yes", 40,
// 0.005) passes 40 * 0.5 = 20 as the fourth argument beside a current value of 0.005. The
// remaining arguments are fixed fillers.
Position held(std::string slug, std::string outcome, double size, double value, Flags f = {}) {
  return Position("0xw", size, 0.5, size * 0.5, value, 0.0, 0.0, 0.5, "T", std::move(slug), "1", "e",
                  std::move(outcome), std::nullopt, f.condition, f.redeemable, f.mergeable);
}

// Builds a real task over a fake alert service and a real state store, on a clock that moves only
// when a test drives it. Tests set what the gateway holds, run a pass or the whole cycle, then
// read the fake's records, the log and the counter.
class DustCleanup : public state_testing::StateTest {
 protected:
  // The order matters: the service is built on the store, and the task's constructor reads the
  // stored cleanup time. A test that needs an earlier time in place must write it to the store and
  // then build the task again.
  void SetUp() override {
    StateTest::SetUp();
    store = StateStore::open("data/state.json");
    service = std::make_unique<testing::FakeAlertService>(store);
    task = std::make_unique<DustCleanupTask>(cfg, *service);
  }
  // The reverse of SetUp. The task keeps a reference to the service, so it has to go first, and
  // the store is let go before the base class tidies up.
  void TearDown() override {
    task.reset();
    service.reset();
    store.reset();
    StateTest::TearDown();
  }
  // One pass while running, the clock moving on by itself.
  void pass(std::function<void()> at_turn = {}) {
    // The pass is started here without run(), so the test raises the flag itself. It is the one
    // stop() clears to end a pass early.
    task->running = true;
    testing::run_clocked(clock, task->_cleanup_dust(), std::move(at_turn));
  }

  platform::testing::ManualClock clock;
  // Initialised from the clock above it, so the two must stay in this order: members are built top
  // down and destroyed bottom up, which keeps the clock alive for as long as the override refers
  // to it.
  platform::testing::ClockOverride clock_guard{clock};
  testing::NamedLogCapture logs{{"app.cleanup"}};
  std::shared_ptr<StateStore> store;
  std::unique_ptr<testing::FakeAlertService> service;
  // The task keeps this by reference, so a test may change a setting after SetUp and the existing
  // task sees it. It must stay declared before the task, to outlive it.
  Settings cfg;
  std::unique_ptr<DustCleanupTask> task;
};

// The cases sit on both sides of each limit. The comparisons are strict: 2 shares worth 0.009 are
// dust, while 2 shares worth 0.01 are not. A size of 0 fails the "above 0" condition and counts as
// dust only through a flag.
TEST(DustTest, SmallOrRedeemableOrMergeable) {
  struct Case {
    std::string name;
    Position p;
    bool dust;
  } cases[] = {
      {"tiny size and value", held("m", "Yes", 0.005, 0.004), true},
      {"value under a cent", held("m", "Yes", 2, 0.009), true},
      {"no current value", held("m", "Yes", 2, 0), true},
      {"value of a cent", held("m", "Yes", 2, 0.01), false},
      {"size and value of a cent", held("m", "Yes", 0.01, 0.01), false},
      {"size 0 without flags", held("m", "Yes", 0, 0), false},
      {"size 0, redeemable", held("m", "Yes", 0, 0, {.redeemable = true}), true},
      {"large, redeemable", held("m", "Yes", 100, 50, {.redeemable = true}), true},
      {"large, mergeable", held("m", "Yes", 100, 50, {.mergeable = true}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(DustCleanupTask::_is_dust(c.p), c.dust) << c.name;
}

// Shows the order of the choices: redeeming comes before merging, and merging before closing. Both
// of the first two need a condition id, so a redeemable position whose condition is the empty text
// falls through to a close.
TEST_F(DustCleanup, DecisionPerPosition) {
  struct Case {
    std::string name;
    Position p;
    Texts redeemed;
    std::vector<std::pair<std::string, double>> merged;
    bool closed;
    Texts action_lines;  // info lines after "Found 1 dust positions to clear."
  } cases[] = {
      {"redeemable with a condition", held("m", "Yes", 100, 50, {.condition = "0xc1", .redeemable = true}),
       {"0xc1"}, {}, false, {"Redeeming resolved dust position: m [Yes]"}},
      {"redeemable and mergeable: redeemed only",
       held("m", "No", 3, 1, {.condition = "0xc1", .redeemable = true, .mergeable = true}), {"0xc1"}, {}, false,
       {"Redeeming resolved dust position: m [No]"}},
      {"mergeable alone: merged with its size", held("m", "Yes", 4, 2, {.condition = "0xc1", .mergeable = true}),
       {}, {{"0xc1", 4.0}}, false, {"Merging dust position pairs: m"}},
      {"redeemable without a condition: closed", held("m", "Yes", 5, 2, {.condition = "", .redeemable = true}), {},
       {}, true,
       {"Closing active dust position: m [Yes] (Size: 5.000000, Value: $2.0000)", "Dust close order placed for m [Yes]"}},
      {"small leftover: closed", held("m", "yes", 0.0045, 0.0012), {}, {}, true,
       {"Closing active dust position: m [yes] (Size: 0.004500, Value: $0.0012)", "Dust close order placed for m [yes]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // A new fake drops the redemptions, merges and call count of the case before, so the
    // expectations below are for one pass each.
    service->gateway = testing::FakeGateway();
    service->gateway.positions = {c.p};
    service->closes.clear();
    // The task is shared by all the cases and its counter runs on, so each case compares with the
    // count it started from.
    const long long before = task->_cleanup_count;
    pass();
    EXPECT_EQ(service->gateway.redeemed, c.redeemed);
    EXPECT_EQ(service->gateway.merged, c.merged);
    // An ASSERT, because the lines below index closes[0] and must not run when it is missing.
    ASSERT_EQ(service->closes.size(), c.closed ? 1u : 0u);
    if (c.closed) {
      EXPECT_EQ(service->closes[0].market_slug, "m");
      EXPECT_EQ(service->closes[0].outcome, c.p.outcome);  // as the record holds it
      EXPECT_EQ(service->closes[0].share_size, c.p.size);
      EXPECT_EQ(service->closes[0].source, "dust-cleanup");
    }
    Texts info = {"Starting dust position cleanup...", "Found 1 dust positions to clear."};
    info.insert(info.end(), c.action_lines.begin(), c.action_lines.end());
    EXPECT_EQ(logs.messages(INFO), info);
    // A redemption, a merge and an accepted close each add exactly one.
    EXPECT_EQ(task->_cleanup_count, before + 1);
    EXPECT_EQ(service->gateway.calls, 2);  // the pass's list and one fresh list
  }
}

// A close can fail in two ways: an answer that is not accepted gives a warning with its reason,
// and a thrown error gives an error line. Neither ends the pass with an exception or adds to the
// counter.
TEST_F(DustCleanup, RefusedOrFailedClosesAreNotCounted) {
  service->gateway.positions = {held("m", "Yes", 0.5, 0.001)};
  service->close_answer = ExecutionResult{.accepted = false, .reason = "Nothing to clean in paper mode."};
  pass();
  EXPECT_EQ(logs.messages(WARNING), Texts{"Failed to place dust close for m: Nothing to clean in paper mode."});

  // The current record's outcome goes to the close; the error names the
  // pass's own record.
  logs.clear();
  service->gateway.positions = {held("m", "Maybe", 0.5, 0.001)};
  service->close_failure = "Unsupported outcome for close: Maybe";
  pass();
  EXPECT_EQ(logs.messages(ERROR), Texts{"Error during dust cleanup for m: Unsupported outcome for close: Maybe"});
  EXPECT_EQ(task->_cleanup_count, 0);
  // Both attempts reached the service, so the counter stayed at 0 because of their outcome and not
  // because nothing was tried.
  EXPECT_EQ(service->closes.size(), 2u);
}

// A wallet whose positions change with a merge.
class MergingGateway : public testing::FakeGateway {
 public:
  std::vector<Position> after_merge;
  // Switches the list before handing over to the base class, which records the merge. The fetch
  // made for the next dust position therefore already sees the wallet as it is after the merge.
  platform::Task<Json> merge(std::string condition_id, double amount) override {
    positions = after_merge;
    co_return co_await FakeGateway::merge(std::move(condition_id), amount);
  }
};

// Two rules keep a pair from being handled twice. With 3 NO and 10 YES the merge takes min(3, 10)
// = 3; the fresh list then shows 7 YES without the mergeable flag, which is no dust and is left
// alone. If the list does not change, the market's condition, remembered for the pass, stops a
// second merge.
TEST_F(DustCleanup, PairMergedOnceWithTheSmallerSideAndTheRemainderLeftAlone) {
  const Flags pair{.condition = "0xc1", .mergeable = true};
  MergingGateway wallet;
  // While this is set, the pass works on the local wallet instead of service->gateway.
  service->other_gateway = &wallet;
  wallet.positions = {held("m", "No", 3, 1.5, pair), held("m", "Yes", 10, 5, pair)};
  // After the merge the wallet holds 7 shares of YES, no longer dust.
  wallet.after_merge = {held("m", "Yes", 7, 3.5, {.condition = "0xc1"})};
  pass();
  EXPECT_EQ(wallet.merged, (std::vector<std::pair<std::string, double>>{{"0xc1", 3.0}}));
  EXPECT_TRUE(service->closes.empty());
  EXPECT_EQ(task->_cleanup_count, 1);
  EXPECT_EQ(logs.messages(INFO),
            (Texts{"Starting dust position cleanup...", "Found 2 dust positions to clear.",
                   "Merging dust position pairs: m", "Skipping dust position no longer dust: m [Yes]"}));

  // A merge that changes nothing (dry run): the other side is not merged again.
  service->other_gateway = nullptr;
  logs.clear();
  service->gateway.positions = {held("m", "Yes", 10, 5, pair), held("m", "No", 3, 1.5, pair)};
  pass();
  // The larger side comes first this time, and the amount is still 3: it depends on the smaller
  // holding and not on the order of the list. This gateway saw only the second pass, so it holds
  // one merge.
  EXPECT_EQ(service->gateway.merged, (std::vector<std::pair<std::string, double>>{{"0xc1", 3.0}}));
  EXPECT_EQ(logs.messages(INFO).back(), "Skipping dust position of a market merged in this pass: m [No]");
}

// A wallet whose list is `later` from its second read on.
class ChangingGateway : public testing::FakeGateway {
 public:
  std::vector<Position> later;
  // Takes the current answer first and replaces the list afterwards, so the first read returns
  // `positions` and the following ones return `later`.
  platform::Task<std::vector<Position>> get_positions() override {
    auto reading = FakeGateway::get_positions();
    std::vector<Position> out = co_await std::move(reading);
    positions = later;
    co_return out;
  }
};

TEST_F(DustCleanup, PositionNoLongerDustInTheFreshListIsNotSold) {
  // The pass's list prices 40 shares at under a cent; the fresh list shows
  // them worth $20, and no sibling of the market was merged.
  ChangingGateway wallet;
  service->other_gateway = &wallet;
  wallet.positions = {held("m", "Yes", 40, 0.005, {.condition = "0xc1"})};
  wallet.later = {held("m", "Yes", 40, 20, {.condition = "0xc1"})};
  pass();
  EXPECT_TRUE(service->closes.empty());
  EXPECT_TRUE(wallet.redeemed.empty());
  EXPECT_TRUE(wallet.merged.empty());
  EXPECT_EQ(task->_cleanup_count, 0);
  // Two reads prove that the position did count as dust in the first list (0.005 is below 0.01)
  // and was dropped because of the second.
  EXPECT_EQ(wallet.calls, 2);
}

// The times of the fetches measure the pauses: fetched_at[0] is the pass's own list, and [1] to
// [3] are the fresh lists for a, b and c. The gap after a fetch is thus the time spent on that
// position. The clock moves 0.05 s a turn, so the bounds of 0.5 and 0.9 leave room around 0 and 1
// s.
TEST_F(DustCleanup, PausesFollowClosesAndFailuresOnly) {
  service->gateway.positions = {held("a", "Yes", 4, 2, {.condition = "0xa", .mergeable = true}),
                                held("b", "Yes", 0.001, 0.001),
                                held("c", "Yes", 1, 1, {.condition = "0xc", .redeemable = true})};
  // Reaches only c, since a is merged and b is closed. The failure is the last step, so its pause
  // shows between the last fetch and the end of the pass.
  service->gateway.redeem_failure = "transaction failed on chain";
  pass();
  const double ended_at = clock.time();
  const std::vector<double>& fetched_at = service->gateway.fetched_at;
  ASSERT_EQ(fetched_at.size(), 4u);                   // N + 1 fetches
  EXPECT_LT(fetched_at[2] - fetched_at[1], 0.5);      // after the merge: none
  EXPECT_GT(fetched_at[3] - fetched_at[2], 0.9);      // after the close: 1 s
  EXPECT_GT(ended_at - fetched_at[3], 0.9);           // after the failed redemption: 1 s
  EXPECT_EQ(task->_cleanup_count, 2);                 // the merge and the close
  EXPECT_EQ(logs.messages(ERROR), Texts{"Error during dust cleanup for c: transaction failed on chain"});
  ASSERT_TRUE(store->get_meta("last_dust_cleanup_at").is_number_integer());
  EXPECT_EQ(store->get_meta("last_dust_cleanup_at").get<std::int64_t>(), task->_last_cleanup_at);
}

TEST_F(DustCleanup, PassesThatFindNoDustRecordNoTime) {
  store->set_meta("last_dust_cleanup_at", 1700000000);
  // Built again because the stored time is read in the constructor; the task from SetUp was made
  // before the value existed.
  task = std::make_unique<DustCleanupTask>(cfg, *service);
  EXPECT_EQ(dump_json(task->get_status()), R"({"last_cleanup_at": 1700000000, "cleanup_count": 0})");

  // A value of exactly 0.01 is not below the limit, so the first pass finds nothing. The second
  // cannot fetch its list at all. Both must leave the earlier time as it was, in the store and in
  // memory.
  service->gateway.positions = {held("m", "Yes", 2, 0.01)};
  pass();
  service->gateway.failure = "boom";
  pass();
  EXPECT_EQ(logs.messages(INFO), (Texts{"Starting dust position cleanup...", "No dust positions detected.",
                                        "Starting dust position cleanup..."}));
  EXPECT_EQ(logs.messages(ERROR), Texts{"Failed to fetch positions for dust cleanup: boom"});
  EXPECT_EQ(store->get_meta("last_dust_cleanup_at"), 1700000000);
  EXPECT_EQ(task->_last_cleanup_at, 1700000000);
}

// The runtime configuration wins in both directions, and the setting counts only when the key is
// absent from it. run() returns only after stop(), so each case also shows that the hour's wait
// can be cut short.
TEST_F(DustCleanup, CycleFollowsTheSettingAndStopEndsTheWait) {
  service->gateway.positions = {held("m", "Yes", 0.001, 0.001)};
  struct Case {
    std::string name;
    Json runtime_config;
    bool setting;
    bool passes;
  } cases[] = {
      {"off", Json::object(), false, false},
      {"on in the settings", Json::object(), true, true},
      {"off in the runtime configuration", Json{{"auto_close_dust", false}}, true, false},
      {"on in the runtime configuration", Json{{"auto_close_dust", true}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    service->closes.clear();
    service->runtime_config = c.runtime_config;
    cfg.auto_close_dust = c.setting;
    int turns = 0;
    // Stops once the task has been waiting for a while.
    testing::run_clocked(clock, task->run(), [&] {
      // 200 turns of 0.05 s are 10 s on the clock: long enough for a pass and its 1 s pause, far
      // short of the 3600 s wait. A case that is switched on therefore makes exactly one pass.
      if (++turns == 200) task->stop();
    });
    EXPECT_FALSE(task->running);
    EXPECT_EQ(service->closes.size(), c.passes ? 1u : 0u);
    EXPECT_EQ(logs.messages(INFO).front(), "Dust Cleanup Task started.");
    if (!c.passes) {
      EXPECT_EQ(logs.messages(INFO).size(), 1u);
    }
  }
}

// Both halves interrupt the pass in the 1 s pause after the first close, so b stays unhandled in
// each. stop() lets the pass wind up and store its time; a cancellation unwinds it before that
// point.
TEST_F(DustCleanup, StopMidPassRecordsTheTimeAndCancellationDoesNot) {
  cfg.auto_close_dust = true;
  service->gateway.positions = {held("a", "Yes", 0.001, 0.001), held("b", "Yes", 0.001, 0.001)};
  testing::run_clocked(clock, task->run(), [&] {
    // The hook runs at every turn of the loop; checking the flag as well keeps stop() to a single
    // call.
    if (service->closes.size() == 1 && task->running) task->stop();
  });
  EXPECT_EQ(service->closes.size(), 1u);  // b is not handled
  ASSERT_TRUE(store->get_meta("last_dust_cleanup_at").is_number_integer());
  EXPECT_EQ(store->get_meta("last_dust_cleanup_at").get<std::int64_t>(), task->_last_cleanup_at);

  // Cancelled during the pause after the first close: no time, no error.
  store->set_meta("last_dust_cleanup_at", nullptr);
  service->closes.clear();
  logs.clear();
  platform::TaskRegistry tasks;
  // Spawned in a registry because that is what can cancel it. The loop below then runs until the
  // registry is empty, which means the cancelled task has really ended.
  tasks.spawn("dust_cleanup", task->run());
  testing::run_clocked_until(
      clock, [&] { return tasks.size() == 0; },
      [&] {
        if (service->closes.size() == 1) tasks.cancel_all();
      });
  EXPECT_EQ(service->closes.size(), 1u);
  EXPECT_TRUE(store->get_meta("last_dust_cleanup_at").is_null());
  // A cancellation is not a failed pass, so run() must not log it as one.
  EXPECT_TRUE(logs.messages(ERROR).empty());
}

// ---- End to end with the real gateway --------------------------------------------------

const std::string CID = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The value is fixed at 1, well above a cent, so with the sizes used here a position is dust
// through its flags alone.
std::string position_object(const std::string& outcome, double size, bool redeemable, bool mergeable) {
  return R"({"proxyWallet": "0xf", "size": )" + platform::value::format_number(size) +
         R"(, "currentValue": 1, "slug": "rain", "outcome": ")" + outcome + R"(", "asset": "1", "conditionId": ")" +
         CID + R"(", "redeemable": )" + (redeemable ? "true" : "false") + R"(, "mergeable": )" +
         (mergeable ? "true" : "false") + "}";
}

TEST_F(DustCleanup, MergesThroughTheRelayerWithTheSmallerSize) {
  namespace relayer = relayer_client::testing;
  relayer::FakeRelayer relay;
  platform::testing::FakeHttpServer data;
  data.route("GET", "/positions",
             platform::testing::FakeResponse::json("[" + position_object("Yes", 10, false, true) + ", " +
                                                   position_object("No", 2.5, false, true) + "]"));
  // A dry run changes nothing in the wallet, so it has to be off for the merge to reach the
  // relayer.
  cfg.dry_run = false;
  cfg.ziva_private_key = relayer::TEST_WALLET.key;
  cfg.ziva_api_key = relayer::TEST_BUILDER.key;
  cfg.ziva_api_secret = relayer::TEST_BUILDER.secret;
  cfg.ziva_api_passphrase = relayer::TEST_BUILDER.passphrase;
  cfg.ziva_relayer_host = relay.url();
  cfg.ziva_data_host = data.url("");
  cfg.ziva_funder = "0x1111111111111111111111111111111111111111";
  auto gw = std::make_shared<RazezozideExecutor>(cfg);
  service->other_gateway = gw.get();

  // mergePositions(collateral, parent 0, condition, [1, 2], amount): the
  // amount is the NO side's 2.5 shares in base units (0x2625a0).
  auto word = [](const std::string& hex) { return std::string(64 - hex.size(), '0') + hex; };
  // After the selector come five 32-byte head words, which is why the offset of the list is 5 * 32
  // = 160 = 0xa0. The amount is 2.5 * 1,000,000 = 2,500,000 = 0x2625a0, and the list follows as
  // its length 2 and the entries 1 and 2. The condition already has 64 digits and only loses its
  // "0x".
  relay.expect_call({CTF_ADDRESS,
                     "0x9e7212ad" + word("c011a7e12a19f7b1f670d46f03b03f3342e82dfb") + word("0") + CID.substr(2) +
                         word("a0") + word("2625a0") + word("2") + word("1") + word("2"),
                     "Merge " + CID});
  task->running = true;
  platform::run_until_complete(task->_cleanup_dust());  // no pause to pass: the clock stands
  // Two dust positions but one submission: the served list does not change after the merge, so the
  // second side is held back by the condition already merged in this pass.
  EXPECT_EQ(relay.submissions(), 1u);
  EXPECT_EQ(relay.problems(), Texts{});
  EXPECT_EQ(task->_cleanup_count, 1);
  EXPECT_EQ(data.requests().size(), 3u);  // the pass's list and one per dust position
  // Closes the gateway on the loop while the two servers it talks to still exist.
  platform::run_until_complete(gw->close());
}

}  // namespace
}  // namespace quillmoor::app
