// Managed positions and their provenance, wallet alpha and shadow trades.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;

// Exercises position, wallet score and shadow trade storage through a real `StateStore` on a fake
// file system and a manual clock standing at `T0`. Each test gets a new store from `SetUp`, writes
// through the public calls and then checks the record read back, the saved text or the number of
// file renames, which stands for the number of saves. Saves happen at once here, so files and
// counts can be checked straight after a call. Members are destroyed in reverse order, so the
// store goes before the file system and clock it was opened under.
class Positions : public StateTest {
 protected:
  platform::testing::ManualClock clock{T0};
  platform::testing::ClockOverride installed{clock};
  FakeFileSystem ffs;
  std::shared_ptr<StateStore> s;
  void SetUp() override {
    StateTest::SetUp();
    s = StateStore::open("data/h.json");
  }
  // An absent record comes back as JSON null, so a later `contains` is false and the test fails on
  // an expectation instead of an empty optional.
  Json stored(const std::string& key) { return s->get_copied_position(key).value_or(Json()); }
};

TEST_F(Positions, NewRecordsGetSourceOriginAndAddedAt) {
  // The two null expectations differ: a null `source` means the member must be missing, a null
  // `origin` means it must be present and hold null.
  struct Case {
    const char* name;
    Json payload;
    Json source;  // null: no member
    Json origin;
  };
  // The cases follow the order of the source rules: a bot tag in source is kept as spelled, a
  // manual origin yields to the tracking field, and a record without tags gets no source but a
  // null origin.
  const Case cases[] = {
      {"copy tag with underscore kept as given", {{"source", "Wallet_Copy"}}, "Wallet_Copy", "Wallet_Copy"},
      {"manual origin on the whale side",
       {{"source_origin", "manual"}, {"tracking_source", "whale_monitor"}},
       "whale-trading",
       "manual"},
      {"manual origin", {{"source_origin", " MANUAL "}}, "manual", " MANUAL "},
      {"Unicode blanks around a tag", {{"source", "\u00a0Whale_Trading\u3000"}}, "\u00a0Whale_Trading\u3000",
       "\u00a0Whale_Trading\u3000"},
      {"tracking tag alone", {{"tracking_source", "whale_monitor"}}, "whale-trading", "whale-trading"},
      {"tracking tag needs its underscore", {{"tracking_source", "whale-monitor"}}, nullptr, nullptr},
      {"bot-opened tag", {{"source", "manual"}, {"bot_opened_source", "whale_trading"}}, "whale-trading", "whale-trading"},
      {"no tag fields", {{"price", 0.5}}, nullptr, nullptr},
      {"origin present as null stays null", {{"source", "wallet-copy"}, {"source_origin", nullptr}}, "wallet-copy", nullptr},
  };
  for (const auto& c : cases) {
    s->set_copied_position("m:YES", c.payload);
    Json r = stored("m:YES");
    if (c.source.is_null())
      EXPECT_FALSE(r.contains("source")) << c.name;
    else
      EXPECT_EQ(r["source"], c.source) << c.name;
    EXPECT_TRUE(r.contains("source_origin")) << c.name;
    EXPECT_EQ(r["source_origin"], c.origin) << c.name;
    EXPECT_EQ(r["added_at"], T0) << c.name;
    // All cases share one key, so the record has to go; otherwise a bot tag from one case would be
    // preserved into the next.
    s->remove_copied_position("m:YES");
  }
}

// A bot position is rewritten with a manual payload; its tag, first date and wallet must survive
// while the price follows the new data.
TEST_F(Positions, ProvenanceOfABotOpenedRecordSurvivesRewrites) {
  s->set_copied_position("m:YES", {{"bot_opened_source", "whale-trading"},
                                   {"added_at", 100},
                                   {"wallet", "w"},
                                   {"price", 0.1}});
  // The date 200 and the source "manual" must both lose to the stored values, while price 0.3 wins
  // over 0.1.
  s->set_copied_position("m:YES", {{"source", "manual"}, {"added_at", 200}, {"price", 0.3}});
  // The text also fixes the member order: stored members keep their places, and bot_opened, first
  // set by the merge, comes last.
  const char* golden = R"({
    "timestamps": {},
    "managed_positions": {
        "m:YES": {
            "bot_opened_source": "whale-trading",
            "added_at": 100,
            "wallet": "w",
            "price": 0.3,
            "source": "whale-trading",
            "source_origin": "whale-trading",
            "bot_opened": true
        }
    },
    "meta": {}
})";
  EXPECT_EQ(read_text("data/h.json"), golden);

  // A record whose tags are all "manual" is replaced by the new payload alone.
  s->set_copied_position("k:NO", {{"source", "manual"}, {"source_origin", "manual"}, {"old", 1}});
  // The member "old" must vanish, which shows that no merge takes place without a bot tag.
  s->set_copied_position("k:NO", {{"source", "manual"}, {"price", 2}});
  EXPECT_EQ(stored("k:NO"), Json({{"source", "manual"}, {"price", 2}, {"added_at", T0}, {"source_origin", "manual"}}));
}

TEST_F(Positions, CanonicalTagOrderDiffersFromTheNormalisedSource) {
  // Two different bot tags in one record, the case in which the two lookups disagree.
  Json r = {{"source", "whale-trading"}, {"bot_opened_source", "wallet-copy"}};
  EXPECT_EQ(StateStore::_normalize_managed_position_source(r), "whale-trading");
  EXPECT_EQ(StateStore::_canonical_bot_position_source(r), "wallet-copy");
  EXPECT_EQ(StateStore::_canonical_bot_position_source(Json{{"source", "manual"}}), "");
  // No answer is distinct from "manual": a record without tag fields yields nullopt here, and
  // empty text from the canonical lookup.
  EXPECT_EQ(StateStore::_normalize_managed_position_source(Json::object()), std::nullopt);
}

// Covers where the entry price comes from, what a missing size or price leaves out, and the zero
// entry that must not be divided by.
TEST_F(Positions, ProfitAndLossFromThePriceDifference) {
  struct Case {
    const char* name;
    Json payload;
    std::optional<double> price;
    Json expect;  // members that must hold
    std::vector<const char*> absent;
  };
  // In the first case 0.50 - 0.40 over 10 shares gives 1.00, a quarter of the entry. In the second
  // the entry of 0 is passed over for price 0.5, so 0.75 gives a gain of 0.25, or 50 percent.
  const Case cases[] = {
      {"shares", {{"entry_price", 0.40}, {"share_size", 10}}, 0.50,
       {{"entry_price", 0.40}, {"cash_pnl", (0.50 - 0.40) * 10}, {"current_value", 5.0},
        {"percent_pnl", (0.50 - 0.40) / 0.40 * 100}},
       {}},
      {"entry from price, no shares", {{"entry_price", 0}, {"price", 0.5}}, 0.75,
       {{"entry_price", 0.5}, {"cash_pnl", 0.25}, {"percent_pnl", 50.0}},
       {"current_value"}},
      {"zero entry", {{"price", 0}, {"share_size", 2}}, 0.3,
       {{"entry_price", 0.0}, {"cash_pnl", 0.6}, {"current_value", 0.6}, {"percent_pnl", 0.0}},
       {}},
      {"no current price", {{"entry_price", 0.4}, {"share_size", 10}}, std::nullopt, {{"entry_price", 0.4}},
       {"cash_pnl", "current_value", "percent_pnl"}},
      {"no entry", {{"share_size", 10}}, 0.5, Json::object(), {"entry_price", "cash_pnl", "percent_pnl"}},
      {"numeric text", {{"entry_price", "0.25"}, {"share_size", "4"}}, 0.5,
       {{"entry_price", 0.25}, {"cash_pnl", 1.0}, {"current_value", 2.0}, {"percent_pnl", 100.0}},
       {}},
  };
  // The key is reused without a removal: none of these payloads has a bot tag, so each write
  // replaces the record before it.
  for (const auto& c : cases) {
    s->set_copied_position_with_pnl("p:YES", c.payload, c.price);
    Json r = stored("p:YES");
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it) {
      ASSERT_TRUE(r.contains(it.key())) << c.name << " " << it.key();
      // Compares with a tolerance of a few units in the last place, as differences such as 0.50 -
      // 0.40 are not exact in binary.
      EXPECT_DOUBLE_EQ(r[it.key()].get<double>(), it.value().get<double>()) << c.name << " " << it.key();
    }
    for (const char* a : c.absent) EXPECT_FALSE(r.contains(a)) << c.name << " " << a;
  }
  // A field that cannot be converted raises and leaves the section alone.
  EXPECT_ANY_THROW(s->set_copied_position_with_pnl("q:YES", {{"entry_price", "abc"}}, 0.5));
  // The conversion fails before `_store_position` is reached, so no half-made record may appear.
  EXPECT_FALSE(s->get_copied_position("q:YES"));
}

TEST_F(Positions, FiguresFromTheDataService) {
  // Leaves out current_value and avg_price to show that missing figures become 0.0, and gives
  // cash_pnl as text to show the conversion.
  s->update_managed_position_from_api("a:YES", {{"share_size", 3}},
                                      {{"percent_pnl", 12.5}, {"cash_pnl", "1.5"}, {"cur_price", 0.61}});
  Json r = stored("a:YES");
  EXPECT_EQ(r["percent_pnl"], 12.5);
  EXPECT_EQ(r["cash_pnl"], 1.5);
  EXPECT_EQ(r["current_value"], 0.0);
  EXPECT_EQ(r["price"], 0.61);
  EXPECT_EQ(r["entry_price"], 0.0);
  // The equality above would also hold for an integer 0, so the type is checked separately.
  EXPECT_TRUE(r["entry_price"].is_number_float());

  // An entry price in the payload must win over the service's average of 0.9.
  s->update_managed_position_from_api("a:YES", {{"entry_price", 0.4}}, {{"avg_price", 0.9}});
  EXPECT_EQ(stored("a:YES")["entry_price"], 0.4);
  // Null is not treated like a missing figure: it raises, and the record must not be stored.
  EXPECT_ANY_THROW(s->update_managed_position_from_api("b:YES", Json::object(), {{"cur_price", nullptr}}));
  EXPECT_FALSE(s->get_copied_position("b:YES"));
}

TEST_F(Positions, SectionOperations) {
  // Renames made before this point would otherwise be counted in.
  ffs.reset_counts();
  s->remove_copied_position("absent");  // still saves (no loop: at once)
  EXPECT_EQ(ffs.renames, 1);

  s->set_copied_position("a:YES", {{"source", "wallet-copy"}, {"added_at", 1}});
  // One entry for each path: an object over a stored bot position, a value that is no object, and
  // a new object.
  s->set_all_managed_positions({{"a:YES", {{"source", "manual"}, {"added_at", 5}}}, {"n", 7}, {"b:NO", {{"x", 1}}}});
  Json all = s->get_all_managed_positions();
  EXPECT_EQ(all["a:YES"]["source"], "wallet-copy");  // provenance of the section before the call
  EXPECT_EQ(all["a:YES"]["added_at"], 1);
  EXPECT_EQ(all["n"], 7);
  EXPECT_EQ(all["b:NO"], Json({{"x", 1}, {"added_at", T0}}));  // no origin default here
  EXPECT_EQ(all.size(), 3u);

  // A payload that is no object empties the section instead of raising.
  s->set_all_managed_positions(Json::array());
  EXPECT_EQ(s->get_all_managed_positions(), Json::object());

  s->set_copied_position("c:YES", {{"x", 1}});
  Json before = s->get_all_managed_positions();
  s->clear_managed_positions();
  EXPECT_EQ(s->get_all_managed_positions(), Json::object());
  // Taken before the clear, so it would be empty if the getter shared data with the store.
  EXPECT_EQ(before.size(), 1u);  // a copy taken earlier keeps its entries

  // A damaged section reads as empty; writers other than the replacing ones raise.
  Json doc = s->_read();
  // An array in place of the object stands for a damaged document.
  doc["managed_positions"] = Json::array({1});
  s->replace_document(doc);
  EXPECT_EQ(s->get_all_managed_positions(), Json::object());
  EXPECT_ANY_THROW(s->set_copied_position("x:YES", Json::object()));
  EXPECT_ANY_THROW(s->remove_copied_position("x:YES"));
  // The array is replaced, not merged into, and the plain number needs no provenance lookup.
  s->set_all_managed_positions({{"n", 1}});
  EXPECT_EQ(s->get_all_managed_positions(), Json({{"n", 1}}));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class WalletAlphaAndShadowTrades : public Positions {};

// Walks through the kinds of stored score: none yet, whole, fractional, a container of the wrong
// form, and text.
TEST_F(WalletAlphaAndShadowTrades, WalletAlpha) {
  s->update_wallet_alpha("0xAbc", 1);
  s->update_wallet_alpha("w2", 3);
  // 3 minus 5 would be -2, so the score has to stop at 0.
  s->update_wallet_alpha("w2", -5);
  EXPECT_EQ(s->get_meta("wallet_alpha").dump(), R"({"0xAbc":1,"w2":0})");
  s->set_meta("wallet_alpha", {{"f", 1.5}});
  s->update_wallet_alpha("f", 1);
  EXPECT_EQ(s->get_meta("wallet_alpha")["f"], 2.5);
  // A list is no usable set of scores; the update starts over with an empty object.
  s->set_meta("wallet_alpha", Json::array({1}));
  s->update_wallet_alpha("w", 2);
  EXPECT_EQ(s->get_meta("wallet_alpha"), Json({{"w", 2}}));
  s->set_meta("wallet_alpha", {{"w", "x"}});
  EXPECT_ANY_THROW(s->update_wallet_alpha("w", 1));
  // The raise comes before the write-back, so the bad value is still there unchanged.
  EXPECT_EQ(s->get_meta("wallet_alpha"), Json({{"w", "x"}}));
}

TEST_F(WalletAlphaAndShadowTrades, AddAndComplete) {
  // Reading an empty store must not create the section, which the next line confirms.
  EXPECT_EQ(s->get_all_shadow_trades(), Json::object());
  EXPECT_FALSE(s->_read()["meta"].contains("shadow_trades"));

  // Passes resolved and timestamp on purpose: the store has to override both. Comparing dumps
  // checks the member order as well.
  s->add_shadow_trade("m", {{"resolved", true}, {"timestamp", 1}, {"side", "BUY"}});
  EXPECT_EQ(s->get_meta("shadow_trades")["m"].dump(),
            Json({{"resolved", false}, {"timestamp", T0}, {"side", "BUY"}}).dump());

  Json doc = s->_read();
  // A record in the older shape, with recorded_at and without slug or tag lists.
  doc["meta"]["shadow_trades"]["old"] = {{"recorded_at", 5}};
  s->replace_document(doc);
  Json trades = s->get_all_shadow_trades();
  EXPECT_EQ(trades["old"].dump(),
            R"({"market_slug":"old","tag_ids":[],"tag_labels":[],"timestamp":5})");
  EXPECT_EQ(s->get_meta("shadow_trades")["old"], trades["old"]);  // completed in the store too

  // Overwrites one member and adds another; side must remain, since an update merges.
  s->update_shadow_trade("m", {{"resolved", true}, {"pnl", 2}});
  EXPECT_EQ(s->get_meta("shadow_trades")["m"]["resolved"], true);
  EXPECT_EQ(s->get_meta("shadow_trades")["m"]["side"], "BUY");
  s->remove_shadow_trade("m");
  EXPECT_FALSE(s->get_meta("shadow_trades").contains("m"));
  s->clear_all_shadow_trades();
  EXPECT_EQ(s->get_meta("shadow_trades"), Json::object());
}

TEST_F(WalletAlphaAndShadowTrades, FormerTopLevelPlaceMovesIntoMeta) {
  // Meta without the key and meta with an empty object must both let the former trades in.
  for (bool empty_in_meta : {false, true}) {
    Json doc = {{"shadow_trades", {{"s", {{"timestamp", 1}}}}},
                {"timestamps", Json::object()},
                {"managed_positions", Json::object()},
                {"meta", Json::object()}};
    if (empty_in_meta) doc["meta"]["shadow_trades"] = Json::object();
    s->replace_document(doc);
    Json trades = s->get_all_shadow_trades();
    EXPECT_EQ(trades["s"]["market_slug"], "s");
    Json now = s->_read();
    EXPECT_FALSE(now.contains("shadow_trades"));
    // Equality with the returned copy shows that the trades were completed in their new place, not
    // just in the answer.
    EXPECT_EQ(now["meta"]["shadow_trades"], trades);
  }
}

// Update and remove treat a missing slug differently: an update does not save, while a remove
// saves as soon as a shadow trades object exists.
TEST_F(WalletAlphaAndShadowTrades, NoSaveWhenNothingChanges) {
  ffs.reset_counts();
  s->update_shadow_trade("absent", {{"x", 1}});
  s->remove_shadow_trade("absent");  // no shadow trades at all
  EXPECT_EQ(ffs.renames, 0);
  s->add_shadow_trade("a", Json::object());
  // Discards the save made by the add, so that the next count belongs to the update alone.
  ffs.reset_counts();
  s->update_shadow_trade("absent", {{"x", 1}});
  EXPECT_EQ(ffs.renames, 0);
  s->remove_shadow_trade("absent");  // shadow trades present: saves
  EXPECT_EQ(ffs.renames, 1);

  // With a list in place of the object, adding raises, update and remove return without a save,
  // and clear puts an empty object back.
  s->set_meta("shadow_trades", Json::array());
  EXPECT_ANY_THROW(s->add_shadow_trade("b", Json::object()));
  ffs.reset_counts();
  s->update_shadow_trade("b", Json::object());
  s->remove_shadow_trade("b");
  EXPECT_EQ(ffs.renames, 0);
  s->clear_all_shadow_trades();
  EXPECT_EQ(s->get_meta("shadow_trades"), Json::object());
}

TEST_F(WalletAlphaAndShadowTrades, SplitLayoutMarksTheRuntimeGroup) {
  auto g = StateStore::open("data/state.json");
  ffs.reset_counts();
  g->update_wallet_alpha("w", 1);
  g->add_shadow_trade("m", Json::object());
  // Two changes give two saves, and both touch the runtime file alone: the other files of the
  // split layout are not rewritten.
  EXPECT_THAT(ffs.renamed_names(), ::testing::ElementsAre("state.runtime.json", "state.runtime.json"));
}

}  // namespace
}  // namespace quillmoor::app
