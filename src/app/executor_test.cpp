// The shared pool's slot: creation once, shutdown semantics, fresh pool after.
#include "app/executor.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/loop.hpp"

using namespace quillmoor;
using namespace std::chrono_literals;

namespace {

// Sends root logging at DEBUG into a string, since the pool's messages are debug lines. The sink
// refers to the stream, so the destructor removes the handler before the stream goes; handlers
// installed earlier are not put back.
struct Capture {
  std::ostringstream out;
  Capture() {
    auto h = std::make_shared<platform::Handler>(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    platform::clear_root_handlers();
    platform::add_root_handler(h);
    platform::root_logger().set_level(platform::Level::DEBUG);
  }
  ~Capture() {
    platform::clear_root_handlers();
    platform::root_logger().set_level(platform::Level::WARNING);
  }
  int count(const std::string& needle) const {
    int n = 0;
    auto s = out.str();
    for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  }
};

TEST(SharedExecutor, CreatedOnceThenFreshAfterShutdown) {
  app::shutdown_shared_executor(true);  // start from an empty slot
  // Starts after the clearing shutdown, whose own lines would otherwise add to the counts below.
  Capture cap;
  auto& a = app::get_shared_executor();
  auto& b = app::get_shared_executor();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.max_workers(), 30u);
  EXPECT_EQ(a.thread_name_prefix(), "shared_io_worker");
  EXPECT_EQ(cap.count("Initialized shared ThreadPoolExecutor with 30 workers."), 1);

  app::shutdown_shared_executor();
  // The reference is still valid because a shut-down pool is retired, not destroyed. For the same
  // reason the new pool below cannot reuse its address.
  EXPECT_TRUE(a.is_shutdown());
  EXPECT_EQ(cap.count("Shutting down shared ThreadPoolExecutor (wait=False)..."), 1);
  EXPECT_EQ(cap.count("Shared ThreadPoolExecutor shut down."), 1);

  auto& c = app::get_shared_executor();
  EXPECT_NE(&c, &a);
  EXPECT_FALSE(c.is_shutdown());
  int v = platform::run_until_complete(app::run_blocking([] { return 7; }));
  EXPECT_EQ(v, 7);
}

TEST(SharedExecutor, ShutdownWithoutPoolLogsNothing) {
  app::shutdown_shared_executor(true);
  Capture cap;
  // The slot is already empty, so the call returns before its first log line.
  app::shutdown_shared_executor();
  EXPECT_EQ(cap.out.str(), "");
}

TEST(SharedExecutor, NonWaitingShutdownReturnsWhileWorkIsBlocked) {
  app::shutdown_shared_executor(true);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> finished{false};
  // The job holds its own copy of the gate but refers to the local flag, so the test has to wait
  // for it before returning.
  app::get_shared_executor().submit([gate, &finished] {
    gate.wait();
    finished = true;
  });
  app::shutdown_shared_executor(false);
  EXPECT_FALSE(finished.load());  // returned while the worker is still blocked
  release.set_value();
  // Polls up to 2000 times, 1 ms apart, so a lost job fails the test instead of hanging it.
  for (int i = 0; i < 2000 && !finished.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished.load());  // not interrupted
}

}  // namespace
