#pragma once
// The EIP-712 domain struct of both exchange versions:
// EIP712Domain(string name,string version,uint256 chainId,address verifyingContract).
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_utils::model {

// A list of {"name", "type"} entries, as the typed-data document's "types" holds it.
inline const platform::value::Json EIP712_DOMAIN = {
    {{"name", "name"}, {"type", "string"}},
    {{"name", "version"}, {"type", "string"}},
    {{"name", "chainId"}, {"type", "uint256"}},
    {{"name", "verifyingContract"}, {"type", "address"}},
};

}  // namespace quillmoor::clob_client::order_utils::model
