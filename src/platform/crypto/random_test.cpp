/*
 * Checks the length and freshness of random output and the result of the comparison, not its
 * timing.
 */
#include "platform/crypto/random.hpp"

#include <gtest/gtest.h>

namespace quillmoor::platform::crypto {
namespace {

TEST(Random, GivesTheAskedLengthAndFreshBytes) {
  EXPECT_TRUE(random_bytes(0).empty());
  const Bytes a = random_bytes(32);
  const Bytes b = random_bytes(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);  // equal only with probability 2^-256
}

TEST(Random, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("token", "token"));
  EXPECT_FALSE(constant_time_equal("token", "tokem"));
  EXPECT_FALSE(constant_time_equal("Token", "token"));
  // Unequal lengths return false before any content is compared, even where one text begins with
  // the other.
  EXPECT_FALSE(constant_time_equal("token", "token2"));
  EXPECT_FALSE(constant_time_equal("", "x"));
  EXPECT_TRUE(constant_time_equal(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(constant_time_equal(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
}

}  // namespace
}  // namespace quillmoor::platform::crypto
