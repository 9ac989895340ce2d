// BeastWsStream's operations: the one place Beast's websocket stream reads,
// writes, pings and closes are instantiated (for the client and the fake peer).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/net/ws_stream_beast.hpp"

namespace quillmoor::platform::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// as_tuple makes co_await hand back the error code as a value instead of throwing, so every
// operation below can turn it into a Status.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

WsStream::Status status_of(const beast::error_code& ec) {
  if (!ec) return WsStream::Status::Ok;
  if (ec == websocket::error::closed) return WsStream::Status::Closed;
  if (ec == websocket::error::message_too_big) return WsStream::Status::TooBig;
  // Every other error, a cancelled operation included, ends here, and the caller does not learn
  // which it was.
  return WsStream::Status::Failed;
}

}  // namespace

BeastWsStream::BeastWsStream(AnyStream stream) : ws_(std::move(stream)) {}
BeastWsStream::~BeastWsStream() = default;

std::unique_ptr<BeastWsStream> BeastWsStream::make(AnyStream stream) {
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<BeastWsStream>(new BeastWsStream(std::move(stream)));
}

Task<WsStream::Status> BeastWsStream::read(std::string& out, bool& binary) {
  beast::flat_buffer buf;
  auto reading = ws_.async_read(buf, use_tuple);
  auto [ec, n] = co_await std::move(reading);
  // On an error `out` and `binary` keep their old values; a message that arrived in part is
  // dropped with `buf`.
  if (ec) co_return status_of(ec);
  out = beast::buffers_to_string(buf.data());
  binary = ws_.got_binary();
  co_return Status::Ok;
}

Task<WsStream::Status> BeastWsStream::write(const std::string& data, bool binary) {
  // This setting stays on the stream and is read when a message starts, so it must come before the
  // write.
  ws_.text(!binary);
  // The buffer only points into `data`, which must stay alive and unchanged until the task ends.
  auto writing = ws_.async_write(asio::buffer(data), use_tuple);
  auto [ec, n] = co_await std::move(writing);
  co_return status_of(ec);
}

Task<WsStream::Status> BeastWsStream::ping(std::string payload) {
  // ping_data holds at most 125 bytes, and c_str() ends the payload at its first NUL.
  auto pinging = ws_.async_ping(websocket::ping_data(payload.c_str()), use_tuple);
  auto [ec] = co_await std::move(pinging);
  co_return status_of(ec);
}

Task<WsStream::Status> BeastWsStream::close(int code, const std::string& reason) {
  websocket::close_reason cr;
  // With code 0 `cr` stays empty and `reason` is not sent either; 1000 with "bye" sends both.
  if (code != 0) cr = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  auto closing = ws_.async_close(cr, use_tuple);
  auto [ec] = co_await std::move(closing);
  co_return status_of(ec);
}

int BeastWsStream::close_code() const { return static_cast<int>(ws_.reason().code); }

std::string BeastWsStream::close_reason() const { return std::string(ws_.reason().reason.c_str()); }

// Beast makes these calls from within a read, so control frames are reported only while a read is
// under way.
void BeastWsStream::on_control(std::function<void(Control)> callback) {
  ws_.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
    callback(kind == websocket::frame_type::ping   ? Control::Ping
             : kind == websocket::frame_type::pong ? Control::Pong
                                                   : Control::Close);
  });
}

void BeastWsStream::drop() { ws_.next_layer().close(); }

}  // namespace quillmoor::platform::net::detail
