#pragma once
// What the gateway's theme files share and nobody else uses.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"

namespace quillmoor::app::razezozide::detail {

inline platform::Logger& gateway_log() { return platform::get_logger("app.razezozide"); }

// A request whose time-out bounds each phase (connecting, waiting for a
// connection, sending, each wait for data), not the request as a whole.
inline platform::net::HttpRequest timed_request(std::string method, std::string url, double timeout,
                                                std::vector<std::pair<std::string, std::string>> query = {}) {
  platform::net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.query = std::move(query);
  r.connect_timeout = r.read_timeout = r.write_timeout = r.pool_timeout = timeout;
  return r;
}

inline platform::net::HttpRequest get_request(std::string url, double timeout,
                                              std::vector<std::pair<std::string, std::string>> query = {}) {
  return timed_request("GET", std::move(url), timeout, std::move(query));
}

// The shared HTTP client; throws std::runtime_error once it is closed.
platform::net::HttpClient& open_http(const std::unique_ptr<platform::net::HttpClient>& http);

// The text of an error for a log line or a message.
std::string error_text(const std::exception_ptr& error);

}  // namespace quillmoor::app::razezozide::detail
