#pragma once
// The wallet kinds that can stand behind a version-2 order: those of version 1
// with the same numbers, and a wallet contract that validates signatures
// itself (EIP-1271).
#include <cstdint>

namespace quillmoor::clob_client::order_utils::model {

enum class SignatureTypeV2 : std::uint8_t {
  EOA = 0,
  ZIVA_PROXY = 1,
  ZIVA_GNOSIS_SAFE = 2,
  ZIVA_1271 = 3,  // the user's deposit wallet; the order's signer is the wallet itself
};

constexpr int to_int(SignatureTypeV2 t) { return static_cast<int>(t); }
// The member of a number; a number that names none throws
// std::invalid_argument.
SignatureTypeV2 signature_type_v2_from_int(long long value);

}  // namespace quillmoor::clob_client::order_utils::model
