// The runtime configuration: overlay over settings, wallet lists, secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/log_capture_test_util.hpp"
#include "app/service/test_util.hpp"
#include "app/state/test_util.hpp"
#include "app/strategy/strategy.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using platform::value::DumpOptions;
using platform::value::parse_json;
using service_testing::keys_of;

// Each test stores an overlay in the fixture's store or wallet lists in the service's copy_state,
// builds the service with make_service, and then looks at the JSON and the log lines that a read
// gives. The service is built in the test body, not in SetUp, so a test can still change settings
// before it exists.
class RuntimeConfig : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base class sets itself up first, so that the addresses written below are the last word
    // on the settings. The golden text repeats them, so a change here needs the same change there.
    ServiceTest::SetUp();
    // Fixed addresses, so that the whole text is known (nothing connects).
    service_testing::point_services_at(settings, "http://127.0.0.1:9", "ws://127.0.0.1:9");
  }
};

// The golden texts write wallets short: "0xAAA" stands for "0x" and forty
// "a"s, "0xDdD" for "0x" and twenty "Dd"s (one wallet in two letter cases).
std::string wallets_spelt_out(std::string text) {
  std::string mixed_case = "0x";
  // Twenty pairs make the 40 digits of a full address, so this is the same wallet as forty small
  // "d"s once letter case is ignored.
  for (int i = 0; i < 20; ++i) mixed_case += "Dd";
  // The search is case-sensitive, so "0xddd" and "0xDdD" are separate short forms and neither
  // replaces the other's text.
  const std::pair<std::string, std::string> short_forms[] = {
      {"0xAAA", "0x" + std::string(40, 'a')}, {"0xBBB", "0x" + std::string(40, 'b')},
      {"0xCCC", "0x" + std::string(40, 'c')}, {"0xddd", "0x" + std::string(40, 'd')},
      {"0xDdD", mixed_case}};
  // The search resumes behind the inserted text, not at its start. "0x" and forty "d"s itself
  // begins with "0xddd", so resuming at the same place would find it again each time and the text
  // would grow without end.
  for (const auto& [from, to] : short_forms)
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

// The golden overlay and wallets: one address twice (discovered and manual,
// and discovered and whale-monitor), one manual wallet in two letter cases,
// elements that are no records, manual entries that name no wallet, and
// statistics that name their own tracking source.
void store_golden_wallets(StateStore& copy) {
  // Neither the bare string nor the record without proxy_wallet reaches the combined list. 0xBBB
  // comes with the source "leaderboard" so that the golden text can show a later list replacing
  // it: it ends as "whale_monitor".
  copy.set_meta("tracked_wallets_auto", parse_json(wallets_spelt_out(R"([
      {"proxy_wallet": "0xAAA", "pnl": 10.5},
      "0xnot-a-record",
      {"name": "no wallet"},
      {"proxy_wallet": "0xBBB", "tracking_source": "leaderboard"}])")));
  // 0xBBB is here for the second time and 0xCCC for the first, so the golden text lists 0xBBB
  // before 0xCCC although this list has them the other way round. The notional is a whole number
  // and has to come out as one, 250000 and not 250000.0.
  copy.set_meta("tracked_wallets_whale_monitor", parse_json(wallets_spelt_out(R"([
      {"proxy_wallet": "0xCCC", "notional": 250000},
      {"proxy_wallet": "0xBBB"}])")));
  // Five items leave two wallets: item 1, and items 2 and 3, which are one wallet in two letter
  // cases and are shown in small letters. Items 4 and 5 give the two warnings that the golden test
  // expects.
  copy.set_meta("tracked_wallets_manual",
                parse_json(wallets_spelt_out(R"(["0xAAA", {"proxy_wallet": "0xDdD"}, "0xddd", "", {"label": "x"}])")));
  // The statistics of 0xAAA bring their own tracking_source, so its combined entry says "promoted"
  // where a manual entry otherwise says "manual". Those of 0xddd are a string and add nothing, so
  // that entry keeps "manual".
  copy.set_meta("tracked_wallets_manual_stats", parse_json(wallets_spelt_out(R"({
      "0xAAA": {"tracking_source": "promoted", "reason": "top pnl"},
      "0xddd": "not a record"})")));
}

// The whole text, 4-space indented as a stored file would be.
const char* kGolden = R"({
    "copy_max_position_price": 0.8,
    "dry_run": "false",
    "log_level": "INFO",
    "persist_api_credentials": true,
    "release_feed_url": "http://127.0.0.1:9",
    "app_version": "0.2.8",
    "host": "127.0.0.1",
    "port": 5000,
    "state_path": "data/state.json",
    "trading_history_path": "data/trading_history.json",
    "cooldown_seconds": 60,
    "default_usd_size": 1.0,
    "max_usd_size": 1000000.0,
    "paper_trading_initial_balance": 100.0,
    "only_critical": true,
    "exclude_tag_ids": [],
    "ziva_host": "http://127.0.0.1:9",
    "ziva_meta_host": "http://127.0.0.1:9",
    "ziva_data_host": "http://127.0.0.1:9",
    "ziva_ws_host": "ws://127.0.0.1:9/ws/market",
    "ziva_chain_id": 137,
    "ziva_funder": null,
    "ziva_proxy_wallet": null,
    "ziva_signature_type": 2,
    "copy_enabled": false,
    "copy_order_usd_size": 1.0,
    "copy_min_usdc_size": 10000.0,
    "copy_use_limit_price": false,
    "max_open_copy_positions": 5,
    "mirror_copy_closes": false,
    "copy_min_resolution_hours": 1.0,
    "copy_max_resolution_hours": 168.0,
    "copy_cooldown_minutes": 5.0,
    "copy_min_percent_pnl": -21.0,
    "wallet_poll_interval_seconds": 10.0,
    "discovery_scan_limit": 100,
    "hard_stop_loss_enabled": false,
    "hard_stop_loss_pct": 50.0,
    "trailing_stop_enabled": false,
    "trailing_stop_trigger_pct": 15.0,
    "trailing_stop_close_pct": 50.0,
    "hard_take_profit_enabled": false,
    "hard_take_profit_price": 0.99,
    "discovery_enabled": false,
    "discovery_wallet_interval_hours": 4.0,
    "discovery_wallet_adaptive_enabled": false,
    "discovery_wallet_fast_interval_hours": 1.0,
    "discovery_wallet_slow_interval_hours": 6.0,
    "discovery_wallet_idle_scans_to_slow": 2,
    "discovery_max_wallets": 100,
    "auto_track_top_wallets": 25,
    "discovery_wallet_min_trade_count": 1000,
    "discovery_wallet_min_total_pnl": 1000000.0,
    "discovery_wallet_min_positive_position_ratio": 0.65,
    "discovery_wallet_min_capital_efficiency_ratio": 0.03,
    "discovery_wallet_min_honesty_ratio": 0.8,
    "discovery_wallet_min_open_pnl_pct": 0.0,
    "discovery_leaderboard_time_period": "MONTH",
    "discovery_leaderboard_category": "MIX",
    "risk_monitor_interval_seconds": 10.0,
    "whale_max_position_price": 0.9,
    "status_refresh_seconds": 60.0,
    "portfolio_refresh_seconds": 60.0,
    "auto_close_dust": false,
    "whale_enabled": false,
    "whale_poll_interval_seconds": 10.0,
    "whale_scan_limit": 10,
    "whale_min_notional_usd": 100000.0,
    "whale_min_resolution_hours": 1.0,
    "whale_max_resolution_hours": 168.0,
    "whale_min_open_interest": 50000.0,
    "whale_min_liquidity_usd": 10000.0,
    "whale_cooldown_minutes": 5.0,
    "whale_max_concurrent_positions": 5,
    "whale_order_usd_size": 1.0,
    "whale_mirror_exit_trades": false,
    "whale_allow_side_flip": false,
    "whale_monitor_enabled": false,
    "whale_monitor_min_notional_usd": 250000.0,
    "whale_monitor_scan_interval_hours": 1.0,
    "whale_monitor_max_tracked_wallets": 10,
    "whale_monitor_auto_promote_enabled": true,
    "whale_monitor_max_promoted_wallets": 10,
    "whale_monitor_min_trade_count": 100,
    "whale_monitor_min_total_pnl": 100000.0,
    "whale_monitor_min_positive_position_ratio": 0.65,
    "whale_monitor_min_capital_efficiency_ratio": 0.03,
    "whale_monitor_min_honesty_ratio": 0.8,
    "whale_monitor_min_open_pnl_pct": 0.0,
    "ai_confluence_enabled": false,
    "ai_confluence_mode": "log_only",
    "ai_confluence_models": [
        "openrouter/free",
        "",
        "",
        "",
        ""
    ],
    "ai_web_search_enabled_models": [
        false,
        false,
        false,
        false,
        false
    ],
    "ai_web_search_engine": "auto",
    "ai_web_search_max_results": 5,
    "ai_web_search_max_total_results": 20,
    "ai_web_search_search_context_size": "medium",
    "ai_web_search_max_characters": 0,
    "ai_web_search_allowed_domains": [],
    "ai_web_search_excluded_domains": [],
    "ai_web_search_user_location_city": "",
    "ai_web_search_user_location_region": "",
    "ai_web_search_user_location_country": "",
    "ai_web_search_user_location_timezone": "",
    "ai_provider_order": [],
    "ai_min_allow_votes": 4,
    "ai_min_confidence": 0.7,
    "ai_timeout_seconds": 20.0,
    "ai_stale_context_confidence_cap": 0.65,
    "fill_timeout_seconds": 60.0,
    "telegram_allowed_chat_ids": [],
    "telegram_poll_interval_seconds": 5.0,
    "telegram_notify_signals": false,
    "tracked_wallets_manual": [
        "0xAAA",
        "0xddd"
    ],
    "tracked_wallets_combined": [
        {
            "proxy_wallet": "0xAAA",
            "tracking_source": "promoted",
            "tracking_note": "Manually added",
            "reason": "top pnl"
        },
        {
            "proxy_wallet": "0xBBB",
            "tracking_source": "whale_monitor"
        },
        {
            "proxy_wallet": "0xCCC",
            "notional": 250000,
            "tracking_source": "whale_monitor"
        },
        {
            "proxy_wallet": "0xddd",
            "tracking_source": "manual",
            "tracking_note": "Manually added"
        }
    ],
    "tracked_wallets_whale_monitor": [
        {
            "proxy_wallet": "0xCCC",
            "notional": 250000
        },
        {
            "proxy_wallet": "0xBBB"
        }
    ],
    "ai_openrouter_api_key_configured": false
})";

// Compares the complete text instead of single values, which also fixes the order of the keys and
// the way numbers are written, such as 1.0 against 1. A new, renamed or moved setting fails here
// until kGolden is changed with it.
TEST_F(RuntimeConfig, GoldenConfiguration) {
  // The overlay's keys lead the result in their stored order, so the golden text starts with
  // copy_max_position_price and dry_run. The token between them is left out, and dry_run stays the
  // string "false" instead of becoming a boolean.
  store->set_meta("runtime_config",
                  parse_json(R"({"copy_max_position_price": 0.8, "telegram_bot_token": "x", "dry_run": "false"})"));
  settings.ai_openrouter_api_key = "";
  AlertService& s = make_service();
  store_golden_wallets(*s.copy_state);

  // The capture starts after the wallets are stored and just before the read, so the lines checked
  // below are those of the read.
  app::testing::NamedLogCapture logs({"app.service"});
  const std::string text = dump_json(s.get_runtime_config(), DumpOptions::indented(4));
  EXPECT_EQ(text, wallets_spelt_out(kGolden));
  const std::string skipped = " is not a wallet address (\"0x\" and 40 hexadecimal digits)";
  // Items are counted from 1 over the stored list, including the good ones, so the fourth and
  // fifth entries are named 4 and 5. The entry is quoted in the message, the record with single
  // quotes around its strings.
  EXPECT_EQ(logs.messages(30),
            (std::vector<std::string>{"Skipping stored tracked_wallets_manual item 4 (''): it" + skipped,
                                      "Skipping stored tracked_wallets_manual item 5 ({'label': 'x'}): it" + skipped}));
  // The stored overlay is not changed by reading.
  EXPECT_EQ(dump_json(store->get_meta("runtime_config")),
            R"({"copy_max_position_price": 0.8, "telegram_bot_token": "x", "dry_run": "false"})");
}

// One broken list empties all three wallet lists, even the two that are well formed, while the
// rest of the configuration is still returned. The read logs the error and does not throw.
TEST_F(RuntimeConfig, UnreadableWalletListsGiveEmptyListsAndOneErrorLine) {
  settings.ai_openrouter_api_key = "sk-or-v1-key";
  AlertService& s = make_service();
  store_golden_wallets(*s.copy_state);
  // This has to follow store_golden_wallets, which would otherwise put a good list back. The
  // manual and whale-monitor lists stay valid, so their empty results below come from this one
  // value.
  s.copy_state->set_meta("tracked_wallets_auto", 5);

  app::testing::NamedLogCapture logs({"app.service"});
  Json config = s.get_runtime_config();
  EXPECT_EQ(logs.messages(40), (std::vector<std::string>{"Error loading copy trading wallets in get_runtime_config: "
                                                         "tracked_wallets_auto is not a list"}));
  EXPECT_EQ(config["tracked_wallets_manual"], Json::array());
  EXPECT_EQ(config["tracked_wallets_whale_monitor"], Json::array());
  EXPECT_EQ(config["tracked_wallets_combined"], Json::array());
  // The settings are all there; the last four keys come in their order.
  EXPECT_EQ(config.size(), 113u + 4u);
  // No overlay is stored here, so the 113 settings come first and the computed keys start at index
  // 113. Adding a setting changes this number as well as the golden text.
  const std::vector<std::string> keys = keys_of(config);
  // On this path tracked_wallets_whale_monitor comes before tracked_wallets_combined; in the
  // golden text, where the lists can be read, it is the other way round.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 113, keys.end()),
            (std::vector<std::string>{"tracked_wallets_manual", "tracked_wallets_whale_monitor",
                                      "tracked_wallets_combined", "ai_openrouter_api_key_configured"}));
  // The configuration tells only whether a key is set, as a boolean.
  EXPECT_EQ(config["ai_openrouter_api_key_configured"], true);

}

// A stored manual entry that names no wallet (a hand edit, an older file) is
// skipped with one warning naming its place; the others stay followed, and
// the list shown is one that a change takes back.
TEST_F(RuntimeConfig, AManualEntryThatIsNoWalletIsSkippedOnceAndHidesNoOther) {
  const std::string first = "0x" + std::string(40, 'a'), second = "0x" + std::string(40, 'b');
  const std::string mapped = "0x" + std::string(40, 'c'), no_hex = "0x" + std::string(40, 'g');
  AlertService& s = make_service();
  // Item 1 has blanks around it and capital digits and is still a wallet; item 2 is a record whose
  // proxy_wallet counts. Item 3 has the right length but "g" is no hexadecimal digit, and item 4
  // is a number. A good wallet comes last, to show that the bad ones before it do not end the
  // reading.
  s.copy_state->set_meta("tracked_wallets_manual",
                         Json::array({" 0x" + std::string(40, 'A') + " ", Json{{"proxy_wallet", mapped}}, no_hex, 5,
                                      second}));
  app::testing::NamedLogCapture logs({"app.service"});
  const Json config = s.get_runtime_config();
  // Item 1 is expected without its blanks and in small letters, and the good wallets keep their
  // stored order.
  const Json wallets = Json::array({first, mapped, second});
  EXPECT_EQ(config["tracked_wallets_manual"], wallets);
  std::vector<Json> combined;
  for (const auto& entry : config["tracked_wallets_combined"]) combined.push_back(entry["proxy_wallet"]);
  EXPECT_EQ(Json(combined), wallets);
  // The text begins with the bracket that closes the quoted entry, because the entry differs
  // between the messages: a string stands in single quotes, the number 5 stands bare.
  const std::string skipped = "): it is not a wallet address (\"0x\" and 40 hexadecimal digits)";
  EXPECT_EQ(logs.messages(30), (std::vector<std::string>{"Skipping stored tracked_wallets_manual item 3 ('" + no_hex +
                                                             "'" + skipped,
                                                         "Skipping stored tracked_wallets_manual item 4 (5" + skipped}));
  EXPECT_TRUE(logs.messages(40).empty());
  // Read again: no new warning; a change takes the list shown back.
  logs.clear();
  // Only the log matters in this second read, so its result is dropped. The stored list still
  // holds both bad entries, and the service must remember that it has already warned about them.
  s.get_runtime_config();
  EXPECT_TRUE(logs.lines().empty());
  // The list as shown must pass the check for configuration changes unaltered, since a client that
  // sends back what it read would otherwise have its change refused or altered.
  EXPECT_EQ(StrategyRunner::_sanitize_config_patch(Json{{"tracked_wallets_manual", wallets}}, settings)
                ["tracked_wallets_manual"],
            wallets);
}

// One wallet in two spellings (a found record in mixed case with blanks, the
// manual entry in lower case, a whale-monitor record in capitals) is one
// combined entry: at the first one's place, with the last one's content.
TEST_F(RuntimeConfig, OneWalletInTwoSpellingsIsOneCombinedEntry) {
  // The blank in front and the half-capital digits make this differ from the manual spelling in
  // two ways at once, so plain string comparison would give two entries.
  const std::string lower = "0x" + std::string(40, 'a'), mixed = " 0x" + std::string(20, 'A') + std::string(20, 'a');
  const std::string other = "0x" + std::string(40, 'b');
  AlertService& s = make_service();
  s.copy_state->set_meta("tracked_wallets_auto",
                         Json::array({Json{{"proxy_wallet", mixed}}, Json{{"proxy_wallet", other}}}));
  // Even the prefix is in capitals here, "0X", so matching has to ignore the case of the whole
  // address and not only that of its digits.
  s.copy_state->set_meta("tracked_wallets_whale_monitor",
                         Json::array({Json{{"proxy_wallet", "0X" + std::string(40, 'B')}, {"note", "w"}}}));
  s.copy_state->set_meta("tracked_wallets_manual", Json::array({lower}));
  const Json combined = s.get_runtime_config()["tracked_wallets_combined"];
  // The first wallet keeps place 1 from the discovered list but has the manual entry's content.
  // The second is shown as "0X" and capital "B"s, the way the whale-monitor record spells it:
  // letter case is ignored for matching, but the address shown is that of the record that won.
  EXPECT_EQ(combined, (Json::array({Json{{"proxy_wallet", lower}, {"tracking_source", "manual"},
                                         {"tracking_note", "Manually added"}},
                                    Json{{"proxy_wallet", "0X" + std::string(40, 'B')}, {"note", "w"},
                                         {"tracking_source", "whale_monitor"}}})));
}

TEST_F(RuntimeConfig, OverlayKeepsItsPlaceAndLosesSecrets) {
  // Ten keys go in and four must disappear: the private key, the two other keys and the old
  // percentage. The "stale" values stand under names that are computed on each read, so only their
  // places may survive.
  store->set_meta("runtime_config", parse_json(R"({
      "ziva_private_key": "0xsecret", "management_api_key": "m", "custom_api_key": "c", "min_potential_profit_pct": 5,
      "tracked_wallets_combined": "stale", "whale_max_position_price": 0.5, "cooldown_seconds": 90,
      "ai_openrouter_api_key_configured": "stale", "state_path": "elsewhere/state.json",
      "ziva_funder": "0xold", "telegram_allowed_chat_ids": ["111", "222"]})"));
  // The overlay has no copy cap, only the old percentage 5, which by the rule in the normalize
  // test would give 1 - 5/100 = 0.95. The value 0.6 expected below shows that the setting is used
  // instead.
  settings.copy_max_position_price = 0.6;
  // The credential routes changed these after the copy was stored.
  settings.ziva_funder = "0xnew";
  settings.telegram_allowed_chat_ids = {"111"};
  // A leading "./", a doubled slash and a trailing slash are all tidied away in the path shown,
  // which leaves "data/state.json".
  settings.state_path = "./data//state.json/";
  AlertService& s = make_service();
  Json config = s.get_runtime_config();
  const std::vector<std::string> keys = keys_of(config);
  // With the dropped keys gone, the remaining ones close up and keep their stored order, so the
  // fourth stored key but one, tracked_wallets_combined, now leads.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"tracked_wallets_combined", "whale_max_position_price", "cooldown_seconds",
                                      "ai_openrouter_api_key_configured", "state_path"}));
  EXPECT_EQ(config["tracked_wallets_combined"], Json::array());
  EXPECT_EQ(config["ai_openrouter_api_key_configured"], false);
  // A stored copy of a setting that no change sets keeps its place and shows
  // the setting in force.
  EXPECT_EQ(config["state_path"], "data/state.json");
  EXPECT_EQ(config["ziva_funder"], "0xnew");
  EXPECT_EQ(config["telegram_allowed_chat_ids"], Json::array({"111"}));
  EXPECT_EQ(config["trading_history_path"], "data/trading_history.json");
  EXPECT_EQ(config["copy_max_position_price"], 0.6);
  // The first four names were in the stored overlay, the last three were not. Together they check
  // that such values come neither from the overlay nor from the settings.
  for (const char* key : {"ziva_private_key", "management_api_key", "custom_api_key", "min_potential_profit_pct",
                          "alert_secret", "telegram_bot_token", "ziva_api_passphrase"})
    EXPECT_FALSE(config.contains(key)) << key;

  // A stored overlay that is no object counts as none.
  store->set_meta("runtime_config", Json::array({1}));
  // The settings change after the service was built and the next read shows it, so the path is not
  // fixed at construction. The leading slash of an absolute path stays; "//" and "/./" shrink to
  // one slash.
  settings.state_path = "/abs//data/./state.json";
  config = s.get_runtime_config();
  // Without overlay keys in front, the result starts with the first setting in its usual order.
  EXPECT_EQ(config.begin().key(), "log_level");
  EXPECT_EQ(config["state_path"], "/abs/data/state.json");
}

TEST_F(RuntimeConfig, NormalizeTakesMissingCapsFromTheLegacyPercentage) {
  AlertService& s = make_service();
  // These are set after make_service on purpose: normalizing reads the settings at the time of the
  // call.
  settings.copy_max_position_price = 0.9;
  settings.whale_max_position_price = 0.85;
  // A percentage of 20 gives a cap of 1 - 20/100 = 0.8 for the copy cap, which is missing, and not
  // the 0.9 of the settings. The whale cap is present and stays 0.5. The old percentage is kept at
  // this step, and the added key goes to the end.
  EXPECT_EQ(
      dump_json(s._normalize_runtime_config(Json{{"min_potential_profit_pct", 20}, {"whale_max_position_price", 0.5}})),
      R"({"min_potential_profit_pct": 20, "whale_max_position_price": 0.5, "copy_max_position_price": 0.8})");
  // A percentage that is no number is passed over without an error, and both caps come from the
  // settings.
  EXPECT_EQ(
      dump_json(s._normalize_runtime_config(Json{{"min_potential_profit_pct", "many"}})),
      R"({"min_potential_profit_pct": "many", "copy_max_position_price": 0.9, "whale_max_position_price": 0.85})");
  EXPECT_EQ(dump_json(s._normalize_runtime_config(Json::object())),
            R"({"copy_max_position_price": 0.9, "whale_max_position_price": 0.85})");
}

}  // namespace
}  // namespace quillmoor::app
