// Smallest units, camelCase, the filter queries and the match type's texts.
#include "clob_client/rfq/rfq_helpers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "clob_client/rfq/rfq.hpp"

namespace quillmoor::clob_client::rfq {
namespace {

using platform::value::dump_json;

// Each row runs through parse_units alone; the rows cover both paths, with and without a point,
// and fractions shorter and longer than `decimals`.
TEST(ParseUnits, CutsTheFractionAndKeepsTheSign) {
  struct Case {
    const char* value;
    int decimals;
    const char* expected;
  };
  const Case cases[] = {
      {"1.5", 6, "1500000"},
      {"100", 6, "100000000"},
      {"0.000001", 6, "1"},
      {"0.0000019", 6, "1"},  // the seventh digit is cut, not rounded
      {".5", 2, "50"},
      {"5.", 2, "500"},
      {"-1.5", 2, "-150"},
      {"-.5", 2, "-50"},
      {"+2.25", 2, "225"},
      {"7.9", 0, "7"},
      {"12", 2, "1200"},
      {"-3", 2, "-300"},
      {"12.50", 6, "12500000"},
      {"4.6250", 6, "4625000"},
      // Exact beyond 64 bits.
      {"123456789012345678901234567890.123456789", 6, "123456789012345678901234567890123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " @" + std::to_string(c.decimals));
    // Compared as decimal text because the last expected value fits no built-in integer type.
    EXPECT_EQ(parse_units(c.value, c.decimals).str(), c.expected);
  }
}

// The bad texts fail at different places: "1.2.3" at the search for a second point, "" and "-" for
// want of digits, the others at a character that is no digit. "1.-5" is joined to "1-50000", where
// the "-" no longer leads. The last entry is the UTF-8 form of an Arabic-Indic digit, which is a
// digit but not an ASCII one.
TEST(ParseUnits, RefusesWhatIsNoSignedDigitRun) {
  for (const char* bad : {"1.2.3", "abc", "", "-", "1e3", " 1", "1 ", "1_000", "0x10", "--1", "1.-5", "nan",
                          "\xd9\xa1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_units(bad, 6), std::invalid_argument);
  }
  // With no decimals nothing is padded, so the joined text is empty and is refused.
  EXPECT_THROW(parse_units(".", 0), std::invalid_argument);
  EXPECT_EQ(parse_units(".", 2), 0);  // the fraction padded to "00"
  EXPECT_THROW(parse_units("1", -1), std::invalid_argument);
  try {
    parse_units("1.2.3", 6);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The message quotes the whole input, not the part that failed.
    EXPECT_STREQ(e.what(), "invalid decimal text: '1.2.3'");
  }
}

// "a_bC" shows that later letters of a piece are lowered, while "User_name" shows that the first
// piece keeps its capitals. In "x_1a_b2c" the letter after each digit is raised.
TEST(ToCamelCase, TitleCasesEveryPieceButTheFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"state", "state"},       {"user_address", "userAddress"}, {"request_id", "requestId"},
      {"size_usdc_min", "sizeUsdcMin"}, {"a__b", "aB"},          {"_a", "A"},
      {"User_name", "UserName"}, {"a_bC", "aBc"},               {"x_1a_b2c", "x1AB2C"},
      {"", ""},                 {"a_", "a"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(to_camel_case(in), out);
  }
}

// Goes from an absent filter, through one with no field set, to a full one. Comparing the dumped
// text, rather than the objects, also checks key order and how each value is written.
TEST(FilterQuery, PresentFieldsInTableOrderThenTheLists) {
  EXPECT_EQ(parse_rfq_requests_params(), Json::object());
  EXPECT_EQ(parse_rfq_requests_params(GetRfqRequestsParams{}), Json::object());
  EXPECT_EQ(parse_rfq_quotes_params(), Json::object());
  EXPECT_EQ(parse_rfq_quotes_params(GetRfqQuotesParams{}), Json::object());

  // Zero and empty text count as present; empty lists give no key.
  const Json zeros = parse_rfq_requests_params(
      GetRfqRequestsParams{.request_ids = std::vector<std::string>{}, .limit = 0, .offset = ""});
  EXPECT_EQ(dump_json(zeros), R"({"limit": 0, "offset": ""})");

  // Every field, set in the opposite order of the query's.
  GetRfqQuotesParams all;
  // Assigning in reverse shows that the output order comes from the query builder and not from the
  // order in which the caller sets fields.
  all.offset = "10";
  all.limit = 5;
  all.sort_dir = "desc";
  all.sort_by = "price";
  all.price_max = 0.9;
  all.price_min = 0.1;
  all.size_usdc_max = 100.0;
  all.size_usdc_min = 1.5;
  all.size_max = 50.0;
  all.size_min = 1.0;
  all.markets = std::vector<std::string>{"m1", "m2"};
  all.state = "active";
  all.request_ids = std::vector<std::string>{"r1"};
  all.quote_ids = std::vector<std::string>{"q1", "q2"};
  // The kinds stay apart in the text: sizes and prices are doubles (1.0), limit is an integer (5)
  // and offset is a string ("10").
  EXPECT_EQ(dump_json(parse_rfq_quotes_params(all)),
            R"({"state": "active", "sizeMin": 1.0, "sizeMax": 50.0, "sizeUsdcMin": 1.5, "sizeUsdcMax": 100.0, )"
            R"("priceMin": 0.1, "priceMax": 0.9, "sortBy": "price", "sortDir": "desc", "limit": 5, "offset": "10", )"
            R"("quoteIds": ["q1", "q2"], "requestIds": ["r1"], "markets": ["m1", "m2"]})");

  const Json some = parse_rfq_quotes_params(GetRfqQuotesParams{.quote_ids = std::vector<std::string>{"q"},
                                                               .request_ids = std::vector<std::string>{"r"},
                                                               .state = "inactive",
                                                               .limit = 3});
  // Absent fields leave no null or gap behind; the keys that remain keep their relative order.
  EXPECT_EQ(dump_json(some), R"({"state": "inactive", "limit": 3, "quoteIds": ["q"], "requestIds": ["r"]})");

  // The request filter has no quote ids to give.
  const Json requests = parse_rfq_requests_params(GetRfqRequestsParams{
      .request_ids = std::vector<std::string>{"r"}, .markets = std::vector<std::string>{"m"}, .size_min = 0.0});
  // A minimum of 0.0 is a set field and must reach the query.
  EXPECT_EQ(dump_json(requests), R"({"sizeMin": 0.0, "requestIds": ["r"], "markets": ["m"]})");
}

TEST(MatchTypeText, ExactNamesOnly) {
  using rfq_types::MatchType;
  for (MatchType t : {MatchType::COMPLEMENTARY, MatchType::MINT, MatchType::MERGE}) {
    // A round trip, so each member must have its own text and be found again by it.
    EXPECT_EQ(rfq_types::match_type_from_text(rfq_types::to_string(t)), t);
    // Uses the mixed operator== that compares a member with a text.
    EXPECT_TRUE(t == rfq_types::to_string(t));
  }
  EXPECT_TRUE(MatchType::MINT == "MINT");
  EXPECT_FALSE(MatchType::MINT == "MERGE");
  // Matching ignores neither case nor surrounding spaces, and empty text names no member.
  for (const char* bad : {"mint", "Mint", "", " MINT", "MINT "}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(rfq_types::match_type_from_text(bad), std::invalid_argument);
  }
}

TEST(RfqPackage, DecimalsAreTheProtocolConstants) {
  // Equal addresses show that the package re-exports the client's constants themselves, not copies
  // that could drift apart.
  EXPECT_EQ(&COLLATERAL_TOKEN_DECIMALS, &clob_client::COLLATERAL_TOKEN_DECIMALS);
  EXPECT_EQ(&CONDITIONAL_TOKEN_DECIMALS, &clob_client::CONDITIONAL_TOKEN_DECIMALS);
  EXPECT_EQ(COLLATERAL_TOKEN_DECIMALS, 6);
}

}  // namespace
}  // namespace quillmoor::clob_client::rfq
