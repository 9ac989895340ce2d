#include "builder_signing/url.hpp"

#include <boost/url/parse.hpp>

namespace quillmoor::builder_signing {

bool is_loopback_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = parsed->host_name();
      for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return host == "localhost";
    }
    default:
      return false;
  }
}

bool is_credential_safe_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  return url.starts_with("http://") && is_loopback_url(url);
}

}  // namespace quillmoor::builder_signing
