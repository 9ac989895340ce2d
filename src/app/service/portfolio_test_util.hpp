#pragma once
// Test support for the portfolio snapshot: the service with the snapshot's
// collaborators of other themes scripted (open positions, the managed-position
// refresh, the two source recoveries) and, on request, a stand-in for the
// whole computation that takes a set time on the manual clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/service/paper_test_util.hpp"
#include "platform/async_mutex.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app::service_testing {

class SnapshotService : public AlertService {
 public:
  using AlertService::AlertService;

  // ---- open positions: scripted when set, else the service's own ----
  std::optional<std::vector<Position>> positions;
  std::optional<std::string> positions_failure;
  // When set, the next read waits for this lock (and takes it out of here)
  // before it answers what was scripted when it began.
  std::shared_ptr<platform::AsyncMutex> hold_next_read;

  platform::Task<std::vector<Position>> get_open_positions(bool include_paper) override {
    if (std::shared_ptr<platform::AsyncMutex> hold = std::move(hold_next_read)) {
      hold_next_read.reset();
      const std::optional<std::vector<Position>> scripted = positions;
      auto waiting = hold->scoped_lock();
      co_await std::move(waiting);
      if (scripted) co_return *scripted;
    }
    if (positions_failure) throw std::runtime_error(*positions_failure);
    if (positions) co_return *positions;
    auto reading = AlertService::get_open_positions(include_paper);
    co_return co_await std::move(reading);
  }

  // ---- the managed-position refresh: recorded ----
  struct Refresh {
    std::vector<std::string> slugs;
    bool complete;
  };
  std::vector<Refresh> refreshes;
  std::optional<std::string> refresh_failure;

  platform::Task<void> refresh_managed_positions_pnl(std::vector<Position>* given,
                                                     PositionsCompleteness completeness) override {
    Refresh refresh{{}, completeness == PositionsCompleteness::complete};
    for (const Position& p : *given) refresh.slugs.push_back(p.slug);
    refreshes.push_back(std::move(refresh));
    if (refresh_failure) throw std::runtime_error(*refresh_failure);
    co_return;
  }

  // ---- the recoveries: records the decision log would rebuild (stored
  // as the recovery stores them) and sources by key ----
  std::map<std::string, Json> decision_log_records;
  std::map<std::string, std::string> recovered_sources;
  std::vector<std::string> source_requests;

  std::optional<Json> _recover_managed_position_from_decision_log(const Position&, const std::string& key) override {
    auto it = decision_log_records.find(key);
    if (it == decision_log_records.end()) return std::nullopt;
    state->set_copied_position(key, it->second);
    return it->second;
  }
  std::string _recover_bot_opened_source(const Position&, std::string_view key) override {
    source_requests.emplace_back(key);
    auto it = recovered_sources.find(std::string(key));
    return it == recovered_sources.end() ? std::string() : it->second;
  }

  // ---- the stand-in computation ----
  bool stand_in = false;
  double stand_in_seconds = 0.0;  // on the clock in force
  std::optional<std::string> stand_in_failure;
  int computations = 0;

  platform::Task<Json> _compute_portfolio_status() override {
    if (!stand_in) {
      auto computing = AlertService::_compute_portfolio_status();
      co_return co_await std::move(computing);
    }
    const int number = ++computations;
    if (stand_in_seconds > 0) {
      auto sleeping = platform::sleep_seconds(stand_in_seconds);
      co_await std::move(sleeping);
    }
    if (stand_in_failure) throw std::runtime_error(*stand_in_failure);
    co_return Json{{"computation", number}, {"finished_at", platform::now()}};
  }
};

// A position as the gateway reads it.
inline Position held(std::string slug, std::string outcome, double size, double value, double initial = 1.0,
                     double cash = 0.25) {
  return Position("0xw", size, 0.5, initial, value, cash, 0.0, 0.5, "Title of " + slug, std::move(slug), "", "",
                  std::move(outcome), std::nullopt);
}

class SnapshotTest : public PaperTest {
 protected:
  void SetUp() override {
    PaperTest::SetUp();
    service.reset();
    auto s = std::make_unique<SnapshotService>(settings, store);
    snap = s.get();
    service = std::move(s);
    service->_paper_prices_last_refreshed_at = T0;  // the stored paper prices stand
  }

  // What one caller of portfolio_status() got.
  struct Outcome {
    bool done = false;
    std::optional<Json> snapshot;
    std::string error;
    bool cancelled = false;
    bool gave_up = false;
  };

  // Calls portfolio_status() once per entry, all at once; an entry with a
  // time gives up waiting after that many seconds. Meanwhile the clock is
  // moved to the end of each pending sleep, in order, until all are done.
  std::vector<Outcome> call_together(const std::vector<std::optional<double>>& give_up_after) {
    std::vector<Outcome> outcomes(give_up_after.size());
    platform::TaskRegistry callers;
    for (std::size_t i = 0; i < give_up_after.size(); ++i)
      callers.spawn("caller", call(*snap, outcomes[i], give_up_after[i]));
    auto all_done = [&] {
      for (const Outcome& o : outcomes)
        if (!o.done) return false;
      return true;
    };
    EXPECT_TRUE(run(platform::testing::run_sleeps_until(clock, all_done)));
    EXPECT_TRUE(run(callers.wait_all(std::chrono::seconds(5))));
    return outcomes;
  }
  Json status_now() {
    Outcome o = call_together({std::nullopt}).at(0);
    EXPECT_TRUE(o.snapshot) << o.error;
    return o.snapshot.value_or(Json());
  }

  static platform::Task<void> call(AlertService& s, Outcome& out, std::optional<double> give_up_after) {
    using namespace boost::asio::experimental::awaitable_operators;
    try {
      if (give_up_after) {
        auto asking = s.portfolio_status();
        auto waiting = platform::sleep_seconds(*give_up_after);
        auto racing = std::move(asking) || std::move(waiting);
        auto first = co_await std::move(racing);
        if (first.index() == 0)
          out.snapshot = std::get<0>(first);
        else
          out.gave_up = true;
      } else {
        auto asking = s.portfolio_status();
        out.snapshot = co_await std::move(asking);
      }
    } catch (const std::exception& e) {
      // Recorded, cancellation included: what the caller saw is the point.
      out.error = e.what();
      out.cancelled = platform::is_cancellation(e);
    }
    out.done = true;
  }

  SnapshotService* snap = nullptr;
};

}  // namespace quillmoor::app::service_testing
