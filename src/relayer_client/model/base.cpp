/*
 * Turns a typed message into its EIP-712 signing digest and supplies the value conversions that
 * subclasses use. A subclass gives its type name, member table and encodable values;
 * generate_struct_hash hashes those and binds the result to the domain.
 */
#include "relayer_client/model/base.hpp"

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/uint256.hpp"
#include "platform/value/json.hpp"
#include "relayer_client/utils/utils.hpp"

namespace quillmoor::relayer_client::model {

namespace eth = platform::eth;

std::string BaseEIP712Model::generate_struct_hash(const Eip712Domain& domain) const {
  // The table holds this one struct alone, so a member cannot have another struct as its type.
  const eth::Eip712Types types{{std::string(type_name()), members()}};
  const eth::Hash32 struct_hash = eth::hash_struct(types, type_name(), encodable());
  const eth::Hash32 digest = eth::eip712_digest(eth::domain_separator(domain), struct_hash);
  return utils::prepend_zx(platform::crypto::hex_encode(digest));
}

Json BaseEIP712Model::address_value(const std::string& text) {
  return eth::to_checksum_address(std::string_view(text));
}

Json BaseEIP712Model::integer_value(const eth::Uint256& v) { return eth::to_decimal(v); }

Json BaseEIP712Model::bytes_value(const std::string& hex) {
  const eth::Bytes b = platform::crypto::hex_decode(hex, /*pad_odd=*/true);
  return Json::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
}

Json BaseEIP712Model::integer_json(const eth::Uint256& v) { return platform::value::make_integer(eth::to_decimal(v)); }

}  // namespace quillmoor::relayer_client::model
