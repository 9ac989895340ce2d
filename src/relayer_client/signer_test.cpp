// Signature vectors computed independently with a well-known Ethereum library
// for the key below.
#include "relayer_client/signer.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/eip191.hpp"
#include "platform/eth/secp256k1.hpp"
#include "relayer_client/testing/test_wallet.hpp"
#include "relayer_client/utils/utils.hpp"

namespace quillmoor::relayer_client {
namespace {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

using testing::KEY;
constexpr const char* ADDRESS = testing::OWNER;
constexpr const char* HASH = "0x327221c2d282000499270312f0c4d08e712c7a0b3776db14dbe4ddf73cc1d41a";
// The last byte, 1c, is v = 28; the personal vector below ends the same way.
constexpr const char* PLAIN_SIG =
    "0xcea03a62fc2e0f9387e74a553efa54c853c57853fb6eef06029b34ec2101539d578739e1427118c1b8c74460ea0b645b23b47fc472f2d4d6"
    "d391efe3178985cd1c";
constexpr const char* PERSONAL_SIG =
    "0xb9c3bbfdc583a78e40500940037cdaf8bac10653044a9837b189909210fc526511e05571422c745d14450617dfce7a13f56ed626338f5c"
    "54323705480212a1de1c";

TEST(RelayerSigner, ConstructionNeedsKeyAndChain) {
  // The first pair spells out its type so that the second can be a plain braced list.
  for (auto [key, chain] : {std::pair<std::optional<std::string>, std::optional<std::int64_t>>{std::nullopt, 137},
                            {std::string(KEY), std::nullopt}}) {
    try {
      Signer s(key, chain);
      // FAIL returns from the test body, so an accepted first pair ends the test before the second
      // is tried.
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid private key or chain_id");
    }
  }
  EXPECT_EQ(Signer(std::string(KEY), 0).get_chain_id(), 0);
  // Both keys are present, so require_key lets them through and the throw comes from loading the
  // key; the platform's error must therefore derive from std::invalid_argument.
  EXPECT_THROW(Signer(std::string(""), 137), std::invalid_argument);
  EXPECT_THROW(Signer(std::string("0x1234"), 137), std::invalid_argument);
}

TEST(RelayerSigner, AddressAndBothSignaturesMatchIndependentVectors) {
  const Signer signer(std::string(KEY), 137);
  EXPECT_EQ(signer.address(), ADDRESS);
  EXPECT_EQ(signer.get_chain_id(), 137);
  // Fixed text can be compared because signing is deterministic; a random nonce would change the
  // signature on each call.
  EXPECT_EQ(signer.sign(HASH), PLAIN_SIG);
  EXPECT_EQ(signer.sign_eip712_struct_hash(HASH), PERSONAL_SIG);
}

TEST(RelayerSigner, HashFormsGiveTheSameSignature) {
  const Signer signer(std::string(KEY), 137);
  const std::string bare = std::string(HASH).substr(2);
  const crypto::Bytes raw = crypto::hex_decode(HASH);
  EXPECT_EQ(signer.sign(bare), PLAIN_SIG);
  EXPECT_EQ(signer.sign(crypto::ByteView(raw)), PLAIN_SIG);
  EXPECT_EQ(signer.sign("0X" + bare), PLAIN_SIG);
  EXPECT_EQ(signer.sign_eip712_struct_hash(bare), PERSONAL_SIG);
  EXPECT_EQ(signer.sign_eip712_struct_hash(crypto::ByteView(raw)), PERSONAL_SIG);
  EXPECT_EQ(signer.sign(HASH), signer.sign(HASH));  // deterministic
}

TEST(RelayerSigner, PersonalSignatureRecoversToTheAddress) {
  const Signer signer(std::string(KEY), 137);
  // Another hash than the vector's, so the check does not lean on it.
  const std::string hash = "0x00000000000000000000000000000000000000000000000000000000000000ff";
  const std::string sig = signer.sign_eip712_struct_hash(hash);
  // 65 bytes make 130 digits, and "0x" adds 2.
  ASSERT_EQ(sig.size(), 132u);
  // The search starts at index 2 because the "x" of the prefix is no hex digit; upper-case digits
  // would fail it too.
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  const crypto::Bytes bytes = crypto::hex_decode(sig);
  EXPECT_TRUE(bytes[64] == 27 || bytes[64] == 28);
  // Recovery needs the digest that was really signed, so the prefix is applied here as well; with
  // the bare hash another address would come out.
  const eth::Hash32 prefixed = eth::personal_message_hash(crypto::hex_decode(hash));
  EXPECT_EQ(eth::to_checksum_address(eth::recover_address(prefixed, eth::Signature::from_bytes(bytes))), ADDRESS);
}

TEST(RelayerSigner, PlainSigningNeedsExactly32Bytes) {
  const Signer signer(std::string(KEY), 137);
  // This decodes to 2 bytes and the next line's text to 33, on either side of the one accepted
  // size.
  EXPECT_THROW(signer.sign("0x1234"), std::invalid_argument);
  EXPECT_THROW(signer.sign(std::string(HASH) + "00"), std::invalid_argument);
  EXPECT_THROW(signer.sign_eip712_struct_hash("0xzz"), std::invalid_argument);
  // The personal form signs whatever bytes it gets, with their count.
  EXPECT_EQ(signer.sign_eip712_struct_hash("0x1234").size(), 132u);
}

TEST(RelayerSigner, PrependZx) {
  // Text of two characters or fewer comes back unchanged, and the prefix test is case-sensitive,
  // so "0X12" gains a second prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "0xabc"}, {"0xabc", "0xabc"}, {"0X12", "0x0X12"}, {"", ""}, {"ab", "ab"}, {"0x", "0x"}, {"a", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utils::prepend_zx(in), out) << in;
}

}  // namespace
}  // namespace quillmoor::relayer_client
