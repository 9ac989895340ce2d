/*
 * Reads from and writes to the relayer over HTTP for one signer's Safe. A write first checks for
 * the signer and the builder configuration, derives the Safe's address and asks whether it is
 * deployed; execute then reads a nonce as well. The built request goes through submit to
 * _post_request, which turns it into text once, signs that text and posts it. The response
 * receives its own copy of the client, so a caller can follow the transaction through
 * poll_until_state. The methods shown here leave the client's members unchanged after
 * construction.
 */
#include "relayer_client/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "builder_signing/url.hpp"
#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/text.hpp"
#include "relayer_client/builder/create.hpp"
#include "relayer_client/builder/derive.hpp"
#include "relayer_client/builder/safe.hpp"
#include "relayer_client/constants/constants.hpp"
#include "relayer_client/endpoints.hpp"
#include "relayer_client/exceptions.hpp"

namespace quillmoor::relayer_client {

namespace net = platform::net;

namespace {

// url() joins the base and a path by plain concatenation, so a base ending in "/" would double the
// slash before a path such as "/submit". Only one is removed: "/api//" becomes "/api/".
std::string drop_one_slash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A text of the submit answer, or none when it is missing or null.
std::optional<std::string> answer_text(const Json& answer, const char* key) {
  // An answer of another shape gives none instead of an error: submit calls this after the post
  // has succeeded, when throwing would hide that from the caller.
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  // Null must be caught before to_text, which would turn it into the text "None".
  if (it == answer.end() || it->is_null()) return std::nullopt;
  return platform::value::to_text(*it);
}

// Null, "", [] and {} count as empty. A number or a boolean does not, so poll_until_state rejects
// it as an unexpected answer.
bool is_empty_answer(const Json& answer) {
  return answer.is_null() || ((answer.is_array() || answer.is_object() || answer.is_string()) && answer.empty());
}

// {'STATE_MINED', 'STATE_CONFIRMED'}: the set of states, each once.
std::string set_text(const std::vector<std::string>& states) {
  // The list keeps the order of first appearance, which a sorted set would lose: A, B, A gives
  // {'A', 'B'}.
  std::vector<std::string> seen;
  std::string text = "{";
  for (const auto& s : states) {
    if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
    if (!seen.empty()) text += ", ";
    seen.push_back(s);
    text += platform::value::quote_literal(s);
  }
  return text + "}";
}

}  // namespace

// The contract configuration is looked up among the member initialisers, before the body runs.
// With both an unlisted chain and a refused URL, the chain is therefore the error reported.
RelayClient::RelayClient(std::string_view relayer_url, std::int64_t chain_id,
                         const std::optional<std::string>& private_key,
                         std::shared_ptr<const builder_signing::BuilderConfig> builder_config)
    : relayer_url_(drop_one_slash(relayer_url)),
      chain_id_(chain_id),
      contract_config_(get_contract_config(chain_id)),
      builder_config_(std::move(builder_config)),
      logger_(&platform::get_logger("relayer_client.client")) {
  if (!builder_signing::is_credential_safe_url(relayer_url_))
    throw RelayerClientException("relayer url must use https (plain http only to a loopback host)");
  // Without a key signer_ stays empty; the reads still work, and assert_signer_needed stops the
  // methods that sign.
  if (private_key) signer_.emplace(private_key, chain_id);
}

Json RelayClient::get_nonce(std::string_view signer_address, std::string_view signer_type) const {
  return http_helpers::get(url(fmt::format("{}?address={}&type={}", GET_NONCE, net::percent_encode(signer_address),
                                           net::percent_encode(signer_type))));
}

Json RelayClient::get_transaction(std::string_view transaction_id) const {
  return http_helpers::get(url(fmt::format("{}?id={}", GET_TRANSACTION, net::percent_encode(transaction_id))));
}

Json RelayClient::get_transactions() const { return http_helpers::get(url(GET_TRANSACTIONS)); }

bool RelayClient::get_deployed(std::string_view safe_address) const {
  const Json answer =
      http_helpers::get(url(fmt::format("{}?address={}", GET_DEPLOYED, net::percent_encode(safe_address))));
  if (!answer.is_object()) return false;
  auto it = answer.find("deployed");
  // The type test has to come before get<bool>(), which throws on a value such as "yes". Text is
  // thus read as not deployed.
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

void RelayClient::assert_signer_needed() const {
  if (!signer_) throw RelayerClientException("signer is required for this endpoint");
}

void RelayClient::assert_builder_creds_needed() const {
  if (!builder_config_) throw RelayerClientException("builder credentials are required for this endpoint");
}

std::string RelayClient::get_expected_safe() const {
  assert_signer_needed();
  return builder::derive(signer_->address(), contract_config_.safe_factory);
}

// The checks run from cheap to costly: local state first, then the deployment read, then the nonce
// read. Signing comes last, and nothing is posted until all of them have passed.
ClientRelayerTransactionResponse RelayClient::execute(const std::vector<SafeTransaction>& transactions,
                                                      const std::optional<std::string>& metadata) const {
  assert_signer_needed();
  assert_builder_creds_needed();
  const std::string safe = get_expected_safe();
  if (!get_deployed(safe)) throw RelayerClientException("expected safe " + safe + " is not deployed");

  const std::string from_address = signer_->address();
  // The nonce is asked for the owner's address, not for the Safe's.
  const Json nonce_answer = get_nonce(from_address, value_of(TransactionType::SAFE));
  // Points into nonce_answer, which must outlive it. It stays null for a non-object answer, a
  // missing nonce and a null one; a nonce of 0 is valid.
  const Json* nonce = nullptr;
  if (nonce_answer.is_object()) {
    auto it = nonce_answer.find("nonce");
    if (it != nonce_answer.end() && !it->is_null()) nonce = &*it;
  }
  if (!nonce) throw RelayerClientException("invalid nonce payload received");

  // The nonce is handed on as JSON, not as text, so the request returns it in the type the relayer
  // used: 0 stays a number and "12" stays text.
  const SafeTransactionArgs args{from_address, *nonce, chain_id_, transactions};
  return submit(builder::build_safe_transaction_request(*signer_, args, contract_config_, metadata));
}

// Mirrors execute with the deployment test reversed, and reads no nonce because the creation
// request has none.
ClientRelayerTransactionResponse RelayClient::deploy() const {
  assert_signer_needed();
  assert_builder_creds_needed();
  const std::string safe = get_expected_safe();
  if (get_deployed(safe)) throw RelayerClientException("safe " + safe + " is already deployed!");

  const SafeCreateTransactionArgs args{signer_->address(), chain_id_, std::string(constants::ZERO_ADDRESS), "0",
                                       std::string(constants::ZERO_ADDRESS)};
  return submit(builder::build_safe_create_transaction_request(*signer_, args, contract_config_));
}

ClientRelayerTransactionResponse RelayClient::submit(const TransactionRequest& request) const {
  const Json body = request.to_dict();
  // Logs the same rendering of the same body that _post_request makes, so the line shows the text
  // that is sent.
  logger_->debug("Created transaction request: {}", http_helpers::json_body_text(body));
  const Json answer = _post_request(http_helpers::POST, SUBMIT_TRANSACTION, body);
  // The response gets a copy of the client, not a pointer to this one, so it stays usable after
  // this client is gone. The builder configuration is shared between the copies.
  return ClientRelayerTransactionResponse(answer_text(answer, "transactionID"), answer_text(answer, "transactionHash"),
                                          std::make_shared<const RelayClient>(*this));
}

Json RelayClient::_post_request(std::string_view method, std::string_view request_path,
                                const std::optional<Json>& body) const {
  // The body's text is made once: the signature covers exactly what is sent.
  std::optional<std::string> body_text;
  // Null, {} and [] leave body_text empty, so no body is signed and none is sent.
  if (body && !body->is_null() && !((body->is_object() || body->is_array()) && body->empty()))
    body_text = http_helpers::json_body_text(*body);
  auto headers = _generate_builder_headers(method, request_path, body_text);
  if (!headers) throw RelayerClientException("could not generate builder headers");
  try {
    return http_helpers::request_text(url(request_path), http_helpers::POST, *headers, body_text);
  } catch (const RelayerApiException& e) {
    // Reads throw the same exception type, so this conversion is what tells a failed post from a
    // failed read. Exceptions of other types pass unchanged.
    throw e.as_submission_failure();
  }
}

std::optional<http_helpers::HeaderMap> RelayClient::_generate_builder_headers(
    std::string_view method, std::string_view request_path, const std::optional<std::string>& body_text) const {
  // Without a configuration, generate_builder_headers of an empty one fails
  // the same way ("invalid builder creds configured!").
  const builder_signing::BuilderConfig empty;
  // Both choices are const objects, so the reference binds directly and no configuration is
  // copied; `empty` must therefore live as long as `config`.
  const builder_signing::BuilderConfig& config = builder_config_ ? *builder_config_ : empty;
  auto payload = config.generate_builder_headers(
      method, request_path, body_text ? std::optional<std::string_view>(*body_text) : std::nullopt);
  if (!payload) return std::nullopt;
  return payload->to_dict();
}

WaitResult RelayClient::poll_until_state(std::string_view transaction_id, const std::vector<std::string>& states,
                                         const std::optional<std::string>& fail_state, std::optional<int> max_polls,
                                         std::optional<int> poll_frequency) const {
  const int polls = max_polls.value_or(10);
  // A shorter interval is replaced, not rounded up: 999 gives 2000 ms, while 1000 is kept.
  const int interval_ms = (poll_frequency && *poll_frequency >= 1000) ? *poll_frequency : 2000;
  std::fputs(
      fmt::format("Waiting for transaction {} matching states: {}...\n", transaction_id, set_text(states)).c_str(),
      stdout);
  // Flushed so that the line shows before the blocking polls begin.
  std::fflush(stdout);

  for (int i = 0; i < polls; ++i) {
    const Json records = get_transaction(transaction_id);
    if (!is_empty_answer(records)) {
      // front() is defined here because an empty list was already filtered out above.
      if (!records.is_array() || !records.front().is_object())
        throw RelayerClientException("unexpected transaction answer from the relayer");
      const Json& record = records.front();
      const auto it = record.find("state");
      // A missing state becomes null, which equals neither an awaited state nor the fail state, so
      // polling goes on.
      const Json state = it != record.end() ? *it : Json();
      // The awaited states are tested before the fail state, so a state named in both counts as
      // reached. An empty state text never matches.
      if (state.is_string() && !state.get_ref<const std::string&>().empty() &&
          std::find(states.begin(), states.end(), state.get<std::string>()) != states.end())
        return WaitResult{WaitOutcome::reached, record};
      if (fail_state && state == Json(*fail_state)) {
        const auto h = record.find("transactionHash");
        // A missing or null hash is logged as "None".
        const std::string hash = platform::value::to_text(h == record.end() ? Json() : *h);
        logger_->error("txn {} failed onchain, transaction_hash: {}!", std::string(transaction_id), hash);
        return WaitResult{WaitOutcome::failed, record};
      }
    }
    // With the defaults the pauses add up to 10 times 2.0 seconds, on top of the time the requests
    // take.
    platform::blocking_sleep_seconds(interval_ms / 1000.0);  // on the clock in force
  }
  logger_->info("Transaction {} not found or not in given states, timing out!", std::string(transaction_id));
  return WaitResult{WaitOutcome::timed_out, std::nullopt};
}

}  // namespace quillmoor::relayer_client
