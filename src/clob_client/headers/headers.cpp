/*
 * Builds the authentication headers for both signature levels. Level 1 signs timestamp and nonce
 * with the wallet; level 2 signs timestamp, method, path and body with the API secret. Both fall
 * back to the platform clock when no timestamp is given.
 */
#include "clob_client/headers/headers.hpp"

#include <cmath>

#include "clob_client/signing/eip712.hpp"
#include "clob_client/signing/hmac.hpp"
#include "platform/clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::headers {

namespace {

// Whole seconds since the Unix epoch, the fraction dropped.
std::int64_t now_seconds() { return static_cast<std::int64_t>(std::trunc(platform::now())); }

// The text of the body to sign, if any.
std::optional<std::string> body_to_sign(const RequestArgs& args) {
  // Text that is already serialized wins, since serializing the body again could give different
  // bytes from those signed.
  if (args.serialized_body) return *args.serialized_body;
  if (!args.body || args.body->is_null()) return std::nullopt;
  // A string body is signed as it is, without JSON quotes.
  if (args.body->is_string()) return args.body->get<std::string>();
  return platform::value::dump_json(*args.body, platform::value::DumpOptions::compact(false));
}

}  // namespace

// Names must match exactly, including case, and the first match wins. The view is valid only as
// long as the list.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

HeaderList create_level_1_headers(const Signer& signer, std::optional<std::int64_t> nonce,
                                  std::optional<std::int64_t> timestamp) {
  const std::int64_t ts = timestamp ? *timestamp : now_seconds();
  // A missing nonce counts as 0, which is both signed and sent.
  const std::int64_t n = nonce.value_or(0);
  std::string signature = signing::sign_clob_auth_message(signer, ts, n);
  return {
      {ZIVA_ADDRESS, signer.address()},
      {ZIVA_SIGNATURE, std::move(signature)},
      {ZIVA_TIMESTAMP, std::to_string(ts)},
      {ZIVA_NONCE, std::to_string(n)},
  };
}

HeaderList create_level_2_headers(const Signer& signer, const ApiCreds& creds, const RequestArgs& request_args,
                                  std::optional<std::int64_t> timestamp) {
  // Converted once, so the signed timestamp and the one in the header are the same text.
  const std::string ts = std::to_string(timestamp ? *timestamp : now_seconds());
  const std::optional<std::string> body = body_to_sign(request_args);
  std::string signature =
      signing::build_hmac_signature(creds.api_secret, ts, request_args.method, request_args.request_path,
                                    body ? std::optional<std::string_view>(*body) : std::nullopt);
  return {
      {ZIVA_ADDRESS, signer.address()}, {ZIVA_SIGNATURE, std::move(signature)},  {ZIVA_TIMESTAMP, ts},
      {ZIVA_API_KEY, creds.api_key},    {ZIVA_PASSPHRASE, creds.api_passphrase},
  };
}

}  // namespace quillmoor::clob_client::headers
