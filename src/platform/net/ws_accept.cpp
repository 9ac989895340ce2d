// The server's opening of a websocket connection (the fake peer's): read the
// opening request, accept it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/net/ws_stream_beast.hpp"

namespace quillmoor::platform::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Failures give nullptr, not an exception. opening is filled as soon as the request is read, so it
// may hold a target and headers even when the handshake then fails.
Task<std::unique_ptr<WsStream>> ws_accept(AnyStream stream, WsOpening& opening) {
  auto accepted = BeastWsStream::make(std::move(stream));
  auto& ws = accepted->ws();
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // Reading the request here, rather than letting async_accept() do it, makes the target and
  // headers available; the parsed request is then passed on, since its bytes are already consumed.
  auto reading = http::async_read(ws.next_layer(), buf, req, use_tuple);
  auto [rec, rn] = co_await std::move(reading);
  if (rec) co_return nullptr;
  opening.target = std::string(req.target());
  for (const auto& f : req) opening.headers.add(std::string(f.name_string()), std::string(f.value()));
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  // Must come before async_accept(), whose answer settles the compression.
  ws.set_option(pmd);
  auto accepting = ws.async_accept(req, use_tuple);
  auto [aec] = co_await std::move(accepting);
  if (aec) co_return nullptr;
  co_return accepted;
}

}  // namespace quillmoor::platform::net::detail
