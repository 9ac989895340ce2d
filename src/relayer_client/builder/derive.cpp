/*
 * Computes where a Safe will live from its owner, its factory and a constant init-code hash, with
 * no call to the chain. derive turns the owner into the salt, and get_create2_address hashes it
 * with the rest.
 */
#include "relayer_client/builder/derive.hpp"

#include <algorithm>

#include "platform/crypto/hex.hpp"
#include "platform/eth/abi.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/keccak.hpp"
#include "relayer_client/constants/constants.hpp"

namespace quillmoor::relayer_client::builder {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

std::string get_create2_address(std::string_view bytecode_hash, std::string_view from_address,
                                const crypto::Bytes32& salt) {
  const crypto::Bytes hash = crypto::hex_decode(bytecode_hash);
  const crypto::Bytes deployer = crypto::hex_decode(from_address);
  const std::uint8_t ff[1] = {0xff};
  // The order is fixed by CREATE2; a full input is 1 + 20 + 32 + 32 = 85 bytes.
  const eth::Hash32 h = eth::keccak256_concat({ff, deployer, salt, hash});
  eth::Address out{};
  std::copy(h.end() - 20, h.end(), out.begin());
  return eth::to_checksum_address(out);
}

std::string derive(std::string_view address, std::string_view safe_factory) {
  const std::string owner = eth::to_checksum_address(address);
  const std::string factory = eth::to_checksum_address(safe_factory);
  // ABI encoding pads the address to 32 bytes; hashing the bare 20 would give another salt.
  const eth::Hash32 salt = eth::keccak256(eth::abi_encode({"address"}, {owner}));
  return get_create2_address(constants::SAFE_INIT_CODE_HASH, factory, salt);
}

}  // namespace quillmoor::relayer_client::builder
