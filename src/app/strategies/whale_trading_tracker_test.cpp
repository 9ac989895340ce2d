// The whale tracker's rebuild at start (from the managed records, then the
// account's open positions) and its pruning against the open positions.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/strategies/whale_trading_test_util.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"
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
}

TEST_F(WhaleTracker, AnUnreadableRecordIsSkippedByNameAndTheStrategyPollsOn) {
  struct Case {
    const char* name;
    Json figures;         // laid over a whale record of "bad"
    const char* failure;  // the warning's error text
  };
  const Case cases[] = {
      {"added_at as a date", Json{{"added_at", "2026-12-18T06:00:00Z"}},
       "could not convert string to float: '2026-12-18T06:00:00Z'"},
      {"current_value n/a", Json{{"current_value", "n/a"}}, "could not convert string to float: 'n/a'"},
      {"source_notional NaN", Json{{"source_notional", "NaN"}}, "Expected a finite number, got 'NaN'"},
      {"notional a list", Json{{"notional", Json::array({1})}}, "Expected a number or decimal text, got a list"},
  };
  service->runtime_config =
      Json{{"whale_enabled", true}, {"whale_order_usd_size", 5.0}, {"whale_mirror_exit_trades", true}};
  service->balance = 100.0;
  use_peers();
  data.route("GET", "/trades", FakeResponse::json("[]"));
  // The followed wallet still holds "good": its entry stays through the passes.
  answer_whale(WHALE_B, std::nullopt, FakeResponse::json("[" + position_json(WHALE_B, "good", "Yes", 10, "a1", "c1") + "]"));
  auto polls = [this] {
    std::size_t n = 0;
    for (const auto& r : data.requests()) n += r.path == "/trades";
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whale_store()->set_meta("whale_positions", Json::object());  // the tracker file gone
    Json bad = {{"market_slug", "bad"}, {"wallet", WHALE_A}, {"source", "whale-trading"}};
    for (const auto& [key, figure] : c.figures.items()) bad[key] = figure;
    // The same figure in a record found only through an open position.
    Json unnamed = bad;
    unnamed.erase("market_slug");
    store->clear_managed_positions();  // a stored record would lend its figures to the next
    store->set_all_managed_positions(
        Json{{"bad:YES", bad},
             {"good:YES",
              {{"market_slug", "good"}, {"wallet", WHALE_B}, {"outcome", "YES"}, {"outcome_name", "Yes"},
               {"source", "whale-trading"}}},
             {"hidden:YES", unnamed}});
    service->paper_positions = {held("hidden", "Yes", 2), held("good", "Yes", 1)};
    logs.clear();
    TestWhale& w = make();
    const std::size_t polls_before = polls();

    platform::TaskRegistry tasks;
    tasks.spawn("strategy_whale", w.run());
    run([&]() -> platform::Task<void> {
      // Two polls: the warm-up and one that hands the feed to the gates.
      auto polling = platform::testing::run_sleeps_until(clock, [&] { return polls() >= polls_before + 2; });
      EXPECT_TRUE(co_await std::move(polling));
      w.stop();
      auto ending = platform::testing::run_sleeps_until(clock, [&] { return tasks.size() == 0; });
      EXPECT_TRUE(co_await std::move(ending));
    }());
    EXPECT_EQ(logs.messages(WARNING),
              (Texts{std::string("Skipped whale record bad:YES in the tracker's rebuild: ") + c.failure,
                     std::string("Skipped whale record hidden:YES in the tracker's rebuild: ") + c.failure}));
    EXPECT_EQ(tracker_keys(), (Texts{"whale:good"}));
    // The unreadable record still names a market we hold.
    EXPECT_EQ(w._active_whale_markets, (Slugs{"bad", "good"}));
  }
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
