/*
 * Turns caller-supplied order fields into a signed version-1 exchange order. Data moves one way:
 * the input becomes an order held mostly as text, the order becomes an EIP-712 JSON document, and
 * that document is hashed and signed. The methods are const and leave the builder's state alone,
 * so two builds from equal input differ through the salt source.
 */
#include "clob_client/order_utils/exchange_order_builder_v1.hpp"

#include <stdexcept>

#include "clob_client/constants.hpp"
#include "clob_client/order_utils/internal.hpp"
#include "platform/crypto/hex.hpp"

namespace quillmoor::clob_client::order_utils {

namespace crypto = platform::crypto;
using platform::value::Json;

ExchangeOrderBuilderV1::ExchangeOrderBuilderV1(std::string contract_address, std::int64_t chain_id,
                                               std::shared_ptr<const Signer> signer, SaltSource generate_salt)
    : contract_address_(std::move(contract_address)),
      chain_id_(chain_id),
      signer_(std::move(signer)),
      generate_salt_(std::move(generate_salt)) {
  // Tests the member because the parameter has already been moved from. Later methods dereference
  // signer_ without a test of their own.
  if (!signer_) throw std::invalid_argument("an exchange order builder needs a signer");
}

// The document is made from the finished order before that order is moved into the result, so the
// signature covers the very salt that is returned. A second build_order call would draw another
// salt.
SignedOrderV1 ExchangeOrderBuilderV1::build_signed_order(const OrderDataV1& order_data) const {
  OrderV1 order = build_order(order_data);
  const Json typed_data = build_order_typed_data(order);
  std::string signature = build_order_signature(typed_data);
  return SignedOrderV1{std::move(order), std::move(signature)};
}

OrderV1 ExchangeOrderBuilderV1::build_order(const OrderDataV1& order_data) const {
  static const std::string kZero = "0";
  static const std::string kZeroAddress = ZERO_ADDRESS;
  const std::string& signer = detail::present_or(order_data.signer, order_data.maker);
  // Only the signer is tied to the key. A maker with another address passes if the signer is
  // given, but with an empty signer the maker itself must be the key's address.
  if (signer != signer_->address()) throw std::invalid_argument("signer does not match");
  std::string salt = generate_salt_();
  // Token id and amounts are copied as text, unchecked; a malformed number surfaces only when
  // build_order_typed_data reads it.
  return OrderV1{
      .salt = std::move(salt),
      .maker = order_data.maker,
      .signer = signer,
      .taker = order_data.taker.empty() ? kZeroAddress : order_data.taker.get(),
      .tokenId = order_data.tokenId,
      .makerAmount = order_data.makerAmount,
      .takerAmount = order_data.takerAmount,
      .expiration = detail::present_or(order_data.expiration, kZero),
      .nonce = order_data.nonce.empty() ? kZero : order_data.nonce,
      .feeRateBps = order_data.feeRateBps.empty() ? kZero : order_data.feeRateBps,
      .side = order_data.side,
      .signatureType = order_data.signatureType.value_or(model::SignatureTypeV1::EOA),
  };
}

Json ExchangeOrderBuilderV1::build_order_typed_data(const OrderV1& order) const {
  Json message = Json::object();
  message["salt"] = _whole_number(order.salt);
  message["maker"] = order.maker.get();
  message["signer"] = order.signer.get();
  message["taker"] = order.taker.get();
  message["tokenId"] = _whole_number(order.tokenId);
  message["makerAmount"] = _whole_number(order.makerAmount);
  message["takerAmount"] = _whole_number(order.takerAmount);
  message["expiration"] = _whole_number(order.expiration);
  message["nonce"] = _whole_number(order.nonce);
  message["feeRateBps"] = _whole_number(order.feeRateBps);
  message["side"] = model::to_int(order.side);
  message["signatureType"] = model::to_int(order.signatureType);

  return order_typed_data(model::CTF_EXCHANGE_V1_ORDER_STRUCT, model::CTF_EXCHANGE_V1_DOMAIN_NAME,
                          model::CTF_EXCHANGE_V1_DOMAIN_VERSION, chain_id_, contract_address_, std::move(message));
}

std::string ExchangeOrderBuilderV1::build_order_signature(const Json& typed_data) const {
  const auto digest = _hash_message(encode_typed_data(typed_data));
  // The prefix is added unconditionally, which relies on sign returning bare digits.
  return "0x" + signer_->sign(crypto::ByteView(digest));
}

std::string ExchangeOrderBuilderV1::build_order_hash(const Json& typed_data) const {
  return crypto::hex_encode(_hash_message(encode_typed_data(typed_data)), /*prefix=*/true);
}

}  // namespace quillmoor::clob_client::order_utils
