// Mirror exits: which tracked copies are dropped, kept or sold, the SELL
// alert, the bookkeeping after the pipeline's answer, and holdings that
// cannot be read (ours or a followed wallet's), which decide nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/models.hpp"
#include "app/strategies/copy_entry_test_util.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;

// The fixture switches mirror exits on and supplies `track` to plant copy records. The tests then
// script three answers: our own holdings through `paper_positions` or a routed reply, the followed
// wallet's holdings through `mirror_answer`, and the pipeline's verdict through `process_answer`.
// After `mirror()` runs one pass they compare the alerts sent, the records left in the store and
// the log lines.
class CopyMirror : public CopyEntryTest {
 protected:
  void SetUp() override {
    CopyEntryTest::SetUp();
    // Without this key a pass asks for nothing and logs nothing, as OffMeansNoQueryAndNoLog shows,
    // so the tests here depend on it being set.
    scripted->runtime_config["mirror_copy_closes"] = true;
  }
  // A record "<slug>:YES" of `wallet` for market `slug`, outcome YES, with
  // the members of `changes` laid over it (null removes one).
  void track(const std::string& wallet, const std::string& slug, const Json& changes = Json::object()) {
    Json r{{"source", "wallet-copy"}, {"wallet", wallet}, {"market_slug", slug}, {"outcome", "YES"}};
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        r.erase(k);
      } else {
        r[k] = v;
      }
    }
    // The store key is built from the `slug` argument and not from the record, so a case that
    // removes or changes `market_slug` can still be looked up under "<slug>:YES".
    store->set_copied_position(slug + ":YES", r);
  }
};

TEST_F(CopyMirror, EachRecordIsDroppedKeptOrSold) {
  struct Case {
    std::string name;
    Json changes;  // laid over the record
    std::vector<Position> ours;
    Json wallet_positions;
    // What the pipeline answered decides the record's fate after a sale. Case m7 is accepted with
    // empty details and stays for a retry, while m8 is accepted with `user_ws_matched` true and is
    // removed. Among the refusals, m10 is removed because the order book is gone, m11 because the
    // re-check no longer finds our position, and m12 stays.
    ExecutionResult answer;
    // Makes our holdings vanish between the SELL alert and the look at them that follows a
    // refusal, which is how m11 differs from m12.
    bool ours_gone_after_alert = false;
    std::optional<double> sold{};  // the SELL's share size; none: no alert
    std::string sold_name{};       // its outcome_name
    bool kept = true;
    Json close_accepted{};  // the last close signal's "accepted"; null: none
    Texts lines{};          // after "Checking copy positions for mirror exit"
  };
  // The lines are written before the masked form is put in, so the table holds this marker and the
  // loop below swaps it for `MASKED`.
  const std::string W1 = "<w>";  // stands for the masked wallet in the lines
  // The initialisers are positional: after the answer come the vanish flag, the sold size, its
  // outcome name, whether the record is kept, the close signal and the log lines. A case that
  // stops at the answer expects the defaults, which are no alert, a kept record, no close signal
  // and no line beyond the opening one.
  const std::vector<Case> cases = {
      {"held by both", {}, {our_position("m1", "YES", 10)}, Json::array({{{"slug", "m1"}, {"outcome", "Yes"}}}), {}},
      {"we no longer hold it",
       {},
       {our_position("m2", "NO", 10)},
       Json::array(),
       {},
       false,
       std::nullopt,
       "",
       false,
       nullptr,
       {"INFO Copy position m2 no longer held (manual close?) - removing from tracker"}},
      {"our only match has size 0",
       {},
       {our_position("m3", "YES", 0)},
       Json::array(),
       {},
       false,
       std::nullopt,
       "",
       false,
       nullptr,
       {"INFO Copy position m3 no longer held (manual close?) - removing from tracker"}},
      {"our token id matches whatever the slug",
       {{"token_id", "tok-4"}},
       {our_position("elsewhere", "NO", 10, "tok-4")},
       Json::array({{{"asset", "tok-4"}}}),
       {}},
      {"the wallet's token only under asset", {{"token_id", "tok-5"}}, {our_position("m5", "YES", 10, "tok-5")},
       Json::array({{{"asset", "tok-5"}, {"outcome", "Yes"}}}), {}},
      {"outcome names compared upper-cased", {{"outcome_name", "Yes"}}, {our_position("m6", "YES", 10)},
       Json::array({{{"slug", "m6"}, {"outcome", "yes"}}}), {}},
      {"wallet left: accepted, fill not confirmed",
       {},
       {our_position("m7", "YES", 10)},
       Json::array({{{"slug", "m7"}, {"outcome", "No"}}}),
       {true, "Paper trade executed", std::nullopt, Json::object()},
       false,
       10.0,
       "",
       true,
       true,
       {"INFO Mirror exit triggered: wallet <w> no longer holds m7 (YES)",
        "WARNING Mirror exit order placed but fill not confirmed for m7 (YES), keeping position for retry",
        "INFO Mirrored close for m7 (wallet: <w>)"}},
      {"wallet left: fill confirmed",
       {},
       {our_position("m8", "YES", 4)},
       Json::array(),
       {true, "Order filled", std::nullopt, Json{{"user_ws_matched", true}}},
       false,
       4.0,
       "",
       false,
       true,
       {"INFO Mirror exit triggered: wallet <w> no longer holds m8 (YES)",
        "INFO Mirror exit confirmed and removed: m8 (YES)", "INFO Mirrored close for m8 (wallet: <w>)"}},
      {"named outcome: recorded YES with the name, ours under the name",
       {{"outcome_name", "Up"}},
       {our_position("m9", "Up", 6)},
       Json::array({{{"slug", "m9"}, {"outcome", "Down"}}}),
       {true, "Paper trade executed", std::nullopt, Json::object()},
       false,
       6.0,
       "Up",
       true,
       true,
       {"INFO Mirror exit triggered: wallet <w> no longer holds m9 (Up)",
        "WARNING Mirror exit order placed but fill not confirmed for m9 (YES), keeping position for retry",
        "INFO Mirrored close for m9 (wallet: <w>)"}},
      {"refused: the order book is gone",
       {},
       {our_position("m10", "YES", 10)},
       Json::array(),
       {false, "No orderbook exists for the requested token id", std::nullopt, Json::object()},
       false,
       10.0,
       "",
       false,
       nullptr,
       {"INFO Mirror exit triggered: wallet <w> no longer holds m10 (YES)",
        "INFO Mirror exit skipped cleanup for m10 (YES) because the orderbook is gone locally"}},
      {"refused: the re-check finds our position closed",
       {},
       {our_position("m11", "YES", 10)},
       Json::array(),
       {false, "not enough balance", std::nullopt, Json::object()},
       true,
       10.0,
       "",
       false,
       nullptr,
       {"INFO Mirror exit triggered: wallet <w> no longer holds m11 (YES)",
        "INFO Mirror exit cleanup removed stale tracked position for m11 (YES) after close failure"}},
      {"refused: still open",
       {},
       {our_position("m12", "YES", 10)},
       Json::array(),
       {false, "no liquidity", std::nullopt, Json::object()},
       false,
       10.0,
       "",
       true,
       false,
       {"INFO Mirror exit triggered: wallet <w> no longer holds m12 (YES)",
        "WARNING Mirror exit rejected for m12 (YES): no liquidity", "INFO Mirrored close for m12 (wallet: <w>)",
        "WARNING Mirror exit failed for m12 (YES), keeping in tracker"}},
      {"record without a slug is dropped silently", {{"market_slug", nullptr}}, {}, Json::array(), {}, false,
       std::nullopt, "", false},
      {"another source takes no part", {{"source", "Wallet-copy"}}, {}, Json::array(), {}},
      {"our size is no number: not read as gone", {}, {our_position("m15", "YES", std::nan(""))},
       Json::array({{{"slug", "m15"}, {"outcome", "Yes"}}}), {}},
  };
  // Wallet and slug are derived from a case's place in the table: the seventh case tracks "m7",
  // and its positions and log lines spell out that slug. A case inserted in the middle shifts the
  // later ones, so their literals would have to be renumbered; adding at the end avoids this.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // A fresh wallet per case keeps the read count checked at the end of the loop to this case's
    // own requests.
    const std::string w = wallet_n(n), slug = "m" + std::to_string(n);
    // Cases such as m7 and m12 leave their record in the store, and the next pass would process it
    // again without this.
    store->clear_managed_positions();
    track(w, slug, c.changes);
    scripted->paper_positions = c.ours;
    scripted->process_answer = c.answer;
    scripted->processed.clear();
    // The hook is set anew in each round because it captures the current case by reference.
    scripted->on_alert = [&](const QuillmoorAlert&) {
      if (c.ours_gone_after_alert) scripted->paper_positions.clear();
    };
    mirror_answer(w, c.wallet_positions);
    // Cleared so that a signal left by an earlier case cannot satisfy this one, and so that null
    // afterwards means that no signal was written.
    copy->_last_close_signal = nullptr;
    logs.clear();
    mirror();

    if (c.sold) {
      // An assertion that ends the test, since the next line indexes the first element.
      ASSERT_EQ(scripted->processed.size(), 1u);
      const QuillmoorAlert& alert = scripted->processed[0];
      EXPECT_EQ(alert.trade_side, TradeSide::sell);
      EXPECT_EQ(alert.share_size, *c.sold);
      // The side stays YES even for m9, whose outcome is "Up"; a named outcome travels in
      // `outcome_name` beside the side.
      EXPECT_EQ(alert.outcome, OutcomeSide::yes);
      EXPECT_EQ(alert.outcome_name, c.sold_name.empty() ? std::nullopt : std::optional<std::string>(c.sold_name));
    } else {
      EXPECT_TRUE(scripted->processed.empty());
    }
    EXPECT_EQ(recorded(slug + ":YES"), c.kept);
    // An alert does not imply a signal: m10 and m11 are offered for sale and refused, yet they
    // expect none because their record is cleaned up instead. The refusal in m12 does leave one,
    // with `accepted` false.
    if (c.close_accepted.is_null()) {
      EXPECT_TRUE(copy->_last_close_signal.is_null());
    } else {
      ASSERT_TRUE(copy->_last_close_signal.is_object());
      EXPECT_EQ(copy->_last_close_signal["accepted"], c.close_accepted);
      EXPECT_EQ(copy->_last_close_signal["wallet"], w);
    }
    Texts expected{"INFO Checking copy positions for mirror exit"};
    for (std::string line : c.lines) {
      // Replaces each marker in the line. The search starts from the beginning every time, so it
      // ends only as long as `MASKED` does not itself contain the marker.
      for (std::size_t at; (at = line.find(W1)) != std::string::npos;) line.replace(at, W1.size(), MASKED);
      expected.push_back(line);
    }
    // Compares the whole list, so an additional, missing or reordered line fails the case too.
    EXPECT_EQ(lines(), expected);
    // The one case that changes `source` expects no request for its wallet. The others expect
    // exactly one, including those whose record is dropped because we hold nothing and the one
    // without a slug.
    EXPECT_EQ(mirror_reads(w), c.changes.contains("source") ? 0u : 1u);
  }
}

TEST_F(CopyMirror, SellAlertCarriesOurWholeSizeTheEstimateAndTheNotice) {
  app::testing::FakeNotifier notifier;
  scripted->notifier = &notifier;
  const std::string w = wallet_n(1);
  track(w, "rain", Json{{"title", "Will it rain?"}, {"outcome_name", "Yes"}});
  // The last argument, 2.5, is the estimate expected under `estimated_pnl` in the alert's
  // metadata.
  scripted->paper_positions = {our_position("rain", "YES", 10, std::nullopt, std::nullopt, 2.5)};
  // The realised figure is given as text and differs from the 2.5 estimate, so the notice checked
  // at the end reveals which of the two it printed.
  scripted->process_answer = ExecutionResult{true, "Paper trade executed", std::nullopt, Json{{"realized_pnl", "1.75"}}};
  mirror_answer(w, Json::array());
  mirror();

  ASSERT_EQ(scripted->processed.size(), 1u);
  const QuillmoorAlert& alert = scripted->processed[0];
  EXPECT_EQ(alert.source, "wallet-copy");
  EXPECT_EQ(alert.severity, AlertSeverity::critical);
  EXPECT_EQ(alert.question, "Will it rain?");
  EXPECT_EQ(alert.market_slug, "rain");
  // The sale is sized in shares alone, with neither a dollar amount nor a price cap.
  EXPECT_FALSE(alert.usd_size || alert.max_price || alert.source_id);
  // Comparing the dumped text also catches a member that should not be there.
  EXPECT_EQ(alert.metadata.dump(),
            Json({{"wallet", w}, {"mirrored_close", true}, {"reason", "mirror-active-portfolio-exit"}, {"estimated_pnl", 2.5}})
                .dump());
  ASSERT_TRUE(copy->_last_close_signal.is_object());
  Json signal = copy->_last_close_signal;
  // The time stamp is removed so that the rest can be compared as one exact text.
  signal.erase("local_timestamp");
  EXPECT_EQ(signal.dump(), Json({{"accepted", true},
                                 {"market_slug", "rain"},
                                 {"wallet", w},
                                 {"outcome", "YES"},
                                 {"reason", "Paper trade executed"}})
                               .dump());
  ASSERT_EQ(notifier.sent.size(), 1u);
  // The notice prefers the realised 1.75 to the estimated 2.5 and prints it with its sign.
  EXPECT_NE(notifier.sent[0].find("PnL: $+1.75"), std::string::npos) << notifier.sent[0];
}

TEST_F(CopyMirror, OneQueryPerWalletAsStored) {
  const std::string w = wallet_n(1);
  std::string upper = w;
  // One upper-case letter is enough to make this a separate wallet. Its answer and its count are
  // registered under this very spelling, so the test fails if the pass folds case before asking.
  upper[2] = 'A';
  track(w, "a");
  track(w, "b");
  track(upper, "c");
  scripted->paper_positions = {our_position("a", "YES", 1), our_position("b", "YES", 1), our_position("c", "YES", 1)};
  mirror_answer(w, Json::array({{{"slug", "a"}, {"outcome", "YES"}}, {{"slug", "b"}, {"outcome", "YES"}}}));
  mirror_answer(upper, Json::array({{{"slug", "c"}, {"outcome", "YES"}}}));
  mirror();
  // Two records, "a" and "b", share this wallet and are settled by a single read.
  EXPECT_EQ(mirror_reads(w), 1u);
  EXPECT_EQ(mirror_reads(upper), 1u);
  EXPECT_TRUE(scripted->processed.empty());
}

TEST_F(CopyMirror, AWalletIsReadToItsLastPageOrItsHoldingsAreUnknown) {
  // 620 positions, largest first: our copy is the wallet's 601st.
  const std::string w = wallet_n(1);
  track(w, "m600");
  scripted->paper_positions = {our_position("m600", "YES", 10)};
  Json first = Json::array(), second = Json::array();
  // The first page gets m0 to m499 and the second m500 to m619, which puts m600 at index 100 of
  // the second page.
  for (int i = 0; i < 620; ++i)
    (i < 500 ? first : second).push_back(Json{{"slug", "m" + std::to_string(i)}, {"outcome", "Yes"}});
  mirror_answer(w, first);
  mirror_answer(w, second, 500);
  mirror();
  EXPECT_TRUE(scripted->processed.empty());
  EXPECT_TRUE(recorded("m600:YES"));
  // The second page has 120 entries, fewer than the 500 of the first, and no third page is
  // requested.
  EXPECT_EQ(mirror_reads(w), 2u);

  // A second page that repeats the first: the rest of the wallet is unknown,
  // and the copy, not among what was read, is not sold.
  mirror_answer(w, first, 500);
  logs.clear();
  mirror();
  EXPECT_TRUE(scripted->processed.empty());
  EXPECT_TRUE(recorded("m600:YES"));
  const Texts all = lines();
  // The opening line and one error; a failed wallet read adds nothing else.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], "ERROR Failed to check active positions for mirror wallet " + MASKED + ": Wallet data unavailable for " +
                        w + ": the page at offset 500 repeats the previous one");

  // The wallet lets it go: sold once.
  second.erase(second.begin() + 100);
  mirror_answer(w, second, 500);
  mirror();
  // `processed` was never cleared in this test, so a count of one also covers the two earlier
  // passes.
  ASSERT_EQ(scripted->processed.size(), 1u);
  EXPECT_EQ(scripted->processed[0].market_slug, "m600");
  EXPECT_EQ(scripted->processed[0].share_size, 10.0);
}

TEST_F(CopyMirror, OffMeansNoQueryAndNoLog) {
  // The key is erased and not set to false: a missing setting counts as off.
  scripted->runtime_config.erase("mirror_copy_closes");
  track(wallet_n(1), "a");
  mirror();
  // With the switch off even our own holdings are not asked for.
  EXPECT_TRUE(scripted->open_position_requests.empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(CopyMirror, OurHoldingsUnknownSellAndDropNothing) {
  // Live mode: our wallet's positions answer 408, and the gateway's
  // back-off then holds the next read back. A record we would not hold and
  // one whose wallet left both stay.
  scripted->dry_run = false;
  settings.ziva_funder = "0x" + std::string(40, 'f');
  data.route("GET", "/positions", json("{}", 408));
  const std::string w = wallet_n(1);
  track(w, "gone");
  mirror_answer(w, Json::array());
  // The first pass meets the 408 itself and the second meets the back-off, and both must end the
  // same way.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    logs.clear();
    mirror();
    EXPECT_TRUE(recorded("gone:YES"));
    EXPECT_TRUE(scripted->processed.empty());
    // Our own holdings are needed first: once they fail, the followed wallet is not asked at all.
    EXPECT_EQ(mirror_reads(w), 0u);
    const Texts all = lines();
    ASSERT_EQ(all.size(), 2u);
    // `rfind` with position 0 tests for a prefix, which leaves the wording of the underlying error
    // open.
    EXPECT_EQ(all[1].rfind("ERROR Failed to fetch our positions for copy mirror exit: ", 0), 0u) << all[1];
  }
  EXPECT_EQ(asked_about(*settings.ziva_funder), 1u);  // the second run was held back
}

TEST_F(CopyMirror, AFollowedWalletUnknownSellsNothingWhileTheBackOffLasts) {
  const std::string w = wallet_n(1);
  track(w, "rain");
  scripted->paper_positions = {our_position("rain", "YES", 10)};
  mirror_answer(w, json("{}", 408));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    logs.clear();
    mirror();
    EXPECT_TRUE(recorded("rain:YES"));
    EXPECT_TRUE(scripted->processed.empty());
    const Texts all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].rfind("ERROR Failed to check active positions for mirror wallet " + MASKED + ": ", 0), 0u)
        << all[1];
    // Puts the second pass 100 after the failed read, still inside the back-off. The loop ends at
    // 200, and the advance further down brings the last pass to 400, when the wallet is asked
    // again.
    clock.advance(100);
  }
  EXPECT_EQ(mirror_reads(w), 1u);  // the second run was held back without a request

  // Once the back-off is over a complete answer without the position sells it.
  clock.advance(200);
  mirror_answer(w, Json::array());
  mirror();
  // One read that failed and one that succeeded; the pass in between added none.
  EXPECT_EQ(mirror_reads(w), 2u);
  ASSERT_EQ(scripted->processed.size(), 1u);
  EXPECT_EQ(scripted->processed[0].share_size, 10.0);
}

}  // namespace
}  // namespace quillmoor::app::strategies
