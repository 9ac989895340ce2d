// Managed-position keys, identity matching, record lookup and the recording
// of strategy buys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service/paper_test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::json_text;
using service_testing::T0;
using Text = std::optional<std::string>;

class ManagedPositions : public service_testing::PaperTest {
 protected:
  // Five records of the slug "s", in this stored order; "id" tells them apart.
  void store_fixture() {
    // Each record serves a different rule: ids 1, 2 and 4 share condition "c1", id 2 has a padded
    // slug, id 4 is flagged bot-opened and sits under a key not built from its outcome, and id 5
    // has no outcome, an empty token and a source that needs normalising. Changing a field or the
    // order can alter several expectations below.
    store->set_all_managed_positions(Json::parse(R"({
      "s:YES": {"id": 1, "market_slug": "s", "outcome": "YES", "outcome_name": "Up", "token_id": "t1",
                "condition_id": "c1", "source": "manual"},
      "s:NO": {"id": 2, "market_slug": " s ", "outcome": "NO", "outcome_name": "Down", "token_id": "t2",
               "condition_id": "c1", "source": "manual"},
      "s:summer": {"id": 3, "market_slug": "s", "outcome": "Été", "outcome_name": "Summer", "token_id": "t3",
                   "condition_id": "c2", "source": "manual"},
      "s-legacy": {"id": 4, "market_slug": "s", "outcome": " up ", "outcome_name": "", "token_id": "t4",
                   "condition_id": "c1", "bot_opened": true, "source": "wallet-copy"},
      "s:x": {"id": 5, "market_slug": "s", "outcome_name": "straße", "token_id": "", "condition_id": "c3",
              "source": "Whale_Trading"}
    })"));
  }
  // An absent key reads as null, which lets tests check for "nothing stored" with is_null().
  Json stored(const std::string& key) const { return store->get_copied_position(key).value_or(Json()); }
};

// The full upper-casing turns "ß" into "SS", so a key can be longer than the outcome it came from.
// The copied-position key leaves case alone.
TEST_F(ManagedPositions, KeysKeepTheirPartsUntrimmed) {
  EXPECT_EQ(AlertService::_position_key("s", "up"), "s:UP");
  EXPECT_EQ(AlertService::_position_key("s", " up"), "s: UP");
  EXPECT_EQ(AlertService::_position_key("s", "straße"), "s:STRASSE");
  EXPECT_EQ(AlertService::_copied_position_key("0xAbC", "Will-It", "yes"), "0xAbC:Will-It:yes");
}

// Covers both stages of the lookup: the exact key, then the scan by token or by condition with
// outcome.
TEST_F(ManagedPositions, IdentityMatchingOnOneSlug) {
  store_fixture();
  struct Case {
    const char* name;
    Text slug;
    std::string outcome;
    Text outcome_name, token, condition;
    // The key expected from the lookup; nullopt when no record may match.
    Text expected;
  };
  // In the bot-opened case "Up" with "c1" first meets "s:YES" through its name, then "s-legacy"
  // through its outcome " up ", and the latter wins by its flag. In the next case "Yes " misses
  // the exact key because of its space, then both "s:YES" and "s:NO" match in the scan, and the
  // earlier one is returned.
  const std::vector<Case> cases = {
      {"exact key", "s", "yes", {}, {}, {}, "s:YES"},
      {"exact key wins over another token", "s", "no", {}, "t1", {}, "s:NO"},
      {"exact key is not trimmed in its outcome", "s", " yes", {}, {}, {}, std::nullopt},
      {"outcome alone is no candidate", "s", "Summer", "Up", {}, {}, std::nullopt},
      {"same token, other outcome", "s", "Maybe", {}, " t1 ", {}, "s:YES"},
      {"same condition, other outcome", "s", "Maybe", {}, {}, "c1", std::nullopt},
      {"condition and outcome name of the record", "s", "Maybe", "summer", {}, "c2", "s:summer"},
      {"bot-opened candidate wins", "s", "Up", {}, {}, "c1", "s-legacy"},
      {"first candidate without a bot one", "s", "Yes ", "Down", {}, "c1", "s:YES"},
      {"non-ASCII outcome upper-cased in full", "s", "Été", {}, {}, "c2", "s:summer"},
      {"outcome name only, normalised bot source", "s", "STRASSE", {}, {}, "c3", "s:x"},
      {"slug trimmed on both sides", " s ", "Maybe", {}, "t2", {}, "s:NO"},
      {"slug keeps its case", "S", "Maybe", {}, "t2", {}, std::nullopt},
      {"no slug", std::nullopt, "Maybe", {}, "t2", {}, std::nullopt},
      {"empty token matches nothing", "s", "Maybe", {}, "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup does not change the store, so all cases can share the one fixture.
    EXPECT_EQ(service->_find_managed_position_key_by_identity(c.slug, c.outcome, c.outcome_name, c.token, c.condition),
              c.expected);
  }
}

// Unlike the identity lookup, this one returns the record itself and takes no token or condition,
// so the same "Up" that led to "s-legacy" above gives id 1 here.
TEST_F(ManagedPositions, RecordLookupOnOneSlug) {
  store_fixture();
  struct Case {
    const char* name;
    std::string slug, outcome;
    Text outcome_name;
    // The ids in the fixture start at 1, which leaves 0 free to mean no record.
    int expected_id;  // 0: none
  };
  // "YES" with the name "Summer" is looked up as "Summer". The exact key is then "s:SUMMER", which
  // differs in case from the stored "s:summer", so id 3 is found by the scan through its name.
  // "YES" with "Sideways" must give nothing, although "s:YES" exists.
  const std::vector<Case> cases = {
      {"exact key", "s", "no", {}, 2},
      {"outcome name of an earlier record before the outcome of a later", "s", "Up", {}, 1},
      {"outcome", "s", "été", {}, 3},
      {"outcome name given", "s", "Maybe", " down ", 2},
      {"non-ASCII outcome name", "s", "Strasse", {}, 5},
      {"empty outcome finds the record without one", "s", "", {}, 5},
      {"slug trimmed", " s", "NO", {}, 2},
      {"slug keeps its case", "S", "YES", {}, 0},
      {"nothing matches", "s", "Maybe", "Sideways", 0},
      // A named outcome sent as YES with its name is looked up by the name:
      // the record held under its side is another outcome's.
      {"named outcome by its name, not its side", "s", "YES", "Summer", 3},
      {"another named outcome of the side is no match", "s", "YES", "Sideways", 0},
      {"a name that is the outcome itself", "s", "YES", " yes ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> found = service->_get_managed_position(c.slug, c.outcome, c.outcome_name);
    if (c.expected_id == 0) {
      EXPECT_FALSE(found.has_value());
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ((*found)["id"], c.expected_id);
    }
  }
}

// A strategy buy of "will-it-rain" YES (outcome name Up) for 10 USD: the
// named outcome Up, recorded under its own key.
constexpr char UP_KEY[] = "will-it-rain:UP";
// Carries no max_price, share_size or metadata, so each test adds the price or size that it is
// about.
QuillmoorAlert buy(const char* source = "whale-trading") {
  return QuillmoorAlert{.source = source,
                        .source_id = "whale:abc",
                        .market_slug = "will-it-rain",
                        .outcome = OutcomeSide("YES"),
                        .outcome_name = "Up",
                        .trade_side = TradeSide::buy};
}
// Has no share_size and no order_response. With 10 USD, a size worked out from a price is easy to
// check: 0.5 gives 20.
Json buy_details() {
  return Json::parse(R"({"market_slug": "will-it-rain", "outcome": "YES", "usd_size": 10.0,
                         "outcome_name": "Up", "token_id": "111", "condition_id": "0xc1"})");
}

// Pins the whole stored record, including the fields that the store adds itself.
TEST_F(ManagedPositions, RecordedBuyReachesTheStateFileAsTheGoldenRecord) {
  QuillmoorAlert alert = buy();
  alert.max_price = 0.5;
  // The notional is an integer and the price is text on purpose: both must come out as numbers
  // with fraction, 250.0 and 0.48.
  alert.metadata = Json::parse(R"({"wallet": "0xabc", "notional": 250, "price": "0.48"})");
  Json details = buy_details();
  service->_record_copied_position_if_needed(alert, details);

  // 10 USD at 0.5 makes 20 shares, written back to the caller's details.
  EXPECT_EQ(details["share_size"], 20.0);
  // Read back from the file that holds the section.
  const Json on_disk = service_testing::section_on_disk(*store, "managed_positions");
  // Comparing dumped text and not values also pins how numbers are written, such as 10.0 and not
  // 10. The PnL figures follow from a price equal to the entry: 20 shares x 0.5 is a current_value
  // of 10.0, with no gain or loss.
  EXPECT_EQ(dump_json(on_disk[UP_KEY]), json_text(R"({
      "wallet": "0xabc", "market_slug": "will-it-rain", "outcome": "YES", "outcome_name": "Up",
      "source": "whale-trading", "source_origin": "whale-trading", "bot_opened_source": "whale-trading",
      "bot_opened": true, "bot_opened_at": 1700000000.0, "share_size": 20.0, "usd_size": 10.0, "price": 0.5,
      "source_notional": 250.0, "source_price": 0.48, "source_id": "whale:abc", "condition_id": "0xc1",
      "token_id": "111", "updated_at": null, "entry_price": 0.5, "extreme_price": 0.5,
      "extreme_price_updated_at": 1700000000.0, "trailing_stop_activated": false, "added_at": 1700000000.0,
      "cash_pnl": 0.0, "current_value": 10.0, "percent_pnl": 0.0})"));
}

// One table for the side and source filters, the choice of size and price, and what happens to a
// record already under the key.
TEST_F(ManagedPositions, RecordingRules) {
  struct Case {
    const char* name;
    // Changes the base alert and details from buy() and buy_details() before the call.
    std::function<void(QuillmoorAlert&, Json&)> arrange;
    Json before;               // stored under UP_KEY first (null: nothing)
    // Only the fields listed here are compared, so a case names just what it is about.
    Json expected;             // fields of the stored record (null: nothing stored)
    Json details_share_size;   // the details' share_size afterwards (null: absent)
  };
  const Json nothing;
  // Sizes without a note come from 10 USD over the price: 0.42 gives 23.809524 and 0.6 gives
  // 16.666667. The two cases with an earlier record show opposite rules: a strategy record keeps
  // its source and times while prices and stops restart, and a manual one loses its old fields.
  const std::vector<Case> cases = {
      {"a sell stores nothing", [](QuillmoorAlert& a, Json&) { a.trade_side = TradeSide::sell; a.max_price = 0.5; },
       nothing, nothing, nothing},
      {"a webhook buy stores nothing", [](QuillmoorAlert& a, Json&) { a.source = "webhook"; a.max_price = 0.5; },
       nothing, nothing, nothing},
      {"source compared in normalised form", [](QuillmoorAlert& a, Json&) { a.source = " Wallet_Copy "; },
       nothing, Json{{"source", " Wallet_Copy "}, {"bot_opened", true}}, nothing},
      {"size from usd and price", [](QuillmoorAlert& a, Json&) { a.max_price = 0.5; },
       nothing, Json{{"share_size", 20.0}, {"price", 0.5}}, 20.0},
      {"estimate rounded half-even to 6 places", [](QuillmoorAlert& a, Json&) { a.max_price = 0.3; },
       nothing, Json{{"share_size", 33.333333}}, 33.333333},
      {"alert share size first", [](QuillmoorAlert& a, Json&) { a.max_price = 0.5; a.share_size = 7.1234567; },
       nothing, Json{{"share_size", 7.1234567}}, 7.123457},
      {"details share size before the estimate",
       [](QuillmoorAlert& a, Json& d) { a.max_price = 0.5; d["share_size"] = 12.0; },
       nothing, Json{{"share_size", 12.0}}, 12.0},
      {"trade price as text",
       [](QuillmoorAlert& a, Json&) { a.metadata["trade_price"] = "0.42"; },
       nothing, Json{{"price", 0.42}, {"entry_price", 0.42}, {"extreme_price", 0.42}, {"cash_pnl", 0.0}},
       23.809524},
      {"no price: no PnL, size from the order response",
       [](QuillmoorAlert&, Json& d) {
         // The size "0" must be passed over for the filledSize "4.5". With no price, the estimate
         // from USD cannot be made, so the order response is the one source left.
         d["order_response"] = Json{{"size", "0"}, {"filledSize", "4.5"}, {"createdAt", 1734370000}};
       },
       nothing,
       Json{{"price", nullptr}, {"entry_price", nullptr}, {"share_size", 4.5}, {"updated_at", 1734370000}}, 4.5},
      {"zero size in the details falls to the order response",
       [](QuillmoorAlert& a, Json& d) { a.max_price = 0.5; d["share_size"] = 0; d["order_response"] = {{"size", 3}}; },
       nothing, Json{{"share_size", 3.0}}, 3.0},
      {"no size anywhere", [](QuillmoorAlert&, Json&) {}, nothing, Json{{"share_size", 0.0}}, nothing},
      {"notional 0 and absent price",
       [](QuillmoorAlert& a, Json&) { a.max_price = 0.5; a.metadata["notional"] = 0; },
       nothing, Json{{"source_notional", 0.0}, {"source_price", nullptr}}, 20.0},
      {"notional absent, empty price",
       [](QuillmoorAlert& a, Json&) { a.max_price = 0.5; a.metadata["price"] = ""; },
       nothing, Json{{"source_notional", nullptr}, {"source_price", 0.0}}, 20.0},
      {"re-recording over a whale record keeps its provenance and restarts the stops",
       [](QuillmoorAlert& a, Json&) { a.source = "wallet-copy"; a.max_price = 0.6; },
       Json{{"source", "whale-trading"}, {"bot_opened_at", 1000.0}, {"added_at", 900.0}, {"entry_price", 0.4},
            {"extreme_price", 0.9}, {"trailing_stop_activated", true}, {"last_take_profit_attempt_at", 1200.0}},
       Json{{"source", "whale-trading"}, {"source_origin", "whale-trading"}, {"bot_opened_source", "whale-trading"},
            {"bot_opened_at", 1000.0}, {"added_at", 900.0}, {"entry_price", 0.6}, {"extreme_price", 0.6},
            {"trailing_stop_activated", false}, {"last_take_profit_attempt_at", 1200.0}},
       16.666667},
      {"a manual record is replaced whole",
       [](QuillmoorAlert& a, Json&) { a.max_price = 0.5; },
       Json{{"source", "manual"}, {"added_at", 900.0}, {"title", "kept?"}},
       Json{{"source", "whale-trading"}, {"added_at", T0}, {"bot_opened_at", T0}}, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before stored; otherwise a case that expects nothing stored would find
    // the older record.
    store->clear_managed_positions();
    // These earlier records have no market_slug, so the scan would skip them. They are found
    // because the exact key is tried first.
    if (!c.before.is_null()) store->set_copied_position(UP_KEY, c.before);
    QuillmoorAlert alert = buy();
    Json details = buy_details();
    c.arrange(alert, details);
    service->_record_copied_position_if_needed(alert, details);

    // An absent share_size is read as null, to compare with the table's `nothing`.
    EXPECT_EQ(details.contains("share_size") ? details["share_size"] : Json(), c.details_share_size);
    const Json record = stored(UP_KEY);
    if (c.expected.is_null()) {
      EXPECT_TRUE(record.is_null());
      continue;
    }
    for (const auto& [field, value] : c.expected.items()) EXPECT_EQ(record[field], value) << field;
    if (record["price"].is_null()) {
      EXPECT_FALSE(record.contains("cash_pnl"));  // no PnL without a price
    }
    // The title is seeded in the manual case alone. Its absence afterwards shows that the record
    // was replaced and not merged.
    if (c.before.contains("title")) {
      EXPECT_FALSE(record.contains("title"));
    }
  }
}

// Here the exact key "s:UP" does not exist, and the shared token "111" leads to the record under
// "s:YES".
TEST_F(ManagedPositions, RecordingUsesTheKeyThatIdentityMatchingFinds) {
  // A record kept under YES whose outcome name is the alert's outcome.
  store->set_copied_position("s:YES", Json{{"market_slug", "s"}, {"outcome", "YES"}, {"outcome_name", "Up"},
                                           {"token_id", "111"}, {"source", "manual"}});
  QuillmoorAlert alert = buy();
  alert.max_price = 0.5;
  // The details give "Up" as the outcome itself and no outcome_name, so the lookup works from the
  // outcome and the token.
  Json details = Json{{"market_slug", "s"}, {"outcome", "Up"}, {"usd_size", 5}, {"token_id", "111"}};
  service->_record_copied_position_if_needed(alert, details);
  // The record under the old key takes over the new outcome and source, although the key still
  // ends in YES.
  EXPECT_EQ(stored("s:YES")["outcome"], "Up");
  EXPECT_EQ(stored("s:YES")["source"], "whale-trading");
  // No second record may appear under the key that the outcome alone would give.
  EXPECT_TRUE(stored("s:UP").is_null());

  // A missing required key reaches the caller, for a sell too.
  Json incomplete = Json{{"market_slug", "s"}};
  // A sell is not recorded, so a raise here shows that the required fields are read before the
  // side is tested.
  alert.trade_side = TradeSide::sell;
  EXPECT_ANY_THROW(service->_record_copied_position_if_needed(alert, incomplete));
}

}  // namespace
}  // namespace quillmoor::app
