// GET /status of the assembled application, answered through its router on
// the loop, with the copy strategy following a manual wallet list of the
// given length (each wallet with its statistics), 100 discovered wallets and
// 10 whale-monitor wallets. The first length is the manual list's bound; the
// second, ten times as long (a list the bound now refuses, as an older
// version may have stored), shows that the build grows with the list and no
// faster. Every service address points at
// a closed loopback port and nothing starts, so nothing goes out.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/config.hpp"
#include "bench_app.hpp"
#include "app/main/main.hpp"
#include "app/state/state.hpp"
#include "app/strategy/strategy.hpp"
#include "platform/loop.hpp"
#include "platform/net/router.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/value/keyed_object.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmoor;
using app::Json;

constexpr char KEY[] = "bench-management-key";

std::string wallet(std::size_t i) {
  const std::string digits = std::to_string(i);
  return "0x" + std::string(40 - digits.size(), 'a') + digits;
}

struct Setup {
  fs::path folder;
  fs::path previous_folder = fs::current_path();
  app::Settings settings;
  std::unique_ptr<app::Application> application;

  explicit Setup(std::size_t manual_wallets) {
    folder = bench::enter_closed_app_folder(settings, "qm_status_bench_XXXXXX");
    settings.management_api_key = KEY;
    settings.copy_enabled = true;

    auto copy_store = app::StrategyStateStore::open("copy_trading");
    Json manual = Json::array(), found = Json::array(), monitored = Json::array();
    platform::value::KeyedObject stats;
    for (std::size_t i = 0; i < manual_wallets; ++i) {
      manual.push_back(wallet(i));
      stats.set(wallet(i), Json{{"trade_count", 1200 + i}, {"total_pnl", 25000.5}, {"positive_position_ratio", 0.7}});
    }
    for (std::size_t i = 0; i < 100; ++i)
      found.push_back(Json{{"proxy_wallet", wallet(1'000'000 + i)}, {"adjusted_pnl", 1000.0 + i}});
    for (std::size_t i = 0; i < 10; ++i) monitored.push_back(Json{{"proxy_wallet", wallet(2'000'000 + i)}});
    copy_store->set_meta("tracked_wallets_manual", manual);
    copy_store->set_meta("tracked_wallets_manual_stats", std::move(stats).take());
    copy_store->set_meta("tracked_wallets_auto", found);
    copy_store->set_meta("tracked_wallets_whale_monitor", monitored);

    application = bench::load_closed_app(settings, folder);
  }
  ~Setup() {
    bench::leave_app_folder(application, folder, previous_folder);
  }

  platform::net::Response status() {
    platform::net::Request request;
    request.method = "GET";
    request.path = "/status";
    request.headers.add("X-API-Key", KEY);
    return platform::run_until_complete(application->router.dispatch(request));
  }
};

void BM_StatusWithManualWallets(benchmark::State& state) {
  const auto wallets = static_cast<std::size_t>(state.range(0));
  Setup setup(wallets);
  std::size_t listed = 0;
  for (auto _ : state) {
    const platform::net::Response answer = setup.status();
    benchmark::DoNotOptimize(answer.body.data());
    if (answer.status != 200) {
      state.SkipWithError(("GET /status answered " + std::to_string(answer.status) + ": " + answer.body).c_str());
      return;
    }
    listed = answer.body.size();
  }
  const Json status = Json::parse(setup.status().body);
  if (status["strategy"]["tracked_wallets_manual"].size() != wallets)
    state.SkipWithError("the status did not list every manual wallet");
  state.counters["body_bytes"] = static_cast<double>(listed);
}
BENCHMARK(BM_StatusWithManualWallets)
    ->Arg(static_cast<int>(app::StrategyRunner::MAX_MANUAL_WALLETS))
    ->Arg(static_cast<int>(10 * app::StrategyRunner::MAX_MANUAL_WALLETS))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
