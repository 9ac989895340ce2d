// The risk monitor's pass over 500 managed records and their 500 held
// positions, each priced from the market feed's book cache (no network),
// with the hard stop on and no exit due. Whale-trading records pass the whale
// preference at once; wallet-copy records ask the whole source recovery on
// every pass (full decision logs and vote history). With ten watched orders
// of unknown outcome whose lookups on the book hang, the pass's time is the
// same: it never waits for them (they run beside it, four at a time).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/ws_manager.hpp"
#include "app/razezozide/razezozide.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/testing/manual_clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmoor::app;
using quillmoor::platform::run_until_complete;

constexpr int COUNT = 500;
constexpr double T0 = 1'700'000'000.0;

// Nothing is sent in these passes; the pipeline answers if asked.
class BenchService : public AlertService {
 public:
  using AlertService::AlertService;
  quillmoor::platform::Task<ExecutionResult> process_alert(QuillmoorAlert) override { co_return ExecutionResult{}; }
};

// A gateway whose book never answers about an order: the clock stands still.
class HangingBook : public RazezozideExecutor {
 public:
  using RazezozideExecutor::RazezozideExecutor;
  quillmoor::platform::Task<std::optional<Json>> get_order(std::string) override {
    co_await quillmoor::platform::sleep_seconds(1e9);
    co_return std::nullopt;
  }
};

std::string token(int i) { return "token-" + std::to_string(i); }
std::string slug(int i) { return "market-number-" + std::to_string(i); }

Json decision(int i, const char* source) {
  return Json{{"timestamp", static_cast<long long>(T0) - i}, {"action", "open"}, {"source", source},
              {"market_slug", "elsewhere-" + std::to_string(i)}, {"outcome", "YES"},
              {"details", {{"token_id", "other-" + std::to_string(i)}, {"dry_run", true}, {"usd_size", 10}}}};
}

struct Fixture {
  explicit Fixture(const char* source) {
    std::string tmpl = (fs::temp_directory_path() / "qm_pass_bench_XXXXXX").string();
    dir = fs::path(::mkdtemp(tmpl.data()));
    old_cwd = fs::current_path();
    fs::current_path(dir);
    // The runtime files (the model-health store) in the scratch folder too.
    ::setenv("QUILLMOOR_USER_DATA_DIR", (dir / "userdata").c_str(), 1);
    ::setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);
    settings.dry_run = true;
    settings.hard_stop_loss_enabled = true;
    settings.hard_stop_loss_pct = 50.0;
    for (std::string* host : {&settings.ziva_host, &settings.ziva_meta_host, &settings.ziva_data_host})
      *host = "http://127.0.0.1:9";
    settings.ziva_ws_host = "ws://127.0.0.1:9/ws/market";
    auto store = StateStore::open("data/state.json");
    service = std::make_unique<BenchService>(settings, store);

    Json records = Json::object();
    for (int i = 0; i < COUNT; ++i) {
      records[slug(i) + ":YES"] = Json{{"market_slug", slug(i)}, {"outcome", "YES"}, {"outcome_name", "Yes"},
                                       {"source", source}, {"bot_opened", true}, {"share_size", 20.0},
                                       {"price", 0.5}, {"entry_price", 0.5}, {"extreme_price", 0.6},
                                       {"token_id", token(i)}, {"added_at", T0}};
      positions.emplace_back("0xme", 20.0, 0.5, 10.0, 9.0, -1.0, -10.0, 0.45, "Market " + std::to_string(i), slug(i),
                             "", "", "Yes", token(i));
    }
    store->set_all_managed_positions(records);
    Json logs[3] = {Json::array(), Json::array(), Json::array()};
    Json votes = Json::array();
    for (int i = 0; i < 100; ++i) {
      logs[0].push_back(decision(i, "wallet-copy"));
      logs[1].push_back(decision(i, "whale-trading"));
      logs[2].push_back(decision(i, "webhook"));
      votes.push_back(Json{{"action", "open"}, {"source", "wallet-copy"}, {"market_slug", "elsewhere"}, {"outcome", "YES"}});
    }
    store->set_meta("decision_log:wallet-copy", logs[0]);
    store->set_meta("decision_log:whale-trading", logs[1]);
    store->set_meta("decision_log", logs[2]);
    store->set_meta("ai_confluence_decisions", votes);
  }
  ~Fixture() {
    service.reset();
    run_until_complete(StateStore::close_all());
    fs::current_path(old_cwd);
    fs::remove_all(dir);
  }

  // Fresh books at 0.45 bid for every token.
  void feed_books() {
    Json books = Json::array();
    for (int i = 0; i < COUNT; ++i)
      books.push_back(Json{{"event_type", "book"}, {"asset_id", token(i)},
                           {"bids", {{{"price", "0.45"}, {"size", "100"}}}},
                           {"asks", {{{"price", "0.47"}, {"size", "100"}}}}});
    service->ws_manager->_ingest_book_updates(books);
  }

  quillmoor::platform::testing::ManualClock clock{T0};
  quillmoor::platform::testing::ClockOverride clock_override{clock};
  fs::path dir, old_cwd;
  Settings settings;
  std::unique_ptr<BenchService> service;
  std::vector<Position> positions;
};

void run_pass(benchmark::State& state, const char* source) {
  Fixture f(source);
  f.feed_books();
  for (auto _ : state) {
    run_until_complete(f.service->refresh_managed_positions_pnl(&f.positions, PositionsCompleteness::complete));
  }
  state.counters["positions"] = COUNT;
  state.counters["priced_from_feed"] = f.positions.back().current_price_source == "websocket" ? 1 : 0;
}

// Ten buys of unknown outcome watched, each with its order's id.
void watch_ten(Fixture& f) {
  f.service->executor = std::make_shared<HangingBook>(f.settings);
  for (int i = 0; i < 10; ++i) {
    ParsedMarket market{.slug = slug(i), .question = "Q", .token_id = token(i), .outcome = OutcomeSide("YES")};
    QuillmoorAlert alert = QuillmoorAlert::build({.source = "webhook", .market_slug = slug(i),
                                                  .outcome = OutcomeSide("YES"), .trade_side = TradeSide::buy});
    const std::uint64_t id = f.service->_begin_order_watch(alert, market, Json::object(), nullptr);
    f.service->_watch_unknown_order(token(i), id, Json::object(), 10.0, "0x" + std::string(63, '0') + "1" +
                                                                             std::to_string(i));
  }
}

void BM_PassWithTenWatchedOrdersAndAHangingBook(benchmark::State& state) {
  Fixture f("whale-trading");
  f.feed_books();
  watch_ten(f);
  for (auto _ : state) {
    run_until_complete(f.service->refresh_managed_positions_pnl(&f.positions, PositionsCompleteness::complete));
  }
  state.counters["lookups_in_flight"] = static_cast<double>(f.service->_order_lookups_in_flight());
}
BENCHMARK(BM_PassWithTenWatchedOrdersAndAHangingBook)->Unit(benchmark::kMillisecond);

void BM_PassWhaleRecords(benchmark::State& state) { run_pass(state, "whale-trading"); }
void BM_PassCopyRecords(benchmark::State& state) { run_pass(state, "wallet-copy"); }
BENCHMARK(BM_PassWhaleRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassCopyRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
