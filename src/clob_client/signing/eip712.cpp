/*
 * Builds the attestation in stages: the domain from the chain id, the digest from the domain
 * separator and the ClobAuth struct hash, then the signer's signature over that digest.
 */
#include "clob_client/signing/eip712.hpp"

#include <stdexcept>

#include "clob_client/signing/model.hpp"

namespace quillmoor::clob_client::signing {

namespace eth = platform::eth;

eth::Eip712Domain get_clob_auth_domain(std::int64_t chain_id) {
  // Checked before the conversion, because Uint256 is unsigned; zero passes.
  if (chain_id < 0) throw std::invalid_argument("chain id must not be negative");
  eth::Eip712Domain domain;
  domain.name = CLOB_DOMAIN_NAME;
  domain.version = CLOB_VERSION;
  domain.chain_id = eth::Uint256(chain_id);
  return domain;
}

eth::Hash32 clob_auth_digest(const Signer& signer, std::int64_t timestamp, std::int64_t nonce) {
  if (nonce < 0) throw std::invalid_argument("nonce must not be negative");
  // The timestamp is hashed as text, so "5" and "05" would give different digests.
  const ClobAuth auth{signer.address(), std::to_string(timestamp), eth::Uint256(nonce), MSG_TO_SIGN};
  const eth::Eip712Domain domain = get_clob_auth_domain(signer.get_chain_id());
  return eth::eip712_digest(eth::domain_separator(domain), auth.struct_hash());
}

std::string sign_clob_auth_message(const Signer& signer, std::int64_t timestamp, std::int64_t nonce) {
  const eth::Hash32 digest = clob_auth_digest(signer, timestamp, nonce);
  return "0x" + signer.sign(platform::crypto::ByteView(digest));
}

}  // namespace quillmoor::clob_client::signing
