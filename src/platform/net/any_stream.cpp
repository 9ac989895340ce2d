/*
 * Puts a plain TCP socket or a TLS stream behind one virtual interface, so that the templates of
 * the header end in a few ordinary calls. A write first fills the slots array inside the Impl,
 * then passes the count, and the transport sends that range. The array is shared by all writes of
 * a stream, so a second write must not start while one is pending.
 */
#include "platform/net/any_stream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quillmoor::platform::net::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct AnyStream::Impl {
  virtual ~Impl() = default;
  virtual tcp::socket& socket() = 0;
  virtual ssl_st* native_ssl() = 0;
  virtual void read(asio::mutable_buffer b, IoHandler h) = 0;
  virtual void write(std::size_t n, IoHandler h) = 0;
  virtual void handshake(Role role, Handler h) = 0;
  virtual void teardown(Role role, Handler h) = 0;

  struct Slots {  // the filled part of `slots`, as a buffer sequence
    const asio::const_buffer* first;
    const asio::const_buffer* last;
    const asio::const_buffer* begin() const { return first; }
    const asio::const_buffer* end() const { return last; }
  };
  // The pointers refer into slots, so a pending write reads the array itself, not a copy. With n =
  // 3 the range is slots[0] to slots[2].
  Slots filled(std::size_t n) const { return {slots.data(), slots.data() + n}; }
  // A longer buffer sequence is cut after 16 non-empty buffers; the caller then sees a short
  // write, which async_write_some permits.
  std::array<asio::const_buffer, 16> slots;
};

namespace {

struct PlainImpl final : AnyStream::Impl {
  explicit PlainImpl(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;

  tcp::socket& socket() override { return sock; }
  ssl_st* native_ssl() override { return nullptr; }
  void read(asio::mutable_buffer b, AnyStream::IoHandler h) override { sock.async_read_some(b, std::move(h)); }
  void write(std::size_t n, AnyStream::IoHandler h) override { sock.async_write_some(filled(n), std::move(h)); }
  // Nothing is negotiated on plain TCP. Success is posted, since a completion handler must not run
  // inside the call that starts the operation.
  void handshake(AnyStream::Role, AnyStream::Handler h) override {
    asio::post(sock.get_executor(), asio::append(std::move(h), boost::system::error_code{}));
  }
  void teardown(AnyStream::Role role, AnyStream::Handler h) override {
    // Beast posts through the handler's executor, which must allow blocking.never.
    boost::beast::websocket::async_teardown(role, sock, asio::bind_executor(sock.get_executor(), std::move(h)));
  }
};

struct TlsImpl final : AnyStream::Impl {
  // The stream takes *ctx, the member, because c is empty after the move; the member order makes
  // ctx ready by then.
  TlsImpl(tcp::socket s, std::shared_ptr<ssl::context> c) : ctx(std::move(c)), stream(std::move(s), *ctx) {}
  std::shared_ptr<ssl::context> ctx;  // declared first: outlives the stream that uses it
  ssl::stream<tcp::socket> stream;

  tcp::socket& socket() override { return stream.next_layer(); }
  ssl_st* native_ssl() override { return stream.native_handle(); }
  void read(asio::mutable_buffer b, AnyStream::IoHandler h) override { stream.async_read_some(b, std::move(h)); }
  void write(std::size_t n, AnyStream::IoHandler h) override { stream.async_write_some(filled(n), std::move(h)); }
  void handshake(AnyStream::Role role, AnyStream::Handler h) override {
    stream.async_handshake(role == AnyStream::Role::client ? ssl::stream_base::client : ssl::stream_base::server,
                           std::move(h));
  }
  void teardown(AnyStream::Role role, AnyStream::Handler h) override {
    boost::beast::async_teardown(role, stream, asio::bind_executor(stream.get_executor(), std::move(h)));
  }
};

}  // namespace

AnyStream::AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here, where Impl is complete, as unique_ptr needs the full type
// to delete it. A moved-from stream has no Impl, so it may only be assigned to or destroyed.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream AnyStream::plain(tcp::socket socket) { return AnyStream(std::make_unique<PlainImpl>(std::move(socket))); }

AnyStream AnyStream::tls(tcp::socket socket, std::shared_ptr<ssl::context> context) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(socket), std::move(context)));
}

AnyStream::executor_type AnyStream::get_executor() noexcept { return impl_->socket().get_executor(); }
tcp::socket& AnyStream::socket() noexcept { return impl_->socket(); }
bool AnyStream::is_tls() const noexcept { return impl_->native_ssl() != nullptr; }
ssl_st* AnyStream::native_ssl() noexcept { return impl_->native_ssl(); }

bool AnyStream::set_server_name(const std::string& host) {
  auto* ssl = impl_->native_ssl();
  // Plain TCP has no SSL handle and gives false.
  return ssl && SSL_set_tlsext_host_name(ssl, host.c_str());
}

void AnyStream::verify_host(const std::string& host) {
  // Does nothing for plain TCP. The callback's verdict stops a handshake only when the verify mode
  // asks for the peer to be verified.
  if (auto* tls = dynamic_cast<TlsImpl*>(impl_.get()))
    tls->stream.set_verify_callback(ssl::host_name_verification(host));
}

void AnyStream::close() noexcept {
  // Errors are dropped on purpose: shutdown fails on a socket that is not connected, and the close
  // must follow all the same. Only the TCP layer is touched, so a TLS peer gets no close_notify.
  boost::system::error_code ec;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket().close(ec);
}

// These helpers take the Impl and not the stream: it keeps its address when an AnyStream is moved,
// so an initiation that runs later still finds it.
std::array<asio::const_buffer, 16>& AnyStream::write_slots(Impl* impl) { return impl->slots; }
void AnyStream::start_read(Impl* impl, asio::mutable_buffer buffer, IoHandler handler) {
  impl->read(buffer, std::move(handler));
}
void AnyStream::start_write(Impl* impl, std::size_t slots, IoHandler handler) {
  impl->write(slots, std::move(handler));
}
void AnyStream::start_handshake(Impl* impl, Role role, Handler handler) { impl->handshake(role, std::move(handler)); }
void AnyStream::start_teardown(Impl* impl, Role role, Handler handler) { impl->teardown(role, std::move(handler)); }

// The blocking teardown that Beast looks up; unlike async_teardown it skips the TLS shutdown.
void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
  ec = {};
  stream.close();
}

}  // namespace quillmoor::platform::net::detail
