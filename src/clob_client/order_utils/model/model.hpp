#pragma once
// The exchange order vocabulary: sides, signature types, the order records of
// both versions and their typed-data constants. The wire-JSON functions live
// beside their records (order_data_v1.hpp, order_data_v2.hpp).
#include "clob_client/order_utils/model/ctf_exchange_v1_typed_data.hpp"
#include "clob_client/order_utils/model/ctf_exchange_v2_typed_data.hpp"
#include "clob_client/order_utils/model/order_data_v1.hpp"
#include "clob_client/order_utils/model/order_data_v2.hpp"
#include "clob_client/order_utils/model/side.hpp"
#include "clob_client/order_utils/model/signature_type_v1.hpp"
#include "clob_client/order_utils/model/signature_type_v2.hpp"
