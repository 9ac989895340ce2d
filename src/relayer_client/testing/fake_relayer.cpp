/*
 * Scripts a local HTTP server's answers and judges afterwards what it received. The constructor
 * installs default answers for four routes through the setters that tests also use. Answering
 * checks nothing: a faulty request still gets its scripted answer, and its faults show only when
 * problems() walks the recorded requests. That walk checks the builder headers, then rebuilds the
 * signed Safe transaction from the body to see who signed it. expect_call marks the point in the
 * recording from which bodies are also compared with a call.
 */
#include "relayer_client/testing/fake_relayer.hpp"

#include "builder_signing/signing/hmac.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/eip191.hpp"
#include "platform/eth/eip712.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::relayer_client::testing {

namespace crypto = platform::crypto;
namespace eth = platform::eth;
using platform::value::parse_json;

namespace {

// Builds an array of one record. The state goes in unescaped, so it must hold no quote or
// backslash.
std::string record_json(const std::string& state) {
  return R"([{"transactionID": "tx-1", "transactionHash": "0xfeed", "state": ")" + state + R"("}])";
}

// An absent key and a value that is no string both read as "<missing>", so a numeric 0 where "0"
// is expected gets reported instead of throwing.
std::string text_at(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string("<missing>");
}

}  // namespace

FakeRelayer::FakeRelayer() {
  set_deployed(true);
  set_nonce_answer(FakeResponse::json(std::string(R"({"address": ")") + TEST_WALLET.owner + R"(", "nonce": "0"})"));
  set_submit_answers({accepted()});
  set_transaction_states(0);
}

std::string FakeRelayer::url() const { return server_.url(""); }

void FakeRelayer::set_deployed(bool deployed) {
  server_.route("GET", "/deployed", FakeResponse::json(deployed ? R"({"deployed": true})" : R"({"deployed": false})"));
}

void FakeRelayer::set_nonce_answer(FakeResponse answer) { server_.route("GET", "/nonce", std::move(answer)); }

void FakeRelayer::set_submit_answers(std::vector<FakeResponse> answers) {
  server_.route("POST", "/submit", std::move(answers));
}

void FakeRelayer::set_transaction_states(int pending_polls, const std::string& final_state) {
  // A negative count is raised to 0 before the cast, which would otherwise make it huge. With
  // pending_polls 2 the list is pending, pending, final_state.
  std::vector<FakeResponse> answers(static_cast<std::size_t>(std::max(pending_polls, 0)),
                                    FakeResponse::json(record_json("STATE_PENDING")));
  answers.push_back(FakeResponse::json(record_json(final_state)));
  server_.route("GET", "/transaction", std::move(answers));
}

void FakeRelayer::expect_call(ExpectedCall call) {
  expected_ = std::move(call);
  // With 4 requests recorded the mark is 4, so index 4, the fifth, is the first one compared. A
  // second expect_call replaces call and mark, and submissions in between are then compared with
  // neither, so read problems() first.
  expected_from_ = server_.requests().size();
}

FakeResponse FakeRelayer::accepted(const std::string& id, const std::string& hash) {
  return FakeResponse::json(R"({"transactionID": ")" + id + R"(", "transactionHash": ")" + hash + R"("})");
}

FakeResponse FakeRelayer::accepted_without_id() { return FakeResponse::json(R"({"state": "STATE_NEW"})"); }

FakeResponse FakeRelayer::dropped_after_body() {
  FakeResponse r;
  r.drop = true;
  return r;
}

FakeResponse FakeRelayer::stalled() {
  FakeResponse r;
  r.stall = true;
  return r;
}

std::size_t FakeRelayer::submissions() const {
  std::size_t n = 0;
  for (const auto& r : requests()) n += r.method == "POST" && r.path == "/submit";
  return n;
}

std::size_t FakeRelayer::polls() const {
  std::size_t n = 0;
  for (const auto& r : requests()) n += r.method == "GET" && r.path == "/transaction";
  return n;
}

// Rebuilds the SafeTx typed data from the body's own fields, so a field that differs from what was
// signed yields some other address rather than an error. The chain is fixed at 137. An absent
// field makes at() throw, which problems() catches.
std::string FakeRelayer::safe_signer_of(const Json& body) {
  const Json& p = body.at("signatureParams");
  Json typed = {{"types", {{"SafeTx", parse_json(R"([{"name":"to","type":"address"},{"name":"value","type":"uint256"},
           {"name":"data","type":"bytes"},{"name":"operation","type":"uint8"},{"name":"safeTxGas","type":"uint256"},
           {"name":"baseGas","type":"uint256"},{"name":"gasPrice","type":"uint256"},{"name":"gasToken","type":"address"},
           {"name":"refundReceiver","type":"address"},{"name":"nonce","type":"uint256"}])")}}},
                {"primaryType", "SafeTx"},
                {"domain", {{"chainId", 137}, {"verifyingContract", body.at("proxyWallet")}}},
                {"message",
                 {{"to", body.at("to")},
                  {"value", body.at("value")},
                  {"data", body.at("data")},
                  {"operation", p.at("operation")},
                  {"safeTxGas", p.at("safeTxnGas")},
                  {"baseGas", p.at("baseGas")},
                  {"gasPrice", p.at("gasPrice")},
                  {"gasToken", p.at("gasToken")},
                  {"refundReceiver", p.at("refundReceiver")},
                  {"nonce", body.at("nonce")}}}};
  const eth::Hash32 digest = eth::typed_data_digest(typed);
  crypto::Bytes sig = crypto::hex_decode(body.at("signature").get<std::string>());
  // The Safe's form of an eth_sign signature: v raised by 4 (31 or 32).
  if (sig.size() != 65 || (sig[64] != 31 && sig[64] != 32)) return "<not a Safe eth_sign signature>";
  // Turns 31 into 27 and 32 into 28. The size test above has already made index 64 valid.
  sig[64] = static_cast<std::uint8_t>(sig[64] - 4);
  // The digest was signed as a personal message, so recovery runs over its prefixed hash, not the
  // digest itself.
  return eth::to_checksum_address(
      eth::recover_address(eth::personal_message_hash(digest), eth::Signature::from_bytes(sig)));
}

std::vector<std::string> FakeRelayer::builder_header_problems(const RecordedRequest& r) {
  std::vector<std::string> out;
  const auto ts = r.headers.get("ZIVA_BUILDER_TIMESTAMP");
  if (r.headers.get("ZIVA_BUILDER_API_KEY") != TEST_BUILDER.key) out.push_back("builder key");
  if (r.headers.get("ZIVA_BUILDER_PASSPHRASE") != TEST_BUILDER.passphrase) out.push_back("builder passphrase");
  // The timestamp is tested first because the HMAC needs its value; without one the signature
  // counts as failed.
  if (!ts || r.headers.get("ZIVA_BUILDER_SIGNATURE") !=
                 builder_signing::signing::build_hmac_signature(TEST_BUILDER.secret, *ts, "POST", r.path, r.body))
    out.push_back("builder signature does not cover the bytes received");
  return out;
}

std::vector<std::string> FakeRelayer::problems() const {
  std::vector<std::string> out;
  auto check = [&out](bool ok, const std::string& what) {
    if (!ok) out.push_back(what);
  };
  const auto received = requests();
  for (std::size_t i = 0; i < received.size(); ++i) {
    const RecordedRequest& r = received[i];
    const std::string where = r.method + " " + r.path + ": ";
    if (r.method == "GET" && r.path == "/deployed") {
      // The whole query string is compared, so an extra parameter or another order fails too.
      check(r.query == std::string("address=") + TEST_WALLET.safe, where + "not the owner's Safe");
    } else if (r.method == "GET" && r.path == "/nonce") {
      check(r.query == std::string("address=") + TEST_WALLET.owner + "&type=SAFE",
            where + "not the owner with type SAFE");
    }
    if (r.method != "POST") continue;

    // Header checks cover POSTs to any path; the body checks below are for "/submit" alone.
    for (const auto& p : builder_header_problems(r)) out.push_back(where + p);
    if (r.path != "/submit") continue;
    // A stalled submission is recorded without its body.
    if (r.body.empty() && r.headers.get("Content-Length").value_or("0") != "0") continue;

    Json body;
    try {
      body = parse_json(r.body);
    } catch (const std::exception& e) {
      out.push_back(where + "body is no JSON: " + e.what());
      continue;
    }
    if (!body.is_object()) {
      out.push_back(where + "body is no object");
      continue;
    }
    check(text_at(body, "type") == "SAFE", where + "type is not SAFE");
    check(text_at(body, "from") == TEST_WALLET.owner, where + "not from the owner");
    check(text_at(body, "proxyWallet") == TEST_WALLET.safe, where + "not for the owner's Safe");
    // A throw here becomes one more problem, and the comparison with the expected call still runs.
    try {
      check(safe_signer_of(body) == TEST_WALLET.owner, where + "Safe signature does not recover to the owner");
    } catch (const std::exception& e) {
      out.push_back(where + "Safe signature unreadable: " + e.what());
    }
    if (expected_ && i >= expected_from_) {
      // Plain text comparison: an address in another letter case counts as different.
      check(text_at(body, "to") == expected_->to, where + "to: " + text_at(body, "to"));
      check(text_at(body, "data") == expected_->data, where + "data: " + text_at(body, "data"));
      check(text_at(body, "value") == expected_->value, where + "value: " + text_at(body, "value"));
      check(text_at(body, "metadata") == expected_->metadata, where + "metadata: " + text_at(body, "metadata"));
    }
  }
  return out;
}

}  // namespace quillmoor::relayer_client::testing
