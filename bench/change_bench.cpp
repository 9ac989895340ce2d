// POST /runtime-config of the assembled application, answered through its
// router on the loop with its state files in a temporary folder: the change
// applied alone (as it was answered before it waited for its write), the
// change answered once it is on disk, and 100 changes sent at once, which
// share the writer's writes (the counter: writes per 100 changes). Every
// service address points at a closed loopback port and nothing starts, so
// nothing goes out.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/config.hpp"
#include "bench_app.hpp"
#include "app/main/main.hpp"
#include "app/state/state.hpp"
#include "platform/loop.hpp"
#include "platform/net/router.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmoor;
using app::Json;

constexpr char KEY[] = "bench-management-key";

struct Setup {
  fs::path folder;
  fs::path previous_folder = fs::current_path();
  app::Settings settings;
  bench::CountingFs files;
  std::unique_ptr<app::Application> application;

  Setup() {
    folder = bench::enter_closed_app_folder(settings, "qm_change_bench_XXXXXX");
    settings.management_api_key = KEY;
    app::set_state_file_system(&files);
    application = bench::load_closed_app(settings, folder);
  }
  ~Setup() {
    bench::leave_app_folder(application, folder, previous_folder);
    app::set_state_file_system(nullptr);
  }

  static std::shared_ptr<platform::net::Request> change(double size) {
    auto request = std::make_shared<platform::net::Request>();
    request->method = "POST";
    request->path = "/runtime-config";
    request->headers.add("X-API-Key", KEY);
    request->body = "{\"copy_order_usd_size\": " + std::to_string(size) + "}";
    return request;
  }
};

// Before: the change made and answered at once, its write left to the
// background writer (waited for outside the timed part, so that writes do
// not pile up).
void BM_RuntimeConfigAnsweredBeforeItsWrite(benchmark::State& state) {
  Setup setup;
  auto& runner = *setup.application->state.strategy_runner;
  auto& store = *setup.application->state_store;
  double size = 1.0;
  for (auto _ : state) {
    size += 0.01;
    double seconds = 0;
    platform::run_until_complete([&]() -> platform::Task<void> {
      const auto start = std::chrono::steady_clock::now();
      Json answer = runner.update_runtime_config(Json{{"copy_order_usd_size", size}});
      benchmark::DoNotOptimize(platform::net::Response::json(answer).body.data());
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      auto writing = store.write_pending();
      co_await std::move(writing);
    }());
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_RuntimeConfigAnsweredBeforeItsWrite)->UseManualTime()->Unit(benchmark::kMillisecond);

// After: the route's answer, which comes once the change is on disk.
void BM_RuntimeConfigAnswered(benchmark::State& state) {
  Setup setup;
  double size = 1.0;
  const long before = setup.files.renames;
  for (auto _ : state) {
    size += 0.01;
    auto request = Setup::change(size);
    const auto start = std::chrono::steady_clock::now();
    const platform::net::Response answer = platform::run_until_complete(setup.application->router.dispatch(*request));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (answer.status != 200) {
      state.SkipWithError(("POST /runtime-config answered " + std::to_string(answer.status) + ": " + answer.body).c_str());
      return;
    }
  }
  state.counters["writes_per_change"] =
      static_cast<double>(setup.files.renames - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RuntimeConfigAnswered)->UseManualTime()->Unit(benchmark::kMillisecond);

// 100 changes sent at once: the time until the last is answered, and how
// many writes they took.
void BM_HundredChangesAtOnce(benchmark::State& state) {
  Setup setup;
  double size = 1.0;
  const long before = setup.files.renames;
  for (auto _ : state) {
    platform::run_until_complete([&]() -> platform::Task<void> {
      auto answered = std::make_shared<int>(0);
      auto failed = std::make_shared<int>(0);
      for (int i = 0; i < 100; ++i) {
        size += 0.01;
        auto request = Setup::change(size);
        boost::asio::co_spawn(
            platform::loop(),
            [request, answered, failed, &setup]() -> platform::Task<void> {
              auto dispatching = setup.application->router.dispatch(*request);
              const platform::net::Response answer = co_await std::move(dispatching);
              ++*answered;
              if (answer.status != 200) ++*failed;
            },
            boost::asio::detached);
      }
      while (*answered < 100) co_await platform::real_sleep_for(std::chrono::microseconds(50));
      if (*failed) state.SkipWithError("a change was not answered 200");
    }());
  }
  state.counters["writes_per_100_changes"] =
      static_cast<double>(setup.files.renames - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HundredChangesAtOnce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
