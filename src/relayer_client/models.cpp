/*
 * Turns the relayer's enumerations into their wire texts and its records into JSON objects.
 * TransactionRequest::to_dict nests the result of SignatureParams::to_dict, and both leave out
 * optional fields without a value. Keys are inserted in the order in which the body is to show
 * them.
 */
#include "relayer_client/models.hpp"

namespace quillmoor::relayer_client {

std::string_view value_of(TransactionType type) {
  switch (type) {
    case TransactionType::SAFE:
      return "SAFE";
    case TransactionType::SAFE_CREATE:
      return "SAFE-CREATE";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "";
}

std::string_view value_of(RelayerTransactionState state) {
  switch (state) {
    case RelayerTransactionState::STATE_NEW:
      return "STATE_NEW";
    case RelayerTransactionState::STATE_EXECUTED:
      return "STATE_EXECUTED";
    case RelayerTransactionState::STATE_MINED:
      return "STATE_MINED";
    case RelayerTransactionState::STATE_INVALID:
      return "STATE_INVALID";
    case RelayerTransactionState::STATE_CONFIRMED:
      return "STATE_CONFIRMED";
    case RelayerTransactionState::STATE_FAILED:
      return "STATE_FAILED";
  }
  return "";
}

namespace {
// An absent field leaves no key at all, not a null.
void put(Json& map, const char* key, const std::optional<std::string>& field) {
  if (field) map[key] = *field;
}
}  // namespace

Json SignatureParams::to_dict() const {
  Json map = Json::object();
  put(map, "gasPrice", gas_price);
  put(map, "operation", operation);
  put(map, "safeTxnGas", safe_txn_gas);
  put(map, "baseGas", base_gas);
  put(map, "gasToken", gas_token);
  put(map, "refundReceiver", refund_receiver);
  put(map, "paymentToken", payment_token);
  put(map, "payment", payment);
  put(map, "paymentReceiver", payment_receiver);
  return map;
}

Json TransactionRequest::to_dict() const {
  Json map = Json::object();
  map["type"] = type;
  map["from"] = from_address;
  map["to"] = to;
  map["proxyWallet"] = proxy;
  map["data"] = data;
  map["signature"] = signature;
  put(map, "value", value);
  // Written even when no parameter is set, as an empty object.
  map["signatureParams"] = signature_params.to_dict();
  // The nonce is a Json and not a text, so put does not fit it.
  if (nonce) map["nonce"] = *nonce;
  put(map, "metadata", metadata);
  return map;
}

}  // namespace quillmoor::relayer_client
