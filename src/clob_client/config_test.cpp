/*
 * Checks the address set of each supported chain, the refusal of other chain ids, and the fixed
 * texts of the constants header. Addresses are compared with literals, by checksum and as whole
 * records, while the page cursors are decoded to confirm what they carry.
 */
#include "clob_client/config.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "clob_client/constants.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/eth/address.hpp"

namespace quillmoor::clob_client {
namespace {

TEST(ContractConfig, PolygonAndAmoyDifferOnlyInExchangeAndConditionalTokens) {
  ContractConfig polygon = get_contract_config(137);
  ContractConfig amoy = get_contract_config(80002);
  EXPECT_EQ(polygon.exchange, "0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E");
  EXPECT_EQ(polygon.conditional_tokens, "0x4D97DCd97eC945f40cF65F87097ACe5EA0476045");
  EXPECT_EQ(amoy.exchange, "0xdFE02Eb6733538f8Ea35D585af8DE5958AD99E40");
  EXPECT_EQ(amoy.conditional_tokens, "0x69308FB512518e39F9b16112fA8d994F4e2Bf8bB");
  EXPECT_EQ(polygon.neg_risk_exchange_v2, "0xe2222d279d744050d28e00520010520000310F59");

  // The checksum lives in the letter case, so a mistyped digit or a changed case in the tables
  // would very likely fail here.
  for (const ContractConfig& c : {polygon, amoy})
    for (const std::string& a :
         {c.exchange.get(), c.neg_risk_adapter.get(), c.neg_risk_exchange.get(), c.collateral.get(),
          c.conditional_tokens.get(), c.exchange_v2.get(), c.neg_risk_exchange_v2.get()})
      EXPECT_TRUE(platform::eth::is_checksum_address(a)) << a;

  // Once the two differing fields are patched the records must be equal, which proves that the
  // other five match.
  ContractConfig same = amoy;
  same.exchange = polygon.exchange;
  same.conditional_tokens = polygon.conditional_tokens;
  EXPECT_EQ(same, polygon);
  EXPECT_NE(amoy, polygon);
}

TEST(ContractConfig, UnknownChainIsRefused) {
  for (auto [chain, text] : {std::pair{1, "Invalid chain_id: 1"}, std::pair{0, "Invalid chain_id: 0"}}) {
    try {
      get_contract_config(chain);
      // ADD_FAILURE marks the test failed without leaving it, so the next chain id is still tried.
      ADD_FAILURE() << "chain " << chain << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

TEST(Constants, FixedTexts) {
  // "0x" and 40 digits for 20 bytes make 42 characters; 32 bytes need 2 + 64 = 66.
  EXPECT_EQ(std::string_view(ZERO_ADDRESS).size(), 42u);
  EXPECT_EQ(std::string_view(BYTES32_ZERO).size(), 66u);
  EXPECT_EQ(std::string_view(ZERO_ADDRESS).substr(0, 2), "0x");
  // The search starts past the "0x", and npos means that nothing but zeros follows.
  EXPECT_EQ(std::string_view(BYTES32_ZERO).find_first_not_of('0', 2), std::string_view::npos);
  namespace crypto = platform::crypto;
  EXPECT_EQ(crypto::to_text(crypto::base64_decode(INITIAL_CURSOR)), "0");
  EXPECT_EQ(crypto::to_text(crypto::base64_decode(END_CURSOR)), "-1");
  // The warning frames its two lines with three sirens each.
  const std::string sirens = "\xF0\x9F\x9A\xA8\xF0\x9F\x9A\xA8\xF0\x9F\x9A\xA8";
  EXPECT_EQ(std::string(CREDENTIAL_CREATION_WARNING),
            sirens +
                "\nYour credentials CANNOT be recovered after they've been created.\nBe sure to store them safely!\n" +
                sirens);
}

}  // namespace
}  // namespace quillmoor::clob_client
