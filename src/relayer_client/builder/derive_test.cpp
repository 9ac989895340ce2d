// Safe addresses and the contract table. The EIP-1014 vector is the
// standard's; the Safe of the owner ending in 1 was confirmed independently.
#include "relayer_client/builder/derive.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/eth/keccak.hpp"
#include "relayer_client/config.hpp"
#include "relayer_client/exceptions.hpp"
#include "relayer_client/testing/test_wallet.hpp"

namespace quillmoor::relayer_client::builder {
namespace {

namespace crypto = platform::crypto;

using testing::FACTORY;

// Comparing addresses as well as values shows that repeated lookups return the same object, not a
// fresh copy.
TEST(RelayerContracts, BothChainsShareTheCheckedAddressesOthersFail) {
  const ContractConfig& polygon = get_contract_config(137);
  EXPECT_EQ(polygon.safe_factory, FACTORY);
  EXPECT_EQ(polygon.safe_multisend, "0xA238CBeb142c10Ef7Ad8442C6D1f9E89e07e7761");
  EXPECT_EQ(get_contract_config(80002), polygon);
  EXPECT_EQ(&get_contract_config(137), &get_contract_config(137));
  // Written as try and catch because the message is checked too; FAIL reports the case where
  // nothing is thrown.
  try {
    get_contract_config(1);
    FAIL() << "chain 1 accepted";
  } catch (const RelayerClientException& e) {
    EXPECT_STREQ(e.what(), "Invalid chainID: 1");
  }
}

TEST(RelayerDerive, Create2MatchesTheStandardsExample) {
  const crypto::Bytes32 zero_salt{};
  const std::uint8_t zero_byte[1] = {0};
  // The function takes the hash of the init code, not the code itself, so the single zero byte is
  // hashed first.
  const std::string init_hash = crypto::hex_encode(platform::eth::keccak256(crypto::ByteView(zero_byte)), true);
  const char* expected = "0x4D1A2e2bB4F88F0250f26Ffff098B0b30B26BF38";
  EXPECT_EQ(get_create2_address(init_hash, "0x0000000000000000000000000000000000000000", zero_salt), expected);
  // Dropping "0x" from both the hash and the deployer must not change the result.
  EXPECT_EQ(get_create2_address(init_hash.substr(2), "0000000000000000000000000000000000000000", zero_salt), expected);
}

// The letter case of the factory and of the owner is varied in separate checks, so a failure shows
// which of the two is not brought to one form.
TEST(RelayerDerive, SafeOfAnOwnerIgnoresLetterCase) {
  const char* safe = "0x766b6851A199BF91Ae3fa13B1cfaC5187355118f";
  EXPECT_EQ(derive("0x0000000000000000000000000000000000000001", FACTORY), safe);
  EXPECT_EQ(derive("0x0000000000000000000000000000000000000001", "0xc9c69f31022afc00b3db8d753a2102fbb954783a"), safe);
  EXPECT_EQ(derive("0x2c7536e3605d9c16a7a3d7b1898e529396a65c23", FACTORY),
            derive("0x2c7536E3605D9C16a7a3D7b1898e529396a65c23", FACTORY));
  EXPECT_EQ(derive("0x2c7536E3605D9C16a7a3D7b1898e529396a65c23", FACTORY),
            "0x907C14d6Cea8e8FC78dD3dB152F0a93f43276b4D");  // computed independently
  // Two bytes are no address, so derive must throw rather than pad them to twenty.
  EXPECT_THROW(derive("0x1234", FACTORY), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::relayer_client::builder
