#pragma once
// Test support for the paper account, the paper prices, the balances and the
// market icons: the alert service on a manual clock, with a scripted
// metadata service on loopback whose requests are counted per market slug.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/service/test_util.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::service_testing {

inline constexpr double T0 = 1'700'000'000.0;

// A market object as the metadata service sends it.
inline Json meta_market(const std::string& slug, std::vector<std::string> outcomes, std::vector<std::string> prices,
                        Json extra = Json::object()) {
  Json market = Json::object();
  market["slug"] = slug;
  market["question"] = "Question of " + slug + "?";
  market["outcomes"] = outcomes;
  market["clobTokenIds"] = std::vector<std::string>{slug + "-1", slug + "-2"};
  market["outcomePrices"] = prices;
  for (auto& [key, v] : extra.items()) market[key] = v;
  return market;
}

class PaperTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    settings.ziva_meta_host = meta.url("");
    make_service();
  }

  // The search "/markets?slug=" finds these markets; any other slug falls
  // back to "/markets/slug/<slug>", which answers 404 unless scripted.
  void serve_markets(const std::vector<Json>& markets) {
    meta.route("GET", "/markets", platform::testing::FakeResponse::json(platform::value::dump_json(Json(markets))));
  }

  // Metadata requests that named `slug`, by search or by path.
  std::size_t requests_for(const std::string& slug) const {
    std::size_t n = 0;
    for (const auto& r : meta.requests())
      if ((r.path == "/markets" && r.query == "slug=" + slug) || r.path == "/markets/slug/" + slug) ++n;
    return n;
  }

  template <class T>
  T run(platform::Task<T> task) {
    return platform::run_until_complete(std::move(task));
  }
  void run(platform::Task<void> task) { platform::run_until_complete(std::move(task)); }

  // Runs both at once until both end: `first` starts first and runs to its
  // first wait before `second` starts.
  void run_both(platform::Task<void> first, platform::Task<void> second) {
    using namespace boost::asio::experimental::awaitable_operators;
    run([](platform::Task<void> a, platform::Task<void> b) -> platform::Task<void> {
      auto both = std::move(a) && std::move(b);
      co_await std::move(both);
    }(std::move(first), std::move(second)));
  }

  // The stored account as text.
  std::string stored_account() const { return platform::value::dump_json(store->get_meta("paper_trading")); }

  // The runtime configuration's starting balance (stored overlay).
  void set_initial_balance(Json v) {
    Json overlay = store->get_meta("runtime_config");
    if (!overlay.is_object()) overlay = Json::object();
    overlay["paper_trading_initial_balance"] = std::move(v);
    store->set_meta("runtime_config", overlay);
  }

  platform::testing::FakeHttpServer meta;
  platform::testing::ManualClock clock{T0};
  platform::testing::ClockOverride clock_override{clock};
};

// The same JSON text as `expected`, written in the stored form (spacing aside).
inline std::string json_text(std::string_view expected) {
  return platform::value::dump_json(platform::value::parse_json(expected));
}

}  // namespace quillmoor::app::service_testing
