#pragma once
// The client of the exchange's relayer: gas-less transactions of the user's
// Safe wallet. Synchronous: every call blocks its thread (run it on the
// worker pool). One thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder_signing/config.hpp"
#include "relayer_client/config.hpp"
#include "relayer_client/http_helpers/helpers.hpp"
#include "relayer_client/json.hpp"
#include "relayer_client/models.hpp"
#include "relayer_client/response.hpp"
#include "relayer_client/signer.hpp"

namespace quillmoor::platform {
class Logger;
}

namespace quillmoor::relayer_client {

class RelayClient {
 public:
  // Drops one trailing "/" of `relayer_url`, which must be https (plain http
  // only to a loopback host; RelayerClientException otherwise). An unlisted
  // chain throws RelayerClientException "Invalid chainID: <id>". The signer
  // is made only when a private key is given; the builder configuration is
  // kept as given and tested at the first write.
  RelayClient(std::string_view relayer_url, std::int64_t chain_id,
              const std::optional<std::string>& private_key = std::nullopt,
              std::shared_ptr<const builder_signing::BuilderConfig> builder_config = nullptr);

  const std::string& relayer_url() const { return relayer_url_; }
  std::int64_t chain_id() const { return chain_id_; }
  const ContractConfig& contract_config() const { return contract_config_; }
  const std::optional<Signer>& signer() const { return signer_; }
  const std::shared_ptr<const builder_signing::BuilderConfig>& builder_config() const { return builder_config_; }

  // Reads; no headers. Query values are percent-encoded.
  Json get_nonce(std::string_view signer_address, std::string_view signer_type) const;
  Json get_transaction(std::string_view transaction_id) const;
  Json get_transactions() const;
  // True only when the answer holds "deployed": true.
  bool get_deployed(std::string_view safe_address) const;

  // The CREATE2 address of the signer's Safe.
  std::string get_expected_safe() const;

  // Submits the calls for the signer's Safe. Fails, before anything is
  // posted, without signer or builder configuration, for a Safe that is not
  // deployed and for a nonce answer without nonce; every such failure, and
  // every failure of the two reads, is a RelayerClientException whose
  // at_submission() is false (or an error of the signing itself). A failure of
  // the post is a RelayerApiException whose at_submission() is true, with the
  // transport error as its cause.
  ClientRelayerTransactionResponse execute(const std::vector<SafeTransaction>& transactions,
                                           const std::optional<std::string>& metadata = std::nullopt) const;

  // Creates the signer's Safe; refuses one that is deployed. Failures as for
  // execute.
  ClientRelayerTransactionResponse deploy() const;

  // Polls the transaction until its first record's state is one of `states`
  // (reached), equals `fail_state` (failed) or the polls run out (timed_out).
  // `max_polls` defaults to 10; `poll_frequency` (ms) applies when at least
  // 1000, else 2000 ms. A pause (a blocking sleep on the clock in force)
  // follows every poll that ends nothing, the last one included. Prints the waiting line to standard output first. Transport
  // errors pass through; an answer that is not a list of records throws
  // RelayerClientException.
  WaitResult poll_until_state(std::string_view transaction_id, const std::vector<std::string>& states,
                              const std::optional<std::string>& fail_state, std::optional<int> max_polls = std::nullopt,
                              std::optional<int> poll_frequency = std::nullopt) const;

  void assert_signer_needed() const;
  void assert_builder_creds_needed() const;

  // Posts `body` (its wire text, made once) to relayer_url + request_path
  // with the builder headers signed over that same text. The HTTP method is
  // always POST; `method` only enters the signed text.
  Json _post_request(std::string_view method, std::string_view request_path,
                     const std::optional<Json>& body = std::nullopt) const;
  // The builder headers over the method, path and exact body text, or none.
  std::optional<http_helpers::HeaderMap> _generate_builder_headers(std::string_view method,
                                                                   std::string_view request_path,
                                                                   const std::optional<std::string>& body_text) const;

 private:
  ClientRelayerTransactionResponse submit(const TransactionRequest& request) const;
  std::string url(std::string_view path) const { return relayer_url_ + std::string(path); }

  std::string relayer_url_;
  std::int64_t chain_id_;
  ContractConfig contract_config_;
  std::optional<Signer> signer_;
  std::shared_ptr<const builder_signing::BuilderConfig> builder_config_;
  platform::Logger* logger_;
};

}  // namespace quillmoor::relayer_client
