#pragma once
// Outbound HTTP over libcurl, in two faces that share one configuration:
//  - request_sync(): blocking; meant for the worker pool. Connections (and
//    TLS sessions) are reused across calls and threads.
//  - request(): a coroutine; the transfer runs on the client's own I/O thread
//    (one curl multi handle) and completion resumes the awaiting coroutine on
//    its executor. Cancelling the awaiting coroutine aborts the transfer.
// Failures throw the taxonomy of platform/net/errors.hpp. A non-2xx answer is
// no error unless the caller asks HttpResponse::raise_for_status().
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/errors.hpp"
#include "platform/net/headers.hpp"
#include "platform/net/json_text.hpp"
#include "platform/task.hpp"

namespace quillmoor::platform::net {

enum class HttpVersion {
  Http1_1,  // HTTP/1.1 only
  Http2Tls  // HTTP/2 when TLS negotiates it, else HTTP/1.1
};

// The option records below are not aggregates on purpose: g++ 12 breaks a
// braced aggregate temporary (one with member defaults) used inside a
// co_await expression, e.g. co_await client.request(HttpRequest{...}).
struct HttpRequest {
  HttpRequest() {}
  std::string method = "GET";
  std::string url;
  // Appended to the URL's query, percent-encoded, in order.
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;

  // Seconds; nothing means "no limit" (the client's defaults apply first).
  std::optional<double> connect_timeout;  // connecting, TLS included → ConnectTimeout
  std::optional<double> timeout;          // the whole exchange; reported by phase
  std::optional<double> read_timeout;     // no byte received for this long → ReadTimeout
  std::optional<double> write_timeout;    // the body stalls for this long → WriteTimeout
  std::optional<double> pool_timeout;     // waiting for a free transfer slot → PoolTimeout

  bool follow_redirects = false;
  long max_redirects = 20;
  HttpVersion version = HttpVersion::Http1_1;
  // Open a new connection for this request and do not keep it.
  bool fresh_connection = false;
  // Whether sending this request twice does no more than sending it once.
  // Unset: by its method (GET, HEAD, PUT, DELETE, OPTIONS and TRACE are; POST,
  // PATCH and any other are not). libcurl sends a request again on its own when
  // a kept-alive connection ends before any answer, though the peer may have
  // read it; so a request that is not idempotent always goes out on a
  // connection of its own, as with fresh_connection, and is sent once. A
  // caller that knows its POST to be idempotent may set true to let it ride a
  // kept connection (and be re-sent when that connection turns out dead).
  std::optional<bool> idempotent;

  // Shorthand for the four per-phase time-outs and the total.
  HttpRequest& with_timeout(double seconds);
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the standard reason phrase of the status
  Headers headers;
  std::string body;
  std::string url;  // the final address, after redirects
  HttpVersion version = HttpVersion::Http1_1;
  int http_major = 1;  // 1 or 2, as negotiated
  std::string origin;  // scheme://host[:port] of the final address, for error texts

  bool is_success() const noexcept { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // Throws HTTPStatusError (status, body, headers) unless the status is 2xx.
  const HttpResponse& raise_for_status() const;
  // The body as JSON; throws JsonDecodeError.
  Json json() const;
};

struct HttpClientOptions {
  HttpClientOptions() {}
  // Used where a request leaves its own unset.
  std::optional<double> connect_timeout = 10.0;
  std::optional<double> timeout;
  std::optional<double> read_timeout;
  std::optional<double> write_timeout;
  std::optional<double> pool_timeout;
  // Transfers of request() running at once; more wait for a slot.
  std::size_t max_connections = 100;
  // Extra trusted certificate authorities (PEM) in place of the system
  // bundle; tests point it at a fake peer's certificate.
  std::string ca_pem;
  // Name of the I/O thread of request().
  std::string thread_name = "http_io";
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Ends the I/O thread; transfers still running fail with TransportError.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking; never call it on the event loop.
  HttpResponse request_sync(HttpRequest request) const;

  // On the loop. Logs failures at debug level on "platform.net.http".
  Task<HttpResponse> request(HttpRequest request);

  const HttpClientOptions& options() const noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (UTF-8 bytes as %XX).
std::string percent_encode(std::string_view text);

// "scheme://host[:port]" of an address: the only part of it error texts show.
std::string url_origin(std::string_view url);

// The standard reason phrase of a status ("Not Found"), or "".
std::string_view reason_phrase(int status);

}  // namespace quillmoor::platform::net
