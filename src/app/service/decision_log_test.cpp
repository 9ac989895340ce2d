// The decision log: the throttle, retention and the count limit, the labels,
// the rewrite of the retired gate name, and the stored entry's exact form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "app/log_capture_test_util.hpp"
#include "app/service/test_util.hpp"
#include "platform/loop.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::testing::ClockOverride;
using platform::testing::ManualClock;
using platform::value::dump_json;
using platform::value::parse_json;

// These tests drive AlertService::record_decision on a manual clock and read the result back from
// the store's meta values. An entry goes into the combined list "decision_log" and, when its
// source is not blank, into a second list "decision_log:<source>"; both hold the newest entry
// first. The cases follow an entry through throttling, labelling, stamping, age filter and count
// limit, then cover the label helper alone and the gate rewrite done when a service is built. The
// store outlives the services, while the throttle belongs to one service, so tests seed or empty
// the lists themselves.
constexpr double DECISION_T0 = 1'700'000'000.25;

class DecisionLog : public service_testing::ServiceTest {
 protected:
  // The clock must be declared before the override that refers to it: members are built in this
  // order and destroyed in reverse.
  ManualClock clock{DECISION_T0};
  ClockOverride clock_override{clock};

  // Gives 0 for a missing key, for a value that is not a list and for an empty list alike. A test
  // that must tell these apart has to look at get_meta itself.
  std::size_t size_of(const std::string& key) {
    Json log = store->get_meta(key);
    return log.is_array() ? log.size() : 0;
  }
};

Json skip(const char* source, const char* gate, const char* slug, const char* wallet) {
  return Json{{"action", "skip"}, {"source", source}, {"gate", gate}, {"market_slug", slug}, {"wallet", wallet}};
}

// With calls at 0, 60, 120 and 200 s, a throttled entry is recorded at 0 and 120. The call at 60
// is dropped but does not restart the wait, or the one at 120 would be dropped too. The call at
// 200 comes only 80 s after the last recorded one and is dropped. Both duplicate gates of the
// whale source are throttled; another source or another gate is not.
TEST_F(DecisionLog, WhaleDuplicateSkipsAreThrottledPerMarketAndWallet) {
  struct Case {
    const char* name;
    Json entry;
    const char* source_log;
    std::vector<double> recorded_at;  // seconds after the first of four calls at 0, 60, 120, 200
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"whale duplicate", skip("whale-trading", "duplicate", "m", "0xw"), "decision_log:whale-trading", {0, 120}},
      {"whale concurrent duplicate", skip("whale-trading", "duplicate_concurrent", "m", ""),
       "decision_log:whale-trading", {0, 120}},
      {"blanks around the source", skip(" whale-trading ", "duplicate", "m", "0xw"), "decision_log:whale-trading",
       {0, 120}},
      {"copy duplicate", skip("wallet-copy", "duplicate", "m", "0xw"), "decision_log:wallet-copy", {0, 60, 120, 200}},
      {"whale, other gate", skip("whale-trading", "price_cap", "m", "0xw"), "decision_log:whale-trading",
       {0, 60, 120, 200}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case keeps the throttle of one case out of the next, as several share
    // market "m" and wallet "0xw".
    AlertService& s = make_service();
    // Both lists are emptied because the store keeps what earlier cases wrote, and the two are
    // compared as wholes below.
    store->set_meta("decision_log", Json::array());
    store->set_meta(c.source_log, Json::array());
    for (double offset : {0.0, 60.0, 120.0, 200.0}) {
      // The time is set from the fixed start, not advanced, so every case begins again at offset
      // 0.
      clock.set_time(DECISION_T0 + offset);
      s.record_decision(c.entry);
    }
    // The log is newest first, so inserting at the front restores call order. The stored timestamp
    // has lost its fraction, which is why the plain 1'700'000'000 is subtracted and not
    // DECISION_T0.
    std::vector<double> times;
    for (const auto& e : store->get_meta("decision_log"))
      times.insert(times.begin(), e["timestamp"].get<double>() - 1'700'000'000);
    EXPECT_EQ(times, c.recorded_at);
    EXPECT_EQ(store->get_meta(c.source_log), store->get_meta("decision_log"));
  }

  // Wallets are throttled apart; a new service starts with an empty throttle.
  AlertService& s = make_service();
  store->set_meta("decision_log", Json::array());
  clock.set_time(DECISION_T0);
  s.record_decision(skip("whale-trading", "duplicate", "m", "0xa"));
  s.record_decision(skip("whale-trading", "duplicate", "m", "0xb"));
  // This repeats the first call's market and wallet at the same time, so it is the one dropped;
  // four calls leave three entries.
  s.record_decision(skip("whale-trading", "duplicate", "m", "0xa"));
  s.record_decision(skip("whale-trading", "duplicate", "other-market", "0xa"));
  EXPECT_EQ(size_of("decision_log"), 3u);
}

// The added keys come first, then the writer's own in their order. A key the writer also supplies,
// here display_label, keeps its early place but takes the writer's value. Labels are trimmed,
// while the details keep the blanks of " Will it rain? ".
TEST_F(DecisionLog, StoredEntryAddsSixKeysFirstAndGoesToTheSourceLog) {
  AlertService& s = make_service();
  s.record_decision(Json{{"action", "skip"},
                         {"source", "wallet-copy"},
                         {"gate", "max_positions"},
                         {"reason", "Max open copy positions reached"},
                         {"display_label", "Writer's label"},
                         {"details", {{"title", " Will it rain? "}, {"wallet_addr", "0xabc"}}}});
  const char* golden =
      R"([{"timestamp": 1700000000, "iso_timestamp": "2023-11-14T22:13:20.250000+00:00", )"
      R"("question_label": "Will it rain?", "market_label": "Unknown market", "display_label": "Writer's label", )"
      R"("wallet_label": "0xabc", "action": "skip", "source": "wallet-copy", "gate": "max_positions", )"
      R"("reason": "Max open copy positions reached", )"
      R"("details": {"title": " Will it rain? ", "wallet_addr": "0xabc"}}])";
  // Comparing the dumped text fixes the key order and the number form as well: the timestamp is
  // the whole number 1700000000, while the ISO text keeps the .25 s.
  EXPECT_EQ(dump_json(store->get_meta("decision_log")), golden);
  EXPECT_EQ(dump_json(store->get_meta("decision_log:wallet-copy")), golden);

  // Without a source (or with a blank one) the entry goes to the combined log only.
  s.record_decision(Json{{"action", "open"}, {"source", "  "}});
  s.record_decision(Json{{"action", "open"}});
  // One entry from above plus the two without a usable source make three.
  EXPECT_EQ(size_of("decision_log"), 3u);
  EXPECT_EQ(size_of("decision_log:wallet-copy"), 1u);
  // A blank source must not create a list under the bare prefix. size_of would give 0 for an empty
  // list too, so the test asks for null.
  EXPECT_TRUE(store->get_meta("decision_log:").is_null());
}

// JSON has no form for NaN or infinity, so such numbers are replaced before storing, at any depth
// shown here: one directly in the details, one an object further down.
TEST_F(DecisionLog, NumberThatIsNotFiniteIsLoggedAsNull) {
  AlertService& s = make_service();
  s.record_decision(Json{{"action", "close"},
                         {"source", "webhook"},
                         {"details", {{"close_price", std::nan("")}, {"order_response", {{"size", HUGE_VAL}}}}}});
  const Json log = store->get_meta("decision_log:webhook");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["details"], Json::parse(R"({"close_price": null, "order_response": {"size": null}})"));
  // This looks through the whole stored document, so it covers the combined log too.
  EXPECT_FALSE(platform::value::find_non_finite(store->_read()));
}

// Sources come from outside, so a list for each distinct text would let the number of meta keys
// grow without bound. Only the names in `own` get a list of their own.
TEST_F(DecisionLog, SourcesOutsideTheProgramShareOneList) {
  AlertService& s = make_service();
  const std::vector<std::string> own = {"webhook",      "telegram",     "wallet-copy",  "whale-trading", "risk-monitor",
                                        "manual",       "manual-close", "dust-cleanup", "top_news"};
  // On the loop, so that the store saves once for all of them.
  platform::run_until_complete([&]() -> platform::Task<void> {
    // The leading blank shows that the list is chosen by the trimmed source, while the entry keeps
    // the source as it was written.
    for (const auto& source : own) s.record_decision(Json{{"action", "skip"}, {"source", " " + source}});
    // 200 texts of other sources, one of them close to a known name.
    for (int i = 0; i < 199; ++i) s.record_decision(Json{{"action", "skip"}, {"source", "feed-" + std::to_string(i)}});
    // The match is case-sensitive: "Webhook" is not "webhook" and lands in the shared list. Being
    // recorded last, it must come first there.
    s.record_decision(Json{{"action", "skip"}, {"source", "Webhook"}});
    co_return;
  }());

  std::vector<std::string> lists;
  const Json meta = store->_read()["meta"];
  for (const auto& [key, v] : meta.items())
    if (key.starts_with("decision_log")) lists.push_back(key);
  // Eleven lists are expected: the combined one, nine for the known sources and the shared one. An
  // extra key fails the test just as a missing one does.
  std::vector<std::string> expected = {"decision_log"};
  for (const auto& source : own) expected.push_back("decision_log:" + source);
  expected.push_back("decision_log:other");
  EXPECT_THAT(lists, ::testing::UnorderedElementsAreArray(expected));
  for (const auto& source : own) {
    const Json log = store->get_meta("decision_log:" + source);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["source"], " " + source);
  }
  // The shared list keeps its 100 newest, like every list.
  const Json other = store->get_meta("decision_log:other");
  // 200 entries went in; "Webhook" and feed-198 down to feed-100 are the 100 that stay.
  ASSERT_EQ(other.size(), 100u);
  EXPECT_EQ(other[0]["source"], "Webhook");
}

TEST_F(DecisionLog, AgeFilterRunsBeforeTheCountLimit) {
  // Entries are kept for 604800 s, that is 7 × 86400 s or seven days.
  const double cutoff = DECISION_T0 - 604800;
  AlertService& s = make_service();
  // The number n marks an item so that the checks can tell which ones stayed and in what order.
  auto item = [](Json timestamp, int n) { return Json{{"timestamp", std::move(timestamp)}, {"n", n}}; };

  // 100 fresh items, one of them at the cutoff exactly, and stale or odd ones among them.
  Json stored = Json::array();
  for (int n = 0; n < 100; ++n) stored.push_back(item(DECISION_T0 - 10, n));
  stored[50] = item(cutoff, 50);              // equal to the cutoff: kept
  stored.push_back(item(cutoff - 1, 100));    // older: dropped
  stored.push_back(item(nullptr, 101));       // no time: dropped
  stored.push_back(item("1700000000", 102));  // a number as text reads as that number
  stored.push_back(item("yesterday", 103));   // text that is no number counts as 0
  stored.push_back("not an entry");
  stored.push_back(Json::array({1, 2}));
  store->set_meta("decision_log", stored);

  s.record_decision(Json{{"action", "open"}, {"n", "new"}});
  Json log = store->get_meta("decision_log");
  // The new entry goes in front, so item n moves to index n + 1: item 50, exactly at the cutoff,
  // is found at 51 and item 98 at 99. Item 99 no longer fits within 100.
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log[0]["n"], "new");
  EXPECT_EQ(log[1]["n"], 0);
  EXPECT_EQ(log[51]["n"], 50);
  EXPECT_EQ(log[99]["n"], 98);  // the 101st entry pushed out the oldest fresh one

  // Only filtered items remain when they are fewer than the limit.
  store->set_meta("decision_log",
                  Json::array({item(DECISION_T0, 1), item(cutoff - 1, 2), "x", item("1700000000", 3), item("soon", 4)}));
  s.record_decision(Json{{"action", "open"}, {"n", "new"}});
  std::vector<Json> kept;
  // Reading "n" relies on every survivor being an object; the bare "x" must be gone by now.
  for (const auto& e : store->get_meta("decision_log")) kept.push_back(e["n"]);
  // Item 2 is too old, "x" is no entry, and "soon" counts as time 0; what stays keeps its order
  // behind the new entry.
  EXPECT_EQ(kept, (std::vector<Json>{"new", 1, 3}));

  // A writer's own old timestamp keeps the entry out of both logs.
  store->set_meta("decision_log:webhook", "not a list");
  // The writer's timestamp replaces the stamped one, and the age filter also covers the entry
  // being added, so the entry is dropped at once.
  s.record_decision(Json{{"action", "open"}, {"source", "webhook"}, {"timestamp", cutoff - 1}});
  EXPECT_EQ(size_of("decision_log"), 3u);
  // The text stored here before has become an empty list, although nothing was added.
  EXPECT_EQ(store->get_meta("decision_log:webhook"), Json::array());
  // A stored value that is no list is replaced by a list with the new entry.
  s.record_decision(Json{{"action", "open"}, {"source", "webhook"}});
  EXPECT_EQ(size_of("decision_log:webhook"), 1u);
}

// The display label is the first that exists of question, market, scan label and "Unknown market".
// For instance, source "wallet-copy" with gate "max_positions" gives "Copy scan (max_positions)",
// but an event_slug "e" beside them gives "e". Values that are blank or not text are passed over:
// with wallet "" and details wallet 5, the wallet label comes from source_wallet " 0xs " and is
// trimmed to "0xs". Unlike the choice of a list, the source is compared untrimmed.
TEST(DecisionLabels, CandidatesAndScanLabels) {
  struct Case {
    const char* name;
    Json entry;
    std::vector<std::string> labels;  // question, market, display, wallet
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"question and slug", {{"question", " Will it rain? "}, {"market_slug", " rain "}},
       {"Will it rain?", "rain", "Will it rain?", ""}},
      {"title in the details",
       {{"details", {{"title", "Title"}, {"slug", "s"}}}},
       {"Title", "s", "Title", ""}},
      {"a number as slug is passed over", {{"market_slug", 12}, {"event_slug", "event"}}, {"", "event", "event", ""}},
      {"blank question passed over", {{"question", "  "}, {"details", {{"question", "Q"}}}},
       {"Q", "Unknown market", "Q", ""}},
      {"copy scan", {{"source", "wallet-copy"}, {"gate", "max_positions"}},
       {"", "Unknown market", "Copy scan (max_positions)", ""}},
      {"whale scan, gate untrimmed", {{"source", "whale-trading"}, {"gate", " side_flip"}},
       {"", "Unknown market", "Whale scan ( side_flip)", ""}},
      {"source compared untrimmed", {{"source", " wallet-copy"}, {"gate", "g"}},
       {"", "Unknown market", "Unknown market", ""}},
      {"risk monitor", {{"source", "risk-monitor"}, {"gate", "x"}}, {"", "Unknown market", "Unknown market", ""}},
      {"scan label needs a gate", {{"source", "wallet-copy"}, {"gate", ""}},
       {"", "Unknown market", "Unknown market", ""}},
      {"scan label only without market", {{"source", "wallet-copy"}, {"gate", "g"}, {"event_slug", "e"}},
       {"", "e", "e", ""}},
      {"wallet from the details",
       {{"wallet", ""}, {"details", {{"wallet", 5}, {"source_wallet", " 0xs "}, {"wallet_addr", "0xa"}}}},
       {"", "Unknown market", "Unknown market", "0xs"}},
      {"details that are no object", {{"details", "text"}}, {"", "Unknown market", "Unknown market", ""}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Missing details, or details that are no object, are passed as an empty object. The
    // conditional yields a temporary, which stays alive as long as the reference d.
    const Json& d = c.entry.contains("details") && c.entry["details"].is_object() ? c.entry["details"] : Json::object();
    Json labels = AlertService::_extract_labels_for_decision(c.entry, d);
    EXPECT_EQ(dump_json(labels), dump_json(Json{{"question_label", c.labels[0]},
                                                {"market_label", c.labels[1]},
                                                {"display_label", c.labels[2]},
                                                {"wallet_label", c.labels[3]}}));
  }
}

// The rewrite needs a gate of exactly "balance" and a known phrase in the reason; other case,
// blanks or an unknown reason leave the entry alone. A reason with both phrases becomes
// balance_verify_failed, so that phrase is tested first.
TEST_F(DecisionLog, ConstructionRewritesTheRetiredBalanceGate) {
  auto e = [](Json gate, Json reason) {
    // The key "k" after the other two shows that a rewrite changes the gate in place and leaves
    // the rest of the entry as it was.
    return Json{{"gate", std::move(gate)}, {"reason", std::move(reason)}, {"k", 1}};
  };
  store->set_meta("decision_log",
                  Json::array({e("balance", "Unable to verify balance. Insufficient balance"),
                               e("balance", "Insufficient balance: 1.0 < 5.0"), e("balance", "Something else"),
                               e("Balance", "Insufficient balance"), e(" balance", "Insufficient balance"),
                               Json{{"reason", "Insufficient balance"}}, "not an entry"}));
  store->set_meta("decision_log:risk-monitor", Json::array({e("balance", "Unable to verify")}));
  store->set_meta("decision_log:wallet-copy", Json{{"gate", "balance"}});
  // This entry would qualify by gate and reason, yet it is expected unchanged: the rewrite does
  // not cover the webhook list.
  store->set_meta("decision_log:webhook", Json::array({e("balance", "Insufficient balance")}));

  // The capture has to exist before the service is built, because the message is logged during
  // construction.
  app::testing::NamedLogCapture logs({"app.service"});
  make_service();
  EXPECT_EQ(dump_json(store->get_meta("decision_log")),
            dump_json(Json::array({e("balance_verify_failed", "Unable to verify balance. Insufficient balance"),
                                   e("balance_insufficient", "Insufficient balance: 1.0 < 5.0"),
                                   e("balance", "Something else"), e("Balance", "Insufficient balance"),
                                   e(" balance", "Insufficient balance"), Json{{"reason", "Insufficient balance"}},
                                   "not an entry"})));
  EXPECT_EQ(store->get_meta("decision_log:risk-monitor"),
            Json::array({e("balance_verify_failed", "Unable to verify")}));
  EXPECT_EQ(store->get_meta("decision_log:wallet-copy"), (Json{{"gate", "balance"}}));
  EXPECT_EQ(store->get_meta("decision_log:webhook"), Json::array({e("balance", "Insufficient balance")}));
  // Three entries are counted: two in the combined log and one in the risk-monitor list.
  EXPECT_EQ(logs.messages(20), (std::vector<std::string>{"Migrated 3 decision log entries: gate='balance' -> "
                                                         "'balance_insufficient'/'balance_verify_failed'"}));

  // Nothing left to rewrite: nothing is logged.
  logs.clear();
  make_service();
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace quillmoor::app
