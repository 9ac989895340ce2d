#pragma once
// Version-2 exchange orders: the builder's input, the unsigned order (eleven
// signed members and the expiration, which travels unsigned), the signed
// order, and its wire JSON.
//
// Numbers of an order (salt, token id, amounts, timestamp, expiration) are
// decimal text; addresses are "0x" and 40 hexadecimal digits in the case the
// builder received them; metadata and builder are "0x" and 64 digits. No
// record checks its values. Only version-2 orders have a timestamp.
#include <optional>
#include <string>

#include "clob_client/order_utils/model/side.hpp"
#include "clob_client/order_utils/model/signature_type_v2.hpp"
#include "clob_client/required.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_utils::model {

using Json = platform::value::Json;

// What the order builder hands to the version-2 exchange order builder.
struct OrderDataV2 {
  Required<std::string> maker;  // the wallet that provides the funds
  Required<std::string> tokenId;
  Required<std::string> makerAmount;  // what the maker gives, in millionths
  Required<std::string> takerAmount;  // what the maker receives, in millionths
  Required<Side> side;
  std::optional<std::string> signer{};             // absent or empty: the maker
  std::optional<SignatureTypeV2> signatureType{};  // absent: EOA
  std::optional<std::string> timestamp{};          // milliseconds; absent or empty: the clock
  std::optional<std::string> metadata{};           // absent or empty: 32 zero bytes
  std::optional<std::string> builder{};            // builder code; absent or empty: 32 zero bytes
  std::optional<std::string> expiration{};         // absent or empty: "0"
  bool operator==(const OrderDataV2&) const = default;
};

// The unsigned order: the eleven members of the signed struct in its order,
// then the (unsigned) expiration.
struct OrderV2 {
  Required<std::string> salt;
  Required<std::string> maker;
  Required<std::string> signer;
  Required<std::string> tokenId;
  Required<std::string> makerAmount;
  Required<std::string> takerAmount;
  Required<Side> side;
  Required<SignatureTypeV2> signatureType;
  Required<std::string> timestamp;
  Required<std::string> metadata;
  Required<std::string> builder;
  std::string expiration = "0";
  bool operator==(const OrderV2&) const = default;
};

// The signed order: the unsigned order and its signature (the key's 65 bytes
// as "0x" and 130 digits, or the nested wallet-contract signature).
struct SignedOrderV2 : OrderV2 {
  std::string signature{};
  bool operator==(const SignedOrderV2&) const = default;
};

// The body object of posting one signed order:
//   {"order": {salt (number), maker, signer, tokenId, makerAmount,
//     takerAmount, side ("BUY"/"SELL"), expiration, signatureType (number),
//     timestamp, metadata, builder, signature}, "owner", "orderType",
//    "deferExec", "postOnly"}
// Every other order field is copied as text. A salt that is not a base-10
// whole number throws std::invalid_argument. The request body is this object
// written compact ("," and ":", non-ASCII as UTF-8).
Json order_to_json_v2(const SignedOrderV2& order, const std::string& owner, const std::string& order_type,
                      bool post_only = false, bool defer_exec = false);

}  // namespace quillmoor::clob_client::order_utils::model
