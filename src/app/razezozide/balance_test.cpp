// The collateral balance against the fake order-book peer and two fake
// JSON-RPC endpoints.
#include <gtest/gtest.h>

#include "app/razezozide/test_util.hpp"
#include "clob_client/constants.hpp"
#include "clob_client/endpoints.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {
namespace {

using namespace gateway_testing;
using clob_client::testing::FakeAnswer;
using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;
namespace endpoints = clob_client::endpoints;
using Lines = std::vector<std::string>;

// The exact request of the balance query for FUNDER.
const std::string FUNDER_CALL = R"({"jsonrpc": "2.0", "id": 1, "method": "eth_call", "params": [{"to": ")" +
                                std::string(PUSD_ADDRESS) + R"(", "data": "0x70a08231)" + std::string(24, '0') +
                                std::string(40, '1') + R"("}, "latest"]})";

// The text is spliced into the JSON body unescaped, so pass only plain hexadecimal such as
// "0x0f4240".
FakeResponse rpc_result(const std::string& result) {
  return FakeResponse::json(R"({"jsonrpc": "2.0", "id": 1, "result": ")" + result + R"("})");
}

// Drives the gateway's balance lookup with both of its sources faked: the order-book peer, which
// answers 2.5 unless a test scripts something else, and two JSON-RPC servers listed in the
// configuration in the order rpc1, rpc2. Tests steer the path through cfg: a funder address turns
// the chain lookup on, and the credentials decide whether the client sends at all. Afterwards they
// compare the result with the requests each fake recorded and with the captured log lines.
class Balance : public GatewayTest {
 protected:
  // The sync gets an empty object as its standing answer, so it succeeds without contributing a
  // figure. The servers already exist here, because members are constructed before the constructor
  // body runs.
  Balance() {
    cfg.pusd_rpc_endpoints = {rpc1.url("/"), rpc2.url("/")};
    peer.set_answer("GET", endpoints::UPDATE_BALANCE_ALLOWANCE, Json::object());
    peer.set_balance(2.5);
  }
  // For calls expected to succeed; tests of a failure pass the same gateway call to error_of
  // instead and inspect the exception.
  double balance() { return run(gw->get_available_balance_usdc()); }
  double onchain(const std::string& wallet) { return run(gw->_get_onchain_pusd_balance(wallet)); }
  std::size_t reads() const { return peer.count("GET", endpoints::GET_BALANCE_ALLOWANCE); }
  std::size_t syncs() const { return peer.count("GET", endpoints::UPDATE_BALANCE_ALLOWANCE); }
  // Adds creation and derivation together, so zero proves that no new credentials were sought by
  // either route.
  std::size_t key_requests() const {
    return peer.count("POST", endpoints::CREATE_API_KEY) + peer.count("GET", endpoints::DERIVE_API_KEY);
  }
  std::size_t rpc_requests() const { return rpc1.requests().size() + rpc2.requests().size(); }
  // The error text reappears in the client's exception as error_message={'error': ...}, which is
  // why the expected strings below repeat it.
  static FakeAnswer refusal(int status, const std::string& error) { return FakeAnswer::json({{"error", error}}, status); }

  // GoogleTest builds a new fixture for each test, so the recorded requests start empty every
  // time.
  FakeHttpServer rpc1, rpc2;
};

TEST_F(Balance, LargerOfOrderBookAndChain) {
  give_api_creds();
  cfg.ziva_funder = FUNDER;
  // Two answers, used up in order: 0x2dc6c0 is 3,000,000 units and 0x0f4240 is 1,000,000. With six
  // decimals that is 3.0, above the order book's 2.5, and then 1.0, below it, so each source wins
  // once.
  rpc1.route("POST", "/", std::vector<FakeResponse>{rpc_result("0x2dc6c0"), rpc_result("0x0f4240")});
  EXPECT_EQ(balance(), 3.0);  // 3,000,000 on chain
  EXPECT_EQ(balance(), 2.5);  // 1,000,000 on chain
  EXPECT_EQ(gateway_messages(logs, 10), (Lines{"Live collateral balance: 3.000000 USDC (clob=2.500000, onchain=3.000000)",
                                      "Live collateral balance: 2.500000 USDC (clob=2.500000, onchain=1.000000)"}));

  // A sync, then a read, each with the wallet's signature type.
  const auto asked = peer.requests();
  // Two balance() calls, each with one sync and one read. The sync has to come first, since it
  // refreshes what the read reports.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].path, endpoints::UPDATE_BALANCE_ALLOWANCE);
  EXPECT_EQ(asked[1].path, endpoints::GET_BALANCE_ALLOWANCE);
  for (const auto& r : asked)
    EXPECT_EQ(r.query, (std::vector<std::pair<std::string, std::string>>{{"signature_type", "2"},
                                                                          {"asset_type", "COLLATERAL"}}));
  // The JSON-RPC request, exactly; the second endpoint is never needed.
  ASSERT_EQ(rpc1.requests().size(), 2u);
  EXPECT_EQ(rpc1.requests()[0].body, FUNDER_CALL);
  EXPECT_EQ(rpc1.requests()[0].headers.get("Content-Type"), "application/json");
  // Differing connection values show that the second lookup did not reuse the first one's
  // connection.
  EXPECT_NE(rpc1.requests()[0].connection, rpc1.requests()[1].connection);
  EXPECT_TRUE(rpc2.requests().empty());
}

TEST_F(Balance, WithoutFunderOnlyTheOrderBook) {
  give_api_creds();
  // Only the sync is scripted to fail. That costs a warning, and the read still goes out and
  // supplies the 2.5.
  peer.script("GET", endpoints::UPDATE_BALANCE_ALLOWANCE, {refusal(500, "sync down")});
  EXPECT_EQ(balance(), 2.5);
  EXPECT_EQ(gateway_lines(logs),
            (Lines{"WARNING Collateral balance sync (update_balance_allowance) failed: "
                   "ZivaApiException[status_code=500, error_message={'error': 'sync down'}]",
                   "DEBUG CLOB balance: 2.500000 USDC"}));
  // Both endpoints are configured, so the missing funder alone is what keeps the chain out of it.
  EXPECT_EQ(rpc_requests(), 0u);
}

// A rejected key does not matter as long as the chain can answer. The chain reports 0x0 here on
// purpose: zero is a valid fallback figure and must not be mistaken for a failed lookup, which
// would lead to a new key and a second read.
TEST_F(Balance, FailedReadFallsBackToTheChainWithoutReDerivation) {
  give_api_creds();
  cfg.ziva_funder = FUNDER;
  rpc1.route("POST", "/", rpc_result("0x0"));
  peer.script("GET", endpoints::GET_BALANCE_ALLOWANCE, {refusal(401, "Unauthorized/Invalid api key")});
  EXPECT_EQ(balance(), 0.0);
  EXPECT_EQ(gateway_messages(logs, 10), Lines{"On-chain pUSD balance fallback: 0.000000"});
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(key_requests(), 0u);

  // Without credentials, or without a wallet key, the client refuses before
  // sending; the chain answers.
  peer.clear_requests();
  // The key stays unset for the second call too, so that one runs with neither API key nor wallet
  // key.
  cfg.ziva_api_key.reset();
  EXPECT_EQ(balance(), 0.0);
  cfg.ziva_private_key.reset();
  EXPECT_EQ(balance(), 0.0);
  EXPECT_TRUE(peer.requests().empty());
}

// With both sources failing, the first because of the key, the gateway obtains new credentials and
// runs the whole lookup again, sync included.
TEST_F(Balance, RejectedKeyIsDerivedAnewOnce) {
  // Credentials the peer never issued; the chain cannot be read.
  cfg.ziva_api_key = "stale-key";
  cfg.ziva_api_secret = "c3RhbGU=";
  cfg.ziva_api_passphrase = "stale";
  cfg.ziva_funder = FUNDER;
  // Both endpoints must fail. If either answered, its figure would be returned and the rejected
  // key would never be replaced.
  rpc1.route("POST", "/", FakeResponse::json("{}", 502));
  rpc2.route("POST", "/", FakeResponse::json("{}", 503));
  EXPECT_EQ(balance(), 2.5);
  // One request is enough because the peer holds no key for this wallet yet, so creation succeeds
  // and derivation is not needed.
  EXPECT_EQ(key_requests(), 1u);
  const auto issued = peer.issue_creds(ADDRESS);
  // The new key must end up in the configuration, so that later calls use it as well.
  EXPECT_EQ(cfg.ziva_api_key, issued.api_key.get());
  // Two syncs and two reads; the second pair carries the new key.
  EXPECT_EQ(syncs(), 2u);
  ASSERT_EQ(reads(), 2u);
  EXPECT_EQ(peer.requests_to("GET", endpoints::GET_BALANCE_ALLOWANCE)[1].header("ZIVA_API_KEY"), issued.api_key.get());
  const Lines lines = gateway_lines(logs);
  // In order: the refused sync, the failed chain lookup after the refused read, the decision to
  // re-derive, and the failed chain lookup after the successful second read. The second sync
  // succeeds and logs nothing.
  ASSERT_EQ(lines.size(), 4u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(lines[0].rfind("WARNING Collateral balance sync (update_balance_allowance) failed: "
                           "ZivaApiException[status_code=401", 0), 0u);
  EXPECT_EQ(lines[2], "WARNING Razezozide API credentials are invalid or expired. Re-deriving and retrying once.");
  EXPECT_EQ(lines[1].rfind("DEBUG On-chain pUSD balance lookup failed after CLOB balance error: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("DEBUG On-chain pUSD balance lookup failed after CLOB balance: ", 0), 0u);
}

// The retry is limited to one. When the new credentials are refused too, the caller gets the
// client's exception itself, not the "Invalid Razezozide API credentials" error of the path
// without re-derivation.
TEST_F(Balance, SecondRejectionAfterReDerivationIsTheClientsOwnError) {
  give_api_creds();
  cfg.ziva_funder = FUNDER;
  rpc1.route("POST", "/", FakeResponse::json("{}", 500));
  rpc2.route("POST", "/", FakeResponse::json("{}", 500));
  // Two refusals, one for each read. With only one, the second read would get the peer's standing
  // 2.5 and the test would see no error.
  peer.script("GET", endpoints::GET_BALANCE_ALLOWANCE,
              {refusal(401, "Unauthorized/Invalid api key"), refusal(401, "Unauthorized/Invalid api key")});
  auto error = error_of(gw->get_available_balance_usdc());
  EXPECT_EQ(text_of(error), "ZivaApiException[status_code=401, error_message={'error': 'Unauthorized/Invalid api key'}]");
  // One derivation: the key exists, so create is refused and derive answers.
  EXPECT_EQ(peer.count("POST", endpoints::CREATE_API_KEY), 1u);
  EXPECT_EQ(peer.count("GET", endpoints::DERIVE_API_KEY), 1u);
  EXPECT_EQ(reads(), 2u);
}

// No funder is set, so there is no chain to fall back on. After a failed read the gateway reads
// once more without a new sync, and the second failure decides the error: a 401 becomes an
// invalid-credentials error, while the 500 here passes through unchanged.
TEST_F(Balance, SecondReadWithoutSyncAndWhatItsFailureBecomes) {
  give_api_creds();
  struct Case {
    const char* name;
    std::vector<FakeAnswer> reads;
    std::string error;
    bool invalid_credentials;
  } cases[] = {
      {"rejected key on the second read",
       {refusal(500, "busy"), refusal(401, "expired")},
       "Invalid Razezozide API credentials",
       true},
      {"lower-case unauthorized is no rejected key",
       {refusal(500, "unauthorized"), refusal(500, "unauthorized")},
       "ZivaApiException[status_code=500, error_message={'error': 'unauthorized'}]",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one peer and one log, so both are emptied first; otherwise the counts below
    // would add up across cases.
    peer.clear_requests();
    logs.clear();
    peer.script("GET", endpoints::GET_BALANCE_ALLOWANCE, c.reads);
    auto error = error_of(gw->get_available_balance_usdc());
    EXPECT_EQ(text_of(error), c.error);
    // One sync for two reads sets this path apart from re-derivation, which syncs again before its
    // second read.
    EXPECT_EQ(syncs(), 1u);
    EXPECT_EQ(reads(), 2u);
    EXPECT_EQ(key_requests(), 0u);
    if (c.invalid_credentials) {
      // Rethrowing gives access to the typed exception and its cause, which must be the client's
      // 401 from the second read and not the 500 from the first. Another exception type would
      // escape the handler and fail the test.
      try {
        std::rethrow_exception(error);
      } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(text_of(e.cause()), "ZivaApiException[status_code=401, error_message={'error': 'expired'}]");
      }
      EXPECT_EQ(gateway_messages(logs, 30), Lines{"Razezozide API credentials are invalid or expired. Unable to check balance."});
    } else {
      EXPECT_TRUE(gateway_messages(logs, 30).empty());
    }
  }

  // A second read that answers: its figure.
  peer.script("GET", endpoints::GET_BALANCE_ALLOWANCE, {refusal(500, "busy")});
  EXPECT_EQ(balance(), 2.5);

  // Without credentials the client refuses both reads before sending.
  peer.clear_requests();
  cfg.ziva_api_key.reset();
  // The empty request list checked next covers the sync as well: it too is refused before anything
  // is sent.
  EXPECT_EQ(text_of(error_of(gw->get_available_balance_usdc())), clob_client::L2_AUTH_UNAVAILABLE);
  EXPECT_TRUE(peer.requests().empty());
}

// A successful reply with unusable content is an error in its own right. A missing and a null
// balance are reported alike, with the reply quoted in the message, while text that is no number
// fails in the conversion.
TEST_F(Balance, AnswerWithoutUsableBalance) {
  give_api_creds();
  struct Case {
    const char* name;
    Json answer;
    std::string error;
  } cases[] = {
      {"missing", {{"allowances", Json::object()}},
       "Razezozide balance response did not include 'balance': {'allowances': {}}"},
      {"null", {{"balance", nullptr}}, "Razezozide balance response did not include 'balance': {'balance': None}"},
      {"no number", {{"balance", "abc"}}, "could not convert string to float: 'abc'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just one answer is scripted per case, so a repeated read would get 2.5 and hide the error;
    // the expected text therefore also shows that no second read rescues the call.
    peer.script("GET", endpoints::GET_BALANCE_ALLOWANCE, {FakeAnswer::json(c.answer)});
    EXPECT_EQ(text_of(error_of(gw->get_available_balance_usdc())), c.error);
  }
  // Zero from the order book; the chain, when larger, wins.
  peer.script("GET", endpoints::GET_BALANCE_ALLOWANCE, {FakeAnswer::json({{"balance", 0}})});
  // The number 0 is a present balance, unlike null, and must not be reported as missing.
  EXPECT_EQ(balance(), 0.0);
  cfg.ziva_funder = FUNDER;
  rpc1.route("POST", "/", rpc_result("0x0f4240"));
  peer.script("GET", endpoints::GET_BALANCE_ALLOWANCE, {FakeAnswer::json({{"balance", "0"}})});
  EXPECT_EQ(balance(), 1.0);
}

TEST_F(Balance, MalformedFunderSendsNothingOnChain) {
  give_api_creds();
  // One digit short of the required 40. The address check fails before any request, and the order
  // book's figure still stands.
  cfg.ziva_funder = "0x" + std::string(39, '1');
  EXPECT_EQ(balance(), 2.5);
  EXPECT_EQ(rpc_requests(), 0u);
  EXPECT_EQ(gateway_messages(logs, 10), Lines{"On-chain pUSD balance lookup failed after CLOB balance: Wallet address must be "
                                     "40 hexadecimal digits after \"0x\"."});
}

// ---- The on-chain read -----------------------------------------------------------------

TEST_F(Balance, OnChainAddressForms) {
  rpc1.route("POST", "/", rpc_result("0x0f4240"));
  // An empty wallet means zero, not an error, and it costs no request.
  EXPECT_EQ(onchain(""), 0.0);
  EXPECT_EQ(rpc_requests(), 0u);

  const std::string digits = "AbCdEf0123456789aBcDeF0123456789ABCDEF01";
  // The prefix may be 0x, 0X or absent, and all three must produce the same call data, with the
  // digits in lower case.
  for (const std::string& wallet : std::vector<std::string>{"0x" + digits, "0X" + digits, digits}) {
    EXPECT_EQ(onchain(wallet), 1.0) << wallet;
    Json body = Json::parse(rpc1.requests().back().body);
    const std::string data = body["params"][0]["data"];
    EXPECT_EQ(data, "0x70a08231" + std::string(24, '0') + platform::value::to_lower(digits));
    // 2 for "0x", 8 for the leading digits, 24 zeros of padding and 40 address digits make 74
    // characters.
    EXPECT_EQ(data.size(), 74u);
  }
  // In turn: 39 digits, 41 digits, 40 characters that are not hexadecimal, a wrong prefix that
  // keeps the length at 40, and a prefix with nothing after it.
  for (const std::string& wallet : std::vector<std::string>{"0x" + digits.substr(1), digits + "0",
                                                            "0x" + std::string(40, 'g'), "1x" + digits.substr(2), "0x"}) {
    auto error = error_of(gw->_get_onchain_pusd_balance(wallet));
    EXPECT_EQ(text_of(error), "Wallet address must be 40 hexadecimal digits after \"0x\".") << wallet;
  }
  // The three accepted forms sent one request each; the five refused ones sent none.
  EXPECT_EQ(rpc1.requests().size(), 3u);
}

// An absent or empty result counts as zero, but "0x" without digits is an error. The last row is a
// 1 followed by 64 zeros, which is 2^256 and so one more than 256 bits can hold.
TEST_F(Balance, OnChainResults) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<double> expected;  // none: the read fails
  } cases[] = {
      {"hex", R"({"result": "0x2dc6c0"})", 3.0},
      {"hex without prefix", R"({"result": "2DC6C0"})", 3.0},
      {"zero", R"({"result": "0x0"})", 0.0},
      {"empty text", R"({"result": ""})", 0.0},
      {"no result", R"({"jsonrpc": "2.0", "id": 1})", 0.0},
      {"null error and a result", R"({"error": null, "result": "0x0f4240"})", 1.0},
      {"a 256-bit word", R"({"result": "0x00000000000000000000000000000000000000000000000000000000000f4240"})", 1.0},
      {"prefix alone", R"({"result": "0x"})", std::nullopt},
      {"no hexadecimal", R"({"result": "0xzz"})", std::nullopt},
      {"beyond 256 bits", R"({"result": "0x1)" + std::string(64, '0') + R"("})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer rpc;
    rpc.route("POST", "/", FakeResponse::json(c.reply));
    // A single endpoint per case, so that no second server can answer in place of a reply that
    // should fail.
    cfg.pusd_rpc_endpoints = {rpc.url("/")};
    if (c.expected)
      EXPECT_EQ(onchain(FUNDER), *c.expected);
    else
      EXPECT_TRUE(error_of(gw->_get_onchain_pusd_balance(FUNDER)));
  }
}

// An endpoint counts as failed on a bad status, an unreadable or non-object body, a non-null error
// member even beside a result, or a dropped connection.
TEST_F(Balance, RpcEndpointsInTurn) {
  // Any array will do, since the fake servers answer without regard to the parameters.
  const Json params = Json::array({1});
  // The first fails in any way: the second answers, nothing is logged.
  struct Case {
    const char* name;
    FakeResponse first;
  } cases[] = {
      {"status", FakeResponse::json(R"({"result": "0x1"})", 500)},
      {"no JSON", FakeResponse::text("<html>")},
      {"no object", FakeResponse::json(R"(["0x1"])")},
      {"error member", FakeResponse::json(R"({"error": {"code": -32000, "message": "boom"}, "result": "0x1"})")},
      {"dropped", [] {
         FakeResponse r;
         r.drop = true;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer first, second;
    first.route("POST", "/", c.first);
    second.route("POST", "/", FakeResponse::json(R"({"result": "0x2"})"));
    cfg.pusd_rpc_endpoints = {first.url("/"), second.url("/")};
    // The servers offer different results, so "0x2" proves that the second one answered. The
    // result comes back as the raw JSON value, not converted to a number.
    EXPECT_EQ(run(gw->_rpc_call("eth_blockNumber", params)), Json("0x2"));
    // Exactly one request each: a failed endpoint is left behind at once, not tried again.
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
  }
  EXPECT_TRUE(gateway_lines(logs).empty());

  // Both fail: the last one's error. An error member's text form.
  FakeHttpServer first, second;
  first.route("POST", "/", FakeResponse::json("{}", 500));
  second.route("POST", "/", FakeResponse::json(R"({"error": {"code": -32000, "message": "boom"}})"));
  cfg.pusd_rpc_endpoints = {first.url("/"), second.url("/")};
  EXPECT_EQ(text_of(error_of(gw->_rpc_call("eth_call", params))), "{'code': -32000, 'message': 'boom'}");

  // Nothing listens on this port, so the failure is one of connecting and there is no reply to
  // judge.
  cfg.pusd_rpc_endpoints = {"http://127.0.0.1:" + std::to_string(platform::testing::closed_port())};
  EXPECT_TRUE(error_of(gw->_rpc_call("eth_call", params)));
  cfg.pusd_rpc_endpoints.clear();
  // With no endpoints there is no last error to pass on, so a general message naming the method
  // takes its place.
  EXPECT_EQ(text_of(error_of(gw->_rpc_call("eth_call", params))), "RPC call failed for eth_call");
}

}  // namespace
}  // namespace quillmoor::app
