/*
 * Checks the Signer against fixed vectors and against properties that hold for any digest. The
 * vectors pin the address and one signature, whichever accepted form the key or digest takes. The
 * property tests sign a series of hashed texts and recover the address from each signature, which
 * needs no stored results. The last tests cover refusals, including what the error text may
 * reveal.
 */
#include "clob_client/signer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/keccak.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/eth/uint256.hpp"

namespace quillmoor::clob_client {
namespace {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

constexpr char kKey[] = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Computed independently from kKey.
constexpr char kAddress[] = "0xFCAd0B19bB29D4674531d6f115237E16AfCE377c";
// keccak256("quillmoor signer test") and its signature under kKey, computed independently.
constexpr char kDigest[] = "0xfdb55ecf2a7e6c7dd14af3f0106b691ec8587b9a23ef4d3c4eaffcf3b7e4e736";
// Laid out as r, s and v; the final 1c is 28.
constexpr char kSignature[] =
    "04c0d01ce17d4828b322384caeb186236c691a29150f72e1bf8dea050ad018b1"
    "734ff429470ee258c935a3c345006bb05ea15c47f45e23a49aa81f08bfc37b63"
    "1c";

TEST(Signer, AddressAndSignatureMatchIndependentVectors) {
  Signer with_prefix(kKey, 137);
  Signer without_prefix(std::string(kKey + 2), 137);
  // Skips "0x" and the key's leading "0", so padding restores the same 32 bytes and the address
  // must not change.
  Signer odd_digits(std::string(kKey + 3), 80002);  // 63 digits read as if a "0" stood in front
  EXPECT_EQ(with_prefix.address(), kAddress);
  EXPECT_EQ(without_prefix.address(), kAddress);
  EXPECT_EQ(odd_digits.address(), kAddress);
  EXPECT_EQ(with_prefix.private_key(), kKey);
  // The text is kept as passed in, without adding the missing "0x".
  EXPECT_EQ(without_prefix.private_key(), kKey + 2);
  EXPECT_EQ(with_prefix.get_chain_id(), 137);
  EXPECT_EQ(odd_digits.get_chain_id(), 80002);

  EXPECT_EQ(with_prefix.sign(kDigest), kSignature);
  EXPECT_EQ(without_prefix.sign(kDigest), kSignature);
  // The digest as 64 digits, with "0x" and as 32 bytes gives one signature.
  EXPECT_EQ(with_prefix.sign(std::string_view(kDigest + 2)), kSignature);
  const auto bytes = crypto::hex_decode_fixed<32>(kDigest);
  EXPECT_EQ(with_prefix.sign(crypto::ByteView(bytes)), kSignature);
}

// Lowers the address and rebuilds the checksum from it, so the capitals must follow from the
// address digits alone. The final inequality makes sure that there are capitals to check.
TEST(Signer, AddressIsInChecksumForm) {
  Signer s(kKey, 137);
  std::string lower = s.address();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(eth::to_checksum_address(std::string_view(lower)), s.address());
  EXPECT_NE(lower, s.address());
}

TEST(Signer, SignaturesAreDeterministicLowSAndRecoverable) {
  Signer s(kKey, 137);
  // The group order is odd, so the division rounds down, and this is the largest s that counts as
  // low.
  const eth::Uint256 half_order = eth::uint256_from_bytes(eth::secp256k1_order()) / 2;
  // Several digests are needed because a single signature could have a low s by chance.
  for (int i = 0; i < 32; ++i) {
    const eth::Hash32 digest = eth::keccak256("digest " + std::to_string(i));
    const std::string sig = s.sign(crypto::ByteView(digest));
    ASSERT_EQ(sig.size(), 130u);
    // Signing again must repeat the text exactly, which a random nonce would not do.
    EXPECT_EQ(sig, s.sign(crypto::ByteView(digest)));
    const std::string v = sig.substr(128);
    EXPECT_TRUE(v == "1b" || v == "1c") << v;
    const crypto::Bytes rsv = crypto::hex_decode(sig);
    // Bytes 32 to 63 are s; r stands before it and v is the single byte after.
    EXPECT_LE(eth::uint256_from_bytes(crypto::ByteView(rsv).subspan(32, 32)), half_order);
    // Recovery succeeds only if v selects the right curve point, so this checks v as well as r and
    // s.
    const eth::Address recovered = eth::recover_address(digest, eth::Signature::from_bytes(rsv));
    EXPECT_EQ(eth::to_checksum_address(recovered), s.address());
  }
}

TEST(Signer, RefusesBadDigests) {
  Signer s(kKey, 137);
  // One byte either side of the required 32.
  const crypto::Bytes short_digest(31, 1), long_digest(33, 1);
  for (const auto* bytes : {&short_digest, &long_digest}) {
    try {
      s.sign(crypto::ByteView(*bytes));
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "The message hash must be exactly 32-bytes");
    }
  }
  // 62 digits decode cleanly to 31 bytes, so the length check refuses them; the next text has the
  // right length but ends in a character that is not hexadecimal.
  EXPECT_THROW(s.sign(std::string(62, 'a')), std::invalid_argument);
  EXPECT_THROW(s.sign("0x" + std::string(63, 'a') + "z"), std::invalid_argument);
}

TEST(Signer, RefusesBadKeysWithoutRepeatingThem) {
  // A missing key or chain id is reported as std::logic_error, unlike the malformed keys below,
  // which give its subclass std::invalid_argument.
  EXPECT_THROW(Signer(kKey, std::nullopt), std::logic_error);
  EXPECT_THROW(Signer(std::nullopt, 137), std::logic_error);

  // Only the last character is wrong, so nearly a whole key could leak through the message; the
  // search below looks for its opening digits.
  const std::string not_hex = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg";
  try {
    Signer bad(not_hex, 137);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("0123456789abcdef"), std::string::npos) << e.what();
  }
  try {
    // 62 digits make 31 bytes, the count that the message must name.
    Signer bad("0x" + std::string(62, '1'), 137);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The private key must be exactly 32 bytes long, instead of 31 bytes.");
  }
  // Zero and the group order itself are no private keys.
  EXPECT_THROW(Signer(std::string(64, '0'), 137), std::invalid_argument);
  // Valid keys run from 1 to the order minus 1, so this is the smallest value that is too large.
  EXPECT_THROW(Signer(crypto::hex_encode(eth::secp256k1_order()), 137), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::clob_client
