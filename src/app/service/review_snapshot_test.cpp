// Alert details and the model vote's review snapshot: the pure pieces by
// tables, the order-book summary and the whole snapshot against loopback fakes
// of the metadata service, the order book and the market channel.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/test_util.hpp"
#include "app/ws_manager.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/fake_ws_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;
using platform::value::dump_json;
using platform::value::DumpOptions;
using platform::value::parse_json;
using Texts = std::vector<std::string>;

// Renders a value to one line of text, so that a single comparison also pins the order of keys,
// null against a missing key, and 30.0 against 30. Comparing Json objects directly, as some tests
// below do, is for cases where the exact text does not matter.
std::string compact(const Json& j) { return dump_json(j, DumpOptions::compact(true)); }

// Drives one coroutine to its end from a plain test body and hands back its result. An exception
// thrown in the coroutine comes out of this call, which the tests with try and catch around
// build() rely on. It also serves Task<void>, since returning a void expression is allowed.
template <class T>
T run(platform::Task<T> task) {
  return platform::run_until_complete(std::move(task));
}

// Builds an alert from only the fields a test cares about. What is left out takes whatever
// from_json gives it: an alert without trade_side shows up as BUY in the details below.
QuillmoorAlert alert_of(Json fields) { return QuillmoorAlert::from_json(fields); }
ParsedMarket market_of(Json fields) { return ParsedMarket::from_json(fields); }

// ---------------------------------------------------------------------------
// Alert details

class AlertDetails : public service_testing::ServiceTest {};

TEST_F(AlertDetails, KeysInOrderFromMarketAlertAndMode) {
  AlertService& s = make_service();
  const ParsedMarket market = market_of({{"slug", "m-slug"},
                                         {"event_slug", "e-slug"},
                                         {"question", "Market question?"},
                                         {"token_id", "111"},
                                         {"condition_id", "0xc0"},
                                         {"end_date", "2025-06-22T23:59:00Z"},
                                         {"outcome", "yes"},
                                         {"outcome_name", "Yes"}});
  // The alert's own question and outcome name are not the details'.
  const QuillmoorAlert alert = alert_of({{"outcome", "NO"},
                                         {"outcome_name", "No"},
                                         {"question", "Alert question?"},
                                         {"usd_size", 12.5},
                                         {"share_size", 30},
                                         {"metadata", {{"wallet", "  0xAbC  "}}}});
  // The outcome is the market's "yes" in upper case, not the alert's NO, and the question and
  // outcome name are the market's too. Sizes and wallet come from the alert: 30 is written as
  // 30.0, and the wallet loses its blanks but keeps its mixed case.
  EXPECT_EQ(compact(s._build_alert_details(alert, market, false)),
            R"({"market_slug":"m-slug","event_slug":"e-slug","question":"Market question?","outcome":"YES",)"
            R"("outcome_name":"Yes","token_id":"111","condition_id":"0xc0","end_date":"2025-06-22T23:59:00Z",)"
            R"("trade_side":"BUY","usd_size":12.5,"share_size":30.0,"dry_run":false,"source_wallet":"0xAbC"})");
  // Fields without a value are still written, as null, and the empty question stays an empty
  // string. Only source_wallet is left out altogether. The alert is a SELL, so its missing
  // usd_size stays null instead of taking the default.
  EXPECT_EQ(compact(s._build_alert_details(alert_of({{"outcome", "YES"}, {"trade_side", "SELL"}}),
                                           market_of({{"slug", "m"}, {"question", ""}, {"token_id", "1"},
                                                      {"outcome", "YES"}}),
                                           true)),
            R"({"market_slug":"m","event_slug":null,"question":"","outcome":"YES","outcome_name":null,)"
            R"("token_id":"1","condition_id":null,"end_date":null,"trade_side":"SELL","usd_size":null,)"
            R"("share_size":null,"dry_run":true})");
}

TEST_F(AlertDetails, DefaultSizeAndSourceWallet) {
  settings.default_usd_size = 2.5;
  AlertService& s = make_service();
  const ParsedMarket market = market_of({{"slug", "m"}, {"question", "Q?"}, {"token_id", "1"}, {"outcome", "YES"}});
  struct Case {
    const char* name;
    Json alert;
    bool dry_run;
    Json usd_size;
    std::optional<std::string> wallet;
  };
  // For a buy, a missing size and a size of 0 both become the configured 2.5; a sell keeps null or
  // its own 4. In the wallet column nullopt means that the source_wallet key must be absent, which
  // holds for blanks, null, false and metadata without a wallet.
  const Case cases[] = {
      {"buy without size gets the default", {{"outcome", "YES"}}, true, 2.5, std::nullopt},
      {"buy of 0 shows the default it spends", {{"outcome", "YES"}, {"usd_size", 0}}, true, 2.5, std::nullopt},
      {"sell without size keeps null", {{"outcome", "YES"}, {"trade_side", "SELL"}}, true, nullptr, std::nullopt},
      {"sell keeps its size", {{"outcome", "YES"}, {"trade_side", "SELL"}, {"usd_size", 4}}, false, 4.0, std::nullopt},
      {"wallet of blanks", {{"outcome", "YES"}, {"metadata", {{"wallet", "   "}}}}, true, 2.5, std::nullopt},
      {"wallet trimmed", {{"outcome", "YES"}, {"metadata", {{"wallet", "\t0xabc \n"}}}}, false, 2.5, "0xabc"},
      {"null wallet", {{"outcome", "YES"}, {"metadata", {{"wallet", nullptr}}}}, true, 2.5, std::nullopt},
      {"false wallet", {{"outcome", "YES"}, {"metadata", {{"wallet", false}}}}, true, 2.5, std::nullopt},
      {"other metadata only", {{"outcome", "YES"}, {"metadata", {{"price", 0.4}}}}, true, 2.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json d = s._build_alert_details(alert_of(c.alert), market, c.dry_run);
    EXPECT_EQ(d["usd_size"], c.usd_size);
    EXPECT_EQ(d["dry_run"], c.dry_run);  // as passed, whatever the settings say
    EXPECT_EQ(d.contains("source_wallet"), c.wallet.has_value());
    if (c.wallet) {
      EXPECT_EQ(d["source_wallet"], *c.wallet);
    }
    // Counted from 0, the keys market_slug to trade_side take places 0 to 8, so usd_size is 9. A
    // default that was appended at the end instead of written in place would fail here.
    EXPECT_EQ(service_testing::keys_of(d)[9], "usd_size");  // the default keeps the key's place
  }
}

// ---------------------------------------------------------------------------
// Contract and domain context

TEST(ContractContext, BetMeaning) {
  struct Case {
    const char* name;
    Json alert;
    Json market;
    const char* expected;
  };
  // The quoted text is the market's question, else the alert's, else the market's slug, and may
  // end up empty. YES and NO get the long sentence about the event happening or not; another
  // outcome is upper-cased and only named, as in "BUY LAKERS on 'Who wins?'".
  const Case cases[] = {
      {"no", {{"outcome", "NO"}}, {{"slug", "rain"}, {"question", "Will it rain?"}, {"outcome", "NO"}},
       "BUY NO means betting that the event will NOT happen: the answer to 'Will it rain?' is NO"},
      {"yes, question trimmed", {{"outcome", "YES"}}, {{"slug", "rain"}, {"question", "  Will it rain? "}, {"outcome", "yes"}},
       "BUY YES means betting that the event WILL happen: the answer to 'Will it rain?' is YES"},
      {"named outcome upper-cased", {{"outcome", "Lakers"}}, {{"slug", "f"}, {"question", "Who wins?"}, {"outcome", "Lakers"}},
       "BUY LAKERS on 'Who wins?'"},
      {"alert's question when the market has none", {{"outcome", "YES"}, {"question", "Alert Q?"}},
       {{"slug", "rain"}, {"question", ""}, {"outcome", "YES"}},
       "BUY YES means betting that the event WILL happen: the answer to 'Alert Q?' is YES"},
      {"slug when neither has one", {{"outcome", "Over"}}, {{"slug", "rain-slug"}, {"question", ""}, {"outcome", "Over"}},
       "BUY OVER on 'rain-slug'"},
      {"empty quotes without slug", {{"outcome", "Over"}}, {{"slug", ""}, {"question", ""}, {"outcome", "Over"}},
       "BUY OVER on ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so each market is copied before the token is added. The token is the
    // same for every row and is not part of the expected sentence.
    Json market = c.market;
    market["token_id"] = "1";
    EXPECT_EQ(AlertService::_describe_bet_meaning(alert_of(c.alert), market_of(market)), c.expected);
  }
}

TEST(ContractContext, ClassificationByFirstMatchingRow) {
  struct Case {
    const char* name;
    std::string question;
    std::string outcome_name;
    Texts tags;
    const char* type;
    const char* meaning;
  };
  // Spread is tried before over/under, so "Spread and total?" is a spread. Questions match by
  // substring, which is why "deadline" counts through "line", while tags must match whole after
  // trimming and lower-casing: "  Point Spread " matches and "Spreads" does not. Without either, a
  // yes or no outcome is binary and another name is a named outcome.
  const Case cases[] = {
      {"spread word", " Lakers -4.5 spread? ", "Lakers", {}, "spread",
       "YES means the named side covers the spread in 'Lakers -4.5 spread?'."},
      {"deadline contains line", "Deal by the deadline?", "Yes", {}, "spread",
       "YES means the named side covers the spread in 'Deal by the deadline?'."},
      {"handicap tag, padded and capitalised", "Who wins?", "Yes", {"  Point Spread "}, "spread",
       "YES means the named side covers the spread in 'Who wins?'."},
      {"a tag Spreads is not a spread tag", "Who wins?", "Yes", {"Spreads"}, "binary_yes_no",
       "YES means the event happens as described in 'Who wins?'."},
      {"Total in any case", "TOTAL goals above 2.5?", "Over", {}, "over_under",
       "YES means the total clears the threshold described in 'TOTAL goals above 2.5?'."},
      {"over/under tag", "Who wins?", "Over", {"over/under"}, "over_under",
       "YES means the total clears the threshold described in 'Who wins?'."},
      {"spread before total", "Spread and total?", "Yes", {}, "spread",
       "YES means the named side covers the spread in 'Spread and total?'."},
      {"bought on NO still describes YES", "Will it rain?", "no", {}, "binary_yes_no",
       "YES means the event happens as described in 'Will it rain?'."},
      {"named outcome keeps its writing", "Who wins the title?", " Lakers ", {}, "named_outcome",
       "YES means the named outcome 'Lakers' wins or occurs in 'Who wins the title?'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json summary = AlertService::_classify_market_contract(c.question, c.outcome_name, std::nullopt, c.tags);
    EXPECT_EQ(summary["market_type"], c.type);
    EXPECT_EQ(summary["contract_meaning"], c.meaning);
  }
  // Scope is the trimmed lower-cased category; the tag list comes back as passed.
  const Texts raw_tags = {" NBA", "nba", "", "Mixed Case "};
  EXPECT_EQ(compact(AlertService::_classify_market_contract("Q?", "Yes", " Sports ", raw_tags)),
            R"({"market_type":"binary_yes_no","contract_meaning":"YES means the event happens as described in 'Q?'.",)"
            R"("contract_scope":"sports","tag_hints":[" NBA","nba","","Mixed Case "]})");
  // A category of blanks trims to nothing and gives a null scope, not an empty string.
  EXPECT_EQ(AlertService::_classify_market_contract("Q?", "Yes", "  ", {})["contract_scope"], nullptr);
}

TEST(ContractContext, DomainTokensLabelsAndJoin) {
  // Dashes and underscores become blanks, then each word is cased alone. A short word already in
  // capitals is kept, so NFL, F1 and "U.S." stay, while PREMIER becomes Premier; the table places
  // the limit somewhere between 4 and 7 characters. ÉTÉ is 3 characters but 5 bytes, and É must be
  // recognised as a capital.
  const std::pair<const char*, const char*> tokens[] = {
      {"NFL", "NFL"},           {"nfl", "Nfl"},
      {"champions-league", "Champions League"},
      {"PREMIER", "Premier"},   {"F1", "F1"},
      {"  la_liga  ", "La Liga"}, {"---", ""},
      {"U.S. POLITICS", "U.S. Politics"}, {"mIxEd", "Mixed"},
      {"ÉTÉ", "ÉTÉ"},           {"élection", "Élection"},
      {"2024", "2024"},
  };
  for (const auto& [token, expected] : tokens) {
    SCOPED_TRACE(token);
    EXPECT_EQ(AlertService::_humanize_domain_token(token), expected);
  }

  // Duplicates are dropped by comparing the finished labels exactly. "nba" becomes Nba and "NBA"
  // stays NBA, so both survive; the second "nba" is dropped, and "-" leaves no text and gives no
  // label.
  EXPECT_EQ(AlertService::_humanize_domain_labels(std::nullopt, {"nba", "NBA", "-", "nba"}), (Texts{"Nba", "NBA"}));
  // The category goes after the tags and through the same casing: "sports" becomes Sports, which
  // the tags already hold, so it is not added twice.
  EXPECT_EQ(AlertService::_humanize_domain_labels("sports", {"NBA", "Basketball", "Sports"}),
            (Texts{"NBA", "Basketball", "Sports"}));
  // The last argument limits the list. Three tags fill a limit of 3 and the category is lost; with
  // two tags, as in the next line, there is room and Politics comes third.
  EXPECT_EQ(AlertService::_humanize_domain_labels("Politics", {"A", "B", "C"}, 3), (Texts{"A", "B", "C"}));
  EXPECT_EQ(AlertService::_humanize_domain_labels("Politics", {"A", "B"}, 3), (Texts{"A", "B", "Politics"}));

  EXPECT_EQ(AlertService::_natural_join({}), "");
  EXPECT_EQ(AlertService::_natural_join({"A"}), "A");
  EXPECT_EQ(AlertService::_natural_join({"A", "B"}), "A and B");
  // From the longer lists on there is a comma before "and" as well; two entries are joined by
  // "and" alone. The persona texts below depend on this form.
  EXPECT_EQ(AlertService::_natural_join({"A", "B", "C", "D"}), "A, B, C, and D");
}

TEST(ContractContext, PersonaAndReason) {
  const Texts tags = {"NBA", "Basketball", "Sports", "Playoffs"};
  // The persona names only the first three labels, so Playoffs is missing here, while the reason
  // checked next lists all four. The category Sports is already among the tags and adds nothing.
  EXPECT_EQ(AlertService::_build_domain_persona("Sports", tags, "spread"),
            "You are an expert in NBA, Basketball, and Sports prediction markets, focused on contract meaning, "
            "mapping integrity, and execution risk.");
  EXPECT_EQ(AlertService::_build_domain_persona_reason("Sports", tags, "spread"),
            "domain inferred from tag_labels: NBA, Basketball, Sports, Playoffs");
  EXPECT_EQ(AlertService::_build_domain_persona(std::nullopt, {"A", "B"}, ""),
            "You are an expert in A and B prediction markets, focused on contract meaning, mapping integrity, and "
            "execution risk.");
  // Without tags the category alone supplies the label, and the reason still words it as
  // tag_labels. The market type is mentioned only when no label is left.
  EXPECT_EQ(AlertService::_build_domain_persona_reason("Politics", {}, "named_outcome"),
            "domain inferred from tag_labels: Politics");
  // Blanks and "_" turn into empty labels, so these two tags count as none and the general persona
  // is used. Its text is the same with and without a market type.
  for (const char* market_type : {"over_under", ""}) {
    SCOPED_TRACE(market_type);
    EXPECT_EQ(AlertService::_build_domain_persona(std::nullopt, {"  ", "_"}, market_type),
              "You are a general Razezozide prediction-market auditor focused on contract meaning, mapping "
              "integrity, and execution risk.");
  }
  EXPECT_EQ(AlertService::_build_domain_persona_reason(std::nullopt, {}, "over_under"),
            "fallback market_type: over_under");
  // An empty category counts like a missing one, and an empty market type is reported as
  // "unknown".
  EXPECT_EQ(AlertService::_build_domain_persona_reason("", {" "}, ""), "fallback market_type: unknown");
}

TEST(ContractContext, WebVerificationFocusByFirstMatchingRow) {
  const std::string soccer =
      "Search current squad news, injuries, qualification status, bookmaker odds, and analyst forecasts that bear "
      "on whether the claimed outcome is supported or contradicted.";
  const std::string us_sports =
      "Search current injuries, depth chart changes, recent results, betting odds, and analyst coverage that bear "
      "on whether the claimed outcome is supported or contradicted.";
  const std::string politics =
      "Search current polls, endorsements, ballot access, deadlines, and major announcements that bear on whether "
      "the claimed outcome is supported or contradicted.";
  const std::string finance =
      "Search current official releases, market expectations, headlines, and analyst commentary that bear on "
      "whether the claimed outcome is supported or contradicted.";
  const std::string spread = "Search current evidence that affects whether the named side covers the spread.";
  const std::string total = "Search current evidence that affects whether the total clears the threshold.";
  const std::string general =
      "Search current facts, reporting, and analyst commentary that bear on whether the claim is supported or "
      "contradicted.";
  struct Case {
    const char* name;
    std::optional<std::string> category;
    Texts tags;
    const char* market_type;
    // A reference to one of the strings above, so those must stay declared before the table and
    // outlive it. Inside a row, a temporary string would leave this reference dangling.
    const std::string& expected;
  };
  // The domain rows come before the market type, so a basketball spread gets the sports text and
  // only a market without a known domain gets the spread text. Words are found as substrings of
  // the lower-cased tags: "nuclear" contains "ucl" and "federal" contains "fed". The soccer row
  // stands ahead of US sports, so "American Football" is caught there.
  const Case cases[] = {
      {"politics category", "Politics", {}, "named_outcome", politics},
      {"nuclear holds ucl", std::nullopt, {"nuclear"}, "", soccer},
      {"federal holds fed", std::nullopt, {"federal"}, "", finance},
      {"american football is soccer's row", std::nullopt, {"American Football"}, "", soccer},
      {"basketball spread takes the domain row", "Sports", {"Basketball"}, "spread", us_sports},
      {"tags lower-cased", std::nullopt, {" NBA "}, "", us_sports},
      {"spread", "Weather", {}, "spread", spread},
      {"over/under", std::nullopt, {}, "over_under", total},
      {"market type compared exactly", std::nullopt, {}, "Spread", general},
      {"nothing", std::nullopt, {}, "", general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlertService::_build_web_verification_focus(c.category, c.tags, c.market_type), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Trend ladder

TEST(TrendLadder, FiveRungsAndAlignment) {
  struct Case {
    const char* name;
    Json payload;
    const char* expected;
  };
  // The ladder has the same five rungs in the same order whatever the payload holds. Alignment
  // looks at the signs of real numbers: positive and negative together are mixed, zeros do not
  // disturb a direction (0, 1.5 and 2 are up), zeros alone are flat and no number is missing. Text
  // such as "3.5" and true stay visible in the sequence but count as absent.
  const Case cases[] = {
      {"all null", Json::object(),
       R"({"sequence":[{"horizon":"1h","value":null},{"horizon":"24h","value":null},{"horizon":"1w","value":null},)"
       R"({"horizon":"1mo","value":null},{"horizon":"1y","value":null}],"alignment":"missing","present_horizons":[]})"},
      {"24h alone at 0 is flat", {{"price_change_pct_24h", 0}},
       R"({"sequence":[{"horizon":"1h","value":null},{"horizon":"24h","value":0},{"horizon":"1w","value":null},)"
       R"({"horizon":"1mo","value":null},{"horizon":"1y","value":null}],"alignment":"flat","present_horizons":["24h"]})"},
      {"up hour, down year, payload order ignored", {{"one_year_price_change", -0.3}, {"one_hour_price_change", 0.02}},
       R"({"sequence":[{"horizon":"1h","value":0.02},{"horizon":"24h","value":null},{"horizon":"1w","value":null},)"
       R"({"horizon":"1mo","value":null},{"horizon":"1y","value":-0.3}],"alignment":"mixed",)"
       R"("present_horizons":["1h","1y"]})"},
      {"positives beside zeros and nulls", {{"one_hour_price_change", 0}, {"one_week_price_change", 1.5},
                                            {"one_month_price_change", 2}, {"other", -9}},
       R"({"sequence":[{"horizon":"1h","value":0},{"horizon":"24h","value":null},{"horizon":"1w","value":1.5},)"
       R"({"horizon":"1mo","value":2},{"horizon":"1y","value":null}],"alignment":"up",)"
       R"("present_horizons":["1h","1w","1mo"]})"},
      {"numeric text and flags are absent but kept", {{"one_hour_price_change", "3.5"},
                                                      {"price_change_pct_24h", -1},
                                                      {"one_week_price_change", true}},
       R"({"sequence":[{"horizon":"1h","value":"3.5"},{"horizon":"24h","value":-1},{"horizon":"1w","value":true},)"
       R"({"horizon":"1mo","value":null},{"horizon":"1y","value":null}],"alignment":"down",)"
       R"("present_horizons":["24h"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(AlertService::_build_trend_ladder(c.payload)), c.expected);
  }
  // A payload that is not an object is read like an empty one and does not throw.
  EXPECT_EQ(AlertService::_build_trend_ladder(Json::array())["alignment"], "missing");
}

// ---------------------------------------------------------------------------
// Market read, copy edge and confidence cap

TEST(MarketRead, SportLabel) {
  struct Case {
    const char* name;
    std::optional<std::string> sport;
    std::optional<std::string> series;
    Texts tags;
    std::optional<std::string> expected;
  };
  // A series title containing "world cup" and a tag that is exactly "football" both win over the
  // sport code. Unlike the search focus above, tags are compared whole here, so "American
  // Football" leaves the code nfl in place. Otherwise the code is trimmed, lower-cased and its
  // dashes and underscores become blanks; a blank code gives no label.
  const Case cases[] = {
      {"world cup series beats the code", "rugby", "Rugby WORLD Cup 2027", {}, "soccer"},
      {"tag football", "nfl", std::nullopt, {" Football "}, "soccer"},
      {"tag american football is not", "nfl", std::nullopt, {"American Football"}, "nfl"},
      {"code FIFWC", " FIFWC ", std::nullopt, {}, "soccer"},
      {"code table_tennis", "table_tennis", std::nullopt, {}, "table tennis"},
      {"code with dashes", "Ice-Hockey", "NHL", {}, "ice hockey"},
      {"nothing", std::nullopt, std::nullopt, {"Politics"}, std::nullopt},
      {"blank code", "  ", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlertService::_humanize_sport_label(c.sport, c.series, c.tags), c.expected);
  }
}

// A market with no optional figures set. Its summary is empty, so each fragment that shows up in
// the tests below comes from something the test itself put in.
MetaMarket bare_market() { return MetaMarket("m", "Q?", {"Yes", "No"}, {"1", "2"}, {"0.5", "0.5"}, false); }

TEST(MarketRead, SummaryAndFigures) {
  MetaMarket m = bare_market();
  m.price_change_pct_24h = 3.46;
  m.liquidity = 950.6;
  m.volume = 812;
  m.competitive = 0.7;
  m.spread = 0.05;  // the book's own spread wins
  const Json book = {{"available", true}, {"best_bid", 0.41}, {"best_ask", 0.43}, {"spread", 0.02}};
  const Json contract = {{"market_type", " binary_yes_no "}};
  // The summary rounds while the fields keep their values: 3.46 is shown as +3.5% and 950.6 as
  // 951, but both stay whole further on. The spread is the book's 0.02, not the market's 0.05. The
  // one known change is positive, so the trend is up. The competitive figure is carried along
  // without a fragment in the summary.
  EXPECT_EQ(compact(AlertService::_build_market_read(m, book, contract, {"Politics", "Elections"})),
            R"({"summary":"type binary_yes_no; ask 0.43; bid 0.41; spread 0.02; 24h +3.5%; liq 951; vol 812; )"
            R"(tags Politics, Elections","market_type":"binary_yes_no","sports_market_type":null,"best_ask":0.43,)"
            R"("best_bid":0.41,"spread":0.02,"price_change_24h_pct":3.46,"trend_alignment":"up",)"
            R"("present_trend_horizons":["24h"],"liquidity":950.6,"volume":812.0,"competitive":0.7,)"
            R"("tag_hints":["Politics","Elections"]})");
}

TEST(MarketRead, FragmentEdges) {
  struct Case {
    const char* name;
    // Sets the figures this row needs on a fresh bare market.
    std::function<void(MetaMarket&)> arrange;
    Json book;
    Json contract;
    Texts tags;
    const char* summary;
  };
  // Prices are written with two places and amounts with none, exact halves going to the even
  // digit: 0.125 gives 0.12, 0.875 gives 0.88, 2.5 gives 2 and 3.5 gives 4. The 0.015 is stored
  // slightly below its written value and so gives 0.01. A null price gives no fragment, but a
  // change of 0.0 does, and -0.04 keeps its minus sign as -0.0%.
  const Case cases[] = {
      {"nothing applies", [](MetaMarket&) {}, Json::object(), Json::object(), {}, ""},
      {"book no map, no market spread", [](MetaMarket&) {}, Json::array({1, 2}), {{"market_type", "spread"}}, {},
       "type spread"},
      {"market spread stands in for a null one", [](MetaMarket& m) { m.spread = 0.015; },
       {{"best_ask", nullptr}, {"spread", nullptr}}, Json::object(), {}, "spread 0.01"},
      {"numeric text in the book", [](MetaMarket&) {}, {{"best_ask", "0.125"}, {"best_bid", "  0.875 "}},
       Json::object(), {}, "ask 0.12; bid 0.88"},
      {"tiny negative change", [](MetaMarket& m) { m.price_change_pct_24h = -0.04; }, Json::object(),
       Json::object(), {}, "24h -0.0%"},
      {"zero change is written", [](MetaMarket& m) { m.price_change_pct_24h = 0.0; }, Json::object(),
       Json::object(), {}, "24h +0.0%"},
      {"sports type and half-even volume", [](MetaMarket& m) {
         m.sports_market_type = "  moneyline ";
         m.volume = 2.5;
         m.liquidity = 3.5;
       },
       Json::object(), {{"market_type", ""}}, {}, "book moneyline; liq 4; vol 2"},
      {"first three of five tags", [](MetaMarket&) {}, Json::object(), Json::object(), {"A", "B", "C", "D", "E"},
       "tags A, B, C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetaMarket m = bare_market();
    c.arrange(m);
    const Json read = AlertService::_build_market_read(m, c.book, c.contract, c.tags);
    EXPECT_EQ(read["summary"], c.summary);
    // The summary names at most three tags, while tag_hints returns the whole list.
    EXPECT_EQ(read["tag_hints"], Json(c.tags));
  }
  // Raw values are kept: numeric text stays text.
  const Json read = AlertService::_build_market_read(bare_market(), {{"best_ask", "0.125"}}, Json::object(), {});
  // For the text fragment this ask is read as a number, yet the field returns the text as it came.
  // Inputs that are missing come out as null keys instead of being dropped, so a reader can rely
  // on the keys being there.
  EXPECT_EQ(read["best_ask"], "0.125");
  EXPECT_EQ(read["best_bid"], nullptr);
  EXPECT_EQ(read["spread"], nullptr);
  EXPECT_EQ(read["market_type"], nullptr);
  EXPECT_EQ(read["trend_alignment"], "missing");
  EXPECT_EQ(read["present_trend_horizons"], Json::array());
}

TEST(MarketRead, AFigureThatIsNoNumberFails) {
  // A bid that is present but cannot be read as a number stops the whole market read with an
  // exception. This includes the empty string, which is therefore not treated like null, and
  // containers, even an array holding one valid price.
  for (const Json& bad : {Json("abc"), Json(""), Json::array({0.4}), Json::object({{"p", 1}})}) {
    SCOPED_TRACE(compact(bad));
    EXPECT_THROW(AlertService::_build_market_read(bare_market(), {{"best_bid", bad}}, Json::object(), {}),
                 std::invalid_argument);
  }
}

TEST(CopyEdge, FormsLabelsAndCeiling) {
  struct Case {
    const char* name;
    Json source;
    Json ask;
    // The highest price at which an entry still counts as eligible. It is clamped to the range 0
    // to 1 before use, so 1.7 acts and is reported as 1.0, and -0.2 as 0.0.
    double ceiling;
    const char* expected;
  };
  // The gap is the ask minus the source price; the percentage is relative to the source and the
  // basis points are the gap times 10000. From 0.47 to 0.50 that is 0.03, then 0.03 / 0.47 = 6.383
  // percent, and 300. A source that is not a positive number, or a missing ask, gives the short
  // form, which still reports the ceiling and the eligibility.
  const Case cases[] = {
      {"gap just above 0.03", 0.47, 0.50, 0.6,
       R"({"available":true,"soft_signal_only":true,"source_trade_price":0.47,"current_best_ask":0.5,)"
       R"("absolute_gap":0.03,"relative_gap_pct":6.383,"gap_bps":300.0,"label":"late_but_eligible",)"
       R"("max_position_price":0.6,"price_ceiling":0.6,"current_entry_eligible":true})"},
      {"cheaper now, numeric text", "0.55", " 0.5 ", 1.0,
       R"({"available":true,"soft_signal_only":true,"source_trade_price":0.55,"current_best_ask":0.5,)"
       R"("absolute_gap":-0.05,"relative_gap_pct":-9.0909,"gap_bps":-500.0,"label":"better_or_equal_now",)"
       R"("max_position_price":1.0,"price_ceiling":1.0,"current_entry_eligible":true})"},
      {"ask at the ceiling", 0.2, 0.85, 0.85,
       R"({"available":true,"soft_signal_only":true,"source_trade_price":0.2,"current_best_ask":0.85,)"
       R"("absolute_gap":0.65,"relative_gap_pct":325.0,"gap_bps":6500.0,"label":"hard_gate_blocked",)"
       R"("max_position_price":0.85,"price_ceiling":0.85,"current_entry_eligible":false})"},
      {"source 0", 0, 0.5, 0.9,
       R"({"available":false,"soft_signal_only":true,"max_position_price":0.9,"price_ceiling":0.9,)"
       R"("current_entry_eligible":true})"},
      {"negative source", -0.1, 0.5, 0.9,
       R"({"available":false,"soft_signal_only":true,"max_position_price":0.9,"price_ceiling":0.9,)"
       R"("current_entry_eligible":true})"},
      {"no ask", 0.4, nullptr, 0.9,
       R"({"available":false,"soft_signal_only":true,"max_position_price":0.9,"price_ceiling":0.9,)"
       R"("current_entry_eligible":false})"},
      {"source that is no number", "n/a", 0.5, 0.9,
       R"({"available":false,"soft_signal_only":true,"max_position_price":0.9,"price_ceiling":0.9,)"
       R"("current_entry_eligible":true})"},
      {"ceiling above 1 clamped", 0.4, 0.999, 1.7,
       R"({"available":true,"soft_signal_only":true,"source_trade_price":0.4,"current_best_ask":0.999,)"
       R"("absolute_gap":0.599,"relative_gap_pct":149.75,"gap_bps":5990.0,"label":"materially_late",)"
       R"("max_position_price":1.0,"price_ceiling":1.0,"current_entry_eligible":true})"},
      {"ceiling below 0 clamped", 0.4, 0.0, -0.2,
       R"({"available":true,"soft_signal_only":true,"source_trade_price":0.4,"current_best_ask":0.0,)"
       R"("absolute_gap":-0.4,"relative_gap_pct":-100.0,"gap_bps":-4000.0,"label":"hard_gate_blocked",)"
       R"("max_position_price":0.0,"price_ceiling":0.0,"current_entry_eligible":false})"},
      {"gap of 0.03125", 0.25, 0.28125, 1.0,
       R"({"available":true,"soft_signal_only":true,"source_trade_price":0.25,"current_best_ask":0.28125,)"
       R"("absolute_gap":0.03125,"relative_gap_pct":12.5,"gap_bps":312.5,"label":"late_but_eligible",)"
       R"("max_position_price":1.0,"price_ceiling":1.0,"current_entry_eligible":true})"},
      {"small gap", 0.5, 0.52, 0.9,
       R"({"available":true,"soft_signal_only":true,"source_trade_price":0.5,"current_best_ask":0.52,)"
       R"("absolute_gap":0.02,"relative_gap_pct":4.0,"gap_bps":200.0,"label":"still_reasonable",)"
       R"("max_position_price":0.9,"price_ceiling":0.9,"current_entry_eligible":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The label follows the unrounded gap: 0.50 - 0.47 is slightly more than 0.03 in binary, so it
    // is late_but_eligible although the text shows 0.03, while 0.02 is still_reasonable. An ask
    // that has reached the ceiling is hard_gate_blocked whatever the gap, even a negative one,
    // because eligibility needs an ask strictly below the ceiling.
    EXPECT_EQ(compact(AlertService::_build_copy_edge_signal(c.source, c.ask, c.ceiling)), c.expected);
  }
}

TEST(ConfidenceCap, SnapshotOnlyCap) {
  // The limit for a thin context is 120 characters: 119 is thin and 120 is not. These lengths sit
  // well below, exactly on and well above it.
  const std::string thin(50, 'c');
  const std::string exact(120, 'c');
  const std::string rich(200, 'c');
  // 119 code points of two bytes each: 238 bytes, still thin.
  std::string thin_multibyte;
  for (int i = 0; i < 119; ++i) thin_multibyte += "\xC3\xA9";
  // Builds only the event object with the three fields that decide the cap. The values are Json,
  // so a row can pass text of any form.
  auto snapshot = [](Json freshness, Json context, Json regen = false) {
    return Json{{"event", {{"context_description", context}, {"context_freshness", freshness},
                           {"context_requires_regen", regen}}}};
  };
  // A vote that did not search the web. The cap applies only when there is at least one vote and
  // none of them asked for a search; one searching vote among several lifts it.
  const Json one_vote = Json::array({{{"model", "a"}, {"web_search_requested", false}}});
  struct Case {
    const char* name;
    Json snapshot;
    Json config;
    Json votes;
    std::optional<double> expected;
  };
  // Each weakness has its own limit: stale or marked for regeneration 0.65, thin 0.6, missing or
  // unknown 0.55, and the lowest one that applies wins. The configured number replaces 0.65 and
  // also bounds a thin context, so 0.5 gives 0.5 there instead of 0.6; a configured 0 falls back
  // to 0.65. Freshness words outside the known ones add no limit.
  const Case cases[] = {
      {"no votes", snapshot("missing", ""), Json::object(), Json::array(), std::nullopt},
      {"a vote that searched", snapshot("missing", ""), Json::object(),
       Json::array({{{"model", "a"}}, {{"model", "b"}, {"web_search_requested", true}}}), std::nullopt},
      {"stale, 200 characters", snapshot("stale", rich), Json::object(), one_vote, 0.65},
      {"fresh, 50 characters", snapshot("fresh", thin), Json::object(), one_vote, 0.6},
      {"missing and empty", snapshot("missing", "   "), Json::object(), one_vote, 0.55},
      {"fresh, exactly 120", snapshot("fresh", exact), Json::object(), one_vote, std::nullopt},
      {"fresh, 119 two-byte characters", snapshot("fresh", thin_multibyte), Json::object(), one_vote, 0.6},
      {"freshness read trimmed and lower-cased", snapshot(" Unknown ", rich), Json::object(), one_vote, 0.55},
      {"regeneration flag", snapshot("fresh", rich, true), Json::object(), one_vote, 0.65},
      {"configured 0.5, thin", snapshot("fresh", thin), {{"ai_stale_context_confidence_cap", 0.5}}, one_vote, 0.5},
      {"configured 0 counts as 0.65", snapshot("stale", rich), {{"ai_stale_context_confidence_cap", 0}}, one_vote,
       0.65},
      {"configured as text", snapshot("stale", rich), {{"ai_stale_context_confidence_cap", "0.62"}}, one_vote, 0.62},
      {"no event object", Json{{"event", "x"}}, Json::object(), one_vote, 0.55},
      {"other freshness, rich context", snapshot("later", rich), Json::object(), one_vote, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlertService::_snapshot_only_confidence_cap(c.snapshot, c.config, c.votes), c.expected);
  }
  // A configured text must be a number. "0.62" is read, but "high" throws instead of falling back
  // to the default as 0 does.
  EXPECT_THROW(AlertService::_snapshot_only_confidence_cap(snapshot("stale", rich),
                                                           {{"ai_stale_context_confidence_cap", "high"}}, one_vote),
               std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Order-book summary against loopback peers

// Polls `pred` on the loop with real pauses (the manual clock stays where the
// test put it) until it holds; false after 10 s, a safety net against a hang.
platform::Task<bool> until_real(std::function<bool()> pred) {
  // The timer runs on the executor of the waiting coroutine, so each pause gives the loop back to
  // the work that is being waited for. Checking in a tight loop would keep that work from ever
  // advancing.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Measured with the real steady clock. The manual clock moves only when a test advances it, so a
  // deadline taken from it would not pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    auto pausing = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(pausing);
  }
  co_return true;
}

// 2025-06-01T18:00:00Z.
constexpr double NOW = 1748800800.0;
// The same digits are written out in the JSON bodies and the expected texts below, so they have to
// be changed together.
const char* const TOKEN = "48213905417762309158";

class OrderBookSnapshot : public service_testing::ServiceTest {
 protected:
  // Points the service at the fake but does not create it. Each test calls make_service() itself,
  // so it can still change settings or credentials first.
  void SetUp() override {
    ServiceTest::SetUp();
    settings.ziva_host = book.url("");
  }
  // Needs a service, so make_service() must have run. The call goes through the real HTTP path to
  // whatever the fake currently answers.
  Json fetch(const std::string& token = TOKEN) { return run(service->_fetch_ai_orderbook_snapshot(token)); }
  // Every request reached the book path with the token and no credentials.
  void expect_plain_book_requests(std::size_t n) {
    const auto requests = book.requests();
    // The number covers all requests since the fake was started, not only the latest row. A failed
    // assertion here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(requests.size(), n);
    for (const auto& r : requests) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, std::string("/book?token_id=") + TOKEN);
      for (const char* name : {"ZIVA_ADDRESS", "ZIVA_SIGNATURE", "ZIVA_TIMESTAMP", "ZIVA_API_KEY",
                               "ZIVA_PASSPHRASE", "Authorization", "Cookie"})
        EXPECT_FALSE(r.headers.get(name)) << name;
    }
  }

  // The clock stands before its override because members are built in this order and destroyed in
  // reverse: the override has to be gone before the clock it refers to.
  platform::testing::ManualClock clock{NOW};
  platform::testing::ClockOverride over{clock};
  testing::NamedLogCapture logs{{"app.service"}};
  FakeHttpServer book;
};

// The fixed middle of every available summary. It ends before "source", the part that tells a book
// fetched over HTTP from one taken from the feed.
const char* const AVAILABLE_TAIL =
    R"("min_order_size_unit":"exchange_book_field","min_order_size_interpretation":"This is a raw exchange-book )"
    R"(field. Do not treat it as the bot's market-order USD minimum or as the 5-share limit-order minimum.",)";

TEST_F(OrderBookSnapshot, ScriptedBooks) {
  set_api_credentials("key", "secret", "pass");  // known credentials never reach this request
  make_service();
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string expected;
  };
  // Best bid is the highest price and best ask the lowest, wherever they stand: bids 0.41 and 0.43
  // with asks 0.55 and 0.47 give a spread of 0.04. Levels with a null or missing price and entries
  // that are no objects are skipped, so the bare "0.99" does not become the bid. Tick size and
  // minimum keep the type they came in. Rounding turns 0.55 - 0.45, slightly above 0.1 in binary,
  // into 0.1.
  const Case cases[] = {
      {"text and number prices, null price, no object",
       FakeResponse::json(R"({"market":"0xc0","asset_id":"48213905417762309158",)"
                          R"("bids":[{"price":"0.41","size":"10"},{"price":"0.43","size":"5"},{"price":null},"0.99"],)"
                          R"("asks":[{"price":0.55},{"price":"0.47"},{"size":"3"}],"tick_size":"0.01",)"
                          R"("min_order_size":"5","neg_risk":false})"),
       R"({"available":true,"best_bid":0.43,"best_ask":0.47,"spread":0.04,"tick_size":"0.01","min_order_size_raw":"5",)" +
           std::string(AVAILABLE_TAIL) + R"("source":"http_book"})"},
      {"no asks",
       FakeResponse::json(R"({"bids":[{"price":"0.45"}],"tick_size":0.001,"min_order_size":15})"),
       R"({"available":true,"best_bid":0.45,"best_ask":null,"spread":null,"tick_size":0.001,"min_order_size_raw":15,)" +
           std::string(AVAILABLE_TAIL) + R"("source":"http_book"})"},
      {"bids as an object",
       FakeResponse::json(R"({"bids":{"price":"0.5"},"asks":[{"price":"0.55"}]})"),
       R"({"available":true,"best_bid":null,"best_ask":0.55,"spread":null,"tick_size":null,"min_order_size_raw":null,)" +
           std::string(AVAILABLE_TAIL) + R"("source":"http_book"})"},
      {"spread rounded to 6 places",
       FakeResponse::json(R"({"bids":[{"price":"0.45"}],"asks":[{"price":"0.55"}]})"),
       R"({"available":true,"best_bid":0.45,"best_ask":0.55,"spread":0.1,"tick_size":null,"min_order_size_raw":null,)" +
           std::string(AVAILABLE_TAIL) + R"("source":"http_book"})"},
      {"a crossed book keeps its negative spread",
       FakeResponse::json(R"({"bids":[{"price":0.6}],"asks":[{"price":0.5}]})"),
       R"({"available":true,"best_bid":0.6,"best_ask":0.5,"spread":-0.1,"tick_size":null,"min_order_size_raw":null,)" +
           std::string(AVAILABLE_TAIL) + R"("source":"http_book"})"},
      {"not found", FakeResponse::json(R"({"error":"No orderbook exists for the requested token id"})", 404),
       R"({"available":false,"status_code":404})"},
      {"another success status", FakeResponse::json("{}", 201), R"({"available":false,"status_code":201})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing the same path again replaces the answer of the row before. Each fetch has to ask
    // anew for this to work, which the request count after the loop confirms.
    book.route("GET", "/book", c.answer);
    EXPECT_EQ(compact(fetch()), c.expected);
  }
  expect_plain_book_requests(std::size(cases));
  EXPECT_EQ(logs.messages(30), Texts{});  // neither a status nor a book is a failure
}

TEST_F(OrderBookSnapshot, FailuresBecomeTheErrorFormAfterOneWarning) {
  make_service();
  // Shortens the service's own time-out so that the stalled row ends quickly.
  service->_ai_orderbook_timeout_seconds = 0.3;
  FakeResponse stall;
  stall.stall = true;
  struct Case {
    const char* name;
    FakeResponse answer;
    const char* error;
    // A stall can be reported in either of two wordings, depending on which limit notices it, so
    // that row accepts both.
    std::vector<std::string> warnings;  // any one of them
  };
  // The time-out messages end with the address of the fake, which is known only while the test
  // runs, so the expected texts are put together here.
  const std::string origin = " (" + book.url("") + ")";
  const Case cases[] = {
      {"not JSON", FakeResponse::text("<html>busy</html>"), "JSONDecodeError",
       {"Failed to build AI orderbook snapshot for 48213905417762309158: JSON decode error"}},
      {"JSON of the wrong shape", FakeResponse::json(R"([{"price":"0.5"}])"), "TypeError",
       {"Failed to build AI orderbook snapshot for 48213905417762309158: the book answer is no JSON object"}},
      {"a stall past the time-out", stall, "ReadTimeout",
       {"Failed to build AI orderbook snapshot for 48213905417762309158: Timed out reading the response" + origin,
        "Failed to build AI orderbook snapshot for 48213905417762309158: No data received in time" + origin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the lines of the row before lets each row demand exactly one warning of its own.
    logs.clear();
    book.route("GET", "/book", c.answer);
    // The result carries only the kind of error; the full message goes to the log alone. Callers
    // get a value in each of these cases and no exception.
    EXPECT_EQ(fetch(), (Json{{"available", false}, {"error", c.error}}));
    const Texts warnings = logs.messages(30);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(std::find(c.warnings.begin(), c.warnings.end(), warnings[0]), c.warnings.end()) << warnings[0];
  }
  // One request for each row also shows that a failed fetch is not tried again.
  expect_plain_book_requests(std::size(cases));

  logs.clear();
  // Nothing listens on this port, so the connection itself fails and the fake sees no request;
  // that is why the requests are counted before this step. The running service picks up the
  // changed host on its next fetch.
  settings.ziva_host = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
  EXPECT_EQ(fetch(), (Json{{"available", false}, {"error", "ConnectError"}}));
  EXPECT_EQ(logs.messages(30).size(), 1u);
}

// A book that trickles in never pauses long enough for a per-phase time-out:
// the request is bounded as a whole, by the review's bound when that is
// shorter than its own time-out.
TEST_F(OrderBookSnapshot, TricklingBookIsCutOffAtTheReviewsBound) {
  make_service();
  // The body is valid JSON that is only slow to arrive, padded with 2000 blanks to stretch it. The
  // error can therefore come only from the time limit and not from the parser.
  book.route("GET", "/book",
             FakeResponse::json(R"({"bids":[],"padding":")" + std::string(2000, ' ') + R"("})").trickled(0.01));
  // The service's own time-out is left at its default here; 0.3 is the bound handed in by the
  // caller, and it limits the request from start to end.
  EXPECT_EQ(run(service->_fetch_ai_orderbook_snapshot(TOKEN, 0.3)),
            (Json{{"available", false}, {"error", "ReadTimeout"}}));
  EXPECT_EQ(logs.messages(30), (Texts{"Failed to build AI orderbook snapshot for 48213905417762309158: Timed out "
                                      "reading the response (" + book.url("") + ")"}));
}

TEST_F(OrderBookSnapshot, CancellationIsNoFailure) {
  make_service();
  FakeResponse stall;
  stall.stall = true;
  book.route("GET", "/book", stall);
  boost::asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  // Starts the fetch without waiting for it, with the signal's slot bound to the completion
  // handler. The handler writes to locals of this test, so the test must see the fetch finished
  // before it returns.
  boost::asio::co_spawn(platform::loop(), service->_fetch_ai_orderbook_snapshot(TOKEN),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Json) {
                          error = e;
                          done = true;
                        }));
  // The coroutine reads its captures through the lambda object, which is a temporary. It lives
  // until the end of this full statement, and run() finishes the coroutine within that time.
  run([&]() -> platform::Task<void> {
    // Waits until the request has reached the fake, so the cancellation strikes while the answer
    // is pending and not before the connection is made.
    auto arriving = until_real([&] { return !book.requests().empty(); });
    co_await std::move(arriving);
    // A coroutine started with co_spawn reacts by default only to terminal cancellation; a weaker
    // type would be ignored here. The signal only asks for the end, so the next step waits until
    // the handler has run.
    cancel.emit(boost::asio::cancellation_type::terminal);
    auto ending = until_real([&] { return done; });
    co_await std::move(ending);
  }());
  ASSERT_TRUE(done);
  // The cancellation must come out as an exception. Turned into the usual error form, with a
  // warning, it would look like a failed book and hide from the caller that the work was stopped.
  EXPECT_TRUE(platform::is_cancellation(error));
  EXPECT_EQ(logs.messages(30), Texts{});
}

TEST_F(OrderBookSnapshot, FreshFeedSummaryServesWithoutRequest) {
  platform::testing::FakeWebSocketServer channel;
  // With echo on, whatever the service sends would come back to it as if it were channel data. The
  // scripted book goes out as soon as the connection stands.
  channel.set_echo(false);
  channel.on_connect({platform::testing::WsAction::text(
      R"({"event_type":"book","asset_id":"48213905417762309158","bids":[{"price":"0.41"},{"price":"0.44"}],)"
      R"("asks":[{"price":"0.47"}]})")});
  settings.ziva_ws_host = channel.url("/ws/market");
  make_service();
  // The HTTP book has clearly different prices, so the figures alone show which source answered:
  // bid 0.44 is the feed, 0.3 the request.
  book.route("GET", "/book", FakeResponse::json(R"({"bids":[{"price":"0.30"}],"asks":[{"price":"0.70"}]})"));

  // The feed fills its cache from the channel, stamped with the manual clock.
  bool cached = false;
  run([&]() -> platform::Task<void> {
    // The feed runs only until the book is in its cache and is then stopped, so no later message
    // can renew the book's age. The cached book outlives the stop, and the fetches below depend on
    // that.
    co_await service->ws_manager->start();
    auto waiting = until_real([&] { return service->ws_manager->get_book_snapshot(TOKEN).has_value(); });
    // The result is kept and checked outside, because the fatal assertion macros use a plain
    // return, which a coroutine does not allow.
    cached = co_await std::move(waiting);
    co_await service->ws_manager->stop();
  }());
  ASSERT_TRUE(cached);

  // The feed's book gives the same form as the HTTP one: highest bid 0.44, lowest ask 0.47, spread
  // 0.03. The message has no tick size or minimum, so both are null.
  const std::string from_feed =
      R"({"available":true,"best_bid":0.44,"best_ask":0.47,"spread":0.03,"tick_size":null,"min_order_size_raw":null,)" +
      std::string(AVAILABLE_TAIL) + R"("source":"websocket"})";
  EXPECT_EQ(compact(fetch()), from_feed);
  clock.advance(10.0);  // exactly 10 s old is still fresh
  EXPECT_EQ(compact(fetch()), from_feed);
  EXPECT_TRUE(book.requests().empty());

  // At 10.5 s the cached book is too old and the service asks over HTTP. Both fetches below send a
  // request, two in all, so the HTTP answer does not refill the feed's cache.
  clock.advance(0.5);
  EXPECT_EQ(fetch()["source"], "http_book");
  EXPECT_EQ(fetch()["best_bid"], 0.3);
  expect_plain_book_requests(2);
}

// ---------------------------------------------------------------------------
// The whole snapshot against the metadata service and the order book

const char* const SLUG = "will-the-lakers-win-the-2025-nba-finals";
// These values are repeated as literals in the market object, the book and the expected texts, so
// a change has to be made in each of them.
const char* const QUESTION = "Will the Lakers win the 2025 NBA Finals?";
const char* const CONDITION = "0x9c1f6d2e4b7a8c3d5e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d";
const char* const WALLET = "0x4f3a9b2c1d0e8f7a6b5c4d3e2f1a0b9c8d7e6f5a";
const char* const CONTEXT = "Lakers lead the series 2-1 after a Game 3 win; LeBron James is listed as probable.";

// The market object of the metadata service, with `event` as its parent.
Json market_object(const Json& event) {
  // Outcomes, token ids and prices are JSON lists wrapped in text, and the volume is text too; the
  // snapshot must show real lists and 812345.5 as a number. The daily change 0.05 becomes 5.0
  // percent there, while the hourly, weekly and monthly changes keep their raw values.
  Json m = parse_json(R"({
    "id": "540817",
    "slug": "will-the-lakers-win-the-2025-nba-finals",
    "question": "Will the Lakers win the 2025 NBA Finals?",
    "conditionId": "0x9c1f6d2e4b7a8c3d5e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d",
    "outcomes": "[\"Yes\", \"No\"]",
    "clobTokenIds": "[\"48213905417762309158\", \"91730264810055738291\"]",
    "outcomePrices": "[\"0.44\", \"0.56\"]",
    "negRisk": false,
    "endDate": "2025-06-22T23:59:00Z",
    "active": true,
    "closed": false,
    "acceptingOrders": true,
    "volume": "812345.5",
    "liquidity": 950.6,
    "bestBid": 0.43,
    "bestAsk": 0.44,
    "lastTradePrice": 0.44,
    "spread": 0.01,
    "oneDayPriceChange": 0.05,
    "oneHourPriceChange": 0.01,
    "oneWeekPriceChange": -0.02,
    "oneMonthPriceChange": 0.08,
    "orderMinSize": 5,
    "orderPriceMinTickSize": 0.01,
    "sportsMarketType": "moneyline",
    "competitive": 0.91,
    "marketMetadata": {"league": "NBA", "season": 2025},
    "tags": [{"id": "745", "label": "NBA", "slug": "nba"}, {"id": "1", "label": "Sports", "slug": "sports"}]
  })");
  // Without an event the key is left out entirely, which is how a market without a parent is set
  // up.
  if (!event.is_null()) m["events"] = Json::array({event});
  return m;
}

// An event complete enough to be used without a lookup: it has both a context and tags. Tests
// remove single parts to force one. The context was updated at 12:00, six hours before the manual
// clock's 18:00, and counts as fresh.
Json finals_event() {
  return parse_json(R"({
    "id": 20250,
    "slug": "nba-finals-2025",
    "title": "NBA Finals 2025",
    "description": "Who will win the 2025 NBA Finals?",
    "category": {"label": "Sports"},
    "sport": "nba",
    "eventDate": "2025-06-05",
    "startTime": "2025-06-05T00:30:00Z",
    "openInterest": 125000.5,
    "seriesSlug": "nba",
    "series": [{"title": "NBA"}],
    "tags": [{"id": "745", "label": "NBA"}, {"id": "28", "label": "Basketball"},
             {"id": "1", "label": "Sports"}, {"id": "99", "label": "Playoffs"}],
    "eventMetadata": {
      "context_description": "Lakers lead the series 2-1 after a Game 3 win; LeBron James is listed as probable.",
      "context_updated_at": "2025-06-01T12:00:00Z",
      "context_requires_regen": false
    }
  })");
}

// The best level is the second one on each side, giving 0.43 and 0.45, so taking the first entry
// would fail. The market object claims a best ask of 0.44, which lets the expected texts show
// whether a figure came from the book or from the metadata.
const char* const BOOK_BODY =
    R"({"market":"0x9c1f6d2e4b7a8c3d5e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d",)"
    R"("asset_id":"48213905417762309158","timestamp":"1748800790000",)"
    R"("bids":[{"price":"0.41","size":"1200"},{"price":"0.43","size":"310.5"}],)"
    R"("asks":[{"price":"0.47","size":"800"},{"price":"0.45","size":"150"}],)"
    R"("min_order_size":"5","tick_size":"0.01","neg_risk":false})";

class ReviewSnapshot : public service_testing::ServiceTest {
 protected:
  // One fake plays both the metadata service and the order book, told apart by path. The service
  // already exists when a test starts, and 0.85 is the price cap for the wallet-copy source used
  // by default.
  void SetUp() override {
    ServiceTest::SetUp();
    settings.ziva_meta_host = peer.url("");
    settings.ziva_host = peer.url("");
    settings.copy_max_position_price = 0.85;
    peer.route("GET", "/book", FakeResponse::json(BOOK_BODY));
    make_service();
  }

  // The fake routes by path alone and gives this market for any slug, so tests check the slug that
  // was asked for in the recorded targets.
  void serve_market(const Json& event) {
    peer.route("GET", "/markets", FakeResponse::json(dump_json(Json::array({market_object(event)}))));
  }

  // The source decides which price cap applies, and the metadata carries the wallet and prices of
  // the copied trade. Both are therefore parameters, while the rest stays fixed.
  QuillmoorAlert alert(Json metadata = Json::object(), std::string source = "wallet-copy") const {
    return alert_of({{"source", source},
                     {"source_id", "copy-7781"},
                     {"question", QUESTION},
                     {"market_slug", SLUG},
                     {"outcome", "YES"},
                     {"outcome_name", "Yes"},
                     {"usd_size", 25.0},
                     {"metadata", metadata}});
  }
  // The default token is the first of the market's two token ids, the one for Yes. A test passes
  // another to see how the snapshot treats a token the market does not have.
  static ParsedMarket resolved(std::string token_id = TOKEN) {
    return market_of({{"slug", SLUG},
                      {"event_slug", "nba-finals-2025"},
                      {"question", QUESTION},
                      {"token_id", token_id},
                      {"condition_id", CONDITION},
                      {"end_date", "2025-06-22T23:59:00Z"},
                      {"outcome", "YES"},
                      {"outcome_name", "Yes"}});
  }
  // The details are passed in separately so a test can alter them first, for example by adding a
  // balance.
  Json build(const QuillmoorAlert& a, const ParsedMarket& m, Json details) {
    return run(service->_build_ai_confluence_snapshot(a, m, std::move(details)));
  }
  Json build(const QuillmoorAlert& a) { return build(a, resolved(), service->_build_alert_details(a, resolved(), true)); }

  // The paths and queries asked of the fake so far, except the book's.
  Texts metadata_targets() const {
    Texts out;
    for (const auto& r : peer.requests())
      if (r.path != "/book") out.push_back(r.target);
    return out;
  }
  std::size_t book_requests() const {
    std::size_t n = 0;
    for (const auto& r : peer.requests()) n += r.path == "/book";
    return n;
  }

  platform::testing::ManualClock clock{NOW};
  platform::testing::ClockOverride over{clock};
  testing::NamedLogCapture logs{{"app.service", "app.razezozide"}};
  FakeHttpServer peer;
};

// Pieces of the expected texts, written from the tables.
const std::string TAGS = R"(["NBA","Basketball","Sports","Playoffs"])";
// The outer quotes belong to the text, because the pieces are pasted in as whole JSON values.
const std::string BET_MEANING =
    R"("BUY YES means betting that the event WILL happen: the answer to 'Will the Lakers win the 2025 NBA Finals?' is YES")";
const std::string EXPOSURE = R"("BUY YES on \"Will the Lakers win the 2025 NBA Finals?\"")";
// Built from TAGS when the program starts. Such strings are initialised in the order they stand in
// the file, so each piece must come after the ones it uses.
const std::string CONTRACT =
    R"({"market_type":"binary_yes_no","contract_meaning":"YES means the event happens as described in )"
    R"('Will the Lakers win the 2025 NBA Finals?'.","contract_scope":"sports","tag_hints":)" + TAGS + "}";
const std::string PERSONA =
    R"({"domain":"You are an expert in NBA, Basketball, and Sports prediction markets, focused on contract )"
    R"(meaning, mapping integrity, and execution risk.","reason":"domain inferred from tag_labels: NBA, )"
    R"(Basketball, Sports, Playoffs","market_type":"binary_yes_no","tag_labels":)" + TAGS + R"(,"category":"Sports"})";
// Ask, bid and spread are the book's 0.45, 0.43 and 0.02. The volume 812345.5 lies exactly halfway
// and goes to the even 812346. The weekly change is negative among positive ones, which makes the
// trend mixed, and the summary names three of the four tags.
const std::string MARKET_READ =
    R"({"summary":"type binary_yes_no; book moneyline; ask 0.45; bid 0.43; spread 0.02; 24h +5.0%; liq 951; )"
    R"(vol 812346; tags NBA, Basketball, Sports","market_type":"binary_yes_no","sports_market_type":"moneyline",)"
    R"("best_ask":0.45,"best_bid":0.43,"spread":0.02,"price_change_24h_pct":5.0,"trend_alignment":"mixed",)"
    R"("present_trend_horizons":["1h","24h","1w","1mo"],"liquidity":950.6,"volume":812345.5,"competitive":0.91,)"
    R"("tag_hints":)" + TAGS + "}";
// The 24h value is a percentage beside raw fractions. The alignment uses only the signs, so the
// different scales do not matter to it.
const std::string TREND =
    R"({"sequence":[{"horizon":"1h","value":0.01},{"horizon":"24h","value":5.0},{"horizon":"1w","value":-0.02},)"
    R"({"horizon":"1mo","value":0.08},{"horizon":"1y","value":null}],"alignment":"mixed",)"
    R"("present_horizons":["1h","24h","1w","1mo"]})";
const std::string ORDERBOOK =
    R"({"available":true,"best_bid":0.43,"best_ask":0.45,"spread":0.02,"tick_size":"0.01","min_order_size_raw":"5",)" +
    std::string(AVAILABLE_TAIL) + R"("source":"http_book"})";
// The beginning that the market object shares in the snapshot and in its summary. They part right
// after it: the snapshot goes on with the token ids, the summary with the outcome prices.
const std::string MARKET_HEAD =
    R"("slug":"will-the-lakers-win-the-2025-nba-finals","question":"Will the Lakers win the 2025 NBA Finals?",)"
    R"("condition_id":"0x9c1f6d2e4b7a8c3d5e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d",)"
    R"("selected_token_id":"48213905417762309158","outcomes":["Yes","No"],)";
const std::string EVENT =
    R"({"id":20250,"slug":"nba-finals-2025","title":"NBA Finals 2025","description":"Who will win the 2025 NBA )"
    R"(Finals?","sport":"nba","event_date":"2025-06-05","start_time":"2025-06-05T00:30:00Z",)"
    R"("open_interest":125000.5,"series_slug":"nba","series_title":"NBA","context_description":"Lakers lead the )"
    R"(series 2-1 after a Game 3 win; LeBron James is listed as probable.","context_updated_at":)"
    R"("2025-06-01T12:00:00Z","context_requires_regen":false,"context_freshness":"fresh","category":"Sports",)"
    R"("tag_labels":)" + TAGS + "}";

TEST_F(ReviewSnapshot, WholeSnapshotAndItsSummary) {
  serve_market(finals_event());
  // Trade price and price differ on purpose, so the copy edge shows which was used: from 0.41 to
  // the ask 0.45 is a gap of 0.04, 9.7561 percent and 400 basis points. The padded wallet must
  // arrive trimmed.
  const Json metadata = {{"wallet", std::string("  ") + WALLET + "  "},
                         {"trade_price", 0.41},
                         {"price", 0.42},
                         {"notional", 1200.0}};
  const QuillmoorAlert a = alert(metadata);
  Json details = service->_build_alert_details(a, resolved(), true);
  // The details do not contain a balance by themselves. The caller adds it, and the snapshot moves
  // it into bot_state.
  details["available_balance_usdc"] = 480.25;
  const Json snapshot = build(a, resolved(), details);

  // The whole text is pinned, key order included. Two things are easy to mix up: the market's
  // best_ask 0.44 is from the metadata while the order book beside it says 0.45, and the market's
  // own tags appear as slugs while tag_hints holds the event's labels.
  const std::string expected =
      R"({"schema_version":1,"execution":{"style":"market_fok","size_unit":"usd_notional",)"
      R"("market_order_min_notional_usd":1.0,"limit_order_min_shares":5.0,"max_position_price":0.85,)"
      R"("notes":["This bot currently executes BUYs as USD-sized market orders.","The AI may reduce usd_size )"
      R"(only; it must never reinterpret that as shares.","The 5-share minimum applies only to future )"
      R"(limit-order AI flows."]},)"
      R"("trade":{"source":"wallet-copy","source_id":"copy-7781","trade_side":"BUY","outcome":"YES",)"
      R"("outcome_name":"Yes","usd_size":25.0,"share_size":null,"exposure_label":)" + EXPOSURE +
      R"(,"bet_meaning":)" + BET_MEANING + R"(,"market_contract":)" + CONTRACT + "}," +
      R"("web_verification":{"claim":)" + BET_MEANING +
      R"(,"question":"Will the Lakers win the 2025 NBA Finals?","outcome":"YES","market_type":"binary_yes_no",)"
      R"("focus":"Search current injuries, depth chart changes, recent results, betting odds, and analyst )"
      R"(coverage that bear on whether the claimed outcome is supported or contradicted."},)"
      R"("persona":)" + PERSONA + R"(,"market_read":)" + MARKET_READ + "," +
      R"("market":{)" + MARKET_HEAD +
      R"("clob_token_ids":["48213905417762309158","91730264810055738291"],"outcome_prices":["0.44","0.56"],)"
      R"("neg_risk":false,"end_date":"2025-06-22T23:59:00Z","active":true,"closed":false,"resolved":null,)"
      R"("accepting_orders":true,"volume":812345.5,"liquidity":950.6,"price_change_24h_pct":5.0,)"
      R"("one_hour_price_change":0.01,"one_week_price_change":-0.02,"one_month_price_change":0.08,)"
      R"("one_year_price_change":null,"last_trade_price":0.44,"best_bid":0.43,"best_ask":0.44,)"
      R"("market_spread":0.01,"sports_market_type":"moneyline","competitive":0.91,"order_min_size":5.0,)"
      R"("order_price_min_tick_size":0.01,"market_metadata":{"league":"NBA","season":2025},"trend_ladder":)" +
      TREND + R"(,"tags":["nba","sports"],"tag_ids":["745","1"],"tag_hints":)" + TAGS +
      R"(,"orderbook":)" + ORDERBOOK + "}," + R"("event":)" + EVENT + "," +
      R"("source_signal":{"wallet":"0x4f3a9b2c1d0e8f7a6b5c4d3e2f1a0b9c8d7e6f5a","notional":1200.0,"price":0.42,)"
      R"("trade_price":0.41,"copy_edge":{"available":true,"soft_signal_only":true,"source_trade_price":0.41,)"
      R"("current_best_ask":0.45,"absolute_gap":0.04,"relative_gap_pct":9.7561,"gap_bps":400.0,)"
      R"("label":"late_but_eligible","max_position_price":0.85,"price_ceiling":0.85,)"
      R"("current_entry_eligible":true}},)"
      R"("bot_state":{"dry_run":true,"available_balance_usdc":480.25,"default_usd_size":1.0,)"
      R"("max_usd_size":1000000.0}})";
  EXPECT_EQ(compact(snapshot), expected);

  // The summary leaves out execution, web_verification, source_signal, bot_state, and from the
  // market the token ids, resolved, tags and tag ids. It lifts slug, event id and freshness to the
  // top and writes the 24h change under two names.
  const std::string expected_summary =
      R"({"exposure_label":)" + EXPOSURE +
      R"(,"source":"wallet-copy","market_slug":"will-the-lakers-win-the-2025-nba-finals",)"
      R"("event_slug":"nba-finals-2025","event_id":20250,"context_freshness":"fresh","context_requires_regen":false,)"
      R"("trade":{"trade_side":"BUY","outcome":"YES","outcome_name":"Yes","bet_meaning":)" + BET_MEANING +
      R"(,"market_contract":)" + CONTRACT + R"(,"usd_size":25.0,"share_size":null},)" +
      R"("persona":)" + PERSONA + R"(,"market_read":)" + MARKET_READ + "," +
      R"("market":{)" + MARKET_HEAD +
      R"("outcome_prices":["0.44","0.56"],"neg_risk":false,"end_date":"2025-06-22T23:59:00Z","active":true,)"
      R"("closed":false,"accepting_orders":true,"volume":812345.5,"liquidity":950.6,"price_change_24h_pct":5.0,)"
      R"("price_change_pct_24h":5.0,"one_hour_price_change":0.01,"one_week_price_change":-0.02,)"
      R"("one_month_price_change":0.08,"one_year_price_change":null,"last_trade_price":0.44,"best_bid":0.43,)"
      R"("best_ask":0.44,"market_spread":0.01,"sports_market_type":"moneyline","competitive":0.91,)"
      R"("order_min_size":5.0,"order_price_min_tick_size":0.01,"market_metadata":{"league":"NBA","season":2025},)"
      R"("trend_ladder":)" + TREND + R"(,"orderbook":)" + ORDERBOOK + R"(,"tag_hints":)" + TAGS + "}," +
      R"("event":)" + EVENT + "}";
  EXPECT_EQ(compact(ai_confluence::summarize_snapshot(snapshot)), expected_summary);

  // The embedded event had context and tags: no event lookup, one book request.
  EXPECT_EQ(metadata_targets(), (Texts{std::string("/markets?slug=") + SLUG}));
  EXPECT_EQ(book_requests(), 1u);
  // The book is the last request, so the market has been fetched and checked before the book is
  // asked for.
  EXPECT_EQ(peer.requests().back().target, std::string("/book?token_id=") + TOKEN);
}

TEST_F(ReviewSnapshot, TokenOfAnotherMarketFailsBeforeEventAndBook) {
  // Without a context this event would need a lookup. That none is recorded below shows the token
  // is checked before the event is completed.
  Json thin_event = finals_event();
  thin_event["eventMetadata"]["context_description"] = "";
  thin_event.erase("description");  // would otherwise stand in for the context
  serve_market(thin_event);
  try {
    build(alert(), resolved("777"), Json::object());
    // Without this line a build that does not throw would pass the test unnoticed.
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Resolved token_id does not belong to the fetched Razezozide market.");
  }
  EXPECT_EQ(metadata_targets(), (Texts{std::string("/markets?slug=") + SLUG}));
  EXPECT_EQ(book_requests(), 0u);
}

TEST_F(ReviewSnapshot, AnUnknownMarketFailsAsTheLookupDoes) {
  // The lookup succeeds but finds an empty list. The error names the slug and passes through the
  // snapshot unchanged, before the book is asked.
  peer.route("GET", "/markets", FakeResponse::json("[]"));
  try {
    build(alert());
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Market with slug '") + SLUG + "' was not found on Razezozide.");
  }
  EXPECT_EQ(book_requests(), 0u);
}

TEST_F(ReviewSnapshot, EventChoice) {
  // The looked-up event differs from the embedded one by its title.
  Json looked_up = finals_event();
  looked_up["title"] = "NBA Finals 2025 (looked up)";
  const std::string search = "/events?slug=";
  struct Case {
    const char* name;
    std::function<Json()> embedded;  // null: the market has no parent event
    bool lookup_answers;
    Texts event_requests;
    Json title;
  };
  // An embedded event is used as it is when it has a context and tags. Otherwise it is looked up
  // by slug, or by id when it has no slug, and kept when it has neither. Once a lookup is made its
  // result counts alone: if all three addresses give nothing, the embedded event is not used as a
  // substitute.
  const Case cases[] = {
      {"context and tags: used as it is", [] { return finals_event(); }, true, {}, "NBA Finals 2025"},
      {"context of blanks: looked up by slug",
       [] {
         Json e = finals_event();
         e["eventMetadata"]["context_description"] = "   ";
         return e;
       },
       true, {search + "nba-finals-2025"}, "NBA Finals 2025 (looked up)"},
      {"no tags and no slug: looked up by id",
       [] {
         Json e = finals_event();
         e.erase("tags");
         e.erase("slug");
         return e;
       },
       true, {search + "20250", "/events/20250"}, "NBA Finals 2025 (looked up)"},
      {"no tags, no slug, no id: used as it is",
       [] {
         Json e = finals_event();
         e.erase("tags");
         e.erase("slug");
         e.erase("id");
         return e;
       },
       true, {}, "NBA Finals 2025"},
      {"a lookup that answers nothing drops the embedded event",
       [] {
         Json e = finals_event();
         e.erase("tags");
         return e;
       },
       false, {search + "nba-finals-2025", "/events/slug/nba-finals-2025", "/events/nba-finals-2025"}, nullptr},
      {"no parent event: no lookup, no event", nullptr, true, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service each time: the gateway caches markets and failed event lookups.
    make_service();
    // A separate fake for each row keeps its list of event requests apart from those of other
    // rows. The order book still comes from the shared one.
    FakeHttpServer meta;
    settings.ziva_meta_host = meta.url("");
    // A row without a function passes a null event, and the market is then served without a
    // parent.
    meta.route("GET", "/markets",
               FakeResponse::json(dump_json(Json::array({market_object(c.embedded ? c.embedded() : Json())}))));
    // When the routes are left out, none of the event addresses yields an event, and the service
    // tries them one after another.
    if (c.lookup_answers) {
      meta.route("GET", "/events", FakeResponse::json(dump_json(Json::array({looked_up}))));
      meta.route("GET", "/events/20250", FakeResponse::json(dump_json(looked_up)));
    }

    const Json snapshot = build(alert());
    Texts event_requests;
    for (const auto& r : meta.requests())
      if (r.path.starts_with("/events")) event_requests.push_back(r.target);
    EXPECT_EQ(event_requests, c.event_requests);
    EXPECT_EQ(snapshot["event"]["title"], c.title);
    if (c.title.is_null()) {
      // Without an event the object keeps all its keys, most of them null, so readers need no
      // special case. The flag is false, the freshness "missing" and the labels an empty list.
      EXPECT_EQ(compact(snapshot["event"]),
                R"({"id":null,"slug":null,"title":null,"description":null,"sport":null,"event_date":null,)"
                R"("start_time":null,"open_interest":null,"series_slug":null,"series_title":null,)"
                R"("context_description":null,"context_updated_at":null,"context_requires_regen":false,)"
                R"("context_freshness":"missing","category":null,"tag_labels":[]})");
      // The market still has its own tags NBA and Sports, but neither the persona nor the hints
      // fall back to them; both use only what the event provides.
      EXPECT_EQ(snapshot["persona"]["reason"], "fallback market_type: binary_yes_no");
      EXPECT_EQ(snapshot["market"]["tag_hints"], Json::array());
    }
  }
}

TEST_F(ReviewSnapshot, SourcePriceCapAndDetails) {
  serve_market(finals_event());
  struct Case {
    const char* name;
    std::string source;
    Json metadata;
    std::function<void()> arrange;
    double cap;
    Json copy_edge_source;  // null: the copy edge is unavailable
  };
  // The trade price is used unless it is null, so 0 is taken instead of the price 0.4 and then
  // leaves the copy edge unavailable. The text "0.44" counts as a number. The cap depends on the
  // source: wallet-copy and whale-trading have their own settings, the webhook gets 1.0, and a
  // configured 1.5 is held to 1.0.
  const Case cases[] = {
      {"trade price 0 stands over price", "wallet-copy", {{"trade_price", 0}, {"price", 0.4}}, [] {}, 0.85, nullptr},
      {"null trade price takes price", "wallet-copy", {{"trade_price", nullptr}, {"price", 0.4}}, [] {}, 0.85, 0.4},
      {"webhook has no cap", "webhook", {{"trade_price", 0.44}}, [] {}, 1.0, 0.44},
      {"copy cap above 1 counts as 1", "wallet-copy", {{"price", "0.44"}},
       [this] { store->set_meta("runtime_config", {{"copy_max_position_price", 1.5}}); }, 1.0, 0.44},
      {"whale cap", "whale-trading", Json::object(),
       [this] { store->set_meta("runtime_config", {{"whale_max_position_price", 0.7}}); }, 0.7, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored configuration overrides the settings and lasts beyond a row, so it is emptied
    // before each one; otherwise the 1.5 of the copy row would still be there for the next.
    store->set_meta("runtime_config", Json::object());
    c.arrange();
    const QuillmoorAlert a = alert(c.metadata, c.source);
    const Json snapshot = build(a, resolved(), service->_build_alert_details(a, resolved(), false));
    EXPECT_EQ(snapshot["execution"]["max_position_price"], c.cap);
    const Json& edge = snapshot["source_signal"]["copy_edge"];
    EXPECT_EQ(edge["price_ceiling"], c.cap);
    EXPECT_EQ(edge["available"], !c.copy_edge_source.is_null());
    if (!c.copy_edge_source.is_null()) {
      EXPECT_EQ(edge["source_trade_price"], c.copy_edge_source);
    }
    // No balance was added to these details, so the field is null and not 0.
    EXPECT_EQ(snapshot["bot_state"]["available_balance_usdc"], nullptr);
    EXPECT_EQ(snapshot["bot_state"]["dry_run"], true);  // the service's mode, not the details'
  }

  // A wallet of blanks gives no source_wallet detail: the snapshot carries the metadata's value unchanged.
  const QuillmoorAlert blank = alert({{"wallet", "   "}});
  EXPECT_EQ(build(blank)["source_signal"]["wallet"], "   ");
  EXPECT_EQ(build(alert())["source_signal"]["wallet"], nullptr);
}

}  // namespace
}  // namespace quillmoor::app
