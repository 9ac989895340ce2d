#pragma once
// The address of an owner's Safe, fixed by the CREATE2 rule before it exists.
#include <string>
#include <string_view>

#include "platform/crypto/bytes.hpp"

namespace quillmoor::relayer_client::builder {

// keccak256(0xff ‖ deployer ‖ salt ‖ init-code hash), last 20 bytes, in
// EIP-55 form. A leading "0x" of the hash and of the deployer is optional.
std::string get_create2_address(std::string_view bytecode_hash, std::string_view from_address,
                                const platform::crypto::Bytes32& salt);

// The Safe that `safe_factory` makes for the owner `address`: the salt is the
// Keccak-256 of the owner's standard ABI encoding. Any letter case; a text
// that is no address throws std::invalid_argument.
std::string derive(std::string_view address, std::string_view safe_factory);

}  // namespace quillmoor::relayer_client::builder
