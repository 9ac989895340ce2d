// The fake HTTP peer's scripting: the tests of clients that fail, wait or
// retry rely on it answering exactly as scripted.
#include "platform/testing/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "platform/net/http_client.hpp"

namespace quillmoor::platform::testing {
namespace {

using net::HttpClient;
using net::HttpRequest;
using net::HttpResponse;

HttpRequest request(std::string method, std::string url, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(FakeHttpServer, QueryRoutesMatchTheirParametersExactlyAndWinOverAnyQuery) {
  FakeHttpServer peer;
  peer.route("GET", "/m", FakeResponse::text("any"));
  peer.route("GET", "/m", {{"id", "1"}, {"side", "buy"}}, FakeResponse::text("one buy"));
  peer.route("GET", "/m", {{"q", "a b"}}, std::vector{FakeResponse::text("first"), FakeResponse::text("then")});
  peer.route("GET", "/only", {{"a", "1"}}, FakeResponse::text("a1"));
  HttpClient client;

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/m?id=1&side=buy", 200, "one buy"},
      {"/m?side=buy&id=1", 200, "one buy"},   // any order
      {"/m?id=1", 200, "any"},                // fewer parameters
      {"/m?id=1&side=buy&x=2", 200, "any"},   // more parameters
      {"/m?id=1&side=sell", 200, "any"},      // another value
      {"/m?id=1&id=1&side=buy", 200, "any"},  // a repeat is one more pair
      {"/m", 200, "any"},
      {"/m?q=a%20b", 200, "first"},  // compared decoded
      {"/m?q=a+b", 200, "then"},     // the list goes on, across spellings
      {"/m?q=a+b", 200, "then"},     // and its last answer repeats
      {"/only?a=1", 200, "a1"},
      {"/only?a=2", 404, "Not Found"},  // no route of any query there
      {"/only", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto resp = client.request_sync(request("GET", peer.url(c.target)));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
  const auto recorded = peer.requests();
  ASSERT_EQ(recorded.size(), std::size(cases));
  EXPECT_EQ(recorded[1].query, "side=buy&id=1");
  EXPECT_EQ(recorded[1].query_params, (QueryParams{{"side", "buy"}, {"id", "1"}}));
  EXPECT_EQ(recorded[8].query_params, (QueryParams{{"q", "a b"}}));
}

TEST(FakeHttpServer, HeldRequestsAreAnsweredOneByOneInAnyOrderWithTheAnswerGivenAtRelease) {
  FakeHttpServer peer;
  peer.route("POST", "/order", FakeResponse::hold());
  HttpClient client;
  auto send = [&](std::string body) {
    return std::async(std::launch::async, [&client, &peer, body] {
      return client.request_sync(request("POST", peer.url("/order"), body));
    });
  };
  std::map<std::string, std::future<HttpResponse>> sent;
  for (const char* body : {"a", "b", "c"}) sent.emplace(body, send(body));

  ASSERT_TRUE(peer.wait_for_held(3));
  std::map<std::string, std::size_t> index;  // body → request index
  for (std::size_t i : peer.held()) index[peer.requests().at(i).body] = i;
  ASSERT_EQ(index.size(), 3u);
  for (auto& [body, f] : sent)
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << body;

  // The middle one first: only it is answered.
  peer.release(index["b"], FakeResponse::json(R"({"id":"b"})", 201));
  auto b = sent["b"].get();
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(b.body, R"({"id":"b"})");
  auto still_held = std::vector<std::size_t>{index["a"], index["c"]};
  std::sort(still_held.begin(), still_held.end());  // held() lists them in the order they came
  EXPECT_EQ(peer.held(), still_held);
  EXPECT_EQ(sent["a"].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(sent["c"].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // A request is released once; an answer cannot hold it again.
  EXPECT_THROW(peer.release(index["b"], FakeResponse::text("again")), std::logic_error);
  EXPECT_THROW(peer.release(index["a"], FakeResponse::hold()), std::invalid_argument);

  peer.release(index["c"], FakeResponse::text("busy", 503));
  peer.release(index["a"], FakeResponse::text("first"));
  EXPECT_EQ(sent["c"].get().status, 503);
  auto a = sent["a"].get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "first");
  EXPECT_TRUE(peer.held().empty());
}

TEST(FakeHttpServer, HeldRequestSeesItsClientLeaveAndStaysHeld) {
  FakeHttpServer peer;
  peer.route("GET", "/poll", FakeResponse::hold());
  HttpClient client;
  auto req = request("GET", peer.url("/poll"));
  req.with_timeout(0.3);
  EXPECT_THROW(client.request_sync(req), net::ReadTimeout);
  ASSERT_TRUE(peer.wait_for_client_left(0));
  EXPECT_EQ(peer.held(), (std::vector<std::size_t>{0}));
  peer.release(0, FakeResponse::text("late"));  // answers nobody, harms nothing
  EXPECT_TRUE(peer.held().empty());
  EXPECT_EQ(client.request_sync(request("GET", peer.url("/other"))).status, 404);
}

// A trickled answer never pauses long enough for a per-phase time-out: only
// a deadline on the whole exchange ends it, and the peer sees the client go.
TEST(FakeHttpServer, TrickledAnswerOutlastsPerPhaseTimeOutsButNotADeadline) {
  FakeHttpServer peer;
  peer.route("GET", "/slow", FakeResponse::json(R"({"ok":true})").trickled(0.005));
  peer.route("GET", "/endless", FakeResponse::text(std::string(100'000, 'x')).trickled(0.01));
  HttpClient client;
  auto steady = request("GET", peer.url("/slow"));
  steady.read_timeout = 0.5;
  const HttpResponse whole = client.request_sync(steady);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, R"({"ok":true})");
  EXPECT_EQ(whole.header("Content-Type"), "application/json");

  auto bounded = request("GET", peer.url("/endless"));
  bounded.read_timeout = 0.5;
  bounded.timeout = 0.3;
  EXPECT_THROW(client.request_sync(bounded), net::ReadTimeout);
  EXPECT_TRUE(peer.wait_for_client_left(1));
}

// An answer cut short announces its whole body and ends early: the client
// gets no answer of half a body, trickled or not.
TEST(FakeHttpServer, AnswerCutShortFailsTheTransfer) {
  FakeHttpServer peer;
  FakeResponse cut = FakeResponse::json(R"({"ok":true})");
  cut.cut_body_at = 5;
  peer.route("GET", "/cut", cut);
  peer.route("GET", "/cut-slowly", FakeResponse(cut).trickled(0.001));
  HttpClient client;
  for (const char* path : {"/cut", "/cut-slowly"}) {
    SCOPED_TRACE(path);
    auto req = request("GET", peer.url(path));
    req.with_timeout(5.0);
    EXPECT_THROW(client.request_sync(req), net::TransportError);
  }
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST(FakeHttpServer, RefusesConnectionsOnCueThenListensAgainOnTheSamePort) {
  FakeHttpServer peer;
  peer.route("GET", "/x", FakeResponse::text("up"));
  peer.route("GET", "/held", FakeResponse::hold());
  HttpClient client;
  ASSERT_EQ(client.request_sync(request("GET", peer.url("/x"))).body, "up");  // a kept-alive connection
  auto in_flight =
      std::async(std::launch::async, [&] { return client.request_sync(request("GET", peer.url("/held"))); });
  ASSERT_TRUE(peer.wait_for_held(1));
  const auto port = peer.port();

  peer.refuse_connections();
  // The held request's connection went without an answer, and nothing is held.
  EXPECT_THROW(in_flight.get(), net::TransportError);
  EXPECT_TRUE(peer.held().empty());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      client.request_sync(request("GET", peer.url("/x")));
      ADD_FAILURE() << "a refused connection answered";
    } catch (const net::ConnectError& e) {
      EXPECT_FALSE(e.may_have_reached_server());
    }
  }

  peer.accept_connections();
  EXPECT_EQ(peer.port(), port);
  EXPECT_EQ(client.request_sync(request("GET", peer.url("/x"))).body, "up");
  peer.accept_connections();  // already listening: nothing changes
  EXPECT_EQ(client.request_sync(request("GET", peer.url("/x"))).body, "up");
}

TEST(FakeHttpServer, DestroyedWhileHoldingARequestEndsItsConnection) {
  HttpClient client;
  std::future<net::HttpResponse> in_flight;
  {
    FakeHttpServer peer;
    peer.route("GET", "/held", FakeResponse::hold());
    auto req = request("GET", peer.url("/held"));
    req.with_timeout(5.0);
    in_flight = std::async(std::launch::async, [&client, req] { return client.request_sync(req); });
    ASSERT_TRUE(peer.wait_for_held(1));
  }
  // The peer went with the request still held: the client sees its connection end.
  EXPECT_THROW(in_flight.get(), net::TransportError);
}

}  // namespace
}  // namespace quillmoor::platform::testing
