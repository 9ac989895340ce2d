/*
 * Turns a list of calls into one delegate call by joining their packed records into a single byte
 * string and ABI-encoding that string as the sole argument. A call that fails to parse throws out
 * of the loop, so no partial bundle is returned.
 */
#include "relayer_client/encode/safe.hpp"

#include "platform/crypto/hex.hpp"
#include "platform/eth/abi.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/uint256.hpp"

namespace quillmoor::relayer_client::encode {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

SafeTransaction create_safe_multisend_transaction(const std::vector<SafeTransaction>& txns,
                                                  std::string_view safe_multisend_address) {
  crypto::Bytes payload;
  for (const SafeTransaction& tx : txns) {
    const eth::Address to = eth::parse_address_any_case(tx.to);
    crypto::Bytes data = crypto::hex_decode(tx.data, /*pad_odd=*/true);
    const eth::Uint256 value = eth::parse_uint256(tx.value, eth::IntText::decimal);
    // Read before the data is moved into the record below.
    const std::size_t length = data.size();
    // Packed encoding adds no padding: 1 + 20 + 32 + 32 = 85 bytes precede the data, so the length
    // field alone marks where the next record starts.
    const crypto::Bytes record =
        eth::abi_encode_packed({"uint8", "address", "uint256", "uint256", "bytes"},
                               {static_cast<unsigned>(value_of(tx.operation)), to, value, length, std::move(data)});
    payload.insert(payload.end(), record.begin(), record.end());
  }
  const crypto::Bytes encoded = eth::abi_encode({"bytes"}, {std::move(payload)});
  SafeTransaction bundle{
      .to = eth::to_checksum_address(safe_multisend_address),
      .operation = OperationType::DelegateCall,
      .data = "0x8d80ff0a" + crypto::hex_encode(encoded),
      .value = "0",
  };
  return bundle;
}

}  // namespace quillmoor::relayer_client::encode
