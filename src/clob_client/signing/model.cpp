/*
 * Describes ClobAuth to the EIP-712 hasher by pairing a type table with the value as JSON.
 */
#include "clob_client/signing/model.hpp"

#include "platform/eth/uint256.hpp"

namespace quillmoor::clob_client::signing {

namespace eth = platform::eth;

const eth::Eip712Types& ClobAuth::types() {
  // Built once and returned by reference. Names and order enter the type hash, so they must match
  // the keys of to_json().
  static const eth::Eip712Types kTypes = {
      {"ClobAuth", {{"address", "address"}, {"timestamp", "string"}, {"nonce", "uint256"}, {"message", "string"}}},
  };
  return kTypes;
}

eth::Json ClobAuth::to_json() const {
  eth::Json j = eth::Json::object();
  j["address"] = address;
  j["timestamp"] = timestamp;
  j["nonce"] = eth::to_decimal(nonce);
  j["message"] = message;
  return j;
}

eth::Hash32 ClobAuth::struct_hash() const { return eth::hash_struct(types(), "ClobAuth", to_json()); }

}  // namespace quillmoor::clob_client::signing
