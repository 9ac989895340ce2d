// The "SAFE" request. The digest and the signer's signature for the single
// call were computed independently.
#include "relayer_client/builder/safe.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/eip191.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/value/json.hpp"
#include "relayer_client/testing/test_wallet.hpp"

namespace quillmoor::relayer_client::builder {
namespace {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

using testing::KEY;
using testing::OWNER;
using testing::OWNER_SAFE;
using testing::ZERO;
constexpr const char* CTF = "0x4D97DCd97eC945f40cF65F87097ACe5EA0476045";

// The owner that the Safe signature of `req` recovers to.
std::string recovered_owner(const TransactionRequest& req) {
  // The decoded signature has r in bytes 0 to 31, s in bytes 32 to 63 and v in byte 64, which is
  // why index 64 is the one tested and changed.
  crypto::Bytes sig = crypto::hex_decode(req.signature);
  EXPECT_TRUE(sig[64] == 31 || sig[64] == 32);
  // Undoes the raise made by split_signature: 31 goes back to 27 and 32 to 28, the values that
  // public key recovery works with.
  sig[64] = static_cast<std::uint8_t>(sig[64] - 4);
  // The digest is rebuilt from the request's own fields, not from the inputs of the test. A field
  // that differs between what was signed and what the request carries gives another digest, and so
  // another address.
  const std::string digest =
      create_struct_hash(137, req.proxy, req.to, *req.value, req.data,
                         *req.signature_params.operation == "1" ? OperationType::DelegateCall : OperationType::Call,
                         "0", "0", "0", ZERO, ZERO, nonce_text(*req.nonce));
  // The EIP-191 prefix goes over the 32 decoded bytes of the digest. Hashing its 66 characters of
  // hex text would recover a different address.
  const eth::Hash32 prefixed = eth::personal_message_hash(crypto::hex_decode(digest));
  return eth::to_checksum_address(eth::recover_address(prefixed, eth::Signature::from_bytes(sig)));
}

// Pins the digest for one fixed set of inputs. Any change to the field order, the types or the
// encoding of the struct or its domain changes this value.
TEST(RelayerSafe, DigestMatchesTheWorkedVectorAndRefusesHexAmounts) {
  EXPECT_EQ(create_struct_hash(137, "0x766b6851A199BF91Ae3fa13B1cfaC5187355118f",
                               "0x0000000000000000000000000000000000000001", "0", "0x", OperationType::Call, "0", "0",
                               "0", ZERO, ZERO, "0"),
            "0x327221c2d282000499270312f0c4d08e712c7a0b3776db14dbe4ddf73cc1d41a");
  // Only the value argument is malformed: "0x1" is hex, and amounts are read as decimal text.
  EXPECT_THROW(
      create_struct_hash(137, OWNER_SAFE, CTF, "0x1", "0x", OperationType::Call, "0", "0", "0", ZERO, ZERO, "0"),
      std::invalid_argument);
}

// Checks the last byte through the packed text and the three parts through the split form, then
// the two error texts.
TEST(RelayerSafe, SplitAndPackRaiseV) {
  // 128 hex digits are the 64 bytes of r and s together, so adding two more digits for v gives the
  // full 65 bytes.
  const std::string rs = std::string(128, 'a');
  // Each pair is v before and after, in hex: 1b (27) and 00 both become 1f (31), while 1c (28) and
  // 01 both become 20 (32).
  const std::pair<const char*, const char*> ok[] = {{"1b", "1f"}, {"1c", "20"}, {"00", "1f"}, {"01", "20"}};
  for (const auto& [v, packed] : ok) {
    EXPECT_EQ(split_and_pack_sig("0x" + rs + v), "0x" + rs + packed) << v;
  }
  EXPECT_EQ(split_and_pack_sig(std::string(128, 'A') + "1B"), "0x" + rs + "1f");  // upper case in, lower out
  // 62 zeros and two digits fill one 32-byte word, so r is 2 and s is 3; v 1b is 27 and comes out
  // as 31.
  const SplitSig split = split_signature("0x" + std::string(62, '0') + "02" + std::string(62, '0') + "03" + "1b");
  EXPECT_EQ(split.r, 2);
  EXPECT_EQ(split.s, 3);
  EXPECT_EQ(split.v, 31);
  try {
    // 1d is 29, the first value past the accepted 27 and 28.
    split_signature("0x" + rs + "1d");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid signature 'v' (expected 0,1,27,28)");
  }
  try {
    // Without v there are 64 bytes, so the length error is expected, not the one about v.
    split_signature("0x" + rs);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid signature length: expected 65 bytes, got 64");
  }
}

TEST(RelayerSafe, SingleCallRequestPassesTheCallThroughAndSignsIt) {
  const Signer signer(std::string(KEY), 137);
  const SafeTransactionArgs args{OWNER, Json("7"), 137, {{CTF, OperationType::Call, "0xdeadbeef", "0"}}};
  const TransactionRequest req = build_safe_transaction_request(signer, args, get_contract_config(137));
  EXPECT_EQ(req.type, "SAFE");
  EXPECT_EQ(req.from_address, OWNER);
  EXPECT_EQ(req.to, CTF);
  EXPECT_EQ(req.proxy, OWNER_SAFE);
  EXPECT_EQ(req.data, "0xdeadbeef");
  EXPECT_EQ(req.value, "0");
  EXPECT_EQ(req.nonce, Json("7"));
  EXPECT_EQ(req.metadata, "");
  // The signer's EIP-191 signature of digest 0xa04ebd34…, with v 28 raised to 32.
  EXPECT_EQ(req.signature,
            "0xad5b74664bb854fe555615d1e7b0b4a777589f088c55c27b77099418fa22401e350c0f6397a2543e37aa0d45d9ff528d0a6444"
            "cc5af08ea814875bd9b51abbc020");
  EXPECT_EQ(req.signature_params.to_dict(),
            platform::value::parse_json(R"({"gasPrice": "0", "operation": "0", "safeTxnGas": "0", "baseGas": "0",
                "gasToken": "0x0000000000000000000000000000000000000000",
                "refundReceiver": "0x0000000000000000000000000000000000000000"})"));
  EXPECT_EQ(recovered_owner(req), OWNER);
}

TEST(RelayerSafe, OneCallIsNotNormalisedSeveralBecomeMultiSend) {
  // The digest takes the address in lower case and the data without "0x", so the recovery below
  // works although nothing was normalised.
  const Signer signer(std::string(KEY), 137);
  // A lower-case target without "0x" data prefix stays as given.
  const SafeTransaction lower{"0x4d97dcd97ec945f40cf65f87097ace5ea0476045", OperationType::Call, "deadbeef", "0"};
  EXPECT_EQ(aggregate_transaction({lower}, get_contract_config(137).safe_multisend).to, lower.to);
  const TransactionRequest single = build_safe_transaction_request(
      signer, SafeTransactionArgs{OWNER, Json(7), 137, {lower}}, get_contract_config(137), "redeem");
  EXPECT_EQ(single.to, lower.to);
  EXPECT_EQ(single.data, "deadbeef");
  EXPECT_EQ(single.metadata, "redeem");
  EXPECT_EQ(recovered_owner(single), OWNER);

  // Two calls are enough to leave the pass-through path. The request then targets the MultiSend
  // contract with value "0" and operation "1", the delegate call.
  const TransactionRequest bundle = build_safe_transaction_request(
      signer, SafeTransactionArgs{OWNER, Json(3), 137, {lower, lower}}, get_contract_config(137));
  EXPECT_EQ(bundle.to, "0xA238CBeb142c10Ef7Ad8442C6D1f9E89e07e7761");
  EXPECT_EQ(bundle.value, "0");
  EXPECT_EQ(bundle.signature_params.operation, "1");
  // Only the four-byte function selector is pinned here; the recovery below shows that the whole
  // data went into the signed digest.
  EXPECT_TRUE(bundle.data.starts_with("0x8d80ff0a"));
  EXPECT_EQ(recovered_owner(bundle), OWNER);
}

TEST(RelayerSafe, NonceMustBeAnInteger) {
  EXPECT_EQ(nonce_text(Json("12")), "12");
  EXPECT_EQ(nonce_text(Json(12)), "12");
  EXPECT_THROW(nonce_text(Json(1.5)), std::invalid_argument);
  const Signer signer(std::string(KEY), 137);
  // nonce_text passes any text on as it is, so "-1" gets through it and is refused only when the
  // request is built.
  EXPECT_THROW(build_safe_transaction_request(
                   signer, SafeTransactionArgs{OWNER, Json("-1"), 137, {{CTF, OperationType::Call, "0x", "0"}}},
                   get_contract_config(137)),
               std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::relayer_client::builder
