// The configuration, discovery and model-vote routes over the server: what
// they hand the strategy runner and the model vote (scripted doubles until
// those services land), how they wrap the answers and map the failures, and
// that they answer 500 while the service is missing.
#include "app/routes/config.hpp"

#include <gtest/gtest.h>

#include "app/routes/test_util.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"

namespace quillmoor::app::routes::config {
namespace {

using routes_testing::dump_json;
using routes_testing::parse_json;
using routes_testing::Reply;
using service_testing::keys_of;

constexpr char WALLET[] = " 0xABcdef0123456789abcdef0123456789ABCDEF01 ";

class RunnerRoutes : public routes_testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    serve();
  }
  std::string ok_with_status() const { return R"({"ok":true,"strategy":)" + compact(runner->status_record) + "}"; }
  static std::string compact(const Json& j) { return platform::value::dump_json(j, platform::value::DumpOptions::compact(false)); }
};

TEST_F(RunnerRoutes, RuntimeConfigPatchesGoToTheRunnerAndItsValueErrorsAre400) {
  Reply ok = post("/runtime-config", R"({"whale_enabled": true, "unknown": [1]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, ok_with_status());
  ASSERT_EQ(runner->patches.size(), 1u);
  EXPECT_EQ(dump_json(runner->patches[0]), R"({"whale_enabled": true, "unknown": [1]})");

  runner->value_error = "hard_stop_loss_pct must be a number.";
  Reply refused = post("/runtime-config", R"({"hard_stop_loss_pct": "abc"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"detail":"hard_stop_loss_pct must be a number."})");
  runner->value_error.reset();

  // A body that is no JSON object never reaches the runner: 422, as on every route.
  const auto calls = runner->calls.size();
  Reply list = post("/runtime-config", "[]");
  EXPECT_EQ(list.status, 422);
  EXPECT_EQ(list.body, R"({"detail":[{"loc":["body"],"msg":"expected an object"}]})");
  EXPECT_EQ(post("/runtime-config", "{not json").status, 422);
  EXPECT_EQ(runner->calls.size(), calls);

  Reply flips = post("/whale-side-flip-stats/clear", "ignored");
  EXPECT_EQ(flips.body, ok_with_status());
  EXPECT_EQ(runner->calls.back(), "clear_whale_side_flip_stats");
}

// While a state file's last write has failed, a change of the runtime
// configuration or of the manual wallets is refused by the runner, which the
// route answers with 503 naming the failure, and the status and the
// dashboard snapshot show the file, the error and since when. Once a write
// succeeds again, both are as before.
TEST_F(RunnerRoutes, RuntimeConfigChangeIsRefusedWhileAStateFileCannotBeWritten) {
  state_testing::FakeFileSystem files;
  files.fail_next_opens = 1 << 20;  // no temporary file can be made: every write fails at once
  const double before = platform::now();
  EXPECT_ANY_THROW(store->set_meta("probe", 1));  // no loop: written at once, and it fails
  const double after = platform::now();
  // The failing file first; the other stores wait to be written again after it.
  const std::vector<StateSaveFailure> failures = StateStore::save_failures();
  ASSERT_FALSE(failures.empty());
  const std::string runtime_file = (dir() / "data" / "state.runtime.json").string();
  EXPECT_EQ(failures[0].file, runtime_file);

  Reply refused = post("/runtime-config", R"({"whale_enabled": true})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.detail(), "State cannot be saved: " + runtime_file + ": " + failures[0].error);
  EXPECT_TRUE(runner->patches.empty());
  Reply refused_wallet = post("/runtime-config/add-tracked-wallet", R"({"wallet": ")" + std::string(WALLET) + R"("})");
  EXPECT_EQ(refused_wallet.status, 503);
  EXPECT_EQ(refused_wallet.detail(), refused.detail());

  const Json shown = get("/status").json()["state_save"];
  EXPECT_EQ(shown["ok"], false);
  ASSERT_EQ(shown["failures"].size(), failures.size()) << shown;
  EXPECT_EQ(keys_of(shown["failures"][0]), (std::vector<std::string>{"file", "error", "since"}));
  EXPECT_EQ(shown["failures"][0]["file"], runtime_file);
  EXPECT_EQ(shown["failures"][0]["error"], failures[0].error);
  EXPECT_GE(shown["failures"][0]["since"].get<double>(), before);
  EXPECT_LE(shown["failures"][0]["since"].get<double>(), after);
  // The snapshot's own saves fail too, each with a new temporary file's name: the file and the time stay.
  const Json snapshot = get("/dashboard-snapshot").json()["status"]["state_save"];
  EXPECT_EQ(snapshot["ok"], false);
  EXPECT_EQ(snapshot["failures"][0]["file"], runtime_file);
  EXPECT_EQ(snapshot["failures"][0]["since"], shown["failures"][0]["since"]);

  // Writable again: the next write (the writer tries again about every second) ends it.
  files.fail_next_opens = 0;
  platform::run_until_complete([&]() -> platform::Task<void> {
    store->set_meta("probe", 2);
    co_await state_testing::wait_until([] { return StateStore::save_failures().empty(); });
  }());
  EXPECT_EQ(get("/status").json()["state_save"], parse_json(R"({"ok": true, "failures": []})"));
  Reply changed = post("/runtime-config", R"({"whale_enabled": true})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(runner->patches.size(), 1u);
}

TEST_F(RunnerRoutes, RuntimeConfigReadLeavesOutEverySecretNamedKey) {
  settings.ziva_private_key = "0xSENTINELprivate";
  settings.ziva_api_secret = "SENTINEL-api-secret";
  settings.management_api_key = "SENTINEL-mgmt";
  settings.ai_openrouter_api_key = "SENTINEL-openrouter";
  store->set_meta("runtime_config", Json{{"whale_enabled", true}, {"custom_api_key", "SENTINEL-stored"}});
  Reply config = call({"GET", "/runtime-config", std::nullopt, {{"X-API-Key", "SENTINEL-mgmt"}}});
  ASSERT_EQ(config.status, 200);
  const Json c = config.json();
  for (const auto& key : keys_of(c)) EXPECT_FALSE(is_secret_config_key(key)) << key;
  EXPECT_EQ(c["whale_enabled"], true);
  EXPECT_EQ(c["ai_openrouter_api_key_configured"], true);
  EXPECT_TRUE(c.contains("tracked_wallets_combined"));
  EXPECT_EQ(config.body.find("SENTINEL"), std::string::npos);
}

TEST_F(RunnerRoutes, TrackedWalletRoutes) {
  Reply added = post("/runtime-config/add-tracked-wallet", dump_json(Json{{"wallet", WALLET}, {"note", 1}}));
  EXPECT_EQ(added.body, ok_with_status());
  // The wallet as sent, kept on the change road; its statistics after.
  ASSERT_GE(runner->calls.size(), 2u);
  EXPECT_EQ(runner->calls[runner->calls.size() - 2], std::string("add_manual_wallet ") + WALLET);
  EXPECT_EQ(runner->calls.back(), "refresh_manual_wallet_stats");

  runner->value_error = "Invalid wallet address: 0x123";
  Reply refused = post("/runtime-config/add-tracked-wallet", R"({"wallet": "0x123"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"detail":"Invalid wallet address: 0x123"})");
  runner->value_error.reset();

  const auto calls = runner->calls.size();
  for (const char* body : {"{}", R"({"wallet": 5})", R"({"wallet": null})", "[]", ""}) {
    Reply invalid = post("/runtime-config/add-tracked-wallet", std::string(body));
    EXPECT_EQ(invalid.status, 422) << body;
    EXPECT_TRUE(invalid.detail().is_array()) << body;
  }
  EXPECT_EQ(runner->calls.size(), calls);

  // The rescan's keys follow "ok"; an "ok" of its own keeps the first place.
  Reply rescan = post("/runtime-config/clear-tracked-wallets");
  EXPECT_EQ(rescan.body, R"({"ok":true,"last_discovery_wallet_scan_at":1700000000})");
  runner->discovery_result = Json{{"last_discovery_wallet_scan_at", 5}, {"ok", false}};
  EXPECT_EQ(post("/runtime-config/clear-tracked-wallets").body, R"({"ok":false,"last_discovery_wallet_scan_at":5})");
  // Unlike the discovery route, a failed rescan here is the generic 500.
  runner->failure = "leaderboard unreachable";
  EXPECT_EQ(post("/runtime-config/clear-tracked-wallets").status, 500);
}

TEST_F(RunnerRoutes, DiscoveryAndWhaleMonitorRoutes) {
  Reply scan = post("/discovery/scan-wallets", "anything");
  EXPECT_EQ(scan.body, R"({"ok":true,"last_discovery_wallet_scan_at":1700000000})");

  struct Case {
    std::optional<std::string> body;
    std::optional<std::string> wallet;
  };
  const std::vector<Case> cases = {{std::nullopt, std::nullopt}, {"null", std::nullopt},
                                   {"{}", std::nullopt},         {R"({"wallet": null})", std::nullopt},
                                   {R"({"wallet": ""})", ""},    {R"({"wallet": " 0xAB "})", " 0xAB "}};
  for (const auto& c : cases) {
    runner->scanned_wallets.clear();
    Reply r = post("/whale-monitor/scan", c.body);
    EXPECT_EQ(r.body, R"({"ok":true,"last_scan_at":1700000100})") << c.body.value_or("(none)");
    EXPECT_EQ(runner->scanned_wallets, std::vector<std::optional<std::string>>{c.wallet});
  }
  EXPECT_EQ(post("/whale-monitor/scan", R"({"wallet": 1})").status, 422);

  Reply cleared = post("/whale-monitor/clear");
  EXPECT_EQ(cleared.body, ok_with_status());
  Reply deleted = post("/whale-monitor/delete", R"({"wallet": "0xAB"})");
  EXPECT_EQ(deleted.body, compact(runner->status_record));  // bare, no "ok"
  EXPECT_EQ(runner->calls.back(), "delete_whale_monitor_wallet 0xAB");
  EXPECT_EQ(post("/whale-monitor/delete", "{}").status, 422);
  EXPECT_EQ(post("/whale-monitor/delete").status, 422);

  // A failed scan or deletion is 502 with the failure's own text (possibly
  // empty); a failed clear is the generic 500.
  for (const char* text : {"Leaderboard request failed: 503", ""}) {
    runner->failure = text;
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"/discovery/scan-wallets", std::nullopt},
             {"/whale-monitor/scan", std::nullopt},
             {"/whale-monitor/delete", R"({"wallet": "0xAB"})"}}) {
      Reply failed = post(path, body);
      EXPECT_EQ(failed.status, 502) << path;
      EXPECT_EQ(failed.detail(), text) << path;
    }
  }
  EXPECT_EQ(post("/whale-monitor/clear").status, 500);
}

TEST_F(RunnerRoutes, ModelVoteRoutesHandOverTheEnvelopeAndOnlyTheGivenOverrides) {
  EXPECT_EQ(get("/ai-confluence/status").body, R"({"enabled":true,"api_key_configured":false})");

  const std::string sell = R"({"alert": {"market_slug": "m", "outcome": "No", "trade_side": "SELL", "share_size": 2}})";
  const Json tested = post("/ai-confluence/test", sell).json();
  EXPECT_EQ(dump_json(tested["probe"]), R"({"isolated": true, "uses_runtime_config_override": false})");
  EXPECT_EQ(tested["alert"]["trade_side"], "SELL");
  ASSERT_EQ(vote->config_overrides.size(), 1u);
  EXPECT_EQ(vote->config_overrides[0], std::nullopt);

  const Json probed = post("/ai-confluence/probe", R"({"envelope": )" + sell + "}").json();
  EXPECT_EQ(probed["probe"]["uses_runtime_config_override"], true);
  EXPECT_EQ(dump_json(vote->overrides_seen.back()), "{}");
  EXPECT_EQ(vote->config_overrides.back(), vote->runtime_config);

  post("/ai-confluence/probe", R"({"envelope": {"raw_text": "side: yes"}, "overrides": {"ai_confluence_enabled": false,
       "ai_min_confidence": null, "ai_confluence_models": ["a/b"], "ai_timeout_seconds": 5}})");
  EXPECT_EQ(dump_json(vote->overrides_seen.back()),
            R"({"ai_confluence_enabled": false, "ai_confluence_models": ["a/b"], "ai_timeout_seconds": 5.0})");
  EXPECT_EQ(vote->config_overrides.back()->at("ai_min_confidence"), 0.7);
  EXPECT_EQ(vote->envelopes.back().raw_text, std::optional<std::string>("side: yes"));

  // Refused records are 422 before anything runs; a review that fails is the generic 500.
  const auto runs = vote->envelopes.size();
  EXPECT_EQ(post("/ai-confluence/probe", "{}").status, 422);
  EXPECT_EQ(post("/ai-confluence/probe", R"({"envelope": {}, "overrides": {"ai_min_allow_votes": "many"}})").status, 422);
  EXPECT_EQ(post("/ai-confluence/test", R"({"alert": {"outcome": "Yes", "trade_side": "HOLD"}})").status, 422);
  EXPECT_EQ(vote->envelopes.size(), runs);
  // An envelope holding neither an alert nor a text is refused as the body's
  // fault, as a missing envelope is, and no review runs.
  const struct {
    const char* path;
    const char* body;
    const char* detail;
  } neither[] = {
      {"/ai-confluence/test", "{}", R"({"detail":[{"loc":["body"],"msg":"Either alert or raw_text is required."}]})"},
      {"/ai-confluence/test", R"({"raw_text": ""})",
       R"({"detail":[{"loc":["body"],"msg":"Either alert or raw_text is required."}]})"},
      {"/ai-confluence/probe", R"({"envelope": {}})",
       R"({"detail":[{"loc":["body","envelope"],"msg":"Either alert or raw_text is required."}]})"},
  };
  for (const auto& c : neither) {
    Reply empty = post(c.path, c.body);
    EXPECT_EQ(empty.status, 422) << c.path << " " << c.body;
    EXPECT_EQ(empty.body, c.detail);
  }
  EXPECT_EQ(vote->envelopes.size(), runs);
  // A review that fails otherwise is the generic 500.
  vote->fail_next = true;
  Reply failed = post("/ai-confluence/test", R"({"raw_text": "side: yes"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"detail":"Internal Server Error"})");
}

TEST_F(RunnerRoutes, WhileTheRunnerAndTheVoteAreMissingTheirRoutesAnswer500AndValidationStill422) {
  serve(app_state(/*without_unbuilt=*/true));
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/runtime-config", "{}", 500},
      {"POST", "/runtime-config/add-tracked-wallet", R"({"wallet": "0x123"})", 500},
      {"POST", "/runtime-config/add-tracked-wallet", "{}", 422},
      {"POST", "/runtime-config/clear-tracked-wallets", std::nullopt, 500},
      {"POST", "/whale-side-flip-stats/clear", std::nullopt, 500},
      {"POST", "/discovery/scan-wallets", std::nullopt, 500},
      {"POST", "/whale-monitor/scan", std::nullopt, 500},
      {"POST", "/whale-monitor/scan", R"({"wallet": 1})", 422},
      {"POST", "/whale-monitor/clear", std::nullopt, 500},
      {"POST", "/whale-monitor/delete", R"({"wallet": "0x1"})", 500},
      {"POST", "/whale-monitor/delete", "{}", 422},
      {"GET", "/ai-confluence/status", std::nullopt, 500},
      {"POST", "/ai-confluence/test", R"({"raw_text": "side: yes"})", 500},
      {"POST", "/ai-confluence/test", "{}", 422},
      {"POST", "/ai-confluence/probe", R"({"envelope": {"raw_text": "side: yes"}})", 500},
      {"POST", "/ai-confluence/probe", R"({"envelope": {}})", 422},
      {"POST", "/ai-confluence/probe", "{}", 422},
      {"GET", "/runtime-config", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    Reply r = call({c.method, c.path, c.body});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.value_or("");
    if (c.status == 500) {
      EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
    }
  }
  EXPECT_TRUE(runner->calls.empty());
  EXPECT_TRUE(vote->envelopes.empty());
}

}  // namespace
}  // namespace quillmoor::app::routes::config
