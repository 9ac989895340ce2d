#pragma once
// The relayer client's contract addresses per chain (a record apart from the
// order-book client's ContractConfig).
#include <cstdint>
#include <map>
#include <string>

namespace quillmoor::relayer_client {

struct ContractConfig {
  std::string safe_factory;    // the Safe proxy factory (EIP-55)
  std::string safe_multisend;  // the MultiSend contract (EIP-55)
  bool operator==(const ContractConfig&) const = default;
};

// Chain id to its contracts: 137 and 80002. Built once, each address in its
// checksum form.
const std::map<std::int64_t, ContractConfig>& CONFIG();

// The chain's record (the same shared record on every call); any other chain
// throws RelayerClientException "Invalid chainID: <id>".
const ContractConfig& get_contract_config(std::int64_t chain_id);

}  // namespace quillmoor::relayer_client
