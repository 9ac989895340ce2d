// The runtime configuration: overlay over settings, wallet lists, secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/log_capture_test_util.hpp"
#include "app/service/test_util.hpp"
#include "app/state/test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::value::DumpOptions;
using platform::value::dump_json;
using platform::value::parse_json;

class RuntimeConfig : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Fixed addresses, so that the whole text is known (nothing connects).
    service_testing::point_services_at(settings, "http://127.0.0.1:9", "ws://127.0.0.1:9");
  }
};

// The golden overlay and wallets: one address twice (discovered and manual,
// and discovered and whale-monitor), one in two letter cases, elements that
// are no records, and statistics that name their own tracking source.
void store_golden_wallets(StateStore& copy) {
  copy.set_meta("tracked_wallets_auto", parse_json(R"([
      {"proxy_wallet": "0xAAA", "pnl": 10.5},
      "0xnot-a-record",
      {"name": "no wallet"},
      {"proxy_wallet": "0xBBB", "tracking_source": "leaderboard"}])"));
  copy.set_meta("tracked_wallets_whale_monitor", parse_json(R"([
      {"proxy_wallet": "0xCCC", "notional": 250000},
      {"proxy_wallet": "0xBBB"}])"));
  copy.set_meta("tracked_wallets_manual", parse_json(R"(["0xAAA", {"proxy_wallet": "0xDdD"}, "0xddd", "", {"label": "x"}])"));
  copy.set_meta("tracked_wallets_manual_stats", parse_json(R"({
      "0xAAA": {"tracking_source": "promoted", "reason": "top pnl"},
      "0xddd": "not a record"})"));
}

TEST_F(RuntimeConfig, GoldenConfiguration) {
  store->set_meta("runtime_config",
                  parse_json(R"({"copy_max_position_price": 0.8, "telegram_bot_token": "x", "dry_run": "false"})"));
  settings.ai_openrouter_api_key = "";
  AlertService& s = make_service();
  store_golden_wallets(*s.copy_state);

  app::testing::NamedLogCapture logs({"app.service"});
  const std::string text = dump_json(s.get_runtime_config(), DumpOptions::indented(4));
  EXPECT_EQ(text, state_testing::read_text(std::string(std::getenv("QUILLMOOR_SOURCE_DIR")) +
                                           "/src/app/service/testdata/runtime_config.json"));
  EXPECT_TRUE(logs.lines().empty());
  // The stored overlay is not changed by reading.
  EXPECT_EQ(dump_json(store->get_meta("runtime_config")),
            R"({"copy_max_position_price": 0.8, "telegram_bot_token": "x", "dry_run": "false"})");
}

TEST_F(RuntimeConfig, UnreadableWalletListsGiveEmptyListsAndOneErrorLine) {
  settings.ai_openrouter_api_key = "sk-or-v1-key";
  AlertService& s = make_service();
  store_golden_wallets(*s.copy_state);
  s.copy_state->set_meta("tracked_wallets_auto", 5);

  app::testing::NamedLogCapture logs({"app.service"});
  Json config = s.get_runtime_config();
  EXPECT_EQ(logs.messages(40), (std::vector<std::string>{
                                   "Error loading copy trading wallets in get_runtime_config: "
                                   "tracked_wallets_auto is not a list"}));
  EXPECT_EQ(config["tracked_wallets_manual"], Json::array());
  EXPECT_EQ(config["tracked_wallets_whale_monitor"], Json::array());
  EXPECT_EQ(config["tracked_wallets_combined"], Json::array());
  // The settings are all there; the last four keys come in their order.
  EXPECT_EQ(config.size(), 113u + 4u);
  std::vector<std::string> tail;
  for (auto it = config.begin() + 113; it != config.end(); ++it) tail.push_back(it.key());
  EXPECT_EQ(tail, (std::vector<std::string>{"tracked_wallets_manual", "tracked_wallets_whale_monitor",
                                            "tracked_wallets_combined", "ai_openrouter_api_key_configured"}));
  EXPECT_EQ(config["ai_openrouter_api_key_configured"], true);

  // A manual wallet that is neither an address nor a record fails the same way.
  s.copy_state->set_meta("tracked_wallets_auto", Json::array());
  s.copy_state->set_meta("tracked_wallets_manual", Json::array({7}));
  logs.clear();
  config = s.get_runtime_config();
  EXPECT_EQ(logs.messages(40), (std::vector<std::string>{
                                   "Error loading copy trading wallets in get_runtime_config: "
                                   "a manual wallet is neither an address nor an object: 7"}));
  EXPECT_EQ(config["tracked_wallets_manual"], Json::array());
}

TEST_F(RuntimeConfig, OverlayKeepsItsPlaceAndLosesSecrets) {
  store->set_meta("runtime_config", parse_json(R"({
      "ziva_private_key": "0xsecret", "management_api_key": "m", "custom_api_key": "c", "min_potential_profit_pct": 5,
      "tracked_wallets_combined": "stale", "whale_max_position_price": 0.5, "cooldown_seconds": 90,
      "ai_openrouter_api_key_configured": "stale", "state_path": "elsewhere/state.json"})"));
  settings.copy_max_position_price = 0.6;
  settings.state_path = "./data//state.json/";
  AlertService& s = make_service();
  Json config = s.get_runtime_config();
  std::vector<std::string> head;
  for (auto it = config.begin(); it != config.begin() + 5; ++it) head.push_back(it.key());
  EXPECT_EQ(head, (std::vector<std::string>{"tracked_wallets_combined", "whale_max_position_price",
                                            "cooldown_seconds", "ai_openrouter_api_key_configured", "state_path"}));
  EXPECT_EQ(config["tracked_wallets_combined"], Json::array());
  EXPECT_EQ(config["ai_openrouter_api_key_configured"], false);
  EXPECT_EQ(config["state_path"], "elsewhere/state.json");
  EXPECT_EQ(config["trading_history_path"], "data/trading_history.json");
  EXPECT_EQ(config["copy_max_position_price"], 0.6);
  for (const char* key : {"ziva_private_key", "management_api_key", "custom_api_key", "min_potential_profit_pct",
                          "alert_secret", "telegram_bot_token", "ziva_api_passphrase"})
    EXPECT_FALSE(config.contains(key)) << key;

  // A stored overlay that is no object counts as none.
  store->set_meta("runtime_config", Json::array({1}));
  settings.state_path = "/abs//data/./state.json";
  config = s.get_runtime_config();
  EXPECT_EQ(config.begin().key(), "log_level");
  EXPECT_EQ(config["state_path"], "/abs/data/state.json");
}

TEST_F(RuntimeConfig, NormalizeTakesMissingCapsFromTheLegacyPercentage) {
  AlertService& s = make_service();
  settings.copy_max_position_price = 0.9;
  settings.whale_max_position_price = 0.85;
  EXPECT_EQ(dump_json(s._normalize_runtime_config(Json{{"min_potential_profit_pct", 20}, {"whale_max_position_price", 0.5}})),
            R"({"min_potential_profit_pct": 20, "whale_max_position_price": 0.5, "copy_max_position_price": 0.8})");
  EXPECT_EQ(dump_json(s._normalize_runtime_config(Json{{"min_potential_profit_pct", "many"}})),
            R"({"min_potential_profit_pct": "many", "copy_max_position_price": 0.9, "whale_max_position_price": 0.85})");
  EXPECT_EQ(dump_json(s._normalize_runtime_config(Json::object())),
            R"({"copy_max_position_price": 0.9, "whale_max_position_price": 0.85})");
}

}  // namespace
}  // namespace quillmoor::app
