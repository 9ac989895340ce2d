// The alert pipeline's gates and its paper branch, on the test clock, against
// the real paper account and state store, a metadata service on loopback and
// scripted seams (vote, position limit).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service/pipeline_test_util.hpp"
#include "platform/async_mutex.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/poll.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::keys_of;
using service_testing::PipelineTest;
using service_testing::T0;
using Keys = std::vector<std::string>;

const Keys EARLY_KEYS = {"action", "source", "market_slug", "outcome", "outcome_name", "trade_side", "reason",
                         "gate"};
const Keys LATE_KEYS = {"action",       "source",     "market_slug", "event_slug", "outcome",
                        "outcome_name", "trade_side", "reason",      "gate",       "details"};
const Keys EXECUTION_KEYS = {"action",       "source",     "market_slug", "event_slug", "outcome",
                             "outcome_name", "trade_side", "reason",      "details",    "order_id"};
// What the decision log puts in front of every entry's own keys.
const Keys STORED_PREFIX = {"timestamp",   "iso_timestamp", "question_label",
                            "market_label", "display_label", "wallet_label"};

Keys stored_keys(const Keys& own) {
  Keys all = STORED_PREFIX;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// A managed (bot-opened) record of will-it-rain YES.
Json managed_record(const std::string& source) {
  return Json{{"market_slug", "will-it-rain"}, {"outcome", "YES"}, {"source", source}, {"bot_opened", true},
              {"share_size", 10.0}, {"entry_price", 0.4}};
}

class Gates : public PipelineTest {};

TEST_F(Gates, EachGateAnswersRecordsAndMarks) {
  enum class Mark { kept, at_lock, again };  // the earlier mark; only the lock's; renewed after resolution
  const std::string paper_reason = "Paper trade recorded. No real order was placed.";
  struct Case {
    std::string name;
    QuillmoorAlert alert;
    std::function<void()> arrange;
    bool accepted;
    std::string reason;
    std::string gate;  // "" for an execution
    Keys form;
    Mark mark;
  };
  auto copy_buy = [](std::string id, std::string slug = "will-it-rain") {
    QuillmoorAlert a = buy("wallet-copy", std::move(id), std::move(slug));
    a.metadata["wallet"] = "0xfeed";
    return a;
  };
  QuillmoorAlert top_news = buy("top_news", "t1");
  QuillmoorAlert dust = sell("dust-cleanup", "d1");
  QuillmoorAlert risk_exit = sell("risk-monitor", "r1");
  const std::vector<Case> cases = {
      {"webhook repeat a day later", buy("webhook", "w1"),
       [&] {
         store->mark(key_of(buy("webhook", "w1")));
         clock.advance(86400);
       },
       false, "Skipped duplicate signal.", "duplicate", EARLY_KEYS, Mark::kept},
      {"top_news repeat after the cooldown", top_news,
       [&] {
         store->mark(key_of(top_news));
         clock.advance(61);
       },
       true, paper_reason, "", EXECUTION_KEYS, Mark::again},
      {"risk exit marked a moment ago", risk_exit,
       [&] {
         hold_paper_position();
         store->mark(key_of(risk_exit));
       },
       true, paper_reason, "", EXECUTION_KEYS, Mark::again},
      {"position limit", copy_buy("c1"), [&] { limiter->allow = false; }, false,
       "Risk limit reached for strategy type 'wallet-copy'.", "max_positions", EARLY_KEYS, Mark::at_lock},
      {"price cap", copy_buy("c2", "pricey"), [] {}, false, "Entry price 0.950 is above max allowed price 0.900.",
       "price_cap", EARLY_KEYS, Mark::at_lock},
      {"managed position", buy("whale-trading", "wh1"),
       [&] { store->set_copied_position("will-it-rain:YES", managed_record("whale-trading")); }, false,
       "Skipped because a bot-managed position already exists for this market/outcome.", "duplicate_position",
       LATE_KEYS, Mark::again},
      {"held position", copy_buy("c3"), [&] { hold_paper_position(); }, false,
       "Skipped because an open position already exists for this market/outcome.", "duplicate_open_position",
       LATE_KEYS, Mark::again},
      {"held positions unreadable: no buy, the signal released", copy_buy("c5"),
       [&] { scripted->positions_failure = "wallet data unavailable"; }, false,
       "Skipped because the open positions could not be read to rule out a duplicate.", "duplicate_open_position",
       LATE_KEYS, Mark::kept},
      {"balance", buy("webhook", "w2", "will-it-rain", 50.0), [&] { set_initial_balance(20); }, false,
       "Signal detected but balance is not enough.", "balance", LATE_KEYS, Mark::again},
      {"vote blocks without a reason", buy("webhook", "w3"),
       [&] { scripted->vote = [](auto&, auto&) { return Json{{"blocked", true}, {"reason", ""}}; }; }, false,
       "AI confluence blocked trade.", "ai_confluence", LATE_KEYS, Mark::at_lock},
      {"vote raises the size beyond the paper balance", buy("webhook", "w4"),
       [&] {
         scripted->vote = [](auto&, auto&) {
           return Json{{"blocked", false}, {"original_usd_size", 5.0}, {"final_usd_size", 5000}};
         };
       },
       false, "Paper balance is not enough: required=5000.0000, available=100.0000.", "paper_balance", LATE_KEYS,
       Mark::again},
      {"dust-cleanup close fills nothing", dust, [] {}, false, "Nothing to clean in paper mode.", "paper_unfilled",
       LATE_KEYS, Mark::again},
      {"webhook buy meets no position guard", buy("webhook", "w5"),
       [&] {
         store->set_copied_position("will-it-rain:YES", managed_record("wallet-copy"));
         hold_paper_position();
       },
       true, paper_reason, "", EXECUTION_KEYS, Mark::again},
      {"copy sell meets no buy gate", sell("wallet-copy", "c4"),
       [&] {
         limiter->allow = false;
         store->set_copied_position("will-it-rain:YES", managed_record("wallet-copy"));
         hold_paper_position();
         set_initial_balance(0.5);
       },
       true, paper_reason, "", EXECUTION_KEYS, Mark::again},
  };

  // Each row runs in a function of its own: a presence check that fails
  // ends that row only, and the rows after it are still checked.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    store->set_meta("paper_trading", nullptr);
    store->set_meta("runtime_config", nullptr);
    store->clear_managed_positions();
    limiter->allow = true;
    limiter->asked.clear();
    scripted->vote = nullptr;
    scripted->positions_failure.reset();
    service->executor->_market_cache.clear();  // every resolution asks the service (and moves the clock)
    c.arrange();
    const std::string key = key_of(c.alert);
    const std::optional<double> before = marked_at(key);
    const double start = clock.time();

    const ExecutionResult result = process(c.alert);
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.reason, c.reason);

    const Json log = decisions();
    ASSERT_TRUE(log.is_array() && !log.empty());
    const Json entry = log[0];
    ASSERT_EQ(keys_of(entry), stored_keys(c.form));  // every member read below is there
    EXPECT_EQ(entry["reason"], c.reason);
    EXPECT_EQ(entry["source"], c.alert.source);
    if (c.gate.empty()) {
      EXPECT_EQ(entry["action"], c.alert.trade_side == TradeSide::buy ? "open" : "close");
      ASSERT_TRUE(result.details.contains("paper_order_id"));
      EXPECT_EQ(entry["order_id"], result.details["paper_order_id"]);
      EXPECT_EQ(result.order_id, result.details["paper_order_id"].get<std::string>());
    } else {
      EXPECT_EQ(entry["action"], "skip");
      EXPECT_EQ(entry["gate"], c.gate);
      EXPECT_EQ(result.order_id, std::nullopt);
    }
    if (c.form == EARLY_KEYS) {
      EXPECT_TRUE(result.details.empty());
      EXPECT_EQ(entry["market_slug"], *c.alert.market_slug);
    } else {
      EXPECT_EQ(entry["details"], result.details);
      ASSERT_TRUE(result.details.contains("market_slug"));
      EXPECT_EQ(result.details["market_slug"], *c.alert.market_slug);
      EXPECT_EQ(entry["event_slug"], c.alert.market_slug == "will-it-rain" ? Json("rain-event") : Json());
    }
    switch (c.mark) {
      case Mark::kept:
        EXPECT_EQ(marked_at(key), before);
        break;
      case Mark::at_lock:
        EXPECT_EQ(marked_at(key), start);
        break;
      case Mark::again:
        EXPECT_GT(marked_at(key).value_or(0), start);
        break;
    }
  }();
}

TEST_F(Gates, KeysAndWindows) {
  // Neither outcome name nor source id: the key ends in two colons, and the
  // window is cooldown_seconds.
  const QuillmoorAlert anonymous = buy("webhook", std::nullopt);
  EXPECT_TRUE(process(anonymous).accepted);
  EXPECT_TRUE(marked_at("will-it-rain:YES::").has_value());
  clock.advance(30);
  EXPECT_EQ(process(anonymous).reason, "Skipped duplicate signal.");
  clock.advance(31);
  EXPECT_TRUE(process(anonymous).accepted);

  // An outcome name is part of the key; a source id opens a one-year window
  // (still a duplicate after 8 days while the key survives in the store).
  QuillmoorAlert named = buy("webhook", "x9");
  named.outcome_name = "Yes";
  EXPECT_TRUE(process(named).accepted);
  EXPECT_TRUE(marked_at("will-it-rain:YES:Yes:x9").has_value());
  clock.advance(8 * 86400);
  EXPECT_EQ(process(named).reason, "Skipped duplicate signal.");
}

TEST_F(Gates, AStoppedAlertStaysMarkedAndAnUnresolvedOneIsReleased) {
  // Stopped by the position limit: its repeat meets the duplicate window first.
  limiter->allow = false;
  QuillmoorAlert copy = buy("wallet-copy", "c1");
  EXPECT_EQ(process(copy).reason, "Risk limit reached for strategy type 'wallet-copy'.");
  EXPECT_EQ(decisions()[0]["gate"], "max_positions");
  EXPECT_EQ(process(copy).reason, "Skipped duplicate signal.");
  EXPECT_EQ(limiter->asked, std::vector<std::string>{"wallet-copy"});
  limiter->allow = true;

  // An unknown market: the resolution error reaches the caller, no decision
  // is recorded, and nothing was placed, so the key is released: the same
  // alert sent again is looked up again, and runs once the market is known.
  const std::size_t recorded = decisions().size();
  QuillmoorAlert unknown = buy("webhook", "u1", "no-such-market");
  EXPECT_THROW(process(unknown), std::invalid_argument);
  EXPECT_EQ(decisions().size(), recorded);
  EXPECT_EQ(marked_at(key_of(unknown)), std::nullopt);
  std::vector<Json> markets = service_testing::pipeline_markets();
  markets.push_back(service_testing::meta_market("no-such-market", {"Yes", "No"}, {"0.4", "0.6"}));
  serve_pipeline_markets(markets);
  EXPECT_TRUE(process(unknown).accepted);

  // A key marked before gets that time back: an anonymous alert past its
  // cooldown whose market fails to resolve.
  QuillmoorAlert anonymous = buy("webhook", std::nullopt, "gone-market");
  store->mark(key_of(anonymous));
  const std::optional<double> earlier = marked_at(key_of(anonymous));
  clock.advance(61);
  EXPECT_THROW(process(anonymous), std::invalid_argument);
  EXPECT_EQ(marked_at(key_of(anonymous)), earlier);

  // A validation failure leaves neither mark nor decision; a field past its
  // length is such a failure.
  auto refusal = [&](const QuillmoorAlert& alert) -> std::string {
    try {
      process(alert);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no error";
  };
  QuillmoorAlert empty_sell = sell("webhook", "v1", 0.0);
  EXPECT_EQ(refusal(empty_sell), "share_size must be positive for SELL signals.");
  EXPECT_FALSE(marked_at(key_of(empty_sell)).has_value());
  QuillmoorAlert long_slug = buy("webhook", "v2", std::string(257, 's'));
  EXPECT_EQ(refusal(long_slug), "market_slug is too long (at most 256 characters).");
  EXPECT_FALSE(marked_at(key_of(long_slug)).has_value());
  EXPECT_EQ(decisions().size(), recorded + 1);
  EXPECT_TRUE(service->_market_locks.empty());
}

// While a state file's last write has failed, a new buy is refused before
// anything is marked or placed, on paper and live, and recorded as a skip of
// the gate "state_save"; a sell still runs. Once a write succeeds again, the
// buys go through.
TEST_F(Gates, NoNewBuyWhileAStateFileCannotBeWritten) {
  hold_paper_position();
  state_testing::FakeFileSystem files;
  files.fail_next_opens = 1 << 20;  // no temporary file can be made: every write fails at once
  EXPECT_ANY_THROW(store->set_meta("probe", 1));  // no loop: written at once, and it fails
  const std::optional<std::string> refusal = StateStore::save_refusal();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->rfind("State cannot be saved: " + (dir() / "data" / "state.runtime.json").string() +
                               ": [Errno 13] Permission denied: 'data/state.runtime.json.",
                           0),
            0u)
      << *refusal;

  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "paper" : "live");
    settings.dry_run = dry_run;
    auto orders = std::make_shared<service_testing::ScriptedExecutor>(service->executor);
    service->order_executor = orders;
    const QuillmoorAlert alert = buy("wallet-copy", dry_run ? "f1" : "f2");
    const std::size_t lookups = meta.requests().size();
    const ExecutionResult refused = process(alert);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.reason, *refusal);
    EXPECT_EQ(refused.order_id, std::nullopt);
    const Json entry = decisions()[0];
    EXPECT_EQ(keys_of(entry), stored_keys(EARLY_KEYS));
    EXPECT_EQ(entry["action"], "skip");
    EXPECT_EQ(entry["gate"], "state_save");
    EXPECT_EQ(entry["reason"], *refusal);
    EXPECT_EQ(marked_at(key_of(alert)), std::nullopt);  // the signal may come again
    EXPECT_EQ(meta.requests().size(), lookups);         // not even looked up
    EXPECT_TRUE(orders->requests.empty());
    EXPECT_TRUE(limiter->asked.empty());
  }
  settings.dry_run = true;
  EXPECT_EQ(service_warnings().back(), "Signal for will-it-rain YES not executed: " + *refusal);

  // A sell runs: the paper position closes.
  const ExecutionResult sold = process(sell("webhook", "f3", 10.0));
  EXPECT_TRUE(sold.accepted) << sold.reason;
  EXPECT_EQ(store->get_meta("paper_trading")["positions"], Json::object());

  // Writable again: the writers' next tries (about a second on) succeed, and a buy goes through.
  files.fail_next_opens = 0;
  run([&]() -> platform::Task<void> {
    co_await state_testing::wait_until([&] {
      if (clock.pending_sleeps() > 0) clock.advance(1);
      return StateStore::save_failures().empty();
    });
  }());
  EXPECT_EQ(StateStore::save_refusal(), std::nullopt);
  const ExecutionResult bought = process(buy("wallet-copy", "f4"));
  EXPECT_TRUE(bought.accepted) << bought.reason;
}

TEST_F(Gates, BalanceComparesWithTheSizeThatWillBeSpent) {
  struct Case {
    std::string name;
    double initial;
    std::optional<double> usd;
    bool accepted;
    double required;
  } cases[] = {
      {"equal passes", 5.0, 5.0, true, 5.0},
      {"a cent below", 4.99, 5.0, false, 5.0},
      {"size 0 spends the default size", 0.5, 0.0, false, 1.0},
  };
  int n = 0;
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    store->set_meta("paper_trading", nullptr);
    set_initial_balance(c.initial);
    service->last_warning.reset();
    QuillmoorAlert alert = buy("webhook", "b" + std::to_string(n++), "will-it-rain", c.usd);
    const ExecutionResult result = process(alert);
    EXPECT_EQ(result.accepted, c.accepted);
    ASSERT_TRUE(result.details.contains("available_balance_usdc"));
    EXPECT_EQ(result.details["available_balance_usdc"], c.initial);
    if (c.accepted) {
      EXPECT_EQ(service->last_warning, std::nullopt);
      return;
    }
    ASSERT_TRUE(service->last_warning.has_value());
    EXPECT_EQ(dump_json(*service->last_warning),
              dump_json(Json{{"type", "insufficient_balance"}, {"market_slug", "will-it-rain"}, {"outcome", "YES"},
                             {"required_usd_size", c.required}, {"available_balance_usdc", c.initial},
                             {"source", "webhook"}, {"source_id", *alert.source_id}}));
    const std::vector<std::string> warnings = service_warnings();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "Signal detected but balance is not enough for will-it-rain YES: required=" +
                                   platform::value::format_number(c.required) +
                                   " available=" + platform::value::format_number(c.initial));
  }();
}

TEST_F(Gates, VoteResultsGoIntoTheDetails) {
  // A cut of the size: both the details and the alert carry the final size.
  scripted->vote = [](const QuillmoorAlert& a, const Json&) -> std::optional<Json> {
    if (a.trade_side != TradeSide::buy) return std::nullopt;
    return Json{{"blocked", false}, {"aggregate", {{"action", "reduce_size"}}}, {"original_usd_size", 5.0},
                {"final_usd_size", 3}, {"size_floor_applied", 1}};
  };
  ExecutionResult cut = process(buy("webhook", "v1"));
  ASSERT_TRUE(cut.accepted);
  EXPECT_EQ(cut.details["ai_action"], "reduce_size");
  EXPECT_EQ(cut.details["ai_original_usd_size"], 5.0);
  EXPECT_EQ(dump_json(cut.details["ai_final_usd_size"]), "3");
  EXPECT_EQ(cut.details["ai_size_floor_applied"], true);
  EXPECT_EQ(dump_json(cut.details["usd_size"]), "3.0");
  EXPECT_EQ(store->get_meta("paper_trading")["positions"]["will-it-rain:YES"]["initial_value"], 3.0);
  ASSERT_EQ(scripted->vote_updates.size(), 1u);
  // The vote's result in the answer carries this order's execution record.
  Json voted = cut.details["ai_confluence"];
  ASSERT_TRUE(voted.contains("execution"));
  ASSERT_TRUE(cut.order_id);
  EXPECT_EQ(voted["execution"]["order_id"], *cut.order_id);
  voted.erase("execution");
  EXPECT_EQ(scripted->vote_updates[0].ai_result, voted);
  EXPECT_EQ(scripted->vote_updates[0].result.order_id, cut.order_id);
  EXPECT_TRUE(scripted->vote_updates[0].dry_run);

  // Only recorded (no final size), without an aggregate: the size stays.
  scripted->vote = [](const QuillmoorAlert&, const Json&) -> std::optional<Json> {
    return Json{{"blocked", false}, {"mode", "log_only"}};
  };
  ExecutionResult logged = process(buy("webhook", "v2"));
  Json logged_vote = logged.details["ai_confluence"];
  logged_vote.erase("execution");
  EXPECT_EQ(logged_vote, (Json{{"blocked", false}, {"mode", "log_only"}}));
  EXPECT_TRUE(logged.details.contains("ai_action"));
  EXPECT_EQ(logged.details["ai_action"], nullptr);
  EXPECT_EQ(logged.details["usd_size"], 5.0);
  EXPECT_FALSE(logged.details.contains("ai_final_usd_size"));

  // A blocked vote with its reason; without a vote, no history update.
  scripted->vote = [](const QuillmoorAlert&, const Json&) -> std::optional<Json> {
    return Json{{"blocked", true}, {"reason", "two of three models said skip"}};
  };
  EXPECT_EQ(process(buy("webhook", "v3")).reason, "two of three models said skip");
  scripted->vote = nullptr;
  scripted->vote_updates.clear();
  EXPECT_TRUE(process(buy("webhook", "v4")).accepted);
  EXPECT_TRUE(scripted->vote_updates.empty());
}

// ---- the per-market lock ----------------------------------------------------------

class MarketLock : public PipelineTest {
 protected:
  // The market's lock, made and held by the test.
  std::shared_ptr<platform::AsyncMutex> hold_lock() {
    auto lock = std::make_shared<platform::AsyncMutex>();
    service->_market_locks["will-it-rain"] = lock;
    EXPECT_TRUE(lock->try_lock());
    return lock;
  }
  // Runs two alerts at once while the test holds the market's lock, and
  // lets it go once both wait for it.
  std::pair<ExecutionResult, ExecutionResult> both_at_the_lock(QuillmoorAlert a, QuillmoorAlert b) {
    auto lock = hold_lock();
    std::optional<ExecutionResult> first, second;
    auto one = [&](QuillmoorAlert alert, std::optional<ExecutionResult>& out) -> platform::Task<void> {
      auto processing = service->process_alert(std::move(alert));
      out = co_await std::move(processing);
    };
    auto release = [&]() -> platform::Task<void> {
      auto waiting = platform::testing::poll_until([&] { return lock->waiting() == 2; });
      const bool both_waiting = co_await std::move(waiting);
      EXPECT_TRUE(both_waiting);
      lock->unlock();
    };
    std::vector<platform::Task<void>> tasks;
    tasks.push_back(one(std::move(a), first));
    tasks.push_back(one(std::move(b), second));
    tasks.push_back(release());
    service_testing::run_together(std::move(tasks));
    EXPECT_FALSE(lock->locked());
    const ExecutionResult none{false, "no answer", std::nullopt, Json::object()};
    return {first.value_or(none), second.value_or(none)};
  }
};

TEST_F(MarketLock, IdenticalAlertsExecuteOnce) {
  // Both pass the first check before either marks: the second finds the mark.
  auto [first, second] = both_at_the_lock(buy("webhook", "same"), buy("webhook", "same"));
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(second.reason, "Skipped duplicate signal (concurrent).");
  int concurrent = 0;
  for (const auto& entry : decisions()) concurrent += entry.value("gate", "") == "duplicate_concurrent";
  EXPECT_EQ(concurrent, 1);
  EXPECT_EQ(store->get_meta("paper_trading")["positions"]["will-it-rain:YES"]["initial_value"], 5.0);

  // Started together without a held lock, the second is one or the other.
  std::optional<ExecutionResult> a, b;
  auto one = [&](std::optional<ExecutionResult>& out) -> platform::Task<void> {
    auto processing = service->process_alert(buy("webhook", "again"));
    out = co_await std::move(processing);
  };
  std::vector<platform::Task<void>> tasks;
  tasks.push_back(one(a));
  tasks.push_back(one(b));
  service_testing::run_together(std::move(tasks));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->accepted);
  EXPECT_TRUE(b->reason == "Skipped duplicate signal." || b->reason == "Skipped duplicate signal (concurrent).")
      << b->reason;
}

TEST_F(MarketLock, DifferentKeysOfOneMarketBothGoOnAndTheLockIsNotHeldPastTheMark) {
  std::vector<bool> locked_at_vote;
  scripted->vote = [&](const QuillmoorAlert&, const Json&) -> std::optional<Json> {
    const auto it = service->_market_locks.find("will-it-rain");
    locked_at_vote.push_back(it != service->_market_locks.end() && it->second->locked());
    return std::nullopt;
  };
  QuillmoorAlert no = buy("webhook", "k1");
  no.outcome = OutcomeSide("NO");
  auto [first, second] = both_at_the_lock(buy("webhook", "k1"), no);
  EXPECT_TRUE(first.accepted);
  EXPECT_TRUE(second.accepted);
  EXPECT_EQ(locked_at_vote, (std::vector<bool>{false, false}));
  EXPECT_EQ(store->get_meta("paper_trading")["positions"].size(), 2u);
}

TEST_F(MarketLock, FreeAfterAFailingMark) {
  hold_paper_position();
  const Json document = store->_read();
  Json broken = document;
  broken["timestamps"] = Json::array();
  store->replace_document(broken);
  // A risk exit skips both checks, so the mark is the first to fail.
  EXPECT_THROW(process(sell("risk-monitor", "r1")), std::runtime_error);
  EXPECT_TRUE(service->_market_locks.empty());  // let go, and dropped as nobody waits

  store->replace_document(document);
  EXPECT_TRUE(process(sell("risk-monitor", "r1")).accepted);
}

TEST_F(MarketLock, FreeAfterAnAlertCancelledWhileWaiting) {
  auto lock = hold_lock();
  bool ended = false;
  auto processing = [&]() -> platform::Task<void> {
    auto waiting_alert = service->process_alert(buy("webhook", "c1"));
    co_await std::move(waiting_alert);
    ended = true;
  };
  platform::TaskRegistry tasks;
  tasks.spawn("alert", processing());
  EXPECT_TRUE(run(platform::testing::poll_until([&] { return lock->waiting() == 1; })));
  tasks.cancel_all();
  EXPECT_TRUE(run(tasks.wait_all(std::chrono::seconds(10))));
  EXPECT_FALSE(ended);  // the alert was cancelled while it waited
  EXPECT_EQ(lock->waiting(), 0u);
  lock->unlock();
  EXPECT_FALSE(lock->locked());
  EXPECT_FALSE(marked_at(key_of(buy("webhook", "c1"))).has_value());
  EXPECT_TRUE(process(buy("webhook", "c1")).accepted);
  EXPECT_FALSE(lock->locked());
}

TEST_F(MarketLock, NoLockOutlivesItsAlerts) {
  // 10,000 markets, each alert stopped by the position limit right after the
  // lock (so no market is looked up), in one task. (At a time whose seconds
  // are past a whole hundred, as the store's prune of old marks runs only
  // in the first second of each hundred.)
  clock.set_time(T0 + 50);
  limiter->allow = false;
  auto sending = [&]() -> platform::Task<void> {
    for (int i = 0; i < 10000; ++i) {
      if (i % 1000 == 0) store->clear_timestamps();  // keeps the marks few; each key is new anyway
      auto processing = service->process_alert(buy("webhook", "n", "market-" + std::to_string(i)));
      const ExecutionResult result = co_await std::move(processing);
      EXPECT_EQ(result.reason, "Risk limit reached for strategy type 'webhook'.");
    }
  };
  run(sending());
  EXPECT_TRUE(service->_market_locks.empty());

  // Two alerts that waited for a held lock leave none behind either.
  limiter->allow = true;
  auto [first, second] = both_at_the_lock(buy("webhook", "w1"), buy("webhook", "w2"));
  EXPECT_TRUE(first.accepted);
  EXPECT_TRUE(second.accepted);
  EXPECT_TRUE(service->_market_locks.empty());
}

// ---- the paper branch -------------------------------------------------------------

class PaperBranch : public PipelineTest {};

TEST_F(PaperBranch, BuyFillsRecordsAndNotifies) {
  const ExecutionResult result = process(buy("whale-trading", "wh1"));
  ASSERT_TRUE(result.accepted);
  EXPECT_EQ(result.reason, "Paper trade recorded. No real order was placed.");
  ASSERT_TRUE(result.details.contains("paper_order_id"));
  const std::string order_id = result.details["paper_order_id"].get<std::string>();
  EXPECT_EQ(order_id.substr(0, 6), "paper-");
  EXPECT_EQ(result.order_id, order_id);
  EXPECT_EQ(keys_of(result.details),
            (Keys{"market_slug", "event_slug", "question", "outcome", "outcome_name", "token_id", "condition_id",
                  "end_date", "trade_side", "usd_size", "share_size", "dry_run", "available_balance_usdc",
                  "paper_order_id", "paper_balance_usdc", "paper_trade"}));
  ASSERT_TRUE(result.details.contains("share_size") && result.details.contains("paper_balance_usdc"));
  EXPECT_EQ(result.details["share_size"], 12.5);
  EXPECT_EQ(result.details["paper_balance_usdc"], 95.0);
  EXPECT_EQ(decisions()[0]["action"], "open");
  EXPECT_EQ(decisions()[0]["order_id"], order_id);
  // A strategy buy becomes a managed position.
  EXPECT_EQ(store->get_all_managed_positions()["will-it-rain:YES"]["source"], "whale-trading");
  ASSERT_EQ(notifier->sent.size(), 1u);
  EXPECT_EQ(notifier->sent[0].substr(0, notifier->sent[0].find('\n')), "Position OPEN (PAPER)");
}

TEST_F(PaperBranch, SellClosesAndCountsTheCopiedWalletsAlpha) {
  hold_paper_position("wallet-copy");
  const ExecutionResult result = process(sell("wallet-copy", "0xwallet:trade-7", 4.0));
  ASSERT_TRUE(result.accepted);
  ASSERT_TRUE(result.details.contains("usd_size") && result.details.contains("pnl"));
  EXPECT_EQ(decisions()[0]["action"], "close");
  EXPECT_EQ(result.details["usd_size"], 1.6);
  EXPECT_EQ(result.details["pnl"], 0.0);
  EXPECT_EQ(store->get_meta("wallet_alpha"), (Json{{"0xwallet:trade-7", 1}}));
  EXPECT_EQ(store->get_meta("paper_trading")["positions"]["will-it-rain:YES"]["size"], 6.0);
  ASSERT_EQ(notifier->sent.size(), 1u);

  // Another source, or no source id, leaves the count alone.
  process(sell("webhook", "0xwallet:trade-8", 1.0));
  process(sell("wallet-copy", std::nullopt, 1.0));
  EXPECT_EQ(store->get_meta("wallet_alpha"), (Json{{"0xwallet:trade-7", 1}}));
}

TEST_F(PaperBranch, EnvelopesEndAsPaperPositionsOnDisk) {
  const ExecutionResult ready = run(service->process(AlertEnvelope{.alert = buy("webhook", "e1")}));
  const ExecutionResult text =
      run(service->process(AlertEnvelope{.raw_text = "side: no\nmarket: will-it-rain\nusd: 2"}));
  EXPECT_TRUE(ready.accepted);
  EXPECT_TRUE(text.accepted);
  try {
    run(service->process(AlertEnvelope{.raw_text = ""}));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Either alert or raw_text is required.");
  }

  // Written out and read back from the files.
  service.reset();
  store.reset();
  run(StateStore::close_all());
  auto reopened = StateStore::open("data/state.json");
  // Read without const: a member that is missing reads as null and fails
  // its comparison instead of ending the test binary.
  Json log = reopened->get_meta("decision_log");
  ASSERT_TRUE(log.is_array());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["action"], "open");
  EXPECT_EQ(log[0]["source"], "telegram");
  EXPECT_EQ(log[1]["action"], "open");
  EXPECT_EQ(log[1]["source"], "webhook");
  Json positions = reopened->get_meta("paper_trading")["positions"];
  EXPECT_EQ(positions["will-it-rain:YES"]["initial_value"], 5.0);
  EXPECT_EQ(positions["will-it-rain:YES"]["source"], "webhook");
  EXPECT_EQ(positions["will-it-rain:NO"]["initial_value"], 2.0);
  EXPECT_EQ(positions["will-it-rain:NO"]["source"], "telegram");
}

}  // namespace
}  // namespace quillmoor::app

namespace quillmoor::app {
namespace {

// A review that fails under "log_only" (the metadata service was down for
// the review's market lookup, between the resolution and the paper fill's
// price) lets the alert go on as with the vote off.
TEST_F(PaperBranch, AFailedLoggedReviewStillFillsOnPaper) {
  settings.ai_confluence_enabled = true;
  settings.ai_confluence_mode = "log_only";
  settings.ai_openrouter_api_key = "sk-or-test";
  settings.ai_confluence_models = {"m/a"};
  const std::string markets = platform::value::dump_json(Json(service_testing::pipeline_markets()));
  int served = 0;
  meta.set_handler([&](const platform::testing::RecordedRequest& r) {
    clock.advance(30);  // past the gateway's market cache
    if (r.path == "/markets" && served++ != 1) return platform::testing::FakeResponse::json(markets);
    return platform::testing::FakeResponse::text("down", 503);
  });
  const ExecutionResult result = process(buy());
  ASSERT_TRUE(result.accepted) << result.reason;
  EXPECT_FALSE(result.details.contains("ai_confluence"));
  const Json last_error = store->get_meta("ai_confluence_last_error");
  ASSERT_TRUE(last_error.is_string());
  EXPECT_EQ(last_error.get<std::string>().rfind("AI confluence review failed: ", 0), 0u);
  EXPECT_TRUE(store->get_meta("ai_confluence_decisions").is_null());
}

}  // namespace
}  // namespace quillmoor::app
