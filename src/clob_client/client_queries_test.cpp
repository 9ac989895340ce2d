// Order and trade listings with cursor paging; cancels, heartbeat,
// notifications and balance.
#include <gtest/gtest.h>

#include "clob_client/client.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/signing/hmac.hpp"
#include "clob_client/testing/clob_fixture.hpp"

namespace quillmoor::clob_client {
namespace {

using testing::ADDRESS;
using testing::FakeAnswer;
using testing::FakeClobRequest;
using testing::KEY;
using testing::YES;

// Runs a real ClobClient against the fixture's peer, which plays the service and records what it
// receives. A test prepares answers with set_pages, script or set_answer, makes client calls, then
// checks both the results and the recorded requests. Signed calls are also judged by the status
// the peer gave them, since it checks the signature itself. Many checks index the recorded list,
// so the order of the calls in a test matters.
class Queries : public testing::ClobFixture {
 protected:
  // Every L2 header of a recorded request, in order.
  static std::vector<std::string> auth_of(const FakeClobRequest& r) {
    std::vector<std::string> out;
    // A missing header becomes "-", which keeps the positions fixed and makes a gap show up as a
    // difference between two requests.
    for (const char* h : {"ZIVA_ADDRESS", "ZIVA_SIGNATURE", "ZIVA_TIMESTAMP", "ZIVA_API_KEY", "ZIVA_PASSPHRASE"})
      out.push_back(r.header(h).value_or("-"));
    return out;
  }
};

TEST_F(Queries, PagingJoinsEveryPageWithTheSameHeaders) {
  auto c = client_l2();
  // Three pages, reached with the cursors "MA==", "MQ==" and "Mg==" in turn; the items must come
  // back in one flat array, not as an array per page.
  peer.set_pages("GET", "/data/trades", {Json::array({1, 2}), Json::array({3}), Json::array({4, 5})});
  EXPECT_EQ(c->get_trades(), Json::array({1, 2, 3, 4, 5}));
  const auto reqs = peer.requests_to("GET", "/data/trades");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query_value("next_cursor"), "MA==");
  EXPECT_EQ(reqs[1].query_value("next_cursor"), "MQ==");
  EXPECT_EQ(reqs[2].query_value("next_cursor"), "Mg==");
  // The comparison includes timestamp and signature, so it holds because get_trades builds its
  // headers once and hands them to every page.
  EXPECT_EQ(auth_of(reqs[0]), auth_of(reqs[1]));
  EXPECT_EQ(auth_of(reqs[0]), auth_of(reqs[2]));
  EXPECT_EQ(reqs[0].status, 200);  // the peer accepted the shared signature for every page

  // Forgets the three requests above, so that the count below covers only the first-page call.
  peer.clear_requests();
  EXPECT_EQ(c->get_trades(std::nullopt, true), Json::array({1, 2}));
  EXPECT_EQ(peer.requests().size(), 1u);
  // Starting at the third cursor skips the first two pages and yields only 4 and 5; the empty
  // cursor on the next line starts from the beginning again.
  EXPECT_EQ(c->get_trades(std::nullopt, false, "Mg=="), Json::array({4, 5}));
  EXPECT_EQ(c->get_trades(std::nullopt, false, ""), Json::array({1, 2, 3, 4, 5}));
}

TEST_F(Queries, QueryKeysInOrderAndOnlyWhenSet) {
  auto c = client_l2();
  peer.set_pages("GET", "/data/trades", {Json::array()});
  peer.set_pages("GET", "/data/orders", {Json::array()});
  // The fields are given in another order than the one expected below, which shows that the query
  // order comes from the client and not from the struct.
  c->get_trades(TradeParams{.id = "i", .maker_address = "m", .market = "k", .asset_id = "a", .before = 2, .after = 1});
  // An empty market and a zero bound both count as unset, so only next_cursor is left in the
  // second request.
  c->get_trades(TradeParams{.market = "", .after = 0});
  c->get_open_orders(OpenOrderParams{.id = "i", .market = "k", .asset_id = "a"});
  const auto trades = peer.requests_to("GET", "/data/trades");
  EXPECT_EQ(trades[0].query_names(),
            (std::vector<std::string>{"market", "asset_id", "after", "before", "maker_address", "id", "next_cursor"}));
  EXPECT_EQ(trades[0].query_value("after"), "1");
  EXPECT_EQ(trades[1].query_names(), (std::vector<std::string>{"next_cursor"}));
  EXPECT_EQ(peer.requests_to("GET", "/data/orders")[0].query_names(),
            (std::vector<std::string>{"market", "asset_id", "id", "next_cursor"}));
}

TEST_F(Queries, EndCursorAndLevelChecks) {
  auto c = client_l2();
  // Starting at the end cursor "LTE=" gives an empty array without contacting the peer, as the
  // check for no requests confirms.
  EXPECT_EQ(c->get_open_orders(std::nullopt, false, "LTE="), Json::array());
  EXPECT_EQ(c->get_pre_migration_orders(false, "LTE="), Json::array());
  EXPECT_TRUE(peer.requests().empty());
  // Headers come first: no credentials fail even when no page would be read.
  EXPECT_THROW(client_l1()->get_open_orders(std::nullopt, false, "LTE="), ZivaException);

  // One page: sent even for "LTE=", absent members as null.
  peer.script("GET", "/data/trades", {FakeAnswer::json({{"data", nullptr}, {"next_cursor", "LTE="}})});
  // The single-page call has no paging loop to stop it, so the end cursor goes out like any other.
  // Null data turns into an empty trades array, while limit and count stay null.
  EXPECT_EQ(c->get_trades_paginated(std::nullopt, "LTE="),
            (Json{{"trades", Json::array()}, {"next_cursor", "LTE="}, {"limit", nullptr}, {"count", nullptr}}));
  EXPECT_EQ(peer.requests_to("GET", "/data/trades").at(0).query_value("next_cursor"), "LTE=");
}

TEST_F(Queries, MalformedPagesEndTheCall) {
  auto c = client_l2();
  // Four ways to be malformed: no next_cursor, no data, an array in place of the object, and a
  // next_cursor equal to the "MA==" just asked for. Each must raise instead of returning a partial
  // list.
  for (const Json& page : {Json{{"data", Json::array()}}, Json{{"next_cursor", "LTE="}}, Json::array(),
                           Json{{"data", Json::array({1})}, {"next_cursor", "MA=="}}}) {
    peer.script("GET", "/data/orders", {FakeAnswer::json(page)});
    EXPECT_THROW(c->get_open_orders(), ZivaException) << page;
  }
  // A cursor seen before in the same call, or an empty one, would page
  // for ever: the call ends at once, before the cursor is asked for again.
  const std::vector<std::string> cycles[] = {
      {"MQ==", "MA=="},          // back to the first cursor
      {"MQ==", "Mg==", "MQ=="},  // a cycle of two later cursors
      {""},
  };
  // Traced for the second case: the requests carry "MA==", "MQ==" and "Mg==", and the third answer
  // names "MQ==" again. The call ends there, so three answers mean three requests.
  for (const auto& cursors : cycles) {
    std::vector<FakeAnswer> answers;
    for (const auto& cursor : cursors)
      answers.push_back(FakeAnswer::json({{"data", Json::array({1})}, {"next_cursor", cursor}}));
    peer.clear_requests();
    peer.script("GET", "/data/orders", std::move(answers));
    // Written out instead of EXPECT_THROW because the message is checked too, which tells a
    // repeated cursor from other malformed pages.
    try {
      c->get_open_orders();
      ADD_FAILURE() << "no error after " << cursors.back();
    } catch (const ZivaException& e) {
      EXPECT_EQ(e.msg, "malformed page answer from /data/orders: the cursor does not advance");
    }
    EXPECT_EQ(peer.requests_to("GET", "/data/orders").size(), cursors.size());
  }
  // An error status on a later page drops what was read.
  peer.set_pages("GET", "/data/orders", {Json::array({1}), Json::array({2})});
  // The first page succeeds and points to "MQ=="; the second answers 429. The caller gets the
  // exception and not the item already read.
  peer.script("GET", "/data/orders",
              {FakeAnswer::json({{"data", Json::array({1})}, {"next_cursor", "MQ=="}}),
               FakeAnswer::json({{"error", "slow"}}, 429)});
  EXPECT_THROW(c->get_open_orders(), ZivaApiException);
}

TEST_F(Queries, OrderByIdAndBuilderTrades) {
  auto c = client_l2();
  MarketOrderArgsV2 args{.token_id = YES, .amount = 10, .side = "BUY", .price = 0.5};
  // The id comes from a real post to the peer, so the lookup below finds an order the peer knows.
  const std::string id = c->create_and_post_market_order(args).at("orderID");
  const Json order = c->get_order(id);
  EXPECT_EQ(order.at("id"), id);
  EXPECT_EQ(order.at("status"), "MATCHED");
  const auto r = peer.requests_to("GET", "/data/order/" + id).at(0);
  EXPECT_EQ(r.status, 200);  // signed over the same path
  // An id with path parts in it is refused instead of being joined into the request path.
  EXPECT_THROW(c->get_order("../cancel-all"), ZivaException);

  // A level 0 client is enough here, because the builder listing is sent without auth headers.
  auto l0 = client_l0();
  for (const std::string& code : {std::string(), std::string(BYTES32_ZERO)}) {
    try {
      l0->get_builder_trades(BuilderTradeParams{.builder_code = code});
      ADD_FAILURE();
    } catch (const ZivaException& e) {
      EXPECT_EQ(e.msg, "builder_code is required and cannot be zero");
    }
  }
  peer.script("GET", "/builder/trades",
              {FakeAnswer::json({{"data", Json::array({7})}, {"next_cursor", "MQ=="}, {"limit", 1}, {"count", 1}})});
  // Here after is text, so it goes through the string overload. One page is returned even though
  // its next_cursor points further.
  EXPECT_EQ(l0->get_builder_trades(BuilderTradeParams{.builder_code = testing::BUILDER_CODE, .after = "5"}),
            (Json{{"trades", Json::array({7})}, {"next_cursor", "MQ=="}, {"limit", 1}, {"count", 1}}));
  const auto b = peer.requests_to("GET", "/builder/trades").at(0);
  EXPECT_EQ(b.query_names(), (std::vector<std::string>{"builder_code", "after", "next_cursor"}));
  // The peer saw no signature, which confirms that the call went out unsigned.
  EXPECT_FALSE(b.header("ZIVA_SIGNATURE"));
}

// Five calls are made first and checked by position afterwards, so a call added between them
// shifts the indexes below.
TEST_F(Queries, CancelBodiesAreSignedAsSent) {
  auto c = client_l2();
  c->cancel_market_orders({});
  c->cancel_orders({});
  c->post_heartbeat();
  c->cancel_order(OrderPayload{.orderID = "0xab\xC3\xA9"});
  c->cancel_all();
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].body, "[]");
  EXPECT_EQ(reqs[2].body, R"({"heartbeat_id":""})");
  EXPECT_EQ(reqs[3].body, "{\"orderID\":\"0xab\xC3\xA9\"}");
  // Cancelling everything sends no body at all, unlike the empty calls above, which send {} or [].
  EXPECT_EQ(reqs[4].body, "");
  EXPECT_EQ(reqs[4].method, "DELETE");
  // The peer checked each signature over the body it received.
  for (const auto& r : reqs) EXPECT_EQ(r.status, 200) << r.path << " " << r.answer;

  c->cancel_market_orders(OrderMarketCancelParams{.market = "m", .asset_id = "a"});
  EXPECT_EQ(peer.requests().back().body, R"({"market":"m","asset_id":"a"})");
}

TEST_F(Queries, CancelsFollowTheOrders) {
  auto c = client_l2();
  OrderArgsV2 args{.token_id = YES, .price = 0.3, .size = 10, .side = "BUY"};
  const std::string id = c->create_and_post_order(args).at("orderID");
  EXPECT_EQ(c->cancel_order(OrderPayload{.orderID = id}).at("canceled"), Json::array({id}));
  // Cancelling the same order twice is no error: the second answer lists the id as a key under
  // not_canceled.
  EXPECT_TRUE(c->cancel_order(OrderPayload{.orderID = id}).at("not_canceled").contains(id));
  const std::string second = c->create_and_post_order(args).at("orderID");
  // Only the second order is still open, so the first id must not show up again.
  EXPECT_EQ(c->cancel_all().at("canceled"), Json::array({second}));
}

TEST_F(Queries, NotificationsAndBalanceQueries) {
  // Signature type 2 is set on the client; the queries below must carry it.
  auto c = client_l2(2, "0x1111111111111111111111111111111111111111");
  peer.set_answer("GET", "/notifications", Json::array());
  peer.set_answer("DELETE", "/notifications", "OK");
  peer.set_answer("GET", "/balance-allowance/update", "");
  c->get_notifications();
  c->drop_notifications();
  // An empty id list behaves like no list: both targets are the bare path, without an ids key. Two
  // ids are joined with a comma.
  c->drop_notifications(DropNotificationParams{.ids = std::vector<std::string>{}});
  c->drop_notifications(DropNotificationParams{.ids = std::vector<std::string>{"a", "b"}});
  EXPECT_EQ(c->get_balance_allowance(), (Json{{"balance", "1000000000"}, {"allowances", Json::object()}}));
  // Asks for signature type 1, but the request is expected to carry the client's 2: the client's
  // own type wins over the one in the params.
  c->get_balance_allowance(BalanceAllowanceParams{.asset_type = "CONDITIONAL", .token_id = YES, .signature_type = 1});
  c->update_balance_allowance(BalanceAllowanceParams{.asset_type = "COLLATERAL"});
  const auto r = peer.requests();
  ASSERT_EQ(r.size(), 7u);
  for (const auto& q : r) EXPECT_EQ(q.status, 200) << q.path;
  // Requests are indexed in call order: 0 reads notifications, 1 to 3 drop them, 4 and 5 read the
  // balance, and 6 updates it.
  EXPECT_EQ(r[0].query_names(), (std::vector<std::string>{"signature_type"}));
  EXPECT_EQ(r[0].query_value("signature_type"), "2");
  EXPECT_EQ(r[1].target, "/notifications");
  EXPECT_EQ(r[2].target, "/notifications");
  EXPECT_EQ(r[3].query_value("ids"), "a,b");
  EXPECT_EQ(r[4].query_names(), (std::vector<std::string>{"signature_type"}));
  EXPECT_EQ(r[5].query_names(), (std::vector<std::string>{"signature_type", "asset_type", "token_id"}));
  EXPECT_EQ(r[5].query_value("signature_type"), "2");
  EXPECT_EQ(r[6].path, "/balance-allowance/update");
  EXPECT_EQ(r[6].method, "GET");
}

TEST_F(Queries, EveryAccountCallNeedsLevelTwo) {
  // An initializer list only hands out copies, which unique_ptr does not allow, so raw pointers go
  // through the list and each is owned again at the top of the loop body.
  for (auto* client : {client_l0().release(), client_l1().release()}) {
    std::unique_ptr<ClobClient> c(client);
    const std::vector<std::function<void()>> calls = {
        [&] { c->cancel_order(OrderPayload{.orderID = "0x1"}); },
        [&] { c->cancel_orders({"0x1"}); },
        [&] { c->cancel_all(); },
        [&] { c->cancel_market_orders({}); },
        [&] { c->post_heartbeat(); },
        [&] { c->get_notifications(); },
        [&] { c->drop_notifications(); },
        [&] { c->get_balance_allowance(); },
        [&] { c->update_balance_allowance(); },
        [&] { c->get_order("0x1"); },
        [&] { c->get_trades(); },
        [&] { c->get_trades_paginated(); },
        [&] { c->get_pre_migration_orders(); },
    };
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE();
      } catch (const ZivaException& e) {
        // The message names the first thing missing: without a signer it asks for the key, with
        // one it asks for the credentials.
        EXPECT_EQ(e.msg, c->signer ? L2_AUTH_UNAVAILABLE : L1_AUTH_UNAVAILABLE);
      }
    }
  }
  // Every refusal came before the network, so the peer recorded nothing from either client.
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace quillmoor::clob_client
