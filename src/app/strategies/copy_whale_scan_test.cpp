// The whale-monitor scan against a fake wallet-data peer: status changes,
// graduation and its cap, targeted scans, the periodic check on the manual
// clock, and admissions and deletes made while the scan waits on the peer.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/razezozide/test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "app/strategies/copy_scan_test_util.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;

// The tests store records and a followed list directly, script the peer's answers per wallet, run
// a scan and read the raw stored values back.
class CopyWhaleScan : public CopyScanTest {
 protected:
  void SetUp() override {
    CopyScanTest::SetUp();
    config = base_config();
    config["whale_monitor_enabled"] = true;
    // A scan started by trigger_whale_monitor_scan takes its configuration from the service, while
    // the other tests pass one in. Setting both keeps the two ways alike.
    service.runtime_config = config;
  }
  Json records() const { return strategy->_monitor_state->get_meta("records"); }
  void store_records(Json r) { strategy->_monitor_state->set_meta("records", std::move(r)); }
  Json followed() const { return strategy->_state->get_meta("tracked_wallets_whale_monitor"); }
  std::vector<std::string> followed_wallets() const {
    std::vector<std::string> out;
    // An item that is no map, or has no wallet, shows as "?", so it appears in a comparison and is
    // not silently skipped.
    for (const auto& e : followed()) out.push_back(e.is_object() ? e.value("proxy_wallet", "?") : "?");
    return out;
  }
  // Scripts the overall monthly board with the wallets' leaderboard rows.
  void leaderboard(const std::vector<std::string>& wallets) {
    // The profit figure is the one the graduation summary later quotes as $200,000. A wallet left
    // out of these rows has no leaderboard profit.
    Json rows = Json::array();
    for (const auto& w : wallets) rows.push_back(board_row(w, 200000, 1000000));
    board("OVERALL/MONTH", rows);
  }
  static Json monitoring() { return Json{{"status", "monitoring"}, {"last_seen_at", 1}}; }

  Json config;
};

// Six records with different fates share one scan: two graduate, one waits, two end in an error
// for different reasons, and one is skipped because it has already graduated. The failures stand
// between good wallets, so a scan that stopped at the first would be noticed.
TEST_F(CopyWhaleScan, EachRecordIsAnalysedGraduatedOrMarkedAndTheFailureOfOneStaysItsOwn) {
  const std::string up = wallet_n(1), keep_time = wallet_n(2), fails = wallet_n(3), broken = wallet_n(4),
                    done = wallet_n(5), huge = wallet_n(6);
  passing(up);
  passing(keep_time);
  losing(fails);
  WalletData b;
  // The request for open positions fails after the trade count has succeeded, so the error arises
  // in the middle of the analysis.
  b.open_answer = json("{}", 500);
  set_wallet(broken, b);
  passing(done);
  WalletData past_range;  // finite answers whose sum is not
  past_range.traded = Json{{"traded", 2000}};
  past_range.closed = closed_list(100, 70);
  // Each value fits a double, but their sum of 2e308 is beyond its largest value of about 1.8e308
  // and becomes infinite.
  past_range.redeemable = Json::array({Json{{"cashPnl", 1e308}}, Json{{"cashPnl", 1e308}}});
  set_wallet(huge, past_range);
  leaderboard({up, keep_time, fails, broken, done});
  WalletData with_open;
  with_open.traded = Json{{"traded", 2000}};
  with_open.closed = closed_list(100, 30);
  // The open position gives the waiting wallet an open profit of 50, which makes it visible
  // whether that amount slips into the honesty figure.
  with_open.open = Json::array({Json{{"cashPnl", 50}, {"initialValue", 200}}});
  set_wallet(fails, with_open);
  Json up_record = monitoring();
  up_record["first_seen_positions"] = Json::array({Json{{"slug", "x"}}});
  // An old promotion time together with status "error" shows two things at once: a failed record
  // can still graduate, and its first promoted_at is kept.
  Json keep_record = Json{{"status", "error"}, {"reason", "old"}, {"promoted_at", 123}};
  store_records(Json{{up, up_record}, {keep_time, keep_record}, {fails, Json{{"status", "error"}}},
                     {broken, monitoring()}, {done, Json{{"status", "graduated"}, {"reason", "kept"}}},
                     {huge, monitoring()}});
  const std::string server_error = failure_text(json("{}", 500));

  const Json answer = run(strategy->trigger_whale_monitor_scan(std::nullopt));
  EXPECT_EQ(answer, (Json{{"ok", true}, {"last_scan_at", 1700000000}}));
  EXPECT_EQ(strategy->_monitor_state->get_meta("last_scan_at"), 1700000000);
  const Json r = records();

  ASSERT_TRUE(r.contains(up));
  EXPECT_EQ(r[up]["status"], "graduated");
  EXPECT_EQ(r[up]["promoted_at"], 1700000000);
  EXPECT_EQ(r[up]["last_analyzed_at"], 1700000000);
  EXPECT_EQ(r[up]["leaderboard_found"], true);
  EXPECT_EQ(r[up]["quality_gate_pass"], "win-rate+capital-efficiency+honesty+open-pnl");
  // The scan does not write this key; it survives because the changes are merged into the record
  // and do not replace it.
  EXPECT_EQ(r[up]["first_seen_positions"], up_record["first_seen_positions"]);
  const std::string summary = r[up]["reason"].get<std::string>();
  EXPECT_EQ(summary.rfind("Adj PnL: $200,000 (LB: $200,000", 0), 0u) << summary;

  EXPECT_EQ(r[keep_time]["status"], "graduated");
  EXPECT_EQ(r[keep_time]["promoted_at"], 123);

  ASSERT_TRUE(r.contains(fails));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r[fails].items()) keys.push_back(k);
  // The order shows how the record is merged: "status" was there before and keeps its first place
  // although it is written late, while new keys follow in the order in which the scan put them.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "status", "leaderboard_found", "trade_count", "adjusted_pnl", "realized_pnl", "leaderboard_pnl",
                      "leaderboard_volume", "redeemable_cash_pnl", "open_pnl", "open_pnl_pct", "honesty_adjusted_pnl",
                      "honesty_ratio", "profit_ratio", "capital_efficiency_ratio", "positive_closed", "closed_count",
                      "redeemable_count", "last_analyzed_at", "reason"}));
  EXPECT_EQ(r[fails]["status"], "monitoring");
  EXPECT_EQ(r[fails]["reason"], "Waiting for graduation filters.");
  EXPECT_EQ(r[fails]["open_pnl"], 50.0);
  // The two are equal although the open profit is 50, because the scan asks for figures that leave
  // open positions out of the honesty value.
  EXPECT_EQ(r[fails]["honesty_adjusted_pnl"], r[fails]["adjusted_pnl"]);
  // 30 of the 100 closed positions count as positive, which gives 0.3.
  EXPECT_EQ(r[fails]["profit_ratio"], 0.3);

  EXPECT_EQ(r[broken]["status"], "error");
  EXPECT_EQ(r[broken]["reason"], "HTTPStatusError: " + server_error);
  EXPECT_EQ(r[broken]["last_analyzed_at"], 1700000000);

  ASSERT_TRUE(r.contains(huge));
  EXPECT_EQ(r[huge]["status"], "error");
  EXPECT_EQ(r[huge]["reason"], "ValueError: adjusted_pnl is not a finite number");
  // A sum that is not finite must not reach the store, so the key is absent and not null or zero.
  EXPECT_FALSE(r[huge].contains("adjusted_pnl"));

  EXPECT_EQ(r[done], (Json{{"status", "graduated"}, {"reason", "kept"}}));
  EXPECT_EQ(asked_about(done), 0u);  // a graduated record is not examined

  // The wallets are followed in the order of their records, since the followed list was empty
  // before.
  EXPECT_EQ(followed_wallets(), (std::vector<std::string>{up, keep_time}));
  std::vector<std::string> entry_keys;
  const Json first_entry = followed()[0];
  for (const auto& [k, v] : first_entry.items()) entry_keys.push_back(k);
  // The scan sets the first four keys itself; the fifth is the first of the statistics copied from
  // the verdict.
  EXPECT_EQ(std::vector<std::string>(entry_keys.begin(), entry_keys.begin() + 5),
            (std::vector<std::string>{"proxy_wallet", "tracking_source", "tracking_note", "reason", "trade_count"}));
  EXPECT_EQ(followed()[0]["tracking_note"], "Graduated from Whale Monitor");
  EXPECT_EQ(followed()[0]["reason"], summary);
  EXPECT_EQ(lines(), Texts{});  // the scan writes no lines of its own
}

TEST_F(CopyWhaleScan, TheCapCountsEveryFollowedEntryAndPromotionOffGraduatesNobody) {
  const std::string followed_one = wallet_n(1), gone = wallet_n(2), fresh = wallet_n(3);
  passing(followed_one);
  passing(fresh);
  leaderboard({followed_one, fresh});
  std::string upper = followed_one;
  upper[2] = 'A';
  // Five items come down to two wallets: the first and fourth are the same wallet, the later one
  // winning in the first one's place, and the text and the map without a wallet drop out. One of
  // the two has no record at all and still takes up a place under the cap.
  const Json stored_list = Json::array({Json{{"proxy_wallet", " " + upper}}, "text", Json{{"proxy_wallet", gone}},
                                        Json{{"proxy_wallet", followed_one}, {"reason", "later"}}, Json{{"x", 1}}});
  struct Case {
    std::string name;
    Json changes;
    std::optional<std::string> target;
    std::string fresh_status;
    std::vector<std::string> followed;
  };
  // With two wallets followed, a cap of 2 leaves no place for the new one and a cap of 3 leaves
  // one. The targeted case shows that a wallet already in the list is not held back by a full cap.
  const std::vector<Case> cases = {
      {"cap reached: the new wallet waits", Json{{"whale_monitor_max_promoted_wallets", 2}}, std::nullopt,
       "monitoring", {followed_one, gone}},
      {"cap reached: a followed wallet is refreshed", Json{{"whale_monitor_max_promoted_wallets", 2}}, followed_one,
       "monitoring", {followed_one, gone}},
      {"room for one more", Json{{"whale_monitor_max_promoted_wallets", 3}}, std::nullopt, "graduated",
       {followed_one, gone, fresh}},
      {"promotion off", Json{{"whale_monitor_auto_promote_enabled", false}}, std::nullopt, "monitoring",
       {followed_one, gone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json scan_config = config;
    for (const auto& [k, v] : c.changes.items()) scan_config[k] = v;
    // Records and list are stored afresh for each case, because a scan rewrites both.
    store_records(Json{{followed_one, Json{{"status", "graduated"}, {"promoted_at", 55}}}, {fresh, monitoring()}});
    strategy->_state->set_meta("tracked_wallets_whale_monitor", stored_list);
    run_void(strategy->_run_whale_monitor_scan(scan_config, c.target));
    EXPECT_EQ(followed_wallets(), c.followed);
    const Json r = records();
    if (!c.target) {
      EXPECT_EQ(r[fresh]["status"], c.fresh_status);
      // The reason is the summary of a passed verdict even where the status stays "monitoring":
      // the wallet met the gates and was held back by the cap or the switch alone.
      EXPECT_EQ(r[fresh]["reason"].get<std::string>().rfind("Adj PnL: $", 0), 0u);
    } else {
      EXPECT_EQ(r[followed_one]["status"], "graduated");
      // A second graduation must not move the time of the first.
      EXPECT_EQ(r[followed_one]["promoted_at"], 55);
      EXPECT_EQ(followed()[0]["tracking_source"], "whale_monitor");
      EXPECT_EQ(followed()[0]["reason"], r[followed_one]["reason"]);
    }
    // Without a target the graduated wallet is not examined, so its entry comes through the
    // rewrite as it was stored. The targeted case builds the entry anew and is checked above.
    if (c.name != "cap reached: a followed wallet is refreshed") {
      EXPECT_EQ(followed()[0], (Json{{"proxy_wallet", followed_one}, {"reason", "later"}}));
    }
  }
}

TEST_F(CopyWhaleScan, WhichRecordsAScanExamines) {
  const std::string a = wallet_n(1), g = wallet_n(2);
  passing(a);
  passing(g);
  leaderboard({a, g});
  std::string g_typed = g;
  // Capital and blanks are put in so that the target matches its record only after it has been
  // normalised.
  g_typed[2] = 'A';
  g_typed = "  " + g_typed + " ";
  struct Case {
    std::string name;
    Json stored;
    std::optional<std::string> target;
    std::vector<std::string> examined;
    bool list_written;
  };
  // One waiting and one graduated record are enough to tell the kinds of scan apart: without a
  // target the first is examined, with a target the second.
  const Json both = Json{{a, monitoring()}, {g, Json{{"status", "graduated"}}}};
  const std::vector<Case> cases = {
      {"no records", Json::object(), std::nullopt, {}, false},
      {"no target: those not graduated", both, std::nullopt, {a}, true},
      {"an empty target: the same", both, std::string(), {a}, true},
      {"a target in capitals with blanks, graduated", both, g_typed, {g}, true},
      {"a target without a record", both, wallet_n(7), {}, false},
      {"a blank target", both, std::string("   "), {}, false},
      {"all graduated", Json{{g, Json{{"status", "graduated"}}}}, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_records(c.stored);
    // A text is no list, so a scan that examines a wallet replaces it with one, while a scan that
    // returns early leaves it. That makes the two paths distinguishable.
    strategy->_state->set_meta("tracked_wallets_whale_monitor", "untouched");
    // The peer's requests add up over the cases, so each case compares with the counts from before
    // its own scan.
    const std::size_t before_a = asked_about(a), before_g = asked_about(g), before = data.requests().size();
    // A new second for each case makes sure that the scan time checked below was written by this
    // scan.
    clock.advance(1);
    run_void(strategy->_run_whale_monitor_scan(config, c.target));
    std::vector<std::string> examined;
    if (asked_about(a) > before_a) examined.push_back(a);
    if (asked_about(g) > before_g) examined.push_back(g);
    EXPECT_EQ(examined, c.examined);
    if (c.examined.empty()) {
      // Not even the leaderboard is asked when there is nothing to examine.
      EXPECT_EQ(data.requests().size(), before);
    }
    EXPECT_EQ(followed() != Json("untouched"), c.list_written);
    // The time moves on in the empty cases as well; otherwise the periodic check would find an
    // empty monitor due again at once.
    EXPECT_EQ(strategy->_last_whale_monitor_scan_at, static_cast<std::int64_t>(platform::now()));
    EXPECT_EQ(strategy->_monitor_state->get_meta("last_scan_at"), static_cast<std::int64_t>(platform::now()));
  }
}

TEST_F(CopyWhaleScan, ThePeriodicCheckRunsOnceTheIntervalHasPassed) {
  // With no records a scan returns without asking the peer, so the scan time alone tells whether
  // it ran.
  store_records(Json::object());
  // The third value is how many seconds ago the last scan was. Six hours are 21600 seconds, so
  // 21600 is due and 21599 is not. An interval of 0.0001 hours would be 0.36 seconds but is raised
  // to the floor of 900, and a null interval reads as six hours, so 3600 seconds are too few.
  const std::vector<DueCase> cases = {
      {"never scanned", Json{{"whale_monitor_scan_interval_hours", 6.0}}, std::nullopt, true},
      {"6 hours exactly", Json{{"whale_monitor_scan_interval_hours", 6.0}}, 21600, true},
      {"a second short", Json{{"whale_monitor_scan_interval_hours", 6.0}}, 21599, false},
      // Whatever the configuration holds, scans are a quarter of an hour apart at least.
      {"interval 0, just scanned", Json{{"whale_monitor_scan_interval_hours", 0}}, 0, false},
      {"interval -1, a second short of the floor", Json{{"whale_monitor_scan_interval_hours", -1}}, 899, false},
      {"a third of a second, at the floor", Json{{"whale_monitor_scan_interval_hours", 0.0001}}, 900, true},
      {"900.5 s cut to 900 s", Json{{"whale_monitor_scan_interval_hours", 900.5 / 3600}}, 900, true},
      {"absent interval: 6 hours", Json{{"whale_monitor_scan_interval_hours", nullptr}}, 3600, false},
      {"monitor off", Json{{"whale_monitor_enabled", false}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json pass_config = with_changes(config, c.changes);
    clock.advance(10);
    const auto now = static_cast<std::int64_t>(platform::now());
    // The age becomes a point in time on the manual clock; no value stands for a monitor that was
    // never scanned.
    strategy->_last_whale_monitor_scan_at = c.last ? std::optional<std::int64_t>(now - *c.last) : std::nullopt;
    const auto before = strategy->_last_whale_monitor_scan_at;
    run_void(strategy->_maybe_run_whale_monitor(pass_config));
    // A check that is due sets the time to now; one that is not must leave the old value, or its
    // absence, untouched.
    EXPECT_EQ(strategy->_last_whale_monitor_scan_at, c.due ? std::optional<std::int64_t>(now) : before);
  }
}

// Three tasks run on one loop. The first scan stops at a request the peer holds back, the second
// queues for the lock, and the third admits one wallet, deletes another and then lets the held
// request go. The final state has to contain the admission, lack the deleted wallet and show the
// work of both scans.
TEST_F(CopyWhaleScan, AdmissionsAndDeletesDuringTheScanAreKeptAndScansRunOneAtATime) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string deleted = wallet_n(1), kept = wallet_n(2), admitted = wallet_n(3);
  passing(deleted);
  passing(kept);
  leaderboard({deleted, kept});
  WalletData held = WalletData();
  held.traded = Json{{"traded", 2000}};
  held.closed = closed_list(100, 70);
  // The wallet that will be deleted is the one whose request is held, and its other answers would
  // let it graduate. If the scan did not look at the records again, it would come back graduated
  // and followed.
  held.open_answer = FakeResponse::hold();
  set_wallet(deleted, held);
  store_records(Json{{deleted, monitoring()}, {kept, monitoring()}});

  std::optional<Json> second;
  auto first_scan = [&]() -> platform::Task<void> {
    auto scanning = strategy->_run_whale_monitor_scan(config);
    co_await std::move(scanning);
  };
  auto second_scan = [&]() -> platform::Task<void> {
    // Waiting for the held request makes sure that the first scan already owns the lock when the
    // second one asks for it.
    auto holding = state_testing::wait_until([&] { return data.held().size() == 1; });
    co_await std::move(holding);
    auto scanning = strategy->trigger_whale_monitor_scan(std::nullopt);
    second = co_await std::move(scanning);
  };
  auto driving = [&]() -> platform::Task<void> {
    // Both conditions are needed: one request held and one scan queued. Acting earlier could let
    // the admission reach the first scan's own snapshot of the records.
    auto waiting = state_testing::wait_until(
        [&] { return data.held().size() == 1 && strategy->_whale_monitor_scan_lock->waiting() == 1; });
    co_await std::move(waiting);
    Json admission = config;
    strategy->register_whale_monitor_candidate(
        Json{{"proxyWallet", admitted}, {"size", 500000}, {"price", 1}, {"slug", "rain"}}, admission);
    // The delete completes before the held answer is released, so it must not wait for the scan's
    // lock; if it did, the test would never reach the release.
    auto deleting = strategy->delete_whale_monitor_record(deleted);
    co_await std::move(deleting);
    // The empty list is an ordinary answer, so the first scan goes on and finishes its analysis of
    // the wallet that is now deleted.
    data.release(data.held()[0], json("[]"));
  };
  // The operator runs the three tasks side by side and returns when they have all finished.
  platform::run_until_complete(first_scan() && second_scan() && driving());

  ASSERT_TRUE(second.has_value());
  const Json r = records();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{kept, admitted}));  // the deleted wallet does not return
  EXPECT_EQ(r[kept]["status"], "graduated");
  // The admitted wallet was examined by the second scan, after the first.
  EXPECT_EQ(r[admitted]["status"], "monitoring");
  // No data that passes the gates was set for this wallet, so being examined ends in waiting.
  EXPECT_EQ(r[admitted]["reason"], "Waiting for graduation filters.");
  EXPECT_EQ(r[admitted]["latest_trade"]["market_slug"], "rain");
  // The deleted wallet is absent here too, because a graduation is applied just when its record
  // still exists.
  EXPECT_EQ(followed_wallets(), std::vector<std::string>{kept});
}

TEST_F(CopyWhaleScan, ACancelledScanWritesNothingAndFreesTheNextScan) {
  const std::string w = wallet_n(1);
  WalletData held;
  held.open_answer = FakeResponse::hold();
  set_wallet(w, held);
  const Json stored = Json{{w, monitoring()}};
  store_records(stored);
  // The text, and the time 5 below, are values that a scan would not write, so any write by the
  // cancelled scan would show.
  strategy->_state->set_meta("tracked_wallets_whale_monitor", "untouched");
  strategy->_last_whale_monitor_scan_at = 5;
  // The cancellation strikes while the scan waits on the peer, after it has taken the lock and
  // read the records.
  const std::exception_ptr cancelled = gateway_testing::cancel_when(
      [this] { return !data.held().empty(); }, strategy->_run_whale_monitor_scan(config));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(platform::is_cancellation(cancelled));
  EXPECT_EQ(records(), stored);
  EXPECT_EQ(followed(), "untouched");
  EXPECT_EQ(strategy->_last_whale_monitor_scan_at, 5);
  // The guard is released as the coroutine unwinds; a lock left held would block the scan started
  // below.
  EXPECT_FALSE(strategy->_whale_monitor_scan_lock->locked());

  // The same wallet now gets an answer at once, so the next scan can run to its end and write its
  // results.
  passing(w);
  run_void(strategy->_run_whale_monitor_scan(config));
  EXPECT_EQ(records()[w]["status"], "monitoring");  // no leaderboard profit
  EXPECT_EQ(strategy->_last_whale_monitor_scan_at, 1700000000);
}

}  // namespace
}  // namespace quillmoor::app::strategies
