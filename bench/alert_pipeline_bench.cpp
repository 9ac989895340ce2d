// Dry-run alerts through AlertService::process_alert: every gate, the paper
// fill, the decision log and the trade notice, with the state store writing
// in the background to a temporary folder. The argument of each run is the
// number of signals the store remembers at the start (its timestamps file is
// written before the store opens). The metadata service is a fake
// peer in the process; it is asked once per market while warming up, after
// which the gateway's market cache answers (the test clock stands still, so
// the cache, the icon cache and the paper prices stay fresh). Each alert
// carries its own source id, so every one is filled.
//
//   BM_PipelineOneAtATime    one alert at a time; alerts/s and the latency
//                            percentiles of single alerts (p50_ms, p99_ms)
//   BM_PipelineConcurrent    64 alerts in flight on the loop at once, over 16
//                            markets (so the market locks are contended);
//                            alerts/s and the percentiles of the batches' alerts
//   BM_PruneMillion          one prune_old_timestamps of a store remembering
//                            1,000,000 signals, of which the argument per
//                            mille are older than seven days
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/service/service.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace {

using namespace quillmoor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int MARKETS = 16;

std::string market_slug(int i) { return "market-" + std::to_string(i % MARKETS); }

// The metadata service's answer: every market, two outcomes each.
std::string market_list() {
  app::Json list = app::Json::array();
  for (int i = 0; i < MARKETS; ++i) {
    const std::string slug = market_slug(i);
    list.push_back({{"slug", slug},
                    {"question", "Question " + slug + "?"},
                    {"outcomes", {"Yes", "No"}},
                    {"clobTokenIds", {slug + "-1", slug + "-2"}},
                    {"outcomePrices", {"0.4", "0.6"}},
                    {"conditionId", "0xc" + std::to_string(i)}});
  }
  return platform::value::dump_json(list);
}

// A notifier that keeps nothing (the notice is still built).
class NullNotifier : public app::TelegramNotifier {
 public:
  platform::Task<void> send_message(std::string) override { co_return; }
};

constexpr double T0 = 1'700'000'050.5;

// The timestamps file of `n` remembered signals: the first `old_per_mille`
// per mille eight days old, the others spread over the last six days.
void write_remembered(long n, long old_per_mille = 0) {
  fs::create_directories("data");
  std::ofstream out("data/state.timestamps.json");
  out << "{";
  const long old = n * old_per_mille / 1000;
  for (long i = 0; i < n; ++i) {
    const double t = i < old ? T0 - 8 * 86400.0 : T0 - 6 * 86400.0 + 6 * 86400.0 * static_cast<double>(i) / static_cast<double>(n);
    out << (i ? ",\n    \"" : "\n    \"") << "remembered-" << i % 97 << ":YES::seed-" << i << "\": " << std::fixed << t;
  }
  out << "\n}";
}

fs::path scratch_folder() {
  std::string tmpl = (fs::temp_directory_path() / "qm_pipeline_bench_XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

struct Setup {
  fs::path dir;
  fs::path old_cwd = fs::current_path();
  long remembered;
  // Off the hundred: the state store prunes its timestamps at a mark made
  // in the first second of each 100 s.
  platform::testing::ManualClock clock{T0};
  platform::testing::ClockOverride clock_guard{clock};
  platform::testing::FakeHttpServer meta;
  app::Settings cfg;
  std::shared_ptr<app::StateStore> store;
  std::unique_ptr<app::AlertService> service;
  long next_id = 0;

  explicit Setup(long remembered_signals) : remembered(remembered_signals) {
    dir = scratch_folder();
    fs::current_path(dir);
    write_remembered(remembered);
    setenv("QUILLMOOR_USER_DATA_DIR", (dir / "userdata").c_str(), 1);
    setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);
    meta.route("GET", "/markets", platform::testing::FakeResponse::json(market_list()));
    const std::string closed = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
    cfg.ziva_meta_host = meta.url("");
    cfg.ziva_host = closed;
    cfg.ziva_data_host = closed;
    cfg.dry_run = true;
    cfg.paper_trading_initial_balance = 1e12;
    cfg.max_usd_size = 1e6;
    store = app::StateStore::open("data/state.json");
    service = std::make_unique<app::AlertService>(cfg, store);
    service->set_telegram_notifier(std::make_shared<NullNotifier>());
    // Warm the caches: one alert per market.
    for (int i = 0; i < MARKETS; ++i) one(i);
  }
  ~Setup() {
    service.reset();
    platform::run_until_complete(app::StateStore::close_all());
    store.reset();
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  app::QuillmoorAlert alert(int i) {
    return app::QuillmoorAlert::build({.source = "webhook",
                                       .source_id = "bench-" + std::to_string(next_id++),
                                       .market_slug = market_slug(i),
                                       .outcome = app::OutcomeSide(i % 2 ? "NO" : "YES"),
                                       .trade_side = app::TradeSide::buy,
                                       .usd_size = 5.0});
  }

  void check(const app::ExecutionResult& r) {
    if (!r.accepted) throw std::runtime_error("alert not filled: " + r.reason);
  }

  void one(int i) { check(platform::run_until_complete(service->process_alert(alert(i)))); }

  // `n` alerts spawned at once; the latency of each, in seconds.
  std::vector<double> batch(int n) {
    std::vector<double> took(static_cast<std::size_t>(n), 0.0);
    auto run_one = [](Setup* s, int i, double* out) -> platform::Task<void> {
      const auto start = Clock::now();
      auto processing = s->service->process_alert(s->alert(i));
      s->check(co_await std::move(processing));
      *out = std::chrono::duration<double>(Clock::now() - start).count();
    };
    platform::TaskRegistry tasks;
    for (int i = 0; i < n; ++i) tasks.spawn("alert", run_one(this, i, &took[static_cast<std::size_t>(i)]));
    if (!platform::run_until_complete(tasks.wait_all(std::chrono::seconds(60))))
      throw std::runtime_error("alerts did not end");
    return took;
  }
};

// One setup at a time (a million remembered signals take room).
Setup& setup(long remembered) {
  static std::unique_ptr<Setup> current;
  if (!current || current->remembered != remembered) {
    current.reset();
    current = std::make_unique<Setup>(remembered);
  }
  return *current;
}

void percentiles(benchmark::State& state, std::vector<double> took) {
  if (took.empty()) return;
  std::sort(took.begin(), took.end());
  auto at = [&](double q) { return took[static_cast<std::size_t>(q * static_cast<double>(took.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50) * 1e3;
  state.counters["p99_ms"] = at(0.99) * 1e3;
}

void BM_PipelineOneAtATime(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  std::vector<double> took;
  int i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    s.one(i++);
    took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  percentiles(state, std::move(took));
}
// The remembered-signals axis of both pipeline runs.
void remembered_axis(benchmark::internal::Benchmark* b) {
  b->ArgName("remembered")->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->UseRealTime();
}
BENCHMARK(BM_PipelineOneAtATime)->Apply(remembered_axis)->Unit(benchmark::kMicrosecond);

void BM_PipelineConcurrent(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  constexpr int IN_FLIGHT = 64;
  std::vector<double> took;
  for (auto _ : state) {
    std::vector<double> batch = s.batch(IN_FLIGHT);
    took.insert(took.end(), batch.begin(), batch.end());
  }
  state.SetItemsProcessed(state.iterations() * IN_FLIGHT);
  percentiles(state, std::move(took));
}
BENCHMARK(BM_PipelineConcurrent)->Apply(remembered_axis)->Unit(benchmark::kMillisecond);

// The time the prune holds the loop: a store of a million remembered signals
// is opened afresh for each run (not timed), then pruned once. Beside the
// wall time, cpu_ms is the thread's own processor time (on a shared machine
// the wall time also holds the time other processes had the core).
void BM_PruneMillion(benchmark::State& state) {
  platform::testing::ManualClock clock{T0};
  platform::testing::ClockOverride clock_guard{clock};
  const fs::path old_cwd = fs::current_path();
  const fs::path dir = scratch_folder();
  fs::current_path(dir);
  std::size_t before = 0, after = 0;
  double cpu = 0.0;
  auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  for (auto _ : state) {
    write_remembered(1'000'000, state.range(0));
    auto store = app::StateStore::open("data/state.json");
    before = store->_read()["timestamps"].size();
    const auto start = Clock::now();
    const double cpu_start = thread_cpu();
    store->prune_old_timestamps();
    cpu += thread_cpu() - cpu_start;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    after = store->_read()["timestamps"].size();
    store.reset();
    platform::run_until_complete(app::StateStore::close_all());
  }
  state.counters["removed"] = static_cast<double>(before - after);
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
  fs::current_path(old_cwd);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_PruneMillion)
    ->ArgName("old_per_mille")
    ->Arg(0)
    ->Arg(1)
    ->Arg(500)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
