/*
 * Builds version-2 exchange orders and signs them in one of two ways, chosen by the signature type
 * inside the typed-data message. The ordinary way signs the EIP-712 digest of the document. The
 * ZIVA_1271 way hashes the order by hand, nests that hash in a TypedDataSign struct, signs the
 * result and appends the data needed to rebuild it. That second way takes its domain from a
 * separator computed once in the constructor and from the builder's chain id, while the ordinary
 * way takes it from the document.
 */
#include "clob_client/order_utils/exchange_order_builder_v2.hpp"

#include <stdexcept>

#include "clob_client/constants.hpp"
#include "clob_client/order_utils/internal.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/eth/abi.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/eip712.hpp"
#include "platform/eth/keccak.hpp"
#include "platform/eth/uint256.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client::order_utils {

namespace crypto = platform::crypto;
namespace eth = platform::eth;
using platform::value::Json;

const eth::Hash32 DOMAIN_TYPE_HASH = eth::keccak256(std::string_view(DOMAIN_TYPE_STRING));
const eth::Hash32 CTF_EXCHANGE_NAME_HASH = eth::keccak256(std::string_view(model::CTF_EXCHANGE_V2_DOMAIN_NAME));
const eth::Hash32 CTF_EXCHANGE_VERSION_HASH = eth::keccak256(std::string_view(model::CTF_EXCHANGE_V2_DOMAIN_VERSION));
// EIP-712 writes a struct's type followed by the types it refers to, so the Order type string is
// appended after TypedDataSign. SOLADY_TYPE_HASH below reads this string, so the definition must
// stay above it.
const std::string SOLADY_TYPE_STRING =
    std::string(
        "TypedDataSign(Order contents,string name,string version,uint256 chainId,address verifyingContract,"
        "bytes32 salt)") +
    ORDER_TYPE_STRING;
const eth::Hash32 ORDER_TYPE_HASH = eth::keccak256(std::string_view(ORDER_TYPE_STRING));
const eth::Hash32 SOLADY_TYPE_HASH = eth::keccak256(std::string_view(SOLADY_TYPE_STRING));
const eth::Hash32 DEPOSIT_WALLET_NAME_HASH = eth::keccak256(std::string_view("DepositWallet"));
const eth::Hash32 DEPOSIT_WALLET_VERSION_HASH = eth::keccak256(std::string_view("1"));
const eth::Bytes32 DEPOSIT_WALLET_DOMAIN_SALT = crypto::hex_decode_fixed<32>(BYTES32_ZERO);

namespace {

// A whole number of the message: a JSON integer, or base-10 text.
eth::AbiValue message_integer(const Json& message, const char* member) {
  const Json& v = message.at(member);
  // Unsigned is tested first because is_number_integer also accepts unsigned values; one above the
  // signed 64-bit maximum would otherwise be read as negative. Larger numbers arrive as decimal
  // text.
  if (v.is_number_unsigned()) return eth::AbiValue(v.get<std::uint64_t>());
  if (v.is_number_integer()) return eth::AbiValue(v.get<std::int64_t>());  // a negative one fails in the encoding
  if (v.is_string()) return eth::AbiValue(eth::parse_uint256(v.get<std::string>(), eth::IntText::decimal));
  throw platform::ValueError(std::string("message member \"") + member + "\" must be a whole number");
}

eth::AbiValue message_address(const Json& message, const char* member) {
  const Json& v = message.at(member);
  if (!v.is_string()) throw platform::ValueError(std::string("message member \"") + member + "\" must be an address");
  return eth::AbiValue(eth::parse_address(v.get<std::string>()));
}

}  // namespace

// Drops each "0x" it meets, not just a leading one, then pads with zeros on the left: "0x1f"
// becomes 31 zero bytes and 1f, and empty text becomes 32 zero bytes. Padding only lengthens, so
// the result is 32 bytes for up to 64 digits.
eth::Bytes _hex_to_bytes32(std::string_view hex_str) {
  std::string digits;
  digits.reserve(hex_str.size());
  for (std::size_t i = 0; i < hex_str.size();) {
    // At the last character compare sees just that one character, which cannot match, so nothing
    // is read past the end.
    if (hex_str.compare(i, 2, "0x") == 0) {
      i += 2;
    } else {
      digits += hex_str[i++];
    }
  }
  if (digits.size() < 64) digits.insert(0, 64 - digits.size(), '0');
  return crypto::hex_decode(digits);
}

eth::Bytes _bytes32(const Json& value) {
  // Takes back the bytes that build_order_typed_data stored, with no change of length; the text
  // branch serves documents that hold hexadecimal instead.
  if (value.is_binary()) return eth::Bytes(value.get_binary().begin(), value.get_binary().end());
  if (value.is_string()) return _hex_to_bytes32(value.get<std::string>());
  throw std::invalid_argument("a 32-byte value must be bytes or hexadecimal text");
}

ExchangeOrderBuilderV2::ExchangeOrderBuilderV2(std::string contract_address, std::int64_t chain_id,
                                               std::shared_ptr<const Signer> signer, SaltSource generate_salt)
    : contract_address_(std::move(contract_address)),
      chain_id_(chain_id),
      signer_(std::move(signer)),
      generate_salt_(std::move(generate_salt)) {
  if (!signer_) throw std::invalid_argument("an exchange order builder needs a signer");
  // The exchange's EIP-712 domain hash: five static values of 32 bytes each, 160 bytes in all, in
  // the order the domain type names them. It depends only on the chain id and contract address, so
  // it is computed once here, and the address is parsed at construction.
  const eth::Bytes encoded =
      eth::abi_encode({"bytes32", "bytes32", "bytes32", "uint256", "address"},
                      {DOMAIN_TYPE_HASH, CTF_EXCHANGE_NAME_HASH, CTF_EXCHANGE_VERSION_HASH, eth::AbiValue(chain_id_),
                       eth::AbiValue(eth::parse_address(contract_address_))});
  app_domain_separator_ = eth::keccak256(encoded);
}

// Salt and default timestamp are fixed by the single build_order call, so the signed document and
// the returned order agree on both.
SignedOrderV2 ExchangeOrderBuilderV2::build_signed_order(const OrderDataV2& order_data) const {
  OrderV2 order = build_order(order_data);
  const Json typed_data = build_order_typed_data(order);
  std::string signature = build_order_signature(typed_data);
  return SignedOrderV2{std::move(order), std::move(signature)};
}

OrderV2 ExchangeOrderBuilderV2::build_order(const OrderDataV2& order_data) const {
  static const std::string kZero = "0";
  static const std::string kZeroBytes32 = BYTES32_ZERO;
  const std::string& signer = detail::present_or(order_data.signer, order_data.maker);
  const auto signature_type = order_data.signatureType.value_or(model::SignatureTypeV2::EOA);
  // For ZIVA_1271 the signer may differ from the key's address, since it later fills the
  // verifyingContract slot of the nested struct. Other types need an exact text match.
  if (signature_type != model::SignatureTypeV2::ZIVA_1271 && signer != signer_->address()) {
    throw std::invalid_argument("signer does not match");
  }
  std::string salt = generate_salt_();
  // A timestamp that is present but empty counts as absent and gets the current time in
  // milliseconds.
  const bool has_timestamp = order_data.timestamp && !order_data.timestamp->empty();
  return OrderV2{
      .salt = std::move(salt),
      .maker = order_data.maker,
      .signer = signer,
      .tokenId = order_data.tokenId,
      .makerAmount = order_data.makerAmount,
      .takerAmount = order_data.takerAmount,
      .side = order_data.side,
      .signatureType = signature_type,
      .timestamp = has_timestamp ? *order_data.timestamp : std::to_string(current_millis()),
      .metadata = detail::present_or(order_data.metadata, kZeroBytes32),
      .builder = detail::present_or(order_data.builder, kZeroBytes32),
      .expiration = detail::present_or(order_data.expiration, kZero),
  };
}

// The order's expiration is left out of the message, so neither the signature nor the hash depends
// on it.
Json ExchangeOrderBuilderV2::build_order_typed_data(const OrderV2& order) const {
  Json message = Json::object();
  message["salt"] = _whole_number(order.salt);
  message["maker"] = order.maker.get();
  message["signer"] = order.signer.get();
  message["tokenId"] = _whole_number(order.tokenId);
  message["makerAmount"] = _whole_number(order.makerAmount);
  message["takerAmount"] = _whole_number(order.takerAmount);
  message["side"] = model::to_int(order.side);
  message["signatureType"] = model::to_int(order.signatureType);
  message["timestamp"] = _whole_number(order.timestamp);
  message["metadata"] = Json::binary(_hex_to_bytes32(order.metadata));
  message["builder"] = Json::binary(_hex_to_bytes32(order.builder));

  return order_typed_data(model::CTF_EXCHANGE_V2_ORDER_STRUCT, model::CTF_EXCHANGE_V2_DOMAIN_NAME,
                          model::CTF_EXCHANGE_V2_DOMAIN_VERSION, chain_id_, contract_address_, std::move(message));
}

std::string ExchangeOrderBuilderV2::build_order_signature(const Json& typed_data) const {
  const Json& type = typed_data.at("message").at("signatureType");
  // Only a JSON integer selects the nested signature; the same number held as text would take the
  // ordinary path.
  if (type.is_number_integer() && type.get<std::int64_t>() == model::to_int(model::SignatureTypeV2::ZIVA_1271)) {
    return _build_ziva_1271_order_signature(typed_data);
  }
  const auto digest = _hash_message(encode_typed_data(typed_data));
  return "0x" + signer_->sign(crypto::ByteView(digest));
}

std::string ExchangeOrderBuilderV2::_build_ziva_1271_order_signature(const Json& typed_data) const {
  const Json& message = typed_data.at("message");

  // The EIP-712 struct hash of the order: the type hash and eleven members, twelve 32-byte words
  // or 384 bytes. Values must keep the order of the Order type's members, and a new member needs a
  // change here, in the type list and in the type string together.
  const eth::Hash32 contents_hash = eth::keccak256(eth::abi_encode(
      {"bytes32", "uint256", "address", "address", "uint256", "uint256", "uint256", "uint8", "uint8", "uint256",
       "bytes32", "bytes32"},
      {ORDER_TYPE_HASH, message_integer(message, "salt"), message_address(message, "maker"),
       message_address(message, "signer"), message_integer(message, "tokenId"), message_integer(message, "makerAmount"),
       message_integer(message, "takerAmount"), message_integer(message, "side"),
       message_integer(message, "signatureType"), message_integer(message, "timestamp"),
       _bytes32(message.at("metadata")), _bytes32(message.at("builder"))}));

  // Wraps the order hash with the deposit wallet's own domain fields, using the message's signer
  // as the verifying contract. This ties the signature to one wallet as well as one order.
  const eth::Hash32 typed_data_sign_hash = eth::keccak256(
      eth::abi_encode({"bytes32", "bytes32", "bytes32", "bytes32", "uint256", "address", "bytes32"},
                      {SOLADY_TYPE_HASH, contents_hash, DEPOSIT_WALLET_NAME_HASH, DEPOSIT_WALLET_VERSION_HASH,
                       chain_id_, message_address(message, "signer"), DEPOSIT_WALLET_DOMAIN_SALT}));

  // The outer domain is the exchange's, not the wallet's, and comes from the constructor; the
  // document's "domain" is not read on this path.
  const eth::Hash32 digest = eth::eip712_digest(app_domain_separator_, typed_data_sign_hash);
  std::string inner = signer_->sign(crypto::ByteView(digest));
  // The prefix is written once at the front of the output, so one inside the joined digits must
  // go.
  if (crypto::has_hex_prefix(inner)) inner.erase(0, 2);

  // sizeof counts the terminating zero, hence the subtraction; this works only while
  // ORDER_TYPE_STRING is an array, not a pointer. The length is stored high byte first: 300 would
  // give 01 2c.
  constexpr std::size_t type_length = sizeof(ORDER_TYPE_STRING) - 1;
  const std::uint8_t length_bytes[2] = {static_cast<std::uint8_t>(type_length >> 8),
                                        static_cast<std::uint8_t>(type_length & 0xff)};
  std::string out = "0x";
  // Digits for the prefix, a 65-byte signature, two 32-byte hashes, the type string and the two
  // length bytes. The appends below must keep this sequence, with the length last so that a reader
  // can find the type string from the end.
  out.reserve(2 + 130 + 64 + 64 + 2 * type_length + 4);
  out += inner;
  out += crypto::hex_encode(app_domain_separator_);
  out += crypto::hex_encode(contents_hash);
  out += crypto::hex_encode(crypto::bytes_of(ORDER_TYPE_STRING));
  out += crypto::hex_encode(length_bytes);
  return out;
}

// For a ZIVA_1271 order this is still the plain digest of the document, not the nested digest that
// was signed.
std::string ExchangeOrderBuilderV2::build_order_hash(const Json& typed_data) const {
  return crypto::hex_encode(_hash_message(encode_typed_data(typed_data)), /*prefix=*/true);
}

}  // namespace quillmoor::clob_client::order_utils
