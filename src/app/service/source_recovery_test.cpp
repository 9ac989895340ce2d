// Which strategy opened a position: the decision log, the model votes, the
// strategies' stores and the token id, in that order; the whale preference;
// the rebuild of a lost record from the decision log.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/paper_test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::json_text;
using service_testing::T0;

// Only the fields that a lookup compares vary here; the figures are fixed at size 10 and both
// average and current price 0.5. The lookups ignore the figures, but a rebuild copies them into
// its record. Token and condition default to nullopt, which identity_of turns into empty text, and
// empty text never matches by token or condition.
Position recovery_position(std::string slug, std::string outcome, std::optional<std::string> token = std::nullopt,
              std::optional<std::string> condition = std::nullopt, std::string wallet = "") {
  return Position(std::move(wallet), 10, 0.5, 5, 5, 0, 0, 0.5, "", std::move(slug), "", "", std::move(outcome),
                  std::move(token), std::move(condition));
}

// One opening (or other decision) as the pipeline writes it.
Json decision(const char* slug, const char* source, double timestamp, const char* action = "open",
              const char* outcome = "YES", Json details = Json::object()) {
  Json entry = Json::object();
  entry["timestamp"] = timestamp;
  entry["action"] = action;
  entry["source"] = source;
  // A null slug leaves the key out instead of storing null. Such an entry is filed under the
  // market_slug or slug of its details, or under the empty slug when those have none either, where
  // no search finds it because a blank position slug returns early.
  if (slug) entry["market_slug"] = slug;
  entry["outcome"] = outcome;
  entry["details"] = std::move(details);
  return entry;
}

// The three decision lists, the model votes, the copy store's four wallet
// lists, the whale trackers and a few managed records: each slug tells one
// story, so that the rows below can ask all four lookups about each.
class SourceRecovery : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Paper mode is part of what the rows expect: is_qualifying_opening drops an opening whose
    // details carry a boolean dry_run that differs from the service's mode. Entries without that
    // flag count in both modes, so only the "mode" entries, and the rebuild's opening with its
    // dry_run true, depend on this line.
    settings.dry_run = true;
    make_service();
  }

  // The stored decision lists and votes, as text.
  std::string stored_history() const {
    // A snapshot for comparing before and after. It covers the three decision lists, the votes and
    // the managed records, which are what the service reads through its own state store; the copy
    // and whale strategy stores are not part of it.
    std::string out;
    for (const char* key : {"decision_log:wallet-copy", "decision_log:whale-trading", "decision_log",
                            "ai_confluence_decisions"})
      out += dump_json(store->get_meta(key)) + "\n";
    return out + dump_json(store->get_all_managed_positions());
  }

  // Called by the tests that need it and not from SetUp, because the rebuild test counts the
  // managed records at its end and must start without these.
  void store_fixture() {
    // The common time of the entries whose order does not matter. Entries that compete for one
    // slug set their own offset from T0, so that the sort has something to decide.
    const double t = T0 - 100;
    // The "tok" entry names the outcome NO but carries " tok-yes ", so only the trimmed token can
    // match a YES position. "cond" differs in both token and outcome and shares just the
    // condition, which is_qualifying_opening never reads. "noid" has an empty outcome: a position
    // without outcome and token is refused before outcomes are compared, so two blanks do not
    // match.
    Json copy_log = Json::array({
        decision("detail-slug", "wallet-copy", t, "open", "YES", Json{{"slug", "detail-slug"}}),
        decision("tok", "wallet-copy", t, "open", "NO", Json{{"token_id", " tok-yes "}}),
        decision("cond", "wallet-copy", t, "open", "NO", Json{{"token_id", "cond-no"}, {"condition_id", "c-cond"}}),
        decision("tie", "wallet-copy", T0 - 50, "open"),
        decision("apart", "wallet-copy", T0 - 61, "open"),
        decision("badtime", "wallet-copy", t, "open"),
        // Newer, but a live opening while the service trades on paper.
        decision("mode", "wallet-copy", T0 - 10, "open", "YES", Json{{"dry_run", false}}),
        decision("noid", "wallet-copy", t, "open", ""),
        decision("never", "wallet-copy", t, "close"),
    });
    // Entry 0 is "detail-slug". Without its market_slug, both the grouping and the qualifying
    // check have to fall back to the slug in its details. These edits go by index, so an entry
    // inserted earlier in the list would shift them onto another story.
    copy_log[0].erase("market_slug");
    // Entry 5 is "badtime". Text that is not a whole number gives the time 0, so this entry sorts
    // behind its whale-trading rival although its list is joined first.
    copy_log[5]["timestamp"] = "yesterday";
    // Each slug but "caps" also has an opening in the wallet-copy list, so the times decide. For
    // "tie", T0 - 49.9 is 1699999950.1 and loses its fraction, which equals T0 - 50 = 1699999950;
    // the stable sort then keeps wallet-copy in front. For "apart", T0 - 60 is a whole second
    // later than T0 - 61, so whale-trading wins.
    Json whale_log = Json::array({
        decision("caps", "WHALE_TRADING", t, " OPEN "),
        decision("tie", "whale-trading", T0 - 49.9, "open"),  // the same whole second
        decision("apart", "whale-trading", T0 - 60, "open"),
        decision("badtime", "whale-trading", t, "open"),
        decision("mode", "whale-trading", t, "open", "YES", Json{{"dry_run", true}}),
    });
    // Entry 3 is "badtime" again: a whole number held as text is parsed to 1699999000, which beats
    // the 0 of the unreadable "yesterday".
    whale_log[3]["timestamp"] = "1699999000";
    // Four ways for "never" to fail: a bot source with the wrong action, and three openings by
    // sources that are not bot strategies. The bare string is passed over while the lists are
    // joined, since only objects are kept.
    Json general_log = Json::array({
        decision("never", "whale-trading", t, "skip"),
        decision("never", "manual", t, "open"),
        decision("never", "risk-monitor", t, "open"),
        decision("never", "webhook", t, "open"),
        "not an entry",
    });
    // The keys decide the join order, not the order of these calls: the search reads wallet-copy,
    // then whale-trading, then the general list, and a tie in time goes to the list read first.
    store->set_meta("decision_log:wallet-copy", copy_log);
    store->set_meta("decision_log:whale-trading", whale_log);
    store->set_meta("decision_log", general_log);

    // Newest first.
    store->set_meta("ai_confluence_decisions", Json::parse(R"([
        {"action": " OPEN ", "source": "wallet_copy", "market_slug": "vote-caps", "outcome": "yes"},
        {"action": "close", "source": "wallet-copy", "market_slug": "vote-never", "outcome": "YES"},
        {"action": "open", "source": "webhook", "market_slug": "vote-never", "outcome": "YES"},
        {"action": "open", "source": "whale-trading", "market_slug": "vote-two", "outcome": "YES"},
        {"action": "open", "source": "wallet-copy", "market_slug": "vote-two", "outcome": "YES"},
        {"action": "open", "source": "whale-trading", "market_slug": "vote-tok", "outcome": "NO",
         "details": {"token_id": "vt-yes"}},
        {"action": "open", "source": "whale-trading", "market_slug": "vote-cond", "outcome": "NO",
         "details": {"condition_id": "vc"}},
        {"action": "open", "source": "whale-trading", "market_slug": "noid"},
        7
    ])"));

    // The service opens its copy store under this same name, so what is written here is what its
    // lookup reads. The four keys hold different shapes on purpose: a mapping keyed by wallet, a
    // list of texts, and lists of records.
    auto copy = StrategyStateStore::open("copy_trading");
    copy->set_meta("tracked_wallets_manual_stats", Json::parse(R"({" 0xStats ": {"trades": 3}})"));
    // "0xboth" is here and in the whale monitor's list below. The lists are asked in a fixed order
    // with the monitor's last, so this one answers first and the source is wallet-copy.
    copy->set_meta("tracked_wallets_manual", Json::parse(R"(["0xmanual", "0xboth"])"));
    copy->set_meta("tracked_wallets_auto", Json::parse(R"([7, {"proxy_wallet": "0xauto"}])"));
    // A wallet found only in this list gives whale-trading. The second record has an empty
    // proxy_wallet, so its wallet field is the one that counts.
    copy->set_meta("tracked_wallets_whale_monitor", Json::parse(R"([{"proxy_wallet": "0xboth"},
        {"proxy_wallet": "", "wallet": "0xpromoted"}])"));

    // A tracker counts only if its first present source field, asked as bot_opened_source,
    // source_origin, source, normalizes to whale-trading. "tr-copy" therefore fails on its first
    // field despite the last one, and "tr-rebuilt" fails for having none, even though its token
    // and outcome would match. "tr-cond" shares only the condition, which is not compared here.
    StrategyStateStore::open("whale_trading")->set_meta("whale_positions", Json::parse(R"({
        "whale:junk": 5,
        "whale:tr-caps": {"market_slug": "tr-caps", "source": "WHALE_TRADING", "outcome": "YES"},
        "whale:tr-tok": {"market_slug": "tr-tok", "source_origin": "whale-trading", "token_id": "trt-1"},
        "whale:tr-cond": {"market_slug": "tr-cond", "source": "whale-trading", "outcome": "NO",
                          "token_id": "trc-no", "condition_id": "trc"},
        "whale:tr-copy": {"market_slug": "tr-copy", "bot_opened_source": "wallet-copy",
                          "source": "whale-trading", "outcome": "YES"},
        "whale:tr-name": {"market_slug": "tr-name", "source": "whale-trading", "outcome": "",
                          "outcome_name": "up"},
        "whale:tr-rebuilt": {"market_slug": "tr-rebuilt", "outcome": "YES", "token_id": "trr-1"}})"));

    // The token lookup never looks at the slug, hence the unrelated "other". "cap-rec" fails
    // because this index compares sources exactly, without normalizing the case, and "nobot-rec"
    // because it has no bot_opened. "fw-1" and "fw-2" share a token, and the index keeps the first
    // one it meets.
    store->set_all_managed_positions(Json::parse(R"({
        "junk": [1],
        "blank-rec": {"market_slug": "other", "bot_opened": true, "token_id": "blank-tok", "source": "wallet-copy"},
        "cap-rec": {"market_slug": "other", "bot_opened": true, "token_id": "cap-tok", "source": "Wallet-copy"},
        "nobot-rec": {"market_slug": "other", "token_id": "nobot-tok", "source": "wallet-copy"},
        "oo:NO": {"market_slug": "oo", "bot_opened": true, "token_id": "oo-no", "condition_id": "oo-c",
                  "source": "whale-trading"},
        "fw-1": {"market_slug": "fw", "bot_opened": true, "token_id": "fw-tok", "source": "wallet-copy"},
        "fw-2": {"market_slug": "fw", "bot_opened": true, "token_id": "fw-tok", "source": "whale-trading"}})"));
  }

  // Time stands still at T0, which gives the rebuilt record an exact extreme_price_updated_at. The
  // clock is declared before the override because members are constructed in declaration order and
  // the override is built from it.
  platform::testing::ManualClock clock{T0};
  platform::testing::ClockOverride clock_override{clock};
};

TEST_F(SourceRecovery, EachLookupAndTheOrderThatAsksThem) {
  store_fixture();
  // Taken after the fixture is stored and before the first lookup, so that the comparison at the
  // end shows only what the lookups did.
  const std::string before = stored_history();
  struct Case {
    const char* name;
    Position position;
    // Answers of the decision log (None: nothing), the model votes, the
    // strategies' stores, the token id, and of the recovery order.
    std::string log, vote, strategy, token, recovered;
  };
  // "None" stands for an empty optional. The decision log alone can return one; the other lookups
  // report a miss as empty text, so the two kinds of miss stay distinct in the table.
  const std::string none = "None", copy = "wallet-copy", whale = "whale-trading";
  // The last column is the first answer, from left to right, that is exactly one of the two bot
  // sources. Two rows traced: for "mode" the wallet-copy opening at T0 - 10 is newest but has
  // dry_run false, so the search goes on to the whale-trading one at T0 - 100. For "vote-two" the
  // votes are stored newest first and read from the back, so the wallet-copy vote, stored after
  // the whale-trading one, decides.
  const std::vector<Case> cases = {
      {"log: action and source in other spellings", recovery_position("caps", "Yes"), whale, "", "", "", whale},
      {"log: closes, skips and other sources never qualify", recovery_position("never", "YES"), none, "", "", "", ""},
      {"log: slug only in the details", recovery_position("detail-slug", "YES"), copy, "", "", "", copy},
      {"log: same token, another outcome", recovery_position("tok", "YES", "tok-yes"), copy, "", "", "", copy},
      {"log: the condition alone does not qualify", recovery_position("cond", "YES", "cond-yes", "c-cond"), none, "", "", "",
       ""},
      {"log: the same whole second keeps the wallet-copy list first", recovery_position("tie", "YES"), copy, "", "", "", copy},
      {"log: one second later wins whatever its list", recovery_position("apart", "YES"), whale, "", "", "", whale},
      {"log: an unreadable timestamp sorts as 0", recovery_position("badtime", "YES"), whale, "", "", "", whale},
      {"log: an opening of the other trading mode does not count", recovery_position("mode", "YES"), whale, "", "", "", whale},
      {"blank slug: only the token lookup looks", recovery_position("  ", "YES", "blank-tok", std::nullopt, "0xmanual"), none, "",
       "", copy, copy},
      {"no outcome and no token: no decision; a vote without outcome matches", recovery_position("noid", " "), none, whale, "",
       "", whale},
      {"vote: action and source in other spellings", recovery_position("vote-caps", "YES"), none, copy, "", "", copy},
      {"vote: closes and other sources never qualify", recovery_position("vote-never", "YES"), none, "", "", "", ""},
      {"vote: the older of two decides", recovery_position("vote-two", "YES"), none, copy, "", "", copy},
      {"vote: the token a result carries", recovery_position("vote-tok", "YES", "vt-yes"), none, whale, "", "", whale},
      {"vote: never the condition alone", recovery_position("vote-cond", "YES", std::nullopt, "vc"), none, "", "", "", ""},
      {"copy: a wallet in other case and blanks", recovery_position("w", "YES", {}, {}, " 0XMANUAL "), none, "", copy, "", copy},
      {"copy: a key of the statistics", recovery_position("w", "YES", {}, {}, "0xstats"), none, "", copy, "", copy},
      {"copy: followed by hand and promoted", recovery_position("w", "YES", {}, {}, "0xboth"), none, "", copy, "", copy},
      {"copy: promoted only, named as wallet", recovery_position("w", "YES", {}, {}, "0xPromoted"), none, "", whale, "", whale},
      {"copy: discovered", recovery_position("w", "YES", {}, {}, "0xauto"), none, "", copy, "", copy},
      {"trackers: the source in another spelling, the outcome", recovery_position("tr-caps", " yes "), none, "", whale, "", whale},
      {"trackers: the token of a tracker without outcome", recovery_position("tr-tok", "NO", "trt-1"), none, "", whale, "", whale},
      {"trackers: the condition alone does not qualify", recovery_position("tr-cond", "YES", "trc-yes", "trc"), none, "", "", "",
       ""},
      {"trackers: the first source field decides", recovery_position("tr-copy", "YES"), none, "", "", "", ""},
      {"trackers: the outcome name of a tracker", recovery_position("tr-name", "Up"), none, "", whale, "", whale},
      {"trackers: one rebuilt without source", recovery_position("tr-rebuilt", "YES", "trr-1"), none, "", "", "", ""},
      {"token: a source in capitals counts as nothing", recovery_position("x", "YES", "cap-tok"), none, "", "", "", ""},
      {"token: a record not opened by the bot", recovery_position("x", "YES", "nobot-tok"), none, "", "", "", ""},
      {"token: the other outcome's record by condition", recovery_position("oo", "YES", "oo-yes", "oo-c"), none, "", "", whale,
       whale},
      {"token: the first record in stored order", recovery_position("fw", "YES", "fw-tok"), none, "", "", copy, copy},
  };
  // Each lookup on its own, then every lookup of one pass from the sources
  // that the pass gathers once.
  for (const bool in_pass : {false, true}) {
    // Declared outside the loop over the rows, so that one pass spans them all. Without a pass
    // each lookup gathers its sources afresh; within one they are shared, and a lookup that
    // altered or used up an indexed entry would change the answer of a later row.
    std::optional<AlertService::RecoveryPass> pass;
    if (in_pass) pass.emplace(*service);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_pass ? " (in a pass)" : ""));
      // The decision log and vote lookups take this key but do not read it; their answers depend
      // on the position alone.
      const std::string key = AlertService::_position_key(c.position.slug, c.position.outcome);
      EXPECT_EQ(service->_infer_managed_source_from_decision_log(c.position, key).value_or("None"), c.log);
      EXPECT_EQ(service->_find_source_in_ai_confluence(c.position, key), c.vote);
      EXPECT_EQ(service->_find_source_in_strategy_state(c.position), c.strategy);
      EXPECT_EQ(service->_find_source_by_token_id(c.position), c.token);
      EXPECT_EQ(service->_recover_bot_opened_source(c.position, key), c.recovered);
    }
  }
  EXPECT_EQ(stored_history(), before);  // the lookups only read
}

TEST_F(SourceRecovery, TheWhaleStoreIsOpenedByTheFirstLookupThatReachesTheTrackers) {
  store_fixture();
  // Starts from an empty handle whatever the setup did, so that a handle found later must come
  // from one of the calls below.
  service->_whale_state_store.reset();
  // Answered by the model votes: the later lookups are not asked.
  EXPECT_EQ(service->_recover_bot_opened_source(recovery_position("vote-caps", "YES"), "vote-caps:YES"), "wallet-copy");
  // Answered by the copy lists.
  EXPECT_EQ(service->_find_source_in_strategy_state(recovery_position("w", "YES", {}, {}, "0xmanual")), "wallet-copy");
  // A label that already says whale-trading asks nothing.
  EXPECT_EQ(service->_prefer_whale_source(recovery_position("caps", "YES"), " Whale_Trading "), "whale-trading");
  // None of the three calls got as far as the trackers: the recovery stops at the first exact
  // answer, a tracked wallet returns before the whale store is needed, and a whale-trading label
  // returns at once.
  EXPECT_EQ(service->_whale_state_store, nullptr);

  // This position has no wallet, so the copy lists are skipped and the trackers are asked
  // directly, which opens the store.
  EXPECT_EQ(service->_find_source_in_strategy_state(recovery_position("tr-caps", "YES")), "whale-trading");
  // Compares pointers, not contents: the service must hold the same shared store that opening the
  // name again hands out.
  EXPECT_EQ(service->_whale_state_store, StrategyStateStore::open("whale_trading"));
}

TEST_F(SourceRecovery, WhalePreference) {
  store_fixture();
  struct Case {
    const char* name;
    Position position;
    std::string label, expected;
  };
  // Only whale evidence may replace a label. It is sought in the label itself, then in the
  // strategies' stores, then by the full recovery; any other outcome returns the label untouched,
  // which is why " Manual " keeps its blanks and capital. The "detail-slug" rows do recover
  // wallet-copy, but that is not whale evidence. For "tr-caps" the tracker overrides even a
  // wallet-copy label.
  const std::vector<Case> cases = {
      {"no whale evidence: the label as passed", recovery_position("never", "YES"), " Manual ", " Manual "},
      {"a wallet-copy opening does not replace the label", recovery_position("detail-slug", "YES"), "manual", "manual"},
      {"wallet-copy stays without whale evidence", recovery_position("detail-slug", "YES"), "wallet-copy", "wallet-copy"},
      {"a whale tracker", recovery_position("tr-caps", "YES"), "wallet-copy", "whale-trading"},
      {"a whale opening in the decision log", recovery_position("caps", "YES"), "manual", "whale-trading"},
      {"promoted by the whale monitor", recovery_position("w", "YES", {}, {}, "0xpromoted"), "", "whale-trading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service->_prefer_whale_source(c.position, c.label), c.expected);
  }
}

TEST_F(SourceRecovery, RebuildStoresTheRecordOfTheNewestOpening) {
  // Some values compete with the entry or the position, to show which wins. The outcome "Yes" here
  // goes before the entry's "YES"; the token "caps-yes-old" gives way to the position's own
  // "caps-yes"; the condition is used because the position has none.
  Json details = Json::parse(R"({"market_slug": "caps", "outcome": "Yes", "outcome_name": "Yes", "usd_size": 5,
                                 "token_id": "caps-yes-old", "condition_id": "caps-c", "dry_run": true})");
  Json opening = decision("caps", "WHALE_TRADING", T0 - 100, " OPEN ", "YES", details);
  // Copied into updated_at as it stands. The ordering of openings uses the numeric timestamp
  // instead.
  opening["iso_timestamp"] = "2023-11-14T22:11:40+00:00";
  opening["question"] = "Caps?";
  opening["wallet"] = "0xwhale";
  opening["source_id"] = "whale:tx1";
  // Has no question, wallet, iso_timestamp or filled details, so its rebuild shows the fallback of
  // each field.
  Json bare = decision("bare", "wallet-copy", T0 - 100);
  store->set_meta("decision_log:whale-trading", Json::array({opening}));
  store->set_meta("decision_log", Json::array({bare}));
  testing::NamedLogCapture logs({"app.service"});

  // Sold at nothing yet: the average price stands for the current price.
  Position position("0xme", 12.5, 0.42, 5.25, 0, 0, 0, 0.0, "", "caps", "", "", "YES", "caps-yes");
  // With cur_price 0.0 the average 0.42 becomes the current price, so price, entry_price and
  // extreme_price all come out as 0.42.
  const std::optional<Json> rebuilt = service->_recover_managed_position_from_decision_log(position, "caps:YES");

  // Read from what was saved and not from the returned value, so the test also covers the write.
  // The added_at, cash_pnl, current_value and percent_pnl fields are not set by the rebuild
  // itself; they appear once the record has gone through the store.
  const std::string on_disk = dump_json(service_testing::section_on_disk(*store, "managed_positions")["caps:YES"]);
  EXPECT_EQ(on_disk, json_text(R"({
      "title": "Caps?", "question": "Caps?", "wallet": "0xwhale", "market_slug": "caps", "outcome": "Yes",
      "outcome_name": "Yes", "source": "whale-trading", "source_origin": "whale-trading", "bot_opened": true,
      "bot_opened_source": "whale-trading", "share_size": 12.5, "usd_size": 5, "price": 0.42,
      "source_id": "whale:tx1", "condition_id": "caps-c", "token_id": "caps-yes",
      "updated_at": "2023-11-14T22:11:40+00:00", "entry_price": 0.42, "extreme_price": 0.42,
      "extreme_price_updated_at": 1700000000.0, "trailing_stop_activated": false, "added_at": 1700000000.0,
      "cash_pnl": 0.0, "current_value": 5.25, "percent_pnl": 0.0})"));
  // An assertion that stops the test, since the next line dereferences the optional.
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(dump_json(*rebuilt), on_disk);  // the record as stored, not as built
  // Expects exactly one message, with the source in its normalized form and not as the logged
  // "WHALE_TRADING". It is checked before the second rebuild, which logs a line of its own.
  EXPECT_EQ(logs.messages(20),
            std::vector<std::string>{"Recovered whale-trading managed position metadata for caps from decision log."});

  // Without question or wallet anywhere: the slug names it, the wallet is empty.
  const std::optional<Json> plain =
      service->_recover_managed_position_from_decision_log(recovery_position(" bare ", "YES"), "bare:YES");
  ASSERT_TRUE(plain);
  // The position's slug was " bare "; the title falls back to its trimmed form.
  EXPECT_EQ((*plain)["title"], "bare");
  EXPECT_EQ((*plain)["question"], "bare");
  // The position's own wallet is never a fallback: the field means the wallet named by the
  // decision, and stays empty text when there is none.
  EXPECT_EQ((*plain)["wallet"], "");
  // The key is present with a null value, not left out, because absent values are stored as null.
  EXPECT_EQ((*plain)["updated_at"], nullptr);

  // Nothing qualifies, or the slug is blank: nothing is stored.
  EXPECT_FALSE(service->_recover_managed_position_from_decision_log(recovery_position("other", "YES"), "other:YES"));
  EXPECT_FALSE(service->_recover_managed_position_from_decision_log(recovery_position(" ", "YES"), " :YES"));
  // Both failed calls return before anything is written, so just the two rebuilt records remain,
  // in the order they were stored.
  EXPECT_EQ(service_testing::keys_of(store->get_all_managed_positions()),
            (std::vector<std::string>{"caps:YES", "bare:YES"}));
}

TEST_F(SourceRecovery, WalletTestOnEveryShapeOfList) {
  struct Case {
    const char* name;
    Json wallet, payload;
    bool expected;
  };
  // In the "empty wallet" row the list does yield an empty entry, so only the check for a blank
  // wanted wallet keeps it from matching. A mapping offers both its keys and the wallets of its
  // record values: {"k": {"wallet": "0xab"}} names "k" and "0xab". A payload that is neither list
  // nor mapping names no wallet.
  const std::vector<Case> cases = {
      {"text item", " 0xAB ", Json::parse(R"([" 0xab "])"), true},
      {"record by proxy_wallet", "0xab", Json::parse(R"([{"proxy_wallet": "0XAB"}])"), true},
      {"record by wallet when proxy_wallet is empty", "0xab", Json::parse(R"([{"proxy_wallet": "", "wallet": "0xab"}])"),
       true},
      {"proxy_wallet wins over wallet", "0xab", Json::parse(R"([{"proxy_wallet": "0xcd", "wallet": "0xab"}])"), false},
      {"other items skipped", "0xab", Json::parse(R"([1, null, ["0xab"]])"), false},
      {"mapping key", "0xab", Json::parse(R"({" 0xAB ": 1})"), true},
      {"mapping value record", "0xab", Json::parse(R"({"k": {"wallet": "0xab"}})"), true},
      {"empty wallet", "", Json::parse(R"([""])"), false},
      {"no list", "0xab", "0xab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on the class without a service: the answer depends on nothing but the two arguments.
    EXPECT_EQ(AlertService::_wallet_is_tracked_for_copy(c.wallet, c.payload), c.expected);
  }
}

}  // namespace
}  // namespace quillmoor::app
