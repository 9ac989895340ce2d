#include "clob_client/fees.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/value/number.hpp"

namespace quillmoor::clob_client {
namespace {

using platform::value::format_number;

TEST(FeeSlippage, AcceptsZeroAndOneToHundred) {
  for (double ok : {0.0, 1.0, 2.5, 100.0}) EXPECT_NO_THROW(validate_fee_slippage(ok)) << format_number(ok);
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {-1.0, 0.5, 100.5, inf, -inf, std::nan(""), 1e-300}) {
    try {
      validate_fee_slippage(bad);
      ADD_FAILURE() << format_number(bad) << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "fee_slippage must be 0 or a percentage between 1 and 100");
    }
  }
}

// Price 0.5, fee rate 0.1, exponent 1, builder taker rate 0.01, amount 100.
TEST(FeeSizing, WorkedTable) {
  struct Row {
    double balance, slippage, result;
  };
  const Row rows[] = {
      {200, 0, 100.0},                   // balance ample
      {106, 0, 100.0},                   // balance equal to the total cost: reduced branch, same value
      {100, 0, 94.0},  {100, 10, 93.5},  // platform fee 5.500000000000001
      {50, 0, 47.0},   {0, 0, 0.0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(adjust_buy_amount_for_fees(100, 0.5, r.balance, 0.1, 1, 0.01, r.slippage), r.result)
        << "balance " << format_number(r.balance) << " slippage " << format_number(r.slippage);
}

TEST(FeeSizing, EdgeCases) {
  // Exponent 0: the platform rate is the fee rate itself (fee 100/0.5*0.1 = 20).
  EXPECT_EQ(adjust_buy_amount_for_fees(100, 0.5, 100, 0.1, 0, 0), 80.0);
  // No fees: the amount while the balance exceeds it, else the balance.
  EXPECT_EQ(adjust_buy_amount_for_fees(40, 0.3, 50, 0, 2, 0), 40.0);
  EXPECT_EQ(adjust_buy_amount_for_fees(40, 0.3, 40, 0, 2, 0), 40.0);
  EXPECT_EQ(adjust_buy_amount_for_fees(40, 0.3, 25, 0, 2, 0), 25.0);
  // Fees beyond the balance: 0, never negative.
  EXPECT_EQ(adjust_buy_amount_for_fees(100, 0.01, 1, 1.0, 0, 0.5), 0.0);
  // Fees are computed on the full amount when the balance is above it.
  EXPECT_EQ(adjust_buy_amount_for_fees(100, 0.5, 100.5, 0.1, 1, 0.01), 94.5);
  // The slippage is validated before anything is computed.
  EXPECT_THROW(adjust_buy_amount_for_fees(100, 0.5, 100, 0.1, 1, 0.01, 0.5), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::clob_client
