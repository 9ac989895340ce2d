// The whale tracker's rebuild at start (from the managed records, then the
// account's open positions) and its pruning against the open positions.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/strategies/whale_trading_test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace whale_testing;
namespace value = platform::value;
using Slugs = std::set<std::string>;

class WhaleTracker : public WhaleTest {};

TEST_F(WhaleTracker, HydrationRestoresMissingEntriesFromRecordsThenFromOpenPositions) {
  const Json snow_entry = tracked("snow", WHALE_B, "NO", "No");
  whale_store()->set_meta("whale_positions", Json{{"whale:snow", snow_entry}});
  // Records by slug: rain (from notional 0 to current_value), snow (the
  // tracker holds it already), a copy record, a whale record without slug
  // and a value that is no record. Records found by the open positions'
  // keys carry no slug.
  store->set_all_managed_positions(Json{
      {"rain:YES",
       {{"market_slug", "rain"}, {"wallet", WHALE_A}, {"notional", 0}, {"current_value", 12.5},
        {"added_at", 1700000000}, {"token_id", "t1"}, {"condition_id", "0xc1"}, {"outcome", "YES"},
        {"outcome_name", "Yes"}, {"source", "whale-trading"}}},
      {"snow:NO", {{"market_slug", "snow"}, {"wallet", WHALE_A}, {"source", "whale-trading"}}},
      {"copy:YES", {{"market_slug", "copy"}, {"source", "wallet-copy"}}},
      {"odd", "text"},
      {"sun:YES", {{"wallet", WHALE_B}, {"outcome", "YES"}, {"source", "whale-trading"}}},
      {"fog:YES", {{"wallet", WHALE_B}, {"notional", 30}, {"source", "whale-trading"}}},
      {"dust:YES", {{"source", "whale-trading"}}},
      {"mine:YES", {{"source", "wallet-copy"}}},
  });
  service->paper_positions = {held("sun", "Yes", 3), held("fog", "", 2), held("dust", "YES", 0),
                              held("gone", "YES", 5), held("mine", "YES", 1), held("rain", "YES", 1)};
  TestWhale& w = make();

  run(w._hydrate_active_markets());
  EXPECT_EQ(tracker_keys(), (Texts{"whale:snow", "whale:rain", "whale:sun", "whale:fog"}));
  EXPECT_EQ(entry_of("whale:snow"), snow_entry);
  EXPECT_EQ(entry_of("whale:rain").dump(),
            (Json{{"market_slug", "rain"}, {"wallet", WHALE_A}, {"notional", 12.5}, {"timestamp", 1700000000.0},
                  {"token_id", "t1"}, {"condition_id", "0xc1"}, {"outcome", "YES"}, {"outcome_name", "Yes"}}
                 .dump()));
  EXPECT_EQ(entry_of("whale:sun")["market_slug"], "sun");
  EXPECT_EQ(entry_of("whale:sun")["notional"], 0.0);
  EXPECT_EQ(entry_of("whale:fog")["notional"], 30.0);
  EXPECT_EQ(w._active_whale_markets, (Slugs{"rain", "snow", "sun", "fog"}));
  EXPECT_EQ(whale_store()->get_meta("whale_positions"), w._whale_positions.json());
  EXPECT_EQ(service->open_position_requests, (std::vector<bool>{true}));
  EXPECT_EQ(logs.messages(INFO), (Texts{"Hydrated 4 whale position(s) and 4 active market(s)"}));
}

TEST_F(WhaleTracker, HydrationKeepsTheRecordPhaseWhenTheListingCannotBeObtained) {
  go_live("[]");
  answer_ours(FakeResponse::json("{}", 408));
  store->set_all_managed_positions(
      Json{{"rain:YES", {{"market_slug", "rain"}, {"wallet", WHALE_A}, {"source", "whale-trading"}}}});
  TestWhale& w = make();
  run(w._hydrate_active_markets());
  EXPECT_EQ(tracker_keys(), (Texts{"whale:rain"}));
  EXPECT_EQ(whale_store()->get_meta("whale_positions"), w._whale_positions.json());
  EXPECT_EQ(logs.messages(WARNING), (Texts{std::string("Failed to hydrate whale markets from exchange: "
                                                       "Wallet data unavailable for ") +
                                           FUNDER + ": 408 timeout"}));
  EXPECT_EQ(logs.messages(INFO), (Texts{"Hydrated 1 whale position(s) and 1 active market(s)"}));
}

TEST_F(WhaleTracker, HydrationOfNothingStoresAndLogsNothing) {
  TestWhale& w = make();
  run(w._hydrate_active_markets());
  EXPECT_TRUE(whale_store()->get_meta("whale_positions").is_null());
  EXPECT_TRUE(logs.lines().empty());

  // A record whose figure is no number fails the first phase.
  store->set_all_managed_positions(
      Json{{"rain:YES", {{"market_slug", "rain"}, {"notional", "lots"}, {"source", "whale-trading"}}}});
  EXPECT_THROW(run(w._hydrate_active_markets()), std::invalid_argument);
}

TEST_F(WhaleTracker, PruningKeepsWhatAnOpenPositionMatches) {
  TestWhale& w = make();
  EXPECT_EQ(run(w._prune_stale_whale_positions()), 0);  // an empty tracker asks nothing
  EXPECT_TRUE(service->open_position_requests.empty());

  track(tracked("token", WHALE_A, "YES", "Yes", "t1"));                  // same token, other outcome: stays
  track(tracked("cond", WHALE_A, "YES", "Up", nullptr, "0xc2"));         // same condition, the name: stays
  track(tracked("cond-other", WHALE_A, "YES", "Yes", nullptr, "0xc3"));  // same condition, other outcome
  track(tracked("slug", WHALE_A, nullptr, nullptr));                     // no outcome: YES
  track(tracked("empty", WHALE_A));                                      // its position has size 0
  track(tracked("stale", WHALE_A, "NO", "No"));                          // nothing left
  service->paper_positions = {held("x", "NO", 1, "t1"), held("y", "up", 1, std::nullopt, "0xc2"),
                              held("z", "NO", 1, std::nullopt, "0xc3"), held("slug", "yes", 1),
                              held("empty", "YES", 0)};
  logs.clear();
  EXPECT_EQ(run(w._prune_stale_whale_positions()), 3);
  EXPECT_EQ(tracker_keys(), (Texts{"whale:token", "whale:cond", "whale:slug"}));
  EXPECT_EQ(w._active_whale_markets, (Slugs{"token", "cond", "slug"}));
  EXPECT_EQ(whale_store()->get_meta("whale_positions"), w._whale_positions.json());
  EXPECT_TRUE(has_record("stale:NO"));  // records and pending flips are not pruning's
  EXPECT_TRUE(logs.lines().empty());

  // Nothing stale: nothing stored.
  whale_store()->set_meta("whale_positions", Json::object());
  EXPECT_EQ(run(w._prune_stale_whale_positions()), 0);
  EXPECT_EQ(whale_store()->get_meta("whale_positions"), Json::object());
}

TEST_F(WhaleTracker, PruningAFailedListingKeepsEveryEntry) {
  TestWhale& w = make();
  service->dry_run = false;
  track(tracked("rain", WHALE_A));
  service->gateway.failure = "connection reset";
  EXPECT_EQ(run(w._prune_stale_whale_positions()), 0);
  EXPECT_EQ(tracker_keys(), (Texts{"whale:rain"}));
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{"Failed to reconcile whale tracker against open positions: connection reset"}));
}

}  // namespace
}  // namespace quillmoor::app::strategies
