// MultiSend call data; the two-call vector was computed independently.
#include "relayer_client/encode/safe.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"

namespace quillmoor::relayer_client::encode {
namespace {

namespace crypto = platform::crypto;

constexpr const char* MULTISEND = "0xA238CBeb142c10Ef7Ad8442C6D1f9E89e07e7761";

// The first record is 85 bytes and the second 85 + 2 = 87, so the payload length is 172, or 0xac.
// Padding to whole 32-byte words brings it to 192, which is why 20 zero bytes close the expected
// text.
TEST(RelayerMultiSend, TwoCallsPackInOrderWithPadding) {
  const SafeTransaction bundle = create_safe_multisend_transaction(
      {{"0x0000000000000000000000000000000000000001", OperationType::Call, "0x", "0"},
       {"0x0000000000000000000000000000000000000002", OperationType::Call, "0xabcd", "5"}},
      "0xa238cbeb142c10ef7ad8442c6d1f9e89e07e7761");
  // The address went in as lower case, so a match with the mixed-case constant shows that the
  // checksum form was applied.
  EXPECT_EQ(bundle.to, MULTISEND);
  EXPECT_EQ(bundle.operation, OperationType::DelegateCall);
  EXPECT_EQ(bundle.value, "0");
  EXPECT_EQ(bundle.data,
            "0x8d80ff0a"
            "0000000000000000000000000000000000000000000000000000000000000020"
            "00000000000000000000000000000000000000000000000000000000000000ac"
            "00"
            "0000000000000000000000000000000000000001"
            "0000000000000000000000000000000000000000000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000000"
            "00"
            "0000000000000000000000000000000000000002"
            "0000000000000000000000000000000000000000000000000000000000000005"
            "0000000000000000000000000000000000000000000000000000000000000002"
            "abcd"
            "0000000000000000000000000000000000000000");
  // 4 selector bytes, the offset word, the length word and 192 bytes of padded payload.
  EXPECT_EQ(crypto::hex_decode(bundle.data).size(), 260u);
}

// With no calls the argument is still well formed: the offset 0x20 followed by a length of zero
// and nothing more.
TEST(RelayerMultiSend, EmptyListAndWholeWordPayload) {
  EXPECT_EQ(create_safe_multisend_transaction({}, MULTISEND).data,
            "0x8d80ff0a"
            "0000000000000000000000000000000000000000000000000000000000000020"
            "0000000000000000000000000000000000000000000000000000000000000000");
  // 85 + 11 bytes of call data fill three words exactly: no zeros follow.
  const SafeTransaction whole = create_safe_multisend_transaction(
      {{"0x0000000000000000000000000000000000000001", OperationType::DelegateCall, "0x0102030405060708090a0b", "0"}},
      MULTISEND);
  const crypto::Bytes data = crypto::hex_decode(whole.data);
  // An assertion that stops the test, because the next lines index into the bytes.
  ASSERT_EQ(data.size(), 4u + 32 + 32 + 96);
  // Index 68 is the first payload byte, after 4 + 32 + 32 bytes of selector, offset and length.
  // The value 1 stands for DelegateCall.
  EXPECT_EQ(data[68], 1);        // the record's operation byte
  EXPECT_EQ(data.back(), 0x0b);  // the call data ends the payload
}

TEST(RelayerMultiSend, CallDataFormsAndBadValues) {
  // No prefix, odd digit count and a bare "0x" are all accepted.
  const auto data_of = [](const char* call_data) {
    // A second call follows the one under test, so a wrong length or stray byte in the first
    // record would also shift the bytes after it.
    return create_safe_multisend_transaction(
               {{"0x0000000000000000000000000000000000000001", OperationType::Call, call_data, "0"},
                {"0x0000000000000000000000000000000000000001", OperationType::Call, "", "0"}},
               MULTISEND)
        .data;
  };
  // An odd digit count is padded in front, so "123" is read as the bytes 01 23.
  EXPECT_EQ(data_of("0x0123"), data_of("123"));
  EXPECT_EQ(data_of("0x"), data_of(""));
  // Values are read as decimal only, so hex text is refused even though call data uses it.
  EXPECT_THROW(create_safe_multisend_transaction(
                   {{"0x0000000000000000000000000000000000000001", OperationType::Call, "0x", "0x1"}}, MULTISEND),
               std::invalid_argument);
  // One byte is too short for an address, which has 20.
  EXPECT_THROW(create_safe_multisend_transaction({{"0x01", OperationType::Call, "0x", "0"}}, MULTISEND),
               std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::relayer_client::encode
