#pragma once
// FakeHttpServer's two halves. The script (fake_http_server.cpp, free of
// Asio) holds the routes, the records and the held requests, shared between
// the test thread and the peer's thread; the wire (fake_http_wire.cpp) runs
// the listener and the connections on the peer's thread and asks the script
// what to answer. Shared by those two files only.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::platform::testing::detail {

class HttpScript {
 public:
  // The next answer of the route that matches a request whose head was read
  // (its body not yet); nothing when no route matches.
  std::optional<FakeResponse> route_answer(const RecordedRequest& head);
  // The answer to a whole request no route matched: the handler's, else 404.
  FakeResponse fallback_answer(const RecordedRequest& request);
  FakeResponse h2_answer() const;

  std::size_t new_connection();
  // Records a request and answers its index.
  std::size_t record(RecordedRequest request);
  void mark_left(std::size_t index);

  // Holds request `index` until release(); `wake` is called (on the releasing
  // thread) once its answer is there.
  void hold(std::size_t index, std::function<void()> wake);
  // The answer given at release, once given (the request is then no longer held).
  std::optional<FakeResponse> take_release(std::size_t index);
  // Drops a held request whose connection has gone.
  void forget(std::size_t index);
  // Drops every held request (their connections are being closed).
  void forget_all();

  // The API's side.
  void route(std::string method, std::string path, std::optional<QueryParams> query,
             std::vector<FakeResponse> responses);
  void set_handler(std::function<FakeResponse(const RecordedRequest&)> handler);
  void set_h2_response(FakeResponse response);
  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;
  std::vector<std::size_t> held() const;
  void release(std::size_t index, FakeResponse response);
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const;
  bool wait_for_client_left(std::size_t index, std::chrono::milliseconds bound) const;
  bool wait_for_held(std::size_t n, std::chrono::milliseconds bound) const;

 private:
  // Method, path and, for routes on the query, its sorted pairs.
  using Key = std::tuple<std::string, std::string, std::optional<QueryParams>>;
  struct Script {
    std::vector<FakeResponse> responses;
    std::size_t next = 0;
  };
  struct Held {
    std::function<void()> wake;
    std::optional<FakeResponse> answer;
  };

  std::size_t held_count() const;  // under mu_

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<Key, Script> routes_;
  std::function<FakeResponse(const RecordedRequest&)> handler_;
  FakeResponse h2_response_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::map<std::size_t, Held> held_;
};

// The listener and the connections, on a thread of their own.
class HttpWire {
 public:
  HttpWire(HttpScript& script, FakeHttpServer::Options options);
  ~HttpWire();
  HttpWire(const HttpWire&) = delete;
  HttpWire& operator=(const HttpWire&) = delete;

  std::uint16_t port() const;
  // Both return once done on the peer's thread.
  void refuse_connections();
  void accept_connections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::platform::testing::detail
