#pragma once
// A byte stream over plain TCP or over TLS, behind one type.
//
// The protocol layers above a transport (the websocket stream, HTTP in the
// fake peers) are templates over their stream. Given this one type, each is
// instantiated once for both transports, in one unit, in place of once per
// transport in every unit that speaks it; the transports' own templates are
// instantiated once, in any_stream.cpp.
//
// Internal to src/platform: it carries Asio types, so only .cpp files of
// platform/net and platform/testing include it, never a header others see.
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;  // OpenSSL's SSL

namespace boost::asio::ssl {
class context;
}

namespace quillmoor::platform::net::detail {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;
  using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using Handler = boost::asio::any_completion_handler<void(error_code)>;
  using Role = boost::beast::role_type;

  // Plain TCP over `socket`.
  static AnyStream plain(tcp::socket socket);
  // TLS over `socket` with `context`, which the stream keeps alive.
  static AnyStream tls(tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context);

  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  executor_type get_executor() noexcept;
  tcp::socket& socket() noexcept;  // the TCP layer
  bool is_tls() const noexcept;
  ssl_st* native_ssl() noexcept;  // nullptr for plain TCP

  // TLS client settings, before the handshake: the server name sent
  // (false when it could not be set) and the name the certificate must carry.
  bool set_server_name(const std::string& host);
  void verify_host(const std::string& host);

  // Shuts both directions and closes the socket; pending operations end.
  void close() noexcept;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, boost::asio::mutable_buffer b) {
          start_read(impl, b, IoHandler(std::move(handler)));
        },
        token, impl_.get(), first_buffer(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, const ConstBufferSequence& b) {
          auto& slots = write_slots(impl);
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(b);
               it != boost::asio::buffer_sequence_end(b) && n < slots.size(); ++it) {
            boost::asio::const_buffer one(*it);
            if (one.size() != 0) slots[n++] = one;
          }
          start_write(impl, n, IoHandler(std::move(handler)));
        },
        token, impl_.get(), buffers);
  }

  // The TLS handshake in `role`; completes at once for plain TCP.
  template <class Token>
  auto async_handshake(Role role, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [](auto handler, Impl* impl, Role r) { start_handshake(impl, r, Handler(std::move(handler))); }, token,
        impl_.get(), role);
  }

  // The end of a websocket connection's transport as the websocket layer
  // does it (TLS shutdown, then TCP shutdown and close).
  template <class Token>
  auto async_teardown(Role role, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [](auto handler, Impl* impl, Role r) { start_teardown(impl, r, Handler(std::move(handler))); }, token,
        impl_.get(), role);
  }

  struct Impl;

 private:
  explicit AnyStream(std::unique_ptr<Impl> impl);

  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer first_buffer(const MutableBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  static std::array<boost::asio::const_buffer, 16>& write_slots(Impl* impl);
  static void start_read(Impl* impl, boost::asio::mutable_buffer buffer, IoHandler handler);
  static void start_write(Impl* impl, std::size_t slots, IoHandler handler);
  static void start_handshake(Impl* impl, Role role, Handler handler);
  static void start_teardown(Impl* impl, Role role, Handler handler);

  std::unique_ptr<Impl> impl_;
};

// What Beast's websocket stream asks of its transport, found by argument-dependent lookup.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }
void teardown(boost::beast::role_type role, AnyStream& stream, boost::system::error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
  stream.async_teardown(role, std::forward<TeardownHandler>(handler));
}

}  // namespace quillmoor::platform::net::detail
