// The fake relayer's checks fail where the real relayer would refuse.
#include "relayer_client/testing/fake_relayer.hpp"

#include <gtest/gtest.h>

#include "relayer_client/client.hpp"

namespace quillmoor::relayer_client::testing {
namespace {

using Texts = std::vector<std::string>;

TEST(FakeRelayer, ReportsWhatTheRelayerWouldRefuse) {
  FakeRelayer relayer;
  // The value is left at its default "0", which the client below sends as well, and `to` matches
  // too; of the call's fields only data and metadata differ.
  relayer.expect_call({"0x4D97DCd97eC945f40cF65F87097ACe5EA0476045", "0x01", "Redeem x"});
  // Another wallet, and builder headers signed with another secret.
  const RelayClient other(
      relayer.url(), 137, std::string("0x1111111111111111111111111111111111111111111111111111111111111111"),
      std::make_shared<const builder_signing::BuilderConfig>(
          std::nullopt,
          builder_signing::BuilderApiKeyCreds{TEST_BUILDER.key, "c2Hfp48gASZyL6XprH==", TEST_BUILDER.passphrase}));
  // The fake still answers as scripted, so the request goes all the way to a submission despite
  // its faults.
  other.execute({{"0x4D97DCd97eC945f40cF65F87097ACe5EA0476045", OperationType::Call, "0x02", "0"}}, "Merge x");
  EXPECT_EQ(relayer.submissions(), 1u);
  // Problems come in the order the requests arrived and, within one, in the order of the checks.
  // The key and passphrase are right, so of the builder headers only the signature is listed.
  EXPECT_EQ(
      relayer.problems(),
      (Texts{"GET /deployed: not the owner's Safe", "GET /nonce: not the owner with type SAFE",
             "POST /submit: builder signature does not cover the bytes received", "POST /submit: not from the owner",
             "POST /submit: not for the owner's Safe", "POST /submit: Safe signature does not recover to the owner",
             "POST /submit: data: 0x02", "POST /submit: metadata: Merge x"}));
}

}  // namespace
}  // namespace quillmoor::relayer_client::testing
