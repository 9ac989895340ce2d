#pragma once
// The level-2 request signature (the shared HMAC of order_helpers).
#include "order_helpers/hmac.hpp"

namespace quillmoor::clob_client::signing {

using order_helpers::build_hmac_signature;
using order_helpers::hmac_key_from_secret;

}  // namespace quillmoor::clob_client::signing
