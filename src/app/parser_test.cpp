// Alert-text parser: the market-entry form, the key/value form, severity,
// amounts and the source id.
#include "app/parser.hpp"

#include <gtest/gtest.h>

#include <random>

#include "app/log_capture_test_util.hpp"
#include "app/parser_test_util.hpp"

using namespace quillmoor::app;
namespace app = quillmoor::app;

namespace quillmoor::app {
void PrintTo(const MarketEntry& m, std::ostream* os) {
  *os << "{question \"" << m.question << "\", slug \"" << m.slug << "\", side \"" << m.side << "\", price \""
      << m.price << "\"}";
}
}  // namespace quillmoor::app

namespace {

const std::string LINK = "https://razezozide.com/event/will-it-rain?tid=1";
const std::string CENT = "\xc2\xa2";          // ¢
const std::string CIRCLE = "\xf0\x9f\x9f\xa2";  // a coloured-circle marker

struct Expect {
  std::string outcome;
  std::optional<std::string> slug, question;
  std::optional<double> max_price, usd_size;
  AlertSeverity severity = AlertSeverity::critical;
};

void check(const std::string& text, const Expect& e) {
  SCOPED_TRACE(text);
  QuillmoorAlert a = parse_raw_alert(text);
  EXPECT_EQ(a.outcome.value(), e.outcome);
  EXPECT_EQ(a.market_slug, e.slug);
  EXPECT_EQ(a.question, e.question);
  EXPECT_EQ(a.max_price, e.max_price);
  EXPECT_EQ(a.usd_size, e.usd_size);
  EXPECT_EQ(a.severity, e.severity);
  EXPECT_EQ(a.source, "telegram");
  EXPECT_EQ(a.trade_side, TradeSide::buy);
  EXPECT_FALSE(a.share_size.has_value());
  EXPECT_FALSE(a.outcome_name.has_value());
  EXPECT_TRUE(a.metadata.empty());
}

TEST(ParseRawAlert, MarketEntryForm) {
  check(CIRCLE + "\n\nWill it rain?\n\n(" + LINK + ")\n\nYES 45" + CENT,
        {"YES", "will-it-rain", "Will it rain?", 0.45, std::nullopt});
  // Without the marker the optional leading character takes the first letter.
  check("Will it rain? (" + LINK + ")\nYES 45" + CENT, {"YES", "will-it-rain", "ill it rain?", 0.45, std::nullopt});
  // The slug may end right at the closing parenthesis.
  check("- Will it rain? (https://razezozide.com/market/will-it-rain)\r\nNO 3" + CENT,
        {"NO", "will-it-rain", "Will it rain?", 0.03, std::nullopt});
  check("- Q (https://razezozide.com/event/will-it-rain/sub)\nyes 7" + CENT, {"YES", "will-it-rain", "Q", 0.07, std::nullopt});
  // Capitals in the link's slug are captured as written.
  check("- Q (http://RAZEZOZIDE.com/event/Will-It-Rain?x)\nNO 50" + CENT, {"NO", "Will-It-Rain", "Q", 0.5, std::nullopt});
  // Block and key/value lines together: the block wins; usd and severity come from the whole text.
  check("- Q (" + LINK + ")\nNO 12" + CENT + "\nside: yes\nmarket: other\nusd: 5\nseverity: low",
        {"NO", "will-it-rain", "Q", 0.12, 5.0, AlertSeverity::low});
}

TEST(ParseRawAlert, KeyValueForm) {
  check("side=No\nmarket: btc-100k\nmax price: 0.6\nusd: 25\nseverity: high",
        {"NO", "btc-100k", std::nullopt, 0.6, 25.0, AlertSeverity::high});
  check("outcome: yes price: 45", {"YES", std::nullopt, std::nullopt, 45.0, std::nullopt});
  check("BUY YES https://razezozide.com/market/a-b?x=1 slug: other", {"YES", "a-b", std::nullopt, std::nullopt, std::nullopt});
  check("direction - no\ntitle: Will BTC reach 100k?  \nmax_price=0.25",
        {"NO", std::nullopt, "Will BTC reach 100k?", 0.25, std::nullopt, AlertSeverity::critical});
  check("Outcome:YES\nquestion: Will it hit a new high?", {"YES", std::nullopt, "Will it hit a new high?", std::nullopt,
                                                            std::nullopt, AlertSeverity::high});
  // An indented side word or a blank before the cent sign: no market-entry match.
  check("- Q (" + LINK + ")\n  YES 45" + CENT + "\nside: no", {"NO", "will-it-rain", std::nullopt, std::nullopt, std::nullopt});
}

TEST(ParseRawAlert, Amounts) {
  struct Case {
    std::string text;
    std::optional<double> usd;
  } cases[] = {
      {"side: yes amount: $1,000", 1000.0},
      {"side: yes usd: 12,500.50", 12500.5},
      {"side: yes usd_size = $ 1,000,000", 1000000.0},
      {"side: yes size: 1234,567", 1234.0},
      {"side: yes usd: 25, max price: 0.6", 25.0},
      {"side: yes usd: 1,5", 1.0},
      {"side: yes usd: .5", std::nullopt},
      {"side: yes USD: 7.25", 7.25},
      // The separated form counts only when it ends the number; otherwise
      // the digits before the first comma.
      {"side: yes usd: 12,3456", 12.0},
      {"side: yes usd: 1,0000", 1.0},
      {"side: yes usd: 1,000,0000", 1.0},
      {"side: yes usd: 1,000,5", 1.0},
      {"side: yes usd: 1,000, 5", 1000.0},
      {"side: yes usd: 1,000,000.25 max price: 0.6", 1000000.25},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_raw_alert(c.text).usd_size, c.usd) << c.text;
}

TEST(ParseRawAlert, NoOutcomeFails) {
  for (const std::string& text : std::vector<std::string>{"", "   \n ", "direction: yesterday", "reside: yes", "market: x usd: 5",
                           "- Q (" + LINK + ")\n  YES 45" + CENT, "- Q (" + LINK + ")\nYES 45 " + CENT}) {
    try {
      parse_raw_alert(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Could not parse outcome direction from alert text.");
    }
  }
}

TEST(ParseRawAlert, SourceIdAndRawText) {
  auto a = parse_raw_alert("  side: yes\n", "webhook");
  auto b = parse_raw_alert("\tside: yes");
  EXPECT_EQ(a.source, "webhook");
  EXPECT_EQ(a.raw_text, std::optional<std::string>("side: yes"));
  EXPECT_EQ(a.source_id, b.source_id);
  // SHA-256("side: yes") begins with these 16 hex digits.
  EXPECT_EQ(a.source_id, std::optional<std::string>(_source_id("side: yes")));
  EXPECT_EQ(_source_id("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(_source_id(""), "e3b0c44298fc1c14");
  EXPECT_NE(parse_raw_alert("Side: yes").source_id, a.source_id);
  EXPECT_NE(parse_raw_alert("side:  yes").source_id, a.source_id);
}

// The linear scan finds what the one backtracking pattern finds, groups
// included: hand-made cases, then texts made of the pattern's pieces.
TEST(SearchMarketEntry, FindsWhatTheBacktrackingPatternFinds) {
  const std::string L = "(https://razezozide.com/event/";
  const std::vector<std::string> cases = {
      "",
      "Q " + L + "a)\nYES 1" + CENT,
      // The first link has no side line; the question runs on to the second.
      "Q " + L + "a) x " + L + "b)\nNO 2" + CENT,
      // Two links before one ")": the first good one ends the question.
      "Q " + L + "a " + L + "b)\nYES 3" + CENT,
      // A link on an earlier line: the search starts on the question's line.
      L + "a\nQ " + L + "b)\n\n YES 4" + CENT,
      "Q " + L + "a)\n\n YES 4" + CENT + "\nR " + L + "b)\r\nno 5" + CENT,
      // White space only as the question, a marker then blank lines, a
      // question of one character.
      " \t" + L + "a)\nYES 6" + CENT,
      CIRCLE + "\n \n" + L + "a)\nYES 6" + CENT,
      "x" + L + "a)\nYES 6" + CENT,
      "xy" + L + "a)\nYES 6" + CENT,
      // An invalid byte in the question, in the link's tail, before the ")".
      "Q\xff R " + L + "a)\nYES 7" + CENT,
      "Q " + L + "a\xff)\nYES 7" + CENT,
      "Q " + L + "a-b?x=(1)\nYES 8" + CENT,
      // Case-insensitive pieces: the long s in "yes", the Kelvin sign in "market".
      "Q (http://razezozide.com/mar\xe2\x84\xaa" "et/a)\nYE\xc5\xbf 9" + CENT,
      "Q " + L + "a)\xc2\xa0\n\xe3\x80\x80YES\n 10" + CENT,
  };
  for (const auto& text : cases) EXPECT_EQ(_search_market_entry(text), app::testing::reference_market_entry(text)) << text;

  // Blocks made of the pattern's parts, each part often broken.
  const std::vector<std::vector<std::string>> parts = {
      {"", "", CIRCLE, "x", " ", "\n", "Q? ", "Will it rain?", "\xff", "(", ")", "\n\t "},
      {"", " ", "\n", "\t\n "},
      {L, L, "(http://RAZEZOZIDE.com/market/", "(https://other.com/event/", "https://razezozide.com/event/"},
      {"ab", "a-b", "", "\xe2\x84\xaa"},
      {"", "", "?x=1", "/s", " ", "\n", "(", "\xff", L + "c"},
      {")", ")", "", "))"},
      {"\n", "\r\n", " \n", "\n\n ", " ", "", "\xc2\xa0\n", "\r"},
      {"YES", "no", "ye\xc5\xbf", "NO", "YE", ""},
      {" ", "\t", "\n", "", "  "},
      {"45", "7", "", "x"},
      {CENT, CENT, "", " " + CENT, "\xc2"}};
  std::mt19937 rng(34);
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  int found = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int blocks = std::uniform_int_distribution<int>(1, 3)(rng); blocks > 0; --blocks)
      for (const auto& choices : parts) text += pick(choices);
    auto want = app::testing::reference_market_entry(text);
    found += want.has_value();
    ASSERT_EQ(_search_market_entry(text), want) << text;
  }
  EXPECT_GT(found, 100);  // the mix reaches the block often enough to compare groups
}

// Texts built to make backtracking patterns rescan them: each reads to the
// right fields, and no pattern stops at the engine's limit.
TEST(ParseRawAlert, LongHostileTextsReadInFull) {
  app::testing::NamedLogCapture log({"platform.value.regex"});
  std::string links = "side: yes\n";
  while (links.size() < 200000) links += "(https://razezozide.com/event/ab";
  auto a = parse_raw_alert(links);
  EXPECT_EQ(a.outcome.value(), "YES");
  EXPECT_EQ(a.market_slug, std::optional<std::string>("ab"));

  const std::string blanks(100000, ' ');
  auto b = parse_raw_alert("usd:" + blanks + "x side" + blanks + "x side" + blanks + "- no");
  EXPECT_EQ(b.outcome.value(), "NO");
  EXPECT_FALSE(b.usd_size.has_value());
  auto c = parse_raw_alert("side: no\nQ (" + LINK + ")" + blanks + "\nYES" + blanks + "45" + CENT);
  EXPECT_EQ(c.outcome.value(), "YES");
  EXPECT_EQ(c.max_price, 0.45);
  EXPECT_EQ(log.messages(30), std::vector<std::string>{});
}

TEST(ParseGenericFields, ReturnsTheFourValues) {
  auto [o, slug, q, mp] = _parse_generic_fields("outcome: no slug: my-slug question: Why? price: 0.3");
  EXPECT_EQ(o, OutcomeSide::no);
  EXPECT_EQ(slug, std::optional<std::string>("my-slug"));
  EXPECT_EQ(q, std::optional<std::string>("Why? price: 0.3"));
  EXPECT_EQ(mp, 0.3);
  EXPECT_THROW(_parse_generic_fields("nothing"), std::invalid_argument);
}

}  // namespace
