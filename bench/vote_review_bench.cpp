// The model vote's local cost: one whole review whose five votes a loopback
// model-routing peer answers at once (snapshot, catalog from its cache,
// health, aggregation, record), with the p50 and p99 of the iterations;
// and the re-use search over a full history of 100 decisions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/value/json.hpp"

namespace {

namespace fs = std::filesystem;
using quillmoor::app::AlertService;
using quillmoor::app::Json;
using quillmoor::platform::testing::FakeHttpServer;
using quillmoor::platform::testing::FakeResponse;
namespace value = quillmoor::platform::value;

// The outcomes, token ids and prices are strings that hold JSON arrays themselves, matched by
// position: Yes goes with token 1111 and price 0.44. The market record built below uses the same
// slug and token.
constexpr const char* MARKETS =
    R"([{"id":"5001","slug":"will-it-rain","question":"Will it rain on Friday?","conditionId":"0xc0",)"
    R"("outcomes":"[\"Yes\", \"No\"]","clobTokenIds":"[\"1111\", \"2222\"]","outcomePrices":"[\"0.44\", \"0.56\"]",)"
    R"("endDate":"2025-06-22T23:59:00Z","liquidity":950.6,"volume":"812345.5","bestBid":0.43,"bestAsk":0.45,)"
    R"("tags":[{"id":"7","label":"Weather"}]}])";
// The top of this book agrees with bestBid 0.43 and bestAsk 0.45 in the market listing; change
// them together.
constexpr const char* BOOK = R"({"bids":[{"price":"0.43","size":"310"}],"asks":[{"price":"0.45","size":"150"}]})";

// The answer is dumped to text and placed in the message's content string, so the receiver parses
// JSON twice: the envelope first, then the vote inside it.
FakeResponse chat_reply() {
  const Json answer = value::parse_json(R"({"used_unprovided_facts":false,"action":"allow","confidence":0.8,
    "risk_level":"low","risk_flags":[],"position_size_multiplier":1.0,
    "reason":"The order book and the market read back the YES side at the current price.",
    "contract_mapping":"pass","data_sufficiency":"sufficient","market_alignment":"support",
    "execution_quality":"pass","evidence_quality":"high"})");
  const Json message = {{"role", "assistant"}, {"content", value::dump_json(answer)}};
  return FakeResponse::json(value::dump_json(Json{{"choices", Json::array({Json{{"message", message}}})}}));
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

void BM_ReviewFiveVotes(benchmark::State& state) {
  // mkdtemp writes the chosen name over the six X characters, so the template must be a writable
  // string.
  std::string tmpl = (fs::temp_directory_path() / "qm_vote_bench_XXXXXX").string();
  const fs::path dir = fs::path(::mkdtemp(tmpl.data()));
  const fs::path old_cwd = fs::current_path();
  // The store below is opened by a relative path, so the working folder has to change first.
  fs::current_path(dir);
  ::setenv("QUILLMOOR_USER_DATA_DIR", (dir / "userdata").c_str(), 1);
  ::setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);

  FakeHttpServer peer;
  peer.route("GET", "/markets", FakeResponse::json(MARKETS));
  peer.route("GET", "/book", FakeResponse::json(BOOK));
  // Lists the same five ids that the configuration below asks for.
  peer.route("GET", "/api/v1/models",
             FakeResponse::json(R"({"data":[{"id":"m/a"},{"id":"m/b"},{"id":"m/c"},{"id":"m/d"},{"id":"m/e"}]})"));
  peer.route("POST", "/api/v1/chat/completions", chat_reply());

  quillmoor::app::Settings settings;
  settings.ziva_meta_host = peer.url("");
  settings.ziva_host = peer.url("");
  settings.openrouter_base_url = peer.url("");
  // The process-wide settings get the peer's address too, beside the local object handed to the
  // service.
  quillmoor::app::settings().openrouter_base_url = peer.url("");
  settings.ai_openrouter_api_key = "sk-or-bench";
  {
    // The inner block ends the life of the service and this store handle before the stores are
    // closed and the folder is removed.
    auto store = quillmoor::app::StateStore::open("data/state.json");
    AlertService service(settings, store);
    Json config = service.get_runtime_config();
    config["ai_confluence_enabled"] = true;
    config["ai_confluence_models"] = Json::array({"m/a", "m/b", "m/c", "m/d", "m/e"});
    const auto alert = quillmoor::app::QuillmoorAlert::from_json(
        {{"source", "webhook"}, {"market_slug", "will-it-rain"}, {"outcome", "YES"}, {"usd_size", 10.0}});
    const auto market = quillmoor::app::ParsedMarket::from_json(
        {{"slug", "will-it-rain"}, {"question", "Will it rain on Friday?"}, {"token_id", "1111"}, {"outcome", "YES"}});
    // Built once outside the loop, so its cost stays out of the measured time.
    const Json details = service._build_alert_details(alert, market, true);
    std::vector<double> times;
    for (auto _ : state) {
      // Each pass is timed by hand because the percentiles need the individual durations; the span
      // covers running the coroutine to its end.
      const auto start = std::chrono::steady_clock::now();
      auto result = quillmoor::platform::run_until_complete(
          service._maybe_run_ai_confluence(alert, market, details, false, false, config));
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      // The empty result is tested first, so the votes are read only when there is a review.
      if (!result || (*result)["votes"].size() != 5) state.SkipWithError("the review did not ask five models");
      benchmark::DoNotOptimize(result);
    }
    state.counters["p50_ms"] = percentile(times, 0.50);
    state.counters["p99_ms"] = percentile(times, 0.99);
    quillmoor::platform::run_until_complete(service.close());
  }
  // Order matters from here: close the stores, leave the temporary folder, then delete it.
  quillmoor::platform::run_until_complete(quillmoor::app::StateStore::close_all());
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}
// The fixed 200 passes set the sample count for the percentiles; p99 is then the third slowest
// review.
BENCHMARK(BM_ReviewFiveVotes)->Unit(benchmark::kMillisecond)->Iterations(200);

// A full history whose only match is its oldest entry: the whole scan.
void BM_ReuseSearchFullHistory(benchmark::State& state) {
  // Entries run from newest to oldest, one second apart, and differ from the candidate's market in
  // all but index 99. Outcome, side and hash agree throughout, so the slug alone rules an entry
  // out.
  Json history = Json::array();
  for (int i = 0; i < 100; ++i) {
    Json entry = {{"timestamp", 1'750'000'000 - i},
                  {"market_slug", i == 99 ? "will-it-rain" : "other-market-" + std::to_string(i)},
                  {"outcome", "YES"}, {"trade_side", "BUY"}, {"config_hash", std::string(64, 'a')},
                  {"dedupe_eligible", true}, {"snapshot", {{"exposure_label", "BUY YES on \"x\""}}}};
    history.push_back(std::move(entry));
  }
  // Outcome and side are in lower case here but upper case in the history, so the expected hit
  // also depends on matching without regard to case.
  const Json candidate = {{"market_slug", "will-it-rain"}, {"outcome", "yes"}, {"trade_side", "buy"},
                          {"config_hash", std::string(64, 'a')}};
  for (auto _ : state) {
    // The time passed in equals the newest entry's timestamp; the matching entry is 99 seconds
    // older, far less than 86400.
    auto at = AlertService::_ai_confluence_duplicate_in(history, candidate, 1'750'000'000.0, 86400.0);
    if (!at || *at != 99) state.SkipWithError("the oldest entry was not found");
    benchmark::DoNotOptimize(at);
  }
}
BENCHMARK(BM_ReuseSearchFullHistory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
