// g++ 12 reports Asio's coroutine frame allocator (aligned_alloc paired
// with its own operator delete) as a mismatch once both are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "platform/net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::platform::net {
namespace {

namespace asio = boost::asio;
namespace fake = platform::testing;

// Picks the entry point a shared test goes through. Tests written with TEST_P run once per value,
// so both faces have to show the same statuses, errors and retry behaviour.
enum class Face { Sync, Async };

// Sync blocks the calling thread, while Async drives the event loop until the coroutine ends. A
// failed transfer leaves here as an exception either way, so the tests can wrap one try block
// around this call for both faces.
HttpResponse send(HttpClient& client, Face face, HttpRequest req) {
  if (face == Face::Sync) return client.request_sync(std::move(req));
  return run_until_complete(client.request(std::move(req)));
}

// Leaves every other field at its default, so the method is GET, redirects stay off and the
// version is HTTP/1.1 until a test overrides them.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

class BothFaces : public ::testing::TestWithParam<Face> {};
// The lambda supplies the last part of each test's name, as in
// Faces/BothFaces.RedirectsFollowedOnlyWhenAsked/Async, so a failure tells which face broke.
INSTANTIATE_TEST_SUITE_P(Faces, BothFaces, ::testing::Values(Face::Sync, Face::Async),
                         [](const auto& info) { return info.param == Face::Sync ? "Sync" : "Async"; });

TEST_P(BothFaces, StatusesAreAnswersUntilRaised) {
  fake::FakeHttpServer peer;
  peer.route("GET", "/ok", fake::FakeResponse::json(R"({"x":1})"));
  peer.route("GET", "/missing", fake::FakeResponse::text("nope", 404));
  peer.route("GET", "/fail", fake::FakeResponse::text("down", 503));
  HttpClient client;

  auto ok = send(client, GetParam(), get(peer.url("/ok")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["x"], 1);
  // The name is in upper case on purpose: header lookup must ignore case.
  EXPECT_EQ(ok.header("CONTENT-TYPE"), "application/json");
  EXPECT_NO_THROW(ok.raise_for_status());

  // The query token=abc gives the error text something to leak; the checks below look for it. Only
  // the first element spells out std::tuple, since the element type is deduced from it and the
  // second braced list converts to it.
  for (auto [path, status, body] : {std::tuple{"/missing?token=abc", 404, "nope"}, {"/fail", 503, "down"}}) {
    auto resp = send(client, GetParam(), get(peer.url(path)));
    EXPECT_EQ(resp.status, status);
    EXPECT_EQ(resp.body, body);
    try {
      resp.raise_for_status();
      ADD_FAILURE() << "no error for " << status;
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.body(), body);
      EXPECT_STREQ(e.kind_name(), "HTTPStatusError");
      // A status can only come from a peer that answered, so this error counts as having reached
      // the server even for a 503.
      EXPECT_TRUE(e.may_have_reached_server());
      std::string what = e.what();
      EXPECT_NE(what.find(std::to_string(status)), std::string::npos) << what;
      // The message may name the status and the host, but neither the path nor the query, which
      // can carry credentials.
      EXPECT_NE(what.find("127.0.0.1"), std::string::npos) << what;
      EXPECT_EQ(what.find("/missing"), std::string::npos) << what;
      EXPECT_EQ(what.find("abc"), std::string::npos) << what;
    }
  }
}

TEST_P(BothFaces, SendsMethodQueryHeadersAndBody) {
  fake::FakeHttpServer peer;
  peer.route("PATCH", "/submit", fake::FakeResponse::text("done"));
  HttpClient client;
  HttpRequest req = get(peer.url("/submit?pre=1"));
  // Given in lower case while the route is registered as PATCH, so the test passes only if the
  // method goes out in upper case.
  req.method = "patch";
  // Covers reserved characters in a key and in values: "1&2" must become 1%262, or the peer would
  // see an extra parameter, and é becomes its two UTF-8 bytes, %C3%A9. The pairs follow the pre=1
  // already in the URL.
  req.query = {{"a b", "1&2"}, {"token", "x/y é"}};
  req.headers.add("X-Test", "yes");
  // libcurl drops a header written as a name and colon with nothing after it, so an empty value
  // needs its special form. The check below tells "present but empty" from "absent", because a
  // missing header yields nullopt, which does not equal "".
  req.headers.add("X-Empty", "");
  req.body = R"({"k":1})";
  EXPECT_EQ(send(client, GetParam(), req).body, "done");

  auto recorded = peer.requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded[0];
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.query, "pre=1&a%20b=1%262&token=x%2Fy%20%C3%A9");
  EXPECT_EQ(r.headers.get("x-test"), "yes");
  EXPECT_EQ(r.headers.get("x-empty"), "");
  EXPECT_EQ(r.body, R"({"k":1})");
  EXPECT_FALSE(r.headers.contains("Content-Type"));  // none the caller did not set
  // libcurl can add Expect: 100-continue by itself when it sends a body, which would make the
  // exchange wait for an interim answer.
  EXPECT_FALSE(r.headers.contains("Expect"));
}

struct FailureCase {
  const char* name;
  const char* kind;
  // Expected value of may_have_reached_server(): false while the failure falls in connecting or
  // the TLS handshake, true once request bytes could have gone out.
  bool reached;
};

TEST_P(BothFaces, TimeoutsAndFailuresMapToTheirKinds) {
  fake::FakeHttpServer peer;
  fake::FakeHttpServer tls_peer({.tls = true});
  fake::SilentServer silent;
  // Holds a secret in the path and another in the query. The loop below searches each error text
  // for these pieces.
  const std::string secret_path = "/bot123:SECRET/sendMessage?token=qwerty";
  fake::FakeResponse slow = fake::FakeResponse::text("late");
  // Much longer than the 0.3 second limits below, so the client's limit ends the wait and not the
  // answer.
  slow.delay = 30;
  fake::FakeResponse stall;
  stall.stall = true;
  fake::FakeResponse drop;
  drop.drop = true;
  peer.route("GET", "/bot123:SECRET/slow", slow);
  peer.route("POST", "/bot123:SECRET/stall", stall);
  peer.route("GET", "/bot123:SECRET/drop", drop);

  // The request is built by a function rather than stored, so the 64 MiB body exists only while
  // its row runs and the closed port is picked just before it is used.
  struct Row {
    FailureCase c;
    std::function<HttpRequest()> make;
  };
  // Adds a credential header and a secret query value to every row, so each kind of failure is
  // checked for leaks and not just one.
  auto with_secrets = [&](std::string url) {
    HttpRequest r = get(std::move(url));
    r.headers.add("Authorization", "Bearer hunter2");
    r.query = {{"api_key", "k-123"}};
    return r;
  };
  const Row rows[] = {
      {{"refused", "ConnectError", false},
       [&] { return with_secrets("http://127.0.0.1:" + std::to_string(fake::closed_port()) + secret_path); }},
      {{"untrusted certificate", "ConnectError", false}, [&] { return with_secrets(tls_peer.url(secret_path)); }},
      {{"connect time-out", "ConnectTimeout", false},
       [&] {
         // TCP connects, the TLS handshake never answers.
         auto r = with_secrets("https://127.0.0.1:" + std::to_string(silent.port()) + secret_path);
         // Overrides the client's default of 10 seconds. The limit covers the TLS handshake too,
         // so an accepted TCP connection still ends as ConnectTimeout, with no request sent.
         r.connect_timeout = 0.3;
         return r;
       }},
      {{"read time-out", "ReadTimeout", true},
       [&] {
         auto r = with_secrets(peer.url("/bot123:SECRET/slow"));
         r.read_timeout = 0.3;
         return r;
       }},
      {{"total time-out while waiting", "ReadTimeout", true},
       [&] {
         auto r = with_secrets(peer.url("/bot123:SECRET/slow"));
         // The total limit has no kind of its own: it takes the name of the phase it interrupts.
         // Here the request is out and the answer is pending, so it reads as ReadTimeout.
         r.timeout = 0.3;
         return r;
       }},
      {{"write time-out", "WriteTimeout", true},
       [&] {
         auto r = with_secrets(peer.url("/bot123:SECRET/stall"));
         r.method = "POST";
         r.body.assign(64 * 1024 * 1024, 'x');  // far beyond what socket buffers take
         // The body never goes out whole, yet the row expects reached to be true, because the peer
         // may already have acted on the part it got.
         r.write_timeout = 0.3;
         return r;
       }},
      {{"connection dropped", "RemoteProtocolError", true},
       [&] { return with_secrets(peer.url("/bot123:SECRET/drop")); }},
  };
  // One client serves all the rows, so a failed transfer must not spoil the next one. It has no
  // ca_pem, which is why the certificate of tls_peer is refused.
  HttpClient client;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.c.name);
    std::exception_ptr error;
    try {
      send(client, GetParam(), row.make());
    } catch (...) {
      error = std::current_exception();
    }
    // Must stop the test here: rethrowing a null exception_ptr is undefined behaviour.
    ASSERT_TRUE(error);
    try {
      // Only HttpError is caught below, so an exception from outside the taxonomy escapes and
      // fails the test.
      std::rethrow_exception(error);
    } catch (const HttpError& e) {
      EXPECT_STREQ(e.kind_name(), row.c.kind);
      EXPECT_EQ(e.may_have_reached_server(), row.c.reached);
      std::string what = e.what();
      for (const char* hidden : {"SECRET", "qwerty", "sendMessage", "hunter2", "k-123"})
        EXPECT_EQ(what.find(hidden), std::string::npos) << what;
      EXPECT_NE(what.find("127.0.0.1"), std::string::npos) << what;
    }
    // A client built on this layer wraps the error; its caller still learns
    // the kind and whether the request may have reached the server.
    std::exception_ptr wrapped;
    try {
      throw platform::Error("vote request failed", error);
    } catch (...) {
      wrapped = std::current_exception();
    }
    // The outer platform::Error knows nothing of HTTP, so the answer has to come from the cause it
    // carries.
    EXPECT_EQ(may_have_reached_server(wrapped), row.c.reached);
    // Every failure here is one of transport: its answer is lost exactly
    // when the request may have reached the server.
    EXPECT_EQ(answer_lost(wrapped), row.c.reached);
    EXPECT_EQ(error_kind(wrapped), row.c.kind);
  }
}

TEST_P(BothFaces, RedirectsFollowedOnlyWhenAsked) {
  fake::FakeHttpServer peer;
  peer.route("GET", "/from", fake::FakeResponse::redirect("/to"));
  peer.route("GET", "/to", fake::FakeResponse::text("arrived"));
  peer.route("GET", "/loop", fake::FakeResponse::redirect("/loop"));
  HttpClient client;

  auto stay = send(client, GetParam(), get(peer.url("/from")));
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(stay.header("location"), "/to");

  HttpRequest follow = get(peer.url("/from"));
  follow.follow_redirects = true;
  auto moved = send(client, GetParam(), follow);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "arrived");
  EXPECT_EQ(moved.url, peer.url("/to"));
  EXPECT_FALSE(moved.headers.contains("location"));  // the final answer's headers only

  HttpRequest loop_req = get(peer.url("/loop"));
  loop_req.follow_redirects = true;
  // Three redirects may be followed, so /loop is fetched 1 + 3 = 4 times, and the fourth 302
  // raises the error instead of being returned as an answer.
  loop_req.max_redirects = 3;
  EXPECT_THROW(send(client, GetParam(), loop_req), RemoteProtocolError);
  EXPECT_EQ(peer.requests().size(), 3u + 4u);  // /from twice, /to once, /loop 1 + 3
}

TEST_P(BothFaces, Http2OnlyWhereAsked) {
  fake::FakeHttpServer peer({.tls = true, .http2 = true});
  peer.route("GET", "/v", fake::FakeResponse::text("one"));
  fake::FakeResponse h2 = fake::FakeResponse::json(R"({"h2":true})");
  // Answers requests that arrive over HTTP/2, while the route above serves HTTP/1.1. The body
  // therefore shows which protocol was used, besides http_major.
  peer.set_h2_response(h2);
  HttpClientOptions opts;
  // Without the peer's own certificate as authority, the handshake would fail as in the untrusted
  // certificate case.
  opts.ca_pem = peer.ca_pem();
  HttpClient client(opts);

  HttpRequest asked = get(peer.url("/v"));
  asked.version = HttpVersion::Http2Tls;
  auto two = send(client, GetParam(), asked);
  EXPECT_EQ(two.http_major, 2);
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.json()["h2"], true);
  EXPECT_EQ(two.header("content-type"), "application/json");

  // Same client and address right after an HTTP/2 exchange: a connection kept from it must not be
  // reused for a request that wants HTTP/1.1.
  auto one = send(client, GetParam(), get(peer.url("/v")));
  EXPECT_EQ(one.http_major, 1);
  EXPECT_EQ(one.body, "one");

  auto recorded = peer.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].protocol, "HTTP/2");
  EXPECT_EQ(recorded[1].protocol, "HTTP/1.1");
}

// The peer reads the request on the kept-alive connection, then closes it
// without a word: libcurl sends a request again on its own in that case,
// which only an idempotent request may take.
TEST_P(BothFaces, ARequestThatIsNotIdempotentIsSentOnceWhenItsConnectionDropsUnanswered) {
  fake::FakeResponse drop;
  drop.drop = true;
  struct Case {
    const char* name;
    const char* method;
    // nullopt leaves the decision to the method; true overrides it.
    std::optional<bool> idempotent;
    // The connection of each request recorded; the warm-up took the first.
    std::vector<std::size_t> connections;
    bool answered;
  };
  // Connections are numbered from 1 and the warm-up uses number 1. {2} means a single send on a
  // new connection, which is dropped and reported. {1, 2} means the send on the kept connection
  // was dropped and libcurl repeated it on a second one.
  const Case cases[] = {
      {"POST", "POST", std::nullopt, {2}, false},
      {"PATCH", "PATCH", std::nullopt, {2}, false},
      {"GET on the kept connection, re-sent once", "GET", std::nullopt, {1, 2}, true},
      {"POST known to be idempotent", "POST", true, {1, 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer and client for each case, so that numbering starts again at 1 and no kept
    // connection carries over.
    fake::FakeHttpServer peer;
    peer.route("GET", "/warm", fake::FakeResponse::text("warm"));
    // The first request to /send is dropped and the second gets "again", so receiving that body
    // proves a re-send took place.
    peer.route(c.method, "/send", std::vector<fake::FakeResponse>{drop, fake::FakeResponse::text("again")});
    HttpClient client;
    // Leaves an idle kept-alive connection behind. Without it there would be nothing to reuse, and
    // the idempotent cases would not show a re-send.
    ASSERT_EQ(send(client, GetParam(), get(peer.url("/warm"))).body, "warm");

    HttpRequest req = get(peer.url("/send"));
    req.method = c.method;
    if (req.method != "GET") req.body = R"({"chat_id": "42", "text": "Trade"})";
    req.idempotent = c.idempotent;
    std::exception_ptr error;
    std::optional<HttpResponse> answer;
    try {
      answer = send(client, GetParam(), req);
    } catch (...) {
      error = std::current_exception();
    }
    std::vector<std::size_t> connections;
    for (const auto& r : peer.requests())
      if (r.path == "/send") connections.push_back(r.connection);
    EXPECT_EQ(connections, c.connections);
    if (c.answered) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, "again");
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error_kind(error), "RemoteProtocolError");
      EXPECT_TRUE(may_have_reached_server(error));
    }
  }
}

TEST(HttpClientSync, ReusesConnectionsUnlessAFreshOneIsAsked) {
  fake::FakeHttpServer peer;
  peer.route("GET", "/r", fake::FakeResponse::text("r"));
  HttpClient client;
  for (int i = 0; i < 3; ++i) client.request_sync(get(peer.url("/r")));
  EXPECT_EQ(peer.connections(), 1u);
  HttpRequest fresh = get(peer.url("/r"));
  fresh.fresh_connection = true;
  client.request_sync(fresh);
  client.request_sync(fresh);
  // The three plain calls share connection 1, and the fresh ones open 2 and 3. The second fresh
  // call does not reuse the first one's connection, which shows that it was not kept.
  EXPECT_EQ(peer.connections(), 3u);
  auto recorded = peer.requests();
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[2].connection, 1u);
  EXPECT_EQ(recorded[4].connection, 3u);
}

TEST(HttpClientAsync, CancellingTheAwaitingTaskAbortsTheTransfer) {
  fake::FakeHttpServer peer;
  fake::FakeResponse slow = fake::FakeResponse::text("late");
  slow.delay = 30;
  peer.route("GET", "/slow", slow);
  HttpClient client;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  // The handler writes to locals by reference, so the test has to wait for done before they go out
  // of scope. Binding the slot is what links the signal to the awaiting coroutine.
  asio::co_spawn(loop(), client.request(get(peer.url("/slow"))),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, HttpResponse) {
                   error = e;
                   done = true;
                 }));
  // Runs on the same loop as the spawned request, which makes progress during the sleeps. The
  // lambda's captures stay valid because the temporary lives until run_until_complete returns.
  run_until_complete([&]() -> Task<void> {
    while (peer.requests().empty()) co_await sleep_for(std::chrono::milliseconds(5));
    // Sent only after the peer has recorded the request, so it hits a transfer in progress and not
    // one that has yet to start.
    cancel.emit(asio::cancellation_type::terminal);
    while (!done) co_await sleep_for(std::chrono::milliseconds(5));
  }());
  EXPECT_TRUE(is_cancellation(error));
  // The peer sees the connection closed while it was still holding the answer.
  EXPECT_TRUE(peer.wait_for_client_left(0));
}

TEST(HttpClientAsync, PoolTimeoutWhenNoTransferSlotFreesInTime) {
  fake::FakeHttpServer peer;
  fake::FakeResponse slow = fake::FakeResponse::text("late");
  slow.delay = 30;
  peer.route("GET", "/slow", slow);
  peer.route("GET", "/quick", fake::FakeResponse::text("quick"));
  HttpClientOptions opts;
  // A single slot, which the slow request holds until it is cancelled; the second request can only
  // queue.
  opts.max_connections = 1;
  HttpClient client(opts);
  asio::cancellation_signal cancel;
  bool first_done = false;
  asio::co_spawn(loop(), client.request(get(peer.url("/slow"))),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, HttpResponse) { first_done = true; }));
  run_until_complete([&]() -> Task<void> {
    while (peer.requests().empty()) co_await sleep_for(std::chrono::milliseconds(5));
    HttpRequest second = get(peer.url("/quick"));
    second.pool_timeout = 0.2;
    std::string kind;
    // Starts as true so that the check for false also proves the catch block ran.
    bool reached = true;
    try {
      co_await client.request(second);
    } catch (const HttpError& e) {
      kind = e.kind_name();
      reached = e.may_have_reached_server();
    }
    EXPECT_EQ(kind, "PoolTimeout");
    EXPECT_FALSE(reached);
    // Once the slot is free, waiting requests go out.
    cancel.emit(asio::cancellation_type::terminal);
    while (!first_done) co_await sleep_for(std::chrono::milliseconds(5));
    // Sets no pool time-out, so it succeeds only if the cancelled transfer gave its slot back.
    EXPECT_EQ((co_await client.request(get(peer.url("/quick")))).body, "quick");
  }());
}

TEST(HttpErrors, ChainAndUrlOrigin) {
  EXPECT_EQ(url_origin("https://api.example.org:8443/bot1:abc/x?y=1#z"), "https://api.example.org:8443");
  // User name and password are dropped along with the path, since the origin appears in error
  // texts.
  EXPECT_EQ(url_origin("http://user:pw@host/p"), "http://host");
  EXPECT_EQ(url_origin("not a url"), "<invalid address>");
  // A space becomes %20 and not a plus sign, ü becomes its two UTF-8 bytes, and ~ stays as it is.
  EXPECT_EQ(percent_encode("a b/ü~"), "a%20b%2F%C3%BC~");

  // Outside errors count as "may have reached"; the nearest HTTP error decides.
  auto plain = std::make_exception_ptr(std::runtime_error("x"));
  EXPECT_TRUE(may_have_reached_server(plain));
  EXPECT_EQ(error_kind(plain), "Exception");
  auto inner = std::make_exception_ptr(ConnectError("refused"));
  // Puts the ConnectError two levels down, so looking at the direct cause alone would not find it.
  auto outer = std::make_exception_ptr(platform::Error("outer", std::make_exception_ptr(platform::Error("mid", inner))));
  EXPECT_FALSE(may_have_reached_server(outer));
  EXPECT_EQ(error_kind(outer), "ConnectError");
  // An answer of any status is no lost answer; neither is a chain without an
  // HTTP error.
  auto answered = std::make_exception_ptr(
      platform::Error("refused order", std::make_exception_ptr(HTTPStatusError("503", 503, "busy"))));
  // Read together with the next check: the request did reach the server, but its answer is known,
  // so nothing is lost.
  EXPECT_TRUE(may_have_reached_server(answered));
  EXPECT_FALSE(answer_lost(answered));
  EXPECT_FALSE(answer_lost(plain));
  // The connection was refused, so no request went out and there is no answer to lose.
  EXPECT_FALSE(answer_lost(outer));
  std::vector<std::string> seen;
  // Returning false lets the walk go on, so the callback sees the whole chain from the outermost
  // error inwards.
  walk_error_chain(outer, [&](const std::exception& e) {
    seen.push_back(e.what());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "mid", "refused"}));
}

}  // namespace
}  // namespace quillmoor::platform::net
