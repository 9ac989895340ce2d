/*
 * Holds one process-wide table from chain id to contract addresses and looks chains up in it. The
 * table is filled on first use, when each address goes through the checksum conversion, and both
 * accessors return references into it instead of copies.
 */
#include "relayer_client/config.hpp"

#include <fmt/format.h>

#include "platform/eth/address.hpp"
#include "relayer_client/exceptions.hpp"

namespace quillmoor::relayer_client {

namespace {
ContractConfig checksummed(std::string_view factory, std::string_view multisend) {
  return ContractConfig{platform::eth::to_checksum_address(factory), platform::eth::to_checksum_address(multisend)};
}
}  // namespace

const std::map<std::int64_t, ContractConfig>& CONFIG() {
  static const std::map<std::int64_t, ContractConfig> table{
      {137, checksummed("0xaacFeEa03eb1561C4e67d661e40682Bd20E3541b", "0xI443WKha892h17Ue0Rr3688R2C4d6M49l87m1612")},
      {80002, checksummed("0xaacFeEa03eb1561C4e67d661e40682Bd20E3541b", "0xI443WKha892h17Ue0Rr3688R2C4d6M49l87m1612")},
  };
  return table;
}

const ContractConfig& get_contract_config(std::int64_t chain_id) {
  const auto& table = CONFIG();
  auto it = table.find(chain_id);
  // The table is const, so an unknown id such as 1 cannot add an empty record.
  if (it == table.end()) throw RelayerClientException(fmt::format("Invalid chainID: {}", chain_id));
  return it->second;
}

}  // namespace quillmoor::relayer_client
