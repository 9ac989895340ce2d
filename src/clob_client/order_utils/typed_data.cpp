/*
 * Turns an order into an EIP-712 document, and a document into the 32-byte digest over which a
 * signature is made. order_typed_data assembles the JSON, encode_typed_data reduces it to a
 * version byte and two struct hashes, and _hash_message hashes those three parts together.
 * _whole_number prepares the amounts that go into the message. The functions share no state.
 */
#include "clob_client/order_utils/typed_data.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "clob_client/order_utils/model/eip712_domain.hpp"
#include "platform/eth/eip712.hpp"
#include "platform/eth/keccak.hpp"
#include "platform/eth/uint256.hpp"

namespace quillmoor::clob_client::order_utils {

namespace eth = platform::eth;
using platform::value::Json;

SignableMessage encode_typed_data(const Json& typed_data) {
  // Checked up front so that the at() calls below never meet an absent key.
  if (!typed_data.is_object() || !typed_data.contains("types") || !typed_data.contains("domain") ||
      !typed_data.contains("message") || !typed_data.contains("primaryType")) {
    throw std::invalid_argument("typed data needs \"types\", \"primaryType\", \"domain\" and \"message\"");
  }
  const eth::Eip712Types types = eth::eip712_types_from_json(typed_data.at("types"));
  const eth::Hash32 domain = eth::hash_struct(types, "EIP712Domain", typed_data.at("domain"));
  const eth::Hash32 body =
      eth::hash_struct(types, typed_data.at("primaryType").get<std::string>(), typed_data.at("message"));
  // Only 0x01 is stored here; the leading 0x19 is added by _hash_message, so it must not appear
  // twice.
  return SignableMessage{eth::Bytes{0x01}, eth::Bytes(domain.begin(), domain.end()),
                         eth::Bytes(body.begin(), body.end())};
}

eth::Hash32 _hash_message(const SignableMessage& msg) {
  static constexpr std::uint8_t kPrefix[] = {0x19};
  return eth::keccak256_concat({eth::ByteView(kPrefix), msg.version, msg.header, msg.body});
}

Json _whole_number(const std::string& text) {
  const eth::Uint256 value = eth::parse_uint256(text, eth::IntText::decimal);
  // 18446744073709551615 is the last value kept as an integer; one more becomes text. "007" gives
  // 7.
  if (value <= std::numeric_limits<std::uint64_t>::max()) return Json(static_cast<std::uint64_t>(value));
  return Json(eth::to_decimal(value));
}

Json order_typed_data(const Json& order_struct, std::string_view domain_name, std::string_view domain_version,
                      std::int64_t chain_id, const std::string& verifying_contract, Json message) {
  Json doc = Json::object();
  doc["primaryType"] = "Order";
  doc["types"] = Json{{"EIP712Domain", model::EIP712_DOMAIN}, {"Order", order_struct}};
  doc["domain"] = Json{{"name", std::string(domain_name)},
                       {"version", std::string(domain_version)},
                       {"chainId", chain_id},
                       {"verifyingContract", verifying_contract}};
  doc["message"] = std::move(message);
  return doc;
}

}  // namespace quillmoor::clob_client::order_utils
