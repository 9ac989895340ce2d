// Costs of the value layer's hot paths: number text, and reading and writing
// a state document of the size the stores reach.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/value/json.hpp"
#include "platform/value/number.hpp"

namespace value = quillmoor::platform::value;

namespace {

// Fills both maps with n distinct keys, so the text grows linearly with n; for n = 2 the positions
// are market-0:YES and market-1:YES.
value::Json state_document(int n) {
  value::Json doc = value::Json::object();
  value::Json ts = value::Json::object();
  value::Json positions = value::Json::object();
  for (int i = 0; i < n; ++i) {
    ts["market-" + std::to_string(i) + ":YES:BUY:src" + std::to_string(i)] = 1706709909.123456 + i;
    // The question holds a two-byte UTF-8 letter, so the text is not pure ASCII; its last escape
    // ends at the question mark, which is no hex digit.
    positions["market-" + std::to_string(i) + ":YES"] = value::Json{
        {"source", "wallet-copy"}, {"entry_price", 0.42}, {"size", 25.0}, {"question", "Will it rain \xC3\xA9?"}};
  }
  doc["timestamps"] = ts;
  doc["managed_positions"] = positions;
  doc["meta"] = value::Json::object();
  return doc;
}

void BM_FormatNumber(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value::format_number(x));
    // Steps to a new value, so the time is not that of one repeated number.
    x += 0.37;
  }
}
BENCHMARK(BM_FormatNumber);

void BM_RoundHalfEven(benchmark::State& state) {
  // The nearest double to 2.675 lies just below the tie between 2.67 and 2.68.
  double x = 2.675;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value::round_half_even(x, 2));
    x += 0.001;
  }
}
BENCHMARK(BM_RoundHalfEven);

void BM_DumpStateIndented(benchmark::State& state) {
  // Built before the loop, so only the dump is timed.
  const value::Json doc = state_document(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(value::dump_json(doc, value::DumpOptions::indented(4)));
}
BENCHMARK(BM_DumpStateIndented)->Arg(100)->Arg(10000);

void BM_ParseState(benchmark::State& state) {
  const std::string text = value::dump_json(state_document(static_cast<int>(state.range(0))), value::DumpOptions::indented(4));
  for (auto _ : state) benchmark::DoNotOptimize(value::parse_json(text));
  // Counts the indented text, whitespace included, for the bytes-per-second figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseState)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
