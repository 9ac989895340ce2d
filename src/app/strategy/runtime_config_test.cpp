// Runtime-configuration patches: the sanitiser over every kind of key, the
// settings' rules on the merged record, the update's order and side effects,
// the manual wallets and the secrets.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/credentials/credentials.hpp"
#include "app/strategy/test_util.hpp"
#include "platform/file_read.hpp"
#include "platform/value/json.hpp"
#include "platform/value/regex.hpp"
#include "quillmoor_build.hpp"

namespace quillmoor::app {
namespace {

using strategy_testing::FakeServiceRunnerTest;
using strategy_testing::key_list;
using strategy_testing::ServiceRunnerTest;
using strategy_testing::store_of;
using Names = std::vector<std::string>;
using platform::value::parse_json;

// Both addresses are 40 lower-case digits already, the form in which the manual list keeps a
// wallet, so they can be compared with the stored list as they stand.
const std::string WALLET_A = "0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string WALLET_B = "0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The sanitised patch, or the refusal's text.
std::string sanitized_or_error(const Json& patch, const Settings& settings = Settings{}) {
  try {
    // The answer is text, not a JSON value, so a comparison can tell the whole number 12 from the
    // decimal 12.0.
    return StrategyRunner::_sanitize_config_patch(patch, settings).dump();
  } catch (const std::invalid_argument& e) {
    // Value errors alone become text here. A patch that is no object raises a runtime error, which
    // passes through to the test.
    return std::string("refused: ") + e.what();
  }
}

// The lines of the reference between "<!-- <name> -->" and "<!-- end of
// <name> -->"; a failure and "" when the reference holds no such block.
std::string reference_block(const std::string& name) {
  const platform::FileRead reference =
      platform::read_regular_file(std::filesystem::path(QUILLMOOR_SOURCE_ROOT) / "docs" / "REFERENCE.md", 16u << 20);
  // A function that returns a value cannot use the ASSERT macros, so the checks here record a
  // failure and go on; the plain test further down is what ends the function early.
  EXPECT_EQ(reference.outcome, platform::FileRead::Outcome::read);
  // The opening marker takes its line end along, so the block starts with the first character of
  // the next line.
  const std::string open = "<!-- " + name + " -->\n", close = "<!-- end of " + name + " -->";
  const auto from = reference.text.find(open), to = reference.text.find(close);
  EXPECT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << name;
  // Without this return a missing marker, or an end marker before the opening one, would make the
  // sums below wrap round and ask for a senseless range of the text.
  if (from == std::string::npos || to == std::string::npos || from > to) return "";
  return reference.text.substr(from + open.size(), to - from - open.size());
}

// One key's value (JSON text) through the sanitiser: `result` is the value it
// becomes (JSON text), "dropped", or "refused: " and the refusal's text.
void expect_sanitized(const std::string& key, const std::string& value, const std::string& result) {
  // All the table tests report from the same few lines below, so the trace is what tells which row
  // failed.
  SCOPED_TRACE(key + " = " + value);
  Json patch = Json::object();
  patch[key] = parse_json(value);
  // The patch is checked against default settings. A row's value must therefore pass the rules
  // between keys with every other setting at its default, as well as its own conversion and range.
  const std::string got = sanitized_or_error(patch);
  if (result == "dropped") {
    // A dropped key is missing from the result altogether; it is not kept as null. A result of
    // null in a table is therefore another outcome than "dropped".
    EXPECT_EQ(got, "{}");
  } else if (result.starts_with("refused: ")) {
    EXPECT_EQ(got, result);
  } else {
    Json expected = Json::object();
    // The expected text is parsed and written again, so spacing in a table row does not matter,
    // while 12 and 12.0 still come out as different texts.
    expected[key] = parse_json(result);
    EXPECT_EQ(got, expected.dump());
  }
}

// Each row sends one key through the whole sanitiser. Text is trimmed and read as the key's type,
// so " 1e3 " becomes 1000.0, and a whole-number key takes 7.0 as 7 but refuses 7.5. The list of
// model switches is filled up to five: "1, no,yes" gives true, false, true, false, false. The
// refusals of hard_stop_loss_pct lack the "key: " prefix because that key is checked first and
// throws its own message.
TEST(SanitizeConfigPatch, EachKeyIsConvertedToItsTypeOrRefused) {
  const struct {
    const char* key;
    const char* value;  // JSON text
    const char* result;  // the sanitised value as JSON text, "dropped" or "refused: <text>"
  } cases[] = {
      // a decimal
      {"copy_order_usd_size", R"("12.5")", "12.5"},
      {"copy_order_usd_size", R"("12")", "12.0"},
      {"copy_order_usd_size", "12", "12.0"},
      {"copy_order_usd_size", R"(" 1e3 ")", "1000.0"},
      {"copy_order_usd_size", "true", "refused: copy_order_usd_size: True is not a number"},
      {"copy_order_usd_size", "1e-05", "1e-05"},
      {"copy_order_usd_size", R"("")", "dropped"},
      {"copy_order_usd_size", "null", "dropped"},
      {"copy_order_usd_size", R"("12,5")", "refused: copy_order_usd_size: '12,5' is not a number"},
      {"copy_order_usd_size", R"("inf")", "refused: copy_order_usd_size: 'inf' is not a finite number"},
      {"copy_order_usd_size", "[1]", "refused: copy_order_usd_size: [1] is not a number"},
      {"copy_min_percent_pnl", R"("-5")", "-5.0"},  // a number setting, though no numeric key
      {"copy_min_percent_pnl", "null", "dropped"},  // left as it is, like every other number key
      {"copy_min_percent_pnl", R"("")", "dropped"},
      // a whole number
      {"max_open_copy_positions", R"("7")", "7"},
      {"max_open_copy_positions", "7.0", "7"},
      {"max_open_copy_positions", "false", "refused: max_open_copy_positions: False is not a whole number"},
      {"max_open_copy_positions", "7.5", "refused: max_open_copy_positions: 7.5 is not a whole number"},
      // hard_stop_loss_pct, with its own messages
      {"hard_stop_loss_pct", R"("50")", "50.0"},
      {"hard_stop_loss_pct", "99.5", "99.5"},
      {"hard_stop_loss_pct", R"("abc")", "refused: hard_stop_loss_pct must be a number."},
      {"hard_stop_loss_pct", R"("nan")", "refused: hard_stop_loss_pct must be a number."},
      {"hard_stop_loss_pct", "0", "refused: hard_stop_loss_pct must be greater than 0 and less than 100."},
      {"hard_stop_loss_pct", "100", "refused: hard_stop_loss_pct must be greater than 0 and less than 100."},
      {"hard_stop_loss_pct", "-5", "refused: hard_stop_loss_pct must be greater than 0 and less than 100."},
      {"hard_stop_loss_pct", R"("")", "dropped"},
      // the numeric key that is no setting
      {"whale_min_profit_pct", R"("2.5")", "2.5"},
      {"whale_min_profit_pct", R"("x")", "refused: whale_min_profit_pct: 'x' is not a number"},
      // flags
      {"dry_run", R"("false")", "false"},
      {"dry_run", "0", "false"},
      {"copy_enabled", R"("yes")", "true"},
      {"dry_run", R"("")", "refused: dry_run: '' is not a true/false value"},
      {"dry_run", "null", "refused: dry_run: None is not a true/false value"},
      // text
      {"ai_confluence_mode", R"("enforce")", R"("enforce")"},
      {"ai_confluence_mode", "5", "refused: ai_confluence_mode: 5 is not text"},
      {"ai_openrouter_api_key", "null", "null"},
      // lists of text
      {"exclude_tag_ids", R"(" a , ,b ")", R"(["a","b"])"},
      {"exclude_tag_ids", R"([7, 7.0, "x"])", R"(["7","7.0","x"])"},
      {"exclude_tag_ids", "null", "[]"},
      {"exclude_tag_ids", "5", "refused: exclude_tag_ids: 5 is not a list of texts"},
      {"exclude_tag_ids", "[true]", "refused: exclude_tag_ids: [True] is not a list of texts"},
      {"ai_web_search_enabled_models", R"("1, no,yes")", "[true,false,true,false,false]"},
      // the manual wallets: trimmed, lower-cased, once; an item that is no wallet refuses the list
      {"tracked_wallets_manual", R"(" 0XAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA, 0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")",
       R"(["0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])"},
      {"tracked_wallets_manual", R"([" 0xBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB ", "0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"])",
       R"(["0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"])"},
      {"tracked_wallets_manual", R"("0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, short")",
       R"(refused: tracked_wallets_manual: item 2 ('short') is not a wallet address ("0x" and 40 hexadecimal digits))"},
      {"tracked_wallets_manual", R"(["0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])",  // 39 digits
       R"(refused: tracked_wallets_manual: item 1 ('0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa') is not a wallet address ("0x" and 40 hexadecimal digits))"},
      {"tracked_wallets_manual", R"(["0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "0xgggggggggggggggggggggggggggggggggggggggg"])",
       R"(refused: tracked_wallets_manual: item 2 ('0xgggggggggggggggggggggggggggggggggggggggg') is not a wallet address ("0x" and 40 hexadecimal digits))"},
      {"tracked_wallets_manual", "[5]",
       R"(refused: tracked_wallets_manual: item 1 ('5') is not a wallet address ("0x" and 40 hexadecimal digits))"},
      // a wallet key pasted into the list is never echoed
      {"tracked_wallets_manual", R"(["0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"])",
       R"(refused: tracked_wallets_manual: item 1 ([REDACTED]) is not a wallet address ("0x" and 40 hexadecimal digits))"},
      {"tracked_wallets_manual", "null", "[]"},
      {"tracked_wallets_manual", "5", "refused: tracked_wallets_manual: 5 is not a list of texts"},
      // a list key's list is flat and of texts, whatever the key: nothing nested is ever stored
      {"tracked_wallets_manual", R"([["0xab"]])", "refused: tracked_wallets_manual: [['0xab']] is not a list of texts"},
      {"tracked_wallets_manual", "[null]", "refused: tracked_wallets_manual: [None] is not a list of texts"},
      {"ai_provider_order", R"([{"a": 1}])", "refused: ai_provider_order: [{'a': 1}] is not a list of texts"},
      // tracked_wallets: passed on as sent once it is a flat list of texts
      {"tracked_wallets", R"(["0xA", 7])", R"(["0xA",7])"},
      {"tracked_wallets", R"("0xA, 0xB")", R"("0xA, 0xB")"},
      {"tracked_wallets", "null", "null"},
      {"tracked_wallets", R"({"any": ["thing"]})", "refused: tracked_wallets: {'any': ['thing']} is not a list of texts"},
      {"tracked_wallets", R"([["0xA"]])", "refused: tracked_wallets: [['0xA']] is not a list of texts"},
      {"tracked_wallets", "true", "refused: tracked_wallets: True is not a list of texts"},
  };
  // One patch per row, so no row's value can offend a rule between keys because of another row.
  for (const auto& c : cases) expect_sanitized(c.key, c.value, c.result);
}

// A value that makes no sense for its key is refused naming the key and its
// range; the values the program gives a meaning of their own are taken.
TEST(SanitizeConfigPatch, AValueThatMakesNoSenseForItsKeyIsRefused) {
  // A refusal quotes the value after conversion: 150 sent for a decimal key is shown as 150.0,
  // while -2 for a whole-number key stays -2. In the ranges "greater than" and "less than" leave
  // the bound out, and "at least" and "at most" take it in, so a trailing_stop_close_pct of 0 is
  // refused and a trailing_stop_trigger_pct of 0 is taken.
  const struct {
    const char* key;
    const char* value;   // JSON text
    const char* result;  // the sanitised value as JSON text, or "refused: <text>"
  } cases[] = {
      // the vote's mode takes its two words, as the vote reads them
      {"ai_confluence_mode", R"("enforced")",
       "refused: ai_confluence_mode: 'enforced' is not one of 'log_only', 'enforce'"},
      {"ai_confluence_mode", R"("")", "refused: ai_confluence_mode: '' is not one of 'log_only', 'enforce'"},
      {"ai_confluence_mode", R"(" Enforce ")", R"("enforce")"},
      {"ai_confluence_mode", R"("LOG_ONLY")", R"("log_only")"},
      // a flag is no number
      {"hard_stop_loss_pct", "true", "refused: hard_stop_loss_pct must be a number."},
      {"copy_max_position_price", "true", "refused: copy_max_position_price: True is not a number"},
      {"cooldown_seconds", "false", "refused: cooldown_seconds: False is not a whole number"},
      // percentages
      {"trailing_stop_close_pct", "150", "refused: trailing_stop_close_pct: 150.0 must be greater than 0 and less than 100"},
      {"trailing_stop_close_pct", "0", "refused: trailing_stop_close_pct: 0.0 must be greater than 0 and less than 100"},
      {"trailing_stop_close_pct", "-1", "refused: trailing_stop_close_pct: -1.0 must be greater than 0 and less than 100"},
      {"trailing_stop_close_pct", "99.5", "99.5"},
      {"trailing_stop_trigger_pct", "-50", "refused: trailing_stop_trigger_pct: -50.0 must be at least 0 and at most 1000"},
      {"trailing_stop_trigger_pct", "0", "0.0"},  // arms at the entry price
      {"copy_min_percent_pnl", "-101", "refused: copy_min_percent_pnl: -101.0 must be at least -100 and at most 10000"},
      // -100 is the open-profit gate that every wallet passes
      {"discovery_wallet_min_open_pnl_pct", "-100", "-100.0"},
      {"whale_monitor_min_open_pnl_pct", "-100.5",
       "refused: whale_monitor_min_open_pnl_pct: -100.5 must be at least -100 and at most 10000"},
      {"whale_min_profit_pct", "-101", "refused: whale_min_profit_pct: -101.0 must be at least -100 and at most 10000"},
      // prices and ratios
      {"hard_take_profit_price", "1.5", "refused: hard_take_profit_price: 1.5 must be greater than 0 and at most 1"},
      {"discovery_wallet_min_positive_position_ratio", "1.5",
       "refused: discovery_wallet_min_positive_position_ratio: 1.5 must be at least 0 and at most 1"},
      {"whale_monitor_min_honesty_ratio", "-0.1",
       "refused: whale_monitor_min_honesty_ratio: -0.1 must be at least 0 and at most 1"},
      // money
      {"paper_trading_initial_balance", "-5",
       "refused: paper_trading_initial_balance: -5.0 must be at least 0 and at most 1000000000"},
      {"default_usd_size", "0", "refused: default_usd_size: 0.0 must be greater than 0 and at most 1000000000"},
      {"copy_order_usd_size", "0", "0.0"},  // spends default_usd_size
      {"whale_order_usd_size", "-1", "refused: whale_order_usd_size: -1.0 must be at least 0 and at most 1000000000"},
      // counts: -1 sets no position limit, 0 holds every buy
      {"max_open_copy_positions", "-1", "-1"},
      {"max_open_copy_positions", "0", "0"},
      {"max_open_copy_positions", "-2", "refused: max_open_copy_positions: -2 must be at least -1 and at most 1000"},
      {"whale_max_concurrent_positions", "-1", "-1"},
      {"whale_scan_limit", "0", "refused: whale_scan_limit: 0 must be at least 1 and at most 1000"},
      {"ai_min_allow_votes", "6", "refused: ai_min_allow_votes: 6 must be at least 0 and at most 5"},
      // a duplicate window of 0 holds none; no window holds past a year
      {"cooldown_seconds", "0", "0"},
      {"cooldown_seconds", "-1", "refused: cooldown_seconds: -1 must be at least 0 and at most 31536000"},
      {"cooldown_seconds", "31536001", "refused: cooldown_seconds: 31536001 must be at least 0 and at most 31536000"},
      // time-outs a buy waits for end; 0 stands for the default wait
      {"fill_timeout_seconds", "1e12", "refused: fill_timeout_seconds: 1000000000000.0 must be at least 0 and at most 600"},
      {"fill_timeout_seconds", "0", "0.0"},
      {"ai_timeout_seconds", "1e12", "refused: ai_timeout_seconds: 1000000000000.0 must be at least 0 and at most 300"},
      {"ai_timeout_seconds", "0", "0.0"},
  };
  for (const auto& c : cases) expect_sanitized(c.key, c.value, c.result);
}

// Whatever key a number is for, a value far past anything it could mean is
// refused with the key's range: no number key is left without one.
TEST(SanitizeConfigPatch, EveryNumberKeyHasARange) {
  // Copied into a vector so that the one number setting outside the set can be added to the same
  // loop.
  std::vector<std::string> keys(StrategyRunner::NUMERIC_CONFIG_KEYS().begin(),
                                StrategyRunner::NUMERIC_CONFIG_KEYS().end());
  keys.push_back("copy_min_percent_pnl");  // a number setting the patch takes as it is
  for (const std::string& key : keys) {
    // Both signs are tried, so a key with a bound at one end alone would be found out by the other
    // value.
    for (const char* far : {"1000000000000000", "-1000000000000000"}) {
      SCOPED_TRACE(key + " = " + far);
      const std::string got = sanitized_or_error({{key, parse_json(far)}});
      // The prefix stops at the key's name, without a colon, because some messages go on
      // differently: "hard_stop_loss_pct must be" and "copy_max_position_price (0.0) must be" have
      // none after the name.
      EXPECT_TRUE(got.starts_with("refused: " + key)) << got;
      // A failed conversion says "is not a number" instead, so these words show that the value was
      // read as a number and then failed on its range.
      EXPECT_NE(got.find(" must be "), std::string::npos) << got;
    }
  }
}

// The reference's table of the number keys' ranges says what the program
// does: it lists every number key a change takes, and for each a value far
// past its range is refused with the very range the table gives.
TEST(SanitizeConfigPatch, TheReferenceListsEveryNumberKeyWithItsRange) {
  // A block that cannot be found comes back as empty text. No row is read then, and the comparison
  // of the two sets at the end fails as well.
  std::istringstream rows(reference_block("number-key ranges"));

  std::set<std::string> listed;
  // The first cell holds the keys and the second the range; whatever follows in the row is free.
  // The pattern is static, so it is built once.
  static const platform::value::Regex row(R"(\| ([^|]+) \| ([^|]+) \|.*)");
  static const platform::value::Regex key_name("`([a-z0-9_]+)`");
  for (std::string line; std::getline(rows, line);) {
    const auto cells = row.fullmatch(line);
    // The heading and the ruler under it have the shape of a row too, so they are told apart by
    // how their first cell begins.
    if (!cells || cells->group(1).starts_with("Key") || cells->group(1).starts_with("---")) continue;
    // The cell is made into the end of a refusal: "at least 0 and at most 1" becomes "must be at
    // least 0 and at most 1".
    const std::string keys = cells->group(1), range = "must be " + cells->group(2);
    // One row may name several keys that share a range, each in its own backquotes.
    for (const auto& name : key_name.find_all(keys)) {
      const std::string key = name.group(1);
      // The insertion answers false for a key that is there already, which catches a key given in
      // two rows, perhaps with two different ranges.
      EXPECT_TRUE(listed.insert(key).second) << key << " is listed twice";
      for (const char* far : {"1000000000000000", "-1000000000000000"}) {
        SCOPED_TRACE(key + " = " + far);
        std::string got = sanitized_or_error({{key, parse_json(far)}});
        if (got.ends_with(".")) got.pop_back();  // the record rules' messages end a sentence
        // Just the start and the end are compared, since the middle differs from key to key: some
        // messages quote the value after a colon, some in brackets, and one not at all.
        EXPECT_TRUE(got.starts_with("refused: ") && got.ends_with(range)) << got << "\n  the reference: " << range;
      }
    }
  }
  std::set<std::string> numbers(StrategyRunner::NUMERIC_CONFIG_KEYS().begin(),
                                StrategyRunner::NUMERIC_CONFIG_KEYS().end());
  numbers.insert("copy_min_percent_pnl");  // a number setting the patch takes as it is
  // Equality works both ways: a number key without a row fails here, and so does a row for a key
  // that is not in the set.
  EXPECT_EQ(listed, numbers);
}

// Each row prepares the settings in force, then sends a patch, and the rules are judged on the two
// merged. A take-profit price of 0.5 alone passes while its switch is off, the same patch fails
// when the settings have the switch on, and switching on fails when the settings hold 0.5. A key's
// own range holds in either case: a price of 0 is refused even with the switch off.
TEST(SanitizeConfigPatch, TheSettingsRulesHoldOnTheMergedRecord) {
  // The number is captured by value, because the function returned here runs in the loop below,
  // long after this call has ended.
  const auto max_at = [](double most) { return [most](Settings& s) { s.max_usd_size = most; }; };
  auto take_profit_at = [](double price) { return [price](Settings& s) { s.hard_take_profit_price = price; }; };
  // The message is kept in two halves around the price, so a row puts in the price as the program
  // writes it.
  const std::string take_profit = "refused: hard_take_profit_price (";
  const std::string take_profit_tail =
      ") must be between 0.8 and 0.99 for meaningful profit taking (represents 80%-99% probability).";
  // Several messages quote defaults of Settings that the patch does not touch, such as 1.0 for the
  // order sizes, 168.0 for the most whale resolution hours and 20 for the total of search results.
  // A changed default needs those rows changed with it.
  const struct {
    const char* name;
    // Left empty by a row that works on the default settings.
    std::function<void(Settings&)> arrange;
    const char* patch;
    std::string result;  // "ok" or the refusal
  } cases[] = {
      {"take-profit 0.5 switched on", {}, R"({"hard_take_profit_enabled": true, "hard_take_profit_price": 0.5})",
       take_profit + "0.5" + take_profit_tail},
      {"take-profit 0.5 switched off", {}, R"({"hard_take_profit_enabled": false, "hard_take_profit_price": 0.5})", "ok"},
      {"take-profit 0.5 with the switch on", [](Settings& s) { s.hard_take_profit_enabled = true; },
       R"({"hard_take_profit_price": 0.5})", take_profit + "0.5" + take_profit_tail},
      {"take-profit 0.5 with the switch off", {}, R"({"hard_take_profit_price": 0.5})", "ok"},
      {"switching on over a stored 0.5", take_profit_at(0.5), R"({"hard_take_profit_enabled": true})",
       take_profit + "0.5" + take_profit_tail},
      {"switching off and 0.5 together", take_profit_at(0.5), R"({"hard_take_profit_enabled": "off"})", "ok"},
      {"a take-profit price of 0, whatever the switch", {}, R"({"hard_take_profit_enabled": false, "hard_take_profit_price": 0})",
       "refused: hard_take_profit_price: 0.0 must be greater than 0 and at most 1"},
      {"trigger 150 with the trailing stop on", {},
       R"({"trailing_stop_enabled": true, "trailing_stop_trigger_pct": 150})",
       "refused: trailing_stop_trigger_pct (150.0%) cannot be greater than 100%."},
      {"trigger 150 with it off", {}, R"({"trailing_stop_trigger_pct": "150"})", "ok"},
      {"a cap of 0", {}, R"({"copy_max_position_price": 0})",
       "refused: copy_max_position_price (0.0) must be greater than 0 and at most 1."},
      {"every failing key is named", {}, R"({"copy_order_usd_size": "12,5", "dry_run": "maybe", "cooldown_seconds": 5})",
       "refused: copy_order_usd_size: '12,5' is not a number; dry_run: 'maybe' is not a true/false value"},
      {"keys that are no settings among them, in patch order", {},
       R"({"tracked_wallets_manual": 5, "copy_order_usd_size": "12,5", "whale_min_profit_pct": "x"})",
       "refused: tracked_wallets_manual: 5 is not a list of texts; copy_order_usd_size: '12,5' is not a number; "
       "whale_min_profit_pct: 'x' is not a number"},
      // Pairs that each pass their range but contradict each other; an equal
      // pair and an ordered one are taken, and so is a strategy size of 0 (it
      // spends default_usd_size).
      // Every rule that fails is named, so that one answer tells all there is to mend.
      {"default above max", {}, R"({"default_usd_size": 1, "max_usd_size": 0.5})",
       "refused: default_usd_size (1.0) must be at most max_usd_size (0.5).; copy_order_usd_size (1.0) must be at most "
       "max_usd_size (0.5) unless it is 0.; whale_order_usd_size (1.0) must be at most max_usd_size (0.5) unless it is 0."},
      {"max alone below the default in force", {}, R"({"max_usd_size": 0.5})",
       "refused: default_usd_size (1.0) must be at most max_usd_size (0.5).; copy_order_usd_size (1.0) must be at most "
       "max_usd_size (0.5) unless it is 0.; whale_order_usd_size (1.0) must be at most max_usd_size (0.5) unless it is 0."},
      {"default equal to max", {},
       R"({"default_usd_size": 0.5, "max_usd_size": 0.5, "copy_order_usd_size": 0.5, "whale_order_usd_size": 0.5})",
       "ok"},
      {"max below the strategy sizes in force", {}, R"({"default_usd_size": 0.5, "max_usd_size": 0.5})",
       "refused: copy_order_usd_size (1.0) must be at most max_usd_size (0.5) unless it is 0.; whale_order_usd_size "
       "(1.0) must be at most max_usd_size (0.5) unless it is 0."},
      {"copy size above max", max_at(1.5), R"({"copy_order_usd_size": 2})",
       "refused: copy_order_usd_size (2.0) must be at most max_usd_size (1.5) unless it is 0."},
      {"whale size above max", max_at(1.5), R"({"whale_order_usd_size": "3"})",
       "refused: whale_order_usd_size (3.0) must be at most max_usd_size (1.5) unless it is 0."},
      {"strategy sizes of 0 under a small max", {},
       R"({"default_usd_size": 0.5, "max_usd_size": 0.5, "copy_order_usd_size": 0, "whale_order_usd_size": 0})", "ok"},
      {"strategy sizes equal to max", max_at(2), R"({"copy_order_usd_size": 2, "whale_order_usd_size": 2})", "ok"},
      {"copy resolution window inverted", {}, R"({"copy_min_resolution_hours": 200, "copy_max_resolution_hours": 10})",
       "refused: copy_min_resolution_hours (200.0) must be at most copy_max_resolution_hours (10.0)."},
      {"copy resolution window of one point", {},
       R"({"copy_min_resolution_hours": 10, "copy_max_resolution_hours": 10})", "ok"},
      {"whale least resolution past the most in force", {}, R"({"whale_min_resolution_hours": 200})",
       "refused: whale_min_resolution_hours (200.0) must be at most whale_max_resolution_hours (168.0)."},
      {"slow discovery faster than fast", {},
       R"({"discovery_wallet_fast_interval_hours": 10, "discovery_wallet_slow_interval_hours": 2})",
       "refused: discovery_wallet_fast_interval_hours (10.0) must be at most discovery_wallet_slow_interval_hours "
       "(2.0)."},
      {"fast and slow in order", {},
       R"({"discovery_wallet_fast_interval_hours": 2, "discovery_wallet_slow_interval_hours": 10})", "ok"},
      {"search results per query past the total", {}, R"({"ai_web_search_max_results": 30})",
       "refused: ai_web_search_max_results (30) must be at most ai_web_search_max_total_results (20)."},
      {"search results equal to the total", {}, R"({"ai_web_search_max_results": 20})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    // Calling an empty std::function throws, so the rows without a preparation are passed over
    // here.
    if (c.arrange) c.arrange(settings);
    // Copied after the preparation, so that the comparison at the end shows changes made by the
    // sanitiser alone.
    const Settings before = settings;
    const std::string got = sanitized_or_error(parse_json(c.patch), settings);
    // An accepted row is checked for acceptance and no more; what the values turn into is the
    // matter of the tables above.
    if (c.result == "ok")
      EXPECT_FALSE(got.starts_with("refused")) << got;
    else
      EXPECT_EQ(got, c.result);
    // The rules are tried on a merged copy. A patch that passes must leave the given settings as
    // they were, just like one that is refused, since assigning them is the update's work.
    for (const auto& key : Settings::keys()) EXPECT_EQ(settings.get(key.name), before.get(key.name)) << key.name;
  }
}


// A choice of words takes its words, trimmed and in the case its readers
// compare them, and stores them so; any other word is refused naming them.
TEST(SanitizeConfigPatch, AChoiceOfWordsTakesItsWords) {
  // The order of the words counts: a refusal lists them in the order the program holds them, and
  // the whole text is compared.
  const std::string categories =
      "'MIX', 'OVERALL', 'POLITICS', 'SPORTS', 'CRYPTO', 'CULTURE', 'WEATHER', 'ECONOMICS', 'TECH', 'FINANCE', "
      "'MENTIONS'";
  const std::string category = "discovery_leaderboard_category", period = "discovery_leaderboard_time_period";
  expect_sanitized(category, R"("mix")", R"("MIX")");
  expect_sanitized(category, R"(" Sports ")", R"("SPORTS")");
  expect_sanitized(category, R"("OVERALL")", R"("OVERALL")");
  // An empty text is refused here, where a number key would have dropped it: "" is simply a word
  // that is not among the choices.
  expect_sanitized(category, R"("")", "refused: " + category + ": '' is not one of " + categories);
  expect_sanitized(category, R"("mixed")", "refused: " + category + ": 'mixed' is not one of " + categories);
  expect_sanitized(period, R"("week")", R"("WEEK")");
  expect_sanitized(period, R"("All")", R"("ALL")");
  // A plausible word is no better than a random one: the period has just the four that the refusal
  // lists.
  expect_sanitized(period, R"("YEAR")",
                   "refused: " + period + ": 'YEAR' is not one of 'DAY', 'WEEK', 'MONTH', 'ALL'");
  // The stored case belongs to the key. The leaderboard's words are put in capitals, this key's
  // words in small letters.
  expect_sanitized("ai_confluence_mode", R"(" Enforce ")", R"("enforce")");
}

// Lists and texts have a most of entries and of characters from what they
// hold; a value at the bound is taken, one past it refused naming the key
// and the bound.
TEST(SanitizeConfigPatch, ListsAndTextsAreHeldToTheirSizes) {
  // Each entry gets its number at the end, so no two are alike: a count of 2 with "0x" gives "0x0"
  // and "0x1". An empty item leaves the bare numbers.
  auto list_of = [](std::size_t n, const std::string& item) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(item + std::to_string(i));
    return list.dump();
  };
  // 249 letters and the four characters of ".com" make 253, the longest entry taken; one more
  // letter in front makes 254.
  const std::string domain_253 = std::string(249, 'd') + ".com", domain_254 = "d" + domain_253;
  const std::string city_100 = std::string(100, 'c');
  const std::string domains = "ai_web_search_allowed_domains";
  expect_sanitized(domains, list_of(100, "site.com/"), list_of(100, "site.com/"));
  // The count of entries is what fails here: 101 short ones, each far below the bound on
  // characters.
  expect_sanitized(domains, list_of(101, "site.com/"),
                   "refused: " + domains + ": 101 entries are more than the 100 it takes");
  expect_sanitized(domains, Json::array({domain_253}).dump(), Json::array({domain_253}).dump());
  // The entry at fault stands second behind a good one, which shows that the message counts
  // entries from 1 and names the one that is too long.
  expect_sanitized("ai_web_search_excluded_domains", Json::array({"a.com", domain_254}).dump(),
                   "refused: ai_web_search_excluded_domains: entry 2 has 254 characters, more than the 253 it takes");
  expect_sanitized("ai_web_search_user_location_city", Json(city_100).dump(), Json(city_100).dump());
  // Characters, not bytes: a hundred letters "é" are a hundred.
  std::string accents;
  // The letter takes two bytes in UTF-8, so the text has 100 characters in 200 bytes. A count of
  // bytes would refuse it.
  for (int i = 0; i < 100; ++i) accents += "\u00e9";
  expect_sanitized("ai_web_search_user_location_city", Json(accents).dump(), Json(accents).dump());
  // The city at its bound with one letter more: 101 characters against the 100 taken.
  expect_sanitized("ai_web_search_user_location_city", Json(city_100 + "c").dump(),
                   "refused: ai_web_search_user_location_city: 101 characters are more than the 100 it takes");
  expect_sanitized("ai_confluence_models", list_of(5, "vendor/model-"), list_of(5, "vendor/model-"));
  // Six entries against five. This bound is the key's own, much lower than the 100 of the domain
  // lists or the 1000 of the tag list.
  expect_sanitized("ai_confluence_models", list_of(6, "vendor/model-"),
                   "refused: ai_confluence_models: 6 entries are more than the 5 it takes");
  // With an empty item the entries are "0" to "1000", which makes 1001 of them.
  expect_sanitized("exclude_tag_ids", list_of(1001, ""),
                   "refused: exclude_tag_ids: 1001 entries are more than the 1000 it takes");
  // A list that is no setting, stored as sent, has its bound too.
  expect_sanitized("tracked_wallets", list_of(1001, "0x"),
                   "refused: tracked_wallets: 1001 entries are more than the 1000 it takes");
  // A value past its bound is never echoed (it may be a key).
  expect_sanitized("ai_openrouter_api_key", Json(std::string(600, 'k')).dump(),
                   "refused: ai_openrouter_api_key: 600 characters are more than the 512 it takes");
}

// The reference's table of sizes says what the program does: it lists every
// text and list key, and for each a value at its size is taken and one past
// it refused with the very size the table gives.
TEST(SanitizeConfigPatch, TheReferenceListsEveryTextAndListKeyWithItsSize) {
  // As with the ranges, an absent block leaves no rows, and the comparison of the key sets at the
  // end then fails too.
  std::istringstream rows(reference_block("text and list sizes"));

  // The refusal of `value` for `key`, or "" when it is taken.
  auto refusal = [](const std::string& key, const Json& value) -> std::string {
    // The converters are called directly, not through the sanitiser. The message therefore comes
    // without the key in front, and no rule between keys can get in the way. A key that is no
    // setting goes to the list converter, as it does in the sanitiser.
    try {
      if (Settings::find_key(key))
        Settings::convert(key, value);
      else
        convert_text_list_key(key, value);
      return "";
    } catch (const SettingsError& e) {
      // One key converted alone is expected to give one reason, so the first is read; at() throws
      // if the error came with none.
      return e.failures().at(0).message;
    }
  };
  std::set<std::string> listed;
  // The last cell must be digits. The heading and the ruler do not fit that, so a row that fails
  // to match is skipped without a further test.
  static const platform::value::Regex row(R"(\| ([^|]+) \| ([^|]+) \| ([0-9]+) \|)");
  static const platform::value::Regex key_name("`([a-z0-9_]+)`");
  for (std::string line; std::getline(rows, line);) {
    const auto cells = row.fullmatch(line);
    if (!cells) continue;
    const bool text = cells->group(2) == "a text";
    // The second cell is either the words "a text" or a number of entries. Any other wording makes
    // stoul throw, which fails the test and does not pass the row by.
    const std::size_t entries = text ? 0 : std::stoul(cells->group(2)), characters = std::stoul(cells->group(3));
    const std::string names = cells->group(1);
    for (const auto& name : key_name.find_all(names)) {
      const std::string key = name.group(1);
      SCOPED_TRACE(key);
      EXPECT_TRUE(listed.insert(key).second) << key << " is listed twice";
      // An allowed chat is a whole number: its entries are digits.
      const char fill = key == "telegram_allowed_chat_ids" ? '1' : 'x';
      // Three probes built from the row's number: a text exactly at the bound, one a character
      // longer, and a single character as an entry that is good in any list. For a bound of 253
      // they have 253, 254 and 1 characters.
      const std::string longest(characters, fill), longer(characters + 1, fill), x(1, fill);
      const std::string too_long = std::to_string(characters + 1) + " characters";
      if (text) {
        // A choice takes its words alone, which are shorter than its size.
        if (!refusal(key, "x").empty()) {
          // A one-letter "x" is refused by a key that takes fixed words, so a text at the full
          // size would be refused as well. For such a key it is enough that the overlong text is
          // not taken.
          EXPECT_NE(refusal(key, longer), "");
          continue;
        }
        EXPECT_EQ(refusal(key, longest), "");
        // The size in the table is put into the expected message, so a wrong number there fails
        // even if the program refuses the text for its length.
        EXPECT_EQ(refusal(key, longer), too_long + " are more than the " + std::to_string(characters) + " it takes");
        continue;
      }
      EXPECT_EQ(refusal(key, Json::array({longest})), "");
      // The short entry in front is good, so the refusal has to name entry 2.
      EXPECT_EQ(refusal(key, Json::array({x, longer})),
                "entry 2 has " + too_long + ", more than the " + std::to_string(characters) + " it takes");
      Json full = Json::array(), over = Json::array();
      // The loop runs once more than the list may hold: the first entries go to the full list and
      // the last one to the other. With a bound of 5, full gets five and over gets one.
      for (std::size_t i = 0; i <= entries; ++i) (i < entries ? full : over).push_back(x);
      // The full list is put in front of that one entry, which makes over exactly one longer than
      // the bound.
      over.insert(over.begin(), full.begin(), full.end());
      EXPECT_EQ(refusal(key, full), "");
      // Every entry here is a single character, so the refusal can come from the number of entries
      // alone.
      EXPECT_EQ(refusal(key, over), std::to_string(entries + 1) + " entries are more than the " +
                                        std::to_string(entries) + " it takes");
    }
  }
  std::set<std::string> keys = {"tracked_wallets"};  // a list a change stores as sent
  // The expected keys come from the settings' kinds: plain, optional and path texts and lists of
  // text. A new setting of one of these kinds fails the comparison below until the reference has a
  // row for it.
  for (const auto& key : Settings::keys())
    if (key.kind == SettingKind::text || key.kind == SettingKind::optional_text || key.kind == SettingKind::path ||
        key.kind == SettingKind::text_list)
      keys.insert(std::string(key.name));
  EXPECT_EQ(listed, keys);
}

// An unknown key is no reason to refuse: the rest of the patch is still taken, and one warning
// names all that was left out. A patch that is no object is another matter and gets a runtime
// error, so that it can be told from a bad value.
TEST(SanitizeConfigPatch, UnknownKeysAreDroppedWithOneWarningAndAPatchThatIsNoObjectIsNoValueError) {
  app::testing::NamedLogCapture logs{{"app.strategy"}};
  const Json patch = parse_json(R"({"tracked_wallets_auto": [1], "cooldown_seconds": "5", "bogus": 0})");
  // The text "5" has become the number 5, and both unknown keys are gone. One of them names a list
  // that the program keeps itself, which a patch cannot set.
  EXPECT_EQ(StrategyRunner::_sanitize_config_patch(patch, Settings{}), (Json{{"cooldown_seconds", 5}}));
  // One warning for the two keys, with their names in the order of the patch and not sorted.
  EXPECT_EQ(logs.messages(30), (Names{"Ignoring unknown config keys: {'tracked_wallets_auto', 'bogus'}"}));
  for (const char* text : {"[]", "5", "null", R"("x")"}) {
    SCOPED_TRACE(text);
    try {
      StrategyRunner::_sanitize_config_patch(parse_json(text), Settings{});
      // Reached when nothing was thrown. Failing here and going on lets the remaining texts be
      // tried as well.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument&) {
      // The standard's invalid_argument is a logic error and no runtime_error, so the two handlers
      // do not overlap; this one is there to name the wrong kind in the failure.
      ADD_FAILURE() << "a value error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "A runtime-configuration patch must be a JSON object.");
    }
  }
}

using RuntimeConfigUpdate = ServiceRunnerTest;

// The order of the update is seen from inside: a hook in the whale strategy's reset reads the
// stored configuration, the account and the settings at that moment. The store must hold the new
// values by then and the settings the old mode; after the update both hold the new ones.
TEST_F(RuntimeConfigUpdate, TheResetSeesTheNewStoredConfigurationBeforeTheSettingsChange) {
  // A paper account that has traded keeps its balance through the re-basing.
  Json account = service->_get_paper_account();
  // One closed trade is enough to mark the account as used. The list is found empty in the hook,
  // so the reset has cleared the account before it calls the whale strategy.
  account["closed"] = Json::array({{{"market_slug", "m"}, {"realized_pnl", 1.0}}});
  service->_set_paper_account(account);
  bool seen_dry_run = false;
  Json seen_config, seen_account;
  whale->on_call = [&](const std::string& call) {
    // The hook is called with the name of each call, so the others are let through and the values
    // are taken at the reset alone.
    if (call != "reset_state_on_mode_switch") return;
    // Copied into a local, because the settings will have changed by the time the checks run.
    seen_dry_run = settings.dry_run;
    seen_config = store->get_meta("runtime_config");
    seen_account = service->_get_paper_account();
  };

  // The balance is sent as text and the mode as a flag; the store and the log below both show the
  // converted 250.0.
  const Json status = runner->update_runtime_config({{"dry_run", false}, {"paper_trading_initial_balance", "250"}});
  EXPECT_EQ(*journal, (Names{"copy.reset_state_on_mode_switch", "whale.reset_state_on_mode_switch"}));
  // The settings still said paper trading while the reset ran, although the stored configuration
  // had dry_run false already.
  EXPECT_TRUE(seen_dry_run);
  EXPECT_EQ(seen_config["dry_run"], false);
  EXPECT_EQ(seen_config["paper_trading_initial_balance"], 250.0);
  // The new balance in a traded account comes from the reset, which opens it again at the amount
  // just stored.
  EXPECT_EQ(seen_account["balance"], 250.0);
  EXPECT_EQ(seen_account["initial_balance"], 250.0);
  EXPECT_EQ(seen_account["closed"], Json::array());
  EXPECT_FALSE(settings.dry_run);
  EXPECT_EQ(settings.paper_trading_initial_balance, 250.0);
  EXPECT_EQ(status["dry_run"], false);
  // The reset logs before the closing line of the update, so the order of the two messages shows
  // the order of the steps too.
  EXPECT_EQ(logs.messages(20),
            (Names{"Reset trading state after Paper Trading Mode changed.",
                   "Runtime config updated and settings synced: {'dry_run': False, 'paper_trading_initial_balance': 250.0}"}));

  // The same mode again: no reset.
  journal->clear();
  // The text is converted before it is compared. It equals the stored false, so the mode counts as
  // unchanged even though the patch names the key.
  runner->update_runtime_config({{"dry_run", "false"}});
  EXPECT_TRUE(journal->empty());
}

// The list lives in the copy strategy's store, apart from the runtime configuration. The update
// writes it there when the patch has the key, and takes it out of the configuration whether the
// patch has it or not.
TEST_F(RuntimeConfigUpdate, TheManualWalletsAreStoredOnlyWhenThePatchCarriesThem) {
  auto copy_store = store_of("copy_trading");
  copy_store->set_meta("tracked_wallets_manual", Json::array({WALLET_A}));
  // A patch about something else. The service's configuration reports the manual list as well, so
  // an update that wrote back all it had read would touch it.
  runner->update_runtime_config({{"copy_order_usd_size", 2}});
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), Json::array({WALLET_A}));
  EXPECT_FALSE(store->get_meta("runtime_config").contains("tracked_wallets_manual"));

  // A list the service cannot read is reported empty, and never written back.
  copy_store->set_meta("tracked_wallets_manual", "not a list");
  // This has to hold for the next step to mean anything: the service answers an empty list in
  // place of the text it cannot read.
  ASSERT_EQ(service->get_runtime_config()["tracked_wallets_manual"], Json::array());
  runner->update_runtime_config({{"copy_order_usd_size", 3}});
  // The unreadable text is still there. Had the update written back what the service reported, an
  // empty list would stand here and the stored value would be lost.
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), "not a list");
  // The update did go through, so the text above was not spared merely because the whole patch
  // failed.
  EXPECT_EQ(settings.copy_order_usd_size, 3.0);

  // A text with commas is split into entries. The first loses its leading space, the second is the
  // same wallet again, and one wallet is stored.
  runner->update_runtime_config({{"tracked_wallets_manual", " " + WALLET_B + "," + WALLET_B}});
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), Json::array({WALLET_B}));
  const Json stored = store->get_meta("runtime_config");
  for (const char* key : {"tracked_wallets_manual", "tracked_wallets_combined", "tracked_wallets_auto",
                          "tracked_wallets_whale_monitor"})
    EXPECT_FALSE(stored.contains(key)) << key;
  // Taking the wallet lists out leaves the other stored values alone: this one is still there from
  // the update before.
  EXPECT_EQ(stored["copy_order_usd_size"], 3.0);
}

// A marker word is put into every place a credential could come from, and is then looked for in
// the stored configuration, in the vault and in the log.
TEST_F(RuntimeConfigUpdate, NoSecretIsStoredAndTheModelKeyGoesToItsVault) {
  settings.ziva_api_key = "SENTINEL-api-key";
  settings.telegram_bot_token = "SENTINEL-bot-token";
  // Credential-like keys are already in the stored configuration. The update builds on what is
  // stored, so it has to drop them and not merely keep new ones out.
  store->set_meta("runtime_config", {{"x_secret", "SENTINEL-1"}, {"telegram_bot_token", "SENTINEL-2"},
                                     {"relay_passphrase", "SENTINEL-3"}, {"cooldown_seconds", 60}});
  // The key is sent with a space at either end, and the settings below are expected to hold it
  // without them.
  runner->update_runtime_config({{"ai_openrouter_api_key", " sk-or-v1-SENTINEL "}, {"cooldown_seconds", 30}});

  const Json stored = store->get_meta("runtime_config");
  ASSERT_TRUE(stored.is_object());
  // Checked by name here and by content on the next line, because a credential stored under an
  // ordinary name would pass the first check.
  for (const auto& [key, v] : stored.items()) EXPECT_FALSE(is_secret_config_key(key)) << key;
  EXPECT_EQ(stored.dump().find("SENTINEL"), std::string::npos) << stored.dump();
  EXPECT_EQ(stored["cooldown_seconds"], 30);
  EXPECT_EQ(settings.ai_openrouter_api_key, "sk-or-v1-SENTINEL");
  const Json vault = store->get_meta("ai_openrouter_credentials");
  ASSERT_TRUE(vault.contains("ai_openrouter_api_key_encrypted"));
  // The vault has its entry, but the key's text cannot be read in it.
  EXPECT_EQ(vault.dump().find("SENTINEL"), std::string::npos);
  // The closing log line prints the sanitised patch. The update takes the model key out of that
  // patch early on, which keeps it out of the line.
  EXPECT_EQ(logs.all_text().find("SENTINEL"), std::string::npos) << logs.all_text();

  // A null for this key is an instruction and is not dropped as for a number key: it clears the
  // key in the settings and leaves the vault an empty object.
  runner->update_runtime_config({{"ai_openrouter_api_key", nullptr}});
  EXPECT_EQ(settings.ai_openrouter_api_key, "");
  EXPECT_EQ(store->get_meta("ai_openrouter_credentials"), Json::object());
}

// A patch is checked as a whole before the first write, so one bad value holds back the good ones
// beside it. Several rows pair a bad value with a change that would leave a clear trace, such as
// switching the mode or emptying the manual list.
TEST_F(RuntimeConfigUpdate, ARefusedPatchChangesNothing) {
  // One good update first, so there is a stored configuration to compare with, and a size that
  // differs from its default.
  runner->update_runtime_config({{"copy_order_usd_size", 2}});
  // Cleared after the good update, so whatever stands in the journal or the log at the end was put
  // there by a refused patch.
  journal->clear();
  logs.clear();
  const Json stored = store->get_meta("runtime_config");
  const Settings before = settings;
  const struct {
    const char* patch;
    const char* refusal;
  } cases[] = {
      {R"({"copy_order_usd_size": "12,5"})", "copy_order_usd_size: '12,5' is not a number"},
      {R"({"hard_take_profit_enabled": true, "hard_take_profit_price": 0.5, "dry_run": false})",
       "hard_take_profit_price (0.5) must be between 0.8 and 0.99 for meaningful profit taking (represents 80%-99% "
       "probability)."},
      {R"({"copy_enabled": false, "hard_stop_loss_pct": 100})",
       "hard_stop_loss_pct must be greater than 0 and less than 100."},
      {R"({"tracked_wallets_manual": [], "paper_trading_initial_balance": "lots"})",
       "paper_trading_initial_balance: 'lots' is not a number"},
      {R"({"trailing_stop_enabled": true, "trailing_stop_close_pct": 150})",
       "trailing_stop_close_pct: 150.0 must be greater than 0 and less than 100"},
      {R"({"ai_confluence_enabled": true, "ai_confluence_mode": "enforced"})",
       "ai_confluence_mode: 'enforced' is not one of 'log_only', 'enforce'"},
      // one mistyped wallet never empties the list
      {R"({"tracked_wallets_manual": ["0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})",
       R"(tracked_wallets_manual: item 1 ('0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa') is not a wallet address ("0x" )"
       "and 40 hexadecimal digits)"},
  };
  auto copy_store = store_of("copy_trading");
  // A list with one wallet, because one row sends an empty list: had it been applied, the wallet
  // would be gone.
  copy_store->set_meta("tracked_wallets_manual", Json::array({WALLET_A}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    try {
      runner->update_runtime_config(parse_json(c.patch));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The whole text is compared, and it has no "refused: " in front, since that was added by
      // the helper above and not by the program.
      EXPECT_STREQ(e.what(), c.refusal);
    }
    EXPECT_EQ(store->get_meta("runtime_config"), stored);
    EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), Json::array({WALLET_A}));
    for (const auto& key : Settings::keys()) EXPECT_EQ(settings.get(key.name), before.get(key.name)) << key.name;
  }
  // Checked once after all the rows: no strategy was called, and no update reached its closing log
  // line.
  EXPECT_TRUE(journal->empty());
  EXPECT_TRUE(logs.messages(20).empty());
  // The kind of error for a patch that is no object comes through the update unchanged.
  EXPECT_THROW(runner->update_runtime_config(Json::array()), std::runtime_error);
}

// Every change takes the checks of the one update that the route and the
// Telegram commands call: while a state file cannot be written, each change
// (the trading mode, a risk exit, a size, the manual wallets, an empty patch)
// is refused with the state's refusal and nothing is applied; a model-routing
// key whose key file cannot be written refuses the whole change, naming the
// file and the error.
TEST_F(RuntimeConfigUpdate, AChangeThatCannotBeKeptIsRefusedWholeAndAppliesNothing) {
  // A good update while writing still works, so the comparison below has real values on both
  // sides.
  runner->update_runtime_config({{"copy_order_usd_size", 2}});
  auto copy_store = store_of("copy_trading");
  copy_store->set_meta("tracked_wallets_manual", Json::array({WALLET_A}));
  journal->clear();
  logs.clear();
  const Json stored = store->get_meta("runtime_config");
  const Json account = service->_get_paper_account();
  const Settings before = settings;
  // Called after each refusal. The model key's vault is compared with null because nothing in this
  // test has saved one, so even an empty vault would count as a change.
  auto expect_unchanged = [&] {
    EXPECT_EQ(store->get_meta("runtime_config"), stored);
    EXPECT_EQ(store->get_meta("ai_openrouter_credentials"), nullptr);
    EXPECT_EQ(service->_get_paper_account(), account);
    EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), Json::array({WALLET_A}));
    for (const auto& key : Settings::keys()) EXPECT_EQ(settings.get(key.name), before.get(key.name)) << key.name;
    EXPECT_TRUE(journal->empty());
    EXPECT_TRUE(logs.messages(20).empty());
  };
  // Every road of a change is the change road.
  auto refusal_of = [&](const Json& patch) -> std::string {
    // The patch is captured by reference, which holds because the change is run to its end within
    // this one statement. Just the refusal of an unsaved change is caught; any other exception
    // leaves the helper and fails the test.
    try {
      platform::run_until_complete(make_change(
          settings, [&]() -> platform::Task<Json> { co_return runner->update_runtime_config(patch); }));
    } catch (const ChangeNotSaved& e) {
      return e.what();
    }
    return "accepted";
  };

  const std::filesystem::path key_file = dir() / "userdata" / "credentials.key";
  // From here on every attempt to set a file's permissions reports failure, and so the key file
  // cannot be saved.
  credentials_testing::set_chmod_hook([](const std::filesystem::path&) { return false; });
  // The other three keys would reset the mode, change the balance and empty the copy lists. The
  // key file is tried before any of them, so none of these effects may show.
  EXPECT_EQ(refusal_of({{"ai_openrouter_api_key", "sk-or-v1-new"}, {"dry_run", false},
                        {"paper_trading_initial_balance", 50}, {"copy_enabled", false}}),
            "Credentials cannot be saved: " + key_file.string() + ": Operation not permitted");
  // Taken off again before the next part, which is about state files and needs its own cause of
  // failure.
  credentials_testing::set_chmod_hook(nullptr);
  expect_unchanged();

  state_testing::FakeFileSystem files;
  files.fail_next_opens = 1 << 20;  // no temporary file can be made: every write fails at once
  // This failed write is what brings about the state under test: after it the store has a refusal
  // to give. The kind of exception does not matter here.
  EXPECT_ANY_THROW(store->set_meta("probe", 1));
  // The last patch is empty. It would still rewrite the stored configuration, so it is refused
  // like the others.
  const Json patches[] = {{{"dry_run", false}},
                          {{"hard_stop_loss_enabled", true}, {"hard_stop_loss_pct", 12.5}},
                          {{"copy_order_usd_size", 25}},
                          {{"tracked_wallets_manual", Json::array({WALLET_B})}},
                          Json::object()};
  for (const Json& patch : patches) {
    SCOPED_TRACE(patch.dump());
    const std::optional<std::string> refusal = StateStore::save_refusal();
    // Asserted, since the refusal is dereferenced on the next line.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal_of(patch), *refusal);
    expect_unchanged();
  }
  // Adding a single wallet is a change as well, though it sends no patch here, and it meets the
  // same refusal.
  EXPECT_THROW(platform::run_until_complete(make_change(settings,
                                                       [&]() -> platform::Task<Json> {
                                                         runner->add_manual_wallet(WALLET_B);
                                                         co_return Json();
                                                       })),
               ChangeNotSaved);
  expect_unchanged();
}

// No interval a patch may set can stop or spin its loop, and no vote
// threshold can switch the vote off: each such value is refused naming its
// key, and nothing is stored or assigned.
TEST_F(RuntimeConfigUpdate, IntervalsAndVoteThresholdsOutsideTheirRangesAreRefused) {
  // Puts a configuration into the store, so that "nothing is stored" can be checked against
  // something.
  runner->update_runtime_config({{"copy_order_usd_size", 2}});
  const Json stored = store->get_meta("runtime_config");
  const Settings before = settings;
  struct Case {
    Json patch;
    std::string refusal;
  };
  std::vector<Case> cases;
  // Each key with its upper bound, written as the message shows it. The lower bound is the same
  // for all: greater than 0, so that 0 itself is refused.
  const std::pair<const char*, const char*> intervals[] = {
      {"risk_monitor_interval_seconds", "3600"},       {"wallet_poll_interval_seconds", "86400"},
      {"whale_poll_interval_seconds", "86400"},         {"status_refresh_seconds", "86400"},
      {"portfolio_refresh_seconds", "86400"},           {"discovery_wallet_interval_hours", "720"},
      {"discovery_wallet_fast_interval_hours", "720"}, {"discovery_wallet_slow_interval_hours", "720"},
      {"whale_monitor_scan_interval_hours", "720"},
  };
  // Three rows for each of the nine keys, which makes 27, and two more for the vote follow below.
  for (const auto& [key, most] : intervals) {
    const std::string range = std::string(" must be greater than 0 and at most ") + most;
    // For the first key this gives "risk_monitor_interval_seconds: 0.0 must be greater than 0 and
    // at most 3600".
    cases.push_back({Json{{key, 0}}, key + (": 0.0" + range)});
    // Sent as text, so the conversion to a number comes first and the range after it.
    cases.push_back({Json{{key, "-1"}}, key + (": -1.0" + range)});
    // Built as a number because JSON text has no way to write it. It is refused as not finite, so
    // the message has no range.
    cases.push_back({Json{{key, std::nan("")}}, key + std::string(": nan is not a finite number")});
  }
  // Two keys fail in one patch, and the answer names both, in the order of the patch with "; "
  // between them.
  cases.push_back({Json{{"ai_min_allow_votes", -1}, {"ai_min_confidence", -0.1}},
                   "ai_min_allow_votes: -1 must be at least 0 and at most 5; ai_min_confidence: -0.1 must be at least 0 "
                   "and at most 1"});
  cases.push_back({Json{{"ai_min_confidence", "1.5"}}, "ai_min_confidence: 1.5 must be at least 0 and at most 1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    try {
      runner->update_runtime_config(c.patch);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
    // Compared after every row, so a row that wrote something is named by its trace.
    EXPECT_EQ(store->get_meta("runtime_config"), stored);
    for (const auto& key : Settings::keys()) EXPECT_EQ(settings.get(key.name), before.get(key.name)) << key.name;
  }
  // Within the ranges, the values are stored and assigned.
  runner->update_runtime_config({{"risk_monitor_interval_seconds", "0.5"}, {"ai_min_allow_votes", 5}});
  // The interval came as the text "0.5" and is held as a number. The 5 votes checked next are the
  // upper bound itself, which is still inside.
  EXPECT_EQ(settings.risk_monitor_interval_seconds, 0.5);
  EXPECT_EQ(store->get_meta("runtime_config")["ai_min_allow_votes"], 5);
}

// The Telegram size commands change their keys through the update, as the
// route does: a size past max_usd_size is refused and nothing is stored.
TEST_F(RuntimeConfigUpdate, AStrategySizePastTheMostIsRefusedByTheUpdate) {
  // Set directly and not by a patch. The default order sizes of 1.0 lie below it, so the key under
  // test is the one that can break the rule.
  settings.max_usd_size = 2.0;
  for (const char* key : {"copy_order_usd_size", "whale_order_usd_size"}) {
    SCOPED_TRACE(key);
    // Read anew for each key, because the accepted update of the first round has changed the
    // stored configuration.
    const Json stored = service->state_store().get_meta("runtime_config");
    EXPECT_THROW(runner->update_runtime_config({{key, 5.0}}), std::invalid_argument);
    EXPECT_EQ(service->state_store().get_meta("runtime_config"), stored);
    // Still the default: the refused 5.0 was never assigned.
    EXPECT_EQ(settings.get(key), Json(1.0));
    // A size equal to the most is taken, so the rule refuses from just above 2.0.
    runner->update_runtime_config({{key, 2.0}});
    EXPECT_EQ(settings.get(key), Json(2.0));
  }
}

// The manual list holds a bounded number of wallets: a patch at the bound is
// stored, one past it refused naming the bound.
TEST_F(RuntimeConfigUpdate, TheManualWalletListIsBounded) {
  // The number stands at the end and the letter "a" fills up to 40 digits: 12 gives 38 letters and
  // "12". The filler is no decimal digit, so two numbers cannot give the same wallet.
  auto wallet = [](std::size_t i) {
    const std::string digits = std::to_string(i);
    return "0x" + std::string(40 - digits.size(), 'a') + digits;
  };
  Json full = Json::array();
  // Filled to the bound with different wallets, since a repeated one would not count.
  for (std::size_t i = 0; i < StrategyRunner::MAX_MANUAL_WALLETS; ++i) full.push_back(wallet(i));
  auto copy_store = store_of("copy_trading");

  Json over = full;
  // The next number gives a wallet not yet in the list, so this one is over the bound by one real
  // wallet.
  over.push_back(wallet(StrategyRunner::MAX_MANUAL_WALLETS));
  try {
    runner->update_runtime_config({{"tracked_wallets_manual", over}});
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tracked_wallets_manual: 1001 wallets are more than the 1000 a manual list holds");
  }
  // Null means that the key has never been written; a refused list does not leave an empty one
  // behind.
  EXPECT_TRUE(copy_store->get_meta("tracked_wallets_manual").is_null());

  // What counts is the list as kept: a repeated entry is no wallet of it.
  Json repeated = full;
  // 1001 entries are sent, but the bound is held against the list after repeats are removed, which
  // has 1000.
  repeated.push_back(wallet(0));
  runner->update_runtime_config({{"tracked_wallets_manual", repeated}});
  // The first place of a repeated wallet is the one kept, so the stored list equals the full one
  // in order as well.
  EXPECT_EQ(copy_store->get_meta("tracked_wallets_manual"), full);
}

using RuntimeConfigSideEffects = FakeServiceRunnerTest;

// Each row sends one switch and states which strategy calls it brings about and whether the two
// automatic wallet lists are emptied. Clearing follows from the converted value, so false, 0 and
// "off" act alike, and a switch turned on clears nothing.
TEST_F(RuntimeConfigSideEffects, BalanceSwitchesAndLists) {
  auto copy_store = store_of("copy_trading");
  // Run before every row, because a row that turns copying off empties both lists.
  auto fill_lists = [&] {
    copy_store->set_meta("tracked_wallets_auto", Json::array({{{"proxy_wallet", WALLET_A}}}));
    copy_store->set_meta("tracked_wallets_whale_monitor", Json::array({{{"proxy_wallet", WALLET_B}}}));
  };
  struct Case {
    const char* patch;
    std::function<void()> arrange;
    // The exact calls expected, so an extra call fails a row just as a missing one does.
    Names journal;
    bool lists_cleared;
  };
  // The row with a preparation makes the whale strategy lack the clearing operation. The update
  // asks whether a strategy offers it first, so no call is expected there.
  const std::vector<Case> cases = {
      {R"({"mirror_copy_closes": false})", {}, {"copy.clear_mirror_exit_tracking"}, false},
      {R"({"mirror_copy_closes": "off"})", {}, {"copy.clear_mirror_exit_tracking"}, false},
      {R"({"mirror_copy_closes": true})", {}, {}, false},
      {R"({"whale_mirror_exit_trades": 0})", {}, {"whale.clear_mirror_exit_tracking"}, false},
      {R"({"whale_mirror_exit_trades": false})",
       [this] { whale->lacking = {strategies::StrategyOperation::clear_mirror_exit_tracking}; }, {}, false},
      {R"({"copy_enabled": false})", {}, {}, true},
      {R"({"copy_enabled": 0})", {}, {}, true},
      {R"({"copy_enabled": "false"})", {}, {}, true},
      {R"({"copy_enabled": true})", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    journal->clear();
    logs.clear();
    // Reset before the row's own preparation, so that an operation taken away in one row is back
    // in the next.
    whale->lacking.clear();
    fill_lists();
    if (c.arrange) c.arrange();
    runner->update_runtime_config(parse_json(c.patch));
    EXPECT_EQ(*journal, c.journal);
    // Both lists are full when the row starts, so being empty afterwards can only come from the
    // update.
    EXPECT_EQ(copy_store->get_meta("tracked_wallets_auto").empty(), c.lists_cleared);
    EXPECT_EQ(copy_store->get_meta("tracked_wallets_whale_monitor").empty(), c.lists_cleared);
    const Names info = logs.messages(20);
    // The clearing message comes before the closing line of the update, so it is looked for in the
    // first place.
    EXPECT_EQ(!info.empty() && info.front() == "Cleared copy trading state (tracked_wallets_auto)", c.lists_cleared);
  }

  // A paper balance of 0 is stored, re-based and assigned.
  runner->update_runtime_config({{"paper_trading_initial_balance", 0}});
  // One entry, although many updates came before: the balance is passed on when the patch carries
  // it and not otherwise. A balance of 0 counts as carried, since the update asks for the key's
  // presence and not for a value other than zero.
  EXPECT_EQ(service->paper_balances, (std::vector<double>{0.0}));
  EXPECT_EQ(settings.paper_trading_initial_balance, 0.0);
  EXPECT_EQ(store->get_meta("runtime_config")["paper_trading_initial_balance"], 0.0);
}

TEST_F(RuntimeConfigSideEffects, AnEmptyPatchRewritesTheStoredConfigurationAndAnswersTheStatus) {
  // The fake service answers this as the configuration in force. It mixes values that must survive
  // the update with wallet lists and a credential that must not be stored.
  service->runtime_config = {{"dry_run", true},
                             {"cooldown_seconds", 60},
                             {"tracked_wallets_manual", Json::array({WALLET_A})},
                             {"tracked_wallets_combined", Json::array()},
                             {"ai_openrouter_api_key_configured", false},
                             {"telegram_bot_token", "SENTINEL"}};
  const Settings before = settings;
  const Json status = runner->update_runtime_config(Json::object());
  // The two wallet lists and the bot token are gone. The flag that a model key is configured
  // stays: its name resembles the key's, but it is no credential.
  EXPECT_EQ(store->get_meta("runtime_config"),
            (Json{{"dry_run", true}, {"cooldown_seconds", 60}, {"ai_openrouter_api_key_configured", false}}));
  EXPECT_EQ(key_list(status).size(), 112u);
  // The service reported a wallet, but the patch carried no list, so none was written to the copy
  // store.
  EXPECT_TRUE(store_of("copy_trading")->get_meta("tracked_wallets_manual").is_null());
  for (const auto& key : Settings::keys()) EXPECT_EQ(settings.get(key.name), before.get(key.name)) << key.name;
  // The one call on record. The update also asks this service for its configuration and its store,
  // which are not among the recorded calls.
  EXPECT_EQ(service->calls, (Names{"get_whale_side_flip_stats"}));
}

}  // namespace
}  // namespace quillmoor::app
