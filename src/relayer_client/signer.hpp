#pragma once
// The relayer client's holder of the wallet key: the owner's address and the
// two signatures relayer requests carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.hpp"
#include "platform/eth/secp256k1.hpp"

namespace quillmoor::relayer_client {

class Signer {
 public:
  // Throws std::invalid_argument "invalid private key or chain_id" when
  // either is absent (an empty key or chain id 0 pass this test); a key the
  // platform cannot load throws the platform's error, which never repeats it.
  Signer(const std::optional<std::string>& private_key, std::optional<std::int64_t> chain_id);

  // The wallet's EIP-55 checksum address.
  std::string address() const;
  std::int64_t get_chain_id() const { return chain_id_; }

  // Signs the 32-byte hash itself (no prefix, no further hashing): "0x" and
  // 130 lower-case hex digits, r ‖ s ‖ v with v 27 or 28. Hex text may have
  // "0x"/"0X"; an odd digit count reads with a leading zero.
  std::string sign(std::string_view message_hash) const;
  std::string sign(platform::crypto::ByteView message_hash) const;

  // Signs the hash's bytes as an EIP-191 personal message (the length in the
  // prefix counts the decoded bytes, 32 for a struct hash); same output form.
  std::string sign_eip712_struct_hash(std::string_view message_hash) const;
  std::string sign_eip712_struct_hash(platform::crypto::ByteView message_hash) const;

 private:
  platform::eth::PrivateKey account_;
  std::int64_t chain_id_;
};

}  // namespace quillmoor::relayer_client
