/*
 * Builds the signed request for creating an owner's Safe through the factory. The payment terms
 * and the factory's domain are hashed into a digest, the signer signs it, and the request carries
 * the same terms beside the signature. The Safe's address comes from derive and is not part of the
 * signed message.
 */
#include "relayer_client/builder/create.hpp"

#include <stdexcept>

#include "platform/eth/address.hpp"
#include "platform/eth/uint256.hpp"
#include "relayer_client/builder/derive.hpp"
#include "relayer_client/constants/constants.hpp"
#include "relayer_client/model/create_proxy.hpp"

namespace quillmoor::relayer_client::builder {

namespace eth = platform::eth;

std::string create_safe_create_struct_hash(std::string_view safe_factory, std::int64_t chain_id,
                                           std::string_view payment_token, std::string_view payment,
                                           std::string_view payment_receiver) {
  model::CreateProxy message;
  message.paymentToken = std::string(payment_token);
  // Parsed before the chain id is checked, so a bad amount is reported first when both are wrong.
  message.payment = eth::parse_uint256(payment, eth::IntText::decimal);
  message.paymentReceiver = std::string(payment_receiver);

  eth::Eip712Domain domain;
  domain.name = std::string(constants::SAFE_FACTORY_NAME);
  // Must come before the conversion to the unsigned 256-bit type, where a negative id has no
  // place.
  if (chain_id < 0) throw std::invalid_argument("chain id must not be negative");
  domain.chain_id = eth::Uint256(chain_id);
  domain.verifying_contract = eth::parse_address_any_case(safe_factory);
  return message.generate_struct_hash(domain);
}

std::string create_safe_create_signature(const Signer& signer, std::string_view safe_factory, std::int64_t chain_id,
                                         std::string_view payment_token, std::string_view payment,
                                         std::string_view payment_receiver) {
  // Calls sign, not the sign_eip712_struct_hash that Safe transactions go through.
  return signer.sign(create_safe_create_struct_hash(safe_factory, chain_id, payment_token, payment, payment_receiver));
}

TransactionRequest build_safe_create_transaction_request(const Signer& signer, const SafeCreateTransactionArgs& args,
                                                         const ContractConfig& config) {
  // One factory serves the derivation, the signing domain and the target; if they differed, the
  // request would name a Safe that the signed contract does not make.
  const std::string& factory = config.safe_factory;
  std::string safe = derive(args.from_address, factory);
  std::string signature = create_safe_create_signature(signer, factory, args.chain_id, args.payment_token, args.payment,
                                                       args.payment_receiver);
  SignatureParams params;
  // These must equal the values that were signed, since the digest can only be rebuilt from the
  // same token, amount and receiver.
  params.payment_token = args.payment_token;
  params.payment = args.payment;
  params.payment_receiver = args.payment_receiver;

  TransactionRequest request;
  request.type = std::string(value_of(TransactionType::SAFE_CREATE));
  request.from_address = args.from_address;
  request.to = factory;
  request.proxy = std::move(safe);
  request.data = "0x";
  request.signature = std::move(signature);
  request.signature_params = std::move(params);
  return request;
}

}  // namespace quillmoor::relayer_client::builder
