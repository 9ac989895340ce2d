#pragma once
// Authentication headers of the order-book service.
//   Level 1 (creating and deriving API keys): address, EIP-712 signature,
//   time and nonce.
//   Level 2 (every other private request): address, HMAC signature, time,
//   API key and passphrase.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clob_client/clob_types.hpp"
#include "clob_client/signer.hpp"

namespace quillmoor::clob_client::headers {

inline constexpr char ZIVA_ADDRESS[] = "ZIVA_ADDRESS";
inline constexpr char ZIVA_SIGNATURE[] = "ZIVA_SIGNATURE";
inline constexpr char ZIVA_TIMESTAMP[] = "ZIVA_TIMESTAMP";
inline constexpr char ZIVA_NONCE[] = "ZIVA_NONCE";
inline constexpr char ZIVA_API_KEY[] = "ZIVA_API_KEY";
inline constexpr char ZIVA_PASSPHRASE[] = "ZIVA_PASSPHRASE";

// Header name to value, in the order the service's documents list them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of a header, if present.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name);

// ZIVA_ADDRESS, ZIVA_SIGNATURE, ZIVA_TIMESTAMP, ZIVA_NONCE. A given timestamp
// is used as it is (0 included); without one the clock is read once, whole
// seconds. The nonce defaults to 0.
HeaderList create_level_1_headers(const Signer& signer, std::optional<std::int64_t> nonce = std::nullopt,
                                  std::optional<std::int64_t> timestamp = std::nullopt);

// ZIVA_ADDRESS, ZIVA_SIGNATURE, ZIVA_TIMESTAMP, ZIVA_API_KEY, ZIVA_PASSPHRASE.
// The signature covers the time, the method, the request path and the body:
// `serialized_body` when present (even empty), else `body` (a text as it is;
// a structured value as compact JSON, non-ASCII as UTF-8). Timestamp as for
// level 1.
HeaderList create_level_2_headers(const Signer& signer, const ApiCreds& creds, const RequestArgs& request_args,
                                  std::optional<std::int64_t> timestamp = std::nullopt);

}  // namespace quillmoor::clob_client::headers
