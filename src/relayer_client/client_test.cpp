// RelayClient against the shared fake relayer on 127.0.0.1, which records
// every request and checks the builder headers against the bytes it received
// and the Safe signatures against the owner (relayer_client/testing).
#include "relayer_client/client.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/log/log.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "relayer_client/exceptions.hpp"
#include "relayer_client/testing/fake_relayer.hpp"

namespace quillmoor::relayer_client {
namespace {

namespace crypto = platform::crypto;
namespace eth = platform::eth;
using platform::testing::FakeHttpServer;
using platform::value::parse_json;
using testing::FakeRelayer;
using testing::FakeResponse;
using testing::RecordedRequest;
using Texts = std::vector<std::string>;

using testing::FACTORY;
using testing::KEY;
using testing::OWNER;
using testing::OWNER_SAFE;
constexpr const char* CTF = "0x4D97DCd97eC945f40cF65F87097ACe5EA0476045";

// Records the relayer client's log lines.
class LogCapture {
 public:
  // The existing root handlers are removed first, so the recording one is alone. The level is
  // lowered to DEBUG because the line about the created request is logged there.
  LogCapture() {
    handler_ = std::make_shared<platform::Handler>();
    handler_->add_filter(recorder_);
    platform::clear_root_handlers();
    platform::add_root_handler(handler_);
    platform::get_logger("relayer_client.client").set_level(platform::Level::DEBUG);
  }
  // Handlers and levels are global to the process, so both are cleared to keep later tests from
  // logging into this recorder.
  ~LogCapture() {
    platform::clear_root_handlers();
    platform::get_logger("relayer_client.client").clear_level();
  }
  // Returns the messages of exactly this level, not of it and those above, in the order they were
  // logged.
  std::vector<std::string> lines(platform::Level level) const {
    std::vector<std::string> out;
    for (const auto& [l, m] : recorder_->lines)
      if (l == static_cast<int>(level)) out.push_back(m);
    return out;
  }

 private:
  // A filter is used as the recorder because it sees each record that reaches the handler.
  struct Recorder : platform::Filter {
    std::vector<std::pair<int, std::string>> lines;
    bool filter(platform::LogRecord& r) override {
      lines.emplace_back(r.levelno, r.message());
      // Refuses the record once it has been stored, so the handler does nothing more with it.
      return false;
    }
  };
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<platform::Handler> handler_;
};

// Gives each test a fresh clock and a fresh fake relayer. client() builds a new RelayClient on
// each call, so tests share no client state, only the requests recorded by the server.
class RelayClientTest : public ::testing::Test {
 protected:
  // The pauses between polls end at once, moving the clock; their lengths
  // stay in its history.
  RelayClientTest() { clock.set_auto_advance(true); }
  std::vector<double> sleeps() const { return clock.sleep_history(); }
  // Uses the credentials the fake relayer knows, so that it can recompute and check the builder
  // headers.
  std::shared_ptr<const builder_signing::BuilderConfig> builder() {
    return std::make_shared<const builder_signing::BuilderConfig>(
        std::nullopt, builder_signing::BuilderApiKeyCreds{testing::TEST_BUILDER.key, testing::TEST_BUILDER.secret,
                                                          testing::TEST_BUILDER.passphrase});
  }
  // The base URL is passed with a trailing "/", so every test that uses this client also depends
  // on the constructor dropping it.
  RelayClient client(bool with_key = true, bool with_builder = true) {
    RelayClient c(peer.url("/"), 137, with_key ? std::optional<std::string>(KEY) : std::nullopt,
                  with_builder ? builder() : nullptr);
    return c;
  }
  void deployed(bool yes) { relayer.set_deployed(yes); }
  // Leaves out the reads, so a test can count submissions without counting the deployment and
  // nonce requests before them.
  std::vector<RecordedRequest> posts() const {
    std::vector<RecordedRequest> out;
    for (auto& r : peer.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }

  // The order of these members matters: clock_override refers to clock and peer to the server
  // inside relayer, so each must come after what it refers to and is destroyed before it.
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride clock_override{clock};
  FakeRelayer relayer;
  FakeHttpServer& peer = relayer.server();
};

// Returns the message of the expected exception type. When nothing is thrown, "no error" makes the
// comparison fail with a readable text; an exception of an unrelated type escapes and fails the
// test.
template <class E = RelayerClientException>
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

// Covers slash removal, the chain lookup, the scheme rule and the optional key. The example hosts
// are never contacted, since construction and the derivation of the Safe send no request.
TEST_F(RelayClientTest, ConstructionRules) {
  EXPECT_EQ(RelayClient(peer.url("/"), 137).relayer_url(), peer.url(""));
  EXPECT_EQ(RelayClient(peer.url("/api/"), 137).relayer_url(), peer.url("/api"));
  EXPECT_EQ(RelayClient(peer.url("/api//"), 137).relayer_url(), peer.url("/api/"));
  EXPECT_EQ(RelayClient("https://relayer.example", 80002).chain_id(), 80002);
  EXPECT_EQ(error_of([] { RelayClient("https://relayer.example", 1); }), "Invalid chainID: 1");
  // Credentials travel in clear text only to this machine.
  EXPECT_EQ(error_of([] { RelayClient("http://relayer.example", 137); }),
            "relayer url must use https (plain http only to a loopback host)");
  EXPECT_EQ(RelayClient("http://localhost:8080/", 137).relayer_url(), "http://localhost:8080");
  EXPECT_FALSE(RelayClient("https://relayer.example", 137).signer());
  EXPECT_EQ(RelayClient("https://relayer.example", 137, std::string(KEY)).get_expected_safe(), OWNER_SAFE);
}

TEST_F(RelayClientTest, ReadsWithoutKeyAndEncodedQueries) {
  peer.route("GET", "/nonce", FakeResponse::json(R"({"nonce": "4"})"));
  peer.route("GET", "/transaction", FakeResponse::json(R"([{"state": "STATE_NEW"}])"));
  peer.route("GET", "/transactions", FakeResponse::json("[]"));
  deployed(true);
  const RelayClient c = client(false, false);
  EXPECT_EQ(c.get_nonce(OWNER, "SAFE"), parse_json(R"({"nonce": "4"})"));
  // The id holds characters that would otherwise split the query: the space becomes %20, "&"
  // becomes %26 and "=" becomes %3D, as the recorded target below shows.
  EXPECT_EQ(c.get_transaction("a b&c=d").at(0).at("state"), "STATE_NEW");
  EXPECT_EQ(c.get_transactions(), Json::array());
  EXPECT_TRUE(c.get_deployed(OWNER_SAFE));
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, std::string("/nonce?address=") + OWNER + "&type=SAFE");
  EXPECT_EQ(reqs[1].target, "/transaction?id=a%20b%26c%3Dd");
  EXPECT_EQ(reqs[2].target, "/transactions");
  EXPECT_EQ(reqs[3].target, std::string("/deployed?address=") + OWNER_SAFE);
  // Reads go out unsigned, which is why this client needs neither a key nor builder credentials.
  for (const auto& r : reqs) EXPECT_FALSE(r.headers.contains("ZIVA_BUILDER_SIGNATURE"));
}

// Each answer misses in its own way: no field, false, another field, not an object, and text in
// place of a boolean. All of them mean not deployed, and none may throw.
TEST_F(RelayClientTest, DeployedAnswerMustSayTrue) {
  const char* answers[] = {"{}", R"({"deployed": false})", R"({"other": true})", "[]", R"({"deployed": "yes"})"};
  const RelayClient c = client();
  for (const char* a : answers) {
    peer.route("GET", "/deployed", FakeResponse::json(a));
    EXPECT_FALSE(c.get_deployed(OWNER_SAFE)) << a;
  }
}

// When both are missing, the signer is the one reported, because it is checked first. The empty
// request list at the end shows that these checks come before any read.
TEST_F(RelayClientTest, MissingSignerOrBuilderFailsBeforeAnyRequest) {
  const std::vector<SafeTransaction> calls{{CTF, OperationType::Call, "0x", "0"}};
  EXPECT_EQ(error_of([&] { client(false, false).execute(calls); }), "signer is required for this endpoint");
  EXPECT_EQ(error_of([&] { client(false, true).deploy(); }), "signer is required for this endpoint");
  EXPECT_EQ(error_of([&] { client(false, true).get_expected_safe(); }), "signer is required for this endpoint");
  EXPECT_EQ(error_of([&] { client(true, false).execute(calls); }),
            "builder credentials are required for this endpoint");
  EXPECT_EQ(error_of([&] { client(true, false).deploy(); }), "builder credentials are required for this endpoint");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RelayClientTest, UndeployedSafeOrBadNonceStopsBeforeThePost) {
  const std::vector<SafeTransaction> calls{{CTF, OperationType::Call, "0x", "0"}};
  deployed(false);
  try {
    client().execute(calls);
    FAIL();
  } catch (const RelayerClientException& e) {
    EXPECT_EQ(e.msg(), std::string("expected safe ") + OWNER_SAFE + " is not deployed");
    EXPECT_FALSE(e.at_submission());
    EXPECT_FALSE(e.may_have_reached_server());
  }
  // The single request is the deployment read.
  ASSERT_EQ(peer.requests().size(), 1u);  // no nonce request

  deployed(true);
  // A missing nonce, a null one and an answer that is no object all end in the same error.
  for (const char* nonce : {"{}", R"({"nonce": null})", "[]"}) {
    peer.route("GET", "/nonce", FakeResponse::json(nonce));
    EXPECT_EQ(error_of([&] { client().execute(calls); }), "invalid nonce payload received") << nonce;
  }
  // A relayer error on a read is no submission failure either.
  peer.route("GET", "/nonce", FakeResponse::json(R"({"error": "down"})", 503));
  try {
    client().execute(calls);
    FAIL();
  } catch (const RelayerApiException& e) {
    EXPECT_EQ(e.status_code(), 503);
    EXPECT_FALSE(e.at_submission());
  }
  // Covers all the failures above at once: none of them got as far as a submission.
  EXPECT_TRUE(posts().empty());
}

// Follows one call from signing to confirmation and checks the request body, the builder headers,
// the log line and the printed line on the way.
TEST_F(RelayClientTest, ExecuteSignsAndSubmitsThenWaitSeesConfirmation) {
  LogCapture logs;
  deployed(true);
  // The nonce is the number 0, which a plain truth test would mistake for a missing one.
  peer.route("GET", "/nonce", FakeResponse::json(R"({"address": "x", "nonce": 0})"));
  peer.route("POST", "/submit", FakeResponse::json(R"({"transactionID": "tx-1", "transactionHash": "0xabc"})"));
  // The first record is confirmed and the second failed, so the wait below succeeds only if the
  // first one alone is judged.
  peer.route(
      "GET", "/transaction",
      FakeResponse::json(R"([{"state": "STATE_CONFIRMED", "transactionHash": "0xabc"}, {"state": "STATE_FAILED"}])"));

  // Metadata with quotes, a backslash and non-ASCII text: the signature still
  // covers the bytes sent.
  const std::string metadata = "redeem 'Will it rain?' \"yes\" \\ caf\xc3\xa9";
  // The expectation has to be set before execute, because the relayer compares the call when the
  // post arrives.
  relayer.expect_call({CTF, "0xdeadbeef", metadata});
  const ClientRelayerTransactionResponse resp =
      client().execute({{CTF, OperationType::Call, "0xdeadbeef", "0"}}, metadata);
  EXPECT_EQ(resp.transaction_id, "tx-1");
  EXPECT_EQ(resp.transaction_hash, "0xabc");
  EXPECT_EQ(resp.hash, resp.transaction_hash);

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/submit");
  // Builder headers over the bytes received, owner and Safe, the signature
  // recovering to the owner, the call and its metadata.
  EXPECT_EQ(relayer.problems(), Texts{});
  // 0xc3 is the first byte of the UTF-8 "é" in the metadata. Its absence shows that the character
  // was escaped before the body was signed and sent.
  EXPECT_EQ(sent[0].body.find("\xc3"), std::string::npos);  // ASCII escapes on the wire
  EXPECT_EQ(parse_json(sent[0].body)["nonce"], 0);          // the nonce goes back as it came

  const auto debug = logs.lines(platform::Level::DEBUG);
  ASSERT_EQ(debug.size(), 1u);
  // Comparing with the received body shows that the logged text and the sent text are the same.
  EXPECT_EQ(debug[0], "Created transaction request: " + sent[0].body);

  ::testing::internal::CaptureStdout();
  const WaitResult result = resp.wait();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Waiting for transaction tx-1 matching states: {'STATE_MINED', 'STATE_CONFIRMED'}...\n");
  EXPECT_EQ(result.outcome, WaitOutcome::reached);
  EXPECT_EQ(result.transaction->at("state"), "STATE_CONFIRMED");
  // The first poll already finds an awaited state, and a pause follows only a poll that ends
  // nothing.
  EXPECT_TRUE(sleeps().empty());
  // get_transaction returns the whole list, while the wait looks at its first record only.
  EXPECT_EQ(resp.get_transaction().size(), 2u);
}

TEST_F(RelayClientTest, ExecuteBundlesSeveralCallsThroughMultiSend) {
  deployed(true);
  peer.route("GET", "/nonce", FakeResponse::json(R"({"nonce": "12"})"));
  peer.route("POST", "/submit", FakeResponse::json(R"({"transactionID": "tx-2"})"));
  const auto resp =
      client().execute({{CTF, OperationType::Call, "0x01", "0"}, {CTF, OperationType::Call, "0x02", "0"}});
  // The answer has no hash, which gives an empty optional and no error.
  EXPECT_EQ(resp.transaction_hash, std::nullopt);
  const Json body = parse_json(posts().at(0).body);
  EXPECT_EQ(body["to"], "0xA238CBeb142c10Ef7Ad8442C6D1f9E89e07e7761");
  EXPECT_EQ(body["signatureParams"]["operation"], "1");
  // This relayer answer held the nonce as text, and it goes back as text.
  EXPECT_EQ(body["nonce"], "12");
  EXPECT_EQ(body["metadata"], "");
  EXPECT_EQ(relayer.problems(), Texts{});
}

// Compares a post that was answered with an error and one whose connection was dropped. Both must
// be marked as submission failures, since a caller has to know that the transaction may exist.
TEST_F(RelayClientTest, SubmissionFailuresAreMarked) {
  deployed(true);
  peer.route("GET", "/nonce", FakeResponse::json(R"({"nonce": "1"})"));
  peer.route("POST", "/submit", FakeResponse::json(R"({"error": "invalid signature"})", 400));
  const std::vector<SafeTransaction> calls{{CTF, OperationType::Call, "0x", "0"}};
  try {
    client().execute(calls);
    FAIL();
  } catch (const RelayerApiException& e) {
    EXPECT_TRUE(e.at_submission());
    EXPECT_TRUE(e.may_have_reached_server());
    EXPECT_STREQ(e.what(), "RelayerApiException[status_code=400, error_message={'error': 'invalid signature'}]");
  }
  // A dropped connection leaves no status code, so the transport error kept as the cause is what
  // explains the failure.
  FakeResponse drop;
  drop.drop = true;
  peer.route("POST", "/submit", drop);
  try {
    client().execute(calls);
    FAIL();
  } catch (const RelayerApiException& e) {
    EXPECT_TRUE(e.at_submission());
    EXPECT_FALSE(e.status_code());
    EXPECT_TRUE(e.cause());
    // Without an answer the client can't tell whether the request was taken, so it reports that it
    // may have been.
    EXPECT_TRUE(e.may_have_reached_server());
  }
}

// Tries both sides of the deployment test: a deployed Safe is refused without a post, an
// undeployed one gives exactly one.
TEST_F(RelayClientTest, DeployCreatesTheSafeOnce) {
  deployed(true);
  EXPECT_EQ(error_of([&] { client().deploy(); }), std::string("safe ") + OWNER_SAFE + " is already deployed!");
  EXPECT_TRUE(posts().empty());

  deployed(false);
  peer.route("POST", "/submit", FakeResponse::json(R"({"transactionID": "c-1", "transactionHash": "0xdef"})"));
  const auto resp = client().deploy();
  EXPECT_EQ(resp.transaction_id, "c-1");
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FakeRelayer::builder_header_problems(sent[0]), Texts{});
  // The peer has recorded the requests of both deploy calls by now, so this holds for the refused
  // one as well.
  for (const auto& r : peer.requests()) EXPECT_NE(r.path, "/nonce");
  const Json body = parse_json(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // The comparison covers the order of the keys too, and shows that a creation request has no
  // nonce, value or metadata.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "from", "to", "proxyWallet", "data", "signature", "signatureParams"}));
  EXPECT_EQ(body["type"], "SAFE-CREATE");
  EXPECT_EQ(body["to"], FACTORY);
  EXPECT_EQ(body["proxyWallet"], OWNER_SAFE);
  EXPECT_EQ(body["signatureParams"]["payment"], "0");
  // The plain signature of the creation digest (computed independently for
  // chain 137) recovers to the owner.
  const eth::Hash32 digest =
      crypto::hex_decode_fixed<32>("0xf034263a14af6219bed08a31b913b9421fce065d1989b3867cf3fe95f4740c3d");
  const crypto::Bytes sig = crypto::hex_decode(body["signature"].get<std::string>());
  // The digest goes into the recovery as it is, without the EIP-191 prefix, and v is used
  // unshifted. This is where the creation signature differs from that of a Safe call.
  EXPECT_EQ(eth::to_checksum_address(eth::recover_address(digest, eth::Signature::from_bytes(sig))), OWNER);
}

// Takes the polling rules one at a time on a single client. The sleep history is cleared between
// cases, so each count of pauses belongs to one call.
TEST_F(RelayClientTest, PollingRules) {
  LogCapture logs;
  const RelayClient c = client();
  ::testing::internal::CaptureStdout();

  // No polls: the waiting line, no request, the time-out line.
  EXPECT_EQ(c.poll_until_state("t0", {"STATE_MINED"}, std::nullopt, 0).outcome, WaitOutcome::timed_out);
  EXPECT_TRUE(peer.requests().empty());

  // Empty answers, a missing or non-text state, other states: pause and poll on.
  peer.route("GET", "/transaction",
             std::vector<FakeResponse>{FakeResponse::json("[]"), FakeResponse::json("[{}]"),
                                       FakeResponse::json(R"([{"state": 5}])"),
                                       FakeResponse::json(R"([{"state": "STATE_INVALID"}])")});
  // The four scripted answers serve the four polls, and none of them ends the wait. The 999 ms
  // asked for is below the minimum, so each pause is the default 2.0 seconds.
  EXPECT_EQ(c.poll_until_state("t1", {"STATE_MINED"}, "STATE_FAILED", 4, 999).outcome, WaitOutcome::timed_out);
  EXPECT_EQ(sleeps(), std::vector<double>(4, 2.0));
  clock.clear_sleep_history();
  // 1000 ms is the smallest interval that is kept. The only poll is also the last one, and it is
  // still followed by its pause.
  EXPECT_EQ(c.poll_until_state("t1", {"STATE_MINED"}, "STATE_FAILED", 1, 1000).outcome, WaitOutcome::timed_out);
  EXPECT_EQ(sleeps(), std::vector<double>{1.0});
  clock.clear_sleep_history();

  // A state both awaited and failing counts as reached.
  peer.route("GET", "/transaction", FakeResponse::json(R"([{"state": "STATE_FAILED"}])"));
  EXPECT_EQ(c.poll_until_state("t2", {"STATE_FAILED"}, "STATE_FAILED").outcome, WaitOutcome::reached);

  // The fail state ends the wait with the failed record and an error line.
  peer.route("GET", "/transaction", FakeResponse::json(R"([{"state": "STATE_FAILED"}, {"state": "STATE_MINED"}])"));
  // The second record holds the awaited state but is not looked at, so the outcome comes from the
  // first.
  const WaitResult failed = c.poll_until_state("t3", {"STATE_MINED"}, "STATE_FAILED");
  EXPECT_EQ(failed.outcome, WaitOutcome::failed);
  EXPECT_EQ(failed.transaction->at("state"), "STATE_FAILED");
  EXPECT_TRUE(sleeps().empty());

  // Default limit: 10 polls.
  peer.route("GET", "/transaction", FakeResponse::json(R"([{"state": "STATE_NEW"}])"));
  EXPECT_EQ(c.poll_until_state("t4", {"STATE_MINED"}, std::nullopt).outcome, WaitOutcome::timed_out);
  EXPECT_EQ(sleeps().size(), 10u);

  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only the first printed line is compared, since each later call adds its own.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Waiting for transaction t0 matching states: {'STATE_MINED'}...\n");
  // The record of t3 has no hash, hence "None". The wait for t2 saw the same state but had asked
  // for it, so it logged no error.
  EXPECT_EQ(logs.lines(platform::Level::ERROR),
            std::vector<std::string>{"txn t3 failed onchain, transaction_hash: None!"});
  const auto info = logs.lines(platform::Level::INFO);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front(), "Transaction t0 not found or not in given states, timing out!");
}

// Goes through the wait() of the response, which chooses the states, the fail state and the number
// of polls itself.
TEST_F(RelayClientTest, WaitOutcomes) {
  LogCapture logs;
  // Builds a response by hand, without a submission, so the id can be left out. Each one owns a
  // client of its own.
  const auto make = [&](std::optional<std::string> id) {
    return ClientRelayerTransactionResponse(std::move(id), std::nullopt, std::make_shared<RelayClient>(client()));
  };
  ::testing::internal::CaptureStdout();
  // Without an id there is nothing to ask for, so the wait ends at once and sends no request.
  EXPECT_EQ(make(std::nullopt).wait().outcome, WaitOutcome::no_transaction_id);
  EXPECT_TRUE(peer.requests().empty());

  // Stuck in an unknown-to-us state: 30 polls, 30 pauses, then timed out.
  peer.route("GET", "/transaction", FakeResponse::json(R"([{"state": "STATE_INVALID"}])"));
  // wait() allows more polls than the default of poll_until_state: 30 instead of 10, which makes
  // 60 seconds of pauses on the manual clock.
  EXPECT_EQ(make("t").wait().outcome, WaitOutcome::timed_out);
  EXPECT_EQ(peer.requests().size(), 30u);
  EXPECT_EQ(sleeps(), std::vector<double>(30, 2.0));

  peer.route("GET", "/transaction", FakeResponse::json(R"([{"state": "STATE_FAILED", "transactionHash": "0x99"}])"));
  // No fail state is passed here, so this outcome shows that wait() supplies STATE_FAILED itself.
  EXPECT_EQ(make("t").wait().outcome, WaitOutcome::failed);

  // A relayer error on the fifth poll ends the wait after four pauses.
  clock.clear_sleep_history();
  // Four empty answers each cost a poll and a pause. The fifth poll throws before its pause, so
  // four are counted below.
  std::vector<FakeResponse> script(4, FakeResponse::json("[]"));
  script.push_back(FakeResponse::text("bad gateway", 502));
  peer.route("GET", "/transaction", script);
  try {
    make("t").wait();
    FAIL();
  } catch (const RelayerApiException& e) {
    EXPECT_EQ(e.status_code(), 502);
  }
  EXPECT_EQ(sleeps().size(), 4u);

  // Text that is no list of records ends the wait with an error.
  peer.route("GET", "/transaction", FakeResponse::text("maintenance"));
  // The error comes out of wait() as an exception and is not turned into one of the outcomes.
  EXPECT_THROW(make("t").wait(), RelayerClientException);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace quillmoor::relayer_client
