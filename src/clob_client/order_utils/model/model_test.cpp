/*
 * Pins down the numbers and texts that orders carry outside the program: the enumerations' values
 * with their range checks, and the JSON bodies of both order versions compared as whole strings.
 * v2_order supplies a filled-in version-2 order, which the last test alters step by step, and body
 * writes a document compactly, so the comparison covers member order and spacing too.
 */
#include "clob_client/order_utils/model/model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "clob_client/constants.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_utils::model {
namespace {

using platform::value::dump_json;
using platform::value::DumpOptions;

constexpr char kAddress[] = "0xFCAd0B19bB29D4674531d6f115237E16AfCE377c";
constexpr char kWallet[] = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC";
constexpr char kToken[] = "71321045679252212594626385532706912750332728571942532289631379312455583992563";
// Two digits of value behind 62 zeros make the 64 digits of a bytes32, here the number 42 (0x2a).
const std::string kBuilderCode = "0x" + std::string(62, '0') + "2a";

// The request body as the client sends it.
std::string body(const Json& j) { return dump_json(j, DumpOptions::compact(false)); }

TEST(Enumerations, NumbersAndConversions) {
  EXPECT_EQ(to_int(Side::BUY), 0);
  EXPECT_EQ(to_int(Side::SELL), 1);
  EXPECT_EQ(side_from_int(1), Side::SELL);
  EXPECT_THROW(side_from_int(2), std::invalid_argument);
  EXPECT_STREQ(SideString::BUY, "BUY");
  EXPECT_STREQ(SideString::SELL, "SELL");

  // Stops at 2, the highest number both versions know; 3 exists in version 2 alone and is checked
  // separately below.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(to_int(signature_type_v1_from_int(i)), i);
    EXPECT_EQ(to_int(signature_type_v2_from_int(i)), i);  // shared members, shared numbers
  }
  EXPECT_EQ(signature_type_v1_from_int(2), SignatureTypeV1::ZIVA_GNOSIS_SAFE);  // the configured default
  EXPECT_EQ(signature_type_v2_from_int(2), SignatureTypeV2::ZIVA_GNOSIS_SAFE);
  EXPECT_EQ(signature_type_v2_from_int(3), SignatureTypeV2::ZIVA_1271);
  EXPECT_THROW(signature_type_v1_from_int(3), std::invalid_argument);
  EXPECT_THROW(signature_type_v1_from_int(4), std::invalid_argument);
  EXPECT_THROW(signature_type_v2_from_int(4), std::invalid_argument);
  EXPECT_THROW(signature_type_v2_from_int(-1), std::invalid_argument);
}

SignedOrderV2 v2_order() {
  // No expiration is named, so the record's default "0" applies and shows up in the expected body.
  // The signature is copied as text, which is why a short one will do.
  return SignedOrderV2{OrderV2{.salt = "12345",
                               .maker = kWallet,
                               .signer = kAddress,
                               .tokenId = kToken,
                               .makerAmount = "5000000",
                               .takerAmount = "8771900",
                               .side = Side::BUY,
                               .signatureType = SignatureTypeV2::ZIVA_GNOSIS_SAFE,
                               .timestamp = "1767225600000",
                               .metadata = BYTES32_ZERO,
                               .builder = kBuilderCode},
                       "0xabc"};
}

// The expected member order is the order of assignment in order_to_json_v2, so moving an
// assignment there fails this test. The owner mixes accented letters with U+1F511, which lies
// beyond 16 bits, to show that neither is escaped.
TEST(WireJson, VersionTwoByteForByte) {
  // Written independently by a general JSON writer (compact separators, non-ASCII as is).
  EXPECT_EQ(
      body(order_to_json_v2(v2_order(), "clé-ü\U0001F511", "FOK")),
      R"({"order":{"salt":12345,"maker":"0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC","signer":"0xFCAd0B19bB29D4674531d6f115237E16AfCE377c","tokenId":"71321045679252212594626385532706912750332728571942532289631379312455583992563","makerAmount":"5000000","takerAmount":"8771900","side":"BUY","expiration":"0","signatureType":2,"timestamp":"1767225600000","metadata":"0x0000000000000000000000000000000000000000000000000000000000000000","builder":"0x000000000000000000000000000000000000000000000000000000000000002a","signature":"0xabc"},"owner":"clé-ü🔑","orderType":"FOK","deferExec":false,"postOnly":false})");
}

TEST(WireJson, VersionOneByteForByte) {
  // The salt exceeds 64 bits, and a double would round 2^128 + 1 to 2^128, so the expected text
  // shows that the integer keeps its exact digits.
  const SignedOrderV1 order{OrderV1{.salt = "340282366920938463463374607431768211457",  // 2^128 + 1
                                    .maker = kAddress,
                                    .signer = kAddress,
                                    .taker = ZERO_ADDRESS,
                                    .tokenId = kToken,
                                    .makerAmount = "10000000",
                                    .takerAmount = "5700000",
                                    .expiration = "1767229200",
                                    .nonce = "3",
                                    .feeRateBps = "100",
                                    .side = Side::SELL,
                                    .signatureType = SignatureTypeV1::ZIVA_PROXY},
                            ""};
  // An empty owner and signature stay in the body as empty strings instead of being left out.
  EXPECT_EQ(
      body(order_to_json_v1(order, "", "GTD", /*post_only=*/true)),
      R"({"order":{"salt":340282366920938463463374607431768211457,"maker":"0xFCAd0B19bB29D4674531d6f115237E16AfCE377c","signer":"0xFCAd0B19bB29D4674531d6f115237E16AfCE377c","taker":"0x0000000000000000000000000000000000000000","tokenId":"71321045679252212594626385532706912750332728571942532289631379312455583992563","makerAmount":"10000000","takerAmount":"5700000","side":"SELL","expiration":"1767229200","nonce":"3","feeRateBps":"100","signatureType":1,"signature":""},"owner":"","orderType":"GTD","deferExec":false,"postOnly":true})");
}

TEST(WireJson, FlagsSaltAndSignatureTypes) {
  SignedOrderV2 order = v2_order();
  // One flag is true and the other false, so swapping the two adjacent bool arguments would be
  // noticed.
  const Json both = order_to_json_v2(order, "key", "GTC", /*post_only=*/false, /*defer_exec=*/true);
  EXPECT_EQ(both.at("deferExec"), true);
  EXPECT_EQ(both.at("postOnly"), false);

  order.salt = "007";
  order.side = Side::SELL;
  order.signatureType = SignatureTypeV2::ZIVA_1271;
  const Json j = order_to_json_v2(order, "key", "FAK");
  EXPECT_EQ(j.at("order").at("salt"), 7);
  EXPECT_EQ(j.at("order").at("side"), "SELL");
  EXPECT_EQ(j.at("order").at("signatureType"), 3);
  // Amounts stay text on the wire, unlike the salt, although both are decimal text in the record.
  EXPECT_TRUE(j.at("order").at("makerAmount").is_string());

  // Covers no digits, a trailing letter, a sign, a decimal point and a leading space; each must
  // throw rather than be trimmed or cut short. The text is printed with a failure to tell the
  // cases apart.
  for (const char* bad : {"", "12a", "-1", "1.0", " 1"}) {
    order.salt = bad;
    EXPECT_THROW(order_to_json_v2(order, "key", "GTC"), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace quillmoor::clob_client::order_utils::model
