/*
 * Decides whether an address or host text means this machine: inet_pton turns the text into bytes,
 * the bytes are tested, and no name is looked up. The host form accepts the name localhost as well
 * and leaves the rest to the address test.
 */
#include "platform/net/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>

#include "platform/net/headers.hpp"

namespace quillmoor::platform::net {

bool is_loopback_address(std::string_view address) {
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  // ::1, or ::ffff:a.b.c.d with a = 127.
  bool zero_prefix = true;
  for (std::size_t i = 0; i < 10; ++i) zero_prefix = zero_prefix && bytes[i] == 0;
  if (!zero_prefix) return false;
  if (bytes[10] == 0 && bytes[11] == 0 && bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0) return bytes[15] == 1;
  return bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127;
}

bool is_loopback_host(std::string_view host) { return iequals(host, "localhost") || is_loopback_address(host); }

}  // namespace quillmoor::platform::net
