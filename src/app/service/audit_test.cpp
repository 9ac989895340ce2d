// The start-up audit: stored records without a bot source are asked about
// once, when the service is built, and repaired in one write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/paper_test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::json_text;
using service_testing::T0;

// Each test stores managed records, builds the service, and then reads back the records, the write
// count and the log. The audit runs while make_service builds the service, so the evidence it
// looks for has to be in the strategy stores first, which is why SetUp puts it there.
class StartupAudit : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The evidence: whale trackers of "w1" and "w2", a wallet followed by hand.
    StrategyStateStore::open("whale_trading")
        ->set_meta("whale_positions", Json::parse(R"({
            "whale:w1": {"market_slug": "w1", "source": "whale-trading", "outcome": "YES"},
            "whale:w2": {"market_slug": "w2", "source": "whale-trading", "outcome": "YES"}})"));
    // Kept in lower case while the case below stores "0xFollowed", so a repair there also shows
    // that the wallet match ignores case.
    StrategyStateStore::open("copy_trading")->set_meta("tracked_wallets_manual", Json::array({"0xfollowed"}));
  }

  // Writes of the managed-position section since the records were stored.
  int section_writes() {
    int n = 0;
    // Counts renamed files by a part of their name, so writes of other sections do not disturb the
    // figure.
    for (const auto& name : files.renamed_names())
      if (name.find("managed_positions") != std::string::npos) ++n;
    return n;
  }

  platform::testing::ManualClock clock{T0};
  // Declared after the clock it refers to, since members are built in this order and destroyed in
  // reverse.
  platform::testing::ClockOverride clock_override{clock};
  state_testing::FakeFileSystem files;
};

TEST_F(StartupAudit, RecordsWithoutBotSourceAreRepairedInOneWrite) {
  struct Case {
    const char* name;
    const char* stored;    // the section before the service is built
    // A member the record already has is overwritten where it stands, and new ones follow at the
    // end: "bot_opened": false turns true ahead of "added_at", while "source_origin" comes after
    // it.
    const char* expected;  // after
    int writes;
    bool trackers_read;  // whether a recovery reached the whale trackers (opening their store)
  };
  // The records with bot sources name market w1, which has a tracker, so zero writes and unread
  // trackers show they are passed over before any recovery. Record w2:YES has no source at all and
  // gives its outcome only as outcome_name "Yes", which still matches the tracker's "YES". For the
  // followed wallet, the empty "wallet" gives way to "proxy_wallet", and that match settles the
  // source without opening the trackers.
  const std::vector<Case> cases = {
      {"an empty section", "{}", "{}", 0, false},
      {"bot sources in any spelling stay as written",
       R"({"a": {"market_slug": "w1", "source": "Wallet_Copy", "added_at": 1},
           "b": {"market_slug": "w1", "source": " WHALE-trading ", "added_at": 1}})",
       R"({"a": {"market_slug": "w1", "source": "Wallet_Copy", "added_at": 1},
           "b": {"market_slug": "w1", "source": " WHALE-trading ", "added_at": 1}})",
       0, false},
      {"manual repaired as whale-trading",
       R"({"w1:YES": {"market_slug": "w1", "outcome": "YES", "source": "manual", "added_at": 1}})",
       R"({"w1:YES": {"market_slug": "w1", "outcome": "YES", "source": "whale-trading", "added_at": 1,
                      "source_origin": "whale-trading", "bot_opened": true, "bot_opened_source": "whale-trading"}})",
       1, true},
      {"two repaired, one write",
       R"({"w1:YES": {"market_slug": "w1", "outcome": "YES", "source": "manual", "bot_opened": false, "added_at": 1},
           "w2:YES": {"market_slug": "w2", "outcome_name": "Yes", "added_at": 2}})",
       R"({"w1:YES": {"market_slug": "w1", "outcome": "YES", "source": "whale-trading", "bot_opened": true,
                      "added_at": 1, "source_origin": "whale-trading", "bot_opened_source": "whale-trading"},
           "w2:YES": {"market_slug": "w2", "outcome_name": "Yes", "added_at": 2, "source": "whale-trading",
                      "source_origin": "whale-trading", "bot_opened": true, "bot_opened_source": "whale-trading"}})",
       1, true},
      {"nothing found: unchanged and nothing written",
       R"({"n:YES": {"market_slug": "n", "outcome": "YES", "source": "manual", "added_at": 1}})",
       R"({"n:YES": {"market_slug": "n", "outcome": "YES", "source": "manual", "added_at": 1}})", 0, true},
      {"the followed wallet under proxy_wallet",
       R"({"f:YES": {"market_slug": "f", "outcome": "YES", "wallet": "", "proxy_wallet": "0xFollowed",
                     "source": "", "added_at": 1}})",
       R"({"f:YES": {"market_slug": "f", "outcome": "YES", "wallet": "", "proxy_wallet": "0xFollowed",
                     "source": "wallet-copy", "added_at": 1, "source_origin": "wallet-copy", "bot_opened": true,
                     "bot_opened_source": "wallet-copy"}})",
       1, false},
      {"an entry that is no record is passed over (and kept by the store's write)",
       R"({"junk": 5, "w1:YES": {"market_slug": "w1", "outcome": "YES", "source": "manual", "added_at": 1}})",
       R"({"junk": 5, "w1:YES": {"market_slug": "w1", "outcome": "YES", "source": "whale-trading", "added_at": 1,
           "source_origin": "whale-trading", "bot_opened": true, "bot_opened_source": "whale-trading"}})",
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases reuse the key w1:YES; without clearing, the store would carry bot provenance
    // from one case into the next.
    store->clear_managed_positions();
    store->set_all_managed_positions(Json::parse(c.stored));
    // Reset after the case is stored, so that only writes made while the service is built are
    // counted.
    files.reset_counts();
    make_service();
    EXPECT_EQ(dump_json(store->get_all_managed_positions()), json_text(c.expected));
    EXPECT_EQ(section_writes(), c.writes);
    // The pointer is set once a recovery opens the tracker store. Each case builds a new service,
    // so an earlier case's reading does not show here.
    EXPECT_EQ(service->_whale_state_store != nullptr, c.trackers_read);
  }
}

// The share size "lots" throws while the record is turned into a position, before its source is
// looked up, so bad:YES stays manual although w1 has a tracker. The error is caught per record,
// and the loop goes on to w2:YES.
TEST_F(StartupAudit, AnUnreadableRecordIsSkippedAndTheOthersRepaired) {
  store->set_all_managed_positions(Json::parse(R"({
      "bad:YES": {"market_slug": "w1", "outcome": "YES", "source": "manual", "share_size": "lots", "added_at": 1},
      "w2:YES": {"market_slug": "w2", "outcome": "YES", "source": "manual", "added_at": 1}})"));
  files.reset_counts();
  // Must be in place before make_service, because the audit logs during the build.
  testing::NamedLogCapture logs({"app.service"});

  make_service();
  EXPECT_EQ(dump_json(store->get_all_managed_positions()), json_text(R"({
      "bad:YES": {"market_slug": "w1", "outcome": "YES", "source": "manual", "share_size": "lots", "added_at": 1},
      "w2:YES": {"market_slug": "w2", "outcome": "YES", "source": "whale-trading", "added_at": 1,
                 "source_origin": "whale-trading", "bot_opened": true, "bot_opened_source": "whale-trading"}})"));
  EXPECT_EQ(section_writes(), 1);
  // The whole list is compared, so a further warning, such as one for a failed save, would fail
  // the test too.
  EXPECT_EQ(logs.messages(30), std::vector<std::string>{"Start-up audit skipped managed position bad:YES: "
                                                        "could not convert string to float: 'lots'"});
}

}  // namespace
}  // namespace quillmoor::app
