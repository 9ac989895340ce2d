#pragma once
// The HTTP/1.1 server: serves one Router on the event loop, with keep-alive,
// start-up and shutdown hooks and a graceful stop that lets requests in flight
// finish within a bound.
//
// What one client can cost is bounded: the open connections (beyond the
// limit a new one is answered 503 and closed), the header and body size of
// one request (431, 413), the request bodies held at once across connections
// (a declared length counts in full from its header on; a body that does not
// fit gets 503 and its connection is closed), the idle time before a request
// and while its body arrives, and the whole time of one request. Every byte
// that is not body counts toward the header limit: the header, and in a
// chunked body each chunk extension and the trailer (whose fields are read
// and dropped, never joined to the header's); a connection's read buffer
// holds at most header_limit bytes that are not parsed yet. Past either, 431
// and the connection is closed. Framing is strict: a transfer coding other
// than "chunked" alone, a transfer coding in HTTP/1.0 or a malformed chunked
// body (a chunk line or trailer line ended by a line feed alone included)
// gets 400 and the connection is closed.
//
// A fault in one request ends its connection only: the parser runs in the
// connection's session, so what it throws is answered there (431 or 400),
// and every step the loop runs for a connection (its completions included)
// runs inside a catch that logs an escaping error as a fault naming the
// connection, closes that connection and counts it out.
//
// Host names can be limited (ServerOptions::allowed_hosts, or decided from
// the address listened on by ServerOptions::hosts_for_address): a request
// whose Host header names another is answered 403 before it is routed, so that
// a page whose own name was made to point at this machine gets nothing from it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/router.hpp"
#include "platform/task.hpp"

namespace quillmoor::platform::net {

struct ServerOptions {
  ServerOptions() {}  // not an aggregate: see HttpRequest
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (see HttpServer::port())
  // The header with a chunked body's extensions and trailer, and what a
  // connection's read buffer holds unparsed; larger: 431.
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 8 * 1024 * 1024;   // larger: 413
  std::size_t max_connections = 256;           // more at once: 503 and close
  std::size_t body_budget = 64 * 1024 * 1024;  // bodies held at once; beyond: 503
  double keep_alive_timeout = 5.0;  // an idle connection is closed after this
  double body_idle_timeout = 10.0;  // no byte of a body for this long ends it
  double request_timeout = 60.0;    // reading one request / writing one answer
  double graceful_timeout = 3.0;    // stop(): bound for requests in flight
  // When not empty, the host names a request's Host header may give (any
  // letter case, with or without a port, "[::1]" for an IPv6 address): a
  // request with a Host field that gives another name, or no valid one, is
  // answered 403 with a detail naming it and its connection closed, before its
  // body is read or any route runs. A request without a Host is served. Empty:
  // every Host is served.
  std::vector<std::string> allowed_hosts;
  // When set, the Host names follow the address listened on: once the
  // listener is bound, start() calls this with that address (its standard
  // text, an IPv6 one without brackets) and its answer takes the place of
  // allowed_hosts, before any connection is accepted.
  std::function<std::vector<std::string>(const std::string& bound_address)> hosts_for_address;
};

class HttpServer {
 public:
  using Hook = std::function<Task<void>()>;

  explicit HttpServer(Router router, ServerOptions options = {});
  // Closes the listener and every connection at once (no hooks run).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Hooks run in the order added: start-up ones before the server listens,
  // shutdown ones after the connections have ended.
  void on_startup(Hook hook);
  void on_shutdown(Hook hook);

  // Runs the start-up hooks, then listens and accepts on the loop. A failing
  // hook or listen throws, and the server does not serve.
  Task<void> start();
  // The port listened on (after start()).
  std::uint16_t port() const;

  // Graceful stop: refuses new connections, closes idle ones, lets requests
  // in flight finish (their connections close after the answer) for at most
  // graceful_timeout, then closes the rest and cancels their handlers, and
  // runs the shutdown hooks (their failures are logged). Runs once; later
  // calls wait for the first one.
  Task<void> stop();

  // start() unless it has run, then serve until request_stop() (or
  // cancellation), then stop().
  Task<void> serve();
  // Makes serve() stop; callable on the loop at any time.
  void request_stop();

  std::size_t open_connections() const;
  // The bytes of request bodies held now, as counted against body_budget.
  std::size_t body_bytes_held() const;
  // The memory of the open connections' read buffers (each at most
  // header_limit).
  std::size_t read_bytes_held() const;

  struct Impl;  // defined in server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmoor::platform::net
