#pragma once
// The relayer's hex-prefix helper is the shared one of order_helpers.
#include "order_helpers/utils.hpp"

namespace quillmoor::relayer_client::utils {

using order_helpers::prepend_zx;

}  // namespace quillmoor::relayer_client::utils
