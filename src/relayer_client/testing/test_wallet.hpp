#pragma once
// The wallet and addresses the relayer client's tests share.

namespace quillmoor::relayer_client::testing {

// A wallet key, its owner address and the owner's Safe on chain 137
// (computed independently with a well-known Ethereum library).
inline constexpr const char* KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr const char* OWNER = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
inline constexpr const char* OWNER_SAFE = "0x907C14d6Cea8e8FC78dD3dB152F0a93f43276b4D";

// The Safe factory of chain 137, and the zero address.
inline constexpr const char* FACTORY = "0xaacFeEa03eb1561C4e67d661e40682Bd20E3541b";
inline constexpr const char* ZERO = "0x0000000000000000000000000000000000000000";

}  // namespace quillmoor::relayer_client::testing
