/*
 * Runs one blocking HTTP exchange and turns its outcome into a Json value or an exception. post
 * goes through request, which uses a process-wide client and sets fixed timeouts on the call.
 * Failures fall into two kinds: a transport error becomes a platform::Error with its cause, and a
 * status other than 200 becomes a StatusError.
 */
#include "builder_signing/http_helpers/helpers.hpp"

#include <fmt/format.h>

#include <exception>

#include "platform/net/http_client.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::builder_signing::http_helpers {

namespace net = platform::net;
namespace value = platform::value;

namespace {

// The one client of the process; never destroyed, since a call abandoned on
// a worker thread may still be in it while the process ends.
net::HttpClient& client() {
  static net::HttpClient* instance = [] {
    net::HttpClientOptions options;
    options.thread_name = "builder_http";
    return new net::HttpClient(options);
  }();
  return *instance;
}

// Null, "", [] and {} count as empty and send no body; 0 and false do not, so they are sent.
bool is_empty(const Json& data) {
  return data.is_null() || ((data.is_object() || data.is_array() || data.is_string()) && data.empty());
}

}  // namespace

StatusError::StatusError(int status_code, std::string body)
    : platform::Error(fmt::format("HTTP status {}", status_code)), status_code_(status_code), body_(std::move(body)) {}

Json request(std::string_view endpoint, std::string_view method, const std::optional<HeaderMap>& headers,
             const std::optional<Json>& data) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(endpoint);
  if (headers)
    for (const auto& [name, val] : *headers) req.headers.add(name, val);
  if (data && !is_empty(*data)) {
    req.headers.set("Content-Type", "application/json");
    req.body = value::dump_json(*data);
  }
  req.connect_timeout = CONNECT_TIMEOUT_SECONDS;
  req.timeout = REQUEST_TIMEOUT_SECONDS;
  req.follow_redirects = false;

  net::HttpResponse resp;
  try {
    resp = client().request_sync(std::move(req));
  } catch (const std::exception&) {
    throw platform::Error("Request exception!", std::current_exception());
  }
  // Thrown outside the try block above, so it is not rewrapped as "Request exception!".
  if (resp.status != 200) throw StatusError(resp.status, resp.body);
  try {
    return value::parse_json(resp.body);
  } catch (const std::exception&) {
    // A plain answer such as OK is no JSON and comes back as the string "OK".
    return Json(resp.body);
  }
}

Json post(std::string_view endpoint, const std::optional<HeaderMap>& headers, const std::optional<Json>& data) {
  return request(endpoint, POST, headers, data);
}

}  // namespace quillmoor::builder_signing::http_helpers
