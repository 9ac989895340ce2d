#pragma once
// The exchange's contract addresses per supported chain.
#include <cstdint>

#include "clob_client/clob_types.hpp"
#include "clob_client/constants.hpp"  // also COLLATERAL_TOKEN_DECIMALS, CONDITIONAL_TOKEN_DECIMALS

namespace quillmoor::clob_client {

// The contract set of chain 137 (Polygon) or 80002 (Amoy), addresses in their
// EIP-55 checksum form; a fresh record on each call. Any other chain id
// throws std::runtime_error "Invalid chain_id: <id>".
ContractConfig get_contract_config(std::int64_t chain_id);

}  // namespace quillmoor::clob_client
