#pragma once
// Version-1 exchange orders: the builder's input, the unsigned order whose
// fields the contract signs, the signed order, and its wire JSON.
//
// Numbers of an order (salt, token id, amounts, expiration, nonce, fee rate)
// are decimal text; addresses are "0x" and 40 hexadecimal digits in the case
// the builder received them. No record checks its values.
#include <optional>
#include <string>

#include "clob_client/order_utils/model/side.hpp"
#include "clob_client/order_utils/model/signature_type_v1.hpp"
#include "clob_client/required.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_utils::model {

using Json = platform::value::Json;

// What the order builder hands to the version-1 exchange order builder.
struct OrderDataV1 {
  Required<std::string> maker;  // the wallet that provides the funds
  Required<std::string> taker;  // who may fill it; the zero address (or empty) for anyone
  Required<std::string> tokenId;
  Required<std::string> makerAmount;  // what the maker gives, in millionths
  Required<std::string> takerAmount;  // what the maker receives, in millionths
  Required<Side> side;
  std::string feeRateBps = "0";
  std::string nonce = "0";
  std::optional<std::string> signer{};             // absent or empty: the maker
  std::optional<std::string> expiration{};         // absent or empty: "0"
  std::optional<SignatureTypeV1> signatureType{};  // absent: EOA
  bool operator==(const OrderDataV1&) const = default;
};

// The unsigned order: the twelve members of the signed struct, in its order.
struct OrderV1 {
  Required<std::string> salt;
  Required<std::string> maker;
  Required<std::string> signer;
  Required<std::string> taker;
  Required<std::string> tokenId;
  Required<std::string> makerAmount;
  Required<std::string> takerAmount;
  Required<std::string> expiration;
  Required<std::string> nonce;
  Required<std::string> feeRateBps;
  Required<Side> side;
  Required<SignatureTypeV1> signatureType;
  bool operator==(const OrderV1&) const = default;
};

// The signed order: the unsigned order and its signature ("0x" and 130
// hexadecimal digits).
struct SignedOrderV1 : OrderV1 {
  std::string signature{};
  bool operator==(const SignedOrderV1&) const = default;
};

// The body object of posting one signed order:
//   {"order": {salt (number), maker, signer, taker, tokenId, makerAmount,
//     takerAmount, side ("BUY"/"SELL"), expiration, nonce, feeRateBps,
//     signatureType (number), signature}, "owner", "orderType", "deferExec",
//    "postOnly"}
// Every other order field is copied as text. A salt that is not a base-10
// whole number throws std::invalid_argument. The request body is this object
// written compact ("," and ":", non-ASCII as UTF-8).
Json order_to_json_v1(const SignedOrderV1& order, const std::string& owner, const std::string& order_type,
                      bool post_only = false, bool defer_exec = false);

}  // namespace quillmoor::clob_client::order_utils::model
