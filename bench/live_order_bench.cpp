// Live webhook buys through AlertService::process, from the alert to the
// moment the fake order-book peer has read the order's post, while the
// wallet-data service answers the buy's baseline read (its holding of the
// token, read beside the order) at once or only after the argument's
// milliseconds. The order never waits for that read: the two runs should
// lie within 5 ms of each other.
//
//   BM_WebhookToOrderPostBookHanging: the same, wallet data at once, while
//       ten watched orders of unknown outcome are being looked up on the
//       book, whose lookups answer only after 30 s (four at a time beside
//       the road, none awaited by it)
//
//   BM_WebhookToOrderPost/wallet_delay_ms:N
//       one buy at a time, each a new signal of the same market (its
//       metadata cached, the gateway's order-book client built); counters
//       p50_ms / p99_ms: webhook to the post read by the peer, and
//       answer_p50_ms: webhook to the answer (the order is placed and no
//       fill is awaited: there is no user feed)
//
// Everything on loopback: the order-book peer (which checks every
// signature), the metadata service, the wallet-data service. The state
// store writes to a temporary folder (the signal's mark reaches the disk
// before the order leaves). The clock stands still, so the caches stay fresh.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/order_executor.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace quillmoor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char KEY[] = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr char ADDRESS[] = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr char FUNDER[] = "0x00000000000000000000000000000000000f0d0e";
constexpr char YES[] = "1001";
const std::string CONDITION = "0x" + std::string(62, '0') + "c1";

struct Setup {
  platform::testing::TempDir dir{"qm_live_order_bench_"};
  fs::path old_cwd = fs::current_path();
  long wallet_delay_ms;
  platform::testing::ManualClock clock{platform::now()};
  platform::testing::ClockOverride clock_guard{clock};
  platform::testing::FakeHttpServer meta;
  platform::testing::FakeHttpServer wallet;
  clob_client::testing::FakeClob clob;
  app::Settings cfg;
  std::shared_ptr<app::StateStore> store;
  std::unique_ptr<app::AlertService> service;
  long next_id = 0;

  explicit Setup(long delay_ms) : wallet_delay_ms(delay_ms) {
    fs::current_path(dir.path());
    setenv("QUILLMOOR_USER_DATA_DIR", (dir / "userdata").c_str(), 1);
    setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);
    clob.add_market({.condition_id = CONDITION, .token_ids = {YES, "1002"}});
    clob.set_book(YES, {{"0.45", "1000000"}}, {{"0.50", "1000000"}});
    clob.set_balance(1e12);
    meta.route("GET", "/markets",
               platform::testing::FakeResponse::json(
                   R"([{"slug": "rain-tomorrow", "question": "Rain tomorrow?", "outcomes": "[\"Yes\", \"No\"]",
                        "clobTokenIds": "[\"1001\", \"1002\"]", "conditionId": ")" +
                   CONDITION + R"(", "outcomePrices": "[\"0.5\", \"0.5\"]"}])"));
    platform::testing::FakeResponse holding = platform::testing::FakeResponse::json("[]");
    holding.delay = static_cast<double>(wallet_delay_ms) / 1000.0;
    wallet.route("GET", "/positions", holding);

    cfg.dry_run = false;
    cfg.ziva_host = clob.url();
    cfg.ziva_meta_host = meta.url("");
    cfg.ziva_data_host = wallet.url("");
    cfg.pusd_rpc_endpoints = {meta.url("")};  // the funder's on-chain balance: answered 404 at once
    cfg.ziva_private_key = KEY;
    cfg.ziva_funder = FUNDER;
    cfg.persist_api_credentials = false;
    cfg.max_usd_size = 1e6;
    const auto creds = clob.issue_creds(ADDRESS);
    cfg.ziva_api_key = creds.api_key.get();
    cfg.ziva_api_secret = creds.api_secret.get();
    cfg.ziva_api_passphrase = creds.api_passphrase.get();
    store = app::StateStore::open("data/state.json");
    // No user feed: a placed order answers at once.
    service = std::make_unique<app::AlertService>(
        cfg, store, [](const std::string&, const std::string&, const std::string&, const std::string&) {
          return std::shared_ptr<app::UserWSManager>();
        });
    // Warm the metadata cache and the order-book client.
    one();
  }
  ~Setup() {
    platform::run_until_complete(service->close());
    service.reset();
    store.reset();
    fs::current_path(old_cwd);
  }

  app::AlertEnvelope webhook_buy() {
    return app::AlertEnvelope{.alert = app::QuillmoorAlert::build({.source = "webhook",
                                                                   .source_id = "bench-" + std::to_string(next_id++),
                                                                   .market_slug = "rain-tomorrow",
                                                                   .outcome = app::OutcomeSide("YES"),
                                                                   .trade_side = app::TradeSide::buy,
                                                                   .usd_size = 5.0})};
  }

  // One buy: (webhook to the post read by the peer, webhook to the answer), in seconds.
  std::pair<double, double> one() {
    clob.clear_requests();
    const auto start = Clock::now();
    const app::ExecutionResult result = platform::run_until_complete(service->process(webhook_buy()));
    const auto answered = Clock::now();
    if (!result.accepted) throw std::runtime_error("buy not placed: " + result.reason);
    const auto posts = clob.requests_to("POST", clob_client::endpoints::POST_ORDER);
    if (posts.size() != 1) throw std::runtime_error("not one post");
    return {std::chrono::duration<double>(posts[0].received - start).count(),
            std::chrono::duration<double>(answered - start).count()};
  }
};

double percentile(std::vector<double> took, double q) {
  std::sort(took.begin(), took.end());
  return took[static_cast<std::size_t>(q * static_cast<double>(took.size() - 1))];
}

void BM_WebhookToOrderPost(benchmark::State& state) {
  Setup s(state.range(0));
  std::vector<double> to_post, to_answer;
  for (auto _ : state) {
    const auto [posted, answered] = s.one();
    to_post.push_back(posted);
    to_answer.push_back(answered);
    state.SetIterationTime(posted);
  }
  state.counters["p50_ms"] = percentile(to_post, 0.50) * 1e3;
  state.counters["p99_ms"] = percentile(to_post, 0.99) * 1e3;
  state.counters["answer_p50_ms"] = percentile(to_answer, 0.50) * 1e3;
}
void BM_WebhookToOrderPostBookHanging(benchmark::State& state) {
  Setup s(0);
  s.clob.answer_order_lookups(clob_client::testing::FakeAnswer::handled_after(30.0));
  for (int i = 0; i < 10; ++i) {
    app::ParsedMarket market{.slug = "rain-tomorrow", .question = "Rain tomorrow?", .token_id = YES,
                             .condition_id = CONDITION, .outcome = app::OutcomeSide("YES")};
    app::QuillmoorAlert alert = s.webhook_buy().alert.value();
    const std::uint64_t id = s.service->_begin_order_watch(alert, market, app::Json::object(), nullptr);
    s.service->_watch_unknown_order(YES, id, app::Json::object(), 10.0,
                                    "0x" + std::string(62, '0') + std::to_string(10 + i));
  }
  s.service->_ask_book_about_watched_orders();
  std::vector<double> to_post;
  for (auto _ : state) {
    const auto [posted, answered] = s.one();
    to_post.push_back(posted);
    state.SetIterationTime(posted);
  }
  state.counters["p50_ms"] = percentile(to_post, 0.50) * 1e3;
  state.counters["p99_ms"] = percentile(to_post, 0.99) * 1e3;
  state.counters["lookups_in_flight"] = static_cast<double>(s.service->_order_lookups_in_flight());
}
BENCHMARK(BM_WebhookToOrderPostBookHanging)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WebhookToOrderPost)
    ->ArgName("wallet_delay_ms")
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
