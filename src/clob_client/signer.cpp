/*
 * Turns a private key into an address once, at construction, and then signs finished digests with
 * it. Hexadecimal digests are decoded first and handed to the byte overload, which holds the only
 * length check.
 */
#include "clob_client/signer.hpp"

#include <stdexcept>

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"

namespace quillmoor::clob_client {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

namespace {

const std::string& require_key(const std::optional<std::string>& private_key,
                               const std::optional<std::int64_t>& chain_id) {
  // A signer without key or chain is a programming error of the caller.
  if (!private_key || !chain_id) throw std::logic_error("");
  return *private_key;
}

}  // namespace

// The initialisers depend on member order: the key text feeds the account, which feeds the
// address. require_key runs first, so chain_id is known to be set when it is dereferenced.
Signer::Signer(std::optional<std::string> private_key, std::optional<std::int64_t> chain_id)
    : private_key_(require_key(private_key, chain_id)),
      account_(eth::PrivateKey::from_hex(private_key_)),
      address_(eth::to_checksum_address(account_.address())),
      chain_id_(*chain_id) {}

std::string Signer::sign(crypto::ByteView message_hash) const {
  if (message_hash.size() != 32) throw std::invalid_argument("The message hash must be exactly 32-bytes");
  crypto::Hash32 digest{};
  std::copy(message_hash.begin(), message_hash.end(), digest.begin());
  // 65 bytes: r and s of 32 each, then v counted from 27.
  const auto rsv = account_.sign(digest).to_bytes(27);
  return crypto::hex_encode(rsv);
}

std::string Signer::sign(std::string_view message_hash) const {
  const crypto::Bytes digest = crypto::hex_decode(message_hash, /*pad_odd=*/true);
  return sign(crypto::ByteView(digest));
}

}  // namespace quillmoor::clob_client
