/*
 * Checks the order helpers against fixed pairs of input and output where the result is determined,
 * and against bounds where it is random. The random tests rely on properties that hold for every
 * draw, so they need no fixed seed. The seed test also reads the platform clock, because the clock
 * reading is the upper limit of a seed.
 */
#include "order_helpers/utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace quillmoor::order_helpers {
namespace {

TEST(PrependZx, AddsThePrefixOnlyToLongerTextsWithoutIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"a", "a"},         {"ab", "ab"},        // two characters never get it
      {"abc", "0xabc"},                                            // three do
      {"0x", "0x"},       {"0xabc", "0xabc"}, {"0Xab", "0x0Xab"},  // only the lower-case prefix counts
      {"x0ab", "0xx0ab"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(prepend_zx(in), out) << in;
}

TEST(Normalize, LowerCasesAndDropsAsciiPunctuationOnly) {
  EXPECT_EQ(normalize("Hello, World!"), "hello world");
  EXPECT_EQ(normalize("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"), "");
  // Non-ASCII letters and punctuation stay; white space stays.
  EXPECT_EQ(normalize("ÉTÉ\t– Straße?"), "été\t– straße");
}

TEST(NormalizeAddress, GivesTheChecksumFormAndRefusesShortAddresses) {
  constexpr char kChecksum[] = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";  // the EIP-55 document's example
  EXPECT_EQ(normalize_address("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"), kChecksum);
  EXPECT_EQ(normalize_address(kChecksum), kChecksum);
  // One hex digit short: 39 instead of 40.
  EXPECT_THROW(normalize_address("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beae"), std::invalid_argument);
}

TEST(RandomUnit, StaysInTheHalfOpenUnitIntervalAcrossThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start and indexed by thread, so each thread appends to its own vector
  // and no lock is needed.
  std::vector<std::vector<double>> draws(4);
  for (std::size_t t = 0; t < draws.size(); ++t) {
    threads.emplace_back([&draws, t] {
      for (int i = 0; i < 2000; ++i) draws[t].push_back(random_unit());
    });
  }
  for (auto& th : threads) th.join();
  std::set<double> distinct;
  for (const auto& v : draws) {
    for (double d : v) {
      ASSERT_GE(d, 0.0);
      ASSERT_LT(d, 1.0);
      distinct.insert(d);
    }
  }
  EXPECT_GT(distinct.size(), 7990u);  // 8000 draws of 53 bits: repeats would be a broken generator
}

TEST(GenerateSeed, LiesBetweenZeroAndTheClockReading) {
  for (int i = 0; i < 200; ++i) {
    const std::int64_t seed = generate_seed();
    // Read after the seed is made, so it is no earlier than the reading the seed used. The ceiling
    // allows for rounding up: a clock of 10.6 times a draw near 1 may round to 11.
    const double after = platform::now();
    EXPECT_GE(seed, 0);
    EXPECT_LE(static_cast<double>(seed), std::ceil(after));
  }
}

}  // namespace
}  // namespace quillmoor::order_helpers
