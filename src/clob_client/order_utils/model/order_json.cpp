// The wire JSON of signed orders, both versions.
#include <string>

#include "clob_client/order_utils/model/order_data_v1.hpp"
#include "clob_client/order_utils/model/order_data_v2.hpp"
#include "platform/eth/uint256.hpp"

namespace quillmoor::clob_client::order_utils::model {

namespace {

// The salt text as a JSON integer ("007" gives 7); beyond 64 bits a big
// integer that is written with its exact digits.
Json salt_number(const std::string& salt) {
  // The detour through a 256-bit value drops leading zeros, which JSON numbers may not have, and
  // makes text that is not plain decimal digits throw before a body is returned.
  const auto value = platform::eth::parse_uint256(salt, platform::eth::IntText::decimal);
  return platform::value::make_integer(platform::eth::to_decimal(value));
}

// Anything but BUY is written as SELL, so a further member of Side would need its own case here.
// The texts are static, so the pointer stays valid after the return.
const char* side_text(Side side) { return side == Side::BUY ? SideString::BUY : SideString::SELL; }

// Wraps the order of either version in the same outer object. Members are written in the order
// they are assigned, which the byte-for-byte tests rely on.
Json envelope(Json order, const std::string& owner, const std::string& order_type, bool post_only, bool defer_exec) {
  Json body = Json::object();
  body["order"] = std::move(order);
  body["owner"] = owner;
  body["orderType"] = order_type;
  body["deferExec"] = defer_exec;
  body["postOnly"] = post_only;
  return body;
}

}  // namespace

Json order_to_json_v1(const SignedOrderV1& order, const std::string& owner, const std::string& order_type,
                      bool post_only, bool defer_exec) {
  Json o = Json::object();
  o["salt"] = salt_number(order.salt);
  o["maker"] = order.maker.get();
  o["signer"] = order.signer.get();
  o["taker"] = order.taker.get();
  o["tokenId"] = order.tokenId.get();
  o["makerAmount"] = order.makerAmount.get();
  o["takerAmount"] = order.takerAmount.get();
  // The side goes out as a word while signatureType goes out as a number, although the signed
  // struct holds a uint8 for both.
  o["side"] = side_text(order.side);
  o["expiration"] = order.expiration.get();
  o["nonce"] = order.nonce.get();
  o["feeRateBps"] = order.feeRateBps.get();
  o["signatureType"] = to_int(order.signatureType);
  o["signature"] = order.signature;
  return envelope(std::move(o), owner, order_type, post_only, defer_exec);
}

Json order_to_json_v2(const SignedOrderV2& order, const std::string& owner, const std::string& order_type,
                      bool post_only, bool defer_exec) {
  Json o = Json::object();
  o["salt"] = salt_number(order.salt);
  o["maker"] = order.maker.get();
  o["signer"] = order.signer.get();
  o["tokenId"] = order.tokenId.get();
  o["makerAmount"] = order.makerAmount.get();
  o["takerAmount"] = order.takerAmount.get();
  o["side"] = side_text(order.side);
  // Sent although the version-2 signed struct has no such member, so the signature does not cover
  // it. It is a plain string with a default, hence no get().
  o["expiration"] = order.expiration;
  o["signatureType"] = to_int(order.signatureType);
  o["timestamp"] = order.timestamp.get();
  o["metadata"] = order.metadata.get();
  o["builder"] = order.builder.get();
  o["signature"] = order.signature;
  return envelope(std::move(o), owner, order_type, post_only, defer_exec);
}

}  // namespace quillmoor::clob_client::order_utils::model
