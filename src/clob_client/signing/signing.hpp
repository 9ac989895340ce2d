#pragma once
// The signing package: the level-1 EIP-712 attestation and the HMAC request
// signature.
#include "clob_client/signing/eip712.hpp"  // get_clob_auth_domain, sign_clob_auth_message, MSG_TO_SIGN
#include "clob_client/signing/hmac.hpp"    // build_hmac_signature
#include "clob_client/signing/model.hpp"   // ClobAuth
