// State store: a burst of changes in one loop step (one write), the time to
// write and to snapshot a 10 MB document, one pass over the timestamps, and
// one prune of a full window of a million timestamps.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/state/state.hpp"
#include "app/state/internal.hpp"
#include "bench_app.hpp"
#include "platform/loop.hpp"

namespace {

namespace fs = std::filesystem;
using quillmoor::app::Json;
using quillmoor::app::StateStore;

fs::path temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "qm_state_bench_XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

Json decision(int i) {
  return {{"action", "skip"},
          {"reason", "Price 0.97 above cap 0.95 for market some-long-market-slug-" + std::to_string(i)},
          {"gate", "price_cap"},
          {"order_id", nullptr},
          {"timestamp", 1700000000.25 + i},
          {"details", {{"price", 0.97}, {"cap", 0.95}, {"size_usd", 12.5}, {"outcome", "YES"}}}};
}

// A document whose stored text is about `bytes` long: a decision log.
Json big_document(std::size_t bytes) {
  Json doc = {{"timestamps", Json::object()}, {"managed_positions", Json::object()}, {"meta", Json::object()}};
  Json& log = doc["meta"]["decision_log"] = Json::array();
  log.push_back(decision(0));
  const std::size_t one = quillmoor::app::state_internal::state_json_text(doc).size();
  log.push_back(decision(1));
  const std::size_t per_entry = quillmoor::app::state_internal::state_json_text(doc).size() - one;
  for (std::size_t i = 2, n = bytes / per_entry; i < n; ++i) log.push_back(decision(static_cast<int>(i)));
  return doc;
}

void BM_SetMetaBurstOneLoopStep(benchmark::State& state) {
  const fs::path dir = temp_folder();
  quillmoor::bench::CountingFs counting;
  quillmoor::app::set_state_file_system(&counting);
  auto store = StateStore::open(dir / "data" / "state.json");
  const long before = counting.renames;
  for (auto _ : state) {
    quillmoor::platform::run_until_complete([&]() -> quillmoor::platform::Task<void> {
      const long target = counting.renames + 1;
      for (int i = 0; i < 1000; ++i) store->set_meta("key_" + std::to_string(i), i);
      while (counting.renames < target) co_await quillmoor::platform::sleep_for(std::chrono::microseconds(100));
    }());
  }
  state.counters["writes_per_burst"] =
      benchmark::Counter(static_cast<double>(counting.renames - before) / static_cast<double>(state.iterations()));
  quillmoor::platform::run_until_complete(StateStore::close_all());
  quillmoor::app::set_state_file_system(nullptr);
  fs::remove_all(dir);
}
BENCHMARK(BM_SetMetaBurstOneLoopStep)->Unit(benchmark::kMillisecond);

void BM_Write10MBDocument(benchmark::State& state) {
  const fs::path dir = temp_folder();
  auto store = StateStore::open(dir / "history.json");
  const Json doc = big_document(10u << 20);
  for (auto _ : state) store->_write_sync(doc);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(dir / "history.json")) / (1 << 20);
  quillmoor::platform::run_until_complete(StateStore::close_all());
  fs::remove_all(dir);
}
BENCHMARK(BM_Write10MBDocument)->Unit(benchmark::kMillisecond);

// The JSON text alone, which the writer makes in the pool.
void BM_Text10MBDocument(benchmark::State& state) {
  const Json doc = big_document(10u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(quillmoor::app::state_internal::state_json_text(doc));
}
BENCHMARK(BM_Text10MBDocument)->Unit(benchmark::kMillisecond);

// The writer's snapshot of such a document, taken on the loop thread.
void BM_Snapshot10MBDocument(benchmark::State& state) {
  const Json doc = big_document(10u << 20);
  for (auto _ : state) {
    Json copy = doc;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Snapshot10MBDocument)->Unit(benchmark::kMillisecond);

// One writer pass over the timestamps at n remembered signals, as under a
// load of new signals: each signal is marked twice (when it passes the
// gates and again when it is filled), four new ones a pass; the second marks
// land while a pass holds its snapshot. The pass makes the file's text in
// parts (what the pool does before writing them).
void BM_TimestampsPassAfterNewSignals(benchmark::State& state) {
  using Table = quillmoor::app::state_internal::TimestampTable;
  Table table;
  long next = 0;
  double now = 1.7e9;
  auto key = [](long i) { return "bench-market-" + std::to_string(i % 10) + ":YES::seed-" + std::to_string(i); };
  for (long n = state.range(0); next < n; ++next) table.set(key(next), Json(now));
  auto pass = std::make_shared<Table::Snapshot>(table.snapshot());
  std::size_t bytes = pass->parts().size();
  for (auto _ : state) {
    for (long i = next; i < next + 4; ++i) table.set(key(i), Json(now += 0.001));
    pass = std::make_shared<Table::Snapshot>(table.snapshot());
    for (long i = next; i < next + 4; ++i) table.set(key(i), Json(now += 0.001));
    next += 4;
    const auto parts = pass->parts();
    bytes = parts.size();
    benchmark::DoNotOptimize(parts.views.data());
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_TimestampsPassAfterNewSignals)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// One prune of a full window of a million remembered signals, as the marks
// of a prune second make them: before each prune (not timed) as many new
// signals are marked as the prune then removes from the oldest end, so the
// table stays at a million keys. Arguments: the signals removed per prune
// (100,000: a hundred seconds of new signals at 1,000/s, the first prune of a
// prune second; 1: a later one; 0: nothing is old), and whether a writer's snapshot holds the chunks
// while the prune runs (as it does while a save is in flight).
void BM_PruneFullWindowMillion(benchmark::State& state) {
  using Table = quillmoor::app::state_internal::TimestampTable;
  constexpr long N = 1'000'000;
  constexpr double WINDOW = 604800.0, STEP = WINDOW / N;
  const long removes = state.range(0);
  const bool held = state.range(1) != 0;
  Table table;
  auto key = [](long i) { return "bench-market-" + std::to_string(i % 10) + ":YES::seed-" + std::to_string(i); };
  const double start = 1.7e9;
  long next = 0;
  for (; next < N; ++next) table.set(key(next), Json(start + static_cast<double>(next) * STEP));
  std::size_t removed = 0;
  for (auto _ : state) {
    for (long i = 0; i < removes; ++i, ++next) table.set(key(next), Json(start + static_cast<double>(next) * STEP));
    // The oldest kept signal is the N-th last one marked.
    const double now = start + static_cast<double>(next - N) * STEP + WINDOW - STEP / 2;
    std::optional<Table::Snapshot> writer;
    if (held) writer = table.snapshot();
    const auto begin = std::chrono::steady_clock::now();
    removed += table.retain([now](double t) { return now - t < WINDOW; });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  if (removed != static_cast<std::size_t>(removes) * state.iterations() || table.size() != N)
    state.SkipWithError("the prune removed another count than marked");
  state.counters["removed"] = static_cast<double>(removed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PruneFullWindowMillion)
    ->ArgNames({"removes", "held"})
    ->Args({100000, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
