#include "platform/eth/keccak.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"

namespace quillmoor::platform::eth {
namespace {

using crypto::hex_encode;

TEST(Keccak256, KnownDigests) {
  // Published values (not SHA3-256, whose digest of "" begins a7ffc6f8).
  EXPECT_EQ(hex_encode(keccak256(std::string_view(""))),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hex_encode(keccak256(std::string_view("abc"))),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Computed independently: exactly one rate block of zeros, and a two-block text.
  EXPECT_EQ(hex_encode(keccak256(Bytes(136, 0))),
            "3a5912a7c5faa06ee4fe906253e339467a9ce87d533c65be3c15cb231cdb25f9");
  EXPECT_EQ(hex_encode(keccak256(std::string(200, 'a'))),
            "96ea54061def936c4be90b518992fdc6f12f535068a256229aca54267b4d084d");
}

TEST(Keccak256, ConcatEqualsHashOfTheWhole) {
  const std::string whole(200, 'a');
  const std::string_view a(whole.data(), 7), b(whole.data() + 7, 130), c(whole.data() + 137, 63);
  EXPECT_EQ(keccak256_concat({crypto::bytes_of(a), crypto::bytes_of(b), crypto::bytes_of(c)}), keccak256(whole));
  EXPECT_EQ(keccak256_concat({}), keccak256(Bytes{}));
}

}  // namespace
}  // namespace quillmoor::platform::eth
