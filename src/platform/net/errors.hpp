#pragma once
// The error taxonomy every client of an outside service shares.
//
//   HttpError                          base of all
//   ├─ TransportError                  the exchange itself failed
//   │  ├─ ConnectError                 no connection (refused, DNS, TLS)        not reached
//   │  ├─ TimeoutError
//   │  │  ├─ ConnectTimeout            connecting took too long                 not reached
//   │  │  ├─ PoolTimeout               no free connection slot in time          not reached
//   │  │  ├─ WriteTimeout              sending the request stalled              may have reached
//   │  │  └─ ReadTimeout               waiting for / reading the answer stalled may have reached
//   │  ├─ WriteError                   sending failed                           may have reached
//   │  ├─ ReadError                    receiving failed                         may have reached
//   │  └─ RemoteProtocolError          the peer broke HTTP (closed early, …)    may have reached
//   └─ HTTPStatusError                 raise_for_status() on a non-2xx answer   reached
//
// Error texts name at most the scheme, host and port of the address: never
// its path (a bot token travels in one), its query or a header value.
#include <string>

#include "platform/error.hpp"
#include "platform/net/headers.hpp"

namespace quillmoor::platform::net {

class HttpError : public platform::Error {
 public:
  using platform::Error::Error;
  const char* kind_name() const noexcept override { return "HttpError"; }
  // False only when the request certainly never reached the server, so that
  // repeating a state-changing request cannot do it twice.
  virtual bool may_have_reached_server() const noexcept { return true; }
};

#define QUILLMOOR_NET_ERROR(Name, Base, reached)                                    \
  class Name : public Base {                                                        \
   public:                                                                          \
    using Base::Base;                                                               \
    const char* kind_name() const noexcept override { return #Name; }               \
    bool may_have_reached_server() const noexcept override { return reached; }      \
  };

QUILLMOOR_NET_ERROR(TransportError, HttpError, true)
QUILLMOOR_NET_ERROR(ConnectError, TransportError, false)
QUILLMOOR_NET_ERROR(TimeoutError, TransportError, true)
QUILLMOOR_NET_ERROR(ConnectTimeout, TimeoutError, false)
QUILLMOOR_NET_ERROR(PoolTimeout, TimeoutError, false)
QUILLMOOR_NET_ERROR(WriteTimeout, TimeoutError, true)
QUILLMOOR_NET_ERROR(ReadTimeout, TimeoutError, true)
QUILLMOOR_NET_ERROR(WriteError, TransportError, true)
QUILLMOOR_NET_ERROR(ReadError, TransportError, true)
QUILLMOOR_NET_ERROR(RemoteProtocolError, TransportError, true)

#undef QUILLMOOR_NET_ERROR

// A final status outside 200..299, raised by HttpResponse::raise_for_status().
class HTTPStatusError : public HttpError {
 public:
  HTTPStatusError(const std::string& message, int status, std::string body, Headers headers = {},
                  std::exception_ptr cause = nullptr)
      : HttpError(message, std::move(cause)), status_(status), body_(std::move(body)), headers_(std::move(headers)) {}
  const char* kind_name() const noexcept override { return "HTTPStatusError"; }
  bool may_have_reached_server() const noexcept override { return true; }
  int status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }
  const Headers& headers() const noexcept { return headers_; }

 private:
  int status_;
  std::string body_;
  Headers headers_;
};

// Walks the cause chain of `e` for the first HttpError and answers its
// may_have_reached_server(); an error chain without one answers true (not
// knowing is treated as "may have").
bool may_have_reached_server(const std::exception_ptr& e);

// Walks the cause chain of `e` for the first HttpError: true when it is a
// transport error after which the request may have reached the server (a
// read or write failure, a read or write time-out, a broken exchange), so
// that the server may have acted on it and its answer never came. False for
// an answer of any status, for a request that certainly never left, and for
// a chain without an HttpError.
bool answer_lost(const std::exception_ptr& e);

// The first HttpError's kind name in the chain, else the kind name of `e`
// itself ("Exception" for errors from outside the platform).
std::string error_kind(const std::exception_ptr& e);

}  // namespace quillmoor::platform::net
