// The model vote's decision identities, the re-use search, the decision
// history and the execution record, on the service's own state store.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/service/test_util.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using platform::value::DumpOptions;
using platform::value::parse_json;

// A whole number of seconds, so a double holds it and offsets such as NOW - 86401 or NOW + 500
// exactly. That lets the tests compare timestamps with EXPECT_EQ and cast NOW to an integer
// without loss.
constexpr double NOW = 1'750'000'000.0;

// Comparing the dumped text checks more than comparing values does: the order of the keys counts,
// and so does the form of a number, such as 2.0 against 2.
std::string compact(const Json& j) { return dump_json(j, DumpOptions::compact(true)); }

TEST(VoteIdentity, CanonicalTextsAndTheirHashes) {
  // Hashes taken with the system's sha256sum over the texts written here.
  const Json config = parse_json(
      R"({"b": 1, "ai_x": [1.0, null], "ai_name": "\u00e9", "ai_a": {"z": 1e-05, "y": 1e16}, "AI_upper": 2})");
  // Keys are chosen by the exact prefix "ai_", so "b" and "AI_upper" both drop out. The rest is
  // sorted at each level ("y" before "z" inside "ai_a"), 1e16 is written as 1e+16, and a letter
  // outside ASCII is written as an escape. Changing one of these details changes the hash, and
  // stored decisions would then count as made under other settings.
  EXPECT_EQ(AlertService::_canonical_ai_confluence_config(config),
            R"({"ai_a":{"y":1e+16,"z":1e-05},"ai_name":"\u00e9","ai_x":[1.0,null]})");
  EXPECT_EQ(AlertService::_ai_confluence_config_hash(config),
            "8b7d9d40c10e35bc3d40c10c292e6e1a49ba5503c9b71dc1697f3de01e52a4dc");
  // The snapshot hash covers keys without the "ai_" prefix too. With the filter used for the
  // configuration, nothing would be left of this object.
  EXPECT_EQ(AlertService::_ai_confluence_snapshot_hash(parse_json(R"({"b": 1, "a": [1.0, null]})")),
            "8075c44d7e50dec3f8149d7f772adea8115e4fbda82f803233dd0535ecda45db");
  // Order of entries does not matter; another key than "ai_..." does not count.
  Json reordered = parse_json(R"({"ai_a": {"y": 1e16, "z": 1e-05}, "ai_x": [1.0, null], "ai_name": "é", "c": 3})");
  // The name is written here as the letter itself and above as an escape. Both parse to the same
  // text, so the hash stays the same.
  EXPECT_EQ(AlertService::_ai_confluence_config_hash(reordered), AlertService::_ai_confluence_config_hash(config));
  reordered["ai_x"] = parse_json("[1, null]");  // 1 and 1.0 are different texts
  EXPECT_NE(AlertService::_ai_confluence_config_hash(reordered), AlertService::_ai_confluence_config_hash(config));
}

TEST(VoteIdentity, DecisionKey) {
  struct Case {
    const char* given;
    const char* key;
  };
  // Each of the three parts is trimmed, and the outcome and the side are put in capitals, while
  // the slug keeps its case: "Will-X" and "will-x" are different decisions. A missing member,
  // null, false and 0 all become empty text, but both separators stay, so an empty object gives
  // "||".
  const Case cases[] = {
      {R"({"market_slug":"  will-x ","outcome":"yes","trade_side":"buy"})", "will-x|YES|BUY"},
      {R"({})", "||"},
      {R"({"market_slug":"Will-X","outcome":null,"trade_side":0})", "Will-X||"},
      {R"({"market_slug":false,"outcome":"no ","trade_side":" SELL"})", "|NO|SELL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(AlertService::_ai_confluence_decision_key(parse_json(c.given)), c.key);
  }
}

class VoteHistory : public service_testing::ServiceTest {
 protected:
  // The clock members are constructed before SetUp runs, so the service is already made under the
  // manual clock.
  void SetUp() override {
    ServiceTest::SetUp();
    make_service();
  }
  // The defaults describe an entry that find() accepts when its time fits. A case then changes one
  // thing, and that thing alone decides the result.
  static Json entry(double timestamp, const char* config_hash = "h1", bool eligible = true,
                    const char* slug = "will-x") {
    Json e = {{"timestamp", timestamp}, {"market_slug", slug}, {"outcome", "YES"}, {"trade_side", "BUY"},
              {"config_hash", config_hash}, {"dedupe_eligible", eligible}};
    return e;
  }
  // The candidate is written in small letters while entry() stores capitals, so a hit also shows
  // that both sides are normalised before they are compared.
  std::optional<Json> find(const char* config_hash = "h1", const char* outcome = "yes") {
    return service->_find_recent_ai_confluence_duplicate(
        Json{{"market_slug", "will-x"}, {"outcome", outcome}, {"trade_side", "buy"}, {"config_hash", config_hash}});
  }
  // Reads the store anew at each call and returns a value. A copy taken earlier, such as "before"
  // in the last test, does not follow later changes.
  Json history() const { return store->get_meta("ai_confluence_decisions"); }

  // Members are initialised in the order they are declared and destroyed in reverse. The clock
  // must stand before the override that is built from it.
  platform::testing::ManualClock clock{NOW};
  platform::testing::ClockOverride over{clock};
};

// The first entry in stored order that passes every condition wins, not the one with the greatest
// timestamp: for NOW - 10 followed by NOW - 5 the answer is NOW - 10. An entry that fails is
// passed over and the search goes on, as the cases with two or more entries show.
TEST_F(VoteHistory, ReuseSearch) {
  struct Case {
    const char* name;
    Json history;
    std::optional<double> found;  // the timestamp of the entry found
    // The hash of the candidate, not of the stored entry. The default lets most rows leave it out.
    const char* config_hash = "h1";
  };
  // It has no config_hash either, but an entry without a hash is not refused for that, so in the
  // cases built from it the time alone decides.
  const Json missing_time = {{"market_slug", "will-x"}, {"outcome", "YES"}, {"trade_side", "BUY"},
                             {"dedupe_eligible", true}};
  Json text_time = missing_time;
  text_time["timestamp"] = "soon";
  // A stored size cut is made again for the new alert: only from a finite multiplier.
  auto cut = [](double timestamp, Json multiplier) {
    Json e = entry(timestamp);
    e["final_usd_size"] = 5.0;
    e["aggregate"] = {{"position_size_multiplier", std::move(multiplier)}};
    return e;
  };
  Json infinite_time = missing_time;
  // An infinite time needs a check of its own. Entries from the future are accepted, so a plain
  // age limit would let it through: NOW minus infinity is below 86400.
  infinite_time["timestamp"] = " inf";
  Json cut_without_aggregate = entry(NOW - 1);
  cut_without_aggregate["final_usd_size"] = 5.0;
  // The age limit includes its end: 86400 seconds is still found, 86401 is not, and NOW + 500 has
  // the age -500 and passes. Hashes reject an entry only when both are present and differ.
  // Multipliers may be text, so " 0.5 " counts as 0.5, while "nan", "-inf" and "1e999", which is
  // past the double range, are passed over until the entry at NOW - 4 is reached.
  const Case cases[] = {
      {"exactly a day old", Json::array({entry(NOW - 86400)}), NOW - 86400},
      {"a second older", Json::array({entry(NOW - 86401)}), std::nullopt},
      {"newest first", Json::array({entry(NOW - 10), entry(NOW - 5)}), NOW - 10},
      {"in the future", Json::array({entry(NOW + 500)}), NOW + 500},
      {"other settings", Json::array({entry(NOW - 1, "h2")}), std::nullopt},
      {"entry without hash", Json::array({entry(NOW - 1, "")}), NOW - 1},
      {"candidate without hash", Json::array({entry(NOW - 1, "h2")}), NOW - 1, ""},
      {"no quorum reached", Json::array({entry(NOW - 1, "h1", false), entry(NOW - 2)}), NOW - 2},
      {"slug differs in case", Json::array({entry(NOW - 1, "h1", true, "Will-X")}), std::nullopt},
      {"no timestamp", Json::array({missing_time}), std::nullopt},
      {"unreadable timestamp", Json::array({text_time}), std::nullopt},
      {"non-objects skipped", Json::array({1, "x", nullptr, entry(NOW - 3)}), NOW - 3},
      {"not a list", Json::object({{"a", entry(NOW - 1)}}), std::nullopt},
      {"infinite time never matches", Json::array({infinite_time, entry(NOW - 2)}), NOW - 2},
      {"cut with a multiplier in text", Json::array({cut(NOW - 1, " 0.5 ")}), NOW - 1},
      {"cut with a multiplier that is not finite", Json::array({cut(NOW - 1, "nan"), cut(NOW - 2, "-inf"),
                                                                  cut(NOW - 3, "1e999"), cut(NOW - 4, 0.5)}),
       NOW - 4},
      {"cut with no multiplier", Json::array({cut(NOW - 1, "many"), cut_without_aggregate}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole stored history, so no entry of an earlier case can be found by a later
    // one.
    store->set_meta("ai_confluence_decisions", c.history);
    const auto hit = find(c.config_hash);
    // This has to be ASSERT: the next check dereferences the hit, which must not happen when the
    // optional is empty.
    ASSERT_EQ(hit.has_value(), c.found.has_value());
    if (c.found) {
      EXPECT_EQ((*hit)["timestamp"], *c.found);
    }
  }
}

TEST_F(VoteHistory, RecordKeepsAHundredAndSetsTheLastError) {
  // New entries go to the front and the list is cut at its end. Of the 101 entries, NOW + 0 falls
  // out, which leaves NOW + 100 at index 0 and NOW + 1 at index 99.
  for (int i = 0; i < 101; ++i) service->_record_ai_confluence_decision(entry(NOW + i, "h"));
  ASSERT_EQ(history().size(), 100u);
  EXPECT_EQ(history()[0]["timestamp"], NOW + 100);
  EXPECT_EQ(history()[99]["timestamp"], NOW + 1);
  // Missing identities are filled in; present ones are kept.
  EXPECT_EQ(history()[0]["decision_key"], "will-x|YES|BUY");
  // The entry has no snapshot, and this is the SHA-256 of the text "{}": a missing snapshot is
  // hashed like an empty object.
  EXPECT_EQ(history()[0]["snapshot_hash"], "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // Computed values would be "will-x|YES|BUY" and the hash of "{}", so "k" and "s" can only
  // survive if given identities are left alone.
  Json marked = entry(NOW, "h");
  marked["snapshot_hash"] = "s";
  marked["decision_key"] = "k";
  service->_record_ai_confluence_decision(marked);
  EXPECT_EQ(history()[0]["snapshot_hash"], "s");
  EXPECT_EQ(history()[0]["decision_key"], "k");
  EXPECT_TRUE(store->get_meta("ai_confluence_last_error").is_null());

  // With no market fields the key becomes "||". The last error takes the readable reason, not the
  // code in "error".
  const Json unconfigured = {{"enabled", true}, {"error", "not_configured"}, {"reason", "missing"}};
  service->_record_ai_confluence_decision(unconfigured);
  EXPECT_EQ(store->get_meta("ai_confluence_last_error"), "missing");
  EXPECT_EQ(history()[0]["decision_key"], "||");
  // The last result is stored after the identities are filled in, so it carries them just as the
  // history entry does.
  EXPECT_EQ(store->get_meta("ai_confluence_last_result")["snapshot_hash"],
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // A decision without an error clears the last error left by the one before it.
  service->_record_ai_confluence_decision(entry(NOW, "h"));
  EXPECT_TRUE(store->get_meta("ai_confluence_last_error").is_null());
}

// The history changes in place, where the store checks nothing: a number
// that is not finite, from a market record or an order answer, is kept as
// null, and storing the last result never fails on it.
TEST_F(VoteHistory, NumbersThatAreNotFiniteAreKeptAsNull) {
  Json reviewed = entry(NOW);
  reviewed["snapshot"] = {{"exposure_label", "BUY YES on \"A\""}, {"market", {{"liquidity", HUGE_VAL}}}};
  service->_record_ai_confluence_decision(reviewed);
  // The member has to stay with a null value. Dropping it would lose the fact that the market
  // record had that field.
  ASSERT_TRUE(history()[0]["snapshot"]["market"].contains("liquidity"));
  EXPECT_TRUE(history()[0]["snapshot"]["market"]["liquidity"].is_null());
  EXPECT_EQ(store->get_meta("ai_confluence_last_result"), history()[0]);

  // The fields are the accepted flag, the reason, the order id and the details, in that order.
  const ExecutionResult answered{true, "Order matched: 0x1", "0x1",
                                 Json{{"user_ws_order", {{"status", "open"}, {"size", std::nan("")}, {"filled_size", 2}}},
                                      {"user_ws_trades", Json::array({Json{{"price", -HUGE_VAL}}})}}};
  service->_update_ai_confluence_execution_result(reviewed, answered, false);
  const Json h = history();
  ASSERT_TRUE(h[0].contains("execution"));
  EXPECT_EQ(compact(h[0]["execution"]["user_ws_order"]), R"({"status":"open","size":null,"filled_size":2})");
  EXPECT_EQ(compact(h[0]["execution"]["user_ws_trades"]), R"([{"price":null}])");
  // The requested size is taken from the order's "size". That was not a number, so there is
  // nothing to compare the filled size of 2 with.
  EXPECT_TRUE(h[0]["execution"]["requested_size"].is_null());
  ASSERT_TRUE(store->get_meta("ai_confluence_last_result").contains("execution"));
  // Walks everything the store holds, so a value that slipped into a place not named above would
  // show here as well.
  EXPECT_FALSE(platform::value::find_non_finite(store->_read()));
}

TEST(VoteExecution, StateOfTheRecord) {
  struct Case {
    const char* name;
    bool accepted;
    bool dry_run;
    const char* details;
    const char* state;
  };
  // The status text decides first, trimmed and without regard to case, and "matched" wins even
  // over a refusal. For an accepted order that is still open, the sizes decide: 4 of 10 is a
  // partial fill, 12 of "10" is filled, 0 of 10 stays accepted. A refused order ignores its sizes.
  // A timeout means no fill only in a live run without trades.
  const Case cases[] = {
      {"paper fill", true, true, "{}", "accepted"},
      {"refused", false, false, "{}", "rejected"},
      {"matched in capitals", true, false, R"({"user_ws_order":{"status":"MATCHED ","size":10}})", "filled"},
      {"refused but matched", false, false, R"({"user_ws_order":{"status":"matched"}})", "filled"},
      {"canceled", true, false, R"({"user_ws_order":{"status":"Canceled"}})", "canceled"},
      {"partially", true, false, R"({"user_ws_order":{"status":"partially_filled"}})", "partial_fill"},
      {"open, part filled", true, false, R"({"user_ws_order":{"status":"open","size":10,"filled_size":4}})",
       "partial_fill"},
      {"open, all filled", true, false, R"({"user_ws_order":{"status":"open","size":"10","filled_size":12}})",
       "filled"},
      {"open, none filled", true, false, R"({"user_ws_order":{"status":"open","size":10,"filled_size":0}})",
       "accepted"},
      {"refused, sizes ignored", false, false, R"({"user_ws_order":{"size":10,"filled_size":10}})", "rejected"},
      {"live wait ran out", true, false, R"({"user_ws_timeout":true})", "no_fill"},
      {"paper wait ran out", true, true, R"({"user_ws_timeout":true})", "accepted"},
      {"ran out but traded", true, false, R"({"user_ws_timeout":true,"user_ws_trades":[{"id":1}]})", "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reason and the missing order id are the same in each row, so the state can depend only
    // on the two flags and the details.
    const ExecutionResult result{c.accepted, "why", std::nullopt, parse_json(c.details)};
    EXPECT_EQ(AlertService::_ai_confluence_execution_record(result, c.dry_run)["state"], c.state);
  }
  // The size "ten" cannot be read, so requested_size is null and the state stays "accepted" in
  // spite of two trades. The order itself is kept as it came, with filled_size 2, while the
  // derived field reads 2.0. The absent timeout flag is written as false.
  const ExecutionResult full{true, "Order matched: 0x1", "0x1",
                             parse_json(R"({"user_ws_order":{"status":"open","size":"ten","filled_size":2},)"
                                        R"("user_ws_trades":[{"id":1},{"id":2}],"user_ws_matched":true})")};
  EXPECT_EQ(compact(AlertService::_ai_confluence_execution_record(full, false)),
            R"({"accepted":true,"dry_run":false,"order_id":"0x1","reason":"Order matched: 0x1","state":"accepted",)"
            R"("user_ws_matched":true,"user_ws_timeout":false,"user_ws_order":{"status":"open","size":"ten",)"
            R"("filled_size":2},"user_ws_trades":[{"id":1},{"id":2}],"fill_count":2,"filled_size":2.0,)"
            R"("requested_size":null})");
}

TEST_F(VoteHistory, ExecutionLandsOnTheMatchingEntry) {
  auto with_label = [](double ts, const char* label) {
    Json e = entry(ts);
    e["snapshot"] = {{"exposure_label", label}};
    return e;
  };
  service->_record_ai_confluence_decision(with_label(NOW, "BUY YES on \"A\""));
  service->_record_ai_confluence_decision(with_label(NOW + 1, "BUY YES on \"B\""));
  // The history is now A, B, A with the newest first. Two entries fit the reviewed result, and
  // only the one at index 0 may get the record.
  service->_record_ai_confluence_decision(with_label(NOW, "BUY YES on \"A\""));  // same second, newer
  const ExecutionResult filled{true, "Paper order filled.", "paper-1", Json::object()};

  // Numbers compare by value: 1750000000 (whole) finds 1750000000.0.
  Json reviewed = with_label(NOW, "BUY YES on \"A\"");
  reviewed["timestamp"] = static_cast<std::int64_t>(NOW);
  service->_update_ai_confluence_execution_result(reviewed, filled, true);
  const Json h = history();
  ASSERT_TRUE(h[0].contains("execution"));
  EXPECT_EQ(h[0]["execution"]["state"], "accepted");
  EXPECT_FALSE(h[1].contains("execution"));
  EXPECT_FALSE(h[2].contains("execution"));
  // The last result is of the same second: it gets the record too.
  ASSERT_TRUE(store->get_meta("ai_confluence_last_result").contains("execution"));

  // The caller's own result carries the record.
  ASSERT_TRUE(reviewed.contains("execution"));
  EXPECT_EQ(reviewed["execution"], h[0]["execution"]);

  // No entry matches: only the caller's result gets the record.
  store->set_meta("ai_confluence_last_result", with_label(NOW + 7, "x"));
  const Json before = history();
  Json unmatched = with_label(NOW + 7, "BUY YES on \"C\"");
  // A result that is not an object has no place for the record. It must come back unchanged and
  // without an exception.
  Json listed = Json::array();
  service->_update_ai_confluence_execution_result(unmatched, filled, true);
  service->_update_ai_confluence_execution_result(listed, filled, true);
  ASSERT_TRUE(unmatched.contains("execution"));
  EXPECT_EQ(unmatched["execution"]["order_id"], "paper-1");
  EXPECT_EQ(listed, Json::array());
  EXPECT_EQ(history(), before);
  EXPECT_FALSE(store->get_meta("ai_confluence_last_result").contains("execution"));
}

}  // namespace
}  // namespace quillmoor::app
