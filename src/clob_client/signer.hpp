#pragma once
// The wallet key of one order-book client: its EIP-55 address, its chain id
// and signatures of finished 32-byte digests. Immutable after construction,
// so one Signer may serve several threads at once.
//
// The relayer client has a Signer of its own with another signature form; the
// two live in different namespaces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.hpp"
#include "platform/eth/secp256k1.hpp"

namespace quillmoor::clob_client {

class Signer {
 public:
  // `private_key`: 64 hexadecimal digits with or without "0x" (kept as given);
  // `chain_id`: 137 (Polygon) or 80002 (Amoy) in practice, not checked here.
  // A missing key or chain id throws std::logic_error. A key that is not
  // hexadecimal, not 32 bytes ("The private key must be exactly 32 bytes
  // long, instead of N bytes.") or not a valid secp256k1 key throws
  // std::invalid_argument; no error text repeats the key.
  Signer(std::optional<std::string> private_key, std::optional<std::int64_t> chain_id);

  // The key text exactly as given (the exchange order builders read it).
  const std::string& private_key() const { return private_key_; }
  // The wallet address in EIP-55 checksum form.
  const std::string& address() const { return address_; }
  std::int64_t get_chain_id() const { return chain_id_; }

  // Signs the digest as it is (no prefix, no further hashing), with the
  // deterministic RFC 6979 nonce and s in the lower half of the group order.
  // Returns 130 lower-case hexadecimal digits without "0x": r, s, v with v
  // 27 or 28. The digest is 32 bytes, or hexadecimal text of them with or
  // without "0x"; anything else throws std::invalid_argument ("The message
  // hash must be exactly 32-bytes" for a wrong length).
  std::string sign(platform::crypto::ByteView message_hash) const;
  std::string sign(std::string_view message_hash) const;
  std::string sign(const char* message_hash) const { return sign(std::string_view(message_hash)); }

 private:
  std::string private_key_;
  platform::eth::PrivateKey account_;
  std::string address_;
  std::int64_t chain_id_;
};

}  // namespace quillmoor::clob_client
