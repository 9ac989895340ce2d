// The whale strategy's entry gates: each gate with its boundary, reason and
// what it leaves behind, the outcome mapping, end-date spellings, the
// open-interest answers and their cache, side flips, the pipeline's refusal
// against its value error, and the record of an accepted copy. Market records
// come from a fake metadata peer, open interest from a fake wallet-data peer.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/service/service.hpp"
#include "app/strategies/whale_trading_test_util.hpp"
#include "app/utils/utils.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace whale_testing;
namespace value = platform::value;

constexpr double ENTRY_NOW = 1'700'000'000.0;  // the manual clock's start

// "YYYY-MM-DDTHH:MM:SS" + zone, `hours` after ENTRY_NOW.
std::string ends_in(double hours, const char* zone = "Z") {
  // The zone is appended as text and nothing is converted, so "Z", "+00:00" and "" all spell the
  // same UTC instant. The format keeps whole seconds: 720.01 hours is 36 seconds past 720 and
  // survives it, while a step under one second would be lost.
  return value::strftime_utc(value::instant_from_seconds(ENTRY_NOW + hours * 3600.0), "%Y-%m-%dT%H:%M:%S") + zone;
}

// A market that passes the gates under the fixture's config: active, not closed, ending in 48
// hours, inside the 24 to 720 hour window. The outcome, token and price lists are JSON text inside
// strings, not arrays, and liquidity is a number written as text.
Json market_json(const std::string& slug, const std::string& condition) {
  return Json{{"slug", slug},
              {"question", "Will it rain?"},
              {"outcomes", R"(["Yes","No"])"},
              {"clobTokenIds", R"(["t-yes","t-no"])"},
              {"outcomePrices", R"(["0.5","0.5"])"},
              {"active", true},
              {"closed", false},
              {"endDate", ends_in(48)},
              {"liquidity", "20000"},
              {"conditionId", condition}};
}

// A trade that passes the gates, stamped 10 seconds before ENTRY_NOW. The strategy takes `size`
// itself as the notional: 5000 at price 0.5 is later expected as $5,000, not $2,500. Changing the
// price therefore leaves the notional gate alone.
Json trade_json(const std::string& slug, const std::string& hash) {
  return Json{{"proxyWallet", WHALE_B}, {"name", "Whale"}, {"slug", slug},          {"title", "Will it rain?"},
              {"outcome", "Yes"},       {"size", 5000},    {"price", 0.5},          {"timestamp", 1'699'999'990},
              {"transactionHash", hash}, {"conditionId", "0xc-" + slug}};
}

// Hands single trades straight to the strategy's trade processing and reads the result from three
// places: the decisions and alerts the fake service recorded, the strategy's own sets and maps,
// and the request logs of the two peers.
class WhaleEntry : public WhaleTest {
 protected:
  void SetUp() override {
    WhaleTest::SetUp();
    use_peers();
    make();
  }
  // Limits that the table rows are written against. The 5 minute cooldown is 300 seconds, and the
  // minimum liquidity of 0 lets a market through unless a row raises it. The order size of 5
  // dollars is what a copy spends, whatever the whale's notional was.
  Json config = Json{{"whale_cooldown_minutes", 5.0},         {"whale_min_notional_usd", 1000.0},
                     {"whale_max_concurrent_positions", 3},   {"whale_max_position_price", 0.9},
                     {"whale_min_resolution_hours", 24.0},    {"whale_max_resolution_hours", 720.0},
                     {"whale_min_liquidity_usd", 0.0},        {"whale_min_open_interest", 50000.0},
                     {"whale_order_usd_size", 5.0}};
  // Passes `config` as it stands at the call, so a test may change it between trades. An exception
  // from the processing reaches the caller, which the test of non-finite numbers relies on.
  void process(const Json& trade) { run(whale->_process_trade(trade, config)); }
  // A fresh strategy and the trade of `slug`, its market record and open
  // interest served, each as `arrange` changes them.
  Json fresh_trade(const std::string& slug, const std::function<void(Json& trade, Json& market)>& arrange,
                   const FakeResponse& oi) {
    // Must come before `arrange`: some rows write seen hashes, cooldowns or occupied markets into
    // `whale`, and those have to land in the strategy that will process the trade.
    make();
    service->decisions.clear();
    service->processed.clear();
    // One row raises this to 100 inside its `arrange`. Without the reset, the next row, null
    // liquidity against the minimum 0, would be refused. The reset also has to precede `arrange`,
    // or it would undo the raise.
    config["whale_min_liquidity_usd"] = 0.0;
    Json trade = trade_json(slug, "0xh" + slug);
    Json market = market_json(slug, "0xc-" + slug);
    // Runs before the market is served, because the peer must hand out the record as the row
    // changed it.
    arrange(trade, market);
    serve_market(slug, market);
    data.route("GET", "/oi", QueryParams{{"market", "0xc-" + slug}}, oi);
    return trade;
  }
  // Counts over the whole life of the peer within the test, so a later expectation includes the
  // requests of earlier steps. The path must match exactly.
  std::size_t requests_to(const std::string& host_path, const FakeHttpServer& peer) const {
    std::size_t n = 0;
    for (const auto& r : peer.requests()) n += r.path == host_path;
    return n;
  }
  // The gate of each recorded decision in the order recorded, with "" standing for a decision that
  // names none.
  Texts gates() const {
    Texts out;
    for (const Json& d : service->decisions) out.push_back(d.value("gate", ""));
    return out;
  }
};

// Rows change one thing in a trade and market that would otherwise be accepted, so the expected
// gate can be put down to that change. Several rows come in pairs, one value exactly on the limit
// and one just past it.
TEST_F(WhaleEntry, EachGateStopsAtItsBoundaryWithItsReason) {
  // `gate` and `pipeline` together tell three endings apart: a gate name is a recorded skip, ""
  // with `pipeline` true is an accepted copy, and "" with `pipeline` false is a trade dropped
  // without any decision, such as an empty slug or an unreadable end date.
  struct Case {
    const char* name;
    // Besides editing the trade and the market, a row that captures `this` can seed the strategy's
    // state or change the config.
    std::function<void(Json& trade, Json& market)> arrange;
    std::string gate;  // "" : no skip entry
    std::string reason;
    bool pipeline;  // reached process_alert (and accepted)
    // Left out, the row is served an open interest of 75,000, above the minimum of 50,000.
    std::optional<FakeResponse> oi = std::nullopt;
  };
  auto nothing = [](Json&, Json&) {};
  // The limits themselves are allowed. A copy 100 seconds ago leaves 300 - 100 = 200 seconds of
  // cooldown, one 300 seconds ago leaves none. Reasons show rounded figures while the gates
  // compare the exact ones: 0.9001 is refused though it prints as $0.900, the cap itself, and
  // 720.01 hours prints as 720.0h. A past end date is reported as 0.0 hours, not as a negative
  // number.
  const Case cases[] = {
      {"passes every gate", nothing, "", "", true},
      {"seen hash", [this](Json& t, Json&) { whale->_seen_tx_hashes.insert(t["transactionHash"].get<std::string>()); }, "", "", false},
      {"empty slug", [](Json& t, Json&) { t["slug"] = ""; }, "", "", false},
      {"copied 100 s ago",
       [this](Json& t, Json&) { whale->_market_cooldowns[t["slug"].get<std::string>()] = ENTRY_NOW - 100; },
       "cooldown", "Market is still in whale cooldown for another 200s.", false},
      {"copied exactly the cooldown ago", [this](Json& t, Json&) { whale->_market_cooldowns[t["slug"].get<std::string>()] = ENTRY_NOW - 300; },
       "", "", true},
      {"size 0", [](Json& t, Json&) { t["size"] = 0; }, "", "", false},
      {"no price", [](Json& t, Json&) { t.erase("price"); }, "", "", false},
      {"below the minimum notional", [](Json& t, Json&) { t["size"] = "999.4"; }, "min_notional",
       "Whale trade notional $999 is below minimum $1,000.", false},
      {"exactly the minimum notional", [](Json& t, Json&) { t["size"] = 1000; }, "", "", true},
      {"open count at the maximum", [this](Json&, Json&) { whale->_last_open_whale_positions = 3; }, "max_positions",
       "Skipped because whale max concurrent positions (3) is already reached.", false},
      {"price at the cap", [](Json& t, Json&) { t["price"] = 0.9; }, "", "", true},
      {"price above the cap", [](Json& t, Json&) { t["price"] = 0.9001; }, "price_cap",
       "Whale price $0.900 is above allowed max $0.900.", false},
      {"active missing", [](Json&, Json& m) { m.erase("active"); }, "market_inactive", "Market is not active.", false},
      {"closed", [](Json&, Json& m) { m["closed"] = true; }, "market_inactive", "Market is not active.", false},
      {"resolved", [](Json&, Json& m) { m["resolved"] = true; }, "market_inactive", "Market is not active.", false},
      {"ends in 10 h", [](Json&, Json& m) { m["endDate"] = ends_in(10); }, "resolution_window",
       "Resolution 10.0h is outside allowed window [24.0h, 720.0h].", false},
      {"ended in the past", [](Json&, Json& m) { m["endDate"] = ends_in(-5); }, "resolution_window",
       "Resolution 0.0h is outside allowed window [24.0h, 720.0h].", false},
      {"ends at the lower bound, +00:00", [](Json&, Json& m) { m["endDate"] = ends_in(24, "+00:00"); }, "", "", true},
      {"ends at the upper bound, naive UTC", [](Json&, Json& m) { m["endDate"] = ends_in(720, ""); }, "", "", true},
      {"ends past the upper bound", [](Json&, Json& m) { m["endDate"] = ends_in(720.01); }, "resolution_window",
       "Resolution 720.0h is outside allowed window [24.0h, 720.0h].", false},
      {"no end date", [](Json&, Json& m) { m.erase("endDate"); }, "", "", true},
      {"unreadable end date", [](Json&, Json& m) { m["endDate"] = "soon"; }, "", "", false},
      {"null liquidity against a minimum of 100",
       [this](Json&, Json& m) {
         // Null liquidity counts as 0: refused here against 100, accepted in the next row against
         // 0.
         m["liquidity"] = nullptr;
         config["whale_min_liquidity_usd"] = 100.0;
       },
       "liquidity", "Market liquidity $0 is below minimum $100.", false},
      {"null liquidity against the minimum 0", [](Json&, Json& m) { m["liquidity"] = nullptr; }, "", "", true},
      {"open interest of an empty array", nothing, "open_interest",
       "Market open interest $0 is below minimum $50,000.", false, FakeResponse::json("[]")},
      {"openInterest null wins over value", nothing, "open_interest",
       "Market open interest $0 is below minimum $50,000.", false,
       FakeResponse::json(R"({"openInterest": null, "value": 80000})")},
      {"an object's value", nothing, "", "", true, FakeResponse::json(R"({"value": 80000})")},
      {"open interest just below", nothing, "open_interest",
       "Market open interest $49,999 is below minimum $50,000.", false, FakeResponse::json(R"([{"value": 49999.4}])")},
      {"open interest at the minimum", nothing, "", "", true, FakeResponse::json(R"([{"value": "50000"}])")},
      {"status 500", nothing, "open_interest_error", "Open interest check failed.", false,
       FakeResponse::json("{}", 500)},
      {"first element no object", nothing, "open_interest_error", "Open interest check failed.", false,
       FakeResponse::json("[5]")},
      {"value no number", nothing, "open_interest_error", "Open interest check failed.", false,
       FakeResponse::json(R"([{"value": "lots"}])")},
      {"no condition anywhere: no lookup",
       [](Json& t, Json& m) {
         // Both records have to lose the condition, since the market's is used when the trade has
         // none. The served empty array would read as $0 and be refused, so acceptance shows that
         // open interest was not asked for.
         t.erase("conditionId");
         m.erase("conditionId");
       },
       "", "", true, FakeResponse::json("[]")},
      {"occupied without side flips", [this](Json& t, Json&) { whale->_active_whale_markets.insert(t["slug"].get<std::string>()); }, "",
       "", false},
  };
  // Numbers the slugs m1, m2 and so on. Market records and open-interest routes are keyed by slug,
  // so a row does not meet the answers set up for an earlier one.
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "m" + std::to_string(++row);
    process(fresh_trade(slug, c.arrange, c.oi ? *c.oi : FakeResponse::json(R"([{"value": 75000}])")));

    if (c.gate.empty()) {
      // Holds for accepted copies and for silent drops alike; the pipeline count below separates
      // the two.
      EXPECT_TRUE(service->decisions.empty());
    } else {
      ASSERT_EQ(service->decisions.size(), 1u);
      EXPECT_EQ(service->decisions[0]["gate"], c.gate);
      EXPECT_EQ(service->decisions[0]["reason"], c.reason);
      EXPECT_EQ(service->decisions[0]["market_slug"], slug);
      // Among the skips in this table, the cooldown is the one whose details carry no notional.
      EXPECT_EQ(service->decisions[0]["details"].contains("notional"), c.gate != "cooldown");
    }
    EXPECT_EQ(service->processed.size(), c.pipeline ? 1u : 0u);
    // A skipped trade keeps its hash out of the seen set, so the gates can judge it again when it
    // is next listed. The "seen hash" row put its hash there itself and is picked out by its name,
    // so renaming that row breaks this check.
    EXPECT_EQ(whale->_seen_tx_hashes.contains("0xh" + slug), c.pipeline || std::string(c.name) == "seen hash");
    EXPECT_EQ(whale->_whale_positions.contains("whale:" + slug), c.pipeline);
  }
}

// A number from the feed, the market record or the open-interest answer that
// is not finite never reaches an alert or the tracker.
TEST_F(WhaleEntry, NumbersThatAreNotFiniteAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Json& trade, Json& market)> arrange;
    const char* oi;    // the open-interest body
    std::string gate;  // "" : the trade's processing fails instead
  };
  auto nothing = [](Json&, Json&) {};
  // Plain comparisons would not catch these: NaN is neither below nor above a limit, and infinite
  // liquidity satisfies any minimum. 1e999 is a valid JSON number but lies beyond the largest
  // double, about 1.8e308. Bad numbers in the trade or the market make the processing throw,
  // whereas a bad open interest becomes a recorded skip.
  const Case cases[] = {
      {"trade timestamp Infinity", [](Json& t, Json&) { t["timestamp"] = std::numeric_limits<double>::infinity(); },
       R"([{"value": 75000}])", ""},
      {"trade price NaN", [](Json& t, Json&) { t["price"] = std::numeric_limits<double>::quiet_NaN(); },
       R"([{"value": 75000}])", ""},
      {"trade size as text inf", [](Json& t, Json&) { t["size"] = "inf"; }, R"([{"value": 75000}])", ""},
      {"market liquidity NaN", [](Json&, Json& m) { m["liquidity"] = "NaN"; }, R"([{"value": 75000}])", ""},
      {"market liquidity infinite against the minimum 0", [](Json&, Json& m) { m["liquidity"] = "inf"; },
       R"([{"value": 75000}])", ""},
      {"open interest beyond the double range", nothing, R"([{"value": 1e999}])", "open_interest_error"},
      {"openInterest NaN", nothing, R"({"openInterest": NaN})", "open_interest_error"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "f" + std::to_string(++row);
    // Built outside the `try`, so that a failure while setting up the row is not mistaken for the
    // refusal under test.
    const Json trade = fresh_trade(slug, c.arrange, FakeResponse::json(c.oi));
    std::string failure;
    try {
      process(trade);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (c.gate.empty()) {
      // Looking for "finite" in the message rules out an exception with another cause. If nothing
      // was thrown, `failure` is still empty and the check fails as well.
      EXPECT_NE(failure.find("finite"), std::string::npos) << failure;
      EXPECT_TRUE(service->decisions.empty());
    } else {
      EXPECT_EQ(failure, "");
      ASSERT_EQ(service->decisions.size(), 1u);
      EXPECT_EQ(service->decisions[0]["gate"], c.gate);
    }
    EXPECT_TRUE(service->processed.empty());
    EXPECT_FALSE(whale->_seen_tx_hashes.contains("0xh" + slug));
    EXPECT_FALSE(whale->_whale_positions.contains("whale:" + slug));
    // A non-finite answer that got into the cache would be used again for later trades of the same
    // condition.
    EXPECT_FALSE(whale->_open_interest_cache.contains("0xc-" + slug));
  }
}

// The side is NO for "Down" and for "no" in either case shown, and YES otherwise. The text is not
// trimmed, so " No" with its leading space becomes YES. The outcome name keeps the feed's
// spelling, and a trade without an outcome gets "Yes".
TEST_F(WhaleEntry, OutcomeMappingAndTheBuyAlert) {
  struct Case {
    Json outcome;  // null: absent
    const char* side;
    const char* name;
  };
  const Case cases[] = {
      {"Down", "NO", "Down"}, {"no", "NO", "no"}, {" No", "YES", " No"}, {"Up", "YES", "Up"}, {nullptr, "YES", "Yes"}};
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "o" + std::to_string(++row);
    // Rows here end in accepted copies, so a strategy kept from row to row would carry the earlier
    // positions along.
    make();
    service->processed.clear();
    Json trade = trade_json(slug, "0xh" + slug);
    if (c.outcome.is_null())
      trade.erase("outcome");
    else
      trade["outcome"] = c.outcome;
    serve_market(slug, market_json(slug, "0xc-" + slug));
    data.route("GET", "/oi", QueryParams{{"market", "0xc-" + slug}}, FakeResponse::json(R"([{"value": 75000}])"));
    process(trade);
    ASSERT_EQ(service->processed.size(), 1u);
    const QuillmoorAlert& alert = service->processed[0];
    EXPECT_EQ(alert.outcome.value(), c.side);
    EXPECT_EQ(alert.outcome_name, c.name);
    EXPECT_EQ(alert.source, "whale-trading");
    EXPECT_EQ(alert.source_id, "0xh" + slug);
    EXPECT_EQ(alert.question, "Will it rain?");
    // The alert spends the configured order size; the whale's 5,000 travels only in the metadata.
    EXPECT_EQ(alert.usd_size, 5.0);
    // Comparing the dumped text also tells 5000.0 from 5000, so the integer size of the trade must
    // have become a floating-point notional.
    EXPECT_EQ(alert.metadata.dump(), (Json{{"wallet", WHALE_B}, {"notional", 5000.0}, {"price", 0.5}}).dump());
  }
}

TEST_F(WhaleEntry, AcceptedCopyIsRecordedAndAHashlessOneMarksOnlyItsOwnListing) {
  serve_market("rain", market_json("rain", "0xc1"));
  data.route("GET", "/oi", QueryParams{{"market", "0xc1"}}, FakeResponse::json(R"([{"value": 75000}])"));
  // Stripped of hash, condition and title, the trade makes the strategy fall back three times: to
  // an id built from the trade's fields, to the market's condition 0xc1, under which the open
  // interest is served, and to the trade's own `question`.
  Json trade = trade_json("rain", "");
  trade.erase("conditionId");
  trade.erase("title");
  trade["question"] = "Rain in May?";
  const Json own = WhaleTradingStrategy::_recent_trade_entry(trade);
  // All three listings share the empty hash, so a match on the hash would mark them all as copied.
  // The two variants differ from the real one in wallet or timestamp alone, and the real one sits
  // in the middle so that neither the first nor the last can be picked by position.
  Json other_wallet = own, other_time = own;
  other_wallet["proxyWallet"] = WHALE_A;
  other_time["timestamp"] = 1;
  whale->_recent_trades = Json::array({other_wallet, own, other_time});

  process(trade);
  ASSERT_EQ(service->processed.size(), 1u);
  const std::string own_id = "whale:rain:1699999990:" + std::string(WHALE_B) + ":";  // the trade names no asset
  EXPECT_EQ(service->processed[0].source_id, own_id);
  EXPECT_EQ(service->processed[0].question, "Rain in May?");
  // The recorded timestamp is the clock's time of the copy, not the trade's, which is 10 seconds
  // earlier. `token_id` stays null even though the market record lists token ids.
  const Json entry = entry_of("whale:rain");
  EXPECT_EQ(entry.dump(), (Json{{"title", "Rain in May?"},
                                {"question", "Rain in May?"},
                                {"market_slug", "rain"},
                                {"wallet", WHALE_B},
                                {"notional", 5000.0},
                                {"timestamp", ENTRY_NOW},
                                {"token_id", nullptr},
                                {"outcome", "YES"},
                                {"outcome_name", "Yes"},
                                {"condition_id", "0xc1"},
                                {"source", "whale-trading"},
                                {"source_origin", "whale-trading"},
                                {"bot_opened", true},
                                {"bot_opened_source", "whale-trading"}})
                               .dump());
  EXPECT_TRUE(whale->_active_whale_markets.contains("rain"));
  // The cooldown counts from the copy, so under this config the market opens again at ENTRY_NOW +
  // 300.
  EXPECT_EQ(whale->_market_cooldowns.at("rain"), ENTRY_NOW);
  EXPECT_EQ(whale->_seen_tx_hashes, (std::unordered_set<std::string>{own_id}));
  ASSERT_TRUE(whale->_last_whale_signal.is_object());
  EXPECT_EQ(whale->_last_whale_signal.dump(),
            (Json{{"market_slug", "rain"}, {"wallet", WHALE_B}, {"notional", 5000.0}, {"timestamp", ENTRY_NOW}}).dump());
  // From here the checks read the store instead of memory, since marking the listing and adding
  // the position must both have been saved.
  const Json stored = whale_store()->get_meta("whale_recent_trades");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["copied"], false);
  EXPECT_EQ(stored[1]["copied"], true);
  EXPECT_EQ(stored[2]["copied"], false);
  EXPECT_EQ(whale_store()->get_meta("whale_positions")["whale:rain"], entry);
  EXPECT_EQ(logs.messages(INFO), (Texts{"Whale copied: rain from " + safe_log_message(WHALE_B) +
                                        " ($5,000, Yes @ $0.50)"}));
}

// The position's origin has to be recoverable from what the strategy saved. The entry holds the
// mapped side, so a trade in "Down" is found through a position in NO and not through one in YES.
TEST_F(WhaleEntry, SourceRecoveryFindsTheCopiedEntryAgain) {
  serve_market("snow", market_json("snow", "0xc9"));
  data.route("GET", "/oi", QueryParams{{"market", "0xc-snow"}}, FakeResponse::json(R"([{"value": 75000}])"));
  Json trade = trade_json("snow", "0xs");
  trade["outcome"] = "Down";
  process(trade);
  ASSERT_TRUE(whale->_whale_positions.contains("whale:snow"));
  // The real service opens its runtime files (the model-health store) in the
  // user data folder: this test's own.
  platform::testing::EnvGuard env;
  env.set("QUILLMOOR_USER_DATA_DIR", (dir() / "userdata").string());
  env.set("QUILLMOOR_USE_USER_DATA_DIR", "1");
  // This service never meets the strategy object; the shared `store` is its one link to the copied
  // entry. The environment above must be set first, because construction opens the runtime files.
  AlertService real(settings, store);
  // The two positions differ in outcome alone, so the different answers below can come from
  // nothing else.
  const auto position = [](const char* outcome) {
    return Position("", 10, 0.5, 5, 5, 0, 0, 0.5, "", "snow", "", "", outcome, std::nullopt, std::nullopt);
  };
  EXPECT_EQ(real._find_source_in_strategy_state(position("NO")), "whale-trading");
  EXPECT_EQ(real._find_source_in_strategy_state(position("YES")), "");
}

// Two ways for the pipeline to turn a buy down. A refusal leaves the hash unseen and the trade may
// be tried again; a value error marks it seen, so the same trade is not processed a second time.
// Neither one records a position or starts a cooldown.
TEST_F(WhaleEntry, RefusalLeavesTheHashUnseenAValueErrorMarksIt) {
  struct Case {
    const char* name;
    std::optional<std::string> value_error;
  };
  const Case cases[] = {{"refused", std::nullopt}, {"value error", "bad alert"}};
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "r" + std::to_string(++row);
    make();
    service->buy_answer = ExecutionResult{.accepted = false, .reason = "Duplicate alert"};
    // Reset in both rows, since the service's answer to a buy is state that the next trade would
    // otherwise inherit.
    service->buy_value_error = c.value_error;
    serve_market(slug, market_json(slug, "0xc-" + slug));
    data.route("GET", "/oi", QueryParams{{"market", "0xc-" + slug}}, FakeResponse::json(R"([{"value": 75000}])"));
    process(trade_json(slug, "0xh" + slug));
    EXPECT_EQ(whale->_seen_tx_hashes.contains("0xh" + slug), c.value_error.has_value());
    EXPECT_FALSE(whale->_whale_positions.contains("whale:" + slug));
    EXPECT_FALSE(whale->_market_cooldowns.contains(slug));
  }
}

// The trade's condition 0xc-rain and the market's 0xc1 differ on purpose: open interest is served
// under the trade's, which takes precedence when both are present.
TEST_F(WhaleEntry, MarketAndOpenInterestAreLookedUpOncePerPoll) {
  serve_market("rain", market_json("rain", "0xc1"));
  data.route("GET", "/oi", QueryParams{{"market", "0xc-rain"}}, FakeResponse::json(R"([{"value": 10}])"));
  process(trade_json("rain", "0xa"));
  // Same strategy and same market, new hash: the skip must come again, but from the remembered
  // market record and open interest.
  process(trade_json("rain", "0xb"));
  EXPECT_EQ(gates(), (Texts{"open_interest", "open_interest"}));
  EXPECT_EQ(requests_to("/markets", meta), 1u);
  EXPECT_EQ(requests_to("/oi", data), 1u);

  // A failed lookup caches nothing: the next trade asks again.
  data.route("GET", "/oi", QueryParams{{"market", "0xc-snow"}}, FakeResponse::json("{}", 503));
  serve_market("snow", market_json("snow", "0xc2"));
  process(trade_json("snow", "0xc"));
  process(trade_json("snow", "0xd"));
  // One request for "rain" and two for "snow", whose 503 was not remembered.
  EXPECT_EQ(requests_to("/oi", data), 3u);
  EXPECT_EQ(gates().back(), "open_interest_error");
}

// A feed entry without a hash still needs a stable id, or the same trade could be copied again on
// the next poll. The id is built from slug, timestamp, wallet and asset; a real hash is used
// unchanged.
TEST_F(WhaleEntry, ATradeWithoutAHashKeepsOneIdOfItsOwn) {
  Json trade = trade_json("rain", "");
  trade["asset"] = "123";
  const std::string id = WhaleTradingStrategy::_trade_id(trade);
  EXPECT_EQ(id, "whale:rain:1699999990:" + std::string(WHALE_B) + ":123");
  clock.advance(3600);  // the id is the trade's, not the poll's
  EXPECT_EQ(WhaleTradingStrategy::_trade_id(trade), id);
  Json other_side = trade;
  other_side["asset"] = "456";
  EXPECT_NE(WhaleTradingStrategy::_trade_id(other_side), id);
  EXPECT_EQ(WhaleTradingStrategy::_trade_id(trade_json("rain", "0xh")), "0xh");

  // A slug long enough to take the id past what an alert may carry.
  Json long_slug = trade;
  // The plain form would exceed 200 characters, so a digest replaces it: "whale:" plus 64
  // lowercase hex digits, 70 characters in all. The asset still counts, as the changed id below
  // shows.
  long_slug["slug"] = std::string(200, 's');
  const std::string digest = WhaleTradingStrategy::_trade_id(long_slug);
  ASSERT_EQ(digest.size(), 6u + 64u);
  EXPECT_TRUE(digest.starts_with("whale:"));
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef", 6), std::string::npos) << digest;
  long_slug["asset"] = "456";
  EXPECT_NE(WhaleTradingStrategy::_trade_id(long_slug), digest);
}

// Starts with "rain" already held, so a trade on the opposite side has to replace a position and
// not merely open one.
class WhaleEntryFlip : public WhaleEntry {
 protected:
  void SetUp() override {
    WhaleEntry::SetUp();
    // With this off, a trade in an occupied market is dropped without a decision.
    config["whale_allow_side_flip"] = true;
    // WHALE_A held YES of "rain" since long ago; WHALE_B is the better wallet.
    track(tracked("rain", WHALE_A, "YES", "Yes", nullptr, "0xc1", 1000.0, ENTRY_NOW - 1000));
    // The held side stands both in the strategy's tracker and in the service's paper positions, so
    // there is something to close before the buy.
    service->paper_positions = {held("rain", "Yes", 10)};
    // Gives the challenger's standing. No such row is served here for WHALE_A.
    data.route("GET", "/v1/leaderboard",
               QueryParams{{"category", "OVERALL"}, {"timePeriod", "ALL"}, {"orderBy", "PNL"}, {"limit", "100"},
                           {"user", WHALE_B}},
               FakeResponse::json(Json{{{"proxyWallet", WHALE_B}, {"pnl", 100}, {"vol", 100}}}.dump()));
    serve_market("rain", market_json("rain", "0xc1"));
    data.route("GET", "/oi", QueryParams{{"market", "0xc-rain"}}, FakeResponse::json(R"([{"value": 75000}])"));
  }
  // The same market as the tracked YES but the other outcome, which is what makes this trade a
  // flip.
  Json no_trade() {
    Json trade = trade_json("rain", "0xflip");
    trade["outcome"] = "No";
    return trade;
  }
};

// One flip id ties the whole exchange together: the service records it, and the new entry for
// "rain" carries it. Once the buy is accepted the pending flip must be gone from memory and from
// the store, or it would still look unfinished.
TEST_F(WhaleEntryFlip, AcceptedBuyCompletesTheFlip) {
  process(no_trade());
  ASSERT_EQ(service->flip_ids.size(), 1u);
  const std::string flip_id = service->flip_ids[0];
  const Json entry = entry_of("whale:rain");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["outcome"], "NO");
  EXPECT_EQ(entry["side_flip_id"], flip_id);
  EXPECT_FALSE(whale->_pending_side_flips.contains("rain"));
  EXPECT_TRUE(whale_store()->get_meta("whale_pending_side_flips").empty());
  ASSERT_FALSE(service->decisions.empty());
  const Json& decision = service->decisions.back();
  EXPECT_EQ(decision["action"], "replace");
  EXPECT_EQ(decision["gate"], "side_flip");
  EXPECT_EQ(decision["reason"], "Side flip replacement completed.");
  EXPECT_EQ(decision["details"]["challenger_wallet"], WHALE_B);
  EXPECT_EQ(decision["details"]["current_wallet"], WHALE_A);
  EXPECT_TRUE(service->flip_aborts.empty());
}

// The service's reason is passed on when it gives one, and an empty reason is replaced by a fixed
// text, so an abort is not recorded without a cause.
TEST_F(WhaleEntryFlip, RefusedBuyAbortsTheFlipWithItsReason) {
  struct Case {
    const char* name;
    std::string reason;
    std::string abort_reason;
  };
  const Case cases[] = {{"with a reason", "Duplicate alert", "Duplicate alert"},
                        {"empty reason", "", "Whale side-flip entry was not accepted."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->flip_aborts.clear();
    service->flip_ids.clear();
    // The first row leaves its marks on the strategy, which is reused here. Pending flips,
    // positions and occupied markets are emptied and WHALE_A's YES is tracked again, so the second
    // row starts from the same holding.
    whale->_pending_side_flips = WhaleTradingStrategy::KeyedEntries();
    whale->_whale_positions = WhaleTradingStrategy::KeyedEntries();
    whale->_active_whale_markets.clear();
    track(tracked("rain", WHALE_A, "YES", "Yes", nullptr, "0xc1", 1000.0, ENTRY_NOW - 1000));
    service->buy_answer = ExecutionResult{.accepted = false, .reason = c.reason};
    process(no_trade());
    ASSERT_EQ(service->flip_ids.size(), 1u);
    ASSERT_EQ(service->flip_aborts.size(), 1u);
    // The abort must name the flip that was opened, not just any flip.
    EXPECT_EQ(service->flip_aborts[0], std::make_pair(service->flip_ids[0], c.abort_reason));
    EXPECT_FALSE(whale->_pending_side_flips.contains("rain"));
    // As with an ordinary refusal, the trade may be tried again.
    EXPECT_FALSE(whale->_seen_tx_hashes.contains("0xflip"));
  }
}


TEST_F(WhaleEntryFlip, AFlipWhoseCloseCannotSettleIsAbortedOnce) {
  // The market has no price: the paper sell of the held side is refused
  // while the position stays.
  service->process_answer = ExecutionResult{.accepted = false, .reason = "No price available for rain."};
  // Polling takes no config argument, so here the limits have to come through the service.
  service->runtime_config = config;
  service->runtime_config["whale_enabled"] = true;
  service->balance = 100.0;
  whale->_startup_warmup_pending = false;
  data.route("GET", "/trades", FakeResponse::json(Json::array({no_trade()}).dump()));
  // The same trade is offered on ten polls, 10 seconds apart, the last at ENTRY_NOW + 90. One
  // abort, one flip id and one sell across all ten show that the failed flip is not started over.
  for (int poll = 0; poll < 10; ++poll) {
    whale->running = true;
    run(whale->_poll_trades());
    clock.advance(10);
  }
  ASSERT_EQ(service->flip_aborts.size(), 1u);
  EXPECT_EQ(service->flip_aborts[0].second, "No price available for rain.");
  EXPECT_EQ(service->flip_ids.size(), 1u);
  std::size_t sells = 0;
  // Filtered by side so that a buy among the recorded alerts would not be counted as a closing
  // attempt.
  for (const QuillmoorAlert& alert : service->processed) sells += alert.trade_side == TradeSide::sell;
  EXPECT_EQ(sells, 1u);
  EXPECT_EQ(requests_to("/v1/leaderboard", data), 2u);  // the challenger's and the held wallet's, once
  EXPECT_TRUE(whale->_whale_positions.contains("whale:rain"));  // the held side is still followed
}

}  // namespace
}  // namespace quillmoor::app::strategies
