#pragma once
// Builds and signs version-1 exchange orders: checks the signer, draws a
// salt, fills the defaults, lays the order out as EIP-712 typed data under the
// exchange's version-1 domain and signs it with the wallet key.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clob_client/order_utils/model/ctf_exchange_v1_typed_data.hpp"
#include "clob_client/order_utils/model/order_data_v1.hpp"
#include "clob_client/order_utils/typed_data.hpp"  // _hash_message
#include "clob_client/order_utils/utils.hpp"
#include "clob_client/signer.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_utils {

using model::OrderDataV1;
using model::OrderV1;
using model::SignedOrderV1;

class ExchangeOrderBuilderV1 {
 public:
  using SaltSource = std::function<std::string()>;

  // Stores the values; checks nothing but that a signer is given
  // (std::invalid_argument otherwise).
  ExchangeOrderBuilderV1(std::string contract_address, std::int64_t chain_id, std::shared_ptr<const Signer> signer,
                         SaltSource generate_salt = generate_order_salt);

  // build_order, build_order_typed_data and build_order_signature in turn;
  // the signed order carries every field of the order and the signature.
  SignedOrderV1 build_signed_order(const OrderDataV1& order_data) const;

  // The order's signer is `signer` when given and not empty, else the maker;
  // it must equal the key's checksum address exactly (letter case included),
  // else std::invalid_argument "signer does not match" and no salt is drawn.
  // Then one salt, and the defaults: empty taker -> the zero address, empty
  // expiration, nonce and fee rate -> "0", absent signature type -> EOA.
  OrderV1 build_order(const OrderDataV1& order_data) const;

  // {"primaryType": "Order", "types": {"EIP712Domain", "Order"}, "domain":
  // {name, version, chainId, verifyingContract}, "message": the twelve members}.
  // Numbers are read as base-10 whole numbers (std::invalid_argument
  // otherwise) and held as JSON integers, or as decimal text beyond 64 bits;
  // addresses stay text as given; side and signature type are their numbers.
  platform::value::Json build_order_typed_data(const OrderV1& order) const;

  // The key's signature of the document's EIP-712 digest: "0x" and 130
  // lower-case hexadecimal digits (r, s, v with v 27 or 28).
  std::string build_order_signature(const platform::value::Json& typed_data) const;

  // The document's EIP-712 digest: "0x" and 64 lower-case hexadecimal digits.
  std::string build_order_hash(const platform::value::Json& typed_data) const;

  const std::string& contract_address() const { return contract_address_; }
  std::int64_t chain_id() const { return chain_id_; }
  const Signer& signer() const { return *signer_; }

 private:
  std::string contract_address_;
  std::int64_t chain_id_;
  std::shared_ptr<const Signer> signer_;
  SaltSource generate_salt_;
};

}  // namespace quillmoor::clob_client::order_utils
