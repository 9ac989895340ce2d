#pragma once
// Bundling several Safe calls into one delegate call of the MultiSend contract.
#include <string_view>
#include <vector>

#include "relayer_client/models.hpp"

namespace quillmoor::relayer_client::encode {

// One DelegateCall to the checksummed `safe_multisend_address`, value "0",
// data multiSend(bytes) (selector 8d80ff0a) of the calls' packed records
// (operation uint8, to address, value uint256, data length uint256, data) in
// list order. Call data may lack "0x" or have an odd digit count; a value must
// be decimal integer text (std::invalid_argument otherwise).
SafeTransaction create_safe_multisend_transaction(const std::vector<SafeTransaction>& txns,
                                                  std::string_view safe_multisend_address);

}  // namespace quillmoor::relayer_client::encode
