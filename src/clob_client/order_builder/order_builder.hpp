#pragma once
// The order builder package: OrderBuilder and ROUNDING_CONFIG, the rounding
// helpers and the side words.
#include "clob_client/order_builder/builder.hpp"
#include "clob_client/order_builder/constants.hpp"
#include "clob_client/order_builder/helpers.hpp"
