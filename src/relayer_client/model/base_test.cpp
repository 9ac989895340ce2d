// Digests of the relayer's EIP-712 messages. Vectors marked "computed
// independently" come from a well-known Ethereum library run outside this
// code base, over the domain and struct rules written for these messages.
#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/eip712.hpp"
#include "platform/eth/keccak.hpp"
#include "relayer_client/model/create_proxy.hpp"
#include "relayer_client/model/safe_tx.hpp"
#include "relayer_client/testing/test_wallet.hpp"

namespace quillmoor::relayer_client::model {
namespace {

namespace eth = platform::eth;
using platform::crypto::hex_encode;

using testing::FACTORY;
using testing::ZERO;
// Written in mixed case on purpose; the address case test compares it with its lower-case
// spelling.
constexpr const char* SAFE = "0x766b6851A199BF91Ae3fa13B1cfaC5187355118f";

// The starting message of the Safe tests: a plain call to address 1 with no value and empty call
// data. Tests take a fresh copy and change one member, so a different digest can be traced to that
// member.
SafeTx one_call() {
  SafeTx tx;
  tx.to = "0x0000000000000000000000000000000000000001";
  tx.value = 0;
  tx.data = "0x";
  tx.operation = 0;
  tx.gasToken = ZERO;
  tx.refundReceiver = ZERO;
  tx.nonce = 0;
  return tx;
}

// Sets the chain id and the verifying contract only. The name stays unset, unlike in the
// CreateProxy domain at the end, so the two kinds of message are hashed under differently shaped
// domains.
Eip712Domain safe_domain(std::uint64_t chain, const char* safe) {
  Eip712Domain d;
  d.chain_id = eth::Uint256(chain);
  d.verifying_contract = eth::parse_address_any_case(safe);
  return d;
}

TEST(RelayerMessages, TypeStringsHashAsWritten) {
  const SafeTx tx;
  const CreateProxy cp;
  eth::Eip712Types types{{"SafeTx", tx.members()}, {"CreateProxy", cp.members()}};
  EXPECT_EQ(eth::encode_type(types, "SafeTx"),
            "SafeTx(address to,uint256 value,bytes data,uint8 operation,uint256 safeTxGas,uint256 baseGas,"
            "uint256 gasPrice,address gasToken,address refundReceiver,uint256 nonce)");
  // The type hash is keccak256 of the type string above, so renaming, reordering or retyping a
  // member changes it and with it every SafeTx digest.
  EXPECT_EQ(hex_encode(eth::type_hash(types, "SafeTx"), true),
            "0xbb8310d486368db6bd6f849402fdd73ad53d316b5a4b2644ad6efe0f941286d8");
  EXPECT_EQ(eth::encode_type(types, "CreateProxy"),
            "CreateProxy(address paymentToken,uint256 payment,address paymentReceiver)");
}

TEST(RelayerMessages, SafeTxDigestMatchesTheWorkedVector) {
  // Domain separator 0xc6621a81…, struct hash 0x2f98377f…, digest below: the
  // worked vector, confirmed independently.
  const std::string digest = one_call().generate_struct_hash(safe_domain(137, SAFE));
  EXPECT_EQ(digest, "0x327221c2d282000499270312f0c4d08e712c7a0b3776db14dbe4ddf73cc1d41a");
  // Checking the domain separator on its own shows where a wrong digest comes from: if this holds
  // and the digest does not, the fault lies in the struct hash or in the final joining.
  EXPECT_EQ(hex_encode(eth::domain_separator(safe_domain(137, SAFE)), true),
            "0xc6621a81736e6ca5ca08f8993784805c60abcbd95a517f1911b6694d084a5aa9");
}

TEST(RelayerMessages, EveryInputMovesTheDigestButAddressCaseDoesNot) {
  const std::string base = one_call().generate_struct_hash(safe_domain(137, SAFE));
  // Chain id and contract are part of the domain, so a signature made for chain 137 does not fit
  // the same message on chain 80002 or at another Safe.
  EXPECT_NE(one_call().generate_struct_hash(safe_domain(80002, SAFE)), base);
  EXPECT_NE(one_call().generate_struct_hash(safe_domain(137, "0x0000000000000000000000000000000000000002")), base);

  // The same address goes once into gasToken and once into refundReceiver, two neighbours of the
  // same type. The digests must differ, because the place of a value counts and not just the
  // value.
  SafeTx gas_token = one_call();
  gas_token.gasToken = "0x0000000000000000000000000000000000000003";
  SafeTx refund = one_call();
  refund.refundReceiver = "0x0000000000000000000000000000000000000003";
  EXPECT_NE(gas_token.generate_struct_hash(safe_domain(137, SAFE)),
            refund.generate_struct_hash(safe_domain(137, SAFE)));

  SafeTx delegate = one_call();
  delegate.operation = 1;
  EXPECT_NE(delegate.generate_struct_hash(safe_domain(137, SAFE)), base);

  SafeTx lower = one_call();
  lower.to = "0x766b6851a199bf91ae3fa13b1cfac5187355118f";
  SafeTx checksummed = one_call();
  checksummed.to = SAFE;
  // Both spellings name the same 20 bytes, and the digest is taken over the bytes.
  EXPECT_EQ(lower.generate_struct_hash(safe_domain(137, SAFE)),
            checksummed.generate_struct_hash(safe_domain(137, SAFE)));
  // 66 is 2 characters for "0x" plus 64 hex digits for 32 bytes. The set of allowed characters
  // below has an x for the prefix and no capitals.
  EXPECT_EQ(base.size(), 66u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdefx"), std::string::npos);
}

// The members are plain text, so assigning a bad value succeeds; the error comes only when the
// digest is asked for and the values are converted.
TEST(RelayerMessages, BadMembersFail) {
  SafeTx bad_data = one_call();
  bad_data.data = "0xzz";
  EXPECT_THROW(bad_data.generate_struct_hash(safe_domain(137, SAFE)), std::invalid_argument);
  SafeTx bad_to = one_call();
  bad_to.to = "not an address";
  EXPECT_THROW(bad_to.generate_struct_hash(safe_domain(137, SAFE)), std::invalid_argument);
}

TEST(RelayerMessages, DictHoldsMembersInOrderUnconverted) {
  const Json d = one_call().dict();
  std::vector<std::string> keys;
  // The keys are gathered by iterating, so the comparison covers their order as well as their
  // names.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"to", "value", "data", "operation", "safeTxGas", "baseGas", "gasPrice",
                                            "gasToken", "refundReceiver", "nonce"}));
  // dict() shows an integer as a JSON number, where the encoder's form would hold decimal text.
  EXPECT_TRUE(d.at("value").is_number_integer());
  EXPECT_EQ(d.at("value"), 0);
  EXPECT_EQ(d.at("data"), "0x");
  EXPECT_EQ(CreateProxy().dict().size(), 3u);
}

TEST(RelayerMessages, CreateProxyDigestsComputedIndependently) {
  // The digests follow from the written domain (name, chainId,
  // verifyingContract) and struct; computed independently.
  CreateProxy cp;
  cp.paymentToken = ZERO;
  cp.payment = 0;
  cp.paymentReceiver = ZERO;
  const std::pair<std::uint64_t, const char*> cases[] = {
      {137, "0xf034263a14af6219bed08a31b913b9421fce065d1989b3867cf3fe95f4740c3d"},
      {80002, "0x75c28e73a280ab9b9f5e33c7c0f9411dd2d3de384f76835ace8b7f6f900ed1f9"},
  };
  for (const auto& [chain, expected] : cases) {
    Eip712Domain d;
    // The name is hashed into the domain separator, so changing a single character of it gives
    // other digests.
    d.name = "Razezozide Contract Proxy Factory";
    d.chain_id = eth::Uint256(chain);
    d.verifying_contract = eth::parse_address_any_case(FACTORY);
    // The chain id is printed on failure to tell which of the cases broke.
    EXPECT_EQ(cp.generate_struct_hash(d), expected) << chain;
  }
}

}  // namespace
}  // namespace quillmoor::relayer_client::model
