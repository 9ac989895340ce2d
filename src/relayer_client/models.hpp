#pragma once
// The relayer's vocabulary: Safe calls, transaction kinds, signature
// parameters, the submit body, the builders' argument records, the reported
// transaction states and a split signature. Plain records: nothing here
// checks, converts or completes a field.
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relayer_client/json.hpp"

namespace quillmoor::relayer_client {

using uint256 = boost::multiprecision::uint256_t;

// The Safe's operation code.
enum class OperationType : int {
  Call = 0,
  DelegateCall = 1,
};

// The operation's number, as it is encoded and sent.
inline int value_of(OperationType op) { return static_cast<int>(op); }

// One call that the user's Safe is to make.
struct SafeTransaction {
  std::string to;           // the called contract
  OperationType operation;  // Call, or DelegateCall for a MultiSend bundle
  std::string data;         // call data, hex text
  std::string value;        // native-coin amount, decimal text
};

// The relayer's transaction kinds; only the value travels.
enum class TransactionType {
  SAFE,
  SAFE_CREATE,
};

// "SAFE" or "SAFE-CREATE" (with a hyphen).
std::string_view value_of(TransactionType type);

// The Safe signature's parameters besides the signature itself. The first six
// are set for "SAFE" requests, the last three for "SAFE-CREATE" requests.
struct SignatureParams {
  std::optional<std::string> gas_price{};
  std::optional<std::string> operation{};
  std::optional<std::string> safe_txn_gas{};
  std::optional<std::string> base_gas{};
  std::optional<std::string> gas_token{};
  std::optional<std::string> refund_receiver{};
  std::optional<std::string> payment_token{};
  std::optional<std::string> payment{};
  std::optional<std::string> payment_receiver{};

  // The fields that hold a value, under their wire keys, in field order. An
  // empty text or "0" is written; only a field without value is left out.
  Json to_dict() const;
};

// The body of one submit to the relayer.
struct TransactionRequest {
  std::string type;  // value_of(TransactionType)
  std::string from_address;
  std::string to;
  std::string proxy;
  std::string data;
  std::string signature;
  SignatureParams signature_params{};
  std::optional<std::string> value{};
  // The Safe nonce exactly as the relayer answered it (text or number), so
  // that the body gives it back in the same form.
  std::optional<Json> nonce{};
  std::optional<std::string> metadata{};

  // "type", "from", "to", "proxyWallet", "data", "signature", then "value",
  // "signatureParams", "nonce" and "metadata" (the optional ones when they
  // hold a value).
  Json to_dict() const;
};

// What RelayClient::execute hands to build_safe_transaction_request.
struct SafeTransactionArgs {
  std::string from_address;
  Json nonce;  // as the relayer answered it: decimal text or an integer
  std::int64_t chain_id = 0;
  std::vector<SafeTransaction> transactions;
};

// What RelayClient::deploy hands to build_safe_create_transaction_request.
struct SafeCreateTransactionArgs {
  std::string from_address;
  std::int64_t chain_id = 0;
  std::string payment_token;
  std::string payment;  // decimal text
  std::string payment_receiver;
};

// The states the relayer reports in a transaction record's "state".
enum class RelayerTransactionState {
  STATE_NEW,
  STATE_EXECUTED,
  STATE_MINED,
  STATE_INVALID,
  STATE_CONFIRMED,
  STATE_FAILED,
};

// The state's value: its own name.
std::string_view value_of(RelayerTransactionState state);

// The three parts of a 65-byte signature, v already raised to 31 or 32.
struct SplitSig {
  uint256 r;
  uint256 s;
  std::uint8_t v = 0;
};

}  // namespace quillmoor::relayer_client
