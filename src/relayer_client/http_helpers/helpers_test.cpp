// The relayer transport against a scripted peer on 127.0.0.1.
#include "relayer_client/http_helpers/helpers.hpp"

#include <gtest/gtest.h>

#include "platform/net/errors.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "relayer_client/exceptions.hpp"

namespace quillmoor::relayer_client::http_helpers {
namespace {

using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;

// Hands back a copy of the exception the call throws, so that a test can look at its status,
// message and cause after the catch block has ended. ADD_FAILURE marks the test as failed but does
// not leave the function, so a placeholder is still returned when nothing was thrown. An exception
// of another type passes through to the test framework.
RelayerApiException api_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const RelayerApiException& e) {
    return e;
  }
  ADD_FAILURE() << "no RelayerApiException";
  return RelayerApiException(std::nullopt, Json("none"));
}

TEST(RelayerTransport, SuccessBodies) {
  FakeHttpServer peer;
  peer.route("GET", "/empty", FakeResponse::text(""));
  peer.route("GET", "/obj", FakeResponse::json(R"({"nonce": "3", "n": 1000.0})"));
  peer.route("GET", "/text", FakeResponse::text("all good"));
  // An empty body does not parse as JSON, so it comes back as an empty JSON text, neither null nor
  // an error.
  EXPECT_EQ(get(peer.url("/empty")), Json(""));
  const Json obj = get(peer.url("/obj"));
  EXPECT_EQ(obj.at("nonce"), "3");
  // The kind is checked as well as the presence: 1000.0 has to stay a float and not turn into the
  // integer 1000.
  EXPECT_TRUE(obj.at("n").is_number_float());
  EXPECT_EQ(get(peer.url("/text")), Json("all good"));
}

TEST(RelayerTransport, OnlyStatus200Succeeds) {
  FakeHttpServer peer;
  peer.route("GET", "/created", FakeResponse::json("{}", 201));
  peer.route("GET", "/nocontent", FakeResponse::text("", 204));
  peer.route("POST", "/bad", FakeResponse::json(R"({"error": "invalid signature"})", 400));
  peer.route("GET", "/html", FakeResponse::text("<html><body>Bad gateway</body></html>", 500));

  // 201 and 204 are success codes in HTTP, yet both throw here, and the exception carries the code
  // that came.
  EXPECT_EQ(api_error([&] { get(peer.url("/created")); }).status_code(), 201);
  EXPECT_EQ(api_error([&] { get(peer.url("/nocontent")); }).status_code(), 204);

  const RelayerApiException bad = api_error([&] { post(peer.url("/bad"), std::nullopt, Json{{"a", 1}}); });
  EXPECT_EQ(bad.status_code(), 400);
  // An error body that parses is kept as decoded JSON, while the HTML page further down is kept as
  // plain text.
  EXPECT_EQ(bad.error_msg(), platform::value::parse_json(R"({"error": "invalid signature"})"));
  EXPECT_STREQ(bad.what(), "RelayerApiException[status_code=400, error_message={'error': 'invalid signature'}]");

  const RelayerApiException html = api_error([&] { get(peer.url("/html")); });
  EXPECT_EQ(html.error_msg(), "<html><body>Bad gateway</body></html>");
}

TEST(RelayerTransport, FailedExchangeKeepsItsCause) {
  // A port without a listener refuses the connection, so the exchange ends before any request is
  // sent.
  const std::string url = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port()) + "/nonce";
  const RelayerApiException e = api_error([&] { get(url); });
  EXPECT_STREQ(e.what(), "RelayerApiException[status_code=None, error_message=Request exception!]");
  EXPECT_FALSE(e.status_code());
  EXPECT_EQ(platform::net::error_kind(e.cause()), "ConnectError");
  // Nothing was sent, so a submit that fails this way cannot have taken effect. The dropped
  // exchange below is the opposite case: the connection was made, and the missing answer leaves
  // open whether the submit arrived.
  EXPECT_FALSE(e.as_submission_failure().may_have_reached_server());

  FakeHttpServer peer;
  FakeResponse drop;
  drop.drop = true;
  peer.route("POST", "/submit", drop);
  const RelayerApiException dropped = api_error([&] {
    post(peer.url("/submit"), HeaderMap{{"X", "1"}}, Json{{"a", 1}});
  });
  EXPECT_FALSE(dropped.status_code());
  EXPECT_TRUE(dropped.as_submission_failure().may_have_reached_server());
}

TEST(RelayerTransport, BodyWireFormAndHeaders) {
  FakeHttpServer peer;
  peer.route("POST", "/submit", FakeResponse::json("{}"));
  peer.route("GET", "/nonce", FakeResponse::json("{}"));
  post(peer.url("/submit"), HeaderMap{{"ZIVA_BUILDER_API_KEY", "k"}},
       Json{{"metadata", "caf\xc3\xa9 'q' \"d\" \\"}, {"n", Json{{"x", 1}}}});
  post(peer.url("/submit"), std::nullopt, Json::object());
  get(peer.url("/nonce"));
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"metadata": "caf\u00e9 'q' \"d\" \\", "n": {"x": 1}})");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.get("ZIVA_BUILDER_API_KEY"), "k");
  EXPECT_EQ(reqs[0].protocol, "HTTP/1.1");
  EXPECT_EQ(reqs[1].body, "");  // an empty object sends no body
  EXPECT_FALSE(reqs[1].headers.contains("Content-Type"));
  // The third call passed no headers, so the key of the first call must not show up in it: nothing
  // carries over between calls.
  EXPECT_FALSE(reqs[2].headers.contains("ZIVA_BUILDER_API_KEY"));
  EXPECT_THROW(json_body_text(Json(std::numeric_limits<double>::quiet_NaN())), std::invalid_argument);
}

TEST(RelayerTransport, CredentialedRequestsDoNotFollowRedirects) {
  FakeHttpServer peer;
  peer.route("GET", "/moved", FakeResponse::redirect(peer.url("/target")));
  peer.route("POST", "/moved", FakeResponse::redirect(peer.url("/target"), 307));
  peer.route("GET", "/target", FakeResponse::json(R"({"deployed": true})"));
  peer.route("POST", "/target", FakeResponse::json("{}"));
  EXPECT_EQ(get(peer.url("/moved")).at("deployed"), true);
  // A 307 asks for the same method and body at the new address, so following it would pass the
  // signature on. The redirect itself is reported as the error status instead.
  EXPECT_EQ(api_error([&] {
              post(peer.url("/moved"), HeaderMap{{"ZIVA_BUILDER_SIGNATURE", "s"}}, Json{{"a", 1}});
            }).status_code(),
            307);
  // The peer's own record is the proof: /target may be reached by the earlier GET without headers,
  // but by no POST.
  for (const auto& r : peer.requests()) EXPECT_FALSE(r.method == "POST" && r.path == "/target");
}

}  // namespace
}  // namespace quillmoor::relayer_client::http_helpers
