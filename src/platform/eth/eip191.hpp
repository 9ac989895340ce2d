#pragma once
// EIP-191 personal messages (version 0x45).
#include "platform/eth/types.hpp"

namespace quillmoor::platform::eth {

// keccak256("\x19Ethereum Signed Message:\n" ‖ decimal length ‖ message).
// A 32-byte hash is passed as its 32 bytes (the prefix then says 32), never
// as its hexadecimal text: decode such text first.
Hash32 personal_message_hash(ByteView message);

}  // namespace quillmoor::platform::eth
