// Masking of keys, addresses and query values in log texts; outcome, wallet,
// price, count and timestamp helpers.
#include "app/utils/utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <list>

#include "app/config.hpp"
#include "platform/clock.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/value/text.hpp"

using namespace quillmoor::app;

namespace {

// 40 hex digits in mixed case, so the same constant serves the masking tests and those that expect
// lower case.
const std::string ADDR = "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01";

TEST(SafeLogMessage, Table) {
  // A hash of 64 digits: the address pattern takes "0x" and the first 40, which leaves the 24
  // letters "b" behind the mask.
  std::string hash64 = "0x" + std::string(40, 'a') + std::string(24, 'b');
  // Each text runs through the three passes, so the expected output also shows which pass got
  // there first. The 24 letters "q" are long enough for the key pattern, which replaces the name
  // along with the value; "abc" is too short and is left to the query pass. "monkey=" is matched
  // from its "key" on, because the pattern asks for no word boundary.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/positions?user=" + ADDR + "&limit=5", "/positions?user=[REDACTED]&limit=5"},
      {"/x?TOKEN=abc", "/x?token=[REDACTED]"},
      {"?token=" + std::string(24, 'q'), "?[REDACTED-API-KEY]"},
      {hash64, "0x[REDACTED]" + std::string(24, 'b')},
      {"monkey=" + std::string(20, 'z'), "mon[REDACTED-API-KEY]"},
      {"secret: short", "secret: short"},
      {"api_key = \"" + std::string(25, 'k') + "\" end", "[REDACTED-API-KEY]\" end"},
      {"auth sk-or-v1-" + std::string(30, '9') + " done", "auth [REDACTED-API-KEY] done"},
      {"ziva_" + std::string(64, 'F'), "[REDACTED-API-KEY]"},
      {"wallet " + ADDR + " ok", "wallet 0x[REDACTED] ok"},
      {"a?api-key=v1&b", "a?api-key=[REDACTED]&b"},
      {"q?address=x y", "q?address=[REDACTED] y"},
      {"plain text", "plain text"},
  };
  for (auto& c : cases) EXPECT_EQ(safe_log_message(c.in), c.out) << c.in;
}

// The overloads for other types must print a missing value as "None" and a boolean as "True", not
// as an empty text or 1.
TEST(SafeLogMessage, NonTextValues) {
  EXPECT_EQ(safe_log_message(nullptr), "None");
  EXPECT_EQ(safe_log_message(std::optional<std::string>{}), "None");
  EXPECT_EQ(safe_log_message(5), "5");
  EXPECT_EQ(safe_log_message(2.5), "2.5");
  EXPECT_EQ(safe_log_message(true), "True");
}

// With only ASCII white space in the class, the value match would run on through U+3000 and
// swallow "tail".
TEST(SafeLogMessage, UnicodeWhiteSpaceEndsQueryValue) {
  // U+3000 ideographic space ends the value like an ASCII space.
  EXPECT_EQ(safe_log_message("?user=bob\u3000tail"), "?user=[REDACTED]\u3000tail");
}

}  // namespace

// ---- outcomes, wallets, prices, counts, timestamps -----------------------------------

namespace {

using quillmoor::platform::value::Json;

// A clock fixed at one instant, and a time zone for the test.
struct FixedClock : quillmoor::platform::Clock {
  double t;
  explicit FixedClock(double t) : t(t) {}
  double time() const override { return t; }
  double monotonic() const override { return 0; }
};

// Holds the clock that platform code points to, so it must outlive each call that asks for the
// time. The destructor body runs before the members go, so the global clock pointer is cleared
// while the clock still exists.
struct ClockAndZone {
  FixedClock clock;
  quillmoor::platform::testing::EnvGuard env;
  ClockAndZone(double t, const char* tz) : clock(t) {
    env.set("TZ", tz);
    // The C library picks up a changed TZ through tzset, so this has to follow the set call.
    tzset();
    quillmoor::platform::set_clock(&clock);
  }
  ~ClockAndZone() { quillmoor::platform::set_clock(nullptr); }
};

// Declare it before the object that changes TZ: locals are destroyed in reverse order, so tzset
// then runs last, once the environment guard is gone.
struct TzReset {
  ~TzReset() { tzset(); }
};

// Case and outer white space are forgiven, but a named side such as "UP" gives nothing rather than
// a guess.
TEST(ParseOutcome, OnlyYesAndNo) {
  EXPECT_EQ(_parse_outcome(" yes\n"), OutcomeSide::yes);
  EXPECT_EQ(_parse_outcome("No"), OutcomeSide::no);
  EXPECT_EQ(_parse_outcome("UP"), std::nullopt);
  EXPECT_EQ(_parse_outcome(""), std::nullopt);
  EXPECT_EQ(_parse_outcome(std::nullopt), std::nullopt);
}

TEST(Wallets, NormAndValidity) {
  EXPECT_EQ(_wallet_norm(std::optional<std::string>("  0xAbC ")), "0xabc");
  EXPECT_EQ(_wallet_norm(std::optional<std::string>()), "");
  EXPECT_EQ(_wallet_norm(Json(nullptr)), "");
  EXPECT_EQ(_wallet_norm(Json(" 0xAB")), "0xab");
  EXPECT_EQ(_wallet_norm(std::string(" 0xAB ")), "0xab");
  EXPECT_EQ(_wallet_norm(" 0xC"), "0xc");
  EXPECT_TRUE(_is_valid_wallet(ADDR));
  EXPECT_TRUE(_is_valid_wallet(std::string_view(" " + ADDR + " ")));
  // One digit short, one too many, and then the right length without "0x": each part of the wallet
  // form is tested by itself.
  EXPECT_FALSE(_is_valid_wallet(std::string_view(ADDR.substr(0, 41))));
  EXPECT_FALSE(_is_valid_wallet(std::string_view(ADDR + "a")));
  EXPECT_FALSE(_is_valid_wallet(std::string_view("00" + ADDR.substr(2))));
  EXPECT_FALSE(_is_valid_wallet(Json(5)));

  Settings s;
  s.ziva_funder = ADDR;
  s.ziva_proxy_wallet = "";
  EXPECT_EQ(_self_wallets_from_settings(s), (std::set<std::string>{"0xabcdef0123456789abcdef0123456789abcdef01"}));
  // The same wallet in capitals and with a leading space must fall together with the first entry,
  // which keeps the set at one.
  s.ziva_proxy_wallet = " 0xABCDEF0123456789ABCDEF0123456789ABCDEF01";
  EXPECT_EQ(_self_wallets_from_settings(s).size(), 1u);
  s.ziva_proxy_wallet = "0x" + std::string(40, '2');
  EXPECT_EQ(_self_wallets_from_settings(s).size(), 2u);
  // An invalid wallet and an unset one are both left out, with no error raised.
  s.ziva_funder = "0x123";
  s.ziva_proxy_wallet.reset();
  EXPECT_TRUE(_self_wallets_from_settings(s).empty());
}

TEST(PositionKey, SlugUnchangedOutcomeUpper) {
  EXPECT_EQ(_position_key("my-market", OutcomeSide::no), "my-market:NO");
  EXPECT_EQ(_position_key("My-Market", std::string_view("yes")), "My-Market:YES");
  // The spaces on both sides survive: the key is built from the slug and outcome as given, apart
  // from case.
  EXPECT_EQ(_position_key(" m ", std::string_view(" y ")), " m : Y ");
}

TEST(PositionKey, ANamedOutcomeIsKnownByItsName) {
  struct Case {
    const char* outcome;
    const char* name;
    const char* known;
  };
  // The name wins unless it is the same yes/no word as the side. "NO" with the name "Yes" differs,
  // so "Yes" is the result. "STRASSE" and "straße" are equal in upper case, but the word is
  // neither YES nor NO, so the name's own spelling stays.
  const Case cases[] = {
      {"YES", "Alice", "Alice"},  {"YES", " Bob ", "Bob"},   {"NO", "Down", "Down"},
      {"NO", "Yes", "Yes"},       // the name picks the token, and the key
      {"YES", "Yes", "YES"},      {"NO", " no ", "NO"},     {"YES", "", "YES"},
      {"YES", "  ", "YES"},
      // A named outcome sent as its own side is known by its name as spelt.
      {"ALICE", "Alice", "Alice"}, {" up ", "Up", "Up"},   {"STRASSE", "straße", "straße"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_position_outcome(c.outcome, c.name), c.known) << c.outcome << " / " << c.name;
}

TEST(Prices, HasPriceProfitAndSideConversion) {
  EXPECT_FALSE(_has_price(0.0));
  EXPECT_FALSE(_has_price(1.0));
  EXPECT_FALSE(_has_price(std::nullopt));
  EXPECT_TRUE(_has_price(0.001));
  EXPECT_TRUE(_has_price(0.999));

  // 0.25 and 0.5 are exact in binary, so the results can be compared without a tolerance.
  EXPECT_EQ(_single_outcome_potential_profit_pct(0.25), 75.0);
  EXPECT_EQ(_single_outcome_potential_profit_pct(0.5), 50.0);
  EXPECT_EQ(_single_outcome_potential_profit_pct(1.0), std::nullopt);
  EXPECT_EQ(_single_outcome_potential_profit_pct(std::nullopt), std::nullopt);

  auto yes = OutcomeSide::yes, no = OutcomeSide::no;
  EXPECT_EQ(_price_for_side_from_trade_price(0.3, yes, yes), 0.3);
  // The expected value is written as the same subtraction, so the exact comparison does not hang
  // on how a decimal literal is rounded.
  EXPECT_EQ(_price_for_side_from_trade_price(0.3, yes, no), 1.0 - 0.3);
  // 1 - 0.99995 falls below the floor of 0.0001; in the next case 0.99999 is over the cap of
  // 0.9999.
  EXPECT_EQ(_price_for_side_from_trade_price(0.99995, yes, no), 0.0001);
  EXPECT_EQ(_price_for_side_from_trade_price(0.00001, yes, no), 0.9999);
  EXPECT_EQ(_price_for_side_from_trade_price(0.4, OutcomeSide("UP"), OutcomeSide("DOWN")), 1.0 - 0.4);
  EXPECT_EQ(_price_for_side_from_trade_price(1.0, yes, no), std::nullopt);
  EXPECT_EQ(_price_for_side_from_trade_price(0.0, yes, yes), std::nullopt);
  EXPECT_EQ(_price_for_side_from_trade_price(std::nullopt, yes, yes), std::nullopt);
}

TEST(CountBetween, InclusiveBoundsAndAnyRange) {
  // Both bounds are 3 for three items, so the check must include each end. The later calls use a
  // list and a JSON array to show that the container type does not matter.
  EXPECT_TRUE(_count_between(std::vector<int>{1, 2, 3}, 3, 3));
  EXPECT_FALSE(_count_between(std::vector<int>{}, 1, 5));
  EXPECT_TRUE(_count_between(std::list<std::string>{"a"}, 0, 1));
  EXPECT_FALSE(_count_between(Json::array({1, 2, 3}), 0, 2));
}

TEST(AiAllVotesUnusable, Cases) {
  // One vote with a side is enough for false, even beside a vote whose side is null.
  EXPECT_FALSE(_ai_all_votes_unusable(Json{{"votes", {{{"side", nullptr}}, {{"side", "YES"}}}}}));
  EXPECT_FALSE(_ai_all_votes_unusable(Json{{"votes", Json::array()}}));
  EXPECT_FALSE(_ai_all_votes_unusable(Json{{"votes", nullptr}}));
  EXPECT_FALSE(_ai_all_votes_unusable(Json::object()));
  // A null side and a missing "side" field count the same.
  EXPECT_TRUE(_ai_all_votes_unusable(Json{{"votes", {{{"side", nullptr}}, {{"model", "m"}}}}}));
}

TEST(StampSignal, AddsLocalTimestampLast) {
  TzReset reset;
  // In the TZ notation "CET-1" lies one hour ahead of UTC, so 13:05:09Z is stamped as
  // 14:05:09+01:00, with the .75 dropped.
  ClockAndZone at(1738328709.75, "CET-1");  // 2025-01-31T13:05:09.75Z
  Json payload = {{"accepted", false}};
  Json out = _stamp_signal(payload);
  // The stamp must go into the copy, not into the payload passed in.
  EXPECT_EQ(payload.size(), 1u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.begin().key(), "accepted");
  EXPECT_EQ(out["local_timestamp"], "2025-01-31T14:05:09+01:00");
  Json again = _stamp_signal(Json{{"local_timestamp", "old"}, {"x", 1}});
  EXPECT_EQ(again.begin().key(), "local_timestamp");
  EXPECT_EQ(again["local_timestamp"], "2025-01-31T14:05:09+01:00");
  EXPECT_THROW(_stamp_signal(Json::array()), std::invalid_argument);
}

TEST(TodayDate, IsTheUtcDate) {
  TzReset reset;
  // The local date is already 2025-02-01 here, so the test fails if the zone gets into the result.
  ClockAndZone at(1738337400.0, "JST-9");  // 2025-01-31T15:30:00Z, 00:30 on Feb 1 in that zone
  EXPECT_EQ(_get_today_date_str(), "2025-01-31");
}

TEST(CoerceTimestamp, Cases) {
  TzReset reset;
  quillmoor::platform::testing::EnvGuard env;
  env.set("TZ", "CET-1");
  tzset();
  // With local time one hour ahead of UTC, "1970-01-01T01:01:40" is 100 seconds after the epoch,
  // and local midnight of "1970-01-02" is 23:00 UTC the day before: 23 * 3600 = 82800. The number
  // -1.5 is cut toward zero to -1, while the text "-5" is not taken as an integer and is no date
  // either.
  struct Case {
    Json in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {100.7, 100},
      {-1.5, -1},
      {true, 1},
      {42, 42},
      {"100", 100},
      {"1970-01-01T00:01:40Z", 100},
      {"1970-01-01T00:01:40+00:00", 100},
      {"1970-01-01T01:01:40", 100},  // local time
      {"1970-01-02", 82800},         // local midnight
      {"-5", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {" 100", std::nullopt},
      {Json::array({1}), std::nullopt},
      {nullptr, std::nullopt},
      {std::nan(""), std::nullopt},
      {HUGE_VAL, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_coerce_timestamp(c.in), c.out) << quillmoor::platform::value::literal(c.in);
}

TEST(LegacyProfitPctToPriceCap, Table) {
  // Infinity gives minus infinity after the subtraction and is raised to 0.0. NaN fails the first
  // comparison, which leaves the starting value of 1.0.
  struct Case {
    Json in;
    std::optional<double> out;
  } cases[] = {
      {nullptr, std::nullopt}, {"abc", std::nullopt}, {"20", 0.8},   {20, 0.8},       {0, 1.0},
      {-10, 1.0},             {150, 0.0},            {100, 0.0},    {-50, 1.0},      {std::nan(""), 1.0},
      {HUGE_VAL, 0.0},        {-HUGE_VAL, 1.0},      {true, std::nullopt}, {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = legacy_profit_pct_to_price_cap(c.in);
    // This has to stop the test on a mismatch, since the lines below read both optionals and an
    // empty one must not be dereferenced.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << quillmoor::platform::value::literal(c.in);
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.out) << quillmoor::platform::value::literal(c.in);
    }
  }
  EXPECT_DOUBLE_EQ(*legacy_profit_pct_to_price_cap(20.0), 0.8);
}

}  // namespace
