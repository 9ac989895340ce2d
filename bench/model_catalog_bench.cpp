// The model catalog's look-up on a fresh cache file of 500 models: what every
// model-vote review and every dashboard status request costs the event loop
// (read, parse, normalise the stored index again, snapshot, five look-ups).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/openrouter_models/openrouter_models.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"

namespace {

namespace fs = std::filesystem;
namespace om = quillmoor::app::openrouter_models;
using quillmoor::app::Json;

// A model list of `n` entries shaped like the service's: id, slug, name,
// parameters and prices.
Json model_list(int n) {
  static const char* providers[] = {"openai", "anthropic", "google", "x-ai", "meta", "mistral", "perplexity"};
  Json data = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = std::string(providers[i % 7]) + "/model-" + std::to_string(i) + (i % 5 == 0 ? ":free" : "");
    data.push_back({{"id", id},
                    {"canonical_slug", id + "-20250101"},
                    {"name", "Provider: Model " + std::to_string(i)},
                    {"supported_parameters", {"max_tokens", "temperature", "tools", "tool_choice", "web_search_options"}},
                    {"pricing", {{"prompt", "0.000001"}, {"completion", "0.000002"}, {"web_search", "0.01"}}},
                    {"context_length", 128000}});
  }
  return Json::object({{"data", data}});
}

void BM_LookupOnFreshCache(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "qm_catalog_bench_XXXXXX").string();
  const fs::path dir = fs::path(::mkdtemp(tmpl.data()));
  auto store = quillmoor::app::StateStore::open(dir / "state.json");
  Json payload = Json::object();
  payload["fetched_at"] = quillmoor::platform::now();
  payload["indexed"] = om::_build_capability_index(model_list(static_cast<int>(state.range(0)))).to_json();
  om::_write_catalog_cache(store.get(), payload);
  const std::vector<std::string> models = {"openai/model-7", "google/model-2", "meta/model-4", "openrouter/free",
                                           "unknown/model"};
  for (auto _ : state) {
    auto answer = quillmoor::platform::run_until_complete(om::get_model_capabilities(store, models));
    if (answer.second["source"] != "cache") state.SkipWithError("the cache was not used");
    benchmark::DoNotOptimize(answer);
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(om::_catalog_cache_path(store.get())));
  quillmoor::platform::run_until_complete(quillmoor::app::StateStore::close_all());
  fs::remove_all(dir);
}
BENCHMARK(BM_LookupOnFreshCache)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
