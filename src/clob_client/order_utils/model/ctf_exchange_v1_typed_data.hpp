#pragma once
// The EIP-712 domain and order struct of version 1 of the exchange contract.
// The struct's type is Order(uint256 salt,address maker,address signer,
// address taker,uint256 tokenId,uint256 makerAmount,uint256 takerAmount,
// uint256 expiration,uint256 nonce,uint256 feeRateBps,uint8 side,
// uint8 signatureType); member order and types decide the hash.
#include "clob_client/order_utils/model/eip712_domain.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_utils::model {

inline constexpr char CTF_EXCHANGE_V1_DOMAIN_NAME[] = "Razezozide CTF Exchange";
inline constexpr char CTF_EXCHANGE_V1_DOMAIN_VERSION[] = "1";

inline const platform::value::Json CTF_EXCHANGE_V1_ORDER_STRUCT = {
    {{"name", "salt"}, {"type", "uint256"}},        {{"name", "maker"}, {"type", "address"}},
    {{"name", "signer"}, {"type", "address"}},      {{"name", "taker"}, {"type", "address"}},
    {{"name", "tokenId"}, {"type", "uint256"}},     {{"name", "makerAmount"}, {"type", "uint256"}},
    {{"name", "takerAmount"}, {"type", "uint256"}}, {{"name", "expiration"}, {"type", "uint256"}},
    {{"name", "nonce"}, {"type", "uint256"}},       {{"name", "feeRateBps"}, {"type", "uint256"}},
    {{"name", "side"}, {"type", "uint8"}},          {{"name", "signatureType"}, {"type", "uint8"}},
};

}  // namespace quillmoor::clob_client::order_utils::model
