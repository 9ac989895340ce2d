#include "platform/net/address.hpp"

#include <gtest/gtest.h>

namespace quillmoor::platform::net {
namespace {

// The loopback rule reads address literals in their standard form only; a
// spelling that only a resolver reads, or a name, is no loopback address
// (what a name leads to is the resolver's answer, judged as an address).
TEST(LoopbackAddress, TheWholeOf127And1AndTheMappedFormAreLoopbackNothingElse) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.1.1", true},
      {"127.255.255.255", true},
      {"127.0.0.0", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:127.9.8.7", true},
      {"::ffff:7f00:1", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:128.0.0.1", false},
      {"::127.0.0.1", false},  // the old IPv4-compatible form is not mapped
      {"1::1", false},
      {"fe80::1", false},
      {"127.1", false},
      {"2130706433", false},
      {"127.000.000.001", false},
      {"[::1]", false},
      {"localhost", false},
      {"", false},
      {"127.0.0.1 ", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(is_loopback_address(address), loopback) << address;
}

TEST(LoopbackHost, LocalhostInAnyCaseOrALoopbackAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},         {"LocalHost", true},   {"127.0.0.1", true}, {"::1", true},
      {"::ffff:127.0.0.1", true},  {"localhost.", false}, {"localhost.example", false},
      {"127.0.0.1.nip.io", false}, {"0.0.0.0", false},    {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

}  // namespace
}  // namespace quillmoor::platform::net
