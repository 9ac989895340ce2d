// Market and event objects into records; the breaking-news and recent-listing
// tests.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "platform/clock.hpp"
#include "platform/value/json.hpp"

using namespace quillmoor::app;
using quillmoor::platform::value::parse_json;

namespace {

using Texts = std::vector<std::string>;
using R = RazezozideExecutor;

MetaMarket parse(const char* json) { return R::_parse_meta_market(parse_json(json)); }

// A market object whose parent event is `event_json`.
MetaMarket with_event(const std::string& event_json, const std::string& market_extra = "") {
  std::string text = "{\"slug\": \"m\"" + market_extra + ", \"events\": [" + event_json + "]}";
  return R::_parse_meta_market(parse_json(text));
}

TEST(ParseMarket, EmptyObject) {
  auto m = parse("{}");
  EXPECT_EQ(m.slug, "");
  EXPECT_EQ(m.question, "");
  EXPECT_EQ(m.description, "");
  EXPECT_TRUE(m.outcomes.empty() && m.clob_token_ids.empty() && m.outcome_prices.empty());
  EXPECT_EQ(m.tags, Texts{});
  EXPECT_EQ(m.tag_ids, Texts{});
  EXPECT_FALSE(m.neg_risk);
  EXPECT_FALSE(m.event);
  EXPECT_FALSE(m.condition_id || m.best_bid || m.best_ask || m.last_trade_price || m.end_date || m.start_date ||
               m.created_at || m.volume || m.liquidity || m.price_change_pct_24h || m.one_hour_price_change ||
               m.one_week_price_change || m.one_month_price_change || m.one_year_price_change || m.spread ||
               m.order_min_size || m.order_price_min_tick_size || m.sports_market_type || m.competitive ||
               m.market_metadata || m.resolved || m.closed || m.accepting_orders || m.active ||
               m.uma_resolution_status || m.resolved_by || m.uma_end_date);
}

TEST(ParseMarket, FullObject) {
  auto m = parse(R"({
    "slug": "will-it-rain", "question": "Will it rain?", "conditionId": "0xabc",
    "outcomes": "[\"Yes\", \"No\"]", "clobTokenIds": ["111", 222], "outcomePrices": "[\"0.40\", \"0.60\"]",
    "negRisk": true, "bestBid": "0.45", "bestAsk": 0.47, "lastTradePrice": 0.46,
    "endDate": "2030-01-01T00:00:00Z", "startDate": "2024-01-01", "createdAt": "2024-01-01T00:00:00Z",
    "volume": "1000.5", "liquidity": 300, "tags": [{"label": "Weather", "id": 9}],
    "oneHourPriceChange": 0.05, "oneWeekPriceChange": "-0.2", "oneMonthPriceChange": 1, "oneYearPriceChange": 3,
    "spread": 0.02, "orderMinSize": 5, "orderPriceMinTickSize": "0.01", "sportsMarketType": " moneyline ",
    "competitive": 0.9, "marketMetadata": {"k": [1]}, "resolved": false, "closed": "false",
    "acceptingOrders": true, "active": 0, "umaResolutionStatus": " Resolved ", "resolvedBy": " 0xr ",
    "umaEndDate": " 2030-01-02 ", "description": "Rules."
  })");
  EXPECT_EQ(m.slug, "will-it-rain");
  EXPECT_EQ(m.question, "Will it rain?");
  EXPECT_EQ(m.condition_id, "0xabc");
  EXPECT_EQ(m.outcomes, (Texts{"Yes", "No"}));
  EXPECT_EQ(m.clob_token_ids, (Texts{"111", "222"}));
  EXPECT_EQ(m.outcome_prices, (Texts{"0.40", "0.60"}));
  EXPECT_TRUE(m.neg_risk);
  EXPECT_EQ(m.best_bid, 0.45);
  EXPECT_EQ(m.best_ask, 0.47);
  EXPECT_EQ(m.last_trade_price, 0.46);
  EXPECT_EQ(m.end_date, "2030-01-01T00:00:00Z");
  EXPECT_EQ(m.start_date, "2024-01-01");
  EXPECT_EQ(m.created_at, 1704067200);
  EXPECT_EQ(m.volume, 1000.5);
  EXPECT_EQ(m.liquidity, 300.0);
  EXPECT_EQ(m.tags, Texts{"Weather"});
  EXPECT_EQ(m.tag_ids, Texts{"9"});
  EXPECT_FALSE(m.price_change_pct_24h);
  EXPECT_EQ(m.one_hour_price_change, 0.05);  // only the 24-hour change becomes a percentage
  EXPECT_EQ(m.one_week_price_change, -0.2);
  EXPECT_EQ(m.one_month_price_change, 1.0);
  EXPECT_EQ(m.one_year_price_change, 3.0);
  EXPECT_EQ(m.spread, 0.02);
  EXPECT_EQ(m.order_min_size, 5.0);
  EXPECT_EQ(m.order_price_min_tick_size, 0.01);
  EXPECT_EQ(m.sports_market_type, "moneyline");
  EXPECT_EQ(m.competitive, 0.9);
  EXPECT_EQ(m.market_metadata, parse_json(R"({"k": [1]})"));
  EXPECT_EQ(m.resolved, false);
  EXPECT_EQ(m.closed, true);  // the word false is a set text
  EXPECT_EQ(m.accepting_orders, true);
  EXPECT_EQ(m.active, false);
  EXPECT_EQ(m.uma_resolution_status, "resolved");
  EXPECT_EQ(m.resolved_by, "0xr");
  EXPECT_EQ(m.uma_end_date, " 2030-01-02 ");  // not trimmed
  EXPECT_EQ(m.description, "Rules.");
  EXPECT_FALSE(m.event);
}

TEST(ParseMarket, ThreeKindsOfOptionalField) {
  // Empty values give absent for the text fields, absent only for null for
  // the flags and the resolution status, and the conversion's own rule for
  // numbers.
  auto m = parse(R"({"conditionId": "", "endDate": false, "startDate": 0, "sportsMarketType": 0,
                     "resolvedBy": "   ", "umaEndDate": "", "resolved": null, "closed": false,
                     "umaResolutionStatus": "", "negRisk": null, "spread": 0, "volume": "",
                     "marketMetadata": [1], "question": 0, "description": false})");
  EXPECT_FALSE(m.condition_id);
  EXPECT_FALSE(m.end_date);
  EXPECT_FALSE(m.start_date);
  EXPECT_FALSE(m.sports_market_type);
  EXPECT_FALSE(m.resolved_by);
  EXPECT_FALSE(m.uma_end_date);
  EXPECT_FALSE(m.resolved);
  EXPECT_EQ(m.closed, false);
  EXPECT_EQ(m.uma_resolution_status, "");
  EXPECT_FALSE(m.neg_risk);
  EXPECT_EQ(m.spread, 0.0);
  EXPECT_FALSE(m.volume);
  EXPECT_FALSE(m.market_metadata);
  EXPECT_EQ(m.question, "");
  EXPECT_EQ(m.description, "");
}

TEST(ParseMarket, MetadataMapIsACopy) {
  Json item = parse_json(R"({"marketMetadata": {"a": 1}})");
  auto m = R::_parse_meta_market(item);
  (*m.market_metadata)["b"] = 2;
  EXPECT_EQ(item["marketMetadata"], parse_json(R"({"a": 1})"));
}

TEST(ParseMarket, PriceChangeOverFiveKeys) {
  struct Case {
    const char* json;
    std::optional<double> pct;
  } cases[] = {
      {R"({"priceChange24h": 0.05})", 5.0},
      {R"({"priceChange24h": 1})", 100.0},
      {R"({"priceChange24h": 2.5})", 2.5},
      {R"({"priceChange24h": "-0.5"})", -50.0},
      {R"({"priceChange24h": 0, "oneDayPriceChange": -0.1})", -10.0},
      {R"({"price_change_24h": 0.2, "oneDayPriceChange": 0.3})", 20.0},
      {R"({"one_day_price_change": 0.01, "priceChange": 0.9})", 1.0},
      {R"({"priceChange24h": 0})", std::nullopt},  // "priceChange" missing
      {R"({"priceChange": 0})", 0.0},
      {R"({"priceChange24h": "", "priceChange": 7})", 7.0},
  };
  for (auto& c : cases) EXPECT_EQ(parse(c.json).price_change_pct_24h, c.pct) << c.json;
}

TEST(ParseMarket, CreatedAtFallsBackToTheParentEvent) {
  EXPECT_EQ(parse(R"({"createdAt": "2024-01-01T00:00:00Z"})").created_at, 1704067200);
  EXPECT_EQ(parse(R"({"events": [{"createdAt": "2024-01-01T00:00:00Z", "startDate": "2025-01-01T00:00:00Z"}]})")
                .created_at,
            1704067200);
  EXPECT_EQ(parse(R"({"createdAt": "", "events": [{"startDate": "2024-01-01T00:00:00Z"}]})").created_at,
            1704067200);
  // The market's own start date is no fallback.
  auto m = parse(R"({"startDate": "2024-01-01T00:00:00Z"})");
  EXPECT_EQ(m.start_date, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(m.created_at);
  EXPECT_FALSE(parse(R"({"createdAt": "yesterday"})").created_at);
}

TEST(ParseMarket, Refusals) {
  for (const char* bad : {
           R"({"outcomes": ""})",
           R"({"outcomePrices": "{\"a\": 1}"})",
           R"({"clobTokenIds": 5})",
           R"({"bestBid": "abc"})",
           R"({"competitive": [1]})",
           R"({"events": {"id": 1}})",  // a set object cannot be indexed
           R"({"events": [null]})",     // the creation-time lookup needs an event object
           R"({"events": "abc"})",
           R"({"events": [{"id": 1, "openInterest": "lots"}]})",
           R"({"events": [{"id": 1, "tags": 5}]})",
           "[]",
       }) {
    EXPECT_ANY_THROW(parse(bad)) << bad;
  }
  // With a creation time of its own the market does not look into a
  // malformed first element.
  auto m = parse(R"({"createdAt": 5, "events": [null, {"id": 1}]})");
  EXPECT_FALSE(m.event);
  EXPECT_EQ(m.created_at, 5);
}

// With several bad list fields, the first in table order (outcomes, token
// ids, prices) is the one reported, for a market and for an event's child.
TEST(ParseMarket, FirstBadListInTableOrderIsReported) {
  const std::string outcomes_error = "Expected a list or JSON text, got a number";
  const std::string token_ids_error = "Expected a list or JSON text, got a bool";
  struct Case {
    std::string fields, error;
  } cases[] = {
      {R"("outcomes": 5, "clobTokenIds": true, "outcomePrices": "{}")", outcomes_error},
      {R"("outcomes": 5, "outcomePrices": "{}")", outcomes_error},
      {R"("clobTokenIds": true, "outcomePrices": "{}")", token_ids_error},
  };
  auto message = [](auto&& parse_it) {
    try {
      parse_it();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(parsed)");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(message([&] { R::_parse_meta_market(parse_json("{" + c.fields + "}")); }), c.error);
    EXPECT_EQ(message([&] {
                razezozide::detail::build_event_with_markets(parse_json(R"({"id": 1, "markets": [{)" + c.fields + "}]}"));
              }),
              c.error);
  }
}

TEST(ParseMarketEvent, OnlyTheFirstElementCounts) {
  for (const char* events : {R"([])", R"([{}, {"id": 1}])", R"(["x", {"id": 1}])", R"([7, {"id": 1}])"}) {
    auto m = parse((std::string(R"({"createdAt": 1, "events": )") + events + "}").c_str());
    EXPECT_FALSE(m.event) << events;
  }
  // Without events the market's own tags are still read.
  auto m = parse(R"({"tags": "[\"a\"]"})");
  EXPECT_FALSE(m.event);
  EXPECT_EQ(m.tags, Texts{"a"});
}

TEST(ParseMarketEvent, Fields) {
  auto m = with_event(R"({
      "id": "123", "title": "Rain", "slug": "rain", "description": "About rain.",
      "category": {"label": "Weather"}, "sport": {"label": "NBA"}, "eventDate": "  2024-05-01 ",
      "startTime": "   ", "openInterest": "12.5", "seriesSlug": " s ", "series": [{"title": "  Season  "}],
      "tags": [{"label": "A", "id": 1}, {"label": "", "id": 2}, "plain", {"id": 0}]})",
                      R"(, "tags": [{"label": "Own", "id": 40}])");
  ASSERT_TRUE(m.event);
  const Event& e = *m.event;
  EXPECT_EQ(e.id, Json("123"));  // a text of digits stays text
  EXPECT_EQ(e.title, "Rain");
  EXPECT_EQ(e.slug, "rain");
  EXPECT_EQ(e.description, "About rain.");
  EXPECT_EQ(e.context_description, "About rain.");
  EXPECT_EQ(e.context_requires_regen, false);
  EXPECT_FALSE(e.context_updated_at);
  EXPECT_EQ(e.category, "Weather");
  EXPECT_EQ(e.sport, "NBA");
  EXPECT_EQ(e.event_date, "2024-05-01");
  EXPECT_FALSE(e.start_time);
  EXPECT_EQ(e.open_interest, 12.5);
  EXPECT_EQ(e.series_slug, "s");
  EXPECT_EQ(e.series_title, "Season");
  EXPECT_EQ(e.tag_labels, Texts{"A"});
  EXPECT_EQ(e.tag_ids, (Texts{"1", "2", "plain"}));
  EXPECT_FALSE(e.markets);
  // The market keeps its own tags, whatever the event carries.
  EXPECT_EQ(m.tags, Texts{"Own"});
  EXPECT_EQ(m.tag_ids, Texts{"40"});

  auto n = with_event(R"({"id": 123, "category": "Weather", "series": [], "title": null})");
  EXPECT_EQ(n.event->id, Json(123));
  EXPECT_FALSE(n.event->category);
  EXPECT_FALSE(n.event->series_title);
  EXPECT_FALSE(n.event->title);
  EXPECT_EQ(n.event->context_description, "");  // never absent
  EXPECT_EQ(n.event->tag_labels, Texts{});
  EXPECT_EQ(n.event->tag_ids, Texts{});
}

TEST(ParseMarketEvent, SeriesTitle) {
  struct Case {
    const char* series;
    std::optional<std::string> title;
  } cases[] = {
      {"[]", std::nullopt},          {"[{}]", ""},
      {"[{\"title\": \"  \"}]", ""}, {"[\"x\"]", std::nullopt},
      {"{\"title\": \"x\"}", std::nullopt}, {"[{\"title\": 7}, {\"title\": \"y\"}]", "7"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(with_event(std::string(R"({"id": 1, "series": )") + c.series + "}").event->series_title, c.title)
        << c.series;
  }
}

TEST(ParseMarketEvent, ContextText) {
  struct Case {
    const char* event;
    const char* market_extra;
    std::string context;
  } cases[] = {
      // Empty values are passed over.
      {R"({"id": 1, "eventMetadata": {"context_description": ""}, "contextDescription": "Event ctx"})", "",
       "Event ctx"},
      {R"({"id": 1, "eventMetadata": {"contextDescription": "Meta"}, "contextDescription": "Event ctx"})", "",
       "Meta"},
      // The market's metadata comes after the event's metadata, before the event's own keys.
      {R"({"id": 1, "contextDescription": "Event ctx"})",
       R"(, "eventMetadata": {"contextDescription": "Market meta"})", "Market meta"},
      {R"({"id": 1, "context_description": "snake", "contextDescription": "camel"})", "", "camel"},
      {R"({"id": 1, "context_description": "snake", "description": "desc"})", "", "snake"},
      {R"({"id": 1, "description": "desc"})", "", "desc"},
      {R"({"id": 1, "eventMetadata": "not a map", "description": 0})", "", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(with_event(c.event, c.market_extra).event->context_description, c.context) << c.event;
  }
}

TEST(ParseMarketEvent, RegenerationFlagAndUpdateTime) {
  struct Case {
    const char* event_meta;
    const char* market_meta;
    bool regen;
    std::optional<std::string> updated;
  } cases[] = {
      {"{}", R"({"context_requires_regen": true, "context_updated_at": "t1"})", true, "t1"},
      {R"({"context_requires_regen": false})", R"({"context_requires_regen": true})", false, std::nullopt},
      {R"({"context_requires_regen": null})", R"({"context_requires_regen": true})", false, std::nullopt},
      {R"({"context_updated_at": null})", R"({"context_updated_at": "t2"})", false, "t2"},
      {R"({"context_updated_at": ""})", R"({"context_updated_at": "t2"})", false, ""},
      {R"({"context_updated_at": 0, "context_requires_regen": 1})", "{}", true, "0"},
  };
  for (auto& c : cases) {
    auto m = with_event(std::string(R"({"id": 1, "eventMetadata": )") + c.event_meta + "}",
                        std::string(R"(, "eventMetadata": )") + c.market_meta);
    EXPECT_EQ(m.event->context_requires_regen, c.regen) << c.event_meta << c.market_meta;
    EXPECT_EQ(m.event->context_updated_at, c.updated) << c.event_meta << c.market_meta;
  }
}

// The event of the event-details lookup, with its child markets.
TEST(EventWithMarkets, ChildMarkets) {
  auto ev = razezozide::detail::build_event_with_markets(parse_json(R"({
      "id": 77, "slug": "ev", "startDate": "2024-02-02", "startTime": "09:00",
      "eventMetadata": {"context_requires_regen": true},
      "markets": [
        {"slug": "a", "question": "A?", "conditionId": "0x1", "outcomes": "[\"Yes\",\"No\"]",
         "clobTokenIds": ["1", "2"], "outcomePrices": "[\"0.5\",\"0.5\"]", "negRisk": true, "active": false,
         "closed": null, "acceptingOrders": true, "description": "d", "endDate": "2025-01-01",
         "startDate": "2024-01-01", "bestBid": 0.4, "tags": [{"label": "x"}]},
        "not a market",
        {"outcomes": [], "clobTokenIds": null}
      ]})"));
  EXPECT_EQ(ev->context_requires_regen, true);
  ASSERT_TRUE(ev->markets);
  ASSERT_EQ(ev->markets->size(), 2u);
  const MetaMarket& a = (*ev->markets)[0];
  const MetaMarket& b = (*ev->markets)[1];
  EXPECT_EQ(a.event.get(), ev.get());
  EXPECT_EQ(b.event.get(), ev.get());
  EXPECT_EQ(a.event->markets->size(), 2u);

  EXPECT_EQ(a.slug, "a");
  EXPECT_EQ(a.question, "A?");
  EXPECT_EQ(a.condition_id, "0x1");
  EXPECT_EQ(a.outcomes, (Texts{"Yes", "No"}));
  EXPECT_EQ(a.clob_token_ids, (Texts{"1", "2"}));
  EXPECT_EQ(a.outcome_prices, (Texts{"0.5", "0.5"}));
  EXPECT_TRUE(a.neg_risk);
  EXPECT_EQ(a.active, false);
  EXPECT_FALSE(a.closed);
  EXPECT_EQ(a.accepting_orders, true);
  EXPECT_EQ(a.description, "d");
  EXPECT_EQ(a.end_date, "2025-01-01");
  EXPECT_EQ(a.start_date, "2024-01-01");  // its own start date
  EXPECT_FALSE(a.best_bid);              // children carry a reduced set of fields
  EXPECT_FALSE(a.tags);

  EXPECT_EQ(b.slug, "");
  EXPECT_EQ(b.question, "");
  EXPECT_FALSE(b.condition_id);
  EXPECT_FALSE(b.neg_risk);
  EXPECT_FALSE(b.active);
  EXPECT_EQ(b.description, "");
  EXPECT_EQ(b.start_date, "2024-02-02");  // the event object's "startDate", not its "startTime"

  auto bare = razezozide::detail::build_event_with_markets(parse_json(R"({"id": 1, "markets": [{}]})"));
  EXPECT_FALSE((*bare->markets)[0].start_date);
  for (const char* markets : {"null", "[]", "\"abc\"", "{\"a\": {}}"}) {
    auto none = razezozide::detail::build_event_with_markets(parse_json(std::string(R"({"id": 1, "markets": )") + markets + "}"));
    ASSERT_TRUE(none->markets) << markets;
    EXPECT_TRUE(none->markets->empty()) << markets;
  }
  EXPECT_ANY_THROW(razezozide::detail::build_event_with_markets(parse_json(R"({"id": 1, "markets": 5})")));
  EXPECT_ANY_THROW(razezozide::detail::build_event_with_markets(parse_json(R"({"id": 1, "markets": [{"outcomes": ""}]})")));
}

MetaMarket headline(std::string question, std::optional<std::string> title, std::optional<std::string> slug) {
  MetaMarket m(slug.value_or("m"), std::move(question), {}, {}, {}, false);
  if (title || slug) {
    Event e;
    e.title = std::move(title);
    e.slug = std::move(slug);
    m.event = std::move(e);
  }
  return m;
}

TEST(MarketIsBreaking, TagsThenText) {
  struct Case {
    MetaMarket market;
    Texts tags;
    bool breaking;
  } cases[] = {
      {headline("Will the ceasefire hold?", std::nullopt, std::nullopt), {}, true},
      {headline("Will it rain tomorrow?", std::nullopt, std::nullopt), {}, false},
      // The tag test is case-sensitive; the text test lower-cases.
      {headline("Will it rain?", "Weather", "rain"), {"Breaking News"}, false},
      {headline("Will it rain?", "Weather", "rain"), {"politics", "breaking-news"}, true},
      {headline("Will it rain?", "Weather", "rain"), {"nonbreaking"}, true},
      {headline("Earthquake Hits Coast", "World News", "earthquake-watch"), {}, true},
      {headline("Who wins?", "Election", "earthquake-watch"), {}, true},  // the slug counts
      {headline("Who wins?", "Election", "live-update"), {}, false},     // "live update" needs its space
      {headline("Who wins?", "Live Update: vote", "e"), {}, true},
      {headline("Was it just", "In time", "e"), {}, true},  // across the joining space
      {headline("Counterattack planned?", std::nullopt, std::nullopt), {}, true},
      {headline("URGENT: rates", std::nullopt, std::nullopt), {}, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(R::_market_is_breaking(c.market, c.tags), c.breaking) << c.market.question;
  }
}

class FixedClock final : public quillmoor::platform::Clock {
 public:
  explicit FixedClock(double t) : t_(t) {}
  double time() const override { return t_; }
  double monotonic() const override { return t_; }

 private:
  double t_;
};

TEST(IsRecentListing, BoundsAndFutureTimes) {
  FixedClock clock(1'700'000'000.7);  // whole seconds: 1'700'000'000
  quillmoor::platform::set_clock(&clock);
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::optional<std::int64_t> created_at;
    std::int64_t hours;
    bool recent;
  } cases[] = {
      {std::nullopt, 24, false},   {now - 2 * 3600, 2, true},  {now - 2 * 3600 - 1, 2, false},
      {now + 500, 0, true},        {now, 0, true},             {now - 1, 0, false},
      {now + 500, -1, false},      {now - 100, 1, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(R::_is_recent_listing(c.created_at, c.hours), c.recent)
        << (c.created_at ? *c.created_at - now : 0) << " / " << c.hours;
  }
  quillmoor::platform::set_clock(nullptr);
}

}  // namespace
