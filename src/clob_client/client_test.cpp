// Construction, levels, timestamps, headers and the request helpers.
#include "clob_client/client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clob_client/exceptions.hpp"
#include "clob_client/rfq/rfq_client.hpp"
#include "clob_client/signing/hmac.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::clob_client {
namespace {

using testing::ADDRESS;
using testing::FakeAnswer;
using testing::KEY;

// Checks what a ClobClient decides before and around a request: its level, its address, the time
// it signs with, what the signature covers and which calls are retried. The fixture's peer stands
// in for the service and records requests, so a test can also show that a refused call sent
// nothing. Positional constructor arguments switch on server time and retrying, so their order
// matters when one is added.
class Client : public testing::ClobFixture {};

// The message of the ZivaException a call raises ("" when it raises none).
template <class F>
std::string refusal(F&& call) {
  // The ZivaApiException clause comes first and adds "api: ", so an error from a request can be
  // told from a refusal made by the client itself. Exceptions of other types pass through to the
  // test.
  try {
    call();
  } catch (const ZivaApiException& e) {
    return std::string("api: ") + e.what();
  } catch (const ZivaException& e) {
    return e.msg;
  }
  return "";
}

TEST_F(Client, ConstructionAndLevels) {
  // Both trailing slashes must go, since paths that begin with a slash are joined to host.
  ClobClient slashes(peer.url() + "//", POLYGON);
  EXPECT_EQ(slashes.host, peer.url());
  EXPECT_EQ(ClobClient("http://h/a/", POLYGON).host, "http://h/a");
  EXPECT_EQ(ClobClient("http://h/a", POLYGON).host, "http://h/a");

  // An empty key is the same as no key: the client stays at level 0 and has no signer, rather than
  // failing on a malformed key.
  for (const std::optional<std::string>& key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ClobClient c(peer.url(), POLYGON, key);
    EXPECT_EQ(c.mode(), L0);
    EXPECT_EQ(c.signer, nullptr);
    EXPECT_EQ(c.builder.signer, nullptr);
    EXPECT_EQ(c.builder.signature_type, 0);
    EXPECT_FALSE(c.builder.funder.has_value());
    // Compares addresses: the nested client must point back to this very object, not to a copy.
    EXPECT_EQ(&c.rfq->_parent, &c);
  }
  // Signature type and funder are kept even when there is no key to sign with.
  ClobClient typed(peer.url(), POLYGON, std::nullopt, std::nullopt, 2, "0xabc");
  EXPECT_EQ(typed.builder.signature_type, 2);
  EXPECT_EQ(typed.builder.funder, "0xabc");

  ClobClient l1(peer.url(), POLYGON, KEY);
  EXPECT_EQ(l1.mode(), L1);
  EXPECT_EQ(l1.get_address(), ADDRESS);
  // No funder was given, so it defaults to the signer's address.
  EXPECT_EQ(l1.builder.funder, ADDRESS);
  EXPECT_EQ(l1.builder.signer, l1.signer);  // shared, not copied
  const ApiCreds creds{.api_key = "k", .api_secret = "c2VjcmV0", .api_passphrase = "p"};
  l1.set_api_creds(creds);
  EXPECT_EQ(l1.mode(), L2);
  EXPECT_EQ(l1.creds(), creds);
  // Clearing the credentials takes the client back to level 1; the key is kept.
  l1.set_api_creds(std::nullopt);
  EXPECT_EQ(l1.mode(), L1);

  // Credentials without a key: level 0, and level-2 calls ask for the key.
  ClobClient keyless(peer.url(), POLYGON, std::nullopt, creds);
  EXPECT_EQ(keyless.mode(), L0);
  EXPECT_EQ(refusal([&] { keyless.get_api_keys(); }), L1_AUTH_UNAVAILABLE);
  EXPECT_EQ(refusal([&] { keyless.get_address(); }), L1_AUTH_UNAVAILABLE);
  EXPECT_EQ(refusal([&] { ClobClient(peer.url(), POLYGON, KEY).get_api_keys(); }), L2_AUTH_UNAVAILABLE);
  EXPECT_TRUE(peer.requests().empty());

  // A malformed key raises std::invalid_argument from the constructor, not a ZivaException.
  EXPECT_THROW(ClobClient(peer.url(), POLYGON, "0x1234"), std::invalid_argument);
}

TEST_F(Client, FeeSlippageIsCheckedBeforeTheKey) {
  // Zero is allowed on its own; other values must lie from 1 to 100, both ends included. So 0.5
  // fails although it lies between two accepted values, and NaN fails as well.
  for (double ok : {0.0, 1.0, 2.5, 100.0})
    EXPECT_NO_THROW(ClobClient(peer.url(), POLYGON, KEY, {}, {}, {}, {}, false, false, ok));
  for (double bad : {0.5, -1.0, 100.5, std::numeric_limits<double>::infinity(), std::nan("")}) {
    try {
      // The key is unusable too, so getting the fee message proves that the fee is checked first.
      ClobClient(peer.url(), POLYGON, "not a key", {}, {}, {}, {}, false, false, bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "fee_slippage must be 0 or a percentage between 1 and 100");
    }
  }
}

TEST_F(Client, ServerTimeAnswers) {
  ClobClient local(peer.url(), POLYGON, KEY);
  // Without the server-time flag there is no value and no request; the headers then use the local
  // clock.
  EXPECT_EQ(local._get_timestamp(), std::nullopt);
  EXPECT_EQ(peer.count("GET", "/time"), 0u);

  ClobClient remote(peer.url() + "/", POLYGON, KEY, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  // A time of 0 counts as missing, so the second case falls through to timestamp and gives 7. Bare
  // numbers are cut to whole seconds, 9.75 to 9, and numeric text is parsed.
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> cases = {
      {Json{{"time", 5}}, 5},
      {Json{{"time", 0}, {"timestamp", 7}}, 7},
      {Json{{"timestamp", 7}}, 7},
      {Json::object(), std::nullopt},
      {Json{{"timestamp", nullptr}}, std::nullopt},
      {Json(9), 9},
      {Json(9.75), 9},
      {Json("9"), 9},
  };
  for (const auto& [answer, expected] : cases) {
    peer.script("GET", "/time", {FakeAnswer::json(answer)});
    EXPECT_EQ(remote._get_timestamp(), expected) << answer.dump();
  }
  // Text that is no number raises instead of falling back to the local clock.
  peer.script("GET", "/time", {FakeAnswer::json("soon")});
  EXPECT_THROW(remote._get_timestamp(), std::invalid_argument);

  // One clock request per header map, none when the level check fails; the
  // headers carry the service's time.
  peer.clear_requests();
  peer.script("GET", "/time", {FakeAnswer::json(1234)});
  const HeaderList h = remote._l1_headers();
  EXPECT_EQ(*headers::header_value(h, "ZIVA_TIMESTAMP"), "1234");
  EXPECT_EQ(peer.count("GET", "/time"), 1u);
  // The level check fails before the clock is asked, so the count of time requests stays at 1.
  EXPECT_EQ(refusal([&] { remote._l2_headers("GET", "/x"); }), L2_AUTH_UNAVAILABLE);
  EXPECT_EQ(peer.count("GET", "/time"), 1u);
  // An empty object falls back to the local clock.
  peer.script("GET", "/time", {FakeAnswer::json(Json::object())});
  const auto fallback = std::stoll(std::string(*headers::header_value(remote._l1_headers(), "ZIVA_TIMESTAMP")));
  // The two local readings happen at different moments, hence a tolerance of five seconds instead
  // of equality.
  EXPECT_NEAR(static_cast<double>(fallback), platform::now(), 5.0);
}

TEST_F(Client, ServerTimeFailuresStopTheRequest) {
  peer.set_clock(1'700'000'000);
  auto c = std::make_unique<ClobClient>(peer.url(), POLYGON, KEY, peer.issue_creds(ADDRESS), std::nullopt, std::nullopt,
                                        std::nullopt, true);
  // The peer's clock is far from the local one: only its own time passes.
  peer.set_answer("GET", "/auth/api-keys", Json{{"apiKeys", Json::array({"k"})}});
  EXPECT_EQ(c->get_api_keys(), (Json{{"apiKeys", Json::array({"k"})}}));
  // When the time request fails, the call must stop there rather than sign with the local time.
  peer.script("GET", "/time", {FakeAnswer::json("down", 500)});
  peer.clear_requests();
  // The prefix is 37 characters long and ends right after the status, so the rest of the message
  // may change freely.
  EXPECT_EQ(refusal([&] { c->get_closed_only_mode(); }).substr(0, 37), "api: ZivaApiException[status_code=500");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].path, "/time");
}

TEST_F(Client, LevelTwoSignatureCoversTheSerialisedText) {
  auto c = client_l2();
  const ApiCreds creds = *c->creds();
  const std::string text = R"({"b":"é","a":1})";
  // The Json body and the text differ on purpose. The signature matches only if it was made over
  // the text, including its key order and its unescaped é.
  const HeaderList h = c->_l2_headers("POST", "/x", Json{{"a", 1}}, text);
  // The timestamp is part of the signed data, so it is taken from the headers instead of being
  // read from a clock again.
  const std::string ts(*headers::header_value(h, "ZIVA_TIMESTAMP"));
  EXPECT_EQ(*headers::header_value(h, "ZIVA_SIGNATURE"),
            signing::build_hmac_signature(creds.api_secret, ts, "POST", "/x", text));
  EXPECT_EQ(*headers::header_value(h, "ZIVA_API_KEY"), creds.api_key.get());
}

TEST_F(Client, OnlyPostCarriesTheRetryFlag) {
  // Nothing listens on this port, so each request fails to connect, which is the case the retry
  // handles.
  const std::string refused = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
  ClobClient retrying(refused, POLYGON, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                      true);
  ClobClient plain(refused, POLYGON);
  auto retried = [](auto&& call) {
    // The capture lives for one call only, so a retry logged by an earlier call cannot count for a
    // later one. The call must throw either way, since the second attempt fails too.
    testing::LogCapture log;
    EXPECT_THROW(call(), ZivaApiException);
    return log.contains("retrying once");
  };
  EXPECT_TRUE(retried([&] { retrying._post(retrying.host + "/x"); }));
  // With the flag on, reads and deletes still fail on the first attempt; with the flag off, so
  // does a post.
  EXPECT_FALSE(retried([&] { retrying._get(retrying.host + "/x"); }));
  EXPECT_FALSE(retried([&] { retrying._delete(retrying.host + "/x"); }));
  EXPECT_FALSE(retried([&] { plain._post(plain.host + "/x"); }));
}

}  // namespace
}  // namespace quillmoor::clob_client
