#pragma once
// The signed request that has the relayer create the owner's Safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "relayer_client/config.hpp"
#include "relayer_client/models.hpp"
#include "relayer_client/signer.hpp"

namespace quillmoor::relayer_client::builder {

// The EIP-712 digest of CreateProxy(paymentToken, payment, paymentReceiver)
// under the domain {name: SAFE_FACTORY_NAME, chainId, verifyingContract:
// safe_factory}, as "0x" and 64 lower-case hex digits. `payment` must be
// decimal integer text (std::invalid_argument otherwise).
std::string create_safe_create_struct_hash(std::string_view safe_factory, std::int64_t chain_id,
                                           std::string_view payment_token, std::string_view payment,
                                           std::string_view payment_receiver);

// The signer's plain signature (no message prefix) of that digest.
std::string create_safe_create_signature(const Signer& signer, std::string_view safe_factory, std::int64_t chain_id,
                                         std::string_view payment_token, std::string_view payment,
                                         std::string_view payment_receiver);

// A "SAFE-CREATE" request: from args.from_address unchanged, to the factory,
// proxyWallet the derived Safe, data "0x", the creation signature, and
// signature parameters holding only the payment token, payment and receiver.
TransactionRequest build_safe_create_transaction_request(const Signer& signer, const SafeCreateTransactionArgs& args,
                                                         const ContractConfig& config);

}  // namespace quillmoor::relayer_client::builder
