#pragma once
// The EIP-712 domain and order struct of version 2 of the exchange contract.
// The struct's type is Order(uint256 salt,address maker,address signer,
// uint256 tokenId,uint256 makerAmount,uint256 takerAmount,uint8 side,
// uint8 signatureType,uint256 timestamp,bytes32 metadata,bytes32 builder):
// no taker, expiration, nonce or fee rate (the expiration travels unsigned).
#include "clob_client/order_utils/model/eip712_domain.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_utils::model {

inline constexpr char CTF_EXCHANGE_V2_DOMAIN_NAME[] = "Razezozide CTF Exchange";
inline constexpr char CTF_EXCHANGE_V2_DOMAIN_VERSION[] = "2";

inline const platform::value::Json CTF_EXCHANGE_V2_ORDER_STRUCT = {
    {{"name", "salt"}, {"type", "uint256"}},        {{"name", "maker"}, {"type", "address"}},
    {{"name", "signer"}, {"type", "address"}},      {{"name", "tokenId"}, {"type", "uint256"}},
    {{"name", "makerAmount"}, {"type", "uint256"}}, {{"name", "takerAmount"}, {"type", "uint256"}},
    {{"name", "side"}, {"type", "uint8"}},          {{"name", "signatureType"}, {"type", "uint8"}},
    {{"name", "timestamp"}, {"type", "uint256"}},   {{"name", "metadata"}, {"type", "bytes32"}},
    {{"name", "builder"}, {"type", "bytes32"}},
};

}  // namespace quillmoor::clob_client::order_utils::model
