#pragma once
// Level-1 attestation: the wallet key signs a fixed message, the time and a
// nonce as EIP-712 typed data under the service's domain
// EIP712Domain(string name,string version,uint256 chainId).
#include <cstdint>
#include <string>

#include "clob_client/signer.hpp"
#include "platform/eth/eip712.hpp"

namespace quillmoor::clob_client::signing {

inline constexpr char CLOB_DOMAIN_NAME[] = "ClobAuthDomain";
inline constexpr char CLOB_VERSION[] = "1";
inline constexpr char MSG_TO_SIGN[] = "This message attests that I control the given wallet";

// The domain: name, version and chain id, no verifying contract, no salt.
// A negative chain id throws std::invalid_argument (no uint256).
platform::eth::Eip712Domain get_clob_auth_domain(std::int64_t chain_id);

// The EIP-712 digest of ClobAuth{signer.address(), decimal text of
// `timestamp`, nonce, MSG_TO_SIGN} on the signer's chain.
platform::eth::Hash32 clob_auth_digest(const Signer& signer, std::int64_t timestamp, std::int64_t nonce);

// The signature of that digest: "0x" and 130 lower-case hexadecimal digits.
// A negative nonce throws std::invalid_argument (no uint256).
std::string sign_clob_auth_message(const Signer& signer, std::int64_t timestamp, std::int64_t nonce);

}  // namespace quillmoor::clob_client::signing
