#pragma once
#include <string_view>

namespace quillmoor::relayer_client::constants {

// Init-code hash of the Safe proxy, used in every CREATE2 derivation.
inline constexpr std::string_view SAFE_INIT_CODE_HASH =
    "0x2bce2127ff07fb632d16c8347c4ebf501f4841168bed00d9e6ef715ddb6fcecf";
inline constexpr std::string_view ZERO_ADDRESS = "0x0000000000000000000000000000000000000000";
// Name in the EIP-712 domain of the Safe proxy factory.
inline constexpr std::string_view SAFE_FACTORY_NAME = "Razezozide Contract Proxy Factory";

}  // namespace quillmoor::relayer_client::constants
