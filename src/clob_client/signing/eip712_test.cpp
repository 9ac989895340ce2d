/*
 * Compares the domain, digest and signature code with fixed values computed elsewhere, so a change
 * to a type string, a constant or the hashing order shows up as a mismatch. The first test covers
 * the type text and the domain separator. The second walks a table over two chains, two timestamps
 * and two nonces, with one key throughout.
 */
#include "clob_client/signing/eip712.hpp"

#include <gtest/gtest.h>

#include "clob_client/signing/model.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/eth/eip712.hpp"
#include "platform/eth/keccak.hpp"

namespace quillmoor::clob_client::signing {
namespace {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

constexpr char kKey[] = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ClobAuthSigning, TypeAndDomain) {
  EXPECT_EQ(eth::encode_type(ClobAuth::types(), "ClobAuth"),
            "ClobAuth(address address,string timestamp,uint256 nonce,string message)");
  const eth::Eip712Domain domain = get_clob_auth_domain(137);
  // The string lists the domain fields that are set, so a verifying contract or salt added to the
  // domain would fail here before any hash is compared.
  EXPECT_EQ(eth::domain_type_string(domain), "EIP712Domain(string name,string version,uint256 chainId)");
  // Domain separator of ("ClobAuthDomain", "1", 137), computed independently.
  EXPECT_EQ(crypto::hex_encode(eth::domain_separator(domain), true),
            "0xcfc66be2a3b30464cb3b588324101f660c9a205fa76e8e5f83ee16a528e1c4cb");
  EXPECT_THROW(get_clob_auth_domain(-1), std::invalid_argument);
}

// Digests and signatures of ClobAuth for the key above, computed independently.
TEST(ClobAuthSigning, DigestsAndSignaturesMatchIndependentVectors) {
  struct Vector {
    std::int64_t chain, timestamp, nonce;
    const char* digest;
    const char* signature;
  };
  const Vector vectors[] = {
      {137, 1700000000, 0, "0x2c14687b157b4c2100224d1e042b411b195ceb9d2210d6baeeb5cbd16ca46416",
       "0x4efbe919fb1ff40b3fbbba00330f853bdb3725564b88f225045b22f00b2195376f413ddbaff3ecdd2f90b3ead077b488912bae76e94af"
       "366c95f19efa85bc26d1b"},
      {137, 1700000000, 5, "0x826860950ef513d26a1d80240cb9dcfea2c74a4f3e9060314161d26c892b6f40",
       "0x166e5118cfa8eb3171fcd7ffc4847de850f0b1cb808d67a0f810b23a6c25c00f4fdc314955d30a28b8f7cae0ba9235c2f167fde286526"
       "79a60e81470995d527f1c"},
      {137, 0, 0, "0x43e9a6a759fc1b892b69fe0cdf4eabcea08a5424b94b14de5f7ce3a67bca9111",
       "0x91986ec86e775416f86ef2720768657c7fdf20c03c14993c7e0420538f0be996633d8310f0a7e4e981e53a74f857bb08b69aac7c62c2a"
       "5cba9c6678b580b88841c"},
      {80002, 1700000000, 0, "0xe1000f275ebd498fa83880dd3b3c16e8151fe3ead2b3eca707e14cd2ec28a7a3",
       "0x39fd5656d6e32264250b69a4c58e59a37006776938e0328cbd897539d230d8f6049c4cdf8c5be88e20b7b631e087cf80683b01ad904ae"
       "80e8137208aa72fd3d51b"},
      {80002, 1700000000, 5, "0x799f52fc9963de14b8c7d429cbeec455011ab12b34bff10584ccebf04326a749",
       "0xbbd73320f2a1ce694d5b7eaecb306b503680a96216d37c4655eb63735439d6da34e4d54b4c695166f737e9e58d2e5079502ed27a6396c"
       "b4654023c468d0a1b961b"},
  };
  // The digest is compared before the signature, so a failure tells whether the hashing or the
  // signing went wrong.
  for (const auto& v : vectors) {
    Signer signer(kKey, v.chain);
    EXPECT_EQ(crypto::hex_encode(clob_auth_digest(signer, v.timestamp, v.nonce), true), v.digest) << v.chain;
    // An exact match needs deterministic signing; a random ECDSA nonce would give a different,
    // equally valid signature on each run.
    EXPECT_EQ(sign_clob_auth_message(signer, v.timestamp, v.nonce), v.signature) << v.chain << " " << v.nonce;
  }
  // clob_auth_digest() throws on the nonce, so no signature is attempted.
  EXPECT_THROW(sign_clob_auth_message(Signer(kKey, 137), 1, -1), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::clob_client::signing
