#pragma once
// A self-signed certificate for 127.0.0.1 and localhost, made once per
// process, for fake peers that speak TLS.
#include <string>

namespace quillmoor::platform::testing {

struct TlsCertificate {
  std::string cert_pem;  // also the CA the clients under test trust
  std::string key_pem;
};

const TlsCertificate& loopback_certificate();

}  // namespace quillmoor::platform::testing
