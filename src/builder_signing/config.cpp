/*
 * Checks the signing settings once, at construction, and later turns a request's method, path,
 * body and timestamp into attribution headers. Which settings were stored decides the builder
 * type, and that type picks the route: the signer built in the constructor, or a POST to the
 * remote signer whose JSON answer is checked field by field. The two routes fail differently:
 * local errors propagate, while remote ones are printed and become an empty result, so callers
 * must handle both.
 */
#include "builder_signing/config.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "builder_signing/http_helpers/helpers.hpp"
#include "builder_signing/url.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::builder_signing {

namespace {

bool blank(std::string_view text) { return platform::value::strip(text).empty(); }

// The signer's answer as a header record: an object holding the four header
// names with text values.
BuilderHeaderPayload payload_from_answer(const Json& answer) {
  // These throws do not reach the caller of generate_builder_headers; remote_headers catches them
  // and returns no headers.
  if (!answer.is_object()) throw std::runtime_error("remote signer answer is not a JSON object");
  // Takes text only: a timestamp sent as a JSON number is refused, not converted.
  auto field = [&](const char* name) -> std::string {
    auto it = answer.find(name);
    if (it == answer.end() || !it->is_string())
      throw std::runtime_error(fmt::format("remote signer answer lacks the text {}", name));
    return it->get<std::string>();
  };
  // The values are positional, so their order must match the fields of BuilderHeaderPayload.
  return BuilderHeaderPayload{field("ZIVA_BUILDER_API_KEY"), field("ZIVA_BUILDER_TIMESTAMP"),
                              field("ZIVA_BUILDER_PASSPHRASE"), field("ZIVA_BUILDER_SIGNATURE")};
}

}  // namespace

BuilderConfig::BuilderConfig(std::optional<RemoteBuilderConfig> remote_builder_config,
                             std::optional<BuilderApiKeyCreds> local_builder_creds) {
  if (remote_builder_config) {
    if (!_has_valid_remote_url(remote_builder_config->url)) throw std::invalid_argument("invalid remote url!");
    // An absent token is allowed and means a signer called without authorization; a token that is
    // present but empty is an error.
    if (remote_builder_config->token && remote_builder_config->token->empty())
      throw std::invalid_argument("invalid auth token");
    remote_builder_config_ = std::move(remote_builder_config);
  }
  if (local_builder_creds) {
    if (!_has_valid_local_creds(local_builder_creds)) throw std::invalid_argument("invalid local builder credentials!");
    local_builder_creds_ = std::move(local_builder_creds);
    // Built from the stored member, because the parameter has just been moved from. The signer
    // therefore exists whenever local credentials do, which generate_builder_headers relies on.
    signer_.emplace(*local_builder_creds_);
  }
}

bool BuilderConfig::_has_valid_local_creds(const std::optional<BuilderApiKeyCreds>& creds) {
  if (!creds) return false;
  return !blank(creds->key) && !blank(creds->secret) && !blank(creds->passphrase);
}

bool BuilderConfig::_has_valid_remote_url(const std::optional<std::string>& url) {
  if (!url || url->empty() || blank(*url)) return false;
  return is_credential_safe_url(*url);
}

// Derived from the stored settings on each call, so there is no separate flag to keep in step. The
// order of the tests gives local credentials their precedence.
BuilderType BuilderConfig::get_builder_type() const {
  if (local_builder_creds_) return BuilderType::LOCAL;
  if (remote_builder_config_) return BuilderType::REMOTE;
  return BuilderType::UNAVAILABLE;
}

void BuilderConfig::_ensure_valid() const {
  if (get_builder_type() == BuilderType::UNAVAILABLE) throw std::invalid_argument("invalid builder creds configured!");
}

std::optional<BuilderHeaderPayload> BuilderConfig::generate_builder_headers(
    std::string_view method, std::string_view path, std::optional<std::string_view> body,
    std::optional<std::int64_t> timestamp) const {
  _ensure_valid();
  switch (get_builder_type()) {
    case BuilderType::LOCAL:
      return signer_->create_builder_header_payload(method, path, body, timestamp);
    case BuilderType::REMOTE:
      return remote_headers(method, path, body, timestamp);
    // Not reached after _ensure_valid; it keeps the switch complete over the enum.
    case BuilderType::UNAVAILABLE:
      break;
  }
  return std::nullopt;
}

std::optional<BuilderHeaderPayload> BuilderConfig::remote_headers(std::string_view method, std::string_view path,
                                                                  std::optional<std::string_view> body,
                                                                  std::optional<std::int64_t> timestamp) const {
  // Owns copies of the texts. An absent body stays absent instead of becoming an empty string, so
  // the signer can tell the two apart.
  const RemoteSignerPayload payload{std::string(method), std::string(path),
                                    body ? std::optional<std::string>(*body) : std::nullopt, timestamp};
  try {
    HeaderMap headers;
    const auto& token = remote_builder_config_->token;
    if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
    // Runs inside the try, so a failed request and an unusable answer end the same way. The
    // dereference is valid because this method is called only for the REMOTE type.
    return payload_from_answer(http_helpers::post(remote_builder_config_->url, headers, payload.to_dict()));
  } catch (const std::exception& e) {
    const std::string line = fmt::format("error calling remote signer: {}\n", platform::error_text(e));
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed at once so the line is not held back when standard output is buffered.
    std::fflush(stdout);
    return std::nullopt;
  }
}

}  // namespace quillmoor::builder_signing
