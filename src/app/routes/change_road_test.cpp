// Every route and every Telegram command takes a side where it is
// registered, and every declared change goes through the change road: with a
// state file whose last write has failed it is refused and changes nothing;
// with a disk that fails at the change's own write it is answered 503 and put
// back; with a disk that works it is answered once it is on disk. The walk
// covers the registered routes and the command table, not a list of names.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/change.hpp"
#include "app/routes/test_util.hpp"
#include "app/state/internal.hpp"
#include "app/state/test_util.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategy/strategy.hpp"
#include "app/telegram/telegram.hpp"

namespace quillmoor::app::routes {
namespace {

using namespace routes_testing;
using platform::testing::FakeResponse;

const std::string WALLET = "0x" + std::string(40, 'c');
constexpr char KEY[] = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr char BOT_TOKEN[] = "123:SECRET-bot";

// One change as a test makes it, and what it needs in place first (without
// something to change, a put-back would prove nothing).
struct Sample {
  std::string body;
  std::function<void()> arrange = [] {};
};

class ChangeRoad : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    settings.telegram_bot_token = BOT_TOKEN;
    settings.telegram_allowed_chat_ids = {"42"};
    settings.telegram_api_base_url = bot.url("");
    bot.route("POST", std::string("/bot") + BOT_TOKEN + "/sendMessage", FakeResponse::json(R"({"ok": true})"));
    copy = std::make_shared<strategies::CopyTradingStrategy>(settings, routed());
    whale = std::make_shared<strategies::WhaleTradingStrategy>(settings, routed());
    real_runner = std::make_shared<StrategyRunner>(settings, routed(), copy, whale);
    state = app_state();
    state.strategy_runner = real_runner;
    serve(state);
    poller = make_telegram_poller(settings, routed(), real_runner.get());
  }
  void TearDown() override {
    stop_server();
    poller.reset();
    real_runner.reset();
    copy.reset();
    whale.reset();
    RoutesTest::TearDown();
  }

  // Everything the program keeps: every open store's document and every setting.
  Json everything() const {
    Json out = Json::object();
    for (const auto& weak : state_internal::tables().instances)
      if (auto s = weak.lock()) out[s->path().string()] = s->_read();
    Json values = Json::object();
    for (const auto& key : Settings::keys()) values[std::string(key.name)] = settings.get(key.name).value_or(Json());
    out["settings"] = std::move(values);
    return out;
  }

  // Mends the disk and waits until every store holds its last state.
  void mend(state_testing::FakeFileSystem& files) {
    files.fail_next_opens = 0;
    platform::run_until_complete([&]() -> platform::Task<void> {
      store->set_meta("probe", 0);
      co_await state_testing::wait_until([] { return StateStore::save_failures().empty(); });
    }());
  }

  // The reply of a Telegram command.
  std::string command(const std::string& text) {
    platform::run_until_complete(poller->_handle_command("42", text));
    const auto requests = bot.requests();
    if (requests.empty()) return "<no reply>";
    return parse_json(requests.back().body).value("text", "<none>");
  }

  // The samples of the declared changes, by method and path. A change route
  // that has none fails the walk.
  std::map<std::string, Sample> route_samples() {
    auto copy_store = [] { return StrategyStateStore::open(strategies::COPY_TRADING_STATE); };
    auto monitor_store = [] { return StrategyStateStore::open(strategies::WHALE_MONITOR_STATE); };
    auto with_monitored = [=] {
      monitor_store()->set_meta("records", Json{{WALLET, Json{{"proxy_wallet", WALLET}, {"trade_count", 3}}}});
      copy_store()->set_meta("tracked_wallets_whale_monitor", Json::array({Json{{"proxy_wallet", WALLET}}}));
    };
    return {
        {"POST /runtime-config", {R"({"copy_order_usd_size": 3.5, "dry_run": false})"}},
        {"POST /runtime-config/clear-tracked-wallets",
         {"", [=] { copy_store()->set_meta("tracked_wallets_auto", Json::array({Json{{"proxy_wallet", WALLET}}})); }}},
        {"POST /runtime-config/add-tracked-wallet", {dump_json(Json{{"wallet", WALLET}})}},
        {"POST /whale-side-flip-stats/clear",
         {"", [this] { store->set_meta("whale_side_flip_stats", Json{{"total", 7}}); }}},
        {"POST /whale-monitor/clear", {"", with_monitored}},
        {"POST /whale-monitor/delete", {dump_json(Json{{"wallet", WALLET}}), with_monitored}},
        {"POST /wallet-credentials", {dump_json(Json{{"ziva_private_key", KEY}, {"ziva_funder", WALLET}})}},
        {"POST /telegram-credentials",
         {dump_json(Json{{"telegram_bot_token", BOT_TOKEN}, {"telegram_allowed_chat_ids", "42,43"}})}},
    };
  }
  // The same for the Telegram commands that change, by command.
  static std::map<std::string, std::string> command_samples() {
    return {{"/signal", "/signal on"},        {"/copy", "/copy on"},
            {"/whale", "/whale on"},            {"/monitor", "/monitor on"},
            {"/mode", "/mode paper"},            {"/risk", "/risk stoploss on 12.5"},
            {"/copy_size", "/copy_size 25"},    {"/whale_size", "/whale_size 7"},
            {"/paper_balance", "/paper_balance 500"}};
  }

  platform::net::Router registered() {
    platform::net::Router router = docs_routes::router(bundle_root());
    include_routes(router, state, install_root.path());
    return router;
  }

  platform::testing::FakeHttpServer bot;
  std::shared_ptr<strategies::CopyTradingStrategy> copy;
  std::shared_ptr<strategies::WhaleTradingStrategy> whale;
  std::shared_ptr<StrategyRunner> real_runner;
  AppState state;
  std::shared_ptr<TelegramPoller> poller;
};

TEST_F(ChangeRoad, EveryRouteAndCommandTakesASide) {
  const auto samples = route_samples();
  int changes = 0;
  for (const auto& route : registered().listing()) {
    const std::string name = route.method + " " + route.pattern;
    const std::optional<Declared> side = Declared::from_note(route.note);
    if (!side) {
      ADD_FAILURE() << name << " is registered without being declared a change, a read or neither";
      continue;
    }
    if (side->side == DeclaredSide::change) {
      ++changes;
      EXPECT_TRUE(samples.count(name)) << name << " is a change without a sample in this test";
    }
  }
  EXPECT_EQ(changes, static_cast<int>(samples.size())) << "a sample names a route that is no declared change";

  const auto commands = command_samples();
  for (const auto& c : TelegramPoller::COMMAND_TABLE()) {
    if (c.side.side == DeclaredSide::neither) {
      EXPECT_FALSE(c.side.why.empty()) << c.name;
    }
    if (c.side.side == DeclaredSide::change) {
      EXPECT_TRUE(commands.count(std::string(c.name))) << c.name << " is a change without a sample in this test";
    }
  }
  // A command the bot offers but the table does not hold would be answered
  // as unknown.
  for (const auto& [name, description] : TelegramPoller::BOT_COMMANDS()) {
    const auto& table = TelegramPoller::COMMAND_TABLE();
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const auto& c) { return c.name == "/" + name; }))
        << name;
  }
  EXPECT_EQ(command("/nonsense"), "Unknown command. Use /help.");
}

// For each declared change: refused while a failure is known, refused and
// put back when its own write fails, kept once the disk works.
TEST_F(ChangeRoad, EveryDeclaredChangeIsRefusedOrPutBackWhenItCannotBeKept) {
  struct Attempt {
    std::string name;
    std::function<void()> arrange;
    std::function<std::optional<std::string>()> send;  // the refusal's text, none when taken
  };
  std::vector<Attempt> attempts;
  const auto samples = route_samples();
  for (const auto& route : registered().listing()) {
    const std::string name = route.method + " " + route.pattern;
    auto side = Declared::from_note(route.note);
    if (!side || side->side != DeclaredSide::change || !samples.count(name)) continue;
    const Sample sample = samples.at(name);
    attempts.push_back({name, sample.arrange, [this, route, body = sample.body]() -> std::optional<std::string> {
                          const Reply r = call({route.method, route.pattern, body.empty() ? std::nullopt
                                                                                          : std::optional(body)});
                          if (r.status == 503) return r.detail().get<std::string>();
                          EXPECT_NE(r.status, 400) << r.body;
                          EXPECT_NE(r.status, 422) << r.body;
                          return std::nullopt;
                        }});
  }
  for (const auto& [name, text] : command_samples())
    attempts.push_back({text, [] {}, [this, text]() -> std::optional<std::string> {
                          const std::string reply = command(text);
                          if (reply.starts_with("Not changed: ")) return reply.substr(13);
                          return std::nullopt;
                        }});
  ASSERT_FALSE(attempts.empty());

  // The state's text up to its cause (the writer, trying again, names a new
  // temporary file each time).
  auto failing_file = [](const std::optional<std::string>& text) {
    return text ? text->substr(0, text->find(": [Errno")) : std::string("<taken>");
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    a.arrange();
    state_testing::FakeFileSystem files;
    mend(files);

    // (a) A failure known before the change: refused, nothing changed.
    files.fail_next_opens = 1 << 20;
    platform::run_until_complete([&]() -> platform::Task<void> {
      store->set_meta("probe", 1);
      co_await state_testing::wait_until([] { return StateStore::save_refusal().has_value(); });
    }());
    const std::optional<std::string> known = StateStore::save_refusal();
    ASSERT_TRUE(known.has_value());
    Json before = everything();
    EXPECT_EQ(failing_file(a.send()), failing_file(known));
    EXPECT_TRUE(everything() == before) << "changed while refused";

    // (b) No failure known: the change's own write fails; 503 with the
    // state's text, and everything as it was.
    mend(files);
    before = everything();
    files.fail_next_opens = 1 << 20;
    const std::optional<std::string> refused = a.send();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(failing_file(refused), failing_file(StateStore::save_refusal()));
    EXPECT_TRUE(refused->starts_with("State cannot be saved: ")) << *refused;
    EXPECT_TRUE(everything() == before) << "not put back";

    // (c) A disk that works: taken, and something changed.
    mend(files);
    before = everything();
    EXPECT_EQ(a.send(), std::nullopt);
    EXPECT_TRUE(everything() != before) << "changed nothing";
  }
}

}  // namespace
}  // namespace quillmoor::app::routes

namespace quillmoor::app::routes {
namespace {

// A change's answer waits for its own write; a read sent meanwhile does not.
TEST_F(ChangeRoad, AReadIsAnsweredWhileAChangeWaitsForItsWrite) {
  state_testing::FakeFileSystem files;
  state_testing::Gate gate;
  std::atomic<bool> holding{true};
  files.before_write = [&] {
    if (holding.exchange(false)) gate.wait();
  };
  platform::net::Router router = registered();
  auto request = [](const char* method, const char* path, std::string body) {
    auto r = std::make_shared<platform::net::Request>();
    r->method = method;
    r->path = path;
    r->body = std::move(body);
    r->headers.add("X-API-Key", MANAGEMENT_KEY);
    return r;
  };
  std::vector<std::string> answered;
  auto send = [&](std::shared_ptr<platform::net::Request> r) -> platform::Task<void> {
    auto dispatching = router.dispatch(*r);
    const platform::net::Response answer = co_await std::move(dispatching);
    answered.push_back(r->method + " " + std::to_string(answer.status));
  };
  // The write is let go once something is answered, or after 5 s: a read
  // that waited for it would then be answered second.
  auto release = [&]() -> platform::Task<void> {
    auto polling = platform::testing::poll_until([&] { return !answered.empty(); }, std::chrono::seconds(5));
    co_await std::move(polling);
    gate.release();
  };
  platform::run_until_complete([&]() -> platform::Task<void> {
    auto change = send(request("POST", "/runtime-config", R"({"copy_order_usd_size": 4.5})"));
    auto read = [&]() -> platform::Task<void> {
      co_await state_testing::wait_until([&] { return gate.entered.load(); });
      auto reading = send(request("GET", "/runtime-config", ""));
      co_await std::move(reading);
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto all = std::move(change) && read() && release();
    co_await std::move(all);
  }());
  files.before_write = nullptr;
  EXPECT_EQ(answered, (std::vector<std::string>{"GET 200", "POST 200"}));
}

}  // namespace
}  // namespace quillmoor::app::routes

namespace quillmoor::app::routes {
namespace {

// A paper/live switch whose write fails is put back in the strategies too:
// what the reset emptied in memory is taken again from their stores.
TEST_F(ChangeRoad, ASwitchThatIsPutBackLeavesTheStrategiesAsTheirStoresHoldThem) {
  StrategyStateStore::open(strategies::WHALE_TRADING_STATE)
      ->set_meta("whale_positions", Json{{WALLET + ":m", Json{{"market_slug", "m"}, {"size", 5}}}});
  whale->reload_from_stores();
  const Json whale_before = whale->get_status();
  ASSERT_EQ(whale_before["whale_positions"].size(), 1u);
  state_testing::FakeFileSystem files;
  mend(files);
  // Only the whale strategy's file fails: everything before it is written.
  files.refuse_target = "whale_trading_state.json";
  const bool paper = get("/runtime-config").json()["dry_run"].get<bool>();
  const Reply refused = post("/runtime-config", dump_json(Json{{"dry_run", !paper}}));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(whale->get_status(), whale_before);
  EXPECT_EQ(get("/runtime-config").json()["dry_run"], paper);
  // (The refused file stays refused while writes may run: the file
  // operations are put away, once no write holds them, as the test ends.)
}

}  // namespace
}  // namespace quillmoor::app::routes
