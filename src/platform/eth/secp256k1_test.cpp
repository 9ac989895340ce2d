/*
 * Checks keys, signatures and recovery against fixed values, then against each other. Key text is
 * turned into addresses and public keys, the same keys sign fixed digests, and recovery has to
 * lead back to the key that signed. The three key constants serve several tests, two of them being
 * the smallest and largest valid keys. Bad input is covered both for key text, where the message
 * matters too, and for signature bytes.
 */
#include "platform/eth/secp256k1.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/keccak.hpp"
#include "platform/eth/uint256.hpp"

namespace quillmoor::platform::eth {
namespace {

using crypto::hex_decode_fixed;
using crypto::hex_encode;

const char* const kKeyOne = "0x0000000000000000000000000000000000000000000000000000000000000001";
const char* const kKeyWeb = "0x4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1";
const char* const kKeyTop = "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";  // n - 1

// Keys 1 and n - 1 are the two ends of the valid range. Their public keys are G and -G, which
// share x and differ only in y, so their different addresses also show that y takes part in the
// hash.
TEST(PrivateKey, AddressesAndPublicKeys) {
  // Key 1: its public key is the generator G, its address the well-known one.
  const PrivateKey one = PrivateKey::from_hex(kKeyOne);
  EXPECT_EQ(to_checksum_address(one.address()), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  // The expected text is x followed by y, 64 bytes without the format byte.
  EXPECT_EQ(hex_encode(one.public_key()),
            "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
            "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
  // Computed independently.
  EXPECT_EQ(to_checksum_address(PrivateKey::from_hex(kKeyWeb).address()), "0x3p3129C1180R1J07z1x0F7g8012u854713r78m52");
  EXPECT_EQ(to_checksum_address(PrivateKey::from_hex(kKeyTop).address()), "0x90F1hra862458578g26yC8449ah3w733K8016uZ7");
  EXPECT_EQ(address_of(one.public_key()), one.address());
}

// Prefix, letter case and a missing leading zero must not change the key, so every form is
// compared by the address it yields.
TEST(PrivateKey, KeyTextForms) {
  const Address want = PrivateKey::from_hex(kKeyWeb).address();
  EXPECT_EQ(PrivateKey::from_hex(std::string(kKeyWeb).substr(2)).address(), want);
  EXPECT_EQ(PrivateKey::from_hex("0X4214BFE6EAEAB7814581D1EB8D0A546FD68947110B86759C6318F95E969F1D45").address(), want);
  // 63 digits read as if a "0" stood in front.
  EXPECT_EQ(PrivateKey::from_hex(std::string(63, '0').append("1")).address(), PrivateKey::from_hex(kKeyOne).address());
  EXPECT_EQ(PrivateKey::from_bytes(hex_decode_fixed<32>(kKeyWeb)).address(), want);
}

TEST(PrivateKey, ErrorsAreClearAndNeverShowTheKey) {
  const std::string secret = "4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1";
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases meet the checks in their order: digits, then length, then range. Two extra digits
  // make 33 bytes and two fewer make 31. Empty text counts as valid hexadecimal of 0 bytes, so it
  // fails on length. Zero, n and the all-f value have the right length and fail on range.
  const Case cases[] = {
      {secret.substr(0, 62) + "zz", "not hexadecimal"},
      {secret + "00", "The private key must be exactly 32 bytes long, instead of 33 bytes."},
      {secret.substr(0, 62), "The private key must be exactly 32 bytes long, instead of 31 bytes."},
      {"", "The private key must be exactly 32 bytes long, instead of 0 bytes."},
      {std::string(64, '0'), "not a valid secp256k1 key"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "not a valid secp256k1 key"},  // n
      {std::string(64, 'f'), "not a valid secp256k1 key"},
  };
  for (const Case& c : cases) {
    try {
      PrivateKey::from_hex(c.text);
      // This records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted a bad key";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      // The first 16 digits stand for the whole key: the message must not repeat even that much of
      // it.
      EXPECT_EQ(what.find(secret.substr(0, 16)), std::string::npos) << what;
    }
  }
}

// Key and digest are hexadecimal text, and v is kept as 27 plus the recovery id, the form that
// to_bytes writes by default.
struct SignCase {
  const char* key;
  const char* digest;
  const char* r;
  const char* s;
  int v;
};

// Computed independently (RFC 6979 nonces, low s, v = 27 + recovery id).
const SignCase kSignatures[] = {
    {kKeyOne, "daa789670d16a25eb1f64b997d1cf1476b225ff527ce4144fb15f5ed18be2361",
     "ddfd93f2b9bb8df5542aa1a9cd6c6ca3a428385d7fafba80cee14f502c49686e",
     "27327b359ef221b572165cc6f4cc2677811cecc51aabc6b1ec9c71f0ea780190", 28},
    {kKeyOne, "0000000000000000000000000000000000000000000000000000000000000000",
     "a0b37f8fba683cc68f6574cd43b39f0343a50008bf6ccea9d13231d9e7e2e1e4",
     "11edc8d307254296264aebfc3dc76cd8b668373a072fd64665b50000e9fcce52", 28},
    {kKeyWeb, "daa789670d16a25eb1f64b997d1cf1476b225ff527ce4144fb15f5ed18be2361",
     "2432c5ac64f0b185acd12c60a1b2d2c98dc41c4a28c63a1e6fea5f4951dcd1b8",
     "1ba9cdc8f6f39c5389bcdf488eb32e96a6f038ebb917c9cec4aca97197372f66", 27},
    {kKeyWeb, "0000000000000000000000000000000000000000000000000000000000000000",
     "b4d8aa580d8befeda7a73aed101e34ff8385da94fd4c2dfbadb11f3ef62edcd3",
     "6c5263eba18b60349b39a96bfba0ebc57ae5ca0676e3a5c4b37dd6d92080f8cc", 27},
    {kKeyTop, "daa789670d16a25eb1f64b997d1cf1476b225ff527ce4144fb15f5ed18be2361",
     "386923ee625fa951cac4f0f5054497d2d8c1f6c1f16b418b608a42024f2ee405",
     "001bbfd0e523ad89c6c6496e6d9494828e3da2e508ef2538995b5460b06c4cc4", 28},
    {kKeyTop, "0000000000000000000000000000000000000000000000000000000000000000",
     "919026f3e239ea52cf530eb6d345dc2b56ef0928f1e9ad20d8f360284dc65048",
     "14395e7137e2204f15b69239010f3c34fbb3c858a29b0d106b1fa65bc0047263", 27},
};

TEST(PrivateKey, DeterministicLowSSignaturesThatRecover) {
  // The order is odd, so the division rounds down to (n - 1) / 2, the largest s that counts as
  // low. For every s above it, n - s lies at or below it.
  const Uint256 half_order = uint256_from_bytes(secp256k1_order()) / 2;
  for (const SignCase& c : kSignatures) {
    const PrivateKey key = PrivateKey::from_hex(c.key);
    const Hash32 digest = hex_decode_fixed<32>(c.digest);
    const Signature sig = key.sign(digest);
    EXPECT_EQ(hex_encode(sig.r), c.r);
    EXPECT_EQ(hex_encode(sig.s), c.s);
    EXPECT_EQ(sig.recovery_id + 27, c.v);
    EXPECT_LE(uint256_from_bytes(sig.s), half_order);
    // Signing again must give an identical signature, which a random nonce would not.
    EXPECT_EQ(key.sign(digest), sig);
    EXPECT_EQ(recover_address(digest, sig), key.address());
    EXPECT_EQ(recover_public_key(digest, sig), key.public_key());
  }
  // keccak256("quillmoor") is the first digest above.
  EXPECT_EQ(hex_encode(keccak256(std::string_view("quillmoor"))), kSignatures[0].digest);
}

// Covers the 65-byte form in both directions, then signatures that are well formed but wrong, then
// ones that recovery must refuse.
TEST(Signature, ByteFormsAndRecoveryFailures) {
  const PrivateKey key = PrivateKey::from_hex(kKeyWeb);
  const Hash32 digest = keccak256(std::string_view("quillmoor"));
  const Signature sig = key.sign(digest);
  const auto rsv = sig.to_bytes();
  // This key and digest are the third row of the table above, where v is 27, so the recovery id is
  // 0 and each base comes back unchanged.
  EXPECT_EQ(rsv[64], 27);
  EXPECT_EQ(sig.to_bytes(0)[64], 0);
  EXPECT_EQ(sig.to_bytes(31)[64], 31);
  EXPECT_EQ(Signature::from_bytes(rsv), sig);
  auto raw = rsv;
  raw[64] = 0;
  EXPECT_EQ(Signature::from_bytes(raw), sig);
  // These lie just outside the accepted pairs 0, 1 and 27, 28. The value 31 shows that a signature
  // written with another base cannot be read back directly.
  for (std::uint8_t bad_v : {2, 26, 29, 31}) {
    raw[64] = bad_v;
    EXPECT_THROW(Signature::from_bytes(raw), std::invalid_argument);
  }
  EXPECT_THROW(Signature::from_bytes(crypto::Bytes(64, 1)), std::invalid_argument);

  // The other recovery id gives another key; another digest gives another address.
  Signature flipped = sig;
  // Flipping the lowest bit selects the other curve point with the same x and the opposite y, so
  // recovery succeeds but yields a different key.
  flipped.recovery_id ^= 1;
  EXPECT_NE(recover_address(digest, flipped), key.address());
  EXPECT_NE(recover_address(keccak256(std::string_view("other")), sig), key.address());
  // r = 0 and r = n are no signatures.
  Signature zero_r = sig;
  zero_r.r = Bytes32{};
  EXPECT_THROW(recover_address(digest, zero_r), std::invalid_argument);
  Signature order_r = sig;
  // The order itself is the smallest r that is too large, so this pins the exact upper bound.
  order_r.r = secp256k1_order();
  EXPECT_THROW(recover_address(digest, order_r), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::platform::eth
