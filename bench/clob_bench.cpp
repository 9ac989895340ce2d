// Market orders created, signed and posted per second against the fake
// order-book peer on loopback. Each post is checked by the peer as the
// service would (level-2 HMAC over the body, the order's EIP-712 signature,
// tick rules, balance, FOK fill), on its single I/O thread.
//
//   BM_CreateAndPostMarketOrder        price from the book: "/book" + "/order"
//   BM_CreateAndPostPricedMarketOrder  price given: "/order" alone
//   BM_CreateMarketOrder               creation and signing alone, no request
// The threaded runs share one client, as the worker pool does.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "clob_client/client.hpp"
#include "clob_client/testing/fake_clob.hpp"

namespace {

using namespace quillmoor::clob_client;
using testing::FakeClob;

constexpr char KEY[] = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr char ADDRESS[] = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
const std::string CONDITION = "0x" + std::string(62, '0') + "c1";
constexpr char TOKEN[] = "1001";

struct Setup {
  FakeClob peer;
  std::unique_ptr<ClobClient> client;

  Setup() {
    peer.add_market({.condition_id = CONDITION,
                     .token_ids = {TOKEN, "1002"},
                     .tick_size = "0.01",
                     .fee_details = {{"r", 0.02}, {"e", 1}}});
    peer.set_book(TOKEN, {{"0.45", "1000000"}}, {{"0.55", "1000000"}, {"0.50", "1000000"}});
    peer.set_balance(1e12);
    client = std::make_unique<ClobClient>(peer.url(), POLYGON, KEY, peer.issue_creds(ADDRESS));
    // Warm the caches and the connection.
    MarketOrderArgsV2 args{.token_id = TOKEN, .amount = 5, .side = "BUY"};
    post(args);
  }

  void post(MarketOrderArgsV2& args) {
    const Json answer = client->create_and_post_market_order(args);
    if (!answer.value("success", false)) throw std::runtime_error("order refused: " + answer.dump());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_CreateAndPostMarketOrder(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    MarketOrderArgsV2 args{.token_id = TOKEN, .amount = 5, .side = "BUY", .user_usdc_balance = 1000};
    s.post(args);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateAndPostMarketOrder)->UseRealTime();
BENCHMARK(BM_CreateAndPostMarketOrder)->Threads(4)->UseRealTime();

void BM_CreateAndPostPricedMarketOrder(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    MarketOrderArgsV2 args{.token_id = TOKEN, .amount = 5, .side = "BUY", .price = 0.5};
    s.post(args);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateAndPostPricedMarketOrder)->UseRealTime();
BENCHMARK(BM_CreateAndPostPricedMarketOrder)->Threads(4)->UseRealTime();

void BM_CreateMarketOrder(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    MarketOrderArgsV2 args{.token_id = TOKEN, .amount = 5, .side = "BUY", .price = 0.5};
    benchmark::DoNotOptimize(s.client->create_market_order(args));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateMarketOrder);

}  // namespace

BENCHMARK_MAIN();
