#pragma once
// The exchange order package: both exchange order builders, the order salt,
// and the records and enumerations of the model.
#include "clob_client/order_utils/exchange_order_builder_v1.hpp"
#include "clob_client/order_utils/exchange_order_builder_v2.hpp"
#include "clob_client/order_utils/model/model.hpp"
#include "clob_client/order_utils/utils.hpp"

namespace quillmoor::clob_client::order_utils {

using model::OrderDataV1;
using model::OrderDataV2;
using model::OrderV1;
using model::OrderV2;
using model::Side;
using model::SideString;
using model::SignatureTypeV1;
using model::SignatureTypeV2;
using model::SignedOrderV1;
using model::SignedOrderV2;

}  // namespace quillmoor::clob_client::order_utils

namespace quillmoor::clob_client {

// The application names order sides and wallet kinds from the top of the client.
using order_utils::model::Side;
using order_utils::model::SignatureTypeV2;

}  // namespace quillmoor::clob_client
