#pragma once
// The EIP-712 message of one Safe transaction.
#include <cstdint>
#include <string>

#include "platform/eth/types.hpp"
#include "platform/eth/uint256.hpp"
#include "relayer_client/model/base.hpp"

namespace quillmoor::relayer_client::model {

// SafeTx(address to,uint256 value,bytes data,uint8 operation,uint256 safeTxGas,
// uint256 baseGas,uint256 gasPrice,address gasToken,address refundReceiver,uint256 nonce)
class SafeTx : public BaseEIP712Model {
 public:
  using Uint256 = platform::eth::Uint256;

  std::string to;
  Uint256 value;
  std::string data;  // hex text; hashed as the bytes it spells
  std::uint8_t operation = 0;
  Uint256 safeTxGas;
  Uint256 baseGas;
  Uint256 gasPrice;
  std::string gasToken;
  std::string refundReceiver;
  Uint256 nonce;

  std::string_view type_name() const override { return "SafeTx"; }
  const std::vector<Eip712Field>& members() const override;
  // Member name to the value held, in member order, unconverted.
  Json dict() const;

 protected:
  Json encodable() const override;
};

}  // namespace quillmoor::relayer_client::model
