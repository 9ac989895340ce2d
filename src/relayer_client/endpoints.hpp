#pragma once
// The relayer's endpoint paths, appended to its base URL.
#include <string_view>

namespace quillmoor::relayer_client {

inline constexpr std::string_view GET_NONCE = "/nonce";
inline constexpr std::string_view GET_TRANSACTION = "/transaction";
inline constexpr std::string_view GET_TRANSACTIONS = "/transactions";
inline constexpr std::string_view SUBMIT_TRANSACTION = "/submit";
inline constexpr std::string_view GET_DEPLOYED = "/deployed";

}  // namespace quillmoor::relayer_client
