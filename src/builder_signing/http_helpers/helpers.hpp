#pragma once
// The request functions that carry a remote builder signer's request.
#include <optional>
#include <string>
#include <string_view>

#include "builder_signing/sdk_types.hpp"
#include "platform/error.hpp"

namespace quillmoor::builder_signing::http_helpers {

inline constexpr std::string_view GET = "GET";
inline constexpr std::string_view POST = "POST";
inline constexpr std::string_view DELETE = "DELETE";
inline constexpr std::string_view PUT = "PUT";

// A request that carries a bearer token is bounded (connect, whole request)
// so that it never holds a worker thread for ever.
inline constexpr double CONNECT_TIMEOUT_SECONDS = 10.0;
inline constexpr double REQUEST_TIMEOUT_SECONDS = 30.0;

// An answer with a status other than 200; it holds the answer.
class StatusError : public platform::Error {
 public:
  StatusError(int status_code, std::string body);
  int status_code() const noexcept { return status_code_; }
  const std::string& body() const noexcept { return body_; }

 private:
  int status_code_;
  std::string body_;
};

// One HTTP request with `method` to `endpoint`, the given headers and, when
// `data` is present and not empty, `data` as a JSON body. Redirects are not
// followed. Returns the body decoded from JSON, or the body as a JSON text
// when it is no JSON. A status other than 200 throws StatusError; a failed
// exchange throws platform::Error "Request exception!" with the transport
// error as its cause.
Json request(std::string_view endpoint, std::string_view method, const std::optional<HeaderMap>& headers = std::nullopt,
             const std::optional<Json>& data = std::nullopt);

Json post(std::string_view endpoint, const std::optional<HeaderMap>& headers = std::nullopt,
          const std::optional<Json>& data = std::nullopt);

}  // namespace quillmoor::builder_signing::http_helpers
