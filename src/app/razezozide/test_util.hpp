#pragma once
// Shared pieces of the gateway's tests: a gateway on a manual clock (pointed
// at a fake order-book peer, or at whatever peer a test sets up), the wallet
// key the order-book peer knows, a live price source the test scripts, the
// gateway's log lines, how a task ended, and the pauses and cancellations a
// test plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/ws_manager.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/loop.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app::gateway_testing {

// The wallet the fake order-book peer knows, and the tokens of its market.
using clob_client::testing::ADDRESS;
using clob_client::testing::CONDITION;
using clob_client::testing::KEY;
using clob_client::testing::NO;
using clob_client::testing::YES;
inline constexpr char FUNDER[] = "0x1111111111111111111111111111111111111111";

inline constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

// A live price source whose answers the test sets: a fixed answer, or an
// error. Records what it was asked.
class ScriptedPrices : public PriceProvider {
 public:
  struct Ask {
    std::string token_id;
    std::string side;
    double max_age_seconds;
  };
  std::optional<double> answer;
  bool fail = false;

  std::optional<double> get_price(std::string_view token_id, std::string_view side,
                                  double max_age_seconds) const override {
    asks.push_back({std::string(token_id), std::string(side), max_age_seconds});
    if (fail) throw std::runtime_error("feed failed");
    return answer;
  }
  mutable std::vector<Ask> asks;
};

// Answers of 200 to a "/positions" read that say nothing about the wallet's
// holdings, and why the read refuses each.
struct OddPage {
  const char* name;
  const char* body;
  const char* reason;
};
inline const std::vector<OddPage> ODD_POSITION_PAGES = {
    {"an empty object", "{}", "cannot read {} as a page of positions"},
    {"an error object", R"({"error": "rate limited, try later"})",
     "cannot read {'error': 'rate limited, try later'} as a page of positions"},
    {"data null", R"({"data": null})", "cannot read {'data': None} as a page of positions"},
    {"data a text", R"({"data": "unavailable"})", "cannot read {'data': 'unavailable'} as a page of positions"},
    {"a list of no objects", R"([1, "x", null])", "cannot read 1 as a position"},
};

// "LEVEL message" of each gateway line, oldest first (a capture also sees
// the loggers that other tests watched).
inline std::vector<std::string> gateway_lines(const testing::NamedLogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.logger == "app.razezozide") out.push_back(platform::level_name(l.level) + " " + l.message);
  return out;
}
// The gateway's messages at one level (DEBUG, INFO, WARNING, ERROR).
inline std::vector<std::string> gateway_messages(const testing::NamedLogCapture& logs, int level) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.logger == "app.razezozide" && l.level == level) out.push_back(l.message);
  return out;
}

// ---- How a task ended ---------------------------------------------------------------

// Runs `task` to its end on the loop; the error it raised, or null when it
// returned.
template <class T>
std::exception_ptr error_of(platform::Task<T> task) {
  try {
    platform::run_until_complete(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The text of an error ("" for none).
inline std::string text_of(const std::exception_ptr& e) { return e ? razezozide::detail::error_text(e) : ""; }

// Whether the error is an E.
template <class E>
bool is(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Pauses and cancellations -------------------------------------------------------
// Both poll on real time (a millisecond at a time), whatever clock is
// installed.

// Runs `task` and plays its pauses (retry back-offs, poll intervals) of up to
// `longest` seconds on `clock`; a longer wait, such as a 30 s bound, is left
// to the test. Answers the task's value or rethrows its error.
template <class T>
T run_through_pauses(platform::testing::ManualClock& clock, platform::Task<T> task, double longest = 5.0) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
  auto body = [&]() -> platform::Task<void> {
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  // The pauses are played for as long as the task runs (ten minutes of real
  // time stand for no bound).
  auto playing =
      platform::testing::run_sleeps_until(clock, [&] { return done; }, {}, std::chrono::minutes(10), longest);
  platform::run_until_complete(body() && std::move(playing));
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// The error of run_through_pauses (null when the task returned).
template <class T>
std::exception_ptr error_through_pauses(platform::testing::ManualClock& clock, platform::Task<T> task,
                                        double longest = 5.0) {
  try {
    run_through_pauses(clock, std::move(task), longest);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Runs `task`, cancels it once `ready()` holds (checked each millisecond),
// and answers the error it ended with (null when it returned first).
template <class T>
std::exception_ptr cancel_when(std::function<bool()> ready, platform::Task<T> task) {
  namespace asio = boost::asio;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(platform::loop(), std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto&&...) {
                   error = e;
                   done = true;
                 }));
  auto pause = [] { return platform::real_sleep_for(std::chrono::milliseconds(1)); };
  platform::run_until_complete([&]() -> platform::Task<void> {
    while (!done && !ready()) {
      auto pausing = pause();
      co_await std::move(pausing);
    }
    if (!done) cancel.emit(asio::cancellation_type::terminal);
    while (!done) {
      auto pausing = pause();
      co_await std::move(pausing);
    }
  }());
  return error;
}

// ---- Fixtures ---------------------------------------------------------------------------

// A gateway on a manual clock, its settings and its log lines. A test fixture
// fills `cfg`, then builds the gateway.
class GatewayFixture : public ::testing::Test {
 protected:
  ~GatewayFixture() override {
    if (gw) platform::run_until_complete(gw->close());
  }

  void build_gateway() { gw = std::make_unique<RazezozideExecutor>(cfg); }

  template <class T>
  T run(platform::Task<T> task) {
    return platform::run_until_complete(std::move(task));
  }
  std::vector<std::string> messages(int level) const { return gateway_messages(logs, level); }

  platform::testing::ManualClock clock;
  platform::testing::ClockOverride clock_guard{clock};
  testing::NamedLogCapture logs{{"app.razezozide"}};
  Settings cfg;
  std::unique_ptr<RazezozideExecutor> gw;
};

// A gateway pointed at a fake order-book peer that knows the wallet key.
class GatewayTest : public GatewayFixture {
 protected:
  GatewayTest() {
    peer.add_market(clob_client::testing::FakeMarket{.condition_id = CONDITION, .token_ids = {YES, NO}});
    cfg.ziva_host = peer.url();
    cfg.ziva_private_key = KEY;
    cfg.persist_api_credentials = false;
    build_gateway();
  }

  // The settings hold the API credentials the peer issued for the wallet.
  void give_api_creds() {
    auto creds = peer.issue_creds(ADDRESS);
    cfg.ziva_api_key = creds.api_key.get();
    cfg.ziva_api_secret = creds.api_secret.get();
    cfg.ziva_api_passphrase = creds.api_passphrase.get();
  }

  clob_client::testing::FakeClob peer;
};

}  // namespace quillmoor::app::gateway_testing
