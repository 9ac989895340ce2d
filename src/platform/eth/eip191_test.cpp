#include "platform/eth/eip191.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/eth/keccak.hpp"

namespace quillmoor::platform::eth {
namespace {

using crypto::hex_encode;

// Computed independently.
TEST(Eip191, PersonalMessageHashes) {
  EXPECT_EQ(hex_encode(personal_message_hash(crypto::bytes_of("Hello World"))),
            "a1de988600a42c4b4ab089b619297c17d53cffae5d5120d82d8a92d0bb3b78f2");
  EXPECT_EQ(hex_encode(personal_message_hash(Bytes{})),
            "5f35dce98ba4fba25530a026ed80b2cecdaa31091ba4958b99b52ea1d068adad");
  // A 32-byte hash is signed as its bytes, with the length 32 in the prefix.
  const Hash32 h = keccak256(std::string_view("quillmoor"));
  EXPECT_EQ(hex_encode(personal_message_hash(h)),
            "a4b1fb32c843e76369368a15342e926797efdc661e15653a4c23a421e834bc52");
}

}  // namespace
}  // namespace quillmoor::platform::eth
