#pragma once
// The JSON value type of the relayer client.
#include "platform/value/json.hpp"

namespace quillmoor::relayer_client {

using Json = platform::value::Json;

}  // namespace quillmoor::relayer_client
