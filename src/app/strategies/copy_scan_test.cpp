// The tracked-wallet scan: the balance and limit checks, each followed
// wallet's way to a copy BUY or to its skip reason (entry, decision entry,
// stored record, alert), the copy alert itself, the market cache and the
// three error shapes of a wallet's turn, against the fake wallet-data and
// metadata peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/models.hpp"
#include "app/strategies/copy_entry_test_util.hpp"
#include "platform/net/errors.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;

// Adds two readers to the shared entry fixture: one for the log, one for the persisted scan
// result. With the second, tests can hold what was saved against what the strategy keeps in
// memory.
class CopyScan : public CopyEntryTest {
 protected:
  // Matches a whole line, level word included, so a changed amount or masking fails as surely as
  // changed wording. The local copy gives both iterators one container.
  bool logged(const std::string& line) const {
    const Texts all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Goes through the state's meta table rather than `_last_scan_result`; the two can differ, as
  // the checks on wallet_scan records below allow for.
  Json stored_record() const { return copy->_state->get_meta("last_scan_result"); }
};

// Runs one scan per row against the same strategy and store, so pauses, holdings and cached
// markets from earlier rows are still there. Rows stay apart through a wallet and slug numbered by
// their position in the table.
TEST_F(CopyScan, EachSituationLeavesItsEntryDecisionRecordAndAlert) {
  // The empty fields work together: an empty `reason` marks a pass that ended at the balance or
  // limit check, while an empty `gate` marks a row where an alert must have reached the pipeline,
  // accepted or not.
  struct Case {
    std::string name;
    // Runs after the loop has restored the defaults and before the scan, so a row sets up just
    // what differs from a followed wallet with 100.0 of balance and nothing open.
    std::function<void(const std::string& w, const std::string& slug)> arrange;
    std::string reason;  // the wallet's entry ("": the pass stopped before the wallets)
    std::function<Json(const std::string& w, const std::string& slug)> decision;  // null: none
    std::string gate;  // the stored record's ("": a copy attempt)
    std::string line;  // a log line the pass writes ("": none asserted)
  };
  // Puts action and source first and then appends the given keys in their order. The order counts
  // because the result is compared as dumped text.
  const auto skip = [](Json entry) {
    Json out{{"action", "skip"}, {"source", "wallet-copy"}};
    for (auto& [k, v] : entry.items()) out[k] = v;
    return out;
  };
  // The entry expected for an accepted copy. Its details are the ones the fake pipeline answers
  // with, so rows using it must set `process_answer` to carry {"fill": 1}.
  const auto opened = [](const std::string& w, const std::string& slug) {
    return Json{{"action", "open"},         {"source", "wallet-copy"}, {"gate", "accepted"},
                {"reason", "Paper trade executed"}, {"wallet", w},           {"market_slug", slug},
                {"outcome", "YES"},         {"outcome_name", "Yes"},   {"details", {{"fill", 1}}}};
  };
  // Sets up a wallet whose single position gets as far as the market checks, with a market that
  // passes them. Rows call it first and then spoil one thing, so the skip can be put down to that
  // one thing.
  const auto open_market = [this](const std::string& w, const std::string& slug) {
    scan_answer(w, Json::array({position(slug)}));
    market(slug);
  };
  // Row order is part of the expectations: texts such as m-8 or m-14 are written out and must
  // equal the row's place, counted from 1. A row inserted in the middle shifts the numbers of
  // those after it; adding at the end does not.
  const std::vector<Case> cases = {
      {"balance unavailable", [this](auto&, auto&) { scripted->balance.reset(); }, "",
       [&](auto&, auto&) {
         return skip({{"gate", "balance_verify_failed"}, {"reason", "Unable to verify copy trading balance."}});
       },
       "balance_verify_failed", "WARNING Unable to verify copy trading balance. Skipping BUY signal scanning."},
      {"balance a cent below", [this](auto&, auto&) { scripted->balance = 0.99; }, "",
       [&](auto&, auto&) {
         // A balance of 0.99 against a required 1.0 stops the pass. The entry carries the raw
         // numbers, while the log line rounds them to dollars and cents.
         return skip({{"gate", "balance_insufficient"},
                      {"reason", "Insufficient balance."},
                      {"details", {{"balance", 0.99}, {"required", 1.0}}}});
       },
       "balance_insufficient",
       "INFO Insufficient balance for copy trading. Balance: $0.99, required: $1.00. Skipping BUY signal scanning."},
      {"limit reached", [this](auto&, auto&) { scripted->bot_position_counts = Json{{"wallet-copy", 5}}; }, "",
       [&](auto&, auto&) {
         // Five open with a limit of five already stops the pass, so the limit is the highest
         // count allowed, not the last one that still lets a copy through.
         return skip({{"gate", "max_positions"},
                      {"reason", "Max open copy positions reached."},
                      {"details", {{"open_copy_positions", 5}, {"max_open_copy_positions", 5}}}});
       },
       "max_positions", "INFO Max open copy positions reached (5/5). Skipping BUY signal scanning."},
      {"wallet in its pause",
       [this](const std::string& w, auto&) { copy->_wallet_trade_cooldowns[w] = platform::now() - 240.0; },
       "wallet_cooldown",
       [&](const std::string& w, auto&) { return skip({{"gate", "cooldown"}, {"reason", "wallet_cooldown"}, {"wallet", w}}); },
       "wallet_scan", ""},
      {"no positions", [this](const std::string& w, auto&) { scan_answer(w, Json::array()); }, "wallet_has_no_positions",
       [&](const std::string& w, auto&) {
         // With an empty answer there was no position to test, so the failure list is empty and
         // the reason is a fixed text instead of a joined failure.
         return skip({{"gate", "position_filter"},
                      {"reason", "wallet has no positions"},
                      {"wallet", w},
                      {"details", {{"positions", 0}, {"filter_failures", Json::array()}}}});
       },
       "wallet_scan", ""},
      {"no position chosen",
       [this](const std::string& w, const std::string& slug) { scan_answer(w, Json::array({position(slug, -30.0)})); },
       "position_filter",
       [&](const std::string& w, const std::string& slug) {
         // The loss of 30% lies below the -21% bound. The full text goes to the decision's reason
         // and its failure list, whereas the wallet's own line in the record carries the short
         // "position_filter".
         const std::string text = "Title of " + slug + ": percent_pnl=-30.0% < -21.0%";
         return skip({{"gate", "position_filter"},
                      {"reason", text},
                      {"wallet", w},
                      {"details", {{"positions", 1}, {"filter_failures", Json::array({text})}}}});
       },
       "wallet_scan", ""},
      {"no market slug",
       [this](const std::string& w, const std::string& slug) {
         // The position itself is good enough to be chosen (+10%), so the pass gets as far as the
         // slug. The decision then has no market_slug key at all, unlike the skips further down.
         scan_answer(w, Json::array({position(slug, 10.0, 48.0, Json{{"slug", nullptr}})}));
       },
       "missing_market_slug",
       [&](const std::string& w, auto&) { return skip({{"gate", "market_slug"}, {"reason", "missing_market_slug"}, {"wallet", w}}); },
       "wallet_scan", ""},
      {"market inactive (null)",
       [&](const std::string& w, const std::string& slug) {
         open_market(w, slug);
         // The second answer for the same slug has to win over the one from `open_market`. A null
         // here counts as not active rather than as unknown and therefore allowed.
         market(slug, Json{{"active", nullptr}});
       },
       "market_inactive",
       [&](const std::string& w, const std::string& slug) {
         return skip({{"gate", "market_inactive"}, {"reason", "market_inactive"}, {"wallet", w}, {"market_slug", slug}});
       },
       "wallet_scan", "DEBUG Copy Trading: Skipping m-8 - market is inactive."},
      {"market resolved",
       [&](const std::string& w, const std::string& slug) {
         open_market(w, slug);
         // Closed and resolved share one gate and one reason, so the decision does not tell which
         // of them applied.
         market(slug, Json{{"resolved", true}});
       },
       "market_closed_or_resolved",
       [&](const std::string& w, const std::string& slug) {
         return skip({{"gate", "market_closed_or_resolved"},
                      {"reason", "market_closed_or_resolved"},
                      {"wallet", w},
                      {"market_slug", slug}});
       },
       "wallet_scan", "DEBUG Copy Trading: Skipping m-9 - market is closed or resolved."},
      {"market not accepting orders (null)",
       [&](const std::string& w, const std::string& slug) {
         open_market(w, slug);
         // As with `active`, a null does not pass for true: the market has to say that it accepts
         // orders.
         market(slug, Json{{"acceptingOrders", nullptr}});
       },
       "market_not_accepting_orders",
       [&](const std::string& w, const std::string& slug) {
         return skip({{"gate", "market_not_accepting_orders"},
                      {"reason", "market_not_accepting_orders"},
                      {"wallet", w},
                      {"market_slug", slug}});
       },
       "wallet_scan", "DEBUG Copy Trading: Skipping m-10 - market is not accepting orders."},
      {"market unknown to the metadata service",
       [this](const std::string& w, const std::string& slug) {
         // `market()` is left out on purpose of the case: both lookups, by query and by path, must
         // come back without a market for the not-found text to appear.
         scan_answer(w, Json::array({position(slug)}));
         meta.route("GET", "/markets", QueryParams{{"slug", slug}}, json("[]"));
         meta.route("GET", "/markets/slug/" + slug, json("{}", 404));
       },
       "market_metadata_error: Market with slug 'm-11' was not found on Razezozide.",
       [&](const std::string& w, const std::string& slug) {
         return skip({{"gate", "market_metadata_error"},
                      {"reason", "market_metadata_error: Market with slug 'm-11' was not found on Razezozide."},
                      {"wallet", w},
                      {"market_slug", slug}});
       },
       "wallet_scan", "WARNING Failed to fetch metadata for m-11: Market with slug 'm-11' was not found on Razezozide."},
      {"excluded tag (trimmed setting, a number in the market)",
       [&](const std::string& w, const std::string& slug) {
         open_market(w, slug);
         // The ids are numbers in the market and text in the setting, so they have to be brought
         // to one form: " 12 " trims to "12" and meets the number 12. The log line lists both of
         // the market's ids as text, not just the one that matched.
         market(slug, Json{{"tags", Json::array({Json{{"id", 7}, {"label", "A"}}, Json{{"id", 12}, {"label", "B"}}})}});
         scripted->runtime_config["exclude_tag_ids"] = Json::array({" 12 ", ""});
       },
       "blacklisted_tag",
       [&](const std::string& w, const std::string& slug) {
         return skip({{"gate", "blacklisted_tag"}, {"reason", "blacklisted_tag"}, {"wallet", w}, {"market_slug", slug}});
       },
       "wallet_scan", "DEBUG Copy Trading: Skipping m-12 due to blacklisted tag IDs: ['7', '12']"},
      {"already held",
       [&](const std::string& w, const std::string& slug) {
         open_market(w, slug);
         // The holding's source is "manual", which shows that a position blocks the copy whoever
         // opened it. The key joins slug and side, and YES is the side the default position leads
         // to.
         store->set_copied_position(slug + ":YES", Json{{"source", "manual"}});
       },
       "duplicate_managed_position",
       [&](const std::string& w, const std::string& slug) {
         return skip({{"gate", "duplicate_position"},
                      {"reason", "duplicate_managed_position"},
                      {"wallet", w},
                      {"market_slug", slug}});
       },
       "wallet_scan", ""},
      {"copy accepted",
       [&](const std::string& w, const std::string& slug) {
         open_market(w, slug);
         // The message returned here becomes both the decision's reason and the reason in the
         // stored record.
         scripted->process_answer = ExecutionResult{true, "Paper trade executed", std::nullopt, Json{{"fill", 1}}};
       },
       "Paper trade executed",
       opened,
       "", "INFO Copied position for m-14 from " + MASKED},
      {"copy refused by the pipeline: no entry, no pause",
       [&](const std::string& w, const std::string& slug) {
         open_market(w, slug);
         // The alert does reach the pipeline, so the row expects one processed alert and a record
         // without a gate. It expects no decision entry from the scan, hence the null `decision`.
         scripted->process_answer = ExecutionResult{false, "Duplicate alert", std::nullopt, Json::object()};
       },
       "Duplicate alert", nullptr, "", ""},
      {"no position limit (-1): the wallets are searched whatever is open",
       [&](const std::string& w, const std::string& slug) {
         open_market(w, slug);
         // Seven open positions would be over the limit of five that stopped the third row; -1
         // switches the check off instead of making every count too high.
         scripted->runtime_config["max_open_copy_positions"] = -1;
         scripted->bot_position_counts = Json{{"wallet-copy", 7}};
         scripted->process_answer = ExecutionResult{true, "Paper trade executed", std::nullopt, Json{{"fill", 1}}};
       },
       "Paper trade executed",
       opened,
       "", "INFO Copied position for m-16 from " + MASKED},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Fresh names keep a pause or a holding left by one row from deciding the next one.
    const std::string w = wallet_n(n), slug = "m-" + std::to_string(n);
    // Replacing the whole config also drops the keys earlier rows added, such as the excluded
    // tags. The balance and counts below undo the first three rows in the same way, and the
    // cleared lists make the size checks count this pass alone.
    scripted->runtime_config = entry_config({w});
    scripted->balance = 100.0;
    scripted->bot_position_counts = Json::object();
    scripted->process_answer = ExecutionResult{};
    scripted->decisions.clear();
    scripted->processed.clear();
    logs.clear();
    c.arrange(w, slug);
    scan();

    // True for the rows with an empty gate. The refused row is among them, so this means that an
    // alert was sent, not that a copy was opened.
    const bool copied = !c.gate.empty() ? false : true;
    EXPECT_EQ(scripted->processed.size(), copied ? 1u : 0u);
    if (c.decision) {
      ASSERT_EQ(scripted->decisions.size(), 1u);
      // Comparing dumps is stricter than comparing values: a changed key order fails too, and so
      // does 1 in place of 1.0.
      EXPECT_EQ(scripted->decisions[0].dump(), c.decision(w, slug).dump());
    } else {
      EXPECT_TRUE(scripted->decisions.empty());
    }
    const Json stored = stored_record();
    // A reference into the strategy, good for this row because no further scan runs before the
    // checks are done.
    const Json& memory = copy->_last_scan_result;
    ASSERT_TRUE(stored.is_object());
    ASSERT_TRUE(memory.is_object());
    ASSERT_TRUE(stored.contains("local_timestamp"));
    // Keys keep the order they were added in, so this checks that the timestamp is added last,
    // after the fields of the result itself.
    EXPECT_EQ(std::prev(stored.end()).key(), "local_timestamp");
    if (c.gate.empty()) {
      EXPECT_FALSE(stored.contains("gate"));
      // A copy attempt is one record in three places: persisted, as the last scan result and as
      // the last copy signal.
      EXPECT_EQ(stored, memory);
      EXPECT_EQ(memory, copy->_last_copy_signal);
      EXPECT_EQ(stored["wallet"], w);
      EXPECT_EQ(stored["reason"], c.reason);
    } else {
      EXPECT_EQ(stored["gate"], c.gate);
      EXPECT_EQ(memory["gate"], c.gate);
    }
    // A pass that got through the wallets without a copy attempt nests its reasons in one line per
    // wallet. Here the lines are compared and not the whole records; for the gates that stop the
    // pass early, the records must be equal in full.
    if (c.gate == "wallet_scan") {
      ASSERT_EQ(memory["wallets"].size(), 1u);
      EXPECT_EQ(memory["wallets"][0]["reason"], c.reason);
      EXPECT_EQ(memory["tracked_wallet_count"], 1);
      // The stored record lists the wallet's line as the one in memory does.
      EXPECT_EQ(stored["wallets"], memory["wallets"]);
    } else if (!c.gate.empty()) {
      EXPECT_EQ(stored, memory);
    }
    if (c.reason.empty()) {
      EXPECT_EQ(scan_reads(w), 0u);  // stopped before the wallets
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << ::testing::PrintToString(lines());
    }
  }
}

// Three odd addresses come in by two ways, the manual list and the found list, and two of them
// show up in the result.
TEST_F(CopyScan, OwnEmptyAndInvalidWalletsAreSkippedWithoutRequestOrDecision) {
  settings.ziva_funder = wallet_n(1);
  data.route("GET", "/positions", json("[]"));  // the funder's own positions
  // A manual entry that names no wallet is no followed wallet at all; a
  // found one is followed and skipped at its turn.
  const std::string short_wallet = "0x" + std::string(39, 'b');
  // With 39 digits after 0x the second address is one short of a full one. It is dropped when the
  // list is built, so it gets no line in the result.
  follow({wallet_n(1), "0x" + std::string(39, 'c')});
  // Written straight into the state, which is where the scan picks up found wallets.
  copy->_state->set_meta("tracked_wallets_auto", Json::array({short_wallet}));
  scan();
  const Json& wallets = copy->_last_scan_result["wallets"];
  ASSERT_EQ(wallets.size(), 2u);
  // The full shape of a line for a wallet skipped before its positions were read: zero positions,
  // nothing selected and an empty path.
  EXPECT_EQ(wallets[0].dump(), Json({{"wallet", short_wallet},
                                     {"positions", 0},
                                     {"selected", nullptr},
                                     {"reason", "invalid_wallet"},
                                     {"decision_path", Json::array()}})
                                   .dump());
  EXPECT_EQ(wallets[1]["reason"], "self_or_empty_wallet");
  EXPECT_TRUE(scripted->decisions.empty());
  EXPECT_EQ(scan_reads(wallet_n(1)) + scan_reads(short_wallet), 0u);
  // The count is 2 although three addresses were given, since the short manual one is not
  // followed. The list is compared as a whole, so the funder's skip must not log anything.
  EXPECT_EQ(lines(), (Texts{"INFO Checking 2 tracked wallets activity",
                            "DEBUG Skipping invalid tracked wallet: " + short_wallet}));
}

TEST_F(CopyScan, AcceptedCopyAlertMarkCooldownAndCount) {
  const std::string w = wallet_n(1);
  follow({w});
  // Two already open, so the accepted copy below has to bring the count to three without a new
  // count from the peer.
  scripted->bot_position_counts = Json{{"wallet-copy", 2}};
  scripted->runtime_config["copy_order_usd_size"] = 3.5;
  // Kept in a variable because the alert's metadata must hold this position whole, not a selection
  // of its fields.
  const Json p = position("rain", 12.5, 48.0, Json{{"outcome", "Yes"}});
  scan_answer(w, Json::array({p}));
  market("rain");
  scan();

  ASSERT_EQ(scripted->processed.size(), 1u);
  const QuillmoorAlert& alert = scripted->processed[0];
  EXPECT_EQ(alert.source, "wallet-copy");
  EXPECT_EQ(alert.severity, AlertSeverity::critical);
  EXPECT_EQ(alert.question, "Title of rain");
  EXPECT_EQ(alert.market_slug, "rain");
  EXPECT_EQ(alert.outcome, OutcomeSide::yes);
  EXPECT_EQ(alert.outcome_name, "Yes");
  EXPECT_EQ(alert.trade_side, TradeSide::buy);
  EXPECT_EQ(alert.usd_size, 3.5);
  // The order is sized in dollars alone: no share size and no price cap may be set beside
  // `usd_size`.
  EXPECT_FALSE(alert.share_size || alert.max_price || alert.source_id || alert.raw_text);
  EXPECT_EQ(alert.metadata.dump(), Json({{"wallet", w},
                                         {"wallet_name", "whale"},
                                         {"selected_position", p},
                                         {"position_value", 20000.0},
                                         {"cash_pnl", 1500.0},
                                         {"title", "Title of rain"}})
                                       .dump());
  EXPECT_EQ(copy->_last_open_copy_positions, 3);
  // The mark's key is made of wallet, slug and side. Its time can be compared exactly because the
  // test clock stands still until it is advanced.
  EXPECT_EQ(store->marked_at("copy:position:" + w + ":rain:YES"), platform::now());
  EXPECT_FALSE(copy->_state->get_meta("last_scan_result").contains("gate"));
  EXPECT_EQ(copy->_last_wallet_scan_at, 1700000000);
  EXPECT_EQ(copy->_state->get_meta("last_wallet_scan_at"), 1700000000);

  // Four minutes later the wallet rests; after five it is scanned again.
  clock.advance(240);
  // After 240 seconds the wallet is still in its pause, and the read count staying at 1 shows that
  // the pause is checked before any request goes out.
  scan();
  EXPECT_EQ(copy->_last_scan_result["wallets"][0]["reason"], "wallet_cooldown");
  EXPECT_EQ(scan_reads(w), 1u);
  // 240 + 60 = 300 seconds: the pause is over at exactly five minutes, not one moment later.
  clock.advance(60);
  scan();
  EXPECT_EQ(scan_reads(w), 2u);
}

// Neither wallet leads to a copy, so the pass ends in a wallet_scan record. That record has to
// survive with its wallet lines, not just its gate.
TEST_F(CopyScan, SkipsOfTheSteadyStateAreShownAfterARestart) {
  // One wallet rests after a copy, the other's choice is already held.
  const std::string a = wallet_n(1), b = wallet_n(2);
  follow({a, b});
  copy->_wallet_trade_cooldowns[a] = platform::now();
  scan_answer(b, Json::array({position("held")}));
  market("held");
  record("held:YES", b, "held", "YES");
  scan();
  ASSERT_TRUE(scripted->processed.empty());

  // The strategy goes first, then the stores are closed, and the new strategy opens them again.
  // What the status shows after that can't come from the old object's memory.
  copy.reset();
  platform::run_until_complete(StateStore::close_all());
  copy = std::make_unique<CopyTradingStrategy>(settings, *scripted);
  const Json shown = copy->get_status()["last_copy_scan_result"];
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown["gate"], "wallet_scan");
  EXPECT_EQ(shown["tracked_wallet_count"], 2);
  ASSERT_EQ(shown["wallets"].size(), 2u);
  EXPECT_EQ(shown["wallets"][0].dump(), Json({{"wallet", a},
                                              {"positions", 0},
                                              {"selected", nullptr},
                                              {"reason", "wallet_cooldown"},
                                              {"decision_path", Json::array()}})
                                            .dump());
  // The second wallet's line still names its position count and choice, because the holding is
  // checked after a position has been selected.
  EXPECT_EQ(shown["wallets"][1]["wallet"], b);
  EXPECT_EQ(shown["wallets"][1]["positions"], 1);
  EXPECT_EQ(shown["wallets"][1]["selected"], "held");
  EXPECT_EQ(shown["wallets"][1]["reason"], "duplicate_managed_position");
}

// The side and the name part ways for outcomes other than yes and no: "Up" goes out as side YES
// under its own name, and a missing outcome takes YES for both.
TEST_F(CopyScan, OutcomesGoOutAsYesOrNoWithTheirName) {
  struct Case {
    Json outcome;  // null: none
    std::string side, name;
  } cases[] = {{"No", "NO", "No"}, {"Up", "YES", "Up"}, {nullptr, "YES", "YES"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side + " " + c.name);
    const std::string w = wallet_n(++n), slug = "o-" + std::to_string(n);
    follow({w});
    scan_answer(w, Json::array({position(slug, 10.0, 48.0, Json{{"outcome", c.outcome}})}));
    market(slug);
    scripted->processed.clear();
    scan();
    ASSERT_EQ(scripted->processed.size(), 1u);
    EXPECT_EQ(scripted->processed[0].outcome, OutcomeSide(c.side));
    EXPECT_EQ(scripted->processed[0].outcome_name, c.name);
    EXPECT_EQ(copy->_last_copy_signal["outcome"], c.side);
    // The mark uses the side and not the name, so the "Up" position of the second case is marked
    // under o-2:YES.
    EXPECT_TRUE(store->marked_at("copy:position:" + w + ":" + slug + ":" + c.side));
  }
}

// The limit is checked once, before the wallets. Four open pass that check, and both wallets then
// copy within the same pass, which ends at 4 + 2 = 6.
TEST_F(CopyScan, TwoWalletsIntoOneMarketOneFetchTwoCopiesPastTheLimit) {
  const std::string a = wallet_n(1), b = wallet_n(2);
  follow({a, b});
  scripted->bot_position_counts = Json{{"wallet-copy", 4}};
  // Opposite outcomes give the keys same:YES and same:NO, so the second copy is not a duplicate of
  // the first.
  scan_answer(a, Json::array({position("same", 10.0, 48.0, Json{{"outcome", "Yes"}})}));
  scan_answer(b, Json::array({position("same", 10.0, 48.0, Json{{"outcome", "No"}})}));
  market("same");
  scan();
  EXPECT_EQ(market_reads("same"), 1u);
  EXPECT_EQ(scripted->processed.size(), 2u);
  EXPECT_EQ(copy->_last_open_copy_positions, 6);
  // The record holds one attempt, and a later one in the same pass replaces it.
  EXPECT_EQ(copy->_state->get_meta("last_scan_result")["wallet"], b);
}

TEST_F(CopyScan, ErrorsOfAWalletsTurnAreItsReasonAndTheNextWalletGoesOn) {
  // Long enough that the error text must be cut.
  const std::string body(1000, 'x');
  const std::string a = wallet_n(1), b = wallet_n(2), c = wallet_n(3);
  follow({a, b, c});
  scan_answer(a, json("{\"detail\": \"" + body + "\"}", 500));
  scan_answer(b, Json::array({position("pb")}));
  scan_answer(c, Json::array({position("pc")}));
  market("pb");
  market("pc");
  // The hook picks the error by slug as the alert arrives, so one pass can show two kinds of
  // pipeline failure.
  scripted->on_alert = [&](const QuillmoorAlert& alert) {
    scripted->pipeline_error = alert.market_slug == "pb"
                                   ? std::make_exception_ptr(platform::net::ReadTimeout("read timed out"))
                                   : std::make_exception_ptr(std::runtime_error("pipeline broke"));
  };
  scan();

  const Json& wallets = copy->_last_scan_result["wallets"];
  ASSERT_EQ(wallets.size(), 3u);
  // The opening part of the body takes 12 characters, so the 300 kept are those and 288 of the
  // x's; the closing quote and brace are lost.
  const std::string snippet = ("{\"detail\": \"" + body).substr(0, 300);
  EXPECT_EQ(wallets[0]["reason"], "positions_http_error:500");
  EXPECT_EQ(wallets[0]["error"], snippet);
  // The timeout was thrown by the pipeline, not by the positions request. The reason follows the
  // type of the error and not the step it came from.
  EXPECT_EQ(wallets[1]["reason"], "positions_request_error:ReadTimeout");
  EXPECT_EQ(wallets[1]["error"], "read timed out");
  // Other errors are reported under the general name Exception; the text of the thrown error is
  // kept beside it.
  EXPECT_EQ(wallets[2]["reason"], "scan_error:Exception");
  EXPECT_EQ(wallets[2]["error"], "pipeline broke");
  EXPECT_EQ(copy->_state->get_meta("last_scan_result"), copy->_last_scan_result);
  EXPECT_TRUE(scripted->decisions.empty());

  Texts errors;
  for (const auto& l : lines())
    if (l.rfind("ERROR ", 0) == 0) errors.push_back(l);
  // The wallet is masked in the message and its address is redacted in the URL as well. The
  // timeout was built from text alone, so its line has "unknown" where a target would stand.
  EXPECT_EQ(errors, (Texts{"ERROR Failed to scan positions for wallet " + MASKED + ": HTTP 500 from " +
                               settings.ziva_data_host + "/positions?user=[REDACTED]" +
                               "&limit=100&sortBy=PERCENTPNL&sortDirection=DESC&redeemable=false&mergeable=false"
                               "&sizeThreshold=10000.0. response_snippet='" + snippet + "'",
                           "ERROR Failed to scan positions for wallet " + MASKED +
                               ": request error to unknown (ReadTimeout: read timed out)",
                           "ERROR Failed to scan positions for wallet " + MASKED + ": Exception: pipeline broke"}));
}

}  // namespace
}  // namespace quillmoor::app::strategies
