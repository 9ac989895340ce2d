// The HTTP layer's hot paths: routing a request through a table of the
// program's size, and a request/answer round trip over loopback keep-alive.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/dependencies.hpp"
#include "app/routes/health.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/router.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace {

using namespace quillmoor;
namespace net = platform::net;

// Registers four routes for each of the six groups, 24 in all, and then the health routes. The
// handlers answer an empty JSON object at once, so a dispatch measures routing and coroutine
// overhead rather than handler work.
net::Router program_sized_router() {
  net::Router r;
  const char* groups[] = {"status", "positions", "config", "credentials", "discovery", "vote"};
  for (const char* g : groups) {
    std::string base = std::string("/") + g;
    auto h = [](net::Request&) -> platform::Task<net::Response> { co_return net::Response::json(net::Json::object()); };
    r.get(base, h);
    r.post(base, h);
    r.get(base + "/{id}", h);
    r.post(base + "/{id}/close", h);
  }
  // /healthz and /ping need nothing of the application's state.
  static const app::AppState state;
  // The state is static so that it outlives every router returned from here, whatever the health
  // handlers hold on to.
  r.include(app::routes::health::router(state, std::filesystem::temp_directory_path()));
  return r;
}

// The router is built once outside the loop; each round pays for building the request, dispatching
// it and driving the coroutine to its end.
void BM_DispatchPing(benchmark::State& state) {
  auto router = program_sized_router();
  for (auto _ : state) {
    net::Request req;
    req.method = "GET";
    req.path = "/ping";
    // run_until_complete blocks until the answer is there, so the request, a local of this round,
    // outlives the dispatch that uses it.
    auto resp = platform::run_until_complete(router.dispatch(req));
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_DispatchPing);

void BM_DispatchPathParameter(benchmark::State& state) {
  auto router = program_sized_router();
  for (auto _ : state) {
    net::Request req;
    req.method = "POST";
    // Matches "/vote/{id}/close" with id "some-market-slug". It is the last pattern of the last
    // group, so 23 of the group routes were registered before it.
    req.path = "/vote/some-market-slug/close";
    auto resp = platform::run_until_complete(router.dispatch(req));
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_DispatchPathParameter);

// Peer and client live across all rounds, so a kept-alive connection can be reused instead of
// being opened each time. The peer is declared first and therefore destroyed after the client.
void BM_SyncClientRoundTrip(benchmark::State& state) {
  platform::testing::FakeHttpServer peer;
  peer.route("GET", "/ping", platform::testing::FakeResponse::json(R"({"ok":true})"));
  net::HttpClient client;
  net::HttpRequest req;
  req.url = peer.url("/ping");
  for (auto _ : state) {
    auto resp = client.request_sync(req);
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_SyncClientRoundTrip)->Unit(benchmark::kMicrosecond);

// The same exchange as BM_SyncClientRoundTrip, but through the coroutine client driven by the
// loop, so the difference between the two shows what the asynchronous path costs.
void BM_AsyncClientRoundTrip(benchmark::State& state) {
  platform::testing::FakeHttpServer peer;
  peer.route("GET", "/ping", platform::testing::FakeResponse::json(R"({"ok":true})"));
  net::HttpClient client;
  net::HttpRequest req;
  req.url = peer.url("/ping");
  for (auto _ : state) {
    auto resp = platform::run_until_complete(client.request(req));
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_AsyncClientRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
