// The live road against a simulated exchange: seeded random schedules of
// the outside world (answers lost, 5xx, odd or refused; feed events late,
// repeated, reordered, a cancel before its trade; the book's record late,
// absent or another order's; the wallet data's listing up to two minutes
// late; restarts between any two steps), with what
// must always hold checked after each. QUILLMOOR_SIM_SCHEDULES sets how many
// schedules run (200 by default, after the seeds that once found a fault);
// QUILLMOOR_SIM_SEED replays one.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "app/razezozide/razezozide.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "app/state/state.hpp"
#include "clob_client/exceptions.hpp"
#include "platform/net/errors.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app {
namespace {

using service_testing::PipelineTest;
using service_testing::ScriptedService;
constexpr const char* TOKEN = "will-it-rain-1";
constexpr double PRICE = 0.5;

// One order the simulated book received.
struct SimOrder {
  std::string id;
  std::string signal;  // the alert's source id
  bool buy = true;
  double asked = 0.0;   // shares
  double filled = 0.0;  // what the book filled
  std::string answer;   // how its answer came
  bool placed_nothing = false;
  std::string book;  // how the book answers about it: "true", "absent", "other", "late"
};

// The exchange: a book that fills orders, a feed that tells of them, a
// wallet that holds what was filled.
struct World {
  World(std::uint32_t seed, const platform::testing::ManualClock& clock)
      : rng(seed), lags(seed ^ 0x5eedu), seed(seed), clock(clock) {
    history.emplace_back(clock.time(), 0.0);
  }
  std::mt19937 rng;
  std::mt19937 lags;  // how late each listing of the wallet is (apart, so that a seed's steps stay its own)
  std::uint32_t seed;
  const platform::testing::ManualClock& clock;
  double wallet = 0.0;
  std::vector<std::pair<double, double>> history;  // (time, what the wallet held from then on)
  bool current = false;  // the wallet data lists the wallet as it is
  std::vector<SimOrder> orders;
  std::deque<std::pair<bool, Json>> feed;  // (a trade?, the event), in the order the feed will tell them
  std::vector<std::string> faults;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  // The wallet as its data lists it now: as it was at some moment within
  // the listing's lag.
  double listed() {
    if (current) return wallet;
    const double lag = std::uniform_real_distribution<double>(0.0, AlertService::WALLET_LISTING_LAG_SECONDS)(lags);
    const double at = clock.time() - lag;
    double held = history.front().second;
    for (const auto& [since, shares] : history)
      if (since <= at) held = shares;
    return held;
  }
  void moved(double shares) {
    wallet += shares;
    history.emplace_back(clock.time(), wallet);
  }
  bool chance(int percent) { return pick(100) < percent; }

  const SimOrder* order(const std::string& id) const {
    for (const SimOrder& o : orders)
      if (o.id == id) return &o;
    return nullptr;
  }

  // An order reaches the book: it fills all, half or none, and its answer
  // comes as the schedule draws it. Answers the result, or throws.
  OrderResult post(const OrderRequest& request, const std::shared_ptr<OrderPost>& post) {
    const std::string signal = request.source_id.value_or("");
    for (const SimOrder& earlier : orders)
      if (earlier.signal == signal && !earlier.placed_nothing)
        faults.push_back("signal " + signal + " posted again after " + earlier.id + " (" + earlier.answer + ")");
    SimOrder o;
    o.id = "0x" + std::to_string(seed) + "o" + std::to_string(orders.size());
    o.signal = signal;
    o.buy = request.side == TradeSide::buy;
    o.asked = o.buy ? request.usd_size.value_or(5.0) / PRICE : request.share_size.value_or(0.0);
    static const char* answers[] = {"filled", "lost", "5xx", "odd", "refused", "placed", "502"};
    o.answer = answers[pick(7)];
    static const char* books[] = {"true", "absent", "other", "late"};
    o.book = books[pick(4)];
    const int fill = pick(3);
    o.filled = fill == 0 ? 0.0 : fill == 1 ? o.asked : platform::value::round_half_even(o.asked / 2, 2);
    if (!o.buy) o.filled = std::min(o.filled, wallet);
    if (o.answer == "refused") o.filled = 0.0;
    post->priced(o.asked);
    if (o.answer != "refused") post->sending(o.id);
    moved(o.buy ? o.filled : -o.filled);
    o.placed_nothing = o.answer == "refused" || (o.answer == "filled" && o.filled == 0.0);
    // The feed may never tell of it: with a silent book, only the
    // positions can then speak for it (and claim another order's rise).
    if ((o.filled > 0 || !o.placed_nothing) && !chance(25)) tell_on_feed(o);
    orders.push_back(o);

    OrderResult r = service_testing::order_result(OrderStatus::placed, o.id);
    r.side = request.side;
    if (o.answer == "filled") {
      r.status = o.filled > 0 ? (o.filled < o.asked ? OrderStatus::partial_fill : OrderStatus::filled)
                              : OrderStatus::rejected;
      r.filled_size = o.filled;
      r.avg_fill_price = o.filled > 0 ? std::optional(PRICE) : std::nullopt;
      if (o.filled == 0) r.error = "Order was canceled";
      return r;
    }
    if (o.answer == "placed") return r;
    if (o.answer == "refused" || o.answer == "502") {
      // The client's own error for an answered status: a 400 refused it, a
      // gateway's 502 leaves its fate open.
      const int status = o.answer == "refused" ? 400 : 502;
      throw clob_client::ZivaApiException(
          clob_client::HttpAnswer{status, R"({"error": "not enough balance / allowance"})"},
          std::make_exception_ptr(platform::net::HTTPStatusError("HTTP status", status, "")));
    }
    throw OrderOutcomeUnknown(o.answer == "lost"  ? "Request exception!"
                              : o.answer == "5xx" ? "ZivaApiException[status_code=502, error_message=Bad gateway]"
                                                  : "the order's answer carries neither an order id nor a refusal",
                              nullptr, o.asked, o.id);
  }

  // The feed's events of the order: its trade (in one or two parts) and its
  // order event, in either order (a cancel may come before its trade).
  void tell_on_feed(const SimOrder& o) {
    std::vector<std::pair<bool, Json>> events;
    if (o.filled > 0)
      events.emplace_back(true, Json{{"trade_id", o.id + "t"}, {"order_id", o.id}, {"size", o.filled},
                                     {"price", PRICE}, {"status", "MATCHED"}});
    events.emplace_back(false, Json{{"order_id", o.id}, {"status", o.filled >= o.asked ? "MATCHED" : "CANCELED"},
                                    {"filled_size", o.filled}, {"price", PRICE}});
    if (chance(50)) std::swap(events.front(), events.back());
    for (auto& e : events) feed.push_back(std::move(e));
  }

  // The book's record of the order, as the schedule has the book answer.
  std::optional<Json> lookup(const std::string& id, bool truthful) {
    const SimOrder* o = order(id);
    if (!o) return std::nullopt;
    const std::string mode = truthful ? "true" : o->book;
    if (mode == "absent" || mode == "late") return std::nullopt;
    Json record{{"id", mode == "other" ? id + "x" : id},
                {"status", o->filled >= o->asked ? "MATCHED" : "CANCELED"},
                {"size_matched", o->filled},
                {"price", PRICE},
                {"asset_id", TOKEN},
                {"side", o->buy ? "BUY" : "SELL"}};
    if (mode == "other") record["size_matched"] = o->asked;  // another order's fill
    return record;
  }
};

// The gateway whose book lookups the simulated book answers.
class SimGateway : public RazezozideExecutor {
 public:
  SimGateway(Settings& settings, World*& world, const bool& truthful)
      : RazezozideExecutor(settings), world_(world), truthful_(truthful) {}
  // The book answers a second after it is asked.
  platform::Task<std::optional<Json>> get_order(std::string order_id) override {
    co_await platform::sleep_seconds(1.0);
    co_return world_->lookup(order_id, truthful_);
  }
  // The baseline of a buy: the wallet as its data lists it now.
  platform::Task<std::optional<double>> get_token_holding(std::string, std::string, double) override {
    co_return world_->listed();
  }

 private:
  World*& world_;
  const bool& truthful_;
};

class SimExecutor : public OrderExecutor {
 public:
  SimExecutor(std::shared_ptr<RazezozideExecutor> gateway, World*& world)
      : OrderExecutor(std::move(gateway), nullptr), world_(world) {}
  platform::Task<OrderResult> execute(OrderRequest request, std::shared_ptr<OrderPost> post) override {
    if (!post) post = std::make_shared<OrderPost>();
    // The baseline read beside the order answers first, as a listing's
    // round trip is shorter than a post's.
    for (int i = 0; i < 4; ++i) co_await platform::real_sleep_seconds(0);
    co_return world_->post(request, post);
  }

 private:
  World*& world_;
};

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// The state's disk without flushes to stable storage: a schedule's marks
// reach the file before each order as always, without waiting for the
// device, so that a few hundred schedules take seconds also on a busy disk.
class QuickDisk : public StateFileSystem {
 public:
  QuickDisk() { set_state_file_system(this); }
  ~QuickDisk() override { set_state_file_system(nullptr); }
  void write_and_close(int fd, std::string_view data) override {
    bool written = true;
    for (std::size_t done = 0; written && done < data.size();) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      written = n > 0;
      if (written) done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!written) throw std::runtime_error("write failed");
  }
  void sync_folder(const std::filesystem::path&) override {}
};

// The disk outlives the test's stores: they are closed before it goes.
class OnQuickDisk : public PipelineTest {
 protected:
  QuickDisk disk;
};

class OrderSimulation : public OnQuickDisk {
 protected:
  void SetUp() override {
    OnQuickDisk::SetUp();
    settings.dry_run = false;
    settings.ziva_funder = "0x00000000000000000000000000000000000f0d0e";
    attach();
  }
  // The simulated exchange behind the service (anew after a restart).
  void attach() {
    auto gateway = std::make_shared<SimGateway>(settings, world_, truthful_);
    service->executor = gateway;
    service->order_executor = std::make_shared<SimExecutor>(gateway, world_);
  }
  void restart() {
    service = std::make_unique<ScriptedService>(settings, store);
    attach();
  }
  // A risk-monitor pass over the wallet's positions (`listed` shares),
  // which must end while the book's lookups it started are still under way
  // (no exit waits on a lookup); then their answers, and the pass again.
  // Answers what failed to hold ("" when all held).
  std::string pass(double listed) {
    std::vector<Position> positions;
    if (listed >= 0.01) positions.push_back(service_testing::held_position("will-it-rain", "Yes", TOKEN, "0xc1", listed));
    const bool ended = run([](platform::Task<void> pass) -> platform::Task<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto first = co_await (std::move(pass) || platform::real_sleep_seconds(5.0));
      co_return first.index() == 0;
    }(service->refresh_managed_positions_pnl(&positions, PositionsCompleteness::complete)));
    if (!ended) return "a risk pass waited on the book's lookups; ";
    clock.advance(1.0);
    EXPECT_TRUE(run(service->_order_lookup_tasks.registry.wait_all(std::chrono::seconds(5))));
    service->_check_watched_orders(positions);
    return "";
  }
  void deliver(World& w, bool repeat) {
    if (w.feed.empty()) return;
    auto event = w.feed.front();
    if (!repeat) w.feed.pop_front();
    if (event.first)
      service->_on_user_trade(event.second);
    else
      service->_on_user_order(event.second);
  }

  // One schedule; answers what failed to hold ("" when all held).
  std::string schedule(std::uint32_t seed) {
    World w(seed, clock);
    world_ = &w;
    truthful_ = false;
    service->_watched_orders.clear();
    service->_recent_moves.clear();
    store->set_meta("watched_orders", Json::array());
    store->set_meta("decision_log", Json::array());
    store->clear_timestamps();
    std::vector<QuillmoorAlert> sent;
    std::string failed;
    const int steps = 4 + w.pick(8);
    for (int step = 0; step < steps; ++step) {
      switch (w.pick(7)) {
        case 0:
        case 1: {
          QuillmoorAlert alert = buy("webhook", "s" + std::to_string(seed) + "-" + std::to_string(step));
          sent.push_back(alert);
          process(alert);
          break;
        }
        case 2:
          if (w.wallet >= 1.0) {
            QuillmoorAlert alert = sell("webhook", "s" + std::to_string(seed) + "-" + std::to_string(step), 1.0);
            sent.push_back(alert);
            process(alert);
          }
          break;
        case 3:
          for (int n = 1 + w.pick(3); n > 0; --n) deliver(w, w.chance(30));
          if (!w.feed.empty() && w.chance(30)) std::swap(w.feed.front(), w.feed.back());
          break;
        case 4:
          clock.advance(std::uniform_int_distribution<int>(0, 30)(w.lags));
          failed += pass(w.listed());
          break;
        case 5:
          restart();
          break;
        case 6:
          if (!sent.empty()) process(sent[w.pick(static_cast<int>(sent.size()))]);  // the same signal again
          break;
      }
    }
    // Settled: the feed tells everything, the book the truth, the wallet
    // data what the wallet holds.
    truthful_ = true;
    w.current = true;
    while (!w.feed.empty()) deliver(w, false);
    failed += pass(w.wallet);
    failed += pass(w.wallet);

    for (const std::string& f : w.faults) failed += f + "; ";
    // The shares recorded per buy: those of its "open" entries.
    std::map<std::string, double> recorded;
    for (const Json& entry : store->get_meta("decision_log")) {
      if (entry.value("action", "") != "open" || !entry["order_id"].is_string()) continue;
      const Json& shares = entry["details"]["share_size"];
      recorded[entry["order_id"].get<std::string>()] += shares.is_number() ? shares.get<double>() : 0.0;
      from_positions += entry.value("reason", "").find("(seen on the positions)") != std::string::npos;
    }
    // No share counted for two orders: all buys together hold no more than
    // the book filled for them (an answer of "placed" may hold what it asked).
    double recorded_all = 0.0;
    double filled_all = 0.0;
    for (const SimOrder& o : w.orders) {
      if (!o.buy) continue;
      recorded_all += recorded.count(o.id) ? recorded[o.id] : 0.0;
      filled_all += o.answer == "placed" ? std::max(o.filled, o.asked) : o.filled;
    }
    if (recorded_all > filled_all + 1e-6)
      failed += "recorded " + std::to_string(recorded_all) + " shares over all buys, the book filled " +
                std::to_string(filled_all) + "; ";
    for (const auto& [id, got] : recorded)
      if (!w.order(id) && std::abs(got) > 1e-6) failed += id + " recorded, an order the book never had; ";
    for (const SimOrder& o : w.orders) {
      if (!o.buy) continue;
      const double got = recorded.count(o.id) ? recorded[o.id] : 0.0;
      // An answer of "placed" records what was asked until the exchange's
      // own record is read: only its fill's bound holds.
      const bool exact = o.answer != "placed";
      if (got > o.filled + 1e-6 && exact)
        failed += o.id + " recorded " + std::to_string(got) + " of " + std::to_string(o.filled) + " filled; ";
      if (exact && o.filled > 0 && std::abs(got - o.filled) > 1e-6)
        failed += o.id + " (" + o.answer + ", book " + o.book + ") recorded " + std::to_string(got) + " of " +
                  std::to_string(o.filled) + " filled once settled; ";
    }
    for (const auto& [token, orders] : service->_watched_orders)
      for (const auto& order : orders)
        if (order.order_id() && w.order(*order.order_id()))
          failed += "still watching " + *order.order_id() + " once settled; ";
    if (!failed.empty() && std::getenv("QUILLMOOR_SIM_DUMP"))
      for (const Json& entry : store->get_meta("decision_log")) std::cerr << entry.dump() << "\n";
    world_ = nullptr;
    return failed;
  }

  World* world_ = nullptr;
  bool truthful_ = false;
  std::size_t from_positions = 0;  // fills the positions spoke for, over the schedules run
};

TEST_F(OrderSimulation, WhatMustHoldHoldsUnderRandomSchedules) {
  if (const char* replay = std::getenv("QUILLMOOR_SIM_SEED"); replay && *replay) {
    const auto seed = static_cast<std::uint32_t>(std::strtoul(replay, nullptr, 10));
    EXPECT_EQ(schedule(seed), "") << "seed " << seed;
    return;
  }
  const std::size_t count = env_count("QUILLMOOR_SIM_SCHEDULES", 200);
  // Seeds that found faults once, then the first `count`: 264, 469, 746,
  // 1098 and 1328 under an earlier form of the schedules (a watch settled
  // after a restart kept in the state and recorded again after the next),
  // 10, 25, 32, 41 and 56 under this one (a rise of the holding claimed for
  // an order while another order, or a move the listing might not show yet,
  // could explain it), and 4036 (a pending sell without its shares ended by
  // a listing without the token, its sale then left out of a claim).
  std::vector<std::uint32_t> seeds = {264, 469, 746, 1098, 1328, 10, 25, 32, 41, 56, 4036};
  for (std::uint32_t seed = 1; seed <= count; ++seed) seeds.push_back(seed);
  std::size_t failures = 0;
  for (std::size_t i = 0; i < seeds.size() && failures < 5; ++i) {
    const std::uint32_t seed = seeds[i];
    const std::string failed = schedule(seed);
    if (!failed.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " (replay with QUILLMOOR_SIM_SEED=" << seed << "): " << failed;
    }
  }
  // The schedules reach the road where only the positions can speak.
  if (count >= 200) EXPECT_GT(from_positions, 0u);
}

}  // namespace
}  // namespace quillmoor::app
