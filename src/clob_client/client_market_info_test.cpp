// Market-info caches, fee and version resolution.
#include <gtest/gtest.h>

#include "clob_client/client.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::clob_client {
namespace {

using testing::BUILDER_CODE;
using testing::CONDITION;
using testing::FakeAnswer;
using testing::LONE;
using testing::NO;
using testing::OTHER_CONDITION;
using testing::YES;

// Gives the tests one market path, a base answer to vary, and a request count for showing that a
// value came from a cache.
class MarketInfo : public testing::ClobFixture {
 protected:
  const std::string market_path = "/clob-markets/" + CONDITION;
  // A market answer for the two tokens with the given extra members.
  static Json info(Json extra) {
    Json j = {{"t", Json::array({{{"t", YES}}, {{"t", NO}}})}, {"mts", "0.01"}};
    // Assigns by key, so an extra member can also replace one of the base members such as "mts".
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = *it;
    return j;
  }
  // Counts requests since the last clear_requests(), whatever their path.
  std::size_t requests() const { return peer.requests().size(); }
};

TEST_F(MarketInfo, EmptyAnswersFailAndWriteNothing) {
  auto c = client_l0();
  // An empty token list, an empty object and null must fail alike, even though the first has a
  // valid "mts".
  for (const Json& answer : {Json{{"t", Json::array()}, {"mts", "0.01"}}, Json::object(), Json(nullptr)}) {
    peer.script("GET", market_path, {FakeAnswer::json(answer)});
    try {
      c->get_clob_market_info(CONDITION);
      ADD_FAILURE() << answer.dump();
    } catch (const ZivaException& e) {
      EXPECT_EQ(e.msg, "failed to fetch market info for condition id " + CONDITION);
    }
  }
  // Nothing cached: the flag comes from its own endpoint.
  peer.clear_requests();
  // A request to "/neg-risk" shows that two caches are empty: a stored flag would need no request,
  // and a stored condition would reload the market instead.
  EXPECT_FALSE(c->get_neg_risk(YES));
  EXPECT_EQ(peer.count("GET", "/neg-risk"), 1u);
}

TEST_F(MarketInfo, LoadsEveryTokenOfTheMarket) {
  auto c = client_l0();
  // The null and the empty entry must be skipped without stopping the load of the tokens around
  // them. "mts" is a number here and is cached as the text "0.001".
  const Json answer = {{"t", Json::array({nullptr, {{"t", YES}}, Json::object(), {{"t", NO}}})},
                       {"mts", 0.001},
                       {"fd", {{"r", 0.02}, {"e", 2}}}};
  peer.script("GET", market_path, {FakeAnswer::json(answer)});
  // The answer is returned as it was sent, with the skipped entries still in it.
  EXPECT_EQ(c->get_clob_market_info(CONDITION), answer);
  // Cleared after the load, so the final count of 0 covers just the getters and the second load
  // attempt in the loop.
  peer.clear_requests();
  for (const char* token : {YES, NO}) {
    EXPECT_EQ(c->get_tick_size(token), "0.001");
    EXPECT_FALSE(c->get_neg_risk(token));  // "nr" absent
    EXPECT_EQ(c->get_fee_exponent(token), 2.0);
    c->ensure_market_info_cached(token);
  }
  EXPECT_EQ(requests(), 0u);
}

// The balance equals the amount, so the fee has to come out of the amount: a fee of 4 leaves 96
// and a fee of 1 leaves 99. This makes the defaults of both fee fields visible in one figure.
TEST_F(MarketInfo, FeeDetailsDefaults) {
  // Amount 100 at 0.5 with balance 100: the platform fee is 200 × rate × 0.25^e.
  struct Case {
    Json extra;
    double exponent;
    double adjusted;
  };
  // A null, an absent and an empty "fd" must all mean no fee. With "r" alone the exponent is 0, so
  // the last factor is 1 and the fee is 200 × 0.02 = 4.
  const Case cases[] = {
      {Json{{"fd", nullptr}}, 0.0, 100.0},
      {Json::object(), 0.0, 100.0},
      {Json{{"fd", Json::object()}}, 0.0, 100.0},
      {Json{{"fd", {{"r", 0.02}}}}, 0.0, 96.0},                          // 200 × 0.02 × 1
      {Json{{"fd", {{"r", 0.02}, {"e", 1}}}, {"nr", true}}, 1.0, 99.0},  // 200 × 0.02 × 0.25
  };
  for (const auto& cs : cases) {
    // A new client for each case, as caches filled by the one before would hide the new answer.
    auto c = client_l0();
    peer.script("GET", market_path, {FakeAnswer::json(info(cs.extra))});
    c->get_clob_market_info(CONDITION);
    EXPECT_EQ(c->get_fee_exponent(YES), cs.exponent) << cs.extra.dump();
    EXPECT_DOUBLE_EQ(c->_adjust_buy_amount_for_balance(YES, 100, 0.5, 100), cs.adjusted) << cs.extra.dump();
    // Asks for the second token, which shows that the flag is stored beyond the first. "nr" is
    // either absent or true in these cases, so its presence equals the expected flag.
    EXPECT_EQ(c->get_neg_risk(NO), cs.extra.contains("nr"));
  }
}

TEST_F(MarketInfo, FeeFieldsSentAsTextOrOtherValues) {
  // Decimal text reads as its number; any other value reads as 0.0 with a
  // warning naming the field. The answer itself comes back as it was sent,
  // and the token's market info counts as loaded either way.
  struct Case {
    Json fd;
    double exponent;
    double adjusted;
    std::vector<std::string> warned;  // the fields named in warnings
  };
  // Spaces around a number are accepted. With "two" the exponent falls back to 0, so the fee is
  // 200 × 0.02 = 4 and 96 remains. "inf" is refused although it can be read as a number, since it
  // is not finite.
  const Case cases[] = {
      {{{"r", "0.02"}, {"e", " 1 "}}, 1.0, 99.0, {}},
      {{{"r", "0.02"}, {"e", "two"}}, 0.0, 96.0, {"e"}},
      {{{"r", true}, {"e", Json::array({1})}}, 0.0, 100.0, {"r", "e"}},
      {{{"r", "inf"}, {"e", ""}}, 0.0, 100.0, {"r", "e"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.fd.dump());
    auto c = client_l0();
    const Json answer = info({{"fd", cs.fd}});
    peer.script("GET", market_path, {FakeAnswer::json(answer)});
    // Set up just before the load, so that the text compared below holds the load's warnings and
    // nothing earlier.
    testing::LogCapture log;
    EXPECT_EQ(c->get_clob_market_info(CONDITION), answer);
    std::string expected_log;
    // The order matters, as the whole log is compared: "r" is read before "e", so its warning
    // comes first.
    for (const auto& field : cs.warned)  // once per answer, not per token
      expected_log += "WARNING root market info fee field \"" + field + "\" of condition " + CONDITION +
                      " is no decimal number; using 0.0\n";
    EXPECT_EQ(log.text(), expected_log);
    peer.clear_requests();
    EXPECT_EQ(c->get_fee_exponent(YES), cs.exponent);
    EXPECT_DOUBLE_EQ(c->_adjust_buy_amount_for_balance(YES, 100, 0.5, 100), cs.adjusted);
    c->ensure_market_info_cached(NO);
    EXPECT_EQ(requests(), 0u);
  }
}

TEST_F(MarketInfo, DedicatedEndpointsAndTheConditionMap) {
  auto c = client_l0();
  // Asked twice on purpose: the first call goes to "/tick-size" and the second is served from the
  // cache, so one request is recorded.
  EXPECT_EQ(c->get_tick_size(YES), "0.01");
  EXPECT_EQ(c->get_tick_size(YES), "0.01");
  const auto asked = peer.requests_to("GET", "/tick-size");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query_value("token_id"), YES);
  // For a token whose condition is unknown, get_tick_size does not load the whole market.
  EXPECT_EQ(peer.count("GET", market_path), 0u);

  // A market answer without "mts" leaves only the first token's condition;
  // that token then reloads its market instead of asking "/tick-size".
  peer.script("GET", market_path, {FakeAnswer::json(Json{{"t", Json::array({{{"t", NO}}})}})});
  // The load throws at the missing "mts", after the condition of NO was stored but before its tick
  // size was.
  EXPECT_THROW(c->get_clob_market_info(CONDITION), std::out_of_range);
  peer.clear_requests();
  // The scripted answer is used up by now, so the reload gets the peer's own market answer with
  // the tick size 0.01.
  EXPECT_EQ(c->get_tick_size(NO), "0.01");
  EXPECT_EQ(peer.count("GET", market_path), 1u);
  EXPECT_EQ(peer.count("GET", "/tick-size"), 0u);

  // A market answer that does not list the token: a missing-key error.
  auto d = client_l0();
  peer.script("GET", market_path, {FakeAnswer::json(Json{{"t", Json::array({{{"t", NO}}})}})});
  // Resolves YES to this market, so get_fee_exponent goes on to ask for the answer scripted above.
  peer.script("GET", "/markets-by-token/" + std::string(YES), {FakeAnswer::json({{"condition_id", CONDITION}})});
  EXPECT_THROW(d->get_fee_exponent(YES), std::out_of_range);
}

TEST_F(MarketInfo, MarketByTokenResolvesTheCondition) {
  auto c = client_l0();
  // Nothing is known about LONE, so this takes two requests: one for its condition and one for
  // that condition's market.
  c->ensure_market_info_cached(LONE);
  EXPECT_EQ(peer.count("GET", "/markets-by-token/" + std::string(LONE)), 1u);
  EXPECT_EQ(peer.count("GET", "/clob-markets/" + OTHER_CONDITION), 1u);
  EXPECT_EQ(c->get_tick_size(LONE), "0.001");  // a number in the answer
  // Still the same two requests: the tick size came with the market load.
  EXPECT_EQ(peer.requests().size(), 2u);

  // A missing and an empty condition id get the same message, which names the token and not the
  // condition.
  for (const Json& answer : {Json::object(), Json{{"condition_id", ""}}}) {
    peer.script("GET", "/markets-by-token/" + std::string(YES), {FakeAnswer::json(answer)});
    try {
      c->ensure_market_info_cached(YES);
      ADD_FAILURE();
    } catch (const ZivaException& e) {
      EXPECT_EQ(e.msg, std::string("failed to resolve condition id for token ") + YES);
    }
  }
  // An answer naming no proper condition id never reaches a path.
  peer.script("GET", "/markets-by-token/" + std::string(YES), {FakeAnswer::json({{"condition_id", "../order"}})});
  EXPECT_THROW(c->ensure_market_info_cached(YES), ZivaException);
  // The id is refused while the path is built, so no request reaches "/order".
  EXPECT_EQ(peer.count("GET", "/order"), 0u);
}

// Null, absent and 0 all read as 0. Each of the three clients asks twice but sends one request, so
// the total is 3 and not 6: a cached 0 counts as a known rate.
TEST_F(MarketInfo, FeeRateIsCachedAsZeroWhenAbsent) {
  for (const Json& answer : {Json{{"base_fee", nullptr}}, Json::object(), Json{{"base_fee", 0}}}) {
    auto c = client_l0();
    peer.script("GET", "/fee-rate", {FakeAnswer::json(answer)});
    EXPECT_EQ(c->get_fee_rate_bps(YES), 0);
    EXPECT_EQ(c->get_fee_rate_bps(YES), 0);
  }
  EXPECT_EQ(peer.count("GET", "/fee-rate"), 3u);
}

TEST_F(MarketInfo, ResolveTickSize) {
  auto c = client_l0();
  try {
    // Finer than the market's 0.01, so it is refused; the coarser "0.1" below is accepted and
    // returned as given.
    c->resolve_tick_size(YES, "0.001");
    ADD_FAILURE();
  } catch (const ZivaException& e) {
    EXPECT_EQ(e.msg, "invalid tick size (0.001), minimum for the market is 0.01");
  }
  EXPECT_EQ(c->resolve_tick_size(YES, "0.1"), "0.1");
  EXPECT_EQ(c->resolve_tick_size(YES), "0.01");
  // Empty text is treated like no tick size at all.
  EXPECT_EQ(c->resolve_tick_size(YES, ""), "0.01");
  // Four calls share one request. The first one threw, but the market's tick size was cached
  // before the check.
  EXPECT_EQ(peer.count("GET", "/tick-size"), 1u);
}

TEST_F(MarketInfo, ResolveFeeRate) {
  // Gives the market a base fee of 30, because the comparison with the caller's rate takes place
  // just for a rate above 0.
  peer.add_market({.condition_id = CONDITION, .token_ids = {YES, NO}, .base_fee = 30});
  auto c = client_l0();
  EXPECT_EQ(c->resolve_fee_rate_bps(YES), 30);
  EXPECT_EQ(c->resolve_fee_rate_bps(YES, 30), 30);
  try {
    c->resolve_fee_rate_bps(YES, 20);
    ADD_FAILURE();
  } catch (const ZivaException& e) {
    EXPECT_EQ(e.msg, "invalid user provided fee rate: 20, fee rate for the market must be 30");
  }
  // The market of LONE charges nothing, so the given 50 is neither refused nor used.
  EXPECT_EQ(client_l0()->resolve_fee_rate_bps(LONE, 50), 0);
}

TEST_F(MarketInfo, VersionFallsBackToTwo) {
  auto c = client_l0();
  // One valid version, then four answers without one: a missing member, an array, plain text and
  // an error status. The text "1" fails because the answer has to be an object.
  const std::vector<FakeAnswer> answers = {FakeAnswer::json({{"version", 1}}), FakeAnswer::json(Json::object()),
                                           FakeAnswer::json(Json::array({1})), FakeAnswer::json("1"),
                                           FakeAnswer::json({{"error", "x"}}, 500)};
  peer.script("GET", "/version", answers);
  for (int expected : {1, 2, 2, 2, 2}) EXPECT_EQ(c->get_version(), expected);
  // Nothing listens on this port, so the connection itself fails; that too must end in 2.
  const std::string refused = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
  EXPECT_EQ(ClobClient(refused, POLYGON).get_version(), 2);
}

TEST_F(MarketInfo, ResolveVersionAsksOnceUnlessForced) {
  auto c = client_l0();
  peer.set_version(1);
  EXPECT_EQ(c->resolve_version(), 1);
  EXPECT_EQ(c->resolve_version(), 1);
  EXPECT_EQ(peer.count("GET", "/version"), 1u);
  // A forced call asks again even though the version is cached, which brings the count to 2.
  EXPECT_EQ(c->resolve_version(true), 1);
  EXPECT_EQ(peer.count("GET", "/version"), 2u);
  peer.set_version(2);
  EXPECT_EQ(c->resolve_version(true), 2);
  // The forced call before it also renewed the cache, so this plain call sees 2 without a fourth
  // request.
  EXPECT_EQ(c->resolve_version(), 2);
  EXPECT_EQ(peer.count("GET", "/version"), 3u);
}

TEST_F(MarketInfo, BuilderFeeRates) {
  auto c = client_l0();
  // All three ways of naming no builder give 0.0 and send nothing.
  EXPECT_EQ(c->_get_builder_taker_fee_rate(BYTES32_ZERO), 0.0);
  EXPECT_EQ(c->_get_builder_taker_fee_rate(""), 0.0);
  EXPECT_EQ(c->_get_builder_taker_fee_rate(), 0.0);
  EXPECT_TRUE(peer.requests().empty());

  {
    testing::LogCapture log;
    EXPECT_EQ(c->_get_builder_taker_fee_rate(BUILDER_CODE), 0.0);  // unknown to the peer: 404
    EXPECT_TRUE(log.contains("WARNING root failed to fetch builder fee rate for " + BUILDER_CODE +
                             ", will retry on next order"))
        << log.text();
  }
  peer.set_builder_fee(BUILDER_CODE, 25, 100);
  // The failure above was not cached, so this call asks again. The taker rate of 100 becomes 0.01;
  // the maker rate of 25 plays no part here.
  EXPECT_EQ(c->_get_builder_taker_fee_rate(BUILDER_CODE), 0.01);
  EXPECT_EQ(c->_get_builder_taker_fee_rate(BUILDER_CODE), 0.01);
  // Two requests for three calls: the failed one and the first good one. The third call was served
  // from the cache.
  EXPECT_EQ(peer.count("GET", "/fees/builder-fees/" + BUILDER_CODE), 2u);

  // Answers of the wrong shape count as failures too.
  auto d = client_l0();
  // The first answer fails by its shape, the second by a rate that is no number. Neither leaves an
  // entry, so the third call below reaches the peer's own rates and gets 0.01.
  peer.script("GET", "/fees/builder-fees/" + BUILDER_CODE,
              {FakeAnswer::json(Json::array()), FakeAnswer::json({{"builder_taker_fee_rate_bps", "x"}})});
  EXPECT_EQ(d->_get_builder_taker_fee_rate(BUILDER_CODE), 0.0);
  EXPECT_EQ(d->_get_builder_taker_fee_rate(BUILDER_CODE), 0.0);
  EXPECT_EQ(d->_get_builder_taker_fee_rate(BUILDER_CODE), 0.01);
}

TEST(VersionMismatch, Detection) {
  // A code nested inside "error" is found. Capital letters, an empty "error", the member
  // "errorMsg" and answers that are no object are not taken as a mismatch.
  const std::pair<Json, bool> cases[] = {
      {Json{{"error", "the order_version_mismatch happened"}}, true},
      {Json{{"error", {{"code", "order_version_mismatch"}}}}, true},
      {Json{{"error", "ORDER_VERSION_MISMATCH"}}, false},
      {Json{{"error", ""}}, false},
      {Json{{"errorMsg", "order_version_mismatch"}}, false},
      {Json::array({"order_version_mismatch"}), false},
      {Json("order_version_mismatch"), false},
  };
  for (const auto& [resp, expected] : cases) EXPECT_EQ(ClobClient::_is_order_version_mismatch(resp), expected) << resp;
}

TEST_F(MarketInfo, RetryOnVersionUpdate) {
  auto c = client_l0();
  peer.set_version(2);
  int runs = 0;
  // The run moves the version: a second run, whose answer is returned.
  Json last = c->_retry_on_version_update([&] {
    ++runs;
    peer.set_version(1);
    // The refresh has to be forced, since a plain call would return the cached 2 and the change
    // would go unnoticed. The cache then holds 1 against the starting 2, so a second run follows,
    // and its number is the result.
    c->resolve_version(true);
    return Json(runs);
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(last, Json(2));

  // The refresh finds the same version: one run.
  runs = 0;
  // The cache starts at 1 here and the refresh finds 1 again. The answer names a mismatch and
  // still there is no second run: what decides is the version, not the answer.
  last = c->_retry_on_version_update([&] {
    ++runs;
    c->resolve_version(true);
    return Json{{"error", "order_version_mismatch"}};
  });
  EXPECT_EQ(runs, 1);

  runs = 0;
  // An exception leaves at once, without a second run and without another look at the version.
  EXPECT_THROW(c->_retry_on_version_update([&]() -> Json {
    ++runs;
    throw ZivaException("boom");
  }),
               ZivaException);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace quillmoor::clob_client
