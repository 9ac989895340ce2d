#pragma once
// The rule for URLs that carry credentials: https, or plain http only to a
// loopback host.
#include <string_view>

namespace quillmoor::builder_signing {

// True when the URL parses and its host is a loopback address: "localhost",
// an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback_url(std::string_view url);

// True for an "https://" URL, or an "http://" URL whose host is a loopback
// address. Schemes are matched in lower case only.
bool is_credential_safe_url(std::string_view url);

}  // namespace quillmoor::builder_signing
