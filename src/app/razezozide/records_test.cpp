// Market records, wallet records and the chain constants.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "platform/eth/address.hpp"
#include "platform/value/unicode.hpp"

using namespace quillmoor::app;

namespace {

using Texts = std::vector<std::string>;

// Fixes the slug to "m", which the back reference test relies on when it reads the slug through
// the parent event.
MetaMarket market(Texts outcomes, Texts tokens, Texts prices) {
  return MetaMarket("m", "Q?", std::move(outcomes), std::move(tokens), std::move(prices), false);
}

struct Expected {
  std::string name, token;
  double price;
};

void expect_outcomes(const MetaMarket& m, const std::vector<Expected>& want) {
  auto got = m.get_outcome_objects();
  // A fatal check, because the loop below indexes got by the length of want. It leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].token_id, want[i].token) << i;
    // Exact comparison is intended: parsing "0.6" has to give the same double as the literal 0.6.
    EXPECT_EQ(got[i].price, want[i].price) << i;
  }
}

TEST(MetaMarketOutcomes, ListsOfUnequalLength) {
  expect_outcomes(market({}, {}, {}), {});
  // The second price is missing, so "No" falls back to 0.0.
  expect_outcomes(market({"Yes", "No"}, {"1", "2"}, {"0.6"}), {{"Yes", "1", 0.6}, {"No", "2", 0.0}});
  expect_outcomes(market({"Yes"}, {"1", "2", "3"}, {}), {{"Yes", "1", 0.0}, {"outcome_1", "2", 0.0}, {"outcome_2", "3", 0.0}});
  // The two prices set the count to two although there is one name and no token. Spaces are kept
  // in the name but ignored around the price, and the empty price reads as 0.0.
  expect_outcomes(market({" Yes "}, {}, {"", " 0.25 "}), {{" Yes ", "", 0.0}, {"outcome_1", "", 0.25}});
}

// "Yes" has a valid price at index 0, yet looking it up throws because of "abc" at index 1: the
// whole list is built before names are compared.
TEST(MetaMarketOutcomes, PriceThatIsNoNumberFailsEveryOutcomeOperation) {
  auto m = market({"Yes", "No"}, {"1", "2"}, {"0.5", "abc"});
  EXPECT_THROW(m.get_outcome_objects(), std::invalid_argument);
  EXPECT_THROW(m.get_outcome_by_name("Yes"), std::invalid_argument);
  EXPECT_THROW(m.get_outcome_token_id("Yes"), std::invalid_argument);
}

TEST(MetaMarketOutcomes, LookupByName) {
  auto none = market({}, {}, {});
  EXPECT_FALSE(none.get_outcome_by_name("Yes"));
  EXPECT_FALSE(none.get_outcome_token_id("Yes"));

  // Five names against four tokens leave "Straße" at index 4 without a token.
  auto m = market({"Yes", "No", "YES", "Élu", "Straße"}, {"1", "2", "3", "4"}, {});
  ASSERT_TRUE(m.get_outcome_by_name("yes"));
  EXPECT_EQ(m.get_outcome_by_name("yes")->name, "Yes");  // the lower index wins
  // Index 2 is spelled exactly "YES", but index 0 matches first once case is ignored, so the token
  // is "1" and not "3".
  EXPECT_EQ(m.get_outcome_token_id("YES"), "1");
  EXPECT_FALSE(m.get_outcome_by_name("Yes "));  // nothing is trimmed
  EXPECT_EQ(m.get_outcome_token_id("élu"), "4");
  // Upper-casing turns "ß" into "SS", so both sides become "STRASSE"; a mapping of one character
  // to one character would miss this.
  EXPECT_EQ(m.get_outcome_by_name("STRASSE")->name, "Straße");  // full Unicode upper-casing
  // An outcome without token id answers the empty text, not none.
  EXPECT_EQ(m.get_outcome_token_id("strasse"), std::optional<std::string>(""));
  EXPECT_FALSE(m.get_outcome_token_id("Maybe"));
}

TEST(MetaMarketEvent, PropertiesFollowTheParentEvent) {
  auto m = market({}, {}, {});
  EXPECT_FALSE(m.event_id());
  EXPECT_FALSE(m.event_title());
  EXPECT_FALSE(m.event_slug());

  Event ev;
  ev.title = "World News";
  ev.slug = "world";
  m.event = ev;
  EXPECT_FALSE(m.event_id());  // an event without id
  EXPECT_EQ(m.event_title(), "World News");
  EXPECT_EQ(m.event_slug(), "world");

  // The id keeps its JSON type: the text "512" and the number 512 each come back as they were
  // stored.
  m.event->id = Json("512");
  EXPECT_EQ(m.event_id(), Json("512"));
  m.event->id = Json(512);
  EXPECT_EQ(m.event_id(), Json(512));
}

TEST(MetaMarketEvent, OwnedEventIsCopiedWithTheMarket) {
  auto a = market({}, {}, {});
  a.event = Event{};
  a.event->title = "A";
  // Copying the market duplicates its owned event, so the new title set through b must not show up
  // in a.
  MetaMarket b = a;
  b.event->title = "B";
  EXPECT_EQ(a.event_title(), "A");
  EXPECT_EQ(b.event_title(), "B");
  EXPECT_TRUE(b.event.owns());
}

TEST(MetaMarketEvent, BackReferenceDoesNotOwnTheEvent) {
  auto ev = std::make_shared<Event>();
  ev->slug = "parent";
  ev->markets.emplace();
  ev->markets->push_back(market({"Yes"}, {"1"}, {"0.5"}));
  // The link is set on the element already stored in the event's list, so that the child and its
  // parent refer to each other.
  ev->markets->back().event = EventLink::back_reference(ev);

  const MetaMarket& child = ev->markets->back();
  EXPECT_EQ(child.event.get(), ev.get());
  EXPECT_EQ(child.event->markets->front().slug, "m");  // both directions reach the same objects
  // Weak references do not add to the use count, so ev remains the sole owner.
  EXPECT_EQ(ev.use_count(), 1);

  // The copy lives outside the event and can still be queried after ev.reset(). The reference
  // child points into the event's own list and must not be used from then on.
  MetaMarket copy = child;
  EXPECT_EQ(copy.event.get(), ev.get());  // a copied reference still refers to the same event
  std::weak_ptr<Event> watch = ev;
  ev.reset();
  EXPECT_TRUE(watch.expired());  // the child did not keep its event (and itself) alive
  EXPECT_FALSE(copy.event);
  EXPECT_FALSE(copy.event_slug());
}

TEST(WalletRecords, RequiredFieldsAndDefaults) {
  using S = std::string;
  using OS = std::optional<std::string>;
  // token_id must be given, also when it is no value.
  static_assert(!std::is_constructible_v<Position, S, double, double, double, double, double, double, double, S, S,
                                         S, S, S>);
  // The same arguments with an explicit std::nullopt as token_id are accepted; the fields after it
  // have defaults.
  static_assert(std::is_constructible_v<Position, S, double, double, double, double, double, double, double, S, S,
                                        S, S, S, std::nullopt_t>);
  // Leaving out the final type argument must not compile, so absence has to be spelled out by the
  // caller.
  static_assert(!std::is_constructible_v<WalletActivity, S, S, S, std::int64_t, S, S, S, S, double,
                                         std::optional<double>>);
  static_assert(std::is_constructible_v<WalletActivity, S, S, S, std::int64_t, S, S, S, S, double, std::nullopt_t,
                                        std::nullopt_t>);
  // Here the timestamp is the argument that cannot be left out, even though it may be empty.
  static_assert(!std::is_constructible_v<EventTrade, S, S, S, S, S, S, std::optional<double>, double>);
  static_assert(std::is_constructible_v<EventTrade, S, S, S, S, S, S, std::nullopt_t, double, std::nullopt_t>);
  static_assert(!std::is_default_constructible_v<MetaMarket>);
  static_assert(!std::is_constructible_v<Outcome, S>);

  // The figures agree with each other: 10 at 0.4 cost 4, at 0.5 they are worth 5, a gain of 1 or
  // 25 percent. The constructor stores them as given and computes nothing.
  Position p("0xw", 10, 0.4, 4, 5, 1, 25, 0.5, "T", "s", "7", "e", "Yes", OS{});
  EXPECT_FALSE(p.token_id);
  EXPECT_FALSE(p.condition_id);
  EXPECT_FALSE(p.redeemable);
  EXPECT_FALSE(p.mergeable);
  EXPECT_FALSE(p.end_date);
  EXPECT_EQ(p.outcome, "Yes");
  EXPECT_EQ(p.cur_price, 0.5);

  WalletActivity a("0xw", "n", "0xh", 17, "s", "T", "Yes", "BUY", 3.5, std::nullopt, std::nullopt);
  EXPECT_FALSE(a.price);
  EXPECT_FALSE(a.type);
  EventTrade t("0xw", "n", "SELL", "s", "T", "No", 0.3, 12, std::nullopt);
  EXPECT_EQ(t.price, 0.3);
  EXPECT_FALSE(t.timestamp);
}

TEST(ChainConstants, ScalesAndAddresses) {
  // The constants are divisors, not digit counts: 2500000 raw units divided by 1000000 give 2.5.
  EXPECT_EQ(2500000.0 / USDC_DECIMALS, 2.5);
  EXPECT_EQ(2500000.0 / PUSD_DECIMALS, 2.5);
  namespace eth = quillmoor::platform::eth;
  for (const char* a : {CTF_ADDRESS, PUSD_ADDRESS}) {
    EXPECT_TRUE(eth::is_checksum_address(a)) << a;
    // Lower-casing discards the checksum carried by the letter case, so rebuilding it must
    // reproduce the constant exactly.
    EXPECT_EQ(eth::to_checksum_address(quillmoor::platform::value::to_lower(a)), a);
  }
  ASSERT_EQ(std::size(PUSD_RPC_ENDPOINTS), 2u);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means that
  // the text begins with the scheme.
  for (const char* url : PUSD_RPC_ENDPOINTS) EXPECT_EQ(std::string(url).rfind("https://", 0), 0u) << url;
}

}  // namespace
