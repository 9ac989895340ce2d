#pragma once
// The signed "SAFE" request of one or more calls of the owner's Safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/bytes.hpp"
#include "relayer_client/config.hpp"
#include "relayer_client/models.hpp"
#include "relayer_client/signer.hpp"

namespace quillmoor::relayer_client::builder {

// One call passes unchanged; any other count (none included) becomes one
// MultiSend delegate call.
SafeTransaction aggregate_transaction(const std::vector<SafeTransaction>& txns, std::string_view safe_multisend);

// The EIP-712 digest of SafeTx under the domain {chainId, verifyingContract:
// safe}, "0x" and 64 lower-case hex digits. value, the three gas values and
// the nonce are decimal integer text (std::invalid_argument otherwise).
std::string create_struct_hash(std::int64_t chain_id, std::string_view safe, std::string_view to,
                               std::string_view value, std::string_view data, OperationType operation,
                               std::string_view safe_tx_gas, std::string_view base_gas, std::string_view gas_price,
                               std::string_view gas_token, std::string_view refund_receiver, std::string_view nonce);

// The signer's EIP-191 signature of the digest, v 27 or 28.
std::string create_safe_signature(const Signer& signer, std::string_view struct_hash);

// r, s and v of a 65-byte signature, v raised to 31 or 32 (from 0/1 or
// 27/28). Throws std::invalid_argument "Invalid signature length: expected
// 65 bytes, got N" or "Invalid signature 'v' (expected 0,1,27,28)".
SplitSig split_signature(std::string_view sig_hex);
SplitSig split_signature(platform::crypto::ByteView sig);

// r (uint256) ‖ s (uint256) ‖ v (uint8), packed, as "0x" and lower-case hex.
std::string split_and_pack_sig(std::string_view sig_hex);

// The "SAFE" request for args: the (aggregated) call, the derived Safe, the
// nonce as given, the packed Safe signature, fixed zero gas parameters and
// the metadata ("" when none is given).
TransactionRequest build_safe_transaction_request(const Signer& signer, const SafeTransactionArgs& args,
                                                  const ContractConfig& config,
                                                  const std::optional<std::string>& metadata = std::nullopt);

// The nonce as decimal text: a text as it is, a JSON integer by its digits.
// Anything else throws std::invalid_argument.
std::string nonce_text(const Json& nonce);

}  // namespace quillmoor::relayer_client::builder
