// ClobClient: API keys: create, derive, list and delete; builder and read-only keys.
#include <stdexcept>

#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client {

namespace {

// Creates, derives, lists and deletes API keys. The two level-1 calls turn their answer into
// ApiCreds through creds_of, which throws unless the answer is an object with all three texts; the
// level-2 calls hand the answer back as it came. New credentials are only returned, not stored in
// this client: the caller passes them to set_api_creds to reach level 2.
ApiCreds creds_of(const Json& answer) {
  auto text = [&](const char* key) {
    if (!answer.is_object()) throw std::invalid_argument("credentials answer is no object");
    auto it = answer.find(key);
    if (it == answer.end()) throw std::out_of_range(std::string("credentials answer has no \"") + key + "\"");
    if (!it->is_string()) throw platform::ValueError(std::string("credentials answer \"") + key + "\" is no text");
    return it->get<std::string>();
  };
  // Read one after the other, so the first bad entry decides the error: an answer with only
  // "apiKey" throws std::out_of_range for "secret". Empty texts pass, which is why
  // create_or_derive_api_key tests the key itself.
  std::string key = text("apiKey");
  std::string secret = text("secret");
  std::string passphrase = text("passphrase");
  return ApiCreds{.api_key = std::move(key), .api_secret = std::move(secret), .api_passphrase = std::move(passphrase)};
}

}  // namespace

ApiCreds ClobClient::create_api_key(std::optional<std::int64_t> nonce) {
  // Built before the post, so a client without a wallet key throws here and nothing is sent.
  HeaderList h = _l1_headers(nonce);
  return creds_of(_post(url(endpoints::CREATE_API_KEY), std::move(h)));
}

ApiCreds ClobClient::derive_api_key(std::optional<std::int64_t> nonce) {
  HeaderList h = _l1_headers(nonce);
  return creds_of(_get(url(endpoints::DERIVE_API_KEY), std::move(h)));
}

ApiCreds ClobClient::create_or_derive_api_key(std::optional<std::int64_t> nonce) {
  // Covers failed requests as well as answers that creds_of rejects. Without a wallet key the
  // create fails here too, and the derive then throws the level error to the caller.
  try {
    ApiCreds created = create_api_key(nonce);
    // Only the key is tested; credentials with a key but an empty secret are returned as they are.
    if (!created.api_key.empty()) return created;
  } catch (const std::exception&) {
    // Dropped: the derive below decides.
  }
  // Uses the same nonce as the create, and stands outside the try so that its errors reach the
  // caller.
  return derive_api_key(nonce);
}

Json ClobClient::get_api_keys() {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_API_KEYS);
  return _get(url(endpoints::GET_API_KEYS), std::move(h));
}

Json ClobClient::get_closed_only_mode() {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::CLOSED_ONLY);
  return _get(url(endpoints::CLOSED_ONLY), std::move(h));
}

Json ClobClient::delete_api_key() {
  // The request has no body naming a key, unlike delete_readonly_api_key.
  HeaderList h = _l2_headers(http_helpers::DELETE, endpoints::DELETE_API_KEY);
  return _delete(url(endpoints::DELETE_API_KEY), std::move(h));
}

Json ClobClient::create_builder_api_key() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::POST, endpoints::CREATE_BUILDER_API_KEY);
  return _post(url(endpoints::CREATE_BUILDER_API_KEY), std::move(h));
}

Json ClobClient::get_builder_api_keys() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_BUILDER_API_KEYS);
  return _get(url(endpoints::GET_BUILDER_API_KEYS), std::move(h));
}

Json ClobClient::revoke_builder_api_key() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::DELETE, endpoints::REVOKE_BUILDER_API_KEY);
  return _delete(url(endpoints::REVOKE_BUILDER_API_KEY), std::move(h));
}

Json ClobClient::create_readonly_api_key() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::POST, endpoints::CREATE_READONLY_API_KEY);
  return _post(url(endpoints::CREATE_READONLY_API_KEY), std::move(h));
}

Json ClobClient::get_readonly_api_keys() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_READONLY_API_KEYS);
  return _get(url(endpoints::GET_READONLY_API_KEYS), std::move(h));
}

Json ClobClient::delete_readonly_api_key(const std::string& key) {
  assert_level_2_auth();
  Json body = Json::object();
  // The key travels in the signed body, not in the path, so it needs no path_with_id check. An
  // empty key is sent as it is.
  body["key"] = key;
  return send_signed_body(http_helpers::DELETE, endpoints::DELETE_READONLY_API_KEY, body);
}

}  // namespace quillmoor::clob_client
