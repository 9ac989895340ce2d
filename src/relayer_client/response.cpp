/*
 * Gives a submitted transaction its follow-up calls by passing its id to the shared client.
 * get_transaction makes a single read, while wait polls until the transaction is mined, confirmed
 * or failed, or the polls run out.
 */
#include "relayer_client/response.hpp"

#include "relayer_client/client.hpp"
#include "relayer_client/models.hpp"

namespace quillmoor::relayer_client {

std::string_view value_of(WaitOutcome outcome) {
  switch (outcome) {
    case WaitOutcome::reached:
      return "reached";
    case WaitOutcome::failed:
      return "failed";
    case WaitOutcome::timed_out:
      return "timed_out";
    case WaitOutcome::no_transaction_id:
      return "no_transaction_id";
  }
  return "";
}

// The hash is copied into transaction_hash first and moved into hash second. That relies on the
// declaration order in the class, which sets the order of initialization; with the two swapped,
// the copy would read a moved-from value.
ClientRelayerTransactionResponse::ClientRelayerTransactionResponse(std::optional<std::string> transaction_id_,
                                                                   std::optional<std::string> transaction_hash_,
                                                                   std::shared_ptr<const RelayClient> client_)
    : transaction_id(std::move(transaction_id_)),
      transaction_hash(transaction_hash_),
      hash(std::move(transaction_hash_)),
      client(std::move(client_)) {}

Json ClientRelayerTransactionResponse::get_transaction() const {
  // An absent id is asked for as the text "None", as the relayer would see it.
  return client->get_transaction(transaction_id.value_or("None"));
}

WaitResult ClientRelayerTransactionResponse::wait() const {
  if (!transaction_id) return WaitResult{WaitOutcome::no_transaction_id, std::nullopt};
  // With 30 polls 2000 ms apart, the calling thread can be held for about a minute, plus the time
  // of the requests.
  return client->poll_until_state(*transaction_id,
                                  {std::string(value_of(RelayerTransactionState::STATE_MINED)),
                                   std::string(value_of(RelayerTransactionState::STATE_CONFIRMED))},
                                  std::string(value_of(RelayerTransactionState::STATE_FAILED)), 30);
}

}  // namespace quillmoor::relayer_client
