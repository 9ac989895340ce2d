#pragma once
// secp256k1 keys, deterministic recoverable ECDSA signatures and public-key
// recovery (libsecp256k1).
#include <array>
#include <string_view>

#include "platform/eth/types.hpp"

namespace quillmoor::platform::eth {

// A recoverable signature of a 32-byte digest. s is always in the lower half
// of the group order; the recovery id is 0 or 1 in practice (2 and 3 only when
// r overflowed the order, which no real key meets).
struct Signature {
  Bytes32 r{};
  Bytes32 s{};
  std::uint8_t recovery_id = 0;

  // r ‖ s ‖ v with v = v_base + recovery id; callers choose 27 (the usual
  // form) or 0, or rewrite v themselves.
  std::array<std::uint8_t, 65> to_bytes(std::uint8_t v_base = 27) const;

  // Reads r ‖ s ‖ v; v may be 0, 1 (the raw recovery id) or 27, 28.
  static Signature from_bytes(ByteView rsv);

  friend bool operator==(const Signature&, const Signature&) = default;
};

// A private key. Its bytes never leave the object except into signatures,
// and no error text repeats them. Memory is wiped on destruction.
class PrivateKey {
 public:
  // 64 hexadecimal digits with or without "0x"/"0X"; an odd number of digits
  // reads as if a "0" stood in front. Throws std::invalid_argument for text
  // that is not hexadecimal, for another length than 32 bytes ("The private
  // key must be exactly 32 bytes long, instead of N bytes.") and for a value
  // of zero or not below the group order.
  static PrivateKey from_hex(std::string_view text);
  // 32 big-endian bytes, with the same checks.
  static PrivateKey from_bytes(ByteView bytes);

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  const PublicKey& public_key() const { return public_key_; }
  const Address& address() const { return address_; }

  // Signs the digest as it is (no prefix, no further hashing), with the
  // RFC 6979 deterministic nonce: the same key and digest always give the
  // same signature.
  Signature sign(const Hash32& digest) const;

 private:
  PrivateKey() = default;
  Bytes32 secret_{};
  PublicKey public_key_{};
  Address address_{};
};

// The public key whose signature of `digest` this is; throws
// std::invalid_argument when the signature is malformed or recovers nothing.
PublicKey recover_public_key(const Hash32& digest, const Signature& signature);
// The address of that key.
Address recover_address(const Hash32& digest, const Signature& signature);

// The group order n, big-endian.
const Bytes32& secp256k1_order();

}  // namespace quillmoor::platform::eth
