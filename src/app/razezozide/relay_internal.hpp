#pragma once
// Pieces shared by the gateway's redemption and merging; not for other modules.
#include <string>
#include <string_view>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "platform/eth/abi.hpp"

namespace quillmoor::app::relay_internal {

// The words that set the two operations' messages apart.
struct Words {
  const char* noun;         // "Redemption" / "Merge": "<noun> attempt", "<noun> successful for", ...
  const char* description;  // "Redeem " / "Merge ": the relayer metadata before the condition id
  const char* lower;        // "redemption" / "merge": "Private key not configured for <lower>."
};

// The checks of a live call before its start message: a wallet key, then a
// condition id. std::invalid_argument with the operation's texts.
void check_live_call(const Settings& settings, const Words& words, const std::string& condition_id);

// The 32 condition bytes of a condition id: an optional "0x"/"0X", then
// exactly 64 hexadecimal digits of either case. std::invalid_argument
// "condition_id must be 64 hexadecimal digits after 0x: <id>" otherwise.
platform::eth::Bytes condition_bytes(std::string_view condition_id);

// The call data of a conditional-token function: `selector` (with "0x")
// followed by the lower-case hexadecimal standard encoding of the arguments
// (collateral PUSD_ADDRESS, parent collection zero, the condition, the index
// sets 1 and 2, then `extra` values), as `types` name them.
std::string call_data(std::string_view selector, const std::vector<std::string_view>& types,
                      std::string_view condition_id, std::vector<platform::eth::AbiValue> extra = {});

// The attempt loop: submissions through _call_relayer_with_retry, repeated
// (after 1 s, then 2 s) only while the relayer certainly received none; then
// the wait for the transaction on the worker pool. Logs the operation's
// messages; answers the mined or confirmed record, raises otherwise.
Task<Json> submit_and_confirm(RazezozideExecutor& gateway, Words words, std::string condition_id, std::string data);

}  // namespace quillmoor::app::relay_internal
