#pragma once
// A scripted HTTP peer on 127.0.0.1 for tests, on a thread of its own (so
// blocking clients can call it from the test thread). Routes are scripted by
// method and path, and optionally the query; every request is recorded. On
// cue it holds requests until the test answers them, and refuses connections.
//
// With tls, the peer speaks TLS with loopback_certificate(); with http2 as
// well it offers HTTP/2 by ALPN, and a client that takes it gets the
// h2_response to every stream (its HTTP/2 side decodes no request headers,
// so such requests are recorded with protocol "HTTP/2" and no method or path).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/headers.hpp"

namespace quillmoor::platform::testing {

// Query parameters, percent-decoded ("+" reads as a space).
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double delay = 0;    // seconds before the answer (the peer notices a client that leaves meanwhile)
  bool drop = false;   // close the connection instead of answering
  bool stall = false;  // read the request's header only, then neither read nor answer
  bool held = false;   // read the request, then wait for release() to answer it
  // Seconds between bytes: the head is written at once, then the body one
  // byte at a time, this far apart, so that a client waiting for a pause in
  // the data never sees one. Ends early when the client leaves.
  double trickle = 0;
  // Send the head (announcing the whole body) and only this many bytes of
  // the body, then close the connection: an answer cut short.
  std::optional<std::size_t> cut_body_at;

  // Holds the request until FakeHttpServer::release() gives its answer.
  static FakeResponse hold();
  // This answer, trickled at one byte per `seconds`.
  FakeResponse trickled(double seconds) &&;

  static FakeResponse json(std::string body, int status = 200);
  static FakeResponse text(std::string body, int status = 200);
  static FakeResponse redirect(std::string location, int status = 302);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  QueryParams query_params;  // the query, in order
  net::Headers headers;
  std::string body;
  std::string protocol;        // "HTTP/1.1", "HTTP/1.0" or "HTTP/2"
  std::size_t connection = 0;  // 1-based number of the connection it came on
  bool client_left = false;    // the client closed the connection before the answer
};

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;
    bool http2 = false;  // with tls: offer "h2" by ALPN
  };

  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The certificate clients must trust when tls is on.
  const std::string& ca_pem() const;

  // Requests to `path` (with any query) with `method` get `response`; with
  // a list, each request takes the next and the last one repeats. Scripting
  // a route again replaces it. Unscripted paths answer 404.
  void route(std::string method, std::string path, FakeResponse response);
  void route(std::string method, std::string path, std::vector<FakeResponse> responses);
  // The same for requests whose query holds exactly `query`: the same pairs,
  // in any order. Such a route wins over the route of any query.
  void route(std::string method, std::string path, QueryParams query, FakeResponse response);
  void route(std::string method, std::string path, QueryParams query, std::vector<FakeResponse> responses);
  // Requests no route matches get `handler`'s answer (in place of 404). It
  // runs on the peer's thread, one request at a time.
  void set_handler(std::function<FakeResponse(const RecordedRequest&)> handler);
  void set_h2_response(FakeResponse response);

  // Requests held by FakeResponse::hold(), as indexes into requests(), in
  // the order they came.
  std::vector<std::size_t> held() const;
  // Waits (blocking) until `n` requests are held; false after `bound`.
  bool wait_for_held(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Answers held request `index` (its delay, drop and status apply as
  // scripted); throws std::logic_error when that request is not held, and
  // std::invalid_argument for an answer that would hold it again.
  void release(std::size_t index, FakeResponse response);

  // Closes the listener and every open connection (requests in flight or
  // held get no answer and leave held()): new connections are refused until
  // accept_connections() listens again, on the same port. Both return once
  // done.
  void refuse_connections();
  void accept_connections();

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;
  // Waits (blocking) until `n` requests were recorded; false after `bound`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Waits until request number `index` (0-based) is marked client_left.
  bool wait_for_client_left(std::size_t index, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  struct Impl;  // defined in fake_http_server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 that accepts connections and never answers or
// reads: connecting succeeds, any handshake or answer then hangs.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::uint16_t port() const;
  std::size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A loopback port where nothing listens (connections are refused).
std::uint16_t closed_port();

}  // namespace quillmoor::platform::testing
