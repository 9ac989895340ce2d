#pragma once
// The answer to a submitted relayer transaction: its id and hash, and the
// client that can read and wait for it.
#include <memory>
#include <optional>
#include <string>

#include "relayer_client/json.hpp"

namespace quillmoor::relayer_client {

class RelayClient;

// How a wait for a transaction ended.
enum class WaitOutcome {
  reached,            // the first record reached a target state (mined or confirmed)
  failed,             // the first record showed the fail state: failed on chain
  timed_out,          // no target or fail state within the polls: still pending, or unknown
  no_transaction_id,  // the submit answer carried no id, so nothing could be polled
};

// "reached", "failed", "timed_out", "no_transaction_id".
std::string_view value_of(WaitOutcome outcome);

struct WaitResult {
  WaitOutcome outcome = WaitOutcome::timed_out;
  // The matching record when reached; the failed record when failed.
  std::optional<Json> transaction;

  bool reached() const noexcept { return outcome == WaitOutcome::reached; }
};

class ClientRelayerTransactionResponse {
 public:
  ClientRelayerTransactionResponse(std::optional<std::string> transaction_id,
                                   std::optional<std::string> transaction_hash,
                                   std::shared_ptr<const RelayClient> client);

  std::optional<std::string> transaction_id;
  std::optional<std::string> transaction_hash;
  std::optional<std::string> hash;  // the same as transaction_hash
  std::shared_ptr<const RelayClient> client;

  // The relayer's records for the id (one request; errors pass through).
  Json get_transaction() const;

  // Without an id: no_transaction_id at once, no request. Otherwise polls up
  // to 30 times, 2000 ms apart, for "STATE_MINED" or "STATE_CONFIRMED" with
  // "STATE_FAILED" as the fail state. Transport errors pass through.
  WaitResult wait() const;
};

}  // namespace quillmoor::relayer_client
