#pragma once
// The wallet kinds that can stand behind a version-1 order.
#include <cstdint>

namespace quillmoor::clob_client::order_utils::model {

enum class SignatureTypeV1 : std::uint8_t {
  EOA = 0,               // the key's own account
  ZIVA_PROXY = 1,        // a proxy wallet of the key
  ZIVA_GNOSIS_SAFE = 2,  // a Gnosis Safe owned by the key
};

constexpr int to_int(SignatureTypeV1 t) { return static_cast<int>(t); }
// The member of a number; a number that names none (3 included) throws
// std::invalid_argument.
SignatureTypeV1 signature_type_v1_from_int(long long value);

}  // namespace quillmoor::clob_client::order_utils::model
