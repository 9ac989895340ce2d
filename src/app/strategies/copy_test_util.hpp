#pragma once
// Test support for the copy strategy: the strategy with the operations its
// later files bring stubbed out, over the fake alert service, in a fresh
// working folder (its stores live there), with the wallet-data and metadata
// hosts on fake peers, the manual clock driving its waits and its log lines
// recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/razezozide/test_util.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/state/test_util.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/net/http_client.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app::strategies::copy_testing {

namespace net = platform::net;
using Texts = std::vector<std::string>;
using platform::testing::FakeResponse;
using platform::testing::QueryParams;

// The copy strategy with the loop doing nothing.
class TestCopyStrategy : public CopyTradingStrategy {
 public:
  using CopyTradingStrategy::CopyTradingStrategy;
  platform::Task<void> run() override { co_return; }
  void stop() override { running = false; }
  void clear_mirror_exit_tracking() override {}
};

// A followed wallet in mixed case, the same in lower case, and how a log
// line shows either (safe_log_message).
inline const std::string W = "0xAbC0000000000000000000000000000000000001";
inline const std::string W_LOWER = "0xabc0000000000000000000000000000000000001";
inline const std::string MASKED = "0x[REDACTED]";

inline FakeResponse json(const std::string& body, int status = 200) { return FakeResponse::json(body, status); }

// A connection the peer closes instead of answering; a request it reads and
// never answers.
inline FakeResponse dropped() {
  FakeResponse r;
  r.drop = true;
  return r;
}
inline FakeResponse stalled() {
  FakeResponse r;
  r.stall = true;
  return r;
}

class CopyStrategyTest : public state_testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    settings.ziva_data_host = data.url("");
    settings.ziva_meta_host = meta.url("");
    strategy = std::make_unique<TestCopyStrategy>(settings, service);
  }
  void TearDown() override {
    strategy.reset();
    StateTest::TearDown();
  }

  // Runs `task` to its end, playing every wait it makes on the manual clock;
  // its value, or its error rethrown.
  template <class T>
  T run(platform::Task<T> task) {
    return gateway_testing::run_through_pauses(clock, std::move(task), 3600.0);
  }
  template <class T>
  std::exception_ptr error_of(platform::Task<T> task) {
    return gateway_testing::error_through_pauses(clock, std::move(task), 3600.0);
  }

  // The copy strategy's lines as "LEVEL message".
  Texts lines() const {
    Texts out;
    for (const auto& l : logs.lines())
      if (l.logger == "app.strategies.copy_trading") out.push_back(platform::level_name(l.level) + " " + l.message);
    return out;
  }

  // The requests to `path` since the last call (for that path).
  std::vector<platform::testing::RecordedRequest> new_requests(const std::string& path) {
    std::vector<platform::testing::RecordedRequest> out;
    const auto all = data.requests();
    for (std::size_t i = seen_[path]; i < all.size(); ++i)
      if (all[i].path == path) out.push_back(all[i]);
    seen_[path] = all.size();
    return out;
  }
  std::size_t count(const std::string& path) const {
    const auto all = data.requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.path == path; }));
  }

  // The text a read of a route answering `response` fails with: a status's
  // HTTPStatusError, a body's decoding error, a transport error (with a
  // read time-out of `timeout`).
  std::string failure_text(FakeResponse response, std::optional<double> timeout = std::nullopt) {
    data.route("GET", "/probe", std::move(response));
    auto reading = [](net::HttpClient* client, std::string url, std::optional<double> timeout) -> platform::Task<void> {
      net::HttpRequest r;
      r.url = std::move(url);
      r.read_timeout = timeout;
      auto sending = client->request(std::move(r));
      const net::HttpResponse answer = co_await std::move(sending);
      answer.raise_for_status();
      (void)answer.json();
    };
    net::HttpClient client;
    const std::string text =
        gateway_testing::text_of(gateway_testing::error_of(reading(&client, data.url("/probe"), timeout)));
    new_requests("/probe");
    return text;
  }

  // A client of the caller's whose phases end after 0.3 s.
  std::unique_ptr<net::HttpClient> short_client() { return CopyTradingStrategy::_open_client(0.3); }

  platform::testing::ManualClock clock;
  platform::testing::ClockOverride use_clock{clock};
  platform::testing::FakeHttpServer data, meta;
  Settings settings;
  app::testing::FakeAlertService service;
  app::testing::NamedLogCapture logs{{"app.strategies.copy_trading", "app.razezozide"}};
  std::unique_ptr<TestCopyStrategy> strategy;
  std::map<std::string, std::size_t> seen_;  // requests counted per path
};

}  // namespace quillmoor::app::strategies::copy_testing
