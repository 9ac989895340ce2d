#pragma once
// A self-signed certificate for 127.0.0.1 and localhost, made once per
// process, for fake peers that speak TLS.
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace quillmoor::platform::testing {

struct TlsCertificate {
  std::string cert_pem;  // also the CA the clients under test trust
  std::string key_pem;
};

const TlsCertificate& loopback_certificate();

// A new TLS server context that presents loopback_certificate().
std::shared_ptr<boost::asio::ssl::context> loopback_server_context();

}  // namespace quillmoor::platform::testing
