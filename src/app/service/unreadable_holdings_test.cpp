// Holdings that cannot be read, end to end: live mode against the fake
// order-book, metadata and wallet-data peers, a "/positions" answer that says
// nothing about a wallet (our own, or a followed one) meets every consumer
// of that read. None sells, drops a managed record or buys on it, and the
// gateway names the read it could not make.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/cleanup.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/razezozide/test_util.hpp"
#include "app/risk/controller.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/strategies/whale_trading.hpp"
#include "clob_client/endpoints.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::app::service_testing {
namespace {

using clob_client::testing::CONDITION;
using clob_client::testing::NO;
using clob_client::testing::YES;
using gateway_testing::ODD_POSITION_PAGES;
using platform::testing::FakeResponse;
using Texts = std::vector<std::string>;

// Runs consumers of wallet positions against pages that cannot be read and checks that they leave
// everything as it was. The fixture serves two swappable bodies from a fake wallet-data peer, one
// for our own wallet and one for other wallets, and seeds matching records in the store and in the
// whale strategy's memory. The test pairs every odd page with each consumer in a table. A pairing
// seeds, takes a snapshot, sets the answers, clears the log, acts and then compares, in that
// order, so that nothing left by the previous pairing can decide its result.
constexpr char FUNDER[] = "0x1111111111111111111111111111111111111111";
constexpr char FOLLOWED[] = "0x2222222222222222222222222222222222222222";
constexpr char WHALE[] = "0x3333333333333333333333333333333333333333";

// One position object of the wallet-data service.
Json position(const std::string& wallet, const std::string& outcome, const std::string& token) {
  // The figures agree with each other: 4 shares at 0.5 are worth 2, at the average price as well
  // as at the current one, so the position shows neither gain nor loss.
  return Json{{"proxyWallet", wallet}, {"size", 4},          {"avgPrice", 0.5},    {"curPrice", 0.5},
              {"currentValue", 2},     {"initialValue", 2},  {"slug", "rain-tomorrow"}, {"outcome", outcome},
              {"asset", token},        {"conditionId", CONDITION}};
}

// The records by key, whatever their order.
std::map<std::string, Json> by_key(const Json& records) {
  // A std::map sorts by key, so equal contents compare equal. This matters for the held-position
  // row, which takes a record out and sets it again, possibly at another place in the object.
  std::map<std::string, Json> out;
  for (const auto& [key, record] : records.items()) out.emplace(key, record);
  return out;
}

class UnreadableHoldings : public LiveEndToEnd {
 protected:
  void SetUp() override {
    LiveEndToEnd::SetUp();
    // The handler tells our wallet from the others by comparing with FUNDER, so the configured
    // funder has to be that same address.
    settings.ziva_funder = FUNDER;
    settings.ziva_data_host = data.url("");
    settings.whale_mirror_exit_trades = true;
    // Each wallet's "/positions" answer is the one the row sets; the other
    // wallet-data reads find nothing.
    data.set_handler([this](const platform::testing::RecordedRequest& r) {
      if (r.path != "/positions") return FakeResponse::json("[]");
      // A request without a user parameter leaves this empty and gets theirs_, as does any wallet
      // other than FUNDER.
      std::string user;
      for (const auto& [k, v] : r.query_params)
        if (k == "user") user = v;
      // Held until the response is built, because the test thread replaces both strings between
      // rows.
      std::lock_guard lock(mu_);
      return FakeResponse::json(user == FUNDER ? ours_ : theirs_);
    });
    copy = std::make_unique<strategies::CopyTradingStrategy>(settings, *service);
    whale = std::make_unique<strategies::WhaleTradingStrategy>(settings, *service);
  }
  void TearDown() override {
    // Both strategies were built on *service, so they are destroyed before the base class tears
    // down.
    whale.reset();
    copy.reset();
    LiveEndToEnd::TearDown();
  }
  void answer(std::string ours, std::string theirs) {
    std::lock_guard lock(mu_);
    ours_ = std::move(ours);
    theirs_ = std::move(theirs);
  }

  // A copy of FOLLOWED's rain-tomorrow YES and a whale trade of WHALE's NO,
  // both held by us.
  void seed_records() {
    store->clear_managed_positions();
    store->set_copied_position("rain-tomorrow:YES", Json{{"source", "wallet-copy"},
                                                         {"wallet", FOLLOWED},
                                                         {"market_slug", "rain-tomorrow"},
                                                         {"outcome", "YES"},
                                                         {"outcome_name", "Yes"},
                                                         {"token_id", YES},
                                                         {"condition_id", CONDITION}});
    store->set_copied_position("rain-tomorrow:NO", Json{{"source", "whale-trading"},
                                                        {"wallet", WHALE},
                                                        {"market_slug", "rain-tomorrow"},
                                                        {"outcome", "NO"}});
    // The whale strategy keeps entries of its own beside the store, so they are reset and filled
    // separately. This entry carries the token and condition ids that the store's whale record
    // above does not have.
    whale->_whale_positions = strategies::WhaleTradingStrategy::KeyedEntries();
    whale->_whale_positions.set("whale:rain-tomorrow", Json{{"market_slug", "rain-tomorrow"},
                                                            {"wallet", WHALE},
                                                            {"outcome", "NO"},
                                                            {"outcome_name", "No"},
                                                            {"token_id", NO},
                                                            {"condition_id", CONDITION},
                                                            {"source", "whale-trading"}});
    whale->_active_whale_markets = {"rain-tomorrow"};
  }

  std::unique_ptr<strategies::CopyTradingStrategy> copy;
  std::unique_ptr<strategies::WhaleTradingStrategy> whale;
  platform::testing::FakeHttpServer data;
  testing::NamedLogCapture logs{{"app.razezozide"}};

 private:
  std::mutex mu_;  // the peer answers on its own thread
  std::string ours_ = "[]", theirs_ = "[]";
};

TEST_F(UnreadableHoldings, NoConsumerSellsDropsOrBuysOnAnOddPage) {
  const std::string held =
      Json::array({position(FUNDER, "Yes", YES), position(FUNDER, "No", NO)}).dump();
  // The handler gives one body to FOLLOWED and WHALE alike, so the page lists a position for each.
  // Both still hold what our records mirror, so a readable answer gives no ground for an exit.
  const std::string theirs =
      Json::array({position(FOLLOWED, "Yes", YES), position(WHALE, "No", NO)}).dump();
  struct Consumer {
    std::string name;
    bool ours_odd;  // else the followed wallets' answer is odd
    std::string wallet;  // whose read the gateway names
    std::function<void()> act;
  };
  const Json mirror_on{{"mirror_copy_closes", true}};
  const QuillmoorAlert copy_buy =
      QuillmoorAlert::build({.source = "wallet-copy", .source_id = "0xfeed:again", .market_slug = "rain-tomorrow",
                             .outcome = OutcomeSide("YES"), .trade_side = TradeSide::buy, .usd_size = 2.0});
  // The lambdas below capture these two by reference. copy_record is filled for each row before
  // act() runs, which is why it can be dereferenced there without a check.
  std::optional<Json> copy_record;
  std::optional<ExecutionResult> bought;
  const std::vector<Consumer> consumers = {
      {"the copy mirror, our holdings", true, FUNDER,
       [&] { platform::run_until_complete(copy->_run_mirror_exit_scan(mirror_on)); }},
      {"the copy mirror, the followed wallet", false, FOLLOWED,
       [&] { platform::run_until_complete(copy->_run_mirror_exit_scan(mirror_on)); }},
      {"the whale mirror exit, our holdings", true, FUNDER,
       [&] { platform::run_until_complete(whale->_check_mirror_exits()); }},
      {"the whale mirror exit, the whale", false, WHALE,
       [&] { platform::run_until_complete(whale->_check_mirror_exits()); }},
      {"the risk pass", true, FUNDER,
       [&] {
         // The refresh stands outside the throw check: it has to get through an unreadable page
         // without an exception, while the exposure update after it must throw.
         platform::run_until_complete(service->refresh_managed_positions_pnl(nullptr, PositionsCompleteness::complete));
         GlobalRiskController controller(settings, *service);
         EXPECT_ANY_THROW(platform::run_until_complete(controller.update_exposure()));
       }},
      {"the held-position check of a copy buy whose record is gone", true, FUNDER,
       [&] {
         // With its record gone, the store no longer shows this position, so ruling out a
         // duplicate depends on reading the wallet. The record is set again after the buy so that
         // the comparison with the snapshot still holds.
         store->remove_copied_position("rain-tomorrow:YES");
         bought = platform::run_until_complete(service->process_alert(copy_buy));
         store->set_copied_position("rain-tomorrow:YES", *copy_record);
       }},
      {"the dust cleaner", true, FUNDER,
       [&] {
         DustCleanupTask cleaner(settings, *service);
         cleaner.running = true;
         platform::run_until_complete(cleaner._cleanup_dust());
         EXPECT_EQ(cleaner._cleanup_count, 0);
         EXPECT_FALSE(cleaner._last_cleanup_at);
       }},
      {"the portfolio view", true, FUNDER,
       [&] { platform::run_until_complete(service->_compute_portfolio_status()); }},
  };
  for (const auto& odd : ODD_POSITION_PAGES) {
    // The lambda bounds one pairing: a failed ASSERT_TRUE returns from it alone, and the remaining
    // pairings still run.
    for (const auto& c : consumers) [&] {
      SCOPED_TRACE(std::string(odd.name) + " x " + c.name);
      seed_records();
      copy_record = store->get_copied_position("rain-tomorrow:YES");
      ASSERT_TRUE(copy_record);
      const Json records = store->get_all_managed_positions();
      // One side is odd and the other readable. In the copy mirror's followed-wallet row, for
      // example, our read gets held and FOLLOWED's read gets the odd body.
      answer(c.ours_odd ? odd.body : held, c.ours_odd ? theirs : odd.body);
      bought.reset();
      logs.clear();

      c.act();

      EXPECT_TRUE(clob.requests_to("POST", clob_client::endpoints::POST_ORDER).empty());
      EXPECT_EQ(by_key(store->get_all_managed_positions()), by_key(records));
      // The store comparison does not cover the strategy's own map, so a dropped entry has to be
      // looked for here.
      EXPECT_TRUE(whale->_whale_positions.contains("whale:rain-tomorrow"));
      if (bought) {
        EXPECT_FALSE(bought->accepted);
        EXPECT_EQ(bought->reason, "Skipped because the open positions could not be read to rule out a duplicate.");
      }
      const Texts warnings = gateway_testing::gateway_messages(logs, gateway_testing::WARNING);
      // The whole message must match, so a warning that names the wrong wallet or gives another
      // page's reason does not count.
      const std::string named = "Positions of " + c.wallet + " unreadable at offset 0: " + odd.reason;
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), named), warnings.end())
          << ::testing::PrintToString(warnings);
    }();
  }
}

}  // namespace
}  // namespace quillmoor::app::service_testing
