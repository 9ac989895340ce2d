// The mode-switch reset and the re-basing of an unused paper account.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/service/portfolio_test_util.hpp"
#include "app/state/test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::json_text;

// Drives the two ways a paper account gets a fresh balance: the gentle re-basing, which gives way
// to any trade, and the mode-switch reset, which wipes regardless. Each test plants state straight
// in the store under its meta keys, calls the service, and reads the same keys back. The trading
// history is the exception: it lives in a store of its own, so it is checked as text on disk.
class ModeReset : public service_testing::PaperTest {
 protected:
  // relative_path drops a leading root; joining an absolute path to dir() would otherwise discard
  // dir() and read outside the test folder.
  std::string history_file() const {
    return state_testing::read_text(dir() / settings.trading_history_path.relative_path());
  }
};

TEST_F(ModeReset, ANewStartingBalanceRebasesOnlyAnAccountThatNeverTraded) {
  struct Case {
    const char* name;
    Json stored;           // the paper account before
    const char* expected;  // the paper account after
  };
  // The last two accounts carry no balance on purpose: they must come back without one, which
  // shows the call returned before writing anything.
  const std::vector<Case> cases = {
      {"nothing stored", nullptr, R"({"balance": 500.0, "initial_balance": 500.0, "positions": {}, "closed": []})"},
      {"untouched, with its own balance", Json{{"balance", 80.0}, {"initial_balance", 80.0}},
       R"({"balance": 500.0, "initial_balance": 500.0, "positions": {}, "closed": []})"},
      {"an open position", Json::parse(R"({"positions": {"m:YES": {"size": 1}}, "closed": []})"),
       R"({"positions": {"m:YES": {"size": 1}}, "closed": []})"},
      {"a closed trade", Json::parse(R"({"positions": {}, "closed": [{"realized_pnl": 1.5}]})"),
       R"({"positions": {}, "closed": [{"realized_pnl": 1.5}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->set_meta("paper_trading", c.stored);
    service->set_unused_paper_balance(500.0);
    EXPECT_EQ(stored_account(), json_text(c.expected));
  }
}

TEST_F(ModeReset, TradingStateIsWipedAndEverythingElseStays) {
  // The state of a traded paper account.
  set_initial_balance(250);
  store->mark("duplicate:m:YES");
  store->set_copied_position("m:YES", Json{{"market_slug", "m"}, {"outcome", "YES"}, {"source", "wallet-copy"}});
  store->set_meta("portfolio_history", Json::array({Json{{"timestamp", 0}, {"net_worth", 1.0}}}));
  store->set_meta("decision_log", Json::array({Json{{"action", "open"}}}));
  // The reset empties the exact key "decision_log"; a per-source log under a longer key has to
  // survive it.
  store->set_meta("decision_log:wallet-copy", Json::array({Json{{"action", "open"}}}));
  // The archived profit must vanish as well: the reset builds a new account object instead of
  // editing the stored one.
  store->set_meta("paper_trading", Json::parse(R"({"balance": 3.0, "positions": {"m:YES": {"size": 2}},
      "closed": [{"realized_pnl": 1.0}], "realized_pnl_archived": 4.0})"));
  store->set_meta("other_key", "kept");
  service->begin_whale_side_flip(Json{{"market_slug", "m"}});
  service->_portfolio_status_cache = Json{{"cached", true}};
  service->_last_known_good_positions = {service_testing::held("m", "YES", 1, 1)};

  // Inside the event loop, where the stores write in the background: the
  // trading history's older content is still waiting to be written when
  // the reset comes.
  run([](AlertService& s) -> platform::Task<void> {
    s.history_state->replace_document(Json::array({Json{{"id", "old"}, {"timestamp", 1}}}));
    s.reset_trading_state_for_mode_switch();
    // Waits for the queued writes, so that the file read at the end shows which of the two lists
    // came last.
    auto flushing = StateStore::close_all();
    co_await std::move(flushing);
  }(*service));

  // The clock has not moved since the mark, so it would still count as recent had the reset not
  // cleared it.
  EXPECT_FALSE(store->was_recent("duplicate:m:YES", 3600));
  // With paper mode in force the reset first parks the records under another key, then clears the
  // active ones checked here.
  EXPECT_EQ(dump_json(store->get_all_managed_positions()), "{}");
  EXPECT_EQ(dump_json(store->get_meta("portfolio_history")), "[]");
  EXPECT_EQ(dump_json(store->get_meta("decision_log")), "[]");
  EXPECT_EQ(dump_json(store->get_meta("decision_log:wallet-copy")), json_text(R"([{"action": "open"}])"));
  EXPECT_EQ(dump_json(store->get_meta("whale_side_flip_stats")),
            dump_json(AlertService::_default_whale_side_flip_stats()));
  EXPECT_EQ(stored_account(), json_text(R"({"balance": 250.0, "initial_balance": 250.0, "positions": {}, "closed": []})"));
  EXPECT_EQ(store->get_meta("other_key"), "kept");
  // The snapshot of the account left is gone with it.
  EXPECT_FALSE(service->_portfolio_status_cache);
  EXPECT_TRUE(service->_last_known_good_positions.empty());
  // The store's own text of an empty list, and no older record written back.
  EXPECT_EQ(history_file(), "[]");
}

TEST_F(ModeReset, AnUnsetOrZeroStartingBalanceGives1000) {
  struct Case {
    const char* name;
    Json overlay;    // the stored runtime configuration's value; absent when null here
    double setting;  // paper_trading_initial_balance of the settings
    const char* expected_balance;
  };
  // An overlay wins over the setting even when it is 0, so the first case gives the 1000 fallback
  // and not 100. The last is rounded to six places: 12.3456789 becomes 12.345679.
  const std::vector<Case> cases = {
      {"overlay 0", 0, 100.0, "1000.0"},
      {"no overlay key: the setting", Json(), 100.0, "100.0"},
      {"setting 0, no overlay", Json(), 0.0, "1000.0"},
      {"overlay 12.3456789", 12.3456789, 100.0, "12.345679"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->set_meta("runtime_config", c.overlay.is_null() ? Json::object() : Json{{"paper_trading_initial_balance", c.overlay}});
    settings.paper_trading_initial_balance = c.setting;
    service->reset_trading_state_for_mode_switch();
    // Compared as text, so a balance stored as the integer 1000 would fail against "1000.0".
    EXPECT_EQ(dump_json(store->get_meta("paper_trading")["balance"]), c.expected_balance);
    EXPECT_EQ(store->get_meta("paper_trading")["initial_balance"], store->get_meta("paper_trading")["balance"]);
  }
  // A stored null counts as unset too.
  store->set_meta("runtime_config", Json{{"paper_trading_initial_balance", nullptr}});
  // The setting is still 100 from the last case; a result of 1000 shows that a stored null hides
  // the setting instead of falling through to it.
  service->reset_trading_state_for_mode_switch();
  EXPECT_EQ(dump_json(store->get_meta("paper_trading")["balance"]), "1000.0");
}

TEST_F(ModeReset, AMissingTradingHistoryFolderIsMade) {
  settings.trading_history_path = "exports/deep/history.json";
  make_service();
  // Removed after the service is built, so the folder can come from nothing but the reset itself.
  std::filesystem::remove_all(dir() / "exports");
  service->reset_trading_state_for_mode_switch();
  // No flush is needed here: outside the event loop the history is on disk once the reset returns.
  EXPECT_EQ(state_testing::read_text(dir() / "exports" / "deep" / "history.json"), "[]");
}

}  // namespace
}  // namespace quillmoor::app
