// Task registry, AsyncMutex, sleeps on the clock in force and run_blocking on
// the event loop.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/async_mutex.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/pool.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/poll.hpp"

using namespace quillmoor::platform;
using namespace std::chrono_literals;
namespace testing_ = quillmoor::platform::testing;

namespace {

// Notes how the sleep ended, then rethrows so the task itself still ends with the error. The log
// is held by reference and must outlive the task; the name is copied into the frame.
Task<void> sleeper(std::vector<std::string>& log, std::string name, std::chrono::milliseconds d) {
  try {
    co_await sleep_for(d);
    log.push_back(name + ":done");
  } catch (const std::exception& e) {
    if (is_cancellation(e)) log.push_back(name + ":cancelled");
    throw;
  }
}

TEST(TaskRegistry, CancelOneByNameLeavesOthersRunning) {
  std::vector<std::string> log;
  TaskRegistry reg;
  bool all_done = run_until_complete([&]() -> Task<bool> {
    reg.spawn("a", sleeper(log, "a", 10s));
    reg.spawn("b", sleeper(log, "b", 20ms));
    EXPECT_EQ(reg.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(reg.cancel("a"));
    EXPECT_FALSE(reg.cancel("nope"));
    // The 5 s limit is shorter than the 10 s sleep of "a", so a true answer means the cancel ended
    // that task, not its time.
    co_return co_await reg.wait_all(5s);
  }());
  EXPECT_TRUE(all_done);
  EXPECT_EQ(log, (std::vector<std::string>{"a:cancelled", "b:done"}));
  EXPECT_EQ(reg.size(), 0u);
}

TEST(TaskRegistry, WaitIsBoundedForTasksThatIgnoreCancel) {
  TaskRegistry reg;
  std::vector<std::string> log;
  auto stubborn = []() -> Task<void> {
    // With one 300 ms round cut short by the cancel, about 600 ms remain: well over the first wait
    // of 50 ms and well under the second of 5 s.
    for (int i = 0; i < 3; ++i) {
      try {
        co_await sleep_for(300ms);
      } catch (...) {
        // swallows the cancel on purpose and keeps going
      }
      // Without this the coroutine stays marked as cancelled and its next co_await would throw at
      // once, so the remaining rounds would take no time.
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  };
  auto result = run_until_complete([&]() -> Task<std::pair<bool, bool>> {
    reg.spawn("stubborn", stubborn());
    reg.spawn("quick", sleeper(log, "quick", 1ms));
    reg.cancel_all();
    // A wait that runs out answers false and leaves the task registered, so the second wait can
    // still see it end.
    bool first = co_await reg.wait_all(50ms);
    bool later = co_await reg.wait_all(5s);
    co_return std::pair{first, later};
  }());
  EXPECT_FALSE(result.first);
  EXPECT_TRUE(result.second);
  EXPECT_EQ(log, (std::vector<std::string>{"quick:cancelled"}));
}

// Suspends once before failing, so the exception comes out of a task that is already running on
// the loop.
Task<void> boom() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

TEST(TaskRegistry, FailingTaskIsRemovedAndOthersContinue) {
  TaskRegistry reg;
  std::vector<std::string> log;
  bool ok = run_until_complete([&]() -> Task<bool> {
    reg.spawn("boom", boom());
    reg.spawn("fine", sleeper(log, "fine", 5ms));
    // The failure is not rethrown to the waiter: the wait answers true because the task is gone,
    // whatever ended it.
    bool boom_gone = co_await reg.wait("boom", 5s);
    EXPECT_TRUE(boom_gone);
    co_return co_await reg.wait_all(5s);
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(log, (std::vector<std::string>{"fine:done"}));
}

// Spawned coroutines take what they use as parameters: a lambda's captures
// would die with the lambda before the coroutine runs.
Task<void> locker(AsyncMutex& m, std::vector<int>& order, int i) {
  // The guard lives until the coroutine ends, so the lock stays held across the sleep and the next
  // waiter cannot record its number before then.
  auto g = co_await m.scoped_lock();
  order.push_back(i);
  co_await sleep_for(1ms);
}

// The name is recorded only after the lock is obtained. If the wait is cancelled, scoped_lock
// throws and the push is skipped, so a name in the list proves ownership.
Task<void> named_locker(AsyncMutex& m, std::vector<std::string>& got, std::string name) {
  auto g = co_await m.scoped_lock();
  got.push_back(name);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  AsyncMutex m;
  std::vector<int> order;
  TaskRegistry reg;
  run_until_complete([&]() -> Task<void> {
    co_await m.lock();  // held while the others queue up
    for (int i = 0; i < 5; ++i) {
      reg.spawn("w", locker(m, order, i));
    }
    // Gives the loop time to start all five tasks and bring each one to its wait in the queue.
    co_await sleep_for(5ms);
    EXPECT_EQ(m.waiting(), 5u);
    // One unlock is enough: it hands the lock to waiter 0, and each guard then passes it to the
    // next. The last one finds the queue empty and clears the locked flag.
    m.unlock();
    co_await reg.wait_all(5s);
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, CancelledWaiterNeverHoldsTheLock) {
  AsyncMutex m;
  std::vector<std::string> got;
  TaskRegistry reg;
  run_until_complete([&]() -> Task<void> {
    co_await m.lock();
    reg.spawn("victim", named_locker(m, got, "victim"));
    reg.spawn("next", named_locker(m, got, "next"));
    co_await sleep_for(2ms);
    EXPECT_EQ(m.waiting(), 2u);
    reg.cancel("victim");
    // The cancelled waiter removes itself from the queue only when its coroutine resumes, so the
    // loop needs a turn before the count is checked.
    co_await sleep_for(2ms);
    EXPECT_EQ(m.waiting(), 1u);  // the cancelled waiter left the queue
    // The victim stood first in the queue. Had its entry stayed there, this hand-over would go to
    // a task that is gone and "next" would wait forever.
    m.unlock();
    EXPECT_TRUE(co_await reg.wait_all(5s));
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"next"}));
  EXPECT_FALSE(m.locked());
}

TEST(Sleep, CancelEndsItEarly) {
  TaskRegistry reg;
  std::vector<std::string> log;
  run_until_complete([&]() -> Task<void> {
    reg.spawn("long", sleeper(log, "long", 60s));
    co_await sleep_for(1ms);
    reg.cancel("long");
    co_await reg.wait_all(10s);
  }());
  // Ended by the cancel, not by its time: a sleep that ran out logs "done".
  EXPECT_EQ(log, (std::vector<std::string>{"long:cancelled"}));
  EXPECT_EQ(reg.size(), 0u);
}

// When both sides of the race fail, Asio's || operator throws its own multiple_exceptions instead
// of the plain cancellation error. This records whether is_cancellation recognises that form too.
Task<void> racing_sleeps(bool& seen_as_cancellation) {
  using namespace boost::asio::experimental::awaitable_operators;
  try {
    auto first = sleep_for(1h);
    auto second = sleep_for(2h);
    auto racing = std::move(first) || std::move(second);
    co_await std::move(racing);
  } catch (const std::exception& e) {
    seen_as_cancellation = is_cancellation(e);
    throw;
  }
}

TEST(Sleep, CancelledRaceIsSeenAsACancellation) {
  TaskRegistry reg;
  bool seen = false;
  run_until_complete([&]() -> Task<void> {
    reg.spawn("race", racing_sleeps(seen));
    // Lets the race reach its two sleeps, so the cancel arrives while both are pending.
    co_await real_sleep_for(1ms);
    reg.cancel("race");
    EXPECT_TRUE(co_await reg.wait_all(5s));
  }());
  EXPECT_TRUE(seen);
}

TEST(RunBlocking, ReturnsValueOnTheLoopThreadAndRethrows) {
  WorkerPool pool(4, "test_pool");
  auto loop_thread = std::this_thread::get_id();
  auto [value, worker, resumed] = run_until_complete([&]() -> Task<std::tuple<int, std::thread::id, std::thread::id>> {
    std::thread::id w;
    // The worker writes the id through a reference into this frame. That is sound here because the
    // frame stays suspended until the job has finished, and is read only afterwards.
    int v = co_await run_blocking(pool, [&w] {
      w = std::this_thread::get_id();
      return 42;
    });
    co_return std::tuple{v, w, std::this_thread::get_id()};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, loop_thread);
  EXPECT_EQ(resumed, loop_thread);

  // An exception thrown on the pool thread reaches the awaiting coroutine with its type intact.
  EXPECT_THROW(run_until_complete([&]() -> Task<void> {
                 co_await run_blocking(pool, []() -> int { throw std::invalid_argument("bad"); });
               }()),
               std::invalid_argument);
}

TEST(RunBlocking, RefusedAfterShutdown) {
  WorkerPool pool(2, "test_pool");
  pool.shutdown(true);
  // The refusal comes out of the co_await as an exception, so a caller can handle it like a
  // failure of the job.
  EXPECT_THROW(run_until_complete([&]() -> Task<void> { co_await run_blocking(pool, [] {}); }()), PoolShutdownError);
}

// With a single worker held at the gate, the second job can only be queued when shutdown is
// called. Both must still run, although new work is refused from then on.
TEST(WorkerPool, NonWaitingShutdownStillRunsQueuedWork) {
  WorkerPool pool(1, "one_worker");
  std::promise<void> release;
  // A shared_future can be copied along with the job; a plain future can only be moved.
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  pool.submit([gate, &ran] {
    gate.wait();
    ++ran;
  });
  pool.submit([&ran] { ++ran; });  // queued behind the blocked one
  pool.shutdown(false);            // returns at once
  EXPECT_EQ(ran.load(), 0);
  EXPECT_THROW(pool.submit([] {}), PoolShutdownError);
  release.set_value();
  // Nothing is left to join after a shutdown that does not wait, so this polls the counter, 2000
  // rounds of at least 1 ms.
  for (int i = 0; i < 2000 && ran.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkerPool, NeverMoreThreadsThanItsLimit) {
  WorkerPool pool(3, "cap");
  std::atomic<int> active{0}, peak{0};
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 12; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    futs.push_back(p->get_future());
    pool.submit([&, p] {
      int now = ++active;
      int prev = peak.load();
      // Raises the peak to this job's count unless a higher one is stored. A failed exchange
      // reloads prev: with now = 3 and prev = 1, if another thread stores 2 first, prev becomes 2
      // and the loop tries again.
      while (now > prev && !peak.compare_exchange_weak(prev, now)) {
      }
      // Keeps the jobs overlapping, so a pool that started too many threads would show in the
      // peak.
      std::this_thread::sleep_for(2ms);
      --active;
      p->set_value();
    });
  }
  for (auto& f : futs) f.get();
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(pool.thread_count(), 3u);
}

// ---------------------------------------------------------------------------
// Sleeps under the manual clock

TEST(Sleep, FollowsTheManualClockInDeadlineOrder) {
  testing_::ManualClock clock;
  // Declared after the clock and so destroyed before it: an installed clock has to stay alive.
  testing_::ClockOverride installed(clock);
  TaskRegistry reg;
  std::vector<std::string> log;
  std::atomic<bool> blocked_done{false};
  std::thread blocked;
  run_until_complete([&]() -> Task<void> {
    reg.spawn("three", sleeper(log, "three", 3s));
    reg.spawn("one", sleeper(log, "one", 1s));
    reg.spawn("two", sleeper(log, "two", 2s));
    reg.spawn("gone", sleeper(log, "gone", 1h));
    blocked = std::thread([&] {
      blocking_sleep_seconds(1.5);
      blocked_done = true;
    });
    // Four tasks and the thread make five. Moving the clock before all are registered would let a
    // late sleep count its length from the moved time and miss its expected deadline.
    EXPECT_TRUE(co_await testing_::poll_until([&] { return clock.pending_sleeps() == 5; }));
    reg.cancel("gone");  // a cancel still ends a sleep at once
    EXPECT_TRUE(co_await reg.wait("gone", 5s));
    EXPECT_EQ(clock.pending_sleeps(), 4u);

    clock.advance(0.75);
    // Real time, since the manual clock stands still: a sleep woken too early gets the chance to
    // show in the log.
    co_await real_sleep_for(5ms);
    EXPECT_EQ(log, (std::vector<std::string>{"gone:cancelled"}));
    // 0.75 + 0.25 is exactly 1 in binary floating point, so this tests that a deadline counts as
    // reached at equality. The thread's 1.5 s sleep must still hold.
    clock.advance(0.25);  // exactly at the first deadline
    EXPECT_TRUE(co_await testing_::poll_until([&] { return log.size() == 2; }));
    EXPECT_FALSE(blocked_done);
    // The clock now reads 6 s past the start, beyond the deadlines at 1.5, 2 and 3.
    clock.advance(5);  // past all of them: they end in deadline order
    EXPECT_TRUE(co_await reg.wait_all(5s));
    EXPECT_TRUE(co_await testing_::poll_until([&] { return blocked_done.load(); }));
  }());
  blocked.join();
  EXPECT_EQ(log, (std::vector<std::string>{"gone:cancelled", "one:done", "two:done", "three:done"}));
  auto lengths = clock.sleep_history();  // the thread's sleep may have started first
  std::sort(lengths.begin(), lengths.end());
  // The 3600 belongs to the cancelled "gone": the history keeps a sleep's length even if it never
  // ran out.
  EXPECT_EQ(lengths, (std::vector<double>{1, 1.5, 2, 3, 3600}));
  EXPECT_EQ(clock.pending_sleeps(), 0u);
}

// ---------------------------------------------------------------------------
// Abandonable waits on the pool

// A job that blocks until the test releases it (10 s at most, so a fault
// fails the test instead of hanging it), then answers a long text or throws.
struct HeldJob {
  // Declared before the future, which is initialised from it. The promise can be set once only, so
  // release() must not be called twice.
  std::promise<void> release_promise;
  std::shared_future<void> released = release_promise.get_future().share();
  // Atomic because the job sets these flags on a pool thread while the test reads them on the loop
  // thread.
  std::atomic<bool> entered{false};
  std::atomic<bool> ended{false};
  bool fail = false;

  std::string run() {
    entered = true;
    released.wait_for(10s);
    ended = true;
    if (fail) throw std::runtime_error("boom");
    return std::string(4096, 'x');  // large enough that a write into a freed frame would show
  }
  void release() { release_promise.set_value(); }
};

// Captures log output as text while it lives, with the pool's logger opened to debug level. The
// destructor removes the handler before the stream it writes to is destroyed.
struct LogLines {
  std::ostringstream out;
  LogLines() {
    auto h = std::make_shared<Handler>(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    clear_root_handlers();
    add_root_handler(h);
    get_logger("platform.pool").set_level(Level::DEBUG);
  }
  ~LogLines() {
    clear_root_handlers();
    get_logger("platform.pool").clear_level();
  }
};

Task<void> race(WorkerPool& pool, std::shared_ptr<HeldJob> held, std::optional<std::size_t>& winner) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The job holds its own share of the state, so it can run on after this coroutine has ended.
  auto work = run_blocking(pool, [held] { return held->run(); });
  auto timer = sleep_for(100ms);
  auto racing = std::move(work) || std::move(timer);
  auto result = co_await std::move(racing);
  // Index 0 means the job finished first, 1 the timer.
  winner = result.index();
}

TEST(RunBlocking, RaceAgainstATimerEndsAtTheTimerAndTheJobRunsOn) {
  WorkerPool pool(2, "race");
  testing_::ManualClock clock;
  testing_::ClockOverride installed(clock);
  LogLines logs;
  auto held = std::make_shared<HeldJob>();
  held->fail = true;
  TaskRegistry reg;
  std::optional<std::size_t> winner;
  // Starts as true so that the check below fails if the assignment is never reached.
  bool job_ended_before_the_race = true;
  run_until_complete([&]() -> Task<void> {
    reg.spawn("race", race(pool, held, winner));
    // Both sides must be under way: the job inside run() and the timer registered, or the advance
    // of 0.1 s would not end the 100 ms sleep.
    EXPECT_TRUE(co_await testing_::poll_until([&] { return held->entered && clock.pending_sleeps() == 1; }));
    clock.advance(0.1);
    EXPECT_TRUE(co_await testing_::poll_until([&] { return winner.has_value(); }));
    job_ended_before_the_race = held->ended;
    held->release();
    // The job's failure, dropped with its wait, is logged at debug level.
    EXPECT_TRUE(co_await testing_::poll_until([&] { return logs.out.str().find("boom") != std::string::npos; }));
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(job_ended_before_the_race);
  EXPECT_NE(logs.out.str().find("A blocking job whose wait was abandoned failed: boom"), std::string::npos);
}

// Awaits the held job with either form, noting what came back.
Task<void> await_held(WorkerPool& pool, std::shared_ptr<HeldJob> held, bool to_end, std::string& got,
                      std::shared_ptr<int> frame_token) {
  (void)frame_token;  // lives exactly as long as this frame
  std::function<std::string()> fn = [held] { return held->run(); };
  auto waiting = to_end ? run_blocking_to_end(pool, std::move(fn)) : run_blocking(pool, std::move(fn));
  got = co_await std::move(waiting);
}

TEST(RunBlocking, CancelledWaitFreesItsTaskWhileTheJobCompletes) {
  WorkerPool pool(2, "cancel");
  auto held = std::make_shared<HeldJob>();
  std::weak_ptr<HeldJob> job_state = held;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> frame = token;
  std::string got = "untouched";
  TaskRegistry reg;
  run_until_complete([&]() -> Task<void> {
    // The token is moved in, leaving the task's frame as its only owner. The weak pointer
    // therefore expires exactly when the frame is destroyed.
    reg.spawn("waiter", await_held(pool, held, false, got, std::move(token)));
    EXPECT_TRUE(co_await testing_::poll_until([&] { return held->entered.load(); }));
    reg.cancel("waiter");
    EXPECT_TRUE(co_await reg.wait("waiter", 5s));  // at once, the job still blocked
    EXPECT_FALSE(held->ended);
    EXPECT_TRUE(frame.expired());  // the task's frame is gone
    held->release();
    // Drops the test's own share, so only the job still keeps the state alive and its expiry shows
    // that the pool has let go of the job.
    held.reset();
    // The job writes its value into its own slot, then its state is freed.
    EXPECT_TRUE(co_await testing_::poll_until([&] { return job_state.expired(); }));
  }());
  // The value produced after the cancel never reached the variable the abandoned task would have
  // assigned.
  EXPECT_EQ(got, "untouched");
}

TEST(RunBlocking, WaitingFormResumesOnlyAtTheEndWithTheOutcome) {
  WorkerPool pool(2, "to_end");
  auto held = std::make_shared<HeldJob>();
  std::string got;
  TaskRegistry reg;
  bool ended_before_release = true;
  run_until_complete([&]() -> Task<void> {
    reg.spawn("waiter", await_held(pool, held, true, got, nullptr));
    EXPECT_TRUE(co_await testing_::poll_until([&] { return held->entered.load(); }));
    reg.cancel("waiter");
    // The cancel alone must not end this form: after 50 ms the task is still waiting for the
    // blocked job.
    ended_before_release = co_await reg.wait("waiter", 50ms);
    held->release();
    EXPECT_TRUE(co_await reg.wait("waiter", 10s));
  }());
  EXPECT_FALSE(ended_before_release);
  // The job's value is delivered despite the earlier cancel.
  EXPECT_EQ(got, std::string(4096, 'x'));
}

TEST(RunBlocking, JobThatOutlivesItsLoopNeverTouchesIt) {
  WorkerPool pool(1, "outlive");
  auto held = std::make_shared<HeldJob>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> frame = token;
  std::string got;
  {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, await_held(pool, held, true, got, std::move(token)), boost::asio::detached);
    while (!held->entered) ctx.poll();
    // The job has begun and the coroutine is suspended, so its frame still exists inside the
    // context.
    EXPECT_FALSE(frame.expired());
  }  // the loop ends with the wait still pending: its task is destroyed here
  EXPECT_TRUE(frame.expired());
  held->release();
  // Waits for the job, whose completion now has no loop to return to; the checks after it rely on
  // the job having finished.
  pool.shutdown(true);  // the job's end was refused by the ended loop
  EXPECT_TRUE(held->ended);
}

}  // namespace
