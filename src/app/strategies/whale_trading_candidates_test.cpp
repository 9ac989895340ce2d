// The whale strategy's whale-monitor candidates: who is recorded, what a
// second sighting changes, the positions snapshot (asked of a fake
// wallet-data peer once per record), the bound on tracked wallets, and a
// delete that lands while the snapshot request is out.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/strategies/whale_trading_test_util.hpp"
#include "app/utils/utils.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/poll.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace whale_testing;

// Each test sends trades through the strategy's tracking method and then reads the "whale_monitor"
// store back to see what was kept. The fixture supplies the strategy, a config the tests may
// alter, and a count of the snapshot requests that reached the fake peer. Tests also write to that
// store directly, to stand in for the scan or the dashboard changing records between or during
// sightings. This constant is the clock's reading at the first sighting, against which the stored
// times are compared.
constexpr std::int64_t SEEN_NOW = 1'700'000'000;

// The limit repeats SNAPSHOT_POSITIONS_LIMIT in the strategy, so the two have to change together.
QueryParams snapshot_query(const std::string& wallet) {
  return {{"user", wallet}, {"limit", "25"}, {"offset", "0"}, {"sortBy", "INITIAL"}, {"sortDirection", "DESC"}};
}

// The timestamp carries a fraction so that the stored payload shows it cut to whole seconds.
Json big_trade(const std::string& wallet, double size, double price) {
  return Json{{"proxyWallet", wallet},  {"slug", "rain"},  {"title", "Will it rain?"}, {"outcome", "Yes"},
              {"size", size},           {"price", price},  {"timestamp", 1'699'999'990.7},
              {"transactionHash", "0xh"}};
}

class WhaleCandidates : public WhaleTest {
 protected:
  void SetUp() override {
    WhaleTest::SetUp();
    use_peers();
    make();
  }
  // GoogleTest builds a new fixture object for each test, so a test can change this config without
  // affecting the others.
  Json config = Json{{"whale_monitor_enabled", true},
                     {"whale_monitor_min_notional_usd", 250000.0},
                     {"whale_monitor_max_tracked_wallets", 10}};
  // Runs the coroutine to its end, and an exception thrown inside it comes out here, which
  // EXPECT_THROW relies on.
  void see(const Json& t) { run(whale->_track_whale_monitor_candidate(t, config)); }
  static std::shared_ptr<StrategyStateStore> monitor() { return StrategyStateStore::open("whale_monitor"); }
  Json records() const { return monitor()->get_meta("records"); }
  // Counts every /positions request the peer has received so far, so a test with several sightings
  // has to compare against an earlier count.
  std::size_t snapshot_requests() const {
    std::size_t n = 0;
    for (const auto& r : data.requests()) n += r.path == "/positions";
    return n;
  }
};

TEST_F(WhaleCandidates, WhoIsRecorded) {
  struct Case {
    const char* name;
    std::string wallet;
    double price;
    bool enabled;
    std::string stored_as;  // "" : nothing stored
  };
  // Needs both the trimming and the lower-casing to become the key WHALE_A.
  const std::string mixed = "  0xAAAA000000000000000000000000000000000001 ";
  const Case cases[] = {
      {"trimmed and lower-cased, notional at the minimum", mixed, 0.5, true, WHALE_A},
      {"notional below the minimum", WHALE_A, 0.49, true, ""},
      {"41 characters", std::string(WHALE_A).substr(0, 41), 0.5, true, ""},
      {"no 0x", "1x" + std::string(WHALE_A).substr(2), 0.5, true, ""},
      {"monitor off", WHALE_A, 0.5, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the store so that a record from one case cannot satisfy or spoil the next.
    monitor()->set_meta("records", Json::object());
    config["whale_monitor_enabled"] = c.enabled;
    const std::size_t asked = snapshot_requests();
    // With a size of 500000, a price of 0.5 gives exactly the 250000 minimum and 0.49 gives
    // 245000, just under it.
    see(big_trade(c.wallet, 500000, c.price));
    const Json stored = records();
    if (c.stored_as.empty()) {
      EXPECT_TRUE(stored.empty());
      // A refused trade must stop before the snapshot request, not merely go unstored.
      EXPECT_EQ(snapshot_requests(), asked);
    } else {
      ASSERT_TRUE(stored.contains(c.stored_as));
      EXPECT_EQ(stored.size(), 1u);
    }
  }
}

TEST_F(WhaleCandidates, FirstSightingSnapshotsOnceAndASecondRefreshesOnlyTheLatest) {
  // The peer answers with more fields than the record keeps: percentPnl, initialValue and
  // conditionId do not appear in the expected snapshot below.
  data.route("GET", "/positions", snapshot_query(WHALE_A),
             FakeResponse::json(Json::array({Json{{"proxyWallet", WHALE_A}, {"size", 10}, {"avgPrice", 0.4},
                                                   {"initialValue", 4}, {"currentValue", 5}, {"cashPnl", 1},
                                                   {"percentPnl", 25}, {"curPrice", 0.5}, {"title", "Snow?"},
                                                   {"slug", "snow"}, {"outcome", "No"}, {"asset", "t-no"},
                                                   {"conditionId", "0xc2"}, {"endDate", "2030-01-01"}}})
                                    .dump()));
  see(big_trade(WHALE_A, 500000, 0.5));
  Json first = records()[WHALE_A];
  // Worked from big_trade: 500000 * 0.5 gives the notional, and 1699999990.7 is cut to 1699999990.
  // First and latest trade are the same payload after one sighting.
  const Json payload = Json{{"market_slug", "rain"}, {"title", "Will it rain?"}, {"outcome", "Yes"},
                            {"notional", 250000.0},  {"size", 500000.0},          {"price", 0.5},
                            {"timestamp", 1'699'999'990}, {"transaction_hash", "0xh"}};
  // Comparing the dumped text checks the whole record at once, so an extra or missing field fails
  // as well as a wrong value.
  EXPECT_EQ(first.dump(),
            (Json{{"proxy_wallet", WHALE_A},
                  {"tracking_source", "whale_monitor"},
                  {"status", "monitoring"},
                  {"first_seen_at", SEEN_NOW},
                  {"last_seen_at", SEEN_NOW},
                  {"first_seen_trade", payload},
                  {"latest_trade", payload},
                  {"first_seen_positions",
                   Json::array({Json{{"slug", "snow"}, {"title", "Snow?"}, {"outcome", "No"}, {"size", 10.0},
                                     {"current_value", 5.0}, {"current_price", 0.5}, {"cash_pnl", 1.0},
                                     {"avg_price", 0.4}, {"end_date", "2030-01-01"}, {"token_id", "t-no"}}})}})
                .dump());
  EXPECT_EQ(snapshot_requests(), 1u);

  // The monitor's scan graduated it meanwhile; a later trade without a
  // timestamp.
  first["status"] = "graduated";
  // Written straight to the store, which the strategy reads afresh at the next sighting.
  monitor()->set_meta("records", Json{{WHALE_A, first}});
  clock.advance(60);
  Json later = big_trade(WHALE_A, 600000, 0.5);
  // Without a timestamp the latest trade should take the clock's time, which is now SEEN_NOW + 60.
  later.erase("timestamp");
  see(later);
  const Json second = records()[WHALE_A];
  // The total is still one, because the stored record already has its first_seen_positions.
  EXPECT_EQ(snapshot_requests(), 1u);
  EXPECT_EQ(second["status"], "graduated");
  EXPECT_EQ(second["first_seen_at"], SEEN_NOW);
  EXPECT_EQ(second["last_seen_at"], SEEN_NOW + 60);
  EXPECT_EQ(second["first_seen_trade"], payload);
  EXPECT_EQ(second["first_seen_positions"], first["first_seen_positions"]);
  EXPECT_EQ(second["latest_trade"]["timestamp"], SEEN_NOW + 60);
  // 600000 * 0.5, while first_seen_trade above still holds the 250000 payload.
  EXPECT_EQ(second["latest_trade"]["notional"], 300000.0);
}

TEST_F(WhaleCandidates, FailedSnapshotIsLoggedAndNotRepeated) {
  data.route("GET", "/positions", snapshot_query(WHALE_A), FakeResponse::json("{}", 500));
  see(big_trade(WHALE_A, 500000, 0.5));
  // The second sighting finds the empty list stored by the failed first one, so it neither asks
  // nor warns again.
  see(big_trade(WHALE_A, 500000, 0.5));
  EXPECT_EQ(snapshot_requests(), 1u);
  ASSERT_TRUE(records().contains(WHALE_A));
  EXPECT_EQ(records()[WHALE_A]["first_seen_positions"], Json::array());
  const Texts warnings = logs.messages(WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start of the message is compared; the error text after the colon is left open.
  EXPECT_TRUE(warnings[0].starts_with("Failed to snapshot whale monitor positions for " +
                                      safe_log_message(WHALE_A) + ": "));
}

TEST_F(WhaleCandidates, NumbersThatAreNotFiniteAreNeitherAskedAboutNorStored) {
  // A product past the double range: refused before the snapshot request.
  EXPECT_THROW(see(big_trade(WHALE_A, 1e200, 1e200)), std::invalid_argument);
  EXPECT_EQ(snapshot_requests(), 0u);
  EXPECT_TRUE(records().empty());

  // A snapshot position with a figure that is not finite is left out.
  auto position = [](const char* slug, const char* cur_price) {
    return Json{{"proxyWallet", WHALE_A}, {"size", 10},        {"avgPrice", 0.4},     {"initialValue", 4},
                {"currentValue", 5},      {"cashPnl", 1},       {"percentPnl", 25},    {"curPrice", cur_price},
                {"title", "Snow?"},       {"slug", slug},       {"outcome", "No"},     {"asset", "t-no"}};
  };
  data.route("GET", "/positions", snapshot_query(WHALE_A),
             FakeResponse::json(Json::array({position("nan", "NaN"), position("snow", "0.5"), position("inf", "-inf")})
                                    .dump()));
  see(big_trade(WHALE_A, 500000, 0.5));
  ASSERT_TRUE(records().contains(WHALE_A));
  const Json snapshot = records()[WHALE_A]["first_seen_positions"];
  // One unusable figure drops its own position only: "snow" stays although its neighbours on both
  // sides are left out.
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0]["slug"], "snow");
}

TEST_F(WhaleCandidates, TheBoundRemovesTheOldestThatAreNotGraduated) {
  // The seeded records hold just what the bound reads, status and last_seen_at, plus an empty
  // snapshot.
  auto record = [](std::int64_t last_seen, const char* status) {
    return Json{{"status", status}, {"last_seen_at", last_seen}, {"first_seen_positions", Json::array()}};
  };
  const std::string A = "0xa000000000000000000000000000000000000000", B = "0xb000000000000000000000000000000000000000",
                    C = "0xc000000000000000000000000000000000000000", D = "0xd000000000000000000000000000000000000000",
                    E = "0xe000000000000000000000000000000000000000";
  struct Case {
    const char* name;
    Json before;
    std::int64_t maximum;
    Texts after;
  };
  // In the first case four records must shrink to two. C goes first, since an empty status counts
  // as monitoring and 50 is the oldest time, then A at 100; B is graduated and stays. In the last
  // case D is the only removable record, so B and E remain although the maximum is 1.
  const Case cases[] = {
      {"A/B/C and a new D under 2",
       Json{{A, record(100, "monitoring")}, {B, record(50, "graduated")}, {C, record(50, "")}}, 2, Texts{B, D}},
      {"equal times: the earlier in the map goes first",
       Json{{A, record(50, "monitoring")}, {C, record(50, "monitoring")}}, 2, Texts{C, D}},
      {"maximum 0 removes every one not graduated, the new one too",
       Json{{A, record(100, "monitoring")}, {B, record(50, "graduated")}}, 0, Texts{B}},
      {"more graduated than the maximum", Json{{B, record(1, "graduated")}, {E, record(2, "graduated")}}, 1,
       Texts{B, E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor()->set_meta("records", c.before);
    config["whale_monitor_max_tracked_wallets"] = c.maximum;
    // D is stamped with the current clock, far later than the seeded times, so it is the last
    // candidate for removal.
    see(big_trade(D, 500000, 0.5));
    const Json after = records();
    Texts kept;
    for (const auto& [wallet, r] : after.items()) kept.push_back(wallet);
    // The list follows the map's order, so the expected wallets are written in ascending order.
    EXPECT_EQ(kept, c.after);
  }
}

TEST_F(WhaleCandidates, DeleteDuringTheSnapshotRequestStands) {
  const std::string other = "0xc000000000000000000000000000000000000000";
  // Seeded before the sighting starts, so the strategy's first reading of the store still contains
  // this wallet.
  monitor()->set_meta("records", Json{{other, {{"status", "monitoring"}, {"last_seen_at", 1}}}});
  // The peer keeps this request unanswered until the test releases it, which holds the strategy at
  // its await.
  data.route("GET", "/positions", snapshot_query(WHALE_A), FakeResponse::hold());
  platform::TaskRegistry tasks;
  // Spawned rather than passed to see(), which would wait for an answer that only this test can
  // release.
  tasks.spawn("see", whale->_track_whale_monitor_candidate(big_trade(WHALE_A, 500000, 0.5), config));
  // The pointers are passed as parameters, which are copied into the coroutine frame, while
  // captures would stay in the lambda object.
  run([](FakeHttpServer* peer, platform::TaskRegistry* t) -> platform::Task<void> {
    // Once the request is held, the strategy has finished its first reading, so the delete below
    // falls between its two readings.
    auto holding = platform::testing::poll_until([peer] { return peer->held().size() == 1; });
    EXPECT_TRUE(co_await std::move(holding));
    // The dashboard deletes the other wallet while the request is out.
    StrategyStateStore::open("whale_monitor")->set_meta("records", Json::object());
    peer->release(peer->held()[0], FakeResponse::json("[]"));
    // The task has to end before the records are read, since it stores its record only after the
    // reply.
    auto ending = t->wait_all(std::chrono::seconds(5));
    EXPECT_TRUE(co_await std::move(ending));
  }(&data, &tasks));
  const Json after = records();
  Texts kept;
  for (const auto& [wallet, r] : after.items()) kept.push_back(wallet);
  // Writing back the first reading would bring the deleted wallet back. Only the second reading
  // gives a map with WHALE_A alone.
  EXPECT_EQ(kept, (Texts{WHALE_A}));
}

}  // namespace
}  // namespace quillmoor::app::strategies
