// Alert-text parse times on texts built to make a backtracking pattern rescan
// them, at 100 KB and 1 MB; a short market-entry alert as the baseline.
#include <benchmark/benchmark.h>

#include <string>

#include "app/parser.hpp"

namespace {

std::string repeated(std::string head, const std::string& unit, std::size_t size) {
  while (head.size() < size) head += unit;
  return head;
}

// "side: yes", a line feed, then links that are never closed.
std::string unclosed_links(std::size_t size) { return repeated("side: yes\n", "(https://razezozide.com/event/ab", size); }

// Key words, each followed by a long white-space run and no value.
std::string blank_runs(std::size_t size) {
  const std::string run(size / 4, ' ');
  return "usd:" + run + "x amount:" + run + "x side" + run + "x side:" + run + "yes";
}

void BM_ParseUnclosedLinks(benchmark::State& state) {
  const std::string text = unclosed_links(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quillmoor::app::parse_raw_alert(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseUnclosedLinks)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ParseBlankRuns(benchmark::State& state) {
  const std::string text = blank_runs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quillmoor::app::parse_raw_alert(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBlankRuns)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ParseMarketEntryAlert(benchmark::State& state) {
  const std::string text =
      "\xf0\x9f\x9f\xa2\n\nWill it rain?\n\n(https://razezozide.com/event/will-it-rain?tid=1)\n\nYES 45\xc2\xa2";
  for (auto _ : state) benchmark::DoNotOptimize(quillmoor::app::parse_raw_alert(text));
}
BENCHMARK(BM_ParseMarketEntryAlert)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
