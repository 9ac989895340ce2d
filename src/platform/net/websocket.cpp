/*
 * Drives a websocket client from one State that the caller's object and two detached coroutines
 * share. The read loop takes frames off the stream and queues messages, recv() empties that queue,
 * and the ping loop sends keep-alives and drops the stream when an awaited pong stays out. Pings,
 * sends and the closing handshake take turns through one mutex. The first recorded end of the
 * connection stands, and recv() reports it only once the queue is empty and the read loop has
 * finished.
 */
#include "platform/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <deque>

#include "platform/async_mutex.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/ws_stream.hpp"

namespace quillmoor::platform::net {

namespace asio = boost::asio;
using detail::WsStream;
using Status = WsStream::Status;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Logger& log() { return get_logger("platform.net.websocket"); }

// Wakes every coroutine waiting on it (a timer used as an event).
struct Event {
  explicit Event(const asio::any_io_executor& ex) : timer(ex) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  // Wakes only those already waiting and leaves no trace for later ones, so waiters test their
  // condition in a loop around wait().
  void notify() { timer.cancel(); }
  // Waits for the next notify(); a cancellation of the caller throws.
  // The timer never expires, so waiters only ever end through notify();
  // several may wait at once.
  Task<void> wait() {
    // cancel() completes the wait with operation_aborted, which is the normal wake-up here; the
    // tuple form keeps it from being thrown. The coroutine's own cancellation state then tells a
    // real cancellation apart.
    co_await timer.async_wait(use_tuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
};

detail::WsTarget parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw ConnectError("Invalid websocket address");
  detail::WsTarget t;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    throw ConnectError("Unsupported websocket scheme " + scheme);
  }
  t.host = parsed->host_name().empty() ? std::string(parsed->encoded_host()) : std::string(parsed->host_name());
  // An IPv6 literal loses its brackets here, [::1] becoming ::1, for the resolver; host_header and
  // origin keep them.
  if (parsed->host_type() == boost::urls::host_type::ipv6) t.host = parsed->host_ipv6_address().to_string();
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  t.target = path;
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  t.host_header = std::string(parsed->encoded_host_and_port());
  // Goes into error texts, so it leaves out user info, path and query, where credentials may sit.
  t.origin = scheme + "://" + std::string(parsed->encoded_host()) + ":" + t.port;
  return t;
}

}  // namespace

WebSocketClosed::WebSocketClosed(int code, std::string reason)
    : platform::Error("websocket closed with code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason)),
      code_(code),
      reason_(std::move(reason)) {}

struct WebSocketClient::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor e, WebSocketOptions o)
      : ex(e), opts(std::move(o)), msg_event(e), space_event(e), pong_event(e), end_event(e), ping_timer(e) {}

  asio::any_io_executor ex;
  WebSocketOptions opts;
  std::unique_ptr<WsStream> stream;
  std::deque<WebSocketMessage> queue;
  std::optional<WebSocketClosed> ended;
  bool reader_done = false;
  bool ping_timed_out = false;
  bool closing = false;
  // Compared with an earlier snapshot, so any pong counts, whichever ping it answers.
  std::uint64_t pongs = 0;
  Event msg_event;    // a message was queued or the connection ended
  Event space_event;  // recv() took a message
  Event pong_event;   // a pong arrived
  Event end_event;    // the read loop has ended
  asio::steady_timer ping_timer;
  AsyncMutex write_mu;

  // The first caller wins: if the read loop has stored 4001, a later end(1000, ...) changes
  // nothing.
  void end(int code, std::string reason) {
    if (!ended) ended.emplace(code, std::move(reason));
  }

  // The read loop: all frames go through it, so control frames are answered
  // and pongs seen even while the caller is busy.
  static Task<void> read_loop(std::shared_ptr<State> self) {
    for (;;) {
      // The floor of 1 matters for a max_queue of 0: the empty queue would count as full (0 >= 0)
      // before the first read.
      while (self->queue.size() >= std::max<std::size_t>(1, self->opts.max_queue) && !self->ended)
        co_await self->space_event.wait();
      WebSocketMessage message;
      auto reading = self->stream->read(message.data, message.binary);
      const Status status = co_await std::move(reading);
      if (status != Status::Ok) {
        // Tested first because the ping loop's drop() makes this read fail too, and another branch
        // would then record a different code.
        if (self->ping_timed_out) {
          self->end(1011, "keepalive ping timeout");
        } else if (status == Status::Closed) {
          const int code = self->stream->close_code();
          self->end(code == 0 ? 1005 : code, self->stream->close_reason());
        } else if (status == Status::TooBig) {
          self->end(1009, "message too big");
        } else {
          self->end(1006, "");
        }
        break;
      }
      self->queue.push_back(std::move(message));
      self->msg_event.notify();
    }
    // Must precede the notifications: woken recv(), send() and close() test this flag and would
    // otherwise go back to waiting.
    self->reader_done = true;
    self->stream->drop();
    // Cuts short the ping loop's sleep, so that it sees ended and leaves without waiting out the
    // interval.
    self->ping_timer.cancel();
    self->msg_event.notify();
    self->pong_event.notify();
    self->end_event.notify();
  }

  static Task<void> ping_loop(std::shared_ptr<State> self) {
    std::uint64_t n = 0;
    while (!self->ended) {
      self->ping_timer.expires_after(to_duration(*self->opts.ping_interval));
      co_await self->ping_timer.async_wait(use_tuple);
      if (self->ended || self->closing) break;
      // Taken before the ping goes out, so a pong that arrives before the write completes still
      // counts: with 4 here, a rise to 5 ends the wait below.
      auto before = self->pongs;
      Status status;
      {
        // A ping is a write: never at the same time as a send or the close.
        auto guard = co_await self->write_mu.scoped_lock();
        if (self->ended || self->closing) break;
        auto pinging = self->stream->ping(std::to_string(++n));
        status = co_await std::move(pinging);
      }
      if (status != Status::Ok || self->ended) break;
      if (!self->opts.ping_timeout) continue;
      auto deadline = std::chrono::steady_clock::now() + to_duration(*self->opts.ping_timeout);
      asio::steady_timer guard(self->ex);
      while (self->pongs == before && !self->ended && std::chrono::steady_clock::now() < deadline) {
        // Woken by a pong, the end of the connection or the deadline.
        guard.expires_at(deadline);
        // Cancelling the guard calls this with an error, which is ignored; a real expiry wakes the
        // wait.
        guard.async_wait([self](const boost::system::error_code& ec) {
          if (!ec) self->pong_event.notify();
        });
        co_await self->pong_event.wait();
        guard.cancel();
      }
      if (self->ended) break;
      if (self->pongs == before) {
        log().warning("Websocket pong not received within {} s; dropping the connection", *self->opts.ping_timeout);
        // Set before drop() so that the read loop finds it when its read fails.
        self->ping_timed_out = true;
        self->stream->drop();
        break;
      }
    }
  }
};

WebSocketClient::WebSocketClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebSocketClient::~WebSocketClient() {
  if (state_ && state_->stream && !state_->reader_done) {
    state_->end(1006, "");
    state_->stream->drop();
  }
}

// Turns false as soon as an end is recorded, even though recv() may still have queued messages to
// hand out.
bool WebSocketClient::is_open() const { return !state_->ended && !state_->reader_done; }

std::optional<WebSocketClosed> WebSocketClient::closed() const { return state_->ended; }

Task<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(std::string url, WebSocketOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const detail::WsTarget t = parse_target(url);
  auto state = std::make_shared<State>(ex, std::move(options));
  auto opening = detail::ws_connect(t, state->opts);
  state->stream = co_await std::move(opening);
  // State owns the stream and the stream keeps this handler, so a strong pointer here would form a
  // cycle that frees neither.
  state->stream->on_control([weak = std::weak_ptr<State>(state)](WsStream::Control kind) {
    if (kind != WsStream::Control::Pong) return;
    if (auto s = weak.lock()) {
      ++s->pongs;
      s->pong_event.notify();
    }
  });

  asio::co_spawn(ex, State::read_loop(state), asio::detached);
  if (state->opts.ping_interval) asio::co_spawn(ex, State::ping_loop(state), asio::detached);
  co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(state));
}

Task<void> WebSocketClient::send(std::string text) {
  // Keeps State alive if the client object is destroyed while this coroutine is suspended.
  auto self = state_;
  if (self->ended) throw *self->ended;
  auto guard = co_await self->write_mu.scoped_lock();
  if (self->ended) throw *self->ended;
  auto writing = self->stream->write(text, false);
  if (co_await std::move(writing) != Status::Ok) {
    // The read loop sees the same end and records how it went.
    self->stream->drop();
    while (!self->reader_done) co_await self->end_event.wait();
    if (self->ended) throw *self->ended;
    throw WebSocketClosed(1006, "");
  }
}

Task<WebSocketMessage> WebSocketClient::recv() {
  auto self = state_;
  while (self->queue.empty()) {
    // Tests reader_done and not ended, because until the loop stops it may still queue a message.
    if (self->reader_done) throw self->ended ? *self->ended : WebSocketClosed(1006, "");
    co_await self->msg_event.wait();
  }
  WebSocketMessage m = std::move(self->queue.front());
  self->queue.pop_front();
  self->space_event.notify();
  co_return m;
}

Task<void> WebSocketClient::close(int code, std::string reason) {
  auto self = state_;
  // A second caller does no handshake of its own; it waits until the read loop has stopped.
  if (self->reader_done || self->closing) {
    while (!self->reader_done) co_await self->end_event.wait();
    co_return;
  }
  // Set before taking the lock, so that a ping loop waiting for the same lock gives up instead of
  // pinging.
  self->closing = true;
  {
    auto guard = co_await self->write_mu.scoped_lock();
    if (!self->reader_done) {
      auto closing = self->stream->close(code, reason);
      if (co_await std::move(closing) != Status::Ok) self->stream->drop();
    }
  }
  // Our own close ends the read loop; a code the peer echoed or none at all
  // both count as the code we closed with.
  self->end(code, reason);
  self->stream->drop();
  while (!self->reader_done) co_await self->end_event.wait();
}

}  // namespace quillmoor::platform::net
