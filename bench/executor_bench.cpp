// Live market orders placed per second by the order executor against the
// fake order-book peer and a fake metadata service on loopback, beside the
// order-book client's own create-and-post on the same peer, so that the
// executor's share shows. No fill is awaited.
//
//   BM_ExecutorExecute     OrderExecutor::execute: market resolution (the
//                          metadata cache warm), the book's tick size
//                          ("/book"), then the client's create-and-post
//                          ("/book" + "/order") on the worker pool
//   BM_RawCreateAndPost    the client's create-and-post alone ("/book" +
//                          "/order"), called on this thread
// Both pay a fresh connection per post. The clock stands still, so the
// market stays cached and the peer's time checks hold.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "app/config.hpp"
#include "app/order_executor.hpp"
#include "app/razezozide/razezozide.hpp"
#include "clob_client/client.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"

namespace {

using namespace quillmoor;

constexpr char KEY[] = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr char ADDRESS[] = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr char TOKEN[] = "1001";

struct Setup {
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride clock_guard{clock};
  platform::testing::FakeHttpServer meta;
  clob_client::testing::FakeClob peer;
  app::Settings cfg;
  std::shared_ptr<app::RazezozideExecutor> gw;
  std::unique_ptr<app::OrderExecutor> executor;
  app::OrderRequest request{.market_slug = "rain-tomorrow", .outcome = app::OutcomeSide("YES"),
                            .side = app::TradeSide::buy, .usd_size = 5.0, .wait_for_fill = false};

  Setup() {
    meta.route("GET", "/markets", platform::testing::FakeResponse::json(R"([{"slug": "rain-tomorrow",
        "question": "Rain tomorrow?", "outcomes": "[\"Yes\", \"No\"]", "clobTokenIds": "[\"1001\", \"1002\"]",
        "conditionId": "0xc0"}])"));
    peer.add_market({.condition_id = "0x" + std::string(62, '0') + "c1", .token_ids = {TOKEN, "1002"}});
    peer.set_book(TOKEN, {{"0.45", "1000000"}}, {{"0.55", "1000000"}, {"0.50", "1000000"}});
    peer.set_balance(1e12);
    cfg.ziva_meta_host = meta.url("");
    cfg.ziva_host = peer.url();
    cfg.ziva_private_key = KEY;
    cfg.persist_api_credentials = false;
    auto creds = peer.issue_creds(ADDRESS);
    cfg.ziva_api_key = creds.api_key.get();
    cfg.ziva_api_secret = creds.api_secret.get();
    cfg.ziva_api_passphrase = creds.api_passphrase.get();
    gw = std::make_shared<app::RazezozideExecutor>(cfg);
    executor = std::make_unique<app::OrderExecutor>(gw, nullptr);
    // Warm the market cache and build the client with one real order.
    execute();
  }

  void execute() {
    app::OrderResult result = platform::run_until_complete(executor->execute(request));
    if (result.status != app::OrderStatus::placed) throw std::runtime_error("order not placed");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ExecutorExecute(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.execute();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecutorExecute)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawCreateAndPost(benchmark::State& state) {
  Setup& s = setup();
  auto client = platform::run_until_complete(s.gw->_get_client());
  for (auto _ : state) {
    clob_client::MarketOrderArgs args{.token_id = TOKEN, .amount = 5, .side = "BUY"};
    const app::Json answer = client->create_and_post_market_order(args);
    if (!answer.value("success", false)) throw std::runtime_error("order refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawCreateAndPost)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
