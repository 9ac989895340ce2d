#pragma once
// Address helpers: what an address or host text stands for, read without
// resolving it, so that code which only judges an address (the server's Host
// check, the builder signing's URL rule) needs neither a server nor a client.
#include <string_view>

namespace quillmoor::platform::net {

// Whether `address` is an IP address literal that reaches this machine
// alone: IPv4 in 127.0.0.0/8, the IPv6 address ::1, or an IPv4-mapped IPv6
// address of 127.0.0.0/8 (::ffff:127.0.0.0/104). An IPv6 address is written
// without brackets. Text that is no address literal in its standard form (a
// name, "127.1", "2130706433") gives false.
bool is_loopback_address(std::string_view address);

// Whether a host as written in a URL or a setting names this machine alone,
// read without resolving it: "localhost" in any letter case, or a loopback
// address literal.
bool is_loopback_host(std::string_view host);

}  // namespace quillmoor::platform::net
