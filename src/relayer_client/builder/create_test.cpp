// The Safe-creation request. Digests and the signature were computed
// independently from the written domain (name, chainId, verifyingContract)
// and CreateProxy struct.
#include "relayer_client/builder/create.hpp"

#include <gtest/gtest.h>

#include "relayer_client/http_helpers/helpers.hpp"
#include "relayer_client/testing/test_wallet.hpp"

namespace quillmoor::relayer_client::builder {
namespace {

using testing::FACTORY;
using testing::KEY;
using testing::OWNER;
using testing::ZERO;

// The two digests come from calls that differ only in the chain id, which shows that the id enters
// the domain and that a signature for one chain does not fit the other.
TEST(RelayerCreate, DigestPerChain) {
  EXPECT_EQ(create_safe_create_struct_hash(FACTORY, 137, ZERO, "0", ZERO),
            "0xf034263a14af6219bed08a31b913b9421fce065d1989b3867cf3fe95f4740c3d");
  EXPECT_EQ(create_safe_create_struct_hash(FACTORY, 80002, ZERO, "0", ZERO),
            "0x75c28e73a280ab9b9f5e33c7c0f9411dd2d3de384f76835ace8b7f6f900ed1f9");
  // "0x0" is a valid zero in hex, yet it throws just as "abc" does, because the amount must be
  // decimal.
  EXPECT_THROW(create_safe_create_struct_hash(FACTORY, 137, ZERO, "0x0", ZERO), std::invalid_argument);
  EXPECT_THROW(create_safe_create_struct_hash(FACTORY, 137, ZERO, "abc", ZERO), std::invalid_argument);
}

TEST(RelayerCreate, RequestIsSignedWithoutPrefixAndCarriesSevenKeys) {
  const Signer signer(std::string(KEY), 137);
  const SafeCreateTransactionArgs args{OWNER, 137, ZERO, "0", ZERO};
  const TransactionRequest req = build_safe_create_transaction_request(signer, args, get_contract_config(137));
  // The last byte is 1c, so v is 28. It stays that way here, whereas split_signature in the Safe
  // transaction path would turn it into 32.
  EXPECT_EQ(req.signature,
            "0x2bddb28d5c0afa1fcd3480e22be30e8386758a139cdc4fd359e71dc0206bf80c767fdd1aa9626c7e0d20e39de07272712aa8a"
            "76421cdf04514eceb806cc3d5881c");
  // Compares the whole JSON text, so key order, spacing and the absence of unset fields all count.
  // The signature is spliced in because the check above has already fixed it.
  EXPECT_EQ(
      http_helpers::json_body_text(req.to_dict()),
      std::string(R"({"type": "SAFE-CREATE", "from": "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23", )"
                  R"("to": "0xaacFeEa03eb1561C4e67d661e40682Bd20E3541b", )"
                  R"("proxyWallet": "0x907C14d6Cea8e8FC78dD3dB152F0a93f43276b4D", "data": "0x", "signature": ")") +
          req.signature +
          R"(", "signatureParams": {"paymentToken": "0x0000000000000000000000000000000000000000", )"
          R"("payment": "0", "paymentReceiver": "0x0000000000000000000000000000000000000000"}})");
}

TEST(RelayerCreate, FromAddressIsKeptAsGiven) {
  const Signer signer(std::string(KEY), 137);
  // The owner is given in lower case. The request must repeat it so, while the proxy equals that
  // of the mixed-case owner, because derive brings the address to one form before hashing.
  const SafeCreateTransactionArgs args{"0x2c7536e3605d9c16a7a3d7b1898e529396a65c23", 137, ZERO, "0", ZERO};
  const TransactionRequest req = build_safe_create_transaction_request(signer, args, get_contract_config(137));
  EXPECT_EQ(req.from_address, "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  EXPECT_EQ(req.proxy, "0x907C14d6Cea8e8FC78dD3dB152F0a93f43276b4D");
}

}  // namespace
}  // namespace quillmoor::relayer_client::builder
