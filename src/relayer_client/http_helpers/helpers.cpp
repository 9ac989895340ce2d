/*
 * Sends HTTP requests to the relayer through one shared client and returns the decoded answer. The
 * verb helpers pass through request, which serializes the data, and then request_text, which sends
 * the finished text. Transport failures and any status other than 200 leave as
 * RelayerApiException.
 */
#include "relayer_client/http_helpers/helpers.hpp"

#include <exception>

#include "platform/net/http_client.hpp"
#include "platform/value/json.hpp"
#include "relayer_client/exceptions.hpp"

namespace quillmoor::relayer_client::http_helpers {

namespace net = platform::net;
namespace value = platform::value;

namespace {

// The one client of the process; never destroyed, since a call abandoned on
// a worker thread may still be in it while the process ends.
net::HttpClient& client() {
  static net::HttpClient* instance = [] {
    net::HttpClientOptions options;
    options.thread_name = "relayer_http";
    return new net::HttpClient(options);
  }();
  return *instance;
}

// Only containers count as empty; a scalar such as 0 or "" is still sent as a body.
bool is_empty(const Json& data) { return (data.is_object() || data.is_array()) && data.empty(); }

// A 200 answer that is not JSON is returned as a JSON string instead of failing the call.
Json decode_or_text(const std::string& body) {
  try {
    return value::parse_json(body);
  } catch (const std::exception&) {
    return Json(body);
  }
}

}  // namespace

// The separators fix the spacing, so an object with a = 1 becomes {"a": 1}. Code that needs the
// exact bytes sent can take the text from here and hand it to request_text, which does not
// serialize it again.
std::string json_body_text(const Json& data) {
  value::DumpOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  options.ensure_ascii = true;
  options.allow_nan = false;
  return value::dump_json(data, options);
}

Json request(std::string_view endpoint, std::string_view method, const std::optional<HeaderMap>& headers,
             const std::optional<Json>& data) {
  std::optional<std::string> body;
  // Absent data, null, {} and [] all leave the body unset, and then no Content-Type is added
  // either.
  if (data && !data->is_null() && !is_empty(*data)) body = json_body_text(*data);
  return request_text(endpoint, method, headers, body);
}

Json request_text(std::string_view endpoint, std::string_view method, const std::optional<HeaderMap>& headers,
                  const std::optional<std::string>& body) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(endpoint);
  if (headers)
    for (const auto& [name, val] : *headers) req.headers.add(name, val);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = *body;
  }
  req.connect_timeout = CONNECT_TIMEOUT_SECONDS;
  req.timeout = REQUEST_TIMEOUT_SECONDS;
  // Redirects are followed only when the caller gave no headers, so those headers are not carried
  // on to a redirect target. With headers, a 302 reaches the status check below and throws.
  req.follow_redirects = !headers || headers->empty();
  req.version = net::HttpVersion::Http1_1;
  req.fresh_connection = true;

  net::HttpResponse resp;
  try {
    resp = client().request_sync(std::move(req));
  } catch (const std::exception&) {
    // The transport error travels along as the cause, which may_have_reached_server later inspects
    // to tell a failed connection from a lost reply.
    throw RelayerApiException(std::nullopt, Json("Request exception!"), std::current_exception());
  }
  // Other success codes, such as 201 or 204, also throw.
  if (resp.status != 200) throw RelayerApiException(RelayerResponse{resp.status, resp.body});
  return decode_or_text(resp.body);
}

Json post(std::string_view endpoint, const std::optional<HeaderMap>& headers, const std::optional<Json>& data) {
  return request(endpoint, POST, headers, data);
}

Json get(std::string_view endpoint, const std::optional<HeaderMap>& headers, const std::optional<Json>& data) {
  return request(endpoint, GET, headers, data);
}

Json delete_(std::string_view endpoint, const std::optional<HeaderMap>& headers, const std::optional<Json>& data) {
  return request(endpoint, DELETE, headers, data);
}

}  // namespace quillmoor::relayer_client::http_helpers
