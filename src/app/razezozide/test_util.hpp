// Shared pieces of the gateway's tests: a gateway on a manual clock pointed
// at a fake order-book peer, the wallet key the peer knows, a live price
// source the test scripts, and the gateway's log lines.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/ws_manager.hpp"
#include "app/razezozide/internal.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/loop.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app::gateway_testing {

// The wallet the fake peer knows, and the tokens of its market.
using clob_client::testing::ADDRESS;
using clob_client::testing::CONDITION;
using clob_client::testing::KEY;
using clob_client::testing::NO;
using clob_client::testing::YES;
inline constexpr char FUNDER[] = "0x1111111111111111111111111111111111111111";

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

// "LEVEL message" of each gateway line, oldest first (a capture also sees
// the loggers that other tests watched).
inline std::vector<std::string> gateway_lines(const testing::NamedLogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.logger == "app.razezozide") out.push_back(platform::level_name(l.level) + " " + l.message);
  return out;
}
// The gateway's messages at one level (10 debug, 20 info, 30 warning, 40 error).
inline std::vector<std::string> gateway_messages(const testing::NamedLogCapture& logs, int level) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.logger == "app.razezozide" && l.level == level) out.push_back(l.message);
  return out;
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    peer.add_market(clob_client::testing::FakeMarket{.condition_id = CONDITION, .token_ids = {YES, NO}});
    cfg.ziva_host = peer.url();
    cfg.ziva_private_key = KEY;
    cfg.persist_api_credentials = false;
    gw = std::make_unique<RazezozideExecutor>(cfg);
  }
  ~GatewayTest() override { platform::run_until_complete(gw->close()); }

  // The settings hold the API credentials the peer issued for the wallet.
  void give_api_creds() {
    auto creds = peer.issue_creds(ADDRESS);
    cfg.ziva_api_key = creds.api_key.get();
    cfg.ziva_api_secret = creds.api_secret.get();
    cfg.ziva_api_passphrase = creds.api_passphrase.get();
  }

  template <class T>
  T run(platform::Task<T> task) {
    return platform::run_until_complete(std::move(task));
  }

  // The error a task ends with (null when it returns).
  template <class T>
  std::exception_ptr error_of(platform::Task<T> task) {
    try {
      run(std::move(task));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  platform::testing::ManualClock clock;
  platform::testing::ClockOverride clock_guard{clock};
  testing::NamedLogCapture logs{{"app.razezozide"}};
  clob_client::testing::FakeClob peer;
  Settings cfg;
  std::unique_ptr<RazezozideExecutor> gw;
};

// The text of an error.
inline std::string text_of(const std::exception_ptr& e) { return e ? razezozide::detail::error_text(e) : ""; }

}  // namespace quillmoor::app::gateway_testing

// Runs a task on the loop and reports how it ended; whether an error is of a kind.
namespace quillmoor::app::razezozide_testing {

// Runs `task` to its end on the loop; the error it raised, or null when it
// returned.
template <class T>
std::exception_ptr failure_of(platform::Task<T> task) {
  try {
    platform::run_until_complete(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

using gateway_testing::text_of;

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

}  // namespace quillmoor::app::razezozide_testing
