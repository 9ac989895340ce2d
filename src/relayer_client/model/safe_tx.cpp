/*
 * Describes a Safe transaction to the EIP-712 encoder and renders it as JSON. The base class
 * hashes the member table together with the values from encodable, so a name has to be spelled
 * alike in both. dict plays no part in the digest.
 */
#include "relayer_client/model/safe_tx.hpp"

#include "platform/value/json.hpp"

namespace quillmoor::relayer_client::model {

const std::vector<Eip712Field>& SafeTx::members() const {
  // Built once, on the first call, so the returned reference stays valid while the program runs.
  static const std::vector<Eip712Field> m{
      {"to", "address"},       {"value", "uint256"},     {"data", "bytes"},
      {"operation", "uint8"},  {"safeTxGas", "uint256"}, {"baseGas", "uint256"},
      {"gasPrice", "uint256"}, {"gasToken", "address"},  {"refundReceiver", "address"},
      {"nonce", "uint256"},
  };
  return m;
}

Json SafeTx::encodable() const {
  Json v = Json::object();
  v["to"] = address_value(to);
  v["value"] = integer_value(value);
  v["data"] = bytes_value(data);
  // Widened from the 8-bit type, which is commonly a character type, so that it is stored as a
  // plain number.
  v["operation"] = static_cast<unsigned>(operation);
  v["safeTxGas"] = integer_value(safeTxGas);
  v["baseGas"] = integer_value(baseGas);
  v["gasPrice"] = integer_value(gasPrice);
  v["gasToken"] = address_value(gasToken);
  v["refundReceiver"] = address_value(refundReceiver);
  v["nonce"] = integer_value(nonce);
  return v;
}

Json SafeTx::dict() const {
  Json v = Json::object();
  v["to"] = to;
  v["value"] = integer_json(value);
  v["data"] = data;
  v["operation"] = static_cast<unsigned>(operation);
  v["safeTxGas"] = integer_json(safeTxGas);
  v["baseGas"] = integer_json(baseGas);
  v["gasPrice"] = integer_json(gasPrice);
  v["gasToken"] = gasToken;
  v["refundReceiver"] = refundReceiver;
  v["nonce"] = integer_json(nonce);
  return v;
}

}  // namespace quillmoor::relayer_client::model
