#pragma once
// The EIP-712 struct of the level-1 attestation:
// ClobAuth(address address,string timestamp,uint256 nonce,string message).
#include <string>

#include "platform/eth/eip712.hpp"
#include "platform/eth/types.hpp"
#include "platform/eth/uint256.hpp"

namespace quillmoor::clob_client::signing {

struct ClobAuth {
  std::string address;    // the wallet address
  std::string timestamp;  // seconds since the Unix epoch, as decimal text
  platform::eth::Uint256 nonce;
  std::string message;

  // The struct's type: its four members in this order.
  static const platform::eth::Eip712Types& types();
  // The value as EIP-712 message JSON (the nonce as decimal text).
  platform::eth::Json to_json() const;
  // hashStruct of the value.
  platform::eth::Hash32 struct_hash() const;
};

}  // namespace quillmoor::clob_client::signing
