// Settings: key table, loading from environment and file, raw-value and
// record rules, run-time assignment by name, and the start-up check.
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <sstream>

#include "platform/testing/env_guard.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

// Checks how settings are built and changed, comparing error texts word for word in many places,
// so a reworded message breaks tests here. Loads go through a fixture that first removes key
// variables from the process environment and reads a scratch file, after which a test adds only
// the variables and lines it needs. Run-time changes go through convert, set and apply_patch on a
// local record, which must stay as it was after a refusal. The start-up tests call
// load_settings_at_start, which also fills the record behind settings(); since the whole process
// shares that record, tests that load into it put the defaults back.
extern char** environ;

using namespace quillmoor::app;
using quillmoor::platform::value::literal;
using quillmoor::platform::testing::CwdGuard;
using quillmoor::platform::testing::EnvGuard;
using quillmoor::platform::testing::ScratchDir;
namespace fs = std::filesystem;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Clears every variable that names a key (in any case) and points the
// settings file at a scratch folder.
struct SettingsTest : ::testing::Test {
  // Variables set or unset through this guard during a test sit beside those of the guards that
  // single cases declare for themselves. The fixture's guard holds what the whole test needs, a
  // case's guard what one case needs.
  EnvGuard env;
  ScratchDir dir;
  fs::path file = dir / "settings.env";
  void SetUp() override {
    // Names are collected first and unset afterwards, because unsetting a variable changes the
    // very array that environ points to and would upset the walk over it.
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      // find_key knows only the lower-case spelling, so the name is lowered for the lookup, while
      // the list keeps the original spelling, the one that has to be unset. PORT and Port are thus
      // both removed.
      if (Settings::find_key(lower(name))) names.push_back(name);
    }
    for (auto& n : names) env.unset(n);
    // This variable is no settings key, so the loop above does not catch it. Left over from the
    // developer's shell, it would let the start-up check pass without a .env file.
    env.unset("QUILLMOOR_ALLOW_MISSING_DOTENV");
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next load. Opening it replaces the former content, and binary mode keeps \r\n and
  // the byte order mark as written.
  void write_file(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  Settings load() { return Settings::load(file); }
  // Gives the whole text of the refusal, or "(no error)" when the load succeeds, so that a plain
  // comparison covers both results and a mismatch prints what came instead. Exceptions other than
  // SettingsError pass through and fail the test.
  std::string load_error() {
    try {
      load();
    } catch (const SettingsError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

TEST(SettingsTable, DocumentedKeysInOrderThenServiceAddresses) {
  // The neighbouring literals join into one string, so each line has to end in a blank; without it
  // the last key of one line and the first key of the next would merge into one word. The order
  // counts as well, since the table is compared position by position.
  const char* documented =
      "log_level dry_run alert_secret management_api_key persist_api_credentials release_feed_url app_version host "
      "port state_path trading_history_path cooldown_seconds default_usd_size max_usd_size "
      "paper_trading_initial_balance only_critical exclude_tag_ids ziva_host ziva_meta_host ziva_data_host "
      "ziva_ws_host ziva_chain_id ziva_private_key ziva_funder ziva_proxy_wallet ziva_signature_type ziva_api_key "
      "ziva_api_secret ziva_api_passphrase copy_enabled copy_order_usd_size copy_min_usdc_size copy_use_limit_price "
      "max_open_copy_positions mirror_copy_closes copy_min_resolution_hours copy_max_resolution_hours "
      "copy_cooldown_minutes copy_min_percent_pnl wallet_poll_interval_seconds discovery_scan_limit "
      "hard_stop_loss_enabled hard_stop_loss_pct trailing_stop_enabled trailing_stop_trigger_pct "
      "trailing_stop_close_pct hard_take_profit_enabled hard_take_profit_price discovery_enabled "
      "discovery_wallet_interval_hours discovery_wallet_adaptive_enabled discovery_wallet_fast_interval_hours "
      "discovery_wallet_slow_interval_hours discovery_wallet_idle_scans_to_slow discovery_max_wallets "
      "auto_track_top_wallets discovery_wallet_min_trade_count discovery_wallet_min_total_pnl "
      "discovery_wallet_min_positive_position_ratio discovery_wallet_min_capital_efficiency_ratio "
      "discovery_wallet_min_honesty_ratio discovery_wallet_min_open_pnl_pct discovery_leaderboard_time_period "
      "discovery_leaderboard_category risk_monitor_interval_seconds copy_max_position_price whale_max_position_price "
      "min_potential_profit_pct status_refresh_seconds portfolio_refresh_seconds auto_close_dust whale_enabled "
      "whale_poll_interval_seconds whale_scan_limit whale_min_notional_usd whale_min_resolution_hours "
      "whale_max_resolution_hours whale_min_open_interest whale_min_liquidity_usd whale_cooldown_minutes "
      "whale_max_concurrent_positions whale_order_usd_size whale_mirror_exit_trades whale_allow_side_flip "
      "whale_monitor_enabled whale_monitor_min_notional_usd whale_monitor_scan_interval_hours "
      "whale_monitor_max_tracked_wallets whale_monitor_auto_promote_enabled whale_monitor_max_promoted_wallets "
      "whale_monitor_min_trade_count whale_monitor_min_total_pnl whale_monitor_min_positive_position_ratio "
      "whale_monitor_min_capital_efficiency_ratio whale_monitor_min_honesty_ratio whale_monitor_min_open_pnl_pct "
      "ai_confluence_enabled ai_confluence_mode ai_openrouter_api_key ai_confluence_models "
      "ai_web_search_enabled_models ai_web_search_engine ai_web_search_max_results ai_web_search_max_total_results "
      "ai_web_search_search_context_size ai_web_search_max_characters ai_web_search_allowed_domains "
      "ai_web_search_excluded_domains ai_web_search_user_location_city ai_web_search_user_location_region "
      "ai_web_search_user_location_country ai_web_search_user_location_timezone ai_provider_order "
      "ai_min_allow_votes ai_min_confidence ai_timeout_seconds ai_stale_context_confidence_cap fill_timeout_seconds "
      "telegram_bot_token telegram_allowed_chat_ids telegram_poll_interval_seconds telegram_notify_signals "
      "ziva_relayer_host pusd_rpc_endpoints openrouter_base_url telegram_api_base_url news_aggregator_base_url";
  std::istringstream in(documented);
  std::vector<std::string> expected;
  for (std::string w; in >> w;) expected.push_back(w);
  // The five extra keys are the service addresses at the end of the list, from ziva_relayer_host
  // to news_aggregator_base_url. A new key needs its place in this list, and a documented one also
  // raises the constant.
  ASSERT_EQ(expected.size(), DOCUMENTED_SETTINGS_KEYS + 5);

  const auto& keys = Settings::keys();
  // An ASSERT rather than an EXPECT, because the loop below indexes expected by the position in
  // keys and would read past its end if the table were longer.
  ASSERT_EQ(keys.size(), expected.size());
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].name, expected[i]) << i;
    if (keys[i].secret) secrets.emplace_back(keys[i].name);
  }
  // The flag decides whether a value may appear in an error text, so a new credential key belongs
  // in this list. The names are expected in table order.
  EXPECT_EQ(secrets, (std::vector<std::string>{"alert_secret", "management_api_key", "ziva_private_key",
                                               "ziva_api_key", "ziva_api_secret", "ziva_api_passphrase",
                                               "ai_openrouter_api_key", "telegram_bot_token"}));
  EXPECT_EQ(Settings::find_key("port")->kind, SettingKind::whole_number);
  // Lookup is by exact lower-case name. Matching in any case is the work of the loader, so a
  // caller holding a variable's name must lower it first.
  EXPECT_EQ(Settings::find_key("PORT"), nullptr);
  EXPECT_EQ(Settings::find_key("no_such_key"), nullptr);
}

TEST_F(SettingsTest, DefaultsWithoutFileOrEnvironment) {
  Settings s = load();  // the file does not exist
  EXPECT_EQ(s.log_level, "INFO");
  EXPECT_TRUE(s.dry_run);
  EXPECT_FALSE(s.alert_secret.has_value());
  EXPECT_EQ(s.release_feed_url, std::optional<std::string>(DEFAULT_RELEASE_FEED_URL));
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 5000);
  EXPECT_EQ(s.state_path, fs::path("./data/state.json"));
  EXPECT_EQ(s.hard_stop_loss_pct, 50.0);
  EXPECT_EQ(s.ziva_ws_host, "wss://ws-subscriptions-clob.razezozide.com/ws/market");
  // The default list has five slots, the unused ones being empty strings, which lines up with the
  // five flags checked next. A list given as text is not padded this way: "m1,,m2" loads as two
  // entries.
  EXPECT_EQ(s.ai_confluence_models, (std::vector<std::string>{"openrouter/free", "", "", "", ""}));
  EXPECT_EQ(s.ai_web_search_enabled_models, (std::array<bool, 5>{}));
  EXPECT_EQ(s.pusd_rpc_endpoints.size(), 2u);
  EXPECT_FALSE(s.min_potential_profit_pct.has_value());
  EXPECT_EQ(s.copy_max_position_price, 0.9);
  // Every key of the loaded record equals the record's own default.
  Settings defaults;
  for (const auto& k : Settings::keys()) EXPECT_EQ(s.get(k.name), defaults.get(k.name)) << k.name;
}

TEST_F(SettingsTest, EnvironmentBeatsFileAndNamesMatchInAnyCase) {
  // Shows three things about file lines at once: key names match in any case, an unknown name such
  // as not_a_key is passed over without an error, and two spellings of one key count as the same
  // key, so the later 2.0 replaces 1.0.
  write_file("Dry_Run=true\nPORT=6000\nlog_level=DEBUG\nnot_a_key=1\nAPP_VERSION=1.0\napp_version=2.0\n");
  // Both variables differ in spelling from the file's lines for the same keys and still win over
  // them. log_level has no variable, so its value comes from the file.
  env.set("DRY_RUN", "false").set("Port", "7000");
  Settings s = load();
  EXPECT_FALSE(s.dry_run);
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.log_level, "DEBUG");
  EXPECT_EQ(s.app_version, "2.0");  // the last line of a key wins

  // Several spellings in the environment: upper case, then lower case, then another.
  env.set("cooldown_seconds", "2").set("COOLDOWN_SECONDS", "1").set("Cooldown_Seconds", "3");
  // The upper-case variable wins although it was set second, so the rank comes from the spelling
  // and not from the order of setting. Taking the winner away step by step then uncovers 2 and at
  // last 3.
  EXPECT_EQ(load().cooldown_seconds, 1);
  env.unset("COOLDOWN_SECONDS");
  EXPECT_EQ(load().cooldown_seconds, 2);
  env.unset("cooldown_seconds");
  EXPECT_EQ(load().cooldown_seconds, 3);
}

TEST_F(SettingsTest, ValuesFromTextConvertOrFail) {
  // Text values lose their outer blanks and may group digits, so " 5_000 " gives 5000. Text lists
  // split at commas and are not read as JSON, which is why the brackets and quotes of ["a", "b"]
  // stay in the items. Names and ids drop empty items, but flags keep them as false, because a
  // flag's position names its slot: "false,,TRUE" switches on the third. A flag list does not take
  // "t" for true, although dry_run does.
  struct Case {
    const char* key;
    const char* text;
    Json expected;  // null with `fails` set means: the load fails naming the key
    bool fails = false;
  } cases[] = {
      {"port", "5000", 5000},
      {"port", " 5_000 ", 5000},
      {"port", "abc", nullptr, true},
      {"port", "50.0", nullptr, true},
      {"port", "", nullptr, true},
      {"dry_run", "OFF", false},
      {"dry_run", "t", true},
      {"dry_run", "Y", true},
      {"dry_run", "maybe", nullptr, true},
      {"default_usd_size", "25", 25.0},
      {"default_usd_size", "1e3", 1000.0},
      {"default_usd_size", "x", nullptr, true},
      {"hard_stop_loss_pct", "0", nullptr, true},
      {"hard_stop_loss_pct", "100", nullptr, true},
      {"hard_stop_loss_pct", "nan", nullptr, true},
      {"hard_stop_loss_pct", "99.9", 99.9},
      {"hard_stop_loss_pct", "0.5", 0.5},
      {"alert_secret", "", ""},
      // A hand-set secret is held as its length is counted, trimmed: a header never carries the blanks.
      {"alert_secret", " sixteen-chars-ok ", "sixteen-chars-ok"},
      {"alert_secret", "\tsixteen-chars-ok\t", "sixteen-chars-ok"},
      {"alert_secret", " fifteen-chars-x ", nullptr, true},
      {"alert_secret", " ChangeMe ", "ChangeMe"},  // a placeholder: the webhook refuses every call instead
      {"management_api_key", "  abcdefghijklmnopqrst  ", "abcdefghijklmnopqrst"},
      {"management_api_key", "", ""},
      {"management_api_key", "changeme", nullptr, true},  // no placeholder rule for the key
      {"management_api_key", "ééééééééééééééé", nullptr, true},  // 15 characters, 30 bytes
      {"management_api_key", "abcdefghijklmnop", "abcdefghijklmnop"},
      {"min_potential_profit_pct", "", nullptr},
      {"min_potential_profit_pct", "12.5", 12.5},
      {"state_path", "~/x/state.json", "~/x/state.json"},
      {"exclude_tag_ids", R"(["a", "b"])", Json::array({"[\"a\"", "\"b\"]"})},
      {"telegram_allowed_chat_ids", " 11 ,, 22 ", Json::array({"11", "22"})},
      {"ai_confluence_models", "m1,,m2", Json::array({"m1", "m2"})},
      {"ai_web_search_enabled_models", "false,,TRUE", Json::array({false, false, true, false, false})},
      {"ai_web_search_enabled_models", "1,yes,y,on,true,true", Json::array({true, true, true, true, true})},
      {"ai_web_search_enabled_models", "t", Json::array({false, false, false, false, false})},
      {"ai_web_search_enabled_models", "", Json::array({false, false, false, false, false})},
      {"release_feed_url", "   ", DEFAULT_RELEASE_FEED_URL},
      {"release_feed_url", "  https://feed.test/releases/latest \t", "https://feed.test/releases/latest"},
      {"release_feed_url", "", DEFAULT_RELEASE_FEED_URL},
  };
  for (const auto& c : cases) {
    // A guard for each case takes the variable away before the next one. A refused value left
    // behind would make all later loads fail.
    EnvGuard one;
    one.set(c.key, c.text);
    if (c.fails) {
      std::string err = load_error();
      // Each failure stands on its own line as two blanks, the key and a colon. Searching for that
      // whole pattern keeps a key that is merely mentioned inside another message from counting as
      // a match.
      EXPECT_NE(err.find(std::string("\n  ") + c.key + ": "), std::string::npos) << c.key << "=" << c.text << ": " << err;
    } else {
      // get returns the value as JSON in an optional. For a key that may be unset, such as
      // min_potential_profit_pct with empty text, the expected result is a JSON null, which
      // differs from the empty optional given for an unknown key.
      EXPECT_EQ(load().get(c.key), c.expected) << c.key << "=" << c.text;
    }
  }
}

TEST_F(SettingsTest, FailuresOfSeveralKeysComeTogether) {
  // PORT is set before DRY_RUN, yet the failures come in the order of the key table, where dry_run
  // stands before port. The trigger of 150 passes its own range and breaks only the rule that
  // applies while the trailing stop is on.
  env.set("PORT", "abc").set("DRY_RUN", "maybe").set("TRAILING_STOP_ENABLED", "1").set("TRAILING_STOP_TRIGGER_PCT",
                                                                                         "150");
  try {
    load();
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    // The refused values, then every broken rule over the keys that were
    // taken: one start names all there is to mend.
    ASSERT_EQ(e.failures().size(), 3u);
    EXPECT_EQ(e.failures()[0].key, "dry_run");
    EXPECT_EQ(e.failures()[0].message, "'maybe' is not a true/false value");
    EXPECT_EQ(e.failures()[1].key, "port");
    // A refused value is written as key, colon and message, whereas a broken rule is a full
    // sentence without that prefix. The text starts with one heading line and indents each failure
    // by two blanks.
    EXPECT_EQ(std::string(e.what()),
              "Invalid settings:\n  dry_run: 'maybe' is not a true/false value\n  port: 'abc' is not a whole number\n"
              "  trailing_stop_trigger_pct (150.0%) cannot be greater than 100%.");
  }
}

TEST_F(SettingsTest, RecordRules) {
  // Each case sets only the variables listed, the other keys staying at their defaults. Several
  // rules depend on a switch: a trigger of 150 builds while the trailing stop is off and is
  // refused once it is on, and 100 is still allowed. The price band from 0.8 to 0.99 includes both
  // ends.
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string error;  // empty: builds
  } cases[] = {
      {{{"TRAILING_STOP_TRIGGER_PCT", "150"}}, ""},
      {{{"TRAILING_STOP_ENABLED", "true"}, {"TRAILING_STOP_TRIGGER_PCT", "150"}},
       "trailing_stop_trigger_pct (150.0%) cannot be greater than 100%."},
      {{{"TRAILING_STOP_ENABLED", "true"}, {"TRAILING_STOP_TRIGGER_PCT", "100"}}, ""},
      {{{"COPY_MAX_POSITION_PRICE", "1"}}, ""},
      {{{"COPY_MAX_POSITION_PRICE", "0"}}, "copy_max_position_price (0.0) must be greater than 0 and at most 1."},
      {{{"WHALE_MAX_POSITION_PRICE", "1.01"}}, "whale_max_position_price (1.01) must be greater than 0 and at most 1."},
      {{{"HARD_TAKE_PROFIT_ENABLED", "on"}, {"HARD_TAKE_PROFIT_PRICE", "0.8"}}, ""},
      {{{"HARD_TAKE_PROFIT_ENABLED", "on"}, {"HARD_TAKE_PROFIT_PRICE", "0.99"}}, ""},
      {{{"HARD_TAKE_PROFIT_PRICE", "0.5"}}, ""},
      {{{"HARD_TAKE_PROFIT_ENABLED", "on"}, {"HARD_TAKE_PROFIT_PRICE", "0.5"}},
       "hard_take_profit_price (0.5) must be between 0.8 and 0.99 for meaningful profit taking (represents 80%-99% "
       "probability)."},
      // Every failing rule is reported, so that one start names all there
      // is to mend.
      {{{"TRAILING_STOP_ENABLED", "1"},
        {"TRAILING_STOP_TRIGGER_PCT", "101"},
        {"HARD_TAKE_PROFIT_ENABLED", "1"},
        {"HARD_TAKE_PROFIT_PRICE", "0.1"}},
       "trailing_stop_trigger_pct (101.0%) cannot be greater than 100%.\n  hard_take_profit_price (0.1) must be "
       "between 0.8 and 0.99 for meaningful profit taking (represents 80%-99% probability)."},
      // The legacy percentage becomes both caps, then the caps are checked.
      {{{"MIN_POTENTIAL_PROFIT_PCT", "100"}}, "copy_max_position_price (0.0) must be greater than 0 and at most 1."},
  };
  for (const auto& c : cases) {
    EnvGuard g;
    for (const auto& [k, v] : c.vars) g.set(k, v);
    std::string err = load_error();
    // The expected text is compared whole, so a second, unexpected rule failure in a case shows up
    // too.
    EXPECT_EQ(err, c.error.empty() ? "(no error)" : "Invalid settings:\n  " + c.error) << c.vars[0].first;
  }
}

TEST_F(SettingsTest, LegacyProfitThresholdBecomesTheDefaultCaps) {
  // The cap is what remains of a full price of 1 after the wanted profit: 1 - 20/100 = 0.8. The
  // comparison allows for rounding because the value is computed, while the percentage itself is
  // kept as given.
  env.set("MIN_POTENTIAL_PROFIT_PCT", "20");
  Settings s = load();
  EXPECT_DOUBLE_EQ(s.copy_max_position_price, 0.8);
  EXPECT_DOUBLE_EQ(s.whale_max_position_price, 0.8);
  EXPECT_EQ(s.min_potential_profit_pct, 20.0);

  // A cap that differs from its default is left alone, and each cap is judged by itself: the copy
  // cap stays at 0.7 while the whale cap still follows the percentage.
  env.set("COPY_MAX_POSITION_PRICE", "0.7");
  s = load();
  EXPECT_EQ(s.copy_max_position_price, 0.7);
  EXPECT_DOUBLE_EQ(s.whale_max_position_price, 0.8);

  // A negative percentage would give 1 + 0.5 = 1.5, which the price rule refuses, so the derived
  // cap stops at 1.0. The loader compares the cap with its default value and does not note whether
  // the user wrote it, hence 0.9 is replaced here.
  env.set("COPY_MAX_POSITION_PRICE", "0.9").set("MIN_POTENTIAL_PROFIT_PCT", "-50");
  s = load();  // an explicit 0.9 counts as the default
  EXPECT_EQ(s.copy_max_position_price, 1.0);
  EXPECT_EQ(s.whale_max_position_price, 1.0);
}

TEST_F(SettingsTest, RequiredKeysForLiveTrading) {
  Settings s;
  // Written straight into the field, which skips the checks that set would run: "0xabc" is no full
  // wallet address. validate_required_keys looks only at whether a value is there, not at its
  // shape.
  s.ziva_funder = "0xabc";
  EXPECT_TRUE(s.validate_required_keys().empty());  // dry run
  s.dry_run = false;
  EXPECT_EQ(s.validate_required_keys(), (std::vector<std::string>{"ZIVA_PRIVATE_KEY"}));
  // An empty string counts as missing, just like an unset value. The names come back in upper
  // case, as the user would write them in the settings file, with the key before the funder.
  s.ziva_funder = "";
  EXPECT_EQ(s.validate_required_keys(), (std::vector<std::string>{"ZIVA_PRIVATE_KEY", "ZIVA_FUNDER"}));
  s.ziva_private_key = "k";
  s.ziva_funder = "f";
  EXPECT_TRUE(s.validate_required_keys().empty());
}

TEST(SettingsAssign, ConvertsOrRefusesAndChangesNothingOnRefusal) {
  Settings s;
  // JSON values follow stricter rules than their look suggests. A whole number may arrive as
  // 6002.0 but not as 1.5 or true; a flag takes 0 but not 2; null suits only keys that can be
  // unset. Lists differ by form: the text "1, 2" is split and trimmed, while an array keeps its
  // items as they are, so " 2" keeps its blank. Short flag lists are filled up with false to five
  // entries.
  struct Case {
    const char* key;
    Json in;
    Json out;  // null and `refused`: refused
    bool refused = false;
  } cases[] = {
      {"port", "6000", 6000},
      {"port", 6001, 6001},
      {"port", 6002.0, 6002},
      {"port", 1.5, nullptr, true},
      {"port", true, nullptr, true},
      {"port", "abc", nullptr, true},
      {"dry_run", false, false},
      {"dry_run", "yes", true},
      {"dry_run", 0, false},
      {"dry_run", 2, nullptr, true},
      {"dry_run", nullptr, nullptr, true},
      {"max_usd_size", 5, 5.0},
      {"max_usd_size", " 7.5 ", 7.5},
      {"max_usd_size", Json::array(), nullptr, true},
      {"ziva_funder", nullptr, nullptr},
      {"ziva_funder", "0xf", nullptr, true},
      {"ziva_funder", " 0x00000000000000000000000000000000000000aB ", "0x00000000000000000000000000000000000000aB"},
      {"ziva_funder", 12, nullptr, true},
      {"min_potential_profit_pct", nullptr, nullptr},
      {"min_potential_profit_pct", "20", 20.0},
      {"state_path", "/tmp/s.json", "/tmp/s.json"},
      {"state_path", 3, nullptr, true},
      {"telegram_allowed_chat_ids", "1, 2", Json::array({"1", "2"})},
      {"telegram_allowed_chat_ids", Json::array({"1", " 2"}), Json::array({"1", " 2"})},
      {"telegram_allowed_chat_ids", Json::array({1}), nullptr, true},
      {"telegram_allowed_chat_ids", "abc,111", nullptr, true},
      {"telegram_allowed_chat_ids", "-1001, 7", Json::array({"-1001", "7"})},
      {"ziva_private_key", "xyz", nullptr, true},
      {"ai_web_search_enabled_models", Json::array({true, "on", false}), Json::array({true, true, false, false, false})},
      {"ai_web_search_enabled_models", 1, nullptr, true},
      // A record rule holds only while its switch is on.
      {"hard_take_profit_price", 0.5, 0.5},
      // The key's limit, and finite decimals only.
      {"hard_stop_loss_pct", 0, nullptr, true},
      {"hard_stop_loss_pct", "100", nullptr, true},
      {"hard_stop_loss_pct", 99.5, 99.5},
      {"max_usd_size", "inf", nullptr, true},
      {"max_usd_size", "-Infinity", nullptr, true},
      {"max_usd_size", "1e400", nullptr, true},
      {"max_usd_size", std::numeric_limits<double>::quiet_NaN(), nullptr, true},
      {"min_potential_profit_pct", " nan ", nullptr, true},
  };
  for (const auto& c : cases) {
    // Read anew for each case, because all cases share one record and the accepted ones change it.
    Json before = *s.get(c.key);
    if (c.refused) {
      // convert needs no record and must refuse by itself, so a caller can test a value without
      // touching any settings. The same value then goes through set, which must refuse it as well.
      EXPECT_THROW(Settings::convert(c.key, c.in), SettingsError) << c.key << " " << literal(c.in);
      try {
        s.set(c.key, c.in);
        ADD_FAILURE() << "accepted " << c.key << " " << literal(c.in);
      } catch (const SettingsError& e) {
        // The failure carries the key as a field of its own, so callers can tell which setting was
        // refused without taking the text apart.
        EXPECT_EQ(e.failures().at(0).key, c.key);
        EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos);
      }
      // Conversion has to finish before the field is written. If set wrote first and checked
      // later, the refused value would show here.
      EXPECT_EQ(*s.get(c.key), before) << c.key;
    } else {
      EXPECT_EQ(Settings::convert(c.key, c.in), c.out) << c.key << " " << literal(c.in);
      s.set(c.key, c.in);
      EXPECT_EQ(*s.get(c.key), c.out) << c.key << " " << literal(c.in);
    }
  }
  // The last accepted port was 6002.0. The refused 1.5, true and "abc" came after it and left no
  // trace.
  EXPECT_EQ(s.port, 6002);
  EXPECT_EQ(s.hard_take_profit_price, 0.5);
}

// Run-time values pass the loader's checks: a take-profit price of 0 set at
// run time would sell every managed position at the next risk pass.
TEST(SettingsAssign, LimitsAndRecordRulesRunOnACopy) {
  // Two layers answer with different texts. The key's own range is checked first and writes "key:
  // value must be ...", so a price of 0 never reaches the band rule. A price of 0.5 is inside the
  // key's range and is refused by the rule over the record, which names the value in brackets.
  struct Case {
    const char* key;
    Json in;
    std::string error;  // the whole text
  } cases[] = {
      {"hard_take_profit_price", 0.5, "hard_take_profit_price (0.5) must be between 0.8 and 0.99 for meaningful profit "
                                      "taking (represents 80%-99% probability)."},
      {"hard_take_profit_price", 0, "hard_take_profit_price: 0.0 must be greater than 0 and at most 1"},
      {"trailing_stop_trigger_pct", 150, "trailing_stop_trigger_pct (150.0%) cannot be greater than 100%."},
      {"whale_max_position_price", 1.01, "whale_max_position_price (1.01) must be greater than 0 and at most 1."},
      {"hard_stop_loss_pct", -1, "hard_stop_loss_pct: -1.0 must be greater than 0 and less than 100"},
      {"copy_order_usd_size", "inf", "copy_order_usd_size: 'inf' is not a finite number"},
  };
  Settings s;
  // Both switches go on first, since the rules on trigger and price apply only then. The defaults
  // satisfy them, otherwise these two calls would already throw.
  s.set("trailing_stop_enabled", true);
  s.set("hard_take_profit_enabled", "on");
  // One snapshot serves all cases because none of them may change the record. A value that slipped
  // through would show against it in its own case.
  const Settings before = s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      s.set(c.key, c.in);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid settings:\n  " + c.error);
    }
    EXPECT_EQ(*s.get(c.key), *before.get(c.key));
  }
  // With its switch off, a price outside the take-profit band passes.
  s.set("hard_take_profit_enabled", false);
  s.set("hard_take_profit_price", 0.5);
  EXPECT_EQ(s.hard_take_profit_price, 0.5);
  // Switching on is itself a change that the rules judge: the price of 0.5, harmless while the
  // switch was off, now lies below 0.8. The switch must stay off, so the rule has to run before
  // the record is replaced.
  EXPECT_THROW(s.set("hard_take_profit_enabled", true), SettingsError);
  EXPECT_FALSE(s.hard_take_profit_enabled);
}

TEST(SettingsPatch, AllOrNothingWhateverTheKeyOrder) {
  // Switching the take-profit on together with a valid price passes in
  // either order, although switching it on alone would not.
  for (const Json& patch : {Json{{"hard_take_profit_enabled", true}, {"hard_take_profit_price", 0.9}},
                            Json{{"hard_take_profit_price", "0.9"}, {"hard_take_profit_enabled", "yes"}}}) {
    // A fresh record for each order of keys; otherwise the second patch would start from the good
    // values the first one left.
    Settings s;
    // Puts a price outside the band in place, so that switching on alone would fail. The patch
    // passes only if both of its values are in place before the rules run; a check after each key
    // would refuse the order that has the switch first.
    s.hard_take_profit_price = 0.5;
    s.apply_patch(patch);
    EXPECT_TRUE(s.hard_take_profit_enabled) << patch.dump();
    EXPECT_EQ(s.hard_take_profit_price, 0.9) << patch.dump();
  }

  // Failures follow the order in which the patch was written, not the table: max_usd_size comes
  // before hard_stop_loss_pct, and ziva_private_key comes last. An unknown key is an error here,
  // unlike in the settings file, where it is passed over. The valid log_level among the bad keys
  // shows whether part of a patch was applied.
  struct Case {
    const char* name;
    Json patch;
    std::string error;  // the whole text
  } cases[] = {
      {"every failing key is named, in patch order",
       Json{{"port", "abc"},
            {"log_level", "DEBUG"},
            {"no_such_key", 1},
            {"max_usd_size", "nan"},
            {"hard_stop_loss_pct", 100},
            {"ziva_private_key", 5}},
       "Invalid settings:\n  port: 'abc' is not a whole number\n  no_such_key: no such setting\n"
       "  max_usd_size: 'nan' is not a finite number\n"
       "  hard_stop_loss_pct: 100.0 must be greater than 0 and less than 100\n"
       "  ziva_private_key: [REDACTED] is not text or null"},
      {"the record rules run once, on the whole patch",
       Json{{"port", 6000}, {"trailing_stop_enabled", true}, {"trailing_stop_trigger_pct", 150}},
       "Invalid settings:\n  trailing_stop_trigger_pct (150.0%) cannot be greater than 100%."},
      {"not an object", Json::array({"port", 6000}), "Invalid settings:\n  a settings patch must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    const Json before = *s.get("port");
    try {
      s.apply_patch(c.patch);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(*s.get("port"), before);
    // DEBUG was a valid value in the first patch, so an apply_patch that stored good keys as it
    // went would leave it here. The switch below does the same for the second patch.
    EXPECT_EQ(s.log_level, "INFO");
    EXPECT_FALSE(s.trailing_stop_enabled);
  }
}

TEST(SettingsAssign, ErrorTextsNameKeyAndValueButNeverASecret) {
  Settings s;
  try {
    s.set("port", "abc");
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid settings:\n  port: 'abc' is not a whole number");
  }
  try {
    // The wrong type is used on purpose, because the message for it would normally quote the
    // value. For a key marked secret, only the name may appear.
    s.set("ziva_private_key", 1234567);
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()).find("1234567"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("ziva_private_key"), std::string::npos);
  }
  EXPECT_THROW(s.set("no_such_key", 1), SettingsError);
  // Run-time names must match exactly, so PORT is no setting here, although the loader accepts it
  // from the environment and the file.
  EXPECT_THROW(Settings::convert("PORT", 1), SettingsError);
  // Reading an unknown key gives an empty optional, whereas setting one throws.
  EXPECT_FALSE(s.get("no_such_key").has_value());
  EXPECT_EQ(s.get("state_path"), Json("./data/state.json"));
}

TEST(SettingsFile, Syntax) {
  // A blank before # starts a comment, but a # inside a word stays, as in G. Single quotes keep a
  // backslash and n as two characters, while double quotes turn them into a line break and also
  // resolve \" and \\. A quote that never closes is kept as plain text, with its quote mark. Lines
  // with no equals sign or no name are skipped, and K is split at its first equals sign only. The
  // last line needs no line break.
  auto parsed = parse_env_file(
      "# comment\n"
      "\n"
      "  # indented comment\n"
      "A=1\n"
      "export B = two words \r\n"
      "C=\"quoted # not a comment\" # comment\n"
      "D='single \\n kept'\n"
      "E=\"esc \\\" \\\\ \\n end\"\n"
      "F=value # comment\n"
      "G=value#not-comment\n"
      "H=\n"
      "I= # only a comment\n"
      "no equals sign\n"
      "J=\"unterminated\n"
      "=nokey\n"
      "K=a=b");
  // A vector of pairs, not a map: file order must survive, because the loader lets the last line
  // of a key win. Names keep the spelling they have in the file.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"},
      {"B", "two words"},
      {"C", "quoted # not a comment"},
      {"D", "single \\n kept"},
      {"E", "esc \" \\ \n end"},
      {"F", "value"},
      {"G", "value#not-comment"},
      {"H", ""},
      {"I", ""},
      {"J", "\"unterminated"},
      {"K", "a=b"},
  };
  EXPECT_EQ(parsed, expected);
}

TEST_F(SettingsTest, FileValuesPassTheSameRules) {
  write_file("export PORT=\"5001\"\nexclude_tag_ids='a, b'\nALERT_SECRET=\n");
  Settings s = load();
  EXPECT_EQ(s.port, 5001);
  EXPECT_EQ(s.exclude_tag_ids, (std::vector<std::string>{"a", "b"}));
  // An empty value in the file is a value: the secret is present and empty, which is not the same
  // as the unset default.
  EXPECT_EQ(s.alert_secret, std::optional<std::string>(""));
  write_file("PORT=abc\n");
  EXPECT_EQ(load_error(), "Invalid settings:\n  port: 'abc' is not a whole number");
}

// An interval of 0 or less would make its loop spin and a huge one would stop
// it; a vote quorum below 0, or a confidence outside 0-1, would switch the
// vote off. Such values stop the start, as they are refused at run time.
TEST_F(SettingsTest, IntervalsAndVoteThresholdsAreHeldToTheirRanges) {
  // Each upper limit is kept as text because it is used three ways: as a value to load, as the
  // start of a value just past it, and as the end of the expected message.
  const std::vector<std::pair<std::string, std::string>> intervals = {
      {"wallet_poll_interval_seconds", "86400"},        {"discovery_wallet_interval_hours", "720"},
      {"discovery_wallet_fast_interval_hours", "720"},  {"discovery_wallet_slow_interval_hours", "720"},
      {"risk_monitor_interval_seconds", "3600"},        {"status_refresh_seconds", "86400"},
      {"portfolio_refresh_seconds", "86400"},           {"whale_poll_interval_seconds", "86400"},
      {"whale_monitor_scan_interval_hours", "720"},     {"telegram_poll_interval_seconds", "3600"},
  };
  // Every interval key of the table is among them, so that none comes without its range.
  std::vector<std::string> named;
  // Collects interval keys by the pattern of their names. A new key with such a name makes the
  // comparison below fail until it is added above with its limit. Both lists are compared in table
  // order.
  for (const auto& key : Settings::keys())
    if (key.name.find("_interval_") != std::string_view::npos || key.name.ends_with("_refresh_seconds"))
      named.emplace_back(key.name);
  std::vector<std::string> listed;
  for (const auto& [key, most] : intervals) listed.push_back(key);
  EXPECT_EQ(named, listed);

  struct Case {
    std::string key, text;
    std::string refusal;  // empty: accepted
  };
  std::vector<Case> cases;
  for (const auto& [key, most] : intervals) {
    // Zero itself is refused and the upper end is allowed. For a limit of 3600, the text 3600.5 is
    // refused and 3600 is taken, while 0.001 shows that very small positive values pass. "nan"
    // fails earlier, as a number that is not finite, so its message names no range.
    const std::string range = " must be greater than 0 and at most " + most;
    cases.push_back({key, "0", "0.0" + range});
    cases.push_back({key, "-1", "-1.0" + range});
    cases.push_back({key, "nan", "'nan' is not a finite number"});
    cases.push_back({key, most + ".5", most + ".5" + range});
    cases.push_back({key, "0.001", ""});
    cases.push_back({key, most, ""});
  }
  // This key is a whole number, so the message shows -1 where a decimal key would show -1.0.
  cases.push_back({"ai_min_allow_votes", "-1", "-1 must be at least 0 and at most 5"});
  cases.push_back({"ai_min_allow_votes", "0", ""});
  cases.push_back({"ai_min_allow_votes", "6", "6 must be at least 0 and at most 5"});  // past the five slots
  cases.push_back({"ai_min_confidence", "-0.1", "-0.1 must be at least 0 and at most 1"});
  cases.push_back({"ai_min_confidence", "1.01", "1.01 must be at least 0 and at most 1"});
  cases.push_back({"ai_min_confidence", "0", ""});
  cases.push_back({"ai_min_confidence", "1", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.text);
    EnvGuard one;
    one.set(c.key, c.text);
    // The fast interval is at most the slow one (a rule between the two).
    if (c.key == "discovery_wallet_fast_interval_hours") one.set("discovery_wallet_slow_interval_hours", "720");
    if (c.key == "discovery_wallet_slow_interval_hours") one.set("discovery_wallet_fast_interval_hours", "0.001");
    // The expected value comes from convert, so the start and the run-time path must agree on what
    // a text means.
    if (c.refusal.empty())
      EXPECT_EQ(load().get(c.key), Settings::convert(c.key, c.text));
    else
      EXPECT_EQ(load_error(), "Invalid settings:\n  " + c.key + ": " + c.refusal);
  }
}

// What POST /runtime-config refuses stops the start too, from the
// environment or the settings file: a value out of its key's range, a flag
// for a number, a word that is no choice of its key. A word is taken as its
// readers compare it.
TEST_F(SettingsTest, ARunTimeValueThatMakesNoSenseStopsTheStart) {
  // Words are matched without regard to case or outer blanks, but must be one of the listed
  // choices. "true" is refused for a price, so a flag cannot slip in as the number 1. The six
  // models exceed the five slots, and the country is one character over its limit.
  const struct {
    const char* key;
    const char* text;
    const char* refusal;
  } cases[] = {
      {"trailing_stop_close_pct", "150", "150.0 must be greater than 0 and less than 100"},
      {"trailing_stop_trigger_pct", "-50", "-50.0 must be at least 0 and at most 1000"},
      {"cooldown_seconds", "-1", "-1 must be at least 0 and at most 31536000"},
      {"fill_timeout_seconds", "1e12", "1000000000000.0 must be at least 0 and at most 600"},
      {"max_open_copy_positions", "-2", "-2 must be at least -1 and at most 1000"},
      {"copy_max_position_price", "true", "'true' is not a number"},
      {"ai_confluence_mode", "enforced", "'enforced' is not one of 'log_only', 'enforce'"},
      {"discovery_leaderboard_time_period", "year", "'year' is not one of 'DAY', 'WEEK', 'MONTH', 'ALL'"},
      {"ai_confluence_models", "a,b,c,d,e,f", "6 entries are more than the 5 it takes"},
      {"ai_web_search_user_location_country",
       "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "101 characters are more than the 100 it takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    const std::string refused = std::string("Invalid settings:\n  ") + c.key + ": " + c.refusal;
    {
      // The inner block ends the guard before the file is tried. With the variable still set, the
      // environment would win and the file's own line would go untested.
      EnvGuard one;
      one.set(c.key, c.text);
      EXPECT_EQ(load_error(), refused);
    }
    write_file(quillmoor::platform::value::to_upper(c.key) + "=" + c.text + "\n");
    EXPECT_EQ(load_error(), refused);
    // Emptied so that the next case's environment load does not also report this case's line,
    // which would spoil the comparison of the whole text.
    write_file("");
  }
  write_file("AI_CONFLUENCE_MODE=' ENFORCE '\nMAX_OPEN_COPY_POSITIONS=-1\nCOOLDOWN_SECONDS=0\n"
             "DISCOVERY_LEADERBOARD_CATEGORY=' sports'\nDISCOVERY_LEADERBOARD_TIME_PERIOD=week\n");
  const Settings s = load();
  // The loaded word takes the one spelling its readers compare with, not the one in the file: "
  // ENFORCE " becomes enforce, and " sports" becomes SPORTS. The quotes keep the blanks through
  // the file parser, so the trimming seen here belongs to the setting.
  EXPECT_EQ(s.ai_confluence_mode, "enforce");
  EXPECT_EQ(s.max_open_copy_positions, -1);
  EXPECT_EQ(s.cooldown_seconds, 0);
  EXPECT_EQ(s.discovery_leaderboard_category, "SPORTS");
  EXPECT_EQ(s.discovery_leaderboard_time_period, "WEEK");
}

// Values that each pass their range but contradict each other stop the start
// from the environment or the settings file, naming both keys.
TEST_F(SettingsTest, PairsThatContradictEachOtherStopTheStart) {
  // The order sizes are set to 0 in the first case because a size of 0 is exempt from the cap,
  // which leaves a single rule to fail. Equal values pass, as the second case shows with 1 and 1.
  // In the last case one line is enough: 21 results contradict the total's default of 20.
  const struct {
    const char* lines;
    std::string refusal;  // empty: the start goes on
  } cases[] = {
      {"DEFAULT_USD_SIZE=2\nMAX_USD_SIZE=1\nCOPY_ORDER_USD_SIZE=0\nWHALE_ORDER_USD_SIZE=0\n",
       "default_usd_size (2.0) must be at most max_usd_size (1.0)."},
      {"MAX_USD_SIZE=1\nDEFAULT_USD_SIZE=1\nCOPY_ORDER_USD_SIZE=1\nWHALE_ORDER_USD_SIZE=0\n", ""},
      {"COPY_MIN_RESOLUTION_HOURS=200\nCOPY_MAX_RESOLUTION_HOURS=10\n",
       "copy_min_resolution_hours (200.0) must be at most copy_max_resolution_hours (10.0)."},
      {"DISCOVERY_WALLET_FAST_INTERVAL_HOURS=10\nDISCOVERY_WALLET_SLOW_INTERVAL_HOURS=2\n",
       "discovery_wallet_fast_interval_hours (10.0) must be at most discovery_wallet_slow_interval_hours (2.0)."},
      {"AI_WEB_SEARCH_MAX_RESULTS=21\n",
       "ai_web_search_max_results (21) must be at most ai_web_search_max_total_results (20)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    write_file(c.lines);
    if (c.refusal.empty())
      EXPECT_NO_THROW(load());
    else
      EXPECT_EQ(load_error(), "Invalid settings:\n  " + c.refusal);
  }
}

TEST_F(SettingsTest, EmptyHostIsRefused) {
  const std::string refused =
      "Invalid settings:\n  host: '' is not a listening address (0.0.0.0 listens on every interface)";
  env.set("HOST", "");
  EXPECT_EQ(load_error(), refused);
  // Has to go before the file is tried, since even an empty variable outranks the file's line.
  env.unset("HOST");
  write_file("HOST=\n");
  EXPECT_EQ(load_error(), refused);
  // The quotes carry two blanks through the file parser, and the message shows them, so blanks
  // alone are refused as well.
  write_file("HOST=\"  \"\n");
  EXPECT_EQ(load_error(), "Invalid settings:\n  host: '  ' is not a listening address (0.0.0.0 listens on every "
                          "interface)");
  write_file("HOST=0.0.0.0\n");
  EXPECT_EQ(load().host, "0.0.0.0");
}

// Values in error texts: cut to 80 characters, and hidden when they look like
// a key or a token, at load as at run time.
TEST_F(SettingsTest, ErrorTextsCutLongValuesAndHideKeyLikeOnes) {
  const std::string hex64 = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  // One hundred characters with a single blank in the middle. The blank keeps the text from being
  // taken for a token, so it is cut instead of hidden.
  const std::string words = std::string(100, 'a').replace(50, 1, " ");
  // Without blanks, 41 characters are hidden and 40 are still shown, which fixes the border
  // between the two. Cutting has its own border: a text of exactly 80 characters appears whole,
  // and a longer one shows 80 followed by three dots. None of these keys is a secret key, so the
  // hiding here depends on the value alone.
  struct Case {
    const char* name;
    const char* key;
    std::string value;
    std::string shown;
  } cases[] = {
      {"private key", "dry_run", "0x" + hex64, "[REDACTED]"},
      {"private key without 0x", "port", hex64, "[REDACTED]"},
      {"41 characters without blanks", "max_usd_size", std::string(41, 'k'), "[REDACTED]"},
      {"40 characters", "max_usd_size", std::string(40, 'k'), "'" + std::string(40, 'k') + "'"},
      {"long text with blanks", "port", words, "'" + words.substr(0, 80) + "'..."},
      {"a megabyte with blanks", "port", std::string(1024 * 1024, ' '), "'" + std::string(80, ' ') + "'..."},
      {"80 characters with a blank", "port", "a " + std::string(78, 'b'), "'a " + std::string(78, 'b') + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The end of the message depends on the kind of the key, and these cases use three kinds: a
    // flag, a whole number and a decimal.
    const std::string kind = std::string(c.key) == "dry_run" ? "a true/false value"
                             : std::string(c.key) == "port" ? "a whole number"
                                                            : "a number";
    const std::string expected = std::string("Invalid settings:\n  ") + c.key + ": " + c.shown + " is not " + kind;
    EnvGuard one;
    one.set(c.key, c.value);
    EXPECT_EQ(load_error(), expected);
    // The same value is also set at run time on a fresh record and must give the same text, so
    // neither path shows more of a value than the other.
    Settings s;
    try {
      s.set(c.key, c.value);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // A value of another type is cut the same way.
  Settings s;
  try {
    // The cut applies to the printed form of the list. Its opening, up to the second quote mark,
    // takes 7 characters, so 73 of the 100 letters fit into the 80, and the closing quote and
    // bracket are lost.
    s.set("port", Json::array({"x", std::string(100, 'x')}));
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid settings:\n  port: ['x', '" + std::string(73, 'x') + "... is not a whole number");
  }
}

TEST_F(SettingsTest, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
  // The three bytes stand directly before PORT. If they were not skipped, they would become part
  // of the first name, which would match no key, and the port would silently stay at 5000. The
  // second line shows that the rest is read as usual.
  write_file("\xEF\xBB\xBFPORT=5005\nDRY_RUN=false\n");
  Settings s = load();
  EXPECT_EQ(s.port, 5005);
  EXPECT_FALSE(s.dry_run);
}

// ---- the start-up check ----------------------------------------------------------

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SettingsTest, StartCheckOfTheWorkingFolder) {
  const std::string example = "# example\r\nPORT=5123\n\xc3\xa9\n";
  const std::string created = "Created .env from .env.example because no local .env was found.\n";
  const std::string missing =
      "ERROR: .env is missing. Copy .env.example to .env before starting the bot.\n"
      "PowerShell: Copy-Item .env.example .env\n"
      ".env file is required to start Quillmoor.\n";
  // The check looks for .env in the working folder. A file that is there, even an empty one, is
  // enough; otherwise .env.example is copied; otherwise a non-empty variable lets the start go on.
  // That variable is tested only for being empty, so even "0" allows it.
  struct Case {
    const char* name;
    bool has_env, has_example;
    std::optional<std::string> allow;  // QUILLMOOR_ALLOW_MISSING_DOTENV
    int status;
    std::string out, err;
    std::optional<std::string> env_after;  // content of .env afterwards
  } cases[] = {
      {"env present and empty", true, false, std::nullopt, 0, "", "", ""},
      {"example copied", false, true, std::nullopt, 0, created, "", example},
      {"allowed by a non-empty variable", false, false, "0", 0, "", "", std::nullopt},
      {"variable undefined", false, false, std::nullopt, 1, "", missing, std::nullopt},
      {"variable empty", false, false, "", 1, "", missing, std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchDir work;
    // Declared after the scratch folder, so it is destroyed before it, and the folder is no longer
    // being worked in when its own destructor runs.
    CwdGuard in(work.path());
    EnvGuard g;
    // The record's own file lies elsewhere and exists.
    ScratchDir other;
    // The values come from the file named by QUILLMOOR_ENV_FILE, not from the .env that the check
    // looks for. WARNING appears nowhere else in the test, so finding it later proves that this
    // file was loaded.
    std::ofstream(other / ".env") << "LOG_LEVEL=WARNING\n";
    g.set("QUILLMOOR_ENV_FILE", (other / ".env").string());
    if (c.allow)
      g.set("QUILLMOOR_ALLOW_MISSING_DOTENV", *c.allow);
    else
      g.unset("QUILLMOOR_ALLOW_MISSING_DOTENV");
    if (c.has_env) std::ofstream(work / ".env");
    if (c.has_example) {
      std::ofstream(work / ".env.example", std::ios::binary) << example;
      // The example is readable by others on purpose. A copy that took over its permissions would
      // fail the check for owner-only access further down.
      fs::permissions(work / ".env.example", fs::perms(0644));
    }

    // The record is shared by the process, so without this reset the WARNING loaded by one case
    // would still be there in the next, and a failed start could not be told from a good one.
    settings() = Settings{};
    std::ostringstream out, err;
    int status = load_settings_at_start(out, err);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
    if (c.env_after)
      EXPECT_EQ(read_file(work / ".env"), *c.env_after) << c.name;
    else
      EXPECT_FALSE(fs::exists(work / ".env")) << c.name;
    // The copy usually holds the wallet key: readable by its owner alone.
    if (c.has_example && !c.has_env) {
      EXPECT_EQ(fs::status(work / ".env").permissions(), fs::perms::owner_read | fs::perms::owner_write) << c.name;
    }
    // A failed check must leave the shared record alone, so the default INFO is expected beside
    // status 1.
    EXPECT_EQ(settings().log_level, c.status == 0 ? "WARNING" : "INFO") << c.name;
  }
  settings() = Settings{};
}

// A refused start names every value it refuses with the line or variable it
// came from, the credentials' shapes among them, or else every rule between
// keys that fails with the place of each of its keys: one start tells all
// there is to mend.
TEST_F(SettingsTest, StartFailsOnAnInvalidSettingsFileNamingEveryLineAndRule) {
  CwdGuard in(dir.path());
  // The working folder holds settings.env but no .env, so the missing file has to be allowed;
  // otherwise the start would stop there and never reach the values under test.
  env.set("QUILLMOOR_ENV_FILE", file.string()).set("QUILLMOOR_ALLOW_MISSING_DOTENV", "1");
  const std::string at = " of " + file.string();
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string error;
  } cases[] = {
      {"a number that is none", "PORT=abc\n", {}, "port: 'abc' is not a whole number (PORT on line 1" + at + ")"},
      {"credentials of the wrong shape, each by its line",
       "# wallet\nZIVA_FUNDER=not-an-address\nziva_private_key=xyz\nTELEGRAM_ALLOWED_CHAT_IDS=abc,111\n",
       {},
       "ziva_private_key: the key is not 32 bytes of hexadecimal text (64 digits, with or without \"0x\") "
       "(ZIVA_PRIVATE_KEY on line 3" + at + ")\n  ziva_funder: 'not-an-address' is not a wallet address (\"0x\" "
       "and 40 hexadecimal digits) (ZIVA_FUNDER on line 2" + at + ")\n  telegram_allowed_chat_ids: item 1 ('abc') "
       "is not a chat id (a whole number, with a minus sign for a group) (TELEGRAM_ALLOWED_CHAT_IDS on line 4" + at +
           ")"},
      {"a wallet key of zero from the environment", "",
       {{"ZIVA_PRIVATE_KEY", std::string(64, '0')}},
       "ziva_private_key: the key is no secp256k1 key (it is zero, or not below the group order) (the environment "
       "variable ZIVA_PRIVATE_KEY)"},
      {"a cap under three sizes at their default: three rules at once", "MAX_USD_SIZE=0.5\n", {},
       "default_usd_size (1.0) must be at most max_usd_size (0.5). (default_usd_size: its default; max_usd_size: "
       "MAX_USD_SIZE on line 1" + at + ")\n  copy_order_usd_size (1.0) must be at most max_usd_size (0.5) unless "
       "it is 0. (copy_order_usd_size: its default; max_usd_size: MAX_USD_SIZE on line 1" + at + ")\n  "
       "whale_order_usd_size (1.0) must be at most max_usd_size (0.5) unless it is 0. (whale_order_usd_size: its "
       "default; max_usd_size: MAX_USD_SIZE on line 1" + at + ")"},
      // A refused value and a broken rule over other keys: both named; the
      // rule over the refused key is not judged.
      {"a refused value beside a broken rule", "MAX_USD_SIZE=0.5\nCOPY_ORDER_USD_SIZE=abc\nDEFAULT_USD_SIZE=0.4\n"
       "WHALE_ORDER_USD_SIZE=0.3\nPORT=6000\nHARD_STOP_LOSS_PCT=x\n", {},
       "copy_order_usd_size: 'abc' is not a number (COPY_ORDER_USD_SIZE on line 2" + at + ")\n  hard_stop_loss_pct: "
       "'x' is not a number (HARD_STOP_LOSS_PCT on line 6" + at + ")"},
      {"a refused value beside a broken rule over valid keys", "PORT=abc\nMAX_USD_SIZE=0.5\nCOPY_ORDER_USD_SIZE=0\n"
       "WHALE_ORDER_USD_SIZE=0\n", {},
       "port: 'abc' is not a whole number (PORT on line 1" + at + ")\n  default_usd_size (1.0) must be at most "
       "max_usd_size (0.5). (default_usd_size: its default; max_usd_size: MAX_USD_SIZE on line 2" + at + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables of one case, such as the wallet key of zeros, must be gone before the next, where
    // they would outrank the file and add a failure.
    EnvGuard g;
    for (const auto& [k, v] : c.vars) g.set(k, v);
    write_file(c.lines);
    std::ostringstream out, err;
    EXPECT_EQ(load_settings_at_start(out, err), 1);
    // The refusal is returned as status 1 and written to the error stream with a closing line
    // break; no exception leaves the call, and the normal output stays empty.
    EXPECT_EQ(err.str(), "Invalid settings:\n  " + c.error + "\n");
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(SettingsTest, SettingsFileThatIsNoRegularFileStopsTheStart) {
  CwdGuard in(dir.path());
  env.set("QUILLMOOR_ENV_FILE", file.string()).set("QUILLMOOR_ALLOW_MISSING_DOTENV", "1");
  for (const char* kind : {"folder", "FIFO"}) {
    SCOPED_TRACE(kind);
    // The path is reused for both kinds, and mkfifo fails where something already exists, so the
    // folder from the first round has to go.
    fs::remove_all(file);
    if (std::string(kind) == "folder")
      fs::create_directories(file);
    else
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // nobody writes: reading it would hang
    std::ostringstream out, err;
    // The kind of file must be checked before it is opened. Opening a FIFO for reading waits for a
    // writer, so the test would hang here instead of failing.
    EXPECT_EQ(load_settings_at_start(out, err), 1);
    EXPECT_EQ(err.str(), "Invalid settings:\n  the settings file " + file.string() + " is not a regular file\n");
  }
  settings() = Settings{};
}

// Every number key with a range has its side told: a stored value past
// either end is held to the nearest value the key takes, whatever the key
// (a new key with a range and no side fails here).
TEST(SettingsHeld, EveryKeyWithARangeTakesANearestValueOnBothSides) {
  // Starts with the one key that the table does not hold; the loop below adds every whole number
  // and decimal setting, so new ones are covered without a change here.
  std::vector<std::string> keys = {"whale_min_profit_pct"};  // a run-time key that is no setting
  for (const auto& key : Settings::keys())
    if (key.kind == SettingKind::whole_number || key.kind == SettingKind::decimal) keys.emplace_back(key.name);
  // Counts the values that were actually moved to a limit. If no key had a range, the checks
  // inside the loop would be skipped throughout, and the test would prove nothing without the
  // final look at this count.
  std::size_t held = 0;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // A trillion on either side is meant to lie beyond any range in the table. A key that accepts
    // such a value has no limit on that side.
    for (const double past : {1e12, -1e12}) {
      const auto nearest = Settings::nearest_within_limit(key, past);
      bool refused = false;
      try {
        // The run-time key has its own conversion function because Settings::convert knows only
        // table keys. The casts to void give both branches the same type and drop the unused
        // results.
        key == "whale_min_profit_pct" ? (void)convert_decimal_key(key, past) : (void)Settings::convert(key, past);
      } catch (const SettingsError&) {
        refused = true;
      }
      // A nearest value must exist exactly when the conversion refuses the number. One without the
      // other means that the range and the rule for holding a value to it have drifted apart.
      ASSERT_EQ(nearest.has_value(), refused) << past;
      if (!nearest) continue;
      ++held;
      EXPECT_EQ(nearest->as, "the nearest value its range takes");
      if (key == "whale_min_profit_pct")
        EXPECT_NO_THROW(convert_decimal_key(key, nearest->value));
      else
        EXPECT_NO_THROW(Settings::convert(key, nearest->value)) << nearest->value;
    }
  }
  EXPECT_GT(held, 0u);
  // Past an end that stands for "no limit" on the side that holds back more:
  // the tightest limit beside it.
  EXPECT_EQ(Settings::nearest_within_limit("max_open_copy_positions", -5)->value, 0);
  // The result is 1, so that a stored value far too low becomes a tight limit and not an open one.
  EXPECT_EQ(Settings::nearest_within_limit("ai_web_search_max_characters", -5)->value, 1);
  // No number, or none that is finite: no nearest value.
  EXPECT_FALSE(Settings::nearest_within_limit("max_usd_size", "lots"));
  // Null and text that is no number have no distance to a range, so the caller gets an empty
  // result and has to decide for itself what to use.
  EXPECT_FALSE(Settings::nearest_within_limit("max_usd_size", nullptr));
}

}  // namespace
