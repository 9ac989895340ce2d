// Shutdown: the gateway, the market feed, the user feed, then the stores, one
// after the other; a store writer that hangs does not hold close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/log_capture_test_util.hpp"
#include "app/service/test_util.hpp"
#include "app/user_ws_manager.hpp"
#include "app/ws_manager.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_ws_server.hpp"

namespace quillmoor::app {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using platform::Task;
using state_testing::wait_until;
using ::testing::Contains;

// File operations in which the first write of the trading-history file blocks
// until release(); counts what that blocked job does afterwards.
class HangingHistoryWrite : public state_testing::FakeFileSystem {
 public:
  int open_new(const fs::path& path) override {
    if (path.filename().string().find("trading_history") != std::string::npos) {
      std::lock_guard lk(mu_);
      if (!hung_thread_) hung_thread_ = std::this_thread::get_id();
    }
    return FakeFileSystem::open_new(path);
  }
  void write_and_close(int fd, std::string_view data) override {
    if (on_hung_thread() && !entered.exchange(true)) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_; });
    }
    FakeFileSystem::write_and_close(fd, data);
  }
  void sync_folder(const fs::path& folder) override {
    StateFileSystem::sync_folder(folder);
    if (on_hung_thread() && entered) ++finished_after_release;  // the blocked job's last step
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<bool> entered{false};
  std::atomic<int> finished_after_release{0};

 private:
  bool on_hung_thread() {
    std::lock_guard lk(mu_);
    return hung_thread_ && *hung_thread_ == std::this_thread::get_id();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::thread::id> hung_thread_;
  bool released_ = false;
};

class Shutdown : public service_testing::ServiceTest {};

// The order is read off the collaborators while close runs: an observer on
// the loop records each new combination of (gateway open, market feed
// running, user feed running, stores open). The feeds are started against a
// local peer, so that each stop and the stores' close take loop turns.
TEST_F(Shutdown, StepsRunInOrderAndAHangingStoreWriterDoesNotHoldClose) {
  platform::testing::FakeWebSocketServer peer;
  settings.ziva_ws_host = peer.url("/ws/market");
  set_api_credentials("k", "s", "p");
  AlertService& s = make_service();
  ASSERT_NE(s.user_ws_manager, nullptr);
  HangingHistoryWrite files;
  app::testing::NamedLogCapture logs({"app.service", "app.state"});

  std::vector<std::string> seen;
  auto snapshot = [&] {
    return std::string(s.executor->_http ? "gateway open" : "gateway closed") +
           (s.ws_manager->running() ? ", market running" : ", market stopped") +
           (s.user_ws_manager->running() ? ", user running" : ", user stopped") +
           (s.copy_state->writer_running() ? ", stores open" : ", stores closed");
  };
  auto observe = [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::string now = snapshot();
      if (seen.empty() || seen.back() != now) seen.push_back(now);
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
  };

  platform::run_until_complete([&]() -> Task<void> {
    auto starting = s.ws_manager->start();
    co_await std::move(starting);
    auto starting_user = s.user_ws_manager->start();
    co_await std::move(starting_user);
    auto connected = wait_until([&] { return peer.connections() >= 2; });
    co_await std::move(connected);

    s.copy_state->set_meta("marker", 1);  // the copy store gets a writer of its own
    s.history_state->set_meta("v", 1);    // its write hangs
    auto hung = wait_until([&] { return files.entered.load(); });
    co_await std::move(hung);
    s.history_state->set_meta("v", 2);
    EXPECT_EQ(snapshot(), "gateway open, market running, user running, stores open");

    auto closing = s.close();
    auto watching = observe();
    auto racing = std::move(closing) || std::move(watching);
    co_await std::move(racing);
    if (seen.back() != snapshot()) seen.push_back(snapshot());

    files.release();
    auto finished = wait_until([&] { return files.finished_after_release.load() > 0; });
    co_await std::move(finished);
  }());

  EXPECT_EQ(seen, (std::vector<std::string>{"gateway closed, market stopped, user running, stores open",
                                            "gateway closed, market stopped, user stopped, stores open",
                                            "gateway closed, market stopped, user stopped, stores closed"}));
  EXPECT_THAT(logs.messages(30), Contains("Error during close_all for state stores: "));
  // The final save wrote the newest document while the old write hung.
  EXPECT_EQ(StateStore::_load_json_file("data/trading_history.json")["meta"]["v"], 2);
  // The stores' registry is emptied: opening a path again makes a new store.
  EXPECT_NE(StateStore::open("data/copy_trading_state.json"), s.copy_state);
}

TEST_F(Shutdown, WithoutUserFeedTheOtherStepsStillRun) {
  AlertService& s = make_service();
  ASSERT_EQ(s.user_ws_manager, nullptr);
  app::testing::NamedLogCapture logs({"app.service"});
  platform::run_until_complete([&]() -> Task<void> {
    s.history_state->set_meta("v", 3);  // pending when close begins
    auto closing = s.close();           // the market feed was never started
    co_await std::move(closing);
  }());
  EXPECT_EQ(s.executor->_http, nullptr);
  EXPECT_FALSE(s.ws_manager->running());
  EXPECT_FALSE(s.history_state->writer_running());
  EXPECT_EQ(StateStore::_load_json_file("data/trading_history.json")["meta"]["v"], 3);
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace quillmoor::app
