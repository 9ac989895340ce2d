#pragma once
// A fake relayer for tests: plain HTTP/1.1 on 127.0.0.1 (a FakeHttpServer),
// answering the Safe-wallet routes as scripted and recording every request.
//
// It checks, over what it received, what the relayer checks:
//   - every POST carries the builder headers of TEST_BUILDER, whose HMAC
//     signature covers the method, the path and exactly the body received;
//   - "/deployed" asks for the owner's Safe, "/nonce" for the owner with
//     type "SAFE";
//   - a "/submit" body is a "SAFE" request from the owner for its Safe whose
//     Safe signature (EIP-712 digest, signed as a personal message) recovers
//     to the owner; with an expected call set, its `to`, `data`, `value` and
//     `metadata` are those of the call.
// problems() lists every check that failed. The signature is recovered with
// the platform's EIP-712 and secp256k1 code, apart from the request builders.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/fake_http_server.hpp"
#include "relayer_client/json.hpp"
#include "relayer_client/testing/test_wallet.hpp"

namespace quillmoor::relayer_client::testing {

using platform::testing::FakeResponse;
using platform::testing::RecordedRequest;

// The shared wallet: its key, owner address and Safe.
struct TestWallet {
  const char* key;
  const char* owner;
  const char* safe;
};
inline constexpr TestWallet TEST_WALLET{KEY, OWNER, OWNER_SAFE};

// The builder credentials the fake accepts.
struct TestBuilder {
  const char* key;
  const char* secret;
  const char* passphrase;
};
inline constexpr TestBuilder TEST_BUILDER{"builder-key",
                                          "-_-_----YnVpbGRlci1zZWNyZXQtMDEyMzQ1Njc4OQ==", "builder-pass"};

// The call a submission must carry.
struct ExpectedCall {
  std::string to;
  std::string data;
  std::string metadata;
  std::string value = "0";
};

class FakeRelayer {
 public:
  // The Safe is deployed, the nonce is 0, a submission is accepted as
  // "tx-1", and the transaction is mined at the first poll.
  FakeRelayer();

  // "http://127.0.0.1:<port>".
  std::string url() const;
  platform::testing::FakeHttpServer& server() { return server_; }

  // ---- Scripted answers ------------------------------------------------------

  void set_deployed(bool deployed);
  void set_nonce_answer(FakeResponse answer);
  // The answers of POST "/submit", one per submission, the last repeating.
  void set_submit_answers(std::vector<FakeResponse> answers);
  // The records of GET "/transaction": `pending_polls` answers in
  // "STATE_PENDING" (no final state), then `final_state` for good.
  void set_transaction_states(int pending_polls, const std::string& final_state = "STATE_MINED");
  // Checks every later "/submit" body against `call`.
  void expect_call(ExpectedCall call);

  // Answers of "/submit".
  static FakeResponse accepted(const std::string& id = "tx-1", const std::string& hash = "0xfeed");
  static FakeResponse accepted_without_id();
  static FakeResponse dropped_after_body();
  // Reads the request's header only and never answers.
  static FakeResponse stalled();

  // ---- Observation -------------------------------------------------------------

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // POST "/submit" requests received.
  std::size_t submissions() const;
  // GET "/transaction" requests received.
  std::size_t polls() const;
  // Every failed check over the requests received so far; empty when all held.
  std::vector<std::string> problems() const;

  // The failed checks of one POST's builder headers.
  static std::vector<std::string> builder_header_problems(const RecordedRequest& request);
  // The owner that a "SAFE" submission body's signature recovers to.
  static std::string safe_signer_of(const Json& body);

 private:
  platform::testing::FakeHttpServer server_;
  std::optional<ExpectedCall> expected_;
  std::size_t expected_from_ = 0;  // the first request the expected call applies to
};

}  // namespace quillmoor::relayer_client::testing
