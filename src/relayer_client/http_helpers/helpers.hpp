#pragma once
// The relayer transport: one blocking HTTP/1.1 request per call, JSON bodies,
// only status 200 counts as success.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relayer_client/json.hpp"

namespace quillmoor::relayer_client::http_helpers {

inline constexpr std::string_view GET = "GET";
inline constexpr std::string_view POST = "POST";
inline constexpr std::string_view DELETE = "DELETE";
inline constexpr std::string_view PUT = "PUT";

using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// Connect and whole-request bounds of every relayer request, so that a call
// ends inside the caller's 30 s bound and never holds a worker for ever.
inline constexpr double CONNECT_TIMEOUT_SECONDS = 10.0;
inline constexpr double REQUEST_TIMEOUT_SECONDS = 20.0;

// The wire form of a JSON body: members in the map's order, ", " and ": "
// between items and between key and value, every character from U+007F up
// as a \uXXXX escape, no NaN or infinity (std::invalid_argument).
std::string json_body_text(const Json& data);

// Sends one request to the full URL `endpoint` with the caller's headers and,
// when `data` is present and not empty, its wire form as an application/json
// body. Returns the body decoded from JSON, or the body as a JSON text when
// it is no JSON (the empty body included). A status other than 200 throws
// RelayerApiException made from the answer; a failed exchange throws
// RelayerApiException "Request exception!" (no status) whose cause is the
// transport error. Redirects are followed only by requests without headers:
// a request that carries credentials never goes to another address.
Json request(std::string_view endpoint, std::string_view method, const std::optional<HeaderMap>& headers = std::nullopt,
             const std::optional<Json>& data = std::nullopt);

// As request, with the body given as its exact text (sent unchanged,
// application/json); no body when absent.
Json request_text(std::string_view endpoint, std::string_view method, const std::optional<HeaderMap>& headers,
                  const std::optional<std::string>& body);

Json post(std::string_view endpoint, const std::optional<HeaderMap>& headers = std::nullopt,
          const std::optional<Json>& data = std::nullopt);
Json get(std::string_view endpoint, const std::optional<HeaderMap>& headers = std::nullopt,
         const std::optional<Json>& data = std::nullopt);
// "delete" is a C++ keyword.
Json delete_(std::string_view endpoint, const std::optional<HeaderMap>& headers = std::nullopt,
             const std::optional<Json>& data = std::nullopt);

}  // namespace quillmoor::relayer_client::http_helpers
