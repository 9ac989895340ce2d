// One dry-run portfolio snapshot computation over 500 paper positions (half
// of them with a managed record, a tenth of them dust) and 100 closed paper
// trades, in a state folder of its own. The managed-position refresh and
// the source recoveries are stood in for by no-ops: what is measured is the
// snapshot's own work (paper account reads, filter, classification, totals,
// hourly history). Every service address points at a closed loopback port,
// and the paper prices count as fresh, so nothing goes out.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmoor;
using app::Json;

// Replaces the virtual steps that the header comment leaves out of the measurement; everything
// else runs as in AlertService, whose constructors it inherits.
class BenchService : public app::AlertService {
 public:
  using AlertService::AlertService;
  // Leaves the positions as they were passed in, so their profit figures stay the stored ones.
  platform::Task<void> refresh_managed_positions_pnl(std::vector<app::Position>*, app::PositionsCompleteness) override {
    co_return;
  }
  std::optional<Json> _recover_managed_position_from_decision_log(const app::Position&, const std::string&) override {
    return std::nullopt;
  }
  std::string _recover_bot_opened_source(const app::Position&, std::string_view) override { return {}; }
};

// Owns the scratch folder, the store and the service for one benchmark run. previous_folder is
// read by its initializer, before the constructor body changes the working directory, so the
// destructor can go back there.
struct Setup {
  fs::path folder;
  fs::path previous_folder = fs::current_path();
  app::Settings settings;
  std::shared_ptr<app::StateStore> store;
  std::unique_ptr<BenchService> service;

  Setup() {
    // mkdtemp writes the chosen name over the X characters in place, so it needs this writable
    // string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "qm_portfolio_bench_XXXXXX").string();
    folder = fs::path(::mkdtemp(tmpl.data()));
    // Must come before the store is opened: "data/state.json" is a relative path and would
    // otherwise land in the caller's directory.
    fs::current_path(folder);
    ::setenv("QUILLMOOR_USER_DATA_DIR", (folder / "userdata").c_str(), 1);
    ::setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);
    const std::string closed = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
    settings.ziva_host = settings.ziva_meta_host = settings.ziva_data_host = closed;
    settings.ziva_ws_host = "ws://127.0.0.1:" + std::to_string(platform::testing::closed_port()) + "/ws/market";
    settings.paper_trading_initial_balance = 100000.0;
    store = app::StateStore::open("data/state.json");
    service = std::make_unique<BenchService>(settings, store);

    Json positions = Json::object();
    Json managed = Json::object();
    for (int i = 0; i < 500; ++i) {
      const std::string slug = "market-" + std::to_string(i);
      // True for 9, 19, 29 and so on: 50 of the 500, which leaves the 450 checked after the run.
      // These indexes are all odd, while managed records go to even ones, so no dust position has
      // a record.
      const bool dust = i % 10 == 9;
      // The figures agree with each other for a normal position: at i = 10, 30 shares bought at
      // 0.4 cost 12 and are worth 15 at 0.5, a gain of 3 or 25 percent. A dust position differs
      // only in its size; its money values stay those of the full holding.
      positions[slug + ":YES"] = Json{{"slug", slug},
                                      {"outcome", "YES"},
                                      {"title", "Will market " + std::to_string(i) + " resolve yes?"},
                                      {"size", dust ? 0.005 : 20.0 + i},
                                      {"avg_price", 0.4},
                                      {"initial_value", 8.0 + 0.4 * i},
                                      {"current_value", 10.0 + 0.5 * i},
                                      {"cash_pnl", 2.0 + 0.1 * i},
                                      {"percent_pnl", 25.0},
                                      {"cur_price", 0.5},
                                      {"token_id", std::to_string(1000000 + i)}};
      // Uses the same "slug:YES" key as the position it belongs to. Multiples of four get
      // wallet-copy and the other even indexes whale-trading, 125 records each.
      if (i % 2 == 0)
        managed[slug + ":YES"] = Json{{"market_slug", slug},
                                      {"outcome", "YES"},
                                      {"token_id", std::to_string(1000000 + i)},
                                      {"source", i % 4 == 0 ? "wallet-copy" : "whale-trading"},
                                      {"added_at", 1700000000 + i}};
    }
    Json closed_trades = Json::array();
    // 34 losses of 1.25 and 66 gains of 2.5 add up to 122.5. The timestamps are one second apart
    // and all fall within the same UTC clock hour.
    for (int i = 0; i < 100; ++i)
      closed_trades.push_back(Json{{"market_slug", "closed-" + std::to_string(i)},
                                   {"outcome", "NO"},
                                   {"realized_pnl", i % 3 == 0 ? -1.25 : 2.5},
                                   {"timestamp", 1700000000 + i}});
    store->set_meta("paper_trading", Json{{"positions", positions}, {"closed", closed_trades}});
    store->set_all_managed_positions(managed);
  }
  // The service goes first because it works on the store, then the stores are closed on the loop
  // while the folder still exists. The working directory is restored before the folder is removed,
  // and the error_code form keeps a failed removal from throwing out of the destructor.
  ~Setup() {
    service.reset();
    platform::run_until_complete(app::StateStore::close_all());
    store.reset();
    fs::current_path(previous_folder);
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

void BM_DryRunSnapshotComputation(benchmark::State& state) {
  Setup setup;
  std::size_t listed = 0;
  for (auto _ : state) {
    // Set again in each round, so the paper prices do not age past their refresh interval however
    // long the benchmark runs.
    setup.service->_paper_prices_last_refreshed_at = platform::now();  // no price look-ups
    const Json snapshot = platform::run_until_complete(setup.service->_compute_portfolio_status());
    listed = snapshot["total_open_positions"].get<std::size_t>();
    benchmark::DoNotOptimize(snapshot);
  }
  // Checks the count of the last round only. A mismatch marks the run as failed, so a time
  // measured on the wrong amount of work is not taken for a result.
  if (listed != 450) state.SkipWithError("the snapshot did not list the 450 positions that are no dust");
}
BENCHMARK(BM_DryRunSnapshotComputation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
