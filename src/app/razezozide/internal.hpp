#pragma once
// What the gateway's theme files share and nobody else uses.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "clob_client/clob_types.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/task.hpp"

namespace quillmoor::app::razezozide::detail {

inline platform::Logger& gateway_log() { return platform::get_logger("app.razezozide"); }

// A request whose time-out bounds each phase (connecting, waiting for a
// connection, sending, each wait for data) and the request as a whole: an
// alert waits for these answers, and a service that trickles its answer a
// byte at a time never lets a phase run out.
inline platform::net::HttpRequest timed_request(std::string method, std::string url, double timeout,
                                                std::vector<std::pair<std::string, std::string>> query = {}) {
  platform::net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.query = std::move(query);
  r.with_timeout(timeout);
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

inline bool is_empty(const std::optional<std::string>& s) { return !s || s->empty(); }
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The level-2 credentials of the settings, when all three are non-empty.
std::optional<clob_client::ApiCreds> creds_from_settings(const Settings& s);

// A number as it is (a big integer by its nearest double), a text parsed as a
// decimal number; anything else (booleans included) throws
// std::invalid_argument naming the value ("could not convert string to float:
// 'abc'" for a text).
double to_number(const Json& v);

// How an operation ended: its value, or the error it failed with.
template <class T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
};

// Awaits `op` and answers its value or its error; a cancellation passes.
template <class T>
platform::Task<Settled<T>> settle(platform::Task<T> op) {
  Settled<T> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
    if (platform::is_cancellation(out.error)) throw;
  }
  co_return out;
}

}  // namespace quillmoor::app::razezozide::detail
