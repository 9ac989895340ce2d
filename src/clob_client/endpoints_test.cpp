/*
 * Checks the endpoint table against its own rules, then the functions that turn a path into a
 * request address. The table tests walk all rows for the general rules and use row() to pin single
 * entries that are easy to get wrong. The identifier tests feed well-formed and malformed text
 * through the checks, and the last test covers joining with the base address.
 */
#include "clob_client/endpoints.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "clob_client/exceptions.hpp"

namespace quillmoor::clob_client::endpoints {
namespace {

// Searches the table by constant name, because paths are not unique. The reference points into
// ENDPOINTS itself and so stays valid after the return.
const Endpoint& row(std::string_view name) {
  for (const auto& e : ENDPOINTS)
    if (e.name == name) return e;
  // A misspelt name ends the test with an exception that carries the name, instead of comparing
  // against some other row.
  throw std::out_of_range(std::string(name));
}

TEST(Endpoints, TableIsConsistent) {
  std::set<std::string_view> names;
  for (const auto& e : ENDPOINTS) {
    // insert() reports false in `second` when the name is already in the set, so a row copied
    // without renaming it fails here.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_EQ(e.path.front(), '/') << e.name;
    // A path takes an identifier exactly when it ends in "/".
    EXPECT_EQ(e.path.back() == '/', e.appended.has_value()) << e.name;
    EXPECT_TRUE(e.method == "GET" || e.method == "POST" || e.method == "DELETE") << e.name;
    EXPECT_TRUE(e.level >= 0 && e.level <= 2) << e.name;
  }
  EXPECT_EQ(row("GET_ORDER").path, GET_ORDER);
  EXPECT_EQ(row("GET_ORDER").appended, PathId::order_id);
  EXPECT_EQ(row("GET_MARKET_BY_TOKEN").appended, PathId::token_id);
  EXPECT_EQ(row("GET_BUILDER_FEE_RATE").appended, PathId::builder_code);
  EXPECT_EQ(row("GET_REWARDS_MARKETS").appended, PathId::condition_id);
  EXPECT_EQ(row("CREATE_API_KEY").level, 1);
  EXPECT_EQ(row("DERIVE_API_KEY").level, 1);
  EXPECT_EQ(row("GET_BUILDER_TRADES").level, 0);
  // Pins a method that the constant's name would not suggest.
  EXPECT_EQ(row("UPDATE_BALANCE_ALLOWANCE").method, "GET");
  for (auto name : {"GET_ORDER_BOOKS", "GET_MIDPOINTS", "GET_PRICES", "GET_SPREADS", "GET_LAST_TRADES_PRICES"}) {
    EXPECT_EQ(row(name).method, "POST") << name;
    EXPECT_EQ(row(name).level, 0) << name;
  }
}

TEST(Endpoints, PathsSharedByMethod) {
  using SV = std::string_view;
  // The views make these comparisons look at the text; the bare arrays are separate objects with
  // different addresses.
  EXPECT_EQ(SV(DROP_NOTIFICATIONS), SV(GET_NOTIFICATIONS));
  EXPECT_EQ(SV(POST_ORDER), SV(CANCEL));
  EXPECT_EQ(SV(POST_ORDERS), SV(CANCEL_ORDERS));
  EXPECT_EQ(SV(CREATE_API_KEY), SV(DELETE_API_KEY));
  EXPECT_EQ(SV(CREATE_BUILDER_API_KEY), SV(GET_BUILDER_API_KEYS));
  EXPECT_EQ(SV(CREATE_BUILDER_API_KEY), SV(REVOKE_BUILDER_API_KEY));
  EXPECT_EQ(SV(CREATE_READONLY_API_KEY), SV(DELETE_READONLY_API_KEY));
  EXPECT_EQ(SV(CREATE_RFQ_REQUEST), SV(CANCEL_RFQ_REQUEST));
  EXPECT_EQ(SV(CREATE_RFQ_QUOTE), SV(CANCEL_RFQ_QUOTE));
  // The plural "/auth/api-keys" must remain distinct from the singular path used to create and
  // delete.
  EXPECT_NE(SV(GET_API_KEYS), SV(CREATE_API_KEY));
}

TEST(Endpoints, IdentifiersAreCheckedBeforeTheyAreAppended) {
  // 2 + 62 + 2 = 66 characters, ending in a capital letter and a digit so that mixed case is
  // covered too.
  const std::string cond = "0x" + std::string(62, 'a') + "F9";
  EXPECT_EQ(path_with_id(GET_MARKET, PathId::condition_id, cond), "/markets/" + cond);
  EXPECT_EQ(path_with_id(GET_MARKET_BY_TOKEN, PathId::token_id,
                         "71321045679252212594626385532706912750332728571942532289631379312455583992563"),
            "/markets-by-token/71321045679252212594626385532706912750332728571942532289631379312455583992563");
  EXPECT_EQ(path_with_id(GET_ORDER, PathId::order_id, "0xAb12"), "/data/order/0xAb12");
  EXPECT_EQ(path_with_id(GET_BUILDER_FEE_RATE, PathId::builder_code, cond), "/fees/builder-fees/" + cond);

  struct Bad {
    PathId kind;
    std::string id;
  };
  // The entries break the form in different ways: empty, wrong length, wrong prefix, or a foreign
  // character. Those with "/", "?" or "#" would otherwise change the path or cut it short.
  const Bad bad[] = {
      {PathId::condition_id, ""},
      {PathId::condition_id, std::string(64, 'a')},               // no prefix
      {PathId::condition_id, "0x" + std::string(63, 'a')},        // short
      {PathId::condition_id, "0x" + std::string(65, 'a')},        // long
      {PathId::condition_id, "0X" + std::string(64, 'a')},        // prefix case
      {PathId::condition_id, "0x" + std::string(63, 'a') + "g"},  // not hex
      {PathId::builder_code, "0x" + std::string(63, 'a') + "/"},
      {PathId::token_id, ""},
      {PathId::token_id, "12a"},
      {PathId::token_id, "-1"},
      {PathId::token_id, "1 2"},
      {PathId::token_id, "1/../../auth/api-key"},
      {PathId::order_id, "0x"},
      {PathId::order_id, "0x12?x=1"},
      {PathId::order_id, "0x12#"},
      {PathId::order_id, "0x12/../cancel-all"},
      {PathId::order_id, "12"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(is_valid_path_id(b.kind, b.id)) << b.id;
    // The prefix "/x/" is arbitrary, because the refusal depends on the kind and the identifier
    // alone.
    EXPECT_THROW(path_with_id("/x/", b.kind, b.id), ZivaException) << b.id;
  }
  try {
    check_path_id(PathId::token_id, "12\n34");
    FAIL();
  } catch (const ZivaException& e) {
    // The line break in the identifier appears as "?" in the message, so the refused text cannot
    // split the message over two lines.
    EXPECT_STREQ(e.what(), "invalid token id \"12?34\": expected decimal digits");
  }
}

TEST(Endpoints, TrailingSlashesOfTheBaseAddressAreDropped) {
  // None, one and three trailing slashes must give the same address; the slashes after "http:" are
  // untouched.
  for (auto host : {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://127.0.0.1:8080///"})
    EXPECT_EQ(url_for(host, GET_ORDER_BOOK), "http://127.0.0.1:8080/book") << host;
  EXPECT_EQ(strip_trailing_slashes("/"), "");
}

}  // namespace
}  // namespace quillmoor::clob_client::endpoints
