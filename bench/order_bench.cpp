// Throughput of building signed exchange orders end to end (amounts, salt,
// typed data, EIP-712 digest, secp256k1 signature), per version and wallet
// kind, and of the order post body. Items per second of the single-thread
// runs are signed orders per second on one core.
#include <benchmark/benchmark.h>

#include <memory>

#include "clob_client/order_builder/builder.hpp"
#include "clob_client/order_utils/model/order_data_v2.hpp"
#include "platform/value/json.hpp"

namespace cc = quillmoor::clob_client;
namespace ob = quillmoor::clob_client::order_builder;

namespace {

constexpr char kKey[] = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kFunder[] = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC";
constexpr char kToken[] = "71321045679252212594626385532706912750332728571942532289631379312455583992563";

// The static inside the function is built on the first call, and C++ guarantees a single
// construction even when several benchmark threads arrive together. Every builder below then
// shares this one const signer.
std::shared_ptr<const cc::Signer> signer() {
  static const auto s = std::make_shared<const cc::Signer>(kKey, cc::POLYGON);
  return s;
}

void BM_MarketOrderV2(benchmark::State& state) {
  // Built ahead of the loop, so its construction is not timed. Under Threads each thread runs the
  // whole function and has a builder of its own.
  const ob::OrderBuilder builder(signer(), static_cast<int>(state.range(0)), kFunder);
  const cc::MarketOrderArgsV2 args{.token_id = kToken, .amount = 25, .side = "BUY", .price = 0.57};
  for (auto _ : state) benchmark::DoNotOptimize(builder.build_market_order(args, {"0.01", false}));
  state.SetItemsProcessed(state.iterations());
}
// Signature types: 0 EOA, 2 Gnosis Safe, 3 wallet contract (nested signature).
BENCHMARK(BM_MarketOrderV2)->Arg(0)->Arg(2)->Arg(3);
// Wall time as the base makes the item rate that of all threads together, which shows how far
// signing scales across cores.
BENCHMARK(BM_MarketOrderV2)->Arg(2)->Threads(2)->Threads(4)->UseRealTime();

void BM_LimitOrderV1(benchmark::State& state) {
  const ob::OrderBuilder builder(signer(), 2, kFunder);
  // 21.04 at 0.56 comes to 11.7824, so the product has more decimals than either the price or the
  // size.
  const cc::OrderArgsV1 args{.token_id = kToken, .price = 0.56, .size = 21.04, .side = "SELL"};
  for (auto _ : state) benchmark::DoNotOptimize(builder.build_order(args, {"0.01", true}, 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimitOrderV1);

// Only the amount arithmetic is timed here: no order is built and nothing is signed.
void BM_MarketOrderAmounts(benchmark::State& state) {
  const auto& config = ob::ROUNDING_CONFIG.at("0.0001");
  double price = 0.0133;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ob::OrderBuilder::get_market_order_amounts("BUY", 100, price, config));
    // The price moves on each round so that the work is not one repeated input: about 9,770 values
    // from 0.0133 up to 0.99, then back to the start. Adding 0.0001 over and over gathers
    // floating-point error, so later prices lie close to the grid rather than exactly on it; the
    // restart keeps that drift within one sweep.
    price = price < 0.99 ? price + 0.0001 : 0.0133;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarketOrderAmounts);

void BM_PostBodyV2(benchmark::State& state) {
  const ob::OrderBuilder builder(signer(), 2, kFunder);
  // Signed once before the loop, so the timing covers only the conversion to JSON and its dump.
  // std::get throws if the builder returns another order version.
  const auto order = std::get<cc::order_utils::model::SignedOrderV2>(builder.build_market_order(
      cc::MarketOrderArgsV2{.token_id = kToken, .amount = 25, .side = "BUY", .price = 0.57}, {"0.01", false}));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quillmoor::platform::value::dump_json(cc::order_utils::model::order_to_json_v2(order, "api-key", "FOK"),
                                              quillmoor::platform::value::DumpOptions::compact(false)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostBodyV2);

}  // namespace

BENCHMARK_MAIN();
