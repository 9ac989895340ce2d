#pragma once
// Builds and signs version-2 exchange orders: checks the signer, draws a
// salt, fills the defaults (creation time, metadata and builder words,
// expiration), lays the order out as EIP-712 typed data under the exchange's
// version-2 domain and signs it. Orders of a wallet contract (ZIVA_1271) get
// the nested signature that the wallet checks itself (ERC-7739 TypedDataSign
// as the deposit wallet's ERC-1271 check rebuilds it).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clob_client/order_utils/model/ctf_exchange_v2_typed_data.hpp"
#include "clob_client/order_utils/model/order_data_v2.hpp"
#include "clob_client/order_utils/typed_data.hpp"  // _hash_message
#include "clob_client/order_utils/utils.hpp"
#include "clob_client/signer.hpp"
#include "platform/eth/types.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_utils {

using model::OrderDataV2;
using model::OrderV2;
using model::SignedOrderV2;

// ---- Module constants (Keccak-256 of the UTF-8 texts) -------------------------

inline constexpr char DOMAIN_TYPE_STRING[] =
    "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)";
extern const platform::eth::Hash32 DOMAIN_TYPE_HASH;
extern const platform::eth::Hash32 CTF_EXCHANGE_NAME_HASH;     // of the version-2 domain name
extern const platform::eth::Hash32 CTF_EXCHANGE_VERSION_HASH;  // of "2"

// The version-2 order struct's type (186 ASCII characters).
inline constexpr char ORDER_TYPE_STRING[] =
    "Order(uint256 salt,address maker,address signer,uint256 tokenId,uint256 makerAmount,"
    "uint256 takerAmount,uint8 side,uint8 signatureType,uint256 timestamp,bytes32 metadata,"
    "bytes32 builder)";
// "TypedDataSign(Order contents,string name,string version,uint256 chainId,
// address verifyingContract,bytes32 salt)" directly followed by
// ORDER_TYPE_STRING (297 characters).
extern const std::string SOLADY_TYPE_STRING;
extern const platform::eth::Hash32 ORDER_TYPE_HASH;
extern const platform::eth::Hash32 SOLADY_TYPE_HASH;
// The deposit wallet's own domain: name "DepositWallet", version "1", a zero salt.
extern const platform::eth::Hash32 DEPOSIT_WALLET_NAME_HASH;
extern const platform::eth::Hash32 DEPOSIT_WALLET_VERSION_HASH;
extern const platform::eth::Bytes32 DEPOSIT_WALLET_DOMAIN_SALT;

// ---- Module functions --------------------------------------------------------------

// Every "0x" removed, the rest filled with "0" on the left to 64 digits (a
// longer text is not cut) and decoded, either letter case: "0x1" gives 31 zero
// bytes and 0x01. Other characters, or an odd count beyond 64 digits, throw
// std::invalid_argument.
platform::eth::Bytes _hex_to_bytes32(std::string_view hex_str);
// A JSON byte string as it is; a text through _hex_to_bytes32. Anything else
// throws std::invalid_argument.
platform::eth::Bytes _bytes32(const platform::value::Json& value);

class ExchangeOrderBuilderV2 {
 public:
  using SaltSource = std::function<std::string()>;

  // Stores the values and computes the exchange's domain separator. A
  // contract address that is no 20-byte address, a negative chain id or a
  // missing signer throw std::invalid_argument.
  ExchangeOrderBuilderV2(std::string contract_address, std::int64_t chain_id, std::shared_ptr<const Signer> signer,
                         SaltSource generate_salt = generate_order_salt);

  // build_order, build_order_typed_data and build_order_signature in turn.
  SignedOrderV2 build_signed_order(const OrderDataV2& order_data) const;

  // The order's signer is `signer` when given and not empty, else the maker.
  // Unless the signature type (absent: EOA) is ZIVA_1271, it must equal the
  // key's checksum address exactly, else std::invalid_argument "signer does
  // not match" and no salt is drawn. Then one salt and the defaults: the
  // clock in milliseconds for an empty timestamp, 32 zero bytes for empty
  // metadata and builder, "0" for an empty expiration.
  OrderV2 build_order(const OrderDataV2& order_data) const;

  // {"primaryType": "Order", "types", "domain", "message": the eleven signed
  // members}. Numbers as in the version-1 builder; metadata and builder as
  // 32-byte JSON byte strings (_hex_to_bytes32). The expiration is not signed.
  platform::value::Json build_order_typed_data(const OrderV2& order) const;

  // ZIVA_1271 in the message: _build_ziva_1271_order_signature. Otherwise the
  // key's signature of the EIP-712 digest: "0x" and 130 hexadecimal digits.
  std::string build_order_signature(const platform::value::Json& typed_data) const;

  // The nested wallet-contract signature, "0x" and 634 digits: the owner's 65
  // bytes over keccak256(0x19 ‖ 0x01 ‖ exchange domain separator ‖
  // TypedDataSign struct hash), then the exchange domain separator, the
  // order's struct hash, ORDER_TYPE_STRING and its length (2 bytes). Reads the
  // document's "message" only.
  std::string _build_ziva_1271_order_signature(const platform::value::Json& typed_data) const;

  // The document's EIP-712 digest under the exchange's domain: "0x" and 64 digits.
  std::string build_order_hash(const platform::value::Json& typed_data) const;

  const std::string& contract_address() const { return contract_address_; }
  std::int64_t chain_id() const { return chain_id_; }
  const Signer& signer() const { return *signer_; }
  const platform::eth::Hash32& app_domain_separator() const { return app_domain_separator_; }

 private:
  std::string contract_address_;
  std::int64_t chain_id_;
  std::shared_ptr<const Signer> signer_;
  SaltSource generate_salt_;
  platform::eth::Hash32 app_domain_separator_;
};

}  // namespace quillmoor::clob_client::order_utils
