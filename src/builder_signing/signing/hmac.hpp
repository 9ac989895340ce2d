#pragma once
// The builder attribution signature: the same HMAC as the order-book
// service's level-2 headers, written once in order_helpers.
#include "order_helpers/hmac.hpp"

namespace quillmoor::builder_signing::signing {

using order_helpers::build_hmac_signature;

}  // namespace quillmoor::builder_signing::signing
