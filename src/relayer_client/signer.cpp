/*
 * Signs 32-byte hashes and message bytes with a wallet key and returns the signature as prefixed
 * hex text. The text overloads decode their input and hand it to the byte overloads, which differ
 * in the digest they pass to the key: the bytes themselves, or the personal-message hash of them.
 */
#include "relayer_client/signer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/eip191.hpp"
#include "relayer_client/utils/utils.hpp"
#include "platform/error.hpp"

namespace quillmoor::relayer_client {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

namespace {

// Called from the constructor's initialiser list: account_ is declared before chain_id_, so both
// optionals are tested before *chain_id is read. The returned reference points into the caller's
// optional.
const std::string& require_key(const std::optional<std::string>& private_key, std::optional<std::int64_t> chain_id) {
  if (!private_key || !chain_id) throw std::invalid_argument("invalid private key or chain_id");
  return *private_key;
}

std::string signature_text(const eth::Signature& sig) {
  return utils::prepend_zx(crypto::hex_encode(sig.to_bytes(27)));
}

}  // namespace

Signer::Signer(const std::optional<std::string>& private_key, std::optional<std::int64_t> chain_id)
    : account_(eth::PrivateKey::from_hex(require_key(private_key, chain_id))), chain_id_(*chain_id) {}

std::string Signer::address() const { return eth::to_checksum_address(account_.address()); }

std::string Signer::sign(std::string_view message_hash) const {
  return sign(crypto::ByteView(crypto::hex_decode(message_hash, /*pad_odd=*/true)));
}

std::string Signer::sign(crypto::ByteView message_hash) const {
  // The size test must precede the copy, which would write past digest for longer input.
  if (message_hash.size() != 32)
    throw platform::ValueError(
        fmt::format("the hash to sign must be exactly 32 bytes long, got {}", message_hash.size()));
  eth::Hash32 digest{};
  std::copy(message_hash.begin(), message_hash.end(), digest.begin());
  return signature_text(account_.sign(digest));
}

std::string Signer::sign_eip712_struct_hash(std::string_view message_hash) const {
  return sign_eip712_struct_hash(crypto::ByteView(crypto::hex_decode(message_hash, /*pad_odd=*/true)));
}

std::string Signer::sign_eip712_struct_hash(crypto::ByteView message_hash) const {
  return signature_text(account_.sign(eth::personal_message_hash(message_hash)));
}

}  // namespace quillmoor::relayer_client
