/*
 * Checks which configurations BuilderConfig accepts and how it produces headers. The first tests
 * build configurations and compare the refusal texts for URLs, tokens and local credentials. The
 * later ones ask for headers: from local credentials, where the signature is compared with a fixed
 * value, and from a fake HTTP signer, whose recorded requests show what was sent. Failures of the
 * remote path are read from captured stdout, since the call gives no headers and does not throw.
 */
#include "builder_signing/config.hpp"

#include <gtest/gtest.h>

#include "builder_signing/test_util.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::builder_signing {
namespace {

using signing_testing::SECRET;

// Reduces a construction to its refusal text, with an empty string for success, so a table row can
// hold the expected outcome. Only std::invalid_argument is caught; another exception type escapes
// and fails the test.
std::string construction_error(std::optional<RemoteBuilderConfig> remote, std::optional<BuilderApiKeyCreds> local) {
  try {
    BuilderConfig config(std::move(remote), std::move(local));
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(BuilderConfigTest, RemoteUrlRule) {
  const std::pair<const char*, bool> cases[] = {
      {"https://signer.example/headers", true},
      {"https://", true},
      {"http://127.0.0.1:8080/sign", true},
      {"http://127.9.9.9/", true},
      {"http://localhost/sign", true},
      {"http://LocalHost:1/", true},
      {"http://[::1]:80/", true},
      // Plain http carries the bearer token in clear text: loopback only.
      {"http://signer.example/headers", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://", false},
      {"HTTPS://signer.example", false},
      {" https://signer.example", false},
      {"ftp://signer.example", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [url, ok] : cases) {
    EXPECT_EQ(BuilderConfig::_has_valid_remote_url(std::string(url)), ok) << url;
    EXPECT_EQ(construction_error(RemoteBuilderConfig{url, std::nullopt}, std::nullopt), ok ? "" : "invalid remote url!")
        << url;
  }
  EXPECT_FALSE(BuilderConfig::_has_valid_remote_url(std::nullopt));
}

TEST(BuilderConfigTest, TokenAndLocalCredentialChecks) {
  EXPECT_EQ(construction_error(RemoteBuilderConfig{"https://s", ""}, std::nullopt), "invalid auth token");
  // Only an empty token is refused; one made of blanks passes.
  EXPECT_EQ(construction_error(RemoteBuilderConfig{"https://s", "   "}, std::nullopt), "");
  // Credentials are judged differently: a field of blanks counts as missing, while blanks around a
  // text, as in " k ", are accepted.
  EXPECT_EQ(construction_error(std::nullopt, BuilderApiKeyCreds{"k", SECRET, "   "}),
            "invalid local builder credentials!");
  EXPECT_EQ(construction_error(std::nullopt, BuilderApiKeyCreds{"", SECRET, "p"}),
            "invalid local builder credentials!");
  EXPECT_EQ(construction_error(std::nullopt, BuilderApiKeyCreds{" k ", SECRET, " p "}), "");
  // The remote configuration is checked first.
  EXPECT_EQ(construction_error(RemoteBuilderConfig{"ftp://s", std::nullopt}, BuilderApiKeyCreds{"", "", ""}),
            "invalid remote url!");
  EXPECT_FALSE(BuilderConfig::_has_valid_local_creds(std::nullopt));
}

TEST(BuilderConfigTest, NeitherPathFailsOnlyWhenHeadersAreAsked) {
  const BuilderConfig config;
  EXPECT_FALSE(config.is_valid());
  EXPECT_EQ(config.get_builder_type(), BuilderType::UNAVAILABLE);
  try {
    config.generate_builder_headers("POST", "/submit");
    // Reached only if the call above returned instead of throwing.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid builder creds configured!");
  }
}

TEST(BuilderConfigTest, LocalCredentialsWinOverARemoteSigner) {
  // The remote address is a closed loopback port: asking it would print a failure line.
  const BuilderConfig config(RemoteBuilderConfig{"http://127.0.0.1:9/sign", "t"}, BuilderApiKeyCreds{"k", SECRET, "p"});
  EXPECT_EQ(config.get_builder_type(), BuilderType::LOCAL);
  EXPECT_TRUE(config.is_valid());
  // Capture has to start ahead of the call: the empty text afterwards shows that the remote signer
  // was not tried.
  testing::internal::CaptureStdout();
  // The fixed timestamp 12 makes the signature reproducible; the signed text is 12POST/submit, as
  // in the first vector of hmac_test.cpp.
  const auto headers = config.generate_builder_headers("POST", "/submit", std::nullopt, 12);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->ZIVA_BUILDER_API_KEY, "k");
  EXPECT_EQ(headers->ZIVA_BUILDER_SIGNATURE, "BOD9ixolaZ0bq8et78bqo8UlDrlLZI0NPA7WO3VyCzc=");
  EXPECT_EQ(BuilderConfig(RemoteBuilderConfig{"https://s", std::nullopt}).get_builder_type(), BuilderType::REMOTE);
}

using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;

constexpr const char* SIGNER_ANSWER =
    R"({"ZIVA_BUILDER_API_KEY": "rk", "ZIVA_BUILDER_TIMESTAMP": "77", "ZIVA_BUILDER_PASSPHRASE": "rp", )"
    R"("ZIVA_BUILDER_SIGNATURE": "rs"})";

TEST(BuilderConfigRemote, PostsTheRequestAndReadsTheHeaders) {
  FakeHttpServer signer;
  signer.route("POST", "/sign", FakeResponse::json(SIGNER_ANSWER));
  // Both configurations post to the same route, so the recorded requests are told apart by the
  // order of the two calls below.
  const BuilderConfig with_token(RemoteBuilderConfig{signer.url("/sign"), "tok"});
  const BuilderConfig without_token(RemoteBuilderConfig{signer.url("/sign"), std::nullopt});

  EXPECT_EQ(with_token.generate_builder_headers("POST", "/submit"), (BuilderHeaderPayload{"rk", "77", "rp", "rs"}));
  EXPECT_TRUE(without_token.generate_builder_headers("POST", "/submit", R"({"a": 1})", 12));

  const auto reqs = signer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/sign");
  EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  // Absent values travel as null instead of being left out.
  EXPECT_EQ(reqs[0].body, R"({"method": "POST", "path": "/submit", "body": null, "timestamp": null})");
  EXPECT_FALSE(reqs[1].headers.contains("Authorization"));
  // The body is sent as a JSON string, not as a nested object, hence the escaped quotes.
  EXPECT_EQ(reqs[1].body, R"({"method": "POST", "path": "/submit", "body": "{\"a\": 1}", "timestamp": 12})");
}

TEST(BuilderConfigRemote, FailuresPrintOneLineAndGiveNone) {
  FakeHttpServer signer;
  signer.route("POST", "/error", FakeResponse::json(R"({"detail": "boom"})", 500));
  // Holds only the key; the expected line names the timestamp and neither of the other two missing
  // headers.
  signer.route("POST", "/partial", FakeResponse::json(R"({"ZIVA_BUILDER_API_KEY": "rk"})"));
  // Leads to a route that would answer with a full set of headers: following the redirect would
  // give a result and fail the test.
  signer.route("POST", "/moved", FakeResponse::redirect(signer.url("/sign")));
  signer.route("POST", "/sign", FakeResponse::json(SIGNER_ANSWER));
  const std::string closed = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port()) + "/sign";

  const std::pair<std::string, std::string> cases[] = {
      {signer.url("/error"), "error calling remote signer: HTTP status 500\n"},
      {closed, "error calling remote signer: Request exception!\n"},
      {signer.url("/partial"),
       "error calling remote signer: remote signer answer lacks the text ZIVA_BUILDER_TIMESTAMP\n"},
      // The bearer token never follows a redirect.
      {signer.url("/moved"), "error calling remote signer: HTTP status 302\n"},
  };
  for (const auto& [url, line] : cases) {
    const BuilderConfig config(RemoteBuilderConfig{url, "tok"});
    // Captured per case, so each URL has to print exactly its own line.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(config.generate_builder_headers("POST", "/submit")) << url;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
  }
  for (const auto& r : signer.requests()) EXPECT_NE(r.path, "/sign");
}

}  // namespace
}  // namespace quillmoor::builder_signing
