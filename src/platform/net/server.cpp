#include "platform/net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <array>
#include <list>
#include <string>
#include <new>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/response_head.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Logger& log() { return get_logger("platform.net.server"); }

// The peer of a connection as requests name it.
struct Peer {
  std::string host;
  unsigned port = 0;
};

struct Conn {
  Conn(tcp::socket s, std::uint64_t number, std::size_t read_limit)
      : stream(std::move(s)), id(number), buffer(read_limit) {
    beast::error_code ec;
    const auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) peer = Peer{ep.address().to_string(), ep.port()};
  }
  beast::tcp_stream stream;
  std::uint64_t id;  // the connection's number in logs, counted from 1
  Peer peer;         // asked once: the same for every request of the connection
  // What has arrived and is not parsed yet: never more than the read limit.
  beast::flat_buffer buffer;
  bool idle = true;  // waiting for the next request's first bytes
  asio::cancellation_signal cancel;

  std::string name() const { return "#" + std::to_string(id) + " from " + peer.host + ":" + std::to_string(peer.port); }
};

// What one connection runs on the loop: the loop's own executor, with every
// function it runs for the connection (each step of its coroutine, each
// completion of its reads, writes and timers, whatever a handler starts from
// there) inside a catch. An error that escapes one of them goes to `fault`,
// which ends that connection, and never reaches the loop.
using FaultSink = std::function<void(std::exception_ptr)>;

template <class Inner>
class ConnectionExecutor {
 public:
  ConnectionExecutor(Inner inner, std::shared_ptr<const FaultSink> fault)
      : inner_(std::move(inner)), fault_(std::move(fault)) {}

  template <class F>
  void execute(F f) const {
    inner_.execute([f = std::move(f), fault = fault_]() mutable {
      try {
        f();
      } catch (...) {
        (*fault)(std::current_exception());
      }
    });
  }

  template <class P>
    requires asio::can_query<const Inner&, P>::value
  decltype(auto) query(const P& p) const {
    return asio::query(inner_, p);
  }
  template <class P>
    requires asio::can_require<const Inner&, P>::value
  auto require(const P& p) const {
    return ConnectionExecutor<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p), fault_);
  }
  template <class P>
    requires asio::can_prefer<const Inner&, P>::value
  auto prefer(const P& p) const {
    return ConnectionExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p), fault_);
  }

  friend bool operator==(const ConnectionExecutor& a, const ConnectionExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.fault_ == b.fault_;
  }
  friend bool operator!=(const ConnectionExecutor& a, const ConnectionExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<const FaultSink> fault_;
};

// The request bodies held at once across connections, against a limit.
struct BodyBudget {
  std::size_t limit = 0;
  std::size_t used = 0;
};

// One request's share of the budget, given back when the request ends.
class Reservation {
 public:
  explicit Reservation(BodyBudget& budget) : budget_(budget) {}
  ~Reservation() { budget_.used -= held_; }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Holds `bytes` in all (never less than already held); false when the
  // budget has no room for the difference.
  bool hold(std::uint64_t bytes) {
    if (bytes <= held_) return true;
    const std::uint64_t more = bytes - held_;
    if (more > budget_.limit - budget_.used) return false;
    budget_.used += static_cast<std::size_t>(more);
    held_ = static_cast<std::size_t>(bytes);
    return true;
  }

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

// The error a body reader reports when the budget has no room (answered 503).
beast::error_code budget_exhausted() { return make_error_code(boost::system::errc::not_enough_memory); }

// A request body as text whose memory is held against the body budget: a
// declared length in full when the body begins, a chunked body by the room it
// grows to. Nothing here throws: a body that cannot be held is an error code.
struct BudgetedBody {
  struct value_type {
    std::string text;
    Reservation* reservation = nullptr;
    std::uint64_t limit = 0;  // the largest body taken (the room never grows past it)
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length) grow(*length, ec);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = beast::buffer_bytes(buffers);
      grow(std::uint64_t(body_.text.size()) + n, ec);
      if (ec) return 0;
      for (auto b : beast::buffers_range_ref(buffers)) body_.text.append(static_cast<const char*>(b.data()), b.size());
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    // Makes room for `size` bytes; the room is what the budget holds.
    void grow(std::uint64_t size, beast::error_code& ec) {
      ec = {};
      std::string& text = body_.text;
      if (size <= text.capacity()) return;
      // Room grows by doubling, never past the body limit (nor past `size`
      // when that is beyond it: the parser refuses such a body anyway).
      std::uint64_t room = std::min<std::uint64_t>(std::uint64_t(text.capacity()) * 2, body_.limit);
      room = std::max(room, size);
      if (room > text.max_size() || !body_.reservation->hold(room)) {
        ec = budget_exhausted();
        return;
      }
      try {
        text.reserve(static_cast<std::size_t>(room));
      } catch (const std::exception&) {
        ec = budget_exhausted();
        return;
      }
      // The string may take more than asked; what it took is what counts.
      if (!body_.reservation->hold(text.capacity())) ec = budget_exhausted();
    }

    value_type& body_;
  };
};

using HeaderParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<BudgetedBody>;

}  // namespace

struct HttpServer::Impl {
  enum class State { Idle, Started, Stopping, Stopped };

  Impl(Router r, ServerOptions o)
      : router(std::move(r)), opts(std::move(o)), serve_timer(loop()), drain_timer(loop()), stopped_timer(loop()) {
    budget.limit = opts.body_budget;
    // These two never expire: waiters on them end only through cancel().
    serve_timer.expires_at(asio::steady_timer::time_point::max());
    stopped_timer.expires_at(asio::steady_timer::time_point::max());
  }

  Router router;
  ServerOptions opts;
  std::vector<Hook> startup_hooks, shutdown_hooks;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::list<std::shared_ptr<Conn>> conns;
  std::size_t refusing = 0;  // connections over the limit being answered 503
  BodyBudget budget;
  State state = State::Idle;
  bool stop_requested = false;
  asio::steady_timer serve_timer;    // serve() sleeps on it until request_stop()
  asio::steady_timer drain_timer;    // stop() sleeps on it; every connection end wakes it
  asio::steady_timer stopped_timer;  // a second stop() waits on it for the first

  std::uint64_t connections_accepted = 0;

  // An error that left a connection's session or one of its completions:
  // logged as a fault naming the connection, which is closed and counted out.
  // The loop and the other connections go on.
  void end_after_fault(const std::shared_ptr<Conn>& c, const std::exception_ptr& e) {
    log().error("Fault in connection {}: {}; closing it", c->name(), error_message(e));
    count_out(c);
    c->stream.close();
  }

  // The connection is no longer counted; a stop() waiting for the open ones
  // looks again.
  void count_out(const std::shared_ptr<Conn>& c) {
    conns.remove(c);
    drain_timer.cancel();
  }

  void close_all_now() {
    if (acceptor) {
      beast::error_code ec;
      acceptor->close(ec);
    }
    auto copy = conns;
    for (auto& c : copy) {
      c->cancel.emit(asio::cancellation_type::terminal);
      c->stream.close();
    }
  }
};

namespace {

using ImplPtr = std::shared_ptr<HttpServer::Impl>;

Request make_request(http::request<BudgetedBody>& breq, const urls::url_view& url, const Peer& peer) {
  Request req;
  req.method = std::string(breq.method_string());
  req.target = std::string(breq.target());
  req.path = url.path();
  for (auto p : url.params(urls::encoding_opts(true))) {
    if (p.key.empty() && !p.has_value) continue;  // "a&&b"
    req.query_params.emplace_back(std::move(p.key), std::move(p.value));
  }
  for (const auto& f : breq) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(breq.body().text);
  req.client_host = peer.host;
  req.client_port = peer.port;
  return req;
}

// Writes `resp` for a request of `version`; answers false when the
// connection failed.
Task<bool> write_response(Conn& c, Response& resp, unsigned version, bool keep_alive, bool head, double timeout) {
  auto fill = [&](auto& res) {
    res.result(static_cast<unsigned>(resp.status));
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    res.keep_alive(keep_alive);
  };
  c.stream.expires_after(to_duration(timeout));
  if (resp.file) {
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(resp.file->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      resp = Response::detail(404, "Not Found");
    } else if (head) {
      http::response<http::empty_body> res{http::status::ok, version};
      fill(res);
      res.content_length(file.size());
      auto [wec, n] = co_await http::async_write(c.stream, res, use_tuple);
      co_return !wec;
    } else {
      http::response<http::file_body> res{http::status::ok, version};
      fill(res);
      res.body() = std::move(file);
      res.prepare_payload();
      auto [wec, n] = co_await http::async_write(c.stream, res, use_tuple);
      co_return !wec;
    }
  }
  // A common answer is written from one header text, with its body, in one write.
  if (auto text = plain_response_head(resp.status, resp.headers, version, keep_alive, resp.body.size())) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(*text),
                                                    head ? asio::const_buffer() : asio::buffer(resp.body)};
    auto [wec, n] = co_await asio::async_write(c.stream, buffers, use_tuple);
    co_return !wec;
  }
  if (head) {
    http::response<http::empty_body> res{http::status::ok, version};
    fill(res);
    res.content_length(resp.body.size());
    auto [wec, n] = co_await http::async_write(c.stream, res, use_tuple);
    co_return !wec;
  }
  http::response<http::string_body> res{http::status::ok, version};
  fill(res);
  res.body() = std::move(resp.body);
  res.prepare_payload();
  auto [wec, n] = co_await http::async_write(c.stream, res, use_tuple);
  co_return !wec;
}

// Sends an error answer, then closes: our side first, then whatever the peer
// still sends is read and dropped for a moment, so its unread data does not
// turn the close into a reset before it has read the answer.
Task<void> reject_and_close(Conn& c, int status, std::string detail, unsigned version) {
  Response resp = Response::detail(status, detail);
  auto writing = write_response(c, resp, version, false, false, 5.0);
  if (co_await std::move(writing)) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(std::chrono::seconds(1));
    std::array<char, 4096> buf;
    std::size_t drained = 0;
    while (drained < 64 * 1024 * 1024) {
      auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(buf), use_tuple);
      if (rec) break;
      drained += n;
    }
  }
  c.stream.close();
}

// The answer to a request that did not arrive whole; none when the
// connection just ends (the peer left, stayed quiet too long, cut it short).
std::optional<std::pair<int, const char*>> answer_for(const beast::error_code& ec) {
  // The header, or a chunk line or trailer, past the header limit, or more
  // unparsed bytes than the read buffer holds.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return std::pair{431, "Request Header Fields Too Large"};
  if (ec == http::error::body_limit) return std::pair{413, "Request Entity Too Large"};
  if (ec == budget_exhausted()) return std::pair{503, "Service Unavailable"};
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return std::pair{400, "Bad Request"};
  return std::nullopt;
}

// A transfer coding is taken only as "chunked" alone, and never in HTTP/1.0:
// with any other the body's length is unknown (RFC 9112, section 6).
bool framing_ok(const http::request_header<>& header) {
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (header.version() < 11) return false;
  int codings = 0;
  bool chunked = false;
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view coding = trim_blanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

// The host a Host header value names, without its port: "name",
// "name:port", "[v6]" or "[v6]:port" (brackets kept), a port being 1 to 5
// digits from 1 up to 65535. None for anything else: an empty value, a bad
// port (0 among them: no server listens there), a colon outside brackets.
std::optional<std::string_view> host_of(std::string_view value) {
  std::string_view host = value, port;
  bool has_port = false;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) return std::nullopt;
  if (has_port) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned number = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      number = number * 10 + static_cast<unsigned>(ch - '0');
    }
    if (number == 0 || number > 65535) return std::nullopt;
  }
  return host;
}

// A Host value as a refusal shows it: quoted, control and stray bytes
// escaped, at most 64 bytes of it ("..." marks a cut, which never splits a
// character).
std::string shown_host(std::string_view value) {
  constexpr std::size_t SHOWN_BYTES = 64;
  std::size_t cut = std::min(value.size(), SHOWN_BYTES);
  for (int back = 0; back < 3 && cut > 0 && cut < value.size() &&
                     (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80;
       ++back)
    --cut;
  return value::quote_literal(value.substr(0, cut)) + (cut < value.size() ? "..." : "");
}

// The refusal of a request with a Host field that gives no name among
// `allowed` (the first such field is named); none when `allowed` is empty,
// when there is no Host field, or when every one gives an allowed name.
std::optional<std::string> refused_host(const http::request_header<>& header,
                                        const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::nullopt;
  auto [first, last] = header.equal_range(http::field::host);
  for (auto it = first; it != last; ++it) {
    const std::string_view field = it->value();
    const auto host = host_of(field);
    if (host && std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return iequals(*host, a); }))
      continue;
    std::string names;
    for (const auto& a : allowed) names += (names.empty() ? "" : ", ") + a;
    return "Host " + shown_host(field) + " is not allowed: this server answers only to " + names + ".";
  }
  return std::nullopt;
}

// A chunked body's lines end in CRLF: once the parser waits for more, the
// bytes it has left unparsed are a chunk line or the trailer, and a line feed
// among them without its carriage return can never end one.
bool bare_line_feed(const beast::flat_buffer& buffer) {
  const auto* bytes = static_cast<const char*>(buffer.data().data());
  for (std::size_t i = 0; i < buffer.size(); ++i)
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return true;
  return false;
}

// Feeds the parser from the connection's buffer, reading more while it needs
// more, until it has taken a step (the header, or some of the body) or fails.
// The parser runs here, in the session, never inside a completion: what it
// throws is this request's fault (a value too large for a field: 431; any
// other: 400). `consumed` counts the bytes parsed.
template <class Parser>
Task<beast::error_code> read_step(Conn& c, Parser& parser, std::size_t& consumed) {
  auto& buffer = c.buffer;
  bool parse = buffer.size() != 0;
  for (;;) {
    if (parse) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        ec = http::error::header_limit;
      } catch (...) {
        ec = http::error::bad_value;
      }
      buffer.consume(used);
      consumed += used;
      if (ec != http::error::need_more) co_return ec;
      if (parser.is_header_done() && parser.chunked() && bare_line_feed(buffer)) co_return http::error::bad_chunk;
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return http::error::buffer_overflow;
    auto space = buffer.prepare(std::min<std::size_t>(room, 64 * 1024));
    auto [ec, n] = co_await c.stream.async_read_some(space, use_tuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      beast::error_code eec;
      parser.put_eof(eec);
      co_return eec;
    }
    if (ec) co_return ec;
    parse = true;
  }
}

// Reads a request's header; `consumed` is its size.
Task<beast::error_code> read_header(Conn& c, HeaderParser& parser, std::size_t& consumed) {
  while (!parser.is_header_done()) {
    auto stepping = read_step(c, parser, consumed);
    if (auto ec = co_await std::move(stepping)) co_return ec;
  }
  co_return beast::error_code();
}

// Reads the rest of a request's body: no read waits longer than
// body_idle_timeout for a byte, and the whole body takes at most
// request_timeout. What frames a chunked body (chunk extensions, the trailer)
// counts with the header's `header_bytes` toward the header limit. The
// trailer's fields are then taken out of the message: the message is left
// with the header's `header_fields` first fields alone.
Task<beast::error_code> read_body(Conn& c, BodyParser& parser, const ServerOptions& opts, std::size_t header_bytes,
                                  std::size_t header_fields) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + to_duration(opts.request_timeout);
  const auto idle = to_duration(opts.body_idle_timeout);
  std::size_t framing = header_bytes;
  auto count_extension = [&](std::uint64_t, std::string_view extensions, beast::error_code& ec) {
    framing += extensions.size();
    if (framing > opts.header_limit) ec = http::error::header_limit;
  };
  parser.on_chunk_header(count_extension);
  std::size_t consumed = 0;
  while (!parser.is_done()) {
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) co_return beast::error_code(beast::error::timeout);
    c.stream.expires_after(std::min<clock::duration>(left, idle));
    auto stepping = read_step(c, parser, consumed);
    if (auto ec = co_await std::move(stepping)) co_return ec;
  }
  // The trailer's fields follow the header's in the message.
  auto& fields = parser.get();
  const auto trailer = std::next(fields.begin(), static_cast<std::ptrdiff_t>(header_fields));
  for (auto f = trailer; f != fields.end(); ++f)
    framing += f->name_string().size() + f->value().size() + 4;  // ": " and CRLF
  if (framing > opts.header_limit) co_return beast::error_code(http::error::header_limit);
  for (auto f = trailer; f != fields.end();) f = fields.erase(f);
  co_return beast::error_code();
}

Task<void> session(ImplPtr self, std::shared_ptr<Conn> c) {
  const auto& opts = self->opts;
  // The error answer that ends the connection; given after the request's
  // body and its share of the budget are let go.
  struct Rejection {
    int status;
    std::string detail;
    unsigned version;
  };
  std::optional<Rejection> rejection;
  for (;;) {
    if (self->state != HttpServer::Impl::State::Started) break;
    // The header is read with a parser that holds no body, so that nothing
    // is allocated for the body before it is counted.
    HeaderParser head;
    head.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.header_limit, UINT32_MAX)));
    head.body_limit(opts.body_limit);

    c->idle = c->buffer.size() == 0;
    c->stream.expires_after(to_duration(opts.keep_alive_timeout));
    std::size_t header_bytes = 0;
    auto reading_header = read_header(*c, head, header_bytes);
    const beast::error_code hec = co_await std::move(reading_header);
    c->idle = false;
    if (hec) {
      if (auto answer = answer_for(hec)) rejection = Rejection{answer->first, answer->second, 11};
      break;
    }
    const unsigned version = head.get().version();
    // A name this server does not answer to gets nothing more: no framing
    // check, no body read, no route.
    if (auto refused = refused_host(head.get(), opts.allowed_hosts)) {
      rejection = Rejection{403, std::move(*refused), version};
      break;
    }
    if (!framing_ok(head.get())) {
      rejection = Rejection{400, "Bad Request", version};
      break;
    }

    // A route with a smaller body limit of its own has its larger bodies
    // refused before they are read (a declared length at once).
    // The target is parsed once, from a copy that outlives the header's
    // move into the body parser: its path picks the body limit here, and the
    // request is made from it once the body is in.
    std::size_t body_limit = opts.body_limit;
    const std::string target(head.get().target());
    const auto parsed = urls::parse_origin_form(target);
    if (parsed)
      if (auto own = self->router.body_limit(head.get().method_string(), parsed->path()))
        body_limit = std::min(body_limit, *own);
    if (const auto declared = head.content_length(); declared && *declared > body_limit) {
      rejection = Rejection{413, "Request Entity Too Large", version};
      break;
    }

    // A trailer's fields join the message after the header's; read_body
    // takes them out again, so the request and its keep-alive are the
    // header's alone.
    const auto header_fields = static_cast<std::size_t>(std::distance(head.get().begin(), head.get().end()));
    Reservation reservation(self->budget);
    BodyParser parser(std::move(head));  // keeps the header parser's body limit
    parser.body_limit(body_limit);
    parser.get().body().reservation = &reservation;
    parser.get().body().limit = body_limit;
    if (!parser.is_done()) {
      // A declared length is held in full before any of the body is read
      // (and before "100 Continue"); a chunked body needs room to begin.
      const auto declared = parser.content_length();
      if (declared ? !reservation.hold(*declared) : self->budget.used >= self->budget.limit) {
        rejection = Rejection{503, "Service Unavailable", version};
        break;
      }
      auto expect = parser.get()[http::field::expect];
      if (!expect.empty() && beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        c->stream.expires_after(to_duration(opts.request_timeout));
        auto [cec, cn] = co_await http::async_write(c->stream, cont, use_tuple);
        if (cec) break;
      }
      auto reading = read_body(*c, parser, opts, header_bytes, header_fields);
      const beast::error_code bec = co_await std::move(reading);
      if (bec) {
        if (auto answer = answer_for(bec)) rejection = Rejection{answer->first, answer->second, version};
        break;
      }
    }
    c->stream.expires_never();

    auto& breq = parser.get();
    if (!parsed) {
      rejection = Rejection{400, "Bad Request", version};
      break;
    }
    bool keep_alive = breq.keep_alive();
    const bool head_request = breq.method() == http::verb::head;
    Request req = make_request(breq, *parsed, c->peer);

    auto dispatching = self->router.dispatch(req);
    Response resp = co_await std::move(dispatching);

    keep_alive = keep_alive && self->state == HttpServer::Impl::State::Started;
    auto writing = write_response(*c, resp, version, keep_alive, head_request, opts.request_timeout);
    if (!co_await std::move(writing)) break;
    if (!keep_alive) {
      beast::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
  }
  if (rejection) {
    auto rejecting = reject_and_close(*c, rejection->status, rejection->detail, rejection->version);
    co_await std::move(rejecting);
  }
  c->stream.close();
}

// A connection over the limit: answered 503 and closed without reading a
// request. While as many such answers as the limit are under way, a further
// one is closed at once.
void refuse(const ImplPtr& self, tcp::socket sock) {
  if (self->refusing >= self->opts.max_connections) {
    beast::error_code ec;
    sock.close(ec);
    return;
  }
  ++self->refusing;
  auto conn = std::make_shared<Conn>(std::move(sock), 0, 0);  // reads nothing but what it drains
  asio::co_spawn(loop(), reject_and_close(*conn, 503, "Service Unavailable", 11),
                 [self, conn](std::exception_ptr) { --self->refusing; });
}

Task<void> accept_loop(ImplPtr self) {
  auto& acceptor = *self->acceptor;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open() ||
          self->state != HttpServer::Impl::State::Started)
        co_return;
      // Out of descriptors and the like: wait a moment rather than spin.
      log().warning("Accept failed: {}", ec.message());
      asio::steady_timer t(loop(), std::chrono::milliseconds(100));
      co_await t.async_wait(use_tuple);
      continue;
    }
    if (self->conns.size() >= self->opts.max_connections) {
      log().debug("Refusing a connection: {} are open", self->conns.size());
      refuse(self, std::move(sock));
      continue;
    }
    beast::error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    auto conn = std::make_shared<Conn>(std::move(sock), ++self->connections_accepted, self->opts.header_limit);
    self->conns.push_back(conn);
    std::weak_ptr<HttpServer::Impl> weak_self = self;
    std::weak_ptr<Conn> weak_conn = conn;
    auto fault = std::make_shared<const FaultSink>([weak_self, weak_conn](std::exception_ptr e) {
      auto owner = weak_self.lock();
      auto faulty = weak_conn.lock();
      if (owner && faulty) owner->end_after_fault(faulty, e);
    });
    ConnectionExecutor<asio::io_context::executor_type> executor(loop().get_executor(), std::move(fault));
    asio::co_spawn(executor, session(self, conn),
                   asio::bind_cancellation_slot(conn->cancel.slot(), [self, conn](std::exception_ptr e) {
                     if (e && !is_cancellation(e))
                       self->end_after_fault(conn, e);
                     else
                       self->count_out(conn);
                   }));
  }
}

tcp::endpoint resolve_listen_endpoint(const std::string& host, std::uint16_t port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return {addr, port};
  tcp::resolver resolver(loop());
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || results.empty())
    throw std::system_error(ec ? ec : make_error_code(asio::error::host_not_found),
                            "cannot resolve listen address " + host);
  return results.begin()->endpoint();
}

}  // namespace

HttpServer::HttpServer(Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(options))) {}

HttpServer::~HttpServer() {
  if (impl_->state != Impl::State::Stopped) impl_->close_all_now();
  impl_->state = Impl::State::Stopped;
  impl_->serve_timer.cancel();
  impl_->stopped_timer.cancel();
}

void HttpServer::on_startup(Hook hook) { impl_->startup_hooks.push_back(std::move(hook)); }
void HttpServer::on_shutdown(Hook hook) { impl_->shutdown_hooks.push_back(std::move(hook)); }

std::uint16_t HttpServer::port() const { return impl_->port; }
std::size_t HttpServer::open_connections() const { return impl_->conns.size(); }
std::size_t HttpServer::body_bytes_held() const { return impl_->budget.used; }
std::size_t HttpServer::read_bytes_held() const {
  std::size_t held = 0;
  for (const auto& c : impl_->conns) held += c->buffer.capacity();
  return held;
}

Task<void> HttpServer::start() {
  auto self = impl_;
  if (self->state != Impl::State::Idle) throw std::logic_error("HttpServer::start called twice");
  for (auto& hook : self->startup_hooks) {
    auto starting = hook();
    co_await std::move(starting);
  }

  auto ep = resolve_listen_endpoint(self->opts.host, self->opts.port);
  auto acceptor = std::make_unique<tcp::acceptor>(loop());
  beast::error_code ec;
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(ec, "cannot listen on " + self->opts.host + ":" + std::to_string(self->opts.port));
  self->port = acceptor->local_endpoint().port();
  // The names served follow the address bound, not the text it was given as.
  if (self->opts.hosts_for_address)
    self->opts.allowed_hosts = self->opts.hosts_for_address(acceptor->local_endpoint().address().to_string());
  self->acceptor = std::move(acceptor);
  self->state = Impl::State::Started;
  log().info("Serving HTTP on {}:{}", self->opts.host, self->port);
  asio::co_spawn(loop(), accept_loop(self), asio::detached);
}

Task<void> HttpServer::stop() {
  auto self = impl_;
  if (self->state == Impl::State::Stopped) co_return;
  if (self->state == Impl::State::Stopping) {
    while (self->state != Impl::State::Stopped) {
      co_await self->stopped_timer.async_wait(use_tuple);
    }
    co_return;
  }
  self->state = Impl::State::Stopping;
  if (self->acceptor) {
    beast::error_code ec;
    self->acceptor->close(ec);
  }
  // Idle keep-alive connections end now; busy ones after their answer.
  for (auto& c : self->conns)
    if (c->idle) c->stream.cancel();

  auto deadline = std::chrono::steady_clock::now() + to_duration(self->opts.graceful_timeout);
  while (!self->conns.empty() && std::chrono::steady_clock::now() < deadline) {
    self->drain_timer.expires_at(deadline);
    co_await self->drain_timer.async_wait(use_tuple);
  }
  if (!self->conns.empty()) {
    log().warning("Closing {} connection(s) still busy after the graceful stop time", self->conns.size());
    self->close_all_now();
    auto hard = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!self->conns.empty() && std::chrono::steady_clock::now() < hard) {
      self->drain_timer.expires_at(hard);
      co_await self->drain_timer.async_wait(use_tuple);
    }
  }
  for (auto& hook : self->shutdown_hooks) {
    std::exception_ptr error;
    try {
      auto running = hook();
      co_await std::move(running);
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) continue;
    if (is_cancellation(error)) {
      self->state = Impl::State::Stopped;
      self->stopped_timer.cancel();
      std::rethrow_exception(error);
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log().exception("Shutdown hook failed: {}", platform::error_text(e));
    } catch (...) {
      log().error("Shutdown hook failed");
    }
  }
  self->state = Impl::State::Stopped;
  self->stopped_timer.cancel();
}

void HttpServer::request_stop() {
  impl_->stop_requested = true;
  impl_->serve_timer.cancel();
}

Task<void> HttpServer::serve() {
  auto self = impl_;
  if (self->state == Impl::State::Idle) co_await start();
  while (!self->stop_requested) {
    co_await self->serve_timer.async_wait(use_tuple);
    if (self->stop_requested) break;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      // Cancelled: stop in order all the same, then report the cancel.
      co_await asio::this_coro::reset_cancellation_state();
      co_await stop();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_await stop();
}

}  // namespace quillmoor::platform::net
