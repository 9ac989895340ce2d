/*
 * Text helpers for hexadecimal strings, names and addresses, and random numbers for seeds. Random
 * values come from one generator for the whole process, created on first use and guarded by a
 * mutex, so threads may draw at the same time. generate_seed scales the current time by such a
 * draw.
 */
#include "order_helpers/utils.hpp"

#include <cstring>
#include <mutex>
#include <random>

#include "platform/clock.hpp"
#include "platform/crypto/random.hpp"
#include "platform/eth/address.hpp"
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::order_helpers {

namespace {

// The cast matters where char is signed: bytes of 0x80 and above would be negative. The range
// starts at 0x21, so a space is not punctuation.
bool is_ascii_punctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z');
}

// The shared generator, seeded once from the operating system.
class SharedRandom {
 public:
  SharedRandom() {
    const auto seed = platform::crypto::random_bytes(sizeof(std::uint64_t) * 4);
    std::uint64_t words[4];
    std::memcpy(words, seed.data(), sizeof(words));
    // seed_seq keeps 32 bits of each value, so the four 64-bit words are split into eight halves
    // to use all 32 random bytes.
    std::seed_seq seq{static_cast<std::uint32_t>(words[0]), static_cast<std::uint32_t>(words[0] >> 32),
                      static_cast<std::uint32_t>(words[1]), static_cast<std::uint32_t>(words[1] >> 32),
                      static_cast<std::uint32_t>(words[2]), static_cast<std::uint32_t>(words[2] >> 32),
                      static_cast<std::uint32_t>(words[3]), static_cast<std::uint32_t>(words[3] >> 32)};
    engine_.seed(seq);
  }

  double draw() {
    std::uint64_t bits;
    {
      // The lock covers just the engine step, which changes shared state; the conversion works on
      // a local copy.
      std::lock_guard lock(mutex_);
      bits = engine_();
    }
    // The top 53 bits as a fraction: every value k / 2^53, k < 2^53, equally likely.
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

}  // namespace

std::string prepend_zx(std::string_view in_str) {
  // Texts of one or two characters come back unchanged: "ab" stays "ab", while "abc" becomes
  // "0xabc". The prefix test is case-sensitive, so "0X12" becomes "0x0X12".
  if (in_str.size() > 2 && in_str.substr(0, 2) != "0x") return "0x" + std::string(in_str);
  return std::string(in_str);
}

// Lowers the case first, then drops ASCII punctuation; spaces stay, so "What's Up?" becomes "whats
// up".
std::string normalize(std::string_view s) {
  std::string lower = platform::value::to_lower(s);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    if (!is_ascii_punctuation(c)) out += c;  // bytes of multi-byte characters are never ASCII
  }
  return out;
}

std::string normalize_address(std::string_view address) { return platform::eth::to_checksum_address(address); }

double random_unit() {
  // A local static is built on the first call, and the language guarantees that this happens once
  // even if several threads arrive together.
  static SharedRandom shared;
  return shared.draw();
}

std::int64_t generate_seed() {
  const double t = platform::now();
  const double u = random_unit();
  // The draw is below 1, so the seed lies between 0 and the current time: a time of 1000 and a
  // draw of 0.25 give 250. Two calls can return the same value.
  return static_cast<std::int64_t>(platform::value::nearest_even(t * u));
}

}  // namespace quillmoor::order_helpers
