#pragma once
// Test support for the copy strategy's loop, scan and mirror exits: the
// strategy over a scripted alert service with a global store, a real market
// gateway whose wallet-data and metadata hosts are fake peers on loopback
// (routes matched on the exact query: the scan's "/positions" query and the
// gateway's paged one), the followed wallets, position and market builders.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/state/state.hpp"
#include "app/strategies/copy_scan_test_util.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies::copy_testing {

// The fake alert service with hooks: one called at each runtime
// configuration read (with the count of reads, and the time of each kept),
// one at each alert, and an error the pipeline raises when set.
class ScriptedService : public app::testing::FakeAlertService {
 public:
  using FakeAlertService::FakeAlertService;
  mutable std::vector<double> config_reads;
  std::function<void(std::size_t)> on_config;
  std::function<void(const QuillmoorAlert&)> on_alert;
  std::exception_ptr pipeline_error;

  Json get_runtime_config() const override {
    config_reads.push_back(platform::now());
    if (on_config) on_config(config_reads.size());
    return runtime_config;
  }
  platform::Task<ExecutionResult> process_alert(QuillmoorAlert alert) override {
    if (on_alert) on_alert(alert);
    if (pipeline_error) {
      processed.push_back(std::move(alert));
      std::rethrow_exception(pipeline_error);
    }
    auto processing = FakeAlertService::process_alert(std::move(alert));
    co_return co_await std::move(processing);
  }
};

// One of our open positions.
inline Position our_position(const std::string& slug, const std::string& outcome, double size,
                             std::optional<std::string> token = std::nullopt,
                             std::optional<std::string> condition = std::nullopt, double cash_pnl = 0.0) {
  return Position("0xfunder", size, 0.5, size * 0.5, size * 0.5, cash_pnl, 0.0, 0.5, slug, slug, "", "", outcome,
                  std::move(token), std::move(condition));
}

class CopyEntryTest : public CopyScanTest {
 protected:
  void SetUp() override {
    CopyScanTest::SetUp();
    store = StateStore::open("data/state.json");
    scripted = std::make_unique<ScriptedService>(store);
    scripted->other_gateway = gateway.get();
    scripted->balance = 100.0;
    scripted->runtime_config = entry_config();
    copy = std::make_unique<CopyTradingStrategy>(settings, *scripted);
  }
  void TearDown() override {
    copy.reset();
    scripted.reset();
    store.reset();
    CopyScanTest::TearDown();
  }

  // The runtime configuration with the settings' values of the keys the
  // scan reads, the followed wallets given by hand.
  static Json entry_config(const std::vector<std::string>& wallets = {}) {
    Json config = base_config();
    config["discovery_enabled"] = false;
    config["copy_enabled"] = true;
    config["mirror_copy_closes"] = false;
    config["copy_order_usd_size"] = 1.0;
    config["max_open_copy_positions"] = 5;
    config["copy_cooldown_minutes"] = 5.0;
    config["copy_min_usdc_size"] = 10000.0;
    config["exclude_tag_ids"] = Json::array();
    config["copy_min_percent_pnl"] = -21.0;
    config["copy_min_resolution_hours"] = 1.0;
    config["copy_max_resolution_hours"] = 168.0;
    config["wallet_poll_interval_seconds"] = 10.0;
    config["tracked_wallets_manual"] = wallets;
    return config;
  }
  void follow(const std::vector<std::string>& wallets) { scripted->runtime_config["tracked_wallets_manual"] = wallets; }

  // The scan's positions query of `wallet` answers `response`.
  void scan_answer(const std::string& wallet, FakeResponse response) {
    data.route("GET", "/positions",
               QueryParams{{"user", wallet},
                           {"limit", "100"},
                           {"sortBy", "PERCENTPNL"},
                           {"sortDirection", "DESC"},
                           {"redeemable", "false"},
                           {"mergeable", "false"},
                           {"sizeThreshold", "10000.0"}},
               std::move(response));
  }
  void scan_answer(const std::string& wallet, const Json& positions) { scan_answer(wallet, json(positions.dump())); }
  // The gateway's page of `wallet`'s active positions at `offset` (the
  // first by default) answers `response`.
  void mirror_answer(const std::string& wallet, FakeResponse response, int offset = 0) {
    data.route("GET", "/positions",
               QueryParams{{"user", wallet},
                           {"limit", "500"},
                           {"offset", std::to_string(offset)},
                           {"sortBy", "INITIAL"},
                           {"sortDirection", "DESC"},
                           {"redeemable", "false"},
                           {"mergeable", "false"}},
               std::move(response));
  }
  void mirror_answer(const std::string& wallet, const Json& positions, int offset = 0) {
    mirror_answer(wallet, json(positions.dump()), offset);
  }

  // A wallet's position ending `hours` from now.
  Json position(const std::string& slug, double percent_pnl = 10.0, double hours = 48.0, Json extra = Json::object()) {
    Json p{{"slug", slug},
           {"title", "Title of " + slug},
           {"percentPnl", percent_pnl},
           {"endDate", platform::now() + hours * 3600.0},
           {"outcome", "Yes"},
           {"initialValue", 20000.0},
           {"cashPnl", 1500.0},
           {"name", "whale"}};
    for (auto& [k, v] : extra.items()) {
      if (v.is_null()) {
        p.erase(k);
      } else {
        p[k] = v;
      }
    }
    return p;
  }
  // The metadata service's record of `slug`: open and taking orders, with
  // the members of `changes` laid over it.
  void market(const std::string& slug, Json changes = Json::object()) {
    Json m{{"slug", slug},
           {"question", "Question of " + slug},
           {"outcomes", "[\"Yes\", \"No\"]"},
           {"clobTokenIds", "[\"t-" + slug + "-yes\", \"t-" + slug + "-no\"]"},
           {"outcomePrices", "[\"0.5\", \"0.5\"]"},
           {"active", true},
           {"closed", false},
           {"acceptingOrders", true}};
    for (auto& [k, v] : changes.items()) m[k] = v;
    meta.route("GET", "/markets", QueryParams{{"slug", slug}}, json(Json::array({m}).dump()));
  }
  std::size_t market_reads(const std::string& slug) const {
    std::size_t n = 0;
    for (const auto& r : meta.requests())
      if (r.path == "/markets" && query_param(r, "slug") == slug) ++n;
    return n;
  }
  // The requests of the scan's or the mirror's query for `wallet`.
  std::size_t scan_reads(const std::string& wallet) const { return position_reads(wallet, "PERCENTPNL"); }
  std::size_t mirror_reads(const std::string& wallet) const { return position_reads(wallet, "INITIAL"); }
  std::size_t position_reads(const std::string& wallet, const std::string& sort) const {
    std::size_t n = 0;
    for (const auto& r : data.requests())
      if (r.path == "/positions" && query_param(r, "user") == wallet && query_param(r, "sortBy") == sort) ++n;
    return n;
  }

  // A tracked copy position as the pipeline records it.
  void record(const std::string& key, const std::string& wallet, const std::string& slug, const std::string& outcome,
              Json extra = Json::object()) {
    Json r{{"source", "wallet-copy"}, {"wallet", wallet}, {"market_slug", slug}, {"outcome", outcome}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    store->set_copied_position(key, r);
  }
  bool recorded(const std::string& key) const { return store->get_copied_position(key).has_value(); }

  void scan() { run_void(copy->_scan_wallets(scripted->runtime_config)); }
  void mirror() { run_void(copy->_run_mirror_exit_scan(scripted->runtime_config)); }

  std::shared_ptr<StateStore> store;
  std::unique_ptr<ScriptedService> scripted;
  std::unique_ptr<CopyTradingStrategy> copy;
};

}  // namespace quillmoor::app::strategies::copy_testing
