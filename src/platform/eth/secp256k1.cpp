/*
 * Wraps libsecp256k1 for key checking, signing and public-key recovery, with one shared context
 * behind every library call. A key is checked once, when it is built from bytes, and its public
 * key and address are stored with it, so signing needs no further checks. Signatures travel as
 * separate r, s and recovery id and are packed into the library's 64-byte compact form only at its
 * boundary. Temporary buffers holding secret bytes are wiped on success and on failure.
 */
#include "platform/eth/secp256k1.hpp"

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <stdexcept>

#include <fmt/format.h>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/eth/address.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::eth {

namespace {

// One context for the process, randomised once against side channels. After
// creation it is only read, which libsecp256k1 allows from many threads.
const secp256k1_context* context() {
  // A function-local static is initialised by one thread while others wait. If the lambda throws,
  // the next call tries again.
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) throw std::runtime_error("secp256k1 context creation failed");
    crypto::Bytes seed = crypto::random_bytes(32);
    const int ok = secp256k1_context_randomize(c, seed.data());
    // The seed is wiped before the result is looked at, so the failing path clears it too.
    OPENSSL_cleanse(seed.data(), seed.size());
    if (ok != 1) throw std::runtime_error("secp256k1 context randomisation failed");
    return c;
  }();
  return ctx;
}

PublicKey serialize(const secp256k1_pubkey& pub) {
  std::array<std::uint8_t, 65> full{};
  std::size_t len = full.size();
  secp256k1_ec_pubkey_serialize(context(), full.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  PublicKey out{};
  // The uncompressed form is 65 bytes, a format byte followed by x and y. Skipping the first
  // leaves the 64 bytes of PublicKey.
  std::copy(full.begin() + 1, full.end(), out.begin());
  return out;
}

}  // namespace

const Bytes32& secp256k1_order() {
  static const Bytes32 n = crypto::hex_decode_fixed<32>(
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  return n;
}

std::array<std::uint8_t, 65> Signature::to_bytes(std::uint8_t v_base) const {
  std::array<std::uint8_t, 65> out{};
  std::copy(r.begin(), r.end(), out.begin());
  std::copy(s.begin(), s.end(), out.begin() + 32);
  // With the default base 27, recovery id 1 gives 28.
  out[64] = static_cast<std::uint8_t>(v_base + recovery_id);
  return out;
}

// Both spellings of v end up as the same recovery id, for example 1 and 28 both as 1, so
// signatures read from either form compare equal.
Signature Signature::from_bytes(ByteView rsv) {
  if (rsv.size() != 65) {
    throw platform::ValueError(fmt::format("a signature must be 65 bytes, not {}", rsv.size()));
  }
  const std::uint8_t v = rsv[64];
  Signature sig;
  if (v == 0 || v == 1) {
    sig.recovery_id = v;
  } else if (v == 27 || v == 28) {
    sig.recovery_id = static_cast<std::uint8_t>(v - 27);
  } else {
    throw platform::ValueError(fmt::format("signature v must be 0, 1, 27 or 28, not {}", v));
  }
  std::copy(rsv.begin(), rsv.begin() + 32, sig.r.begin());
  std::copy(rsv.begin() + 32, rsv.begin() + 64, sig.s.begin());
  return sig;
}

PrivateKey PrivateKey::from_hex(std::string_view text) {
  crypto::Bytes bytes;
  try {
    // Padding adds at most one digit: 63 digits become 32 bytes, but 62 stay 31 bytes and are
    // refused by from_bytes.
    bytes = crypto::hex_decode(text, /*pad_odd=*/true);
  } catch (const std::invalid_argument&) {
    // A fixed text replaces the decoder's own message, so nothing of the input can reach the
    // caller through it.
    throw std::invalid_argument("The private key is not hexadecimal text.");
  }
  try {
    PrivateKey k = from_bytes(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return k;
  } catch (...) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    throw;
  }
}

PrivateKey PrivateKey::from_bytes(ByteView bytes) {
  // The length must be checked before the copy below, which would otherwise write past the 32-byte
  // array.
  if (bytes.size() != 32) {
    throw platform::ValueError(fmt::format(
        "The private key must be exactly 32 bytes long, instead of {} bytes.", bytes.size()));
  }
  PrivateKey k;
  std::copy(bytes.begin(), bytes.end(), k.secret_.begin());
  if (secp256k1_ec_seckey_verify(context(), k.secret_.data()) != 1) {
    throw std::invalid_argument("The private key is not a valid secp256k1 key (zero or not below the group order).");
  }
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(context(), &pub, k.secret_.data()) != 1) {
    throw std::invalid_argument("The private key is not a valid secp256k1 key.");
  }
  k.public_key_ = serialize(pub);
  k.address_ = address_of(k.public_key_);
  return k;
}

// Unlike a plain memset before the object's end, OPENSSL_cleanse is not optimised away.
PrivateKey::~PrivateKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Signature PrivateKey::sign(const Hash32& digest) const {
  secp256k1_ecdsa_recoverable_signature raw;
  // A null nonce function is libsecp256k1's RFC 6979 (HMAC-SHA256) default.
  if (secp256k1_ecdsa_sign_recoverable(context(), &raw, digest.data(), secret_.data(), nullptr, nullptr) != 1) {
    throw std::runtime_error("secp256k1 signing failed");
  }
  std::array<std::uint8_t, 64> compact{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), compact.data(), &recid, &raw);
  Signature sig;
  std::copy(compact.begin(), compact.begin() + 32, sig.r.begin());
  std::copy(compact.begin() + 32, compact.end(), sig.s.begin());
  sig.recovery_id = static_cast<std::uint8_t>(recid);
  return sig;
}

PublicKey recover_public_key(const Hash32& digest, const Signature& signature) {
  // The library treats an id outside 0 to 3 as a misuse of its interface, which by default aborts
  // the process, so it is refused here first.
  if (signature.recovery_id > 3) throw std::invalid_argument("signature recovery id must be 0 to 3");
  std::array<std::uint8_t, 64> compact{};
  std::copy(signature.r.begin(), signature.r.end(), compact.begin());
  std::copy(signature.s.begin(), signature.s.end(), compact.begin() + 32);
  secp256k1_ecdsa_recoverable_signature raw;
  // Parsing refuses r or s at or above the group order. A zero passes this step and fails in the
  // recovery below.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &raw, compact.data(), signature.recovery_id) != 1) {
    throw std::invalid_argument("malformed signature (r or s not below the group order)");
  }
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(context(), &pub, &raw, digest.data()) != 1) {
    throw std::invalid_argument("no public key can be recovered from this signature");
  }
  return serialize(pub);
}

Address recover_address(const Hash32& digest, const Signature& signature) {
  return address_of(recover_public_key(digest, signature));
}

}  // namespace quillmoor::platform::eth
