// The market gateway's share of an alert's road to a decision: resolving the
// alert's market (the metadata cache warm) and pricing its token.
//
//   BM_ResolveAndPriceFromFeed  the live feed holds the token's book: no request
//   BM_ResolveAndPriceFromBook  no live book: "/book" from the fake order-book
//                               peer on loopback
// The clock stands still, so the cache entry and the feed's book stay fresh.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "app/config.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/ws_manager.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"

namespace {

using namespace quillmoor;
using app::RazezozideExecutor;

constexpr char TOKEN[] = "1001";

struct Setup {
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride clock_guard{clock};
  platform::testing::FakeHttpServer meta;
  clob_client::testing::FakeClob peer;
  app::Settings cfg;
  std::unique_ptr<RazezozideExecutor> gw;
  std::shared_ptr<app::RazezozideWSManager> feed = std::make_shared<app::RazezozideWSManager>("ws://127.0.0.1:1/");
  app::QuillmoorAlert alert{.market_slug = "rain-tomorrow", .outcome = app::OutcomeSide("YES")};

  Setup() {
    meta.route("GET", "/markets", platform::testing::FakeResponse::json(R"([{"slug": "rain-tomorrow",
        "question": "Rain tomorrow?", "outcomes": "[\"Yes\", \"No\"]", "clobTokenIds": "[\"1001\", \"1002\"]",
        "conditionId": "0xc0", "tags": ["weather"], "events": [{"id": 7, "slug": "weather-week"}]}])"));
    peer.add_market({.condition_id = "0x" + std::string(62, '0') + "c1", .token_ids = {TOKEN, "1002"}});
    peer.set_book(TOKEN, {{"0.45", "100"}}, {{"0.55", "100"}, {"0.50", "100"}});
    cfg.ziva_meta_host = meta.url("");
    cfg.ziva_host = peer.url();
    gw = std::make_unique<RazezozideExecutor>(cfg);
    feed->_ingest_book_updates(app::Json::parse(
        R"({"asset_id": "1001", "bids": [{"price": "0.45"}], "asks": [{"price": "0.50"}]})"));
    // Warm the market cache with one real lookup.
    platform::run_until_complete(gw->resolve_market(alert));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void road(benchmark::State& state, bool from_feed) {
  Setup& s = setup();
  s.gw->attach_ws_price_provider(from_feed ? s.feed : nullptr);
  platform::run_until_complete([&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto resolving = s.gw->resolve_market(s.alert);
      app::ParsedMarket market = co_await std::move(resolving);
      auto pricing = s.gw->get_price(market.token_id, app::Side::BUY);
      std::optional<double> price = co_await std::move(pricing);
      if (price != 0.5) throw std::runtime_error("unexpected price");
      benchmark::DoNotOptimize(price);
    }
  }());
}

void BM_ResolveAndPriceFromFeed(benchmark::State& state) { road(state, true); }
void BM_ResolveAndPriceFromBook(benchmark::State& state) { road(state, false); }

BENCHMARK(BM_ResolveAndPriceFromFeed);
BENCHMARK(BM_ResolveAndPriceFromBook)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
