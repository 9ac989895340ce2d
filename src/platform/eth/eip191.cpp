/*
 * Hashes a message behind a text prefix that ends in its decimal byte count.
 */
#include "platform/eth/eip191.hpp"

#include <fmt/format.h>

#include "platform/eth/keccak.hpp"

namespace quillmoor::platform::eth {

Hash32 personal_message_hash(ByteView message) {
  // The literal is split because E is a hexadecimal digit and would otherwise extend the \x19
  // escape.
  const std::string prefix = "\x19" "Ethereum Signed Message:\n" + fmt::format("{}", message.size());
  return keccak256_concat({crypto::bytes_of(prefix), message});
}

}  // namespace quillmoor::platform::eth
