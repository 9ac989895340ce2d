// The wallet and whale-monitor commands, the paper/live reset over the three
// strategy stores, and the clearing of the side-flip statistics.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/strategy/test_util.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {
namespace {

using strategy_testing::FakeServiceRunnerTest;
using strategy_testing::key_list;
using strategy_testing::store_of;
using strategies::StrategyOperation;
using Names = std::vector<std::string>;

// Already in normalized form, "0x" and 40 lower-case hex digits, so it can be compared directly
// with what the store holds.
const std::string WALLET = "0xabcdef0123456789abcdef0123456789abcdef01";

// The tests read three traces of a command: the metadata left in the strategy store, the log
// messages, and the journal, in which the fakes note their calls in order. A command that must not
// reach a strategy is proved by an empty or unchanged journal.
class RunnerCommands : public FakeServiceRunnerTest {
 protected:
  // Drives the command's coroutine to its end, so a test can compare the answer as a plain value.
  Json run(platform::Task<Json> command) { return platform::run_until_complete(std::move(command)); }
  // Adds the wallet as the route does: the change, then the statistics
  // refreshed; answers the status.
  Json add(const std::string& wallet) {
    // A refused wallet throws here, before the refresh, so it leaves no entry in the journal.
    runner->add_manual_wallet(wallet);
    platform::run_until_complete(runner->refresh_manual_wallet_stats());
    return runner->status();
  }
  // The refusal text of add, or "" when it was accepted.
  std::string refusal(const std::string& wallet) {
    // Only std::invalid_argument counts as a refusal. The std::runtime_error for a stored value
    // that is no list would pass through and fail the test.
    try {
      add(wallet);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }
};

// Follows one wallet through three situations: new, already known in another case, and added while
// no refresh is possible. The store and the journal are checked separately, because adding and
// refreshing succeed independently of each other.
TEST_F(RunnerCommands, AddTrackedWalletStoresAValidWalletOnceAndAnswersTheStatus) {
  auto copy_store = store_of("copy_trading");
  // Blanks on both sides, an upper-case prefix and upper-case digits: trimming and lower-casing
  // must both happen for this to equal WALLET.
  const std::string upper_with_blanks = "  0XABCDEF0123456789ABCDEF0123456789ABCDEF01 ";
  const Json status = add(upper_with_blanks);
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), Json::array({WALLET}));
  // Pins the size of the whole status object. A key added to the status or dropped from it changes
  // this number here and in the other tests that use it.
  EXPECT_EQ(key_list(status).size(), 112u);
  // The message shows the wallet as it was typed, passed through safe_log_message, while the store
  // got the normalized form.
  EXPECT_EQ(logs.messages(20), (Names{"Added wallet " + safe_log_message(upper_with_blanks) + " to tracked_wallets_manual"}));
  EXPECT_EQ(*journal, (Names{"copy.refresh_manual_wallet_stats"}));

  // Known in another case: nothing stored or logged; the statistics are refreshed all the same.
  logs.clear();
  // Differs from WALLET only in the case of its first 16 digits.
  add("0xABCDEF0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), Json::array({WALLET}));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(*journal, (Names{"copy.refresh_manual_wallet_stats", "copy.refresh_manual_wallet_stats"}));

  // Without the refresh, or without a copy strategy, the wallet is still added.
  copy->lacking = {StrategyOperation::refresh_manual_wallet_stats};
  // A digit repeated 40 times is a well-formed wallet that is the same in either case.
  const std::string second = "0x" + std::string(40, '2');
  add(second);
  // The runner without strategies opens the copy-trading store itself, so this wallet lands in the
  // same list as the first two.
  runner = bare_runner();
  const std::string third = "0x" + std::string(40, '3');
  add(third);
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), Json::array({WALLET, second, third}));
  // Still the two refreshes from before: neither of the last two adds reached the strategy.
  EXPECT_EQ(journal->size(), 2u);
}

TEST_F(RunnerCommands, AddTrackedWalletRefusesWhatIsNoWallet) {
  // Exactly 40 digits, so each case below breaks one rule by cutting, adding or replacing
  // something.
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  // In order: 39 digits, 41 digits, a wrong prefix, a letter outside the hex range, nothing at
  // all, and 39 digits between blanks. The last shows that blanks do not make up for a missing
  // digit, as trimming comes before the check.
  for (const std::string& wallet : std::vector<std::string>{"0x" + hex40.substr(1), "0x" + hex40 + "8", "1x" + hex40, "0x" + std::string(40, 'g'),
                                   std::string(""), " 0x" + hex40.substr(0, 39) + " "}) {
    SCOPED_TRACE(wallet);
    // The refusal repeats the input untouched, so the expected text is built from the raw wallet.
    EXPECT_EQ(refusal(wallet), "Invalid wallet address: " + wallet);
  }
  EXPECT_EQ(refusal(" 0X" + hex40 + "\t"), "");  // the upper-case prefix passes once lower-cased
  // None of the refused inputs left an entry; the one accepted wallet is stored trimmed and
  // lower-cased.
  EXPECT_EQ(store_of("copy_trading")->get_meta("tracked_wallets_manual"), Json::array({"0x" + hex40}));
  // One refresh for seven attempts: the six refusals threw before it.
  EXPECT_EQ(*journal, (Names{"copy.refresh_manual_wallet_stats"}));
}

// Fills the list through the store, not through add, and then tries one unknown and one known
// wallet against it.
TEST_F(RunnerCommands, AddTrackedWalletStopsAtTheManualListsBound) {
  Json full = Json::array();
  // Pads each index with the letter a to 40 digits: 7 becomes 39 letters and "7", 999 becomes 37
  // letters and "999". The indexes are decimal, so no two wallets coincide and none equals WALLET.
  for (std::size_t i = 0; i < StrategyRunner::MAX_MANUAL_WALLETS; ++i) {
    const std::string digits = std::to_string(i);
    full.push_back("0x" + std::string(40 - digits.size(), 'a') + digits);
  }
  auto copy_store = store_of("copy_trading");
  copy_store->set_meta("tracked_wallets_manual", full);
  // The text spells out the bound, so a change of MAX_MANUAL_WALLETS needs a change here as well.
  EXPECT_EQ(refusal(WALLET), "The manual wallet list is full: it holds at most 1000 wallets.");
  // A wallet it holds is still known; nothing is added either way.
  EXPECT_EQ(refusal(full[7].get<std::string>()), "");
  // Compares the whole list, which also shows that the order and the spelling of the entries were
  // kept.
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), full);
}

// A stored entry counts as the wallet it names, as the configuration and a
// change's list count it (trimmed, lower-cased, a mapping by its
// proxy_wallet): one wallet in two spellings is one entry, and counts once
// toward the list's bound.
TEST_F(RunnerCommands, AddTrackedWalletCountsAStoredWalletInAnySpellingOnce) {
  // Makes distinct, already normalized wallets from an index, so that wallet(3) can be named again
  // below in another spelling.
  auto wallet = [](std::size_t i) {
    const std::string digits = std::to_string(i);
    return "0x" + std::string(40 - digits.size(), 'a') + digits;
  };
  const std::string mapped = "0x" + std::string(40, 'c');
  // Three kinds of entry: a string with blanks in upper case, a mapping with a proxy_wallet, and a
  // text that names no wallet. The last must be neither counted nor removed.
  Json stored = Json::array({" 0XABCDEF0123456789ABCDEF0123456789ABCDEF01\t", Json{{"proxy_wallet", " 0x" +
                                                                                     std::string(40, 'C')}},
                             "not a wallet"});
  auto copy_store = store_of("copy_trading");
  copy_store->set_meta("tracked_wallets_manual", stored);
  for (const std::string& known : {WALLET, mapped}) {
    SCOPED_TRACE(known);
    EXPECT_EQ(refusal(known), "");
    // Recognizing a wallet does not rewrite the list into normalized form: the entries stay
    // exactly as they were stored.
    EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), stored);
  }
  EXPECT_TRUE(logs.messages(20).empty());

  // 999 wallets, one of them twice in two spellings: one more fits.
  Json list = Json::array();
  // The condition i + 1 < 1000 stops after index 998, which gives 999 wallets.
  for (std::size_t i = 0; i + 1 < StrategyRunner::MAX_MANUAL_WALLETS; ++i) list.push_back(wallet(i));
  // The 1000th entry repeats wallet 3, in upper case and inside a mapping. The array is now 1000
  // long but names only 999 wallets.
  list.push_back(Json{{"proxy_wallet", platform::value::to_upper(wallet(3))}});
  copy_store->set_meta("tracked_wallets_manual", list);
  EXPECT_EQ(refusal(WALLET), "");
  // The bound applies to distinct wallets, not to entries: 1000 wallets are held in 1001 entries.
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual").size(), StrategyRunner::MAX_MANUAL_WALLETS + 1);
  // The list was replaced above, so this wallet is no longer known, and the 1000 distinct wallets
  // leave no room for it.
  EXPECT_EQ(refusal(mapped), "The manual wallet list is full: it holds at most 1000 wallets.");
}

// First each command reaches the copy strategy and passes its answer on unchanged. Then both ways
// of having no offer, an operation that is lacking and no strategy at all, must give the same
// fallbacks.
TEST_F(RunnerCommands, CommandsGoToTheCopyStrategyOrTakeTheirFallback) {
  copy->status_answer = {{"whale_monitor", Json::object()}, {"tracked_wallets_whale_monitor", Json::array()}};
  EXPECT_EQ(run(runner->trigger_wallet_discovery_scan()), copy->scan_answer);
  EXPECT_EQ(run(runner->trigger_whale_monitor_scan(std::nullopt)), copy->monitor_scan_answer);
  // A scan without a wallet must reach the strategy as an empty optional, not as an empty string.
  EXPECT_EQ(copy->monitor_scan_wallets, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(run(runner->clear_whale_monitor()), copy->status_answer);
  EXPECT_EQ(run(runner->delete_whale_monitor_wallet(" 0xABC ")), copy->status_answer);
  // The blanks are still there: the runner does not normalize the wallet of a deletion.
  EXPECT_EQ(copy->deleted_wallets, (Names{" 0xABC "}));

  const Json refusal = {{"ok", false}, {"reason", "Not implemented in CopyTradingStrategy"}};
  // The held strategy has to come first, because the other pass replaces the runner for the rest
  // of the test.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "lacking every command" : "no copy strategy");
    if (held)
      copy->lacking = {StrategyOperation::trigger_wallet_discovery_scan, StrategyOperation::trigger_whale_monitor_scan,
                       StrategyOperation::clear_whale_monitor, StrategyOperation::delete_whale_monitor_record};
    else
      runner = bare_runner();
    // Drops the calls of the first half, so that the emptiness checked at the end of the pass
    // speaks for this pass alone.
    journal->clear();
    EXPECT_EQ(run(runner->trigger_wallet_discovery_scan()), refusal);
    EXPECT_EQ(run(runner->trigger_whale_monitor_scan("0xabc")), refusal);
    // The two scans refuse, but these two commands fall back to the full status, recognized here
    // by its number of keys.
    EXPECT_EQ(key_list(run(runner->clear_whale_monitor())).size(), 112u);
    EXPECT_EQ(key_list(run(runner->delete_whale_monitor_wallet("0xabc"))).size(), 112u);
    EXPECT_TRUE(journal->empty());
  }
}

// The rescan is a separate command: clearing alone starts none, so the test issues both in
// sequence.
TEST_F(RunnerCommands, ClearTrackedWalletsEmptiesTheFoundListsAndRescans) {
  auto copy_store = store_of("copy_trading");
  // Given a value so that the test can tell a list that was kept from one that was never there.
  copy_store->set_meta("tracked_wallets_manual", Json::array({WALLET}));
  copy_store->set_meta("tracked_wallets_auto", Json::array({{{"proxy_wallet", "0x1"}}}));
  copy_store->set_meta("tracked_wallets_whale_monitor", Json::array({{{"proxy_wallet", "0x2"}}}));
  copy_store->set_meta("tracked_wallets_manual_stats", {{WALLET, {{"trades", 3}}}});
  runner->clear_tracked_wallets();
  EXPECT_EQ(run(runner->trigger_wallet_discovery_scan()), copy->scan_answer);
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), Json::array({WALLET}));
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_auto"), Json::array());
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_whale_monitor"), Json::array());
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual_stats"), Json::object());
  EXPECT_EQ(logs.messages(20), (Names{"Auto-tracked wallets cleared."}));
  // The clearing itself left no entry, as it goes straight to the store.
  EXPECT_EQ(*journal, (Names{"copy.trigger_wallet_discovery_scan"}));
}

// The three strategy stores, each with something of every kind the reset clears or keeps.
void fill_strategy_stores() {
  // Each store gets a mark, a managed position and its own metadata. The values are all different
  // from their reset state, so a key the reset forgets shows up in expect_strategy_stores_reset.
  auto copy_store = store_of("copy_trading");
  copy_store->mark("copy-key");
  copy_store->set_copied_position("m:YES", {{"market_slug", "m"}, {"outcome", "YES"}});
  for (const char* key : {"last_wallet_scan_at", "last_discovery_wallet_scan_at", "discovery_idle_scan_count"})
    copy_store->set_meta(key, 5);
  copy_store->set_meta("last_scan_result", {{"ok", true}});
  copy_store->set_meta("tracked_wallets_auto", Json::array({{{"proxy_wallet", "0x1"}}}));
  copy_store->set_meta("tracked_wallets_whale_monitor", Json::array({{{"proxy_wallet", "0x2"}}}));
  // The manual list and its statistics are what the reset must keep.
  copy_store->set_meta("tracked_wallets_manual", Json::array({WALLET}));
  copy_store->set_meta("tracked_wallets_manual_stats", {{WALLET, {{"trades", 3}}}});
  auto monitor = store_of("whale_monitor");
  monitor->mark("monitor-key");
  monitor->set_copied_position("w:NO", {{"market_slug", "w"}, {"outcome", "NO"}});
  monitor->set_meta("records", {{"0x3", {{"status", "monitoring"}}}});
  monitor->set_meta("last_scan_at", 1700000000);
  auto whale_store = store_of("whale_trading");
  whale_store->mark("whale-key");
  whale_store->set_copied_position("x:YES", {{"market_slug", "x"}, {"outcome", "YES"}});
  whale_store->set_meta("whale_positions", {{"whale:x", {{"market_slug", "x"}}}});
  whale_store->set_meta("whale_recent_trades", Json::array({{{"tx", "0x4"}}}));
  whale_store->set_meta("whale_pending_side_flips", {{"x", {{"side", "NO"}}}});
}

// The counterpart of fill_strategy_stores: a key added to one needs a matching line in the other.
void expect_strategy_stores_reset() {
  auto copy_store = store_of("copy_trading");
  auto monitor = store_of("whale_monitor");
  auto whale_store = store_of("whale_trading");
  // Positions and marks must be gone from all three stores; the path in the message tells which
  // store failed.
  for (const auto& store : {copy_store, monitor, whale_store}) {
    EXPECT_EQ(store->get_all_managed_positions(), Json::object()) << store->path();
    EXPECT_EQ(store->_read()["timestamps"], Json::object()) << store->path();
  }
  EXPECT_EQ(copy_store->get_meta("last_wallet_scan_at"), nullptr);
  EXPECT_EQ(copy_store->get_meta("last_discovery_wallet_scan_at"), nullptr);
  // The idle counter returns to zero, whereas the scan times around it return to null.
  EXPECT_EQ(copy_store->get_meta("discovery_idle_scan_count"), 0);
  EXPECT_EQ(copy_store->get_meta("last_scan_result"), nullptr);
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_auto"), Json::array());
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_whale_monitor"), Json::array());
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), Json::array({WALLET}));
  // Kept on a mode switch, unlike in clear_tracked_wallets, which empties these statistics.
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual_stats"), (Json{{WALLET, {{"trades", 3}}}}));
  EXPECT_EQ(monitor->get_meta("records"), Json::object());
  EXPECT_EQ(monitor->get_meta("last_scan_at"), nullptr);
  EXPECT_EQ(whale_store->get_meta("whale_positions"), Json::object());
  EXPECT_EQ(whale_store->get_meta("whale_recent_trades"), Json::array());
  EXPECT_EQ(whale_store->get_meta("whale_pending_side_flips"), Json::object());
}

TEST_F(RunnerCommands, TheModeResetClearsTheServiceThenEachStrategyThenLogsOnce) {
  // Service calls go into the same journal as the strategies' calls, under their own prefix, so
  // the order between them can be compared.
  service->on_call = [this](const std::string& call) { journal->push_back("service." + call); };
  logs.clear();
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "both strategies" : "no strategy: the runner clears their stores");
    if (!held) runner = bare_runner();
    journal->clear();
    logs.clear();
    // Filled again on each pass, since the first one leaves the stores empty and the second would
    // then prove nothing.
    fill_strategy_stores();
    runner->_reset_state_on_mode_switch();
    expect_strategy_stores_reset();
    // The service must come first. Without strategies its call is the only entry, yet the stores
    // must end up in the same state.
    EXPECT_EQ(*journal, held ? (Names{"service.reset_trading_state_for_mode_switch", "copy.reset_state_on_mode_switch",
                                      "whale.reset_state_on_mode_switch"})
                             : (Names{"service.reset_trading_state_for_mode_switch"}));
    EXPECT_EQ(logs.messages(20), (Names{"Reset trading state after Paper Trading Mode changed."}));
  }
}

// Checks the order of three steps: the service clears its statistics, the whale strategy drops its
// pending flips, and only then does the status read the statistics.
TEST_F(RunnerCommands, ClearingTheSideFlipStatsDropsThePendingFlips) {
  service->on_call = [this](const std::string& call) { journal->push_back("service." + call); };
  service->side_flip_stats = {{"total_flips", 4}};
  const Json status = runner->clear_whale_side_flip_stats();
  EXPECT_EQ(*journal, (Names{"service.clear_whale_side_flip_stats", "whale.clear_pending_side_flips",
                             "service.get_whale_side_flip_stats"}));
  // The count of 4 set above must read 0 already in the returned status, which shows that it was
  // built after the clearing.
  EXPECT_EQ(status["whale_side_flip_stats"], (Json{{"total_flips", 0}}));
  EXPECT_EQ(key_list(status).size(), 112u);

  journal->clear();
  // Two runs follow, one with a strategy that lacks the operation and one with no strategy. Each
  // leaves the same pair of service calls and no whale entry.
  whale->lacking = {StrategyOperation::clear_pending_side_flips};
  runner->clear_whale_side_flip_stats();
  runner = bare_runner();
  runner->clear_whale_side_flip_stats();
  EXPECT_EQ(*journal, (Names{"service.clear_whale_side_flip_stats", "service.get_whale_side_flip_stats",
                             "service.clear_whale_side_flip_stats", "service.get_whale_side_flip_stats"}));
}

}  // namespace
}  // namespace quillmoor::app
