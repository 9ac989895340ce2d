// Envelope parsing and alert validation, with their exact messages.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/service/test_util.hpp"

namespace quillmoor::app {
namespace {

// Calls _parse_envelope and _validate directly and compares each refusal with its exact text. The
// helper turns a std::invalid_argument into its message and a pass into an empty string, so a
// table row needs a single expected string. ValueError refusals reach the same handler, while an
// exception of another kind escapes it and fails the test. The tables put values on both sides of
// a limit, and some inputs break two rules at once to pin down which one is checked first.
class Validation : public service_testing::ServiceTest {
 protected:
  // The error text, or "" when the call passed.
  template <class F>
  static std::string refusal(F&& call) {
    try {
      call();
      return "";
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
  }
};

TEST_F(Validation, EnvelopeTextIsParsedAlone) {
  // The reference points into the fixture's service member; a second make_service() in the same
  // test would destroy the object behind it.
  AlertService& s = make_service();
  // Absent and empty text are refused alike before the parser runs. The message mentions an alert,
  // but _parse_envelope looks at raw_text alone.
  EXPECT_EQ(refusal([&] { s._parse_envelope(AlertEnvelope{}); }), "Either alert or raw_text is required.");
  EXPECT_EQ(refusal([&] { s._parse_envelope(AlertEnvelope{std::string("")}); }),
            "Either alert or raw_text is required.");
  // Blank text is not empty: the parser decides.
  EXPECT_EQ(refusal([&] { s._parse_envelope(AlertEnvelope{std::string("   ")}); }),
            "Could not parse outcome direction from alert text.");

  // A ready alert in the envelope is not looked at; the text is parsed with
  // the parser's own default source.
  AlertEnvelope both;
  both.raw_text = "side: no";
  // The ready alert disagrees with the text in both outcome and source, so the two checks below
  // show which of them was used.
  both.alert = QuillmoorAlert::build({.source = "webhook", .outcome = OutcomeSide("YES")});
  QuillmoorAlert parsed = s._parse_envelope(both);
  EXPECT_EQ(parsed.outcome, OutcomeSide::no);
  EXPECT_EQ(parsed.source, "telegram");
}

// _validate checks severity before it splits by side: a sell that is not critical and has no
// shares either is refused for its severity. A buy's size is then tested for being positive, for
// the least amount and for the maximum, in that order.
TEST_F(Validation, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    bool only_critical;
    double default_usd;
    double max_usd;
    AlertSeverity severity;
    TradeSide side;
    // Empty and 0 both mean the default size, and the result is held to the same limits: 0 with a
    // default of 2.0 passes, and an empty size with a default of 1e-7 is too small. A negative
    // size is not replaced, so -1.0 is refused even with a default of 5.0.
    std::optional<double> usd;
    // Read for sells alone. A sell in turn ignores its usd size, so 1e9 passes with 3 shares
    // although the maximum is 1e6.
    std::optional<double> shares;
    std::string expected;
  };
  using S = AlertSeverity;
  using T = TradeSide;
  // The message gives the limit and not the refused size. Both limits are inclusive: 1e6 passes
  // and 1000000.01 does not, just as 1e-6 passes and 9.99e-7 does not.
  const std::string too_big = "usd_size exceeds MAX_USD_SIZE (1000000.0).";
  const std::string not_positive = "usd_size must be positive.";
  const std::string no_shares = "share_size must be positive for SELL signals.";
  // clang-format off
  const std::vector<Case> cases = {
      {"critical buy", true, 1.0, 1e6, S::critical, T::buy, 5.0, {}, ""},
      {"low severity allowed when not only critical", false, 1.0, 1e6, S::low, T::buy, 5.0, {}, ""},
      {"not critical", true, 1.0, 1e6, S::high, T::buy, 5.0, {}, "Alert is not critical."},
      {"severity before a sell's shares", true, 1.0, 1e6, S::high, T::sell, {}, {}, "Alert is not critical."},
      {"buy without size takes the default", true, 1.0, 1e6, S::critical, T::buy, {}, {}, ""},
      {"buy of 0 takes the default", true, 2.0, 1e6, S::critical, T::buy, 0.0, {}, ""},
      {"default of 0", true, 0.0, 1e6, S::critical, T::buy, {}, {}, not_positive},
      {"negative default", true, -1.0, 1e6, S::critical, T::buy, 0.0, {}, not_positive},
      {"negative size", true, 5.0, 1e6, S::critical, T::buy, -1.0, {}, not_positive},
      {"a millionth of a dollar", true, 1.0, 1e6, S::critical, T::buy, 1e-6, {}, ""},
      {"below a millionth", true, 1.0, 1e6, S::critical, T::buy, 9.99e-7, {}, "usd_size must be at least 1e-06 (got 9.99e-07)."},
      {"a subnormal size", true, 1.0, 1e6, S::critical, T::buy, 5e-324, {}, "usd_size must be at least 1e-06 (got 5e-324)."},
      {"a default below a millionth", true, 1e-7, 1e6, S::critical, T::buy, {}, {}, "usd_size must be at least 1e-06 (got 1e-07)."},
      {"at the maximum", true, 1.0, 1e6, S::critical, T::buy, 1e6, {}, ""},
      {"above the maximum", true, 1.0, 1e6, S::critical, T::buy, 1000000.01, {}, too_big},
      {"maximum in number text", true, 1.0, 2.5, S::critical, T::buy, 3.0, {}, "usd_size exceeds MAX_USD_SIZE (2.5)."},
      {"default above the maximum", true, 20.0, 10.0, S::critical, T::buy, {}, {},
       "usd_size exceeds MAX_USD_SIZE (10.0)."},
      {"a buy's shares play no part", true, 1.0, 1e6, S::critical, T::buy, 1.0, -5.0, ""},
      {"sell with shares", true, 1.0, 1e6, S::critical, T::sell, {}, 3.0, ""},
      {"a sell's usd size plays no part", true, 1.0, 1e6, S::critical, T::sell, 1e9, 3.0, ""},
      {"sell without shares", true, 1.0, 1e6, S::critical, T::sell, 5.0, {}, no_shares},
      {"sell of 0 shares", true, 1.0, 1e6, S::critical, T::sell, {}, 0.0, no_shares},
      {"sell of negative shares", true, 1.0, 1e6, S::critical, T::sell, {}, -2.0, no_shares},
  };
  // clang-format on
  AlertService& s = make_service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These change the fixture's settings after the service was built, so the rows depend on the
    // service reading that same object and not a copy taken at construction.
    settings.only_critical = c.only_critical;
    settings.default_usd_size = c.default_usd;
    settings.max_usd_size = c.max_usd;
    QuillmoorAlert alert = QuillmoorAlert::build({.severity = c.severity,
                                                  .outcome = OutcomeSide("YES"),
                                                  .trade_side = c.side,
                                                  .usd_size = c.usd,
                                                  .share_size = c.shares});
    EXPECT_EQ(refusal([&] { s._validate(alert); }), c.expected);
    // An empty size stays empty even when the default was the one checked, so code that needs the
    // amount later has to resolve the default again.
    EXPECT_EQ(alert.usd_size, c.usd);  // nothing is written back
  }
}

// The lower bound is the smallest entry of the order builder's tick table, so a finer tick added
// there changes the messages expected here. Both ends are inclusive: 0.0001 and 1.0 pass, for buys
// and sells alike.
TEST_F(Validation, AnAlertsPriceIsThePriceOfOneShare) {
  struct Case {
    const char* name;
    TradeSide side;
    std::optional<double> max_price;
    std::string expected;
  };
  // The range test would refuse a NaN as well, since it fails both comparisons, but with the range
  // message. The last row therefore shows that the finite check runs first.
  const std::vector<Case> cases = {
      {"none", TradeSide::buy, std::nullopt, ""},
      {"a cent", TradeSide::buy, 0.01, ""},
      {"a whole dollar", TradeSide::sell, 1.0, ""},
      {"the smallest tick", TradeSide::buy, 0.0001, ""},
      {"zero", TradeSide::buy, 0.0, "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 0.0)."},
      {"negative", TradeSide::sell, -0.2,
       "max_price must be at least the smallest tick size 0.0001 and at most 1 (got -0.2)."},
      {"just below the smallest tick", TradeSide::buy, 0.0000999,
       "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 9.99e-05)."},
      {"far below", TradeSide::buy, 1e-300,
       "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 1e-300)."},
      {"subnormal", TradeSide::buy, 1e-310,
       "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 1e-310)."},
      {"just above one", TradeSide::buy, 1.01,
       "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 1.01)."},
      {"dollars on a sell", TradeSide::sell, 5.0,
       "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 5.0)."},
      // Every number of an alert is checked for being finite before its range.
      {"not a number", TradeSide::buy, std::nan(""), "max_price must be a finite number."},
  };
  AlertService& s = make_service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sizes are valid, so whichever side the row picks, the price is left as the one possible
    // reason to refuse.
    const QuillmoorAlert alert = QuillmoorAlert::build({.outcome = OutcomeSide("YES"),
                                                        .trade_side = c.side,
                                                        .usd_size = 1.0,
                                                        .share_size = 1.0,
                                                        .max_price = c.max_price});
    EXPECT_EQ(refusal([&] { s._validate(alert); }), c.expected);
  }
  // A price read from the alert's text is held to the same rule.
  EXPECT_EQ(refusal([&] { s._validate(s._parse_envelope(AlertEnvelope{std::string("side: yes\nprice: 45")})); }),
            "max_price must be at least the smallest tick size 0.0001 and at most 1 (got 45.0).");
}

TEST_F(Validation, StoredTextFieldsAreLimitedInCharacters) {
  struct Case {
    const char* field;
    std::size_t limit;
    std::function<void(QuillmoorAlert&, std::string)> set;
  };
  // The limits repeat the constants in validation.cpp, which are private to that file, so a change
  // there has to be made here too.
  const std::vector<Case> cases = {
      {"market_slug", 256, [](QuillmoorAlert& a, std::string t) { a.market_slug = std::move(t); }},
      {"outcome", 512, [](QuillmoorAlert& a, std::string t) { a.outcome = OutcomeSide(t); }},
      {"outcome_name", 512, [](QuillmoorAlert& a, std::string t) { a.outcome_name = std::move(t); }},
      {"question", 512, [](QuillmoorAlert& a, std::string t) { a.question = std::move(t); }},
      {"source", 256, [](QuillmoorAlert& a, std::string t) { a.source = std::move(t); }},
      {"source_id", 256, [](QuillmoorAlert& a, std::string t) { a.source_id = std::move(t); }},
  };
  AlertService& s = make_service();
  // Text within its limit goes on to the severity rule, which must not refuse the rows that expect
  // a pass.
  settings.only_critical = false;
  auto text = [](std::size_t n, const std::string& unit) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto judged = [&](std::string value) {
      // The outcome row overwrites this YES with a long run of letters and still passes at 512, so
      // _validate limits the outcome's length but not its wording.
      QuillmoorAlert alert = QuillmoorAlert::build({.outcome = OutcomeSide("YES"), .usd_size = 1.0});
      c.set(alert, std::move(value));
      return refusal([&] { s._validate(alert); });
    };
    const std::string too_long = std::string(c.field) + " is too long (at most " + std::to_string(c.limit) +
                                 " characters).";
    EXPECT_EQ(judged(text(c.limit, "A")), "");
    // For a limit of 256 this is 512 bytes, too many for the byte-count shortcut in check_length,
    // so the characters themselves are counted and come to exactly 256.
    EXPECT_EQ(judged(text(c.limit, "\u00c9")), "");  // two bytes each: characters count, not bytes
    EXPECT_EQ(judged(text(c.limit + 1, "A")), too_long);
    EXPECT_EQ(judged(text(c.limit + 1, "\u00c9")), too_long);
    EXPECT_EQ(judged(text(1 << 20, "s")), too_long);
  }
  // The length comes before the other rules.
  settings.only_critical = true;
  // This alert breaks two rules, with 300 characters against 256 and a low severity while only
  // critical alerts are allowed, so the message shows which is tested first.
  QuillmoorAlert low = QuillmoorAlert::build(
      {.severity = AlertSeverity::low, .market_slug = text(300, "s"), .outcome = OutcomeSide("YES")});
  EXPECT_EQ(refusal([&] { s._validate(low); }), "market_slug is too long (at most 256 characters).");
}

}  // namespace
}  // namespace quillmoor::app
