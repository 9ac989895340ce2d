#pragma once
// The EIP-712 message of a Safe creation through the Safe factory.
#include <string>

#include "platform/eth/types.hpp"
#include "platform/eth/uint256.hpp"
#include "relayer_client/model/base.hpp"

namespace quillmoor::relayer_client::model {

// CreateProxy(address paymentToken,uint256 payment,address paymentReceiver)
class CreateProxy : public BaseEIP712Model {
 public:
  std::string paymentToken;
  platform::eth::Uint256 payment;
  std::string paymentReceiver;

  std::string_view type_name() const override { return "CreateProxy"; }
  const std::vector<Eip712Field>& members() const override;
  Json dict() const;

 protected:
  Json encodable() const override;
};

}  // namespace quillmoor::relayer_client::model
