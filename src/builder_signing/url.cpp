#include "builder_signing/url.hpp"

#include <boost/url/parse.hpp>

#include "platform/net/address.hpp"

namespace quillmoor::builder_signing {

bool is_loopback_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::name:
      // The address as written (an IPv6 one without its brackets, a name
      // still percent-encoded), read without resolving it.
      return platform::net::is_loopback_host(parsed->encoded_host_address());
    default:
      return false;
  }
}

bool is_credential_safe_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  return url.starts_with("http://") && is_loopback_url(url);
}

}  // namespace quillmoor::builder_signing
