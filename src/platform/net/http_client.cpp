/*
 * Sends HTTP requests through libcurl on two paths: a blocking one on the calling thread, and a
 * coroutine one that hands transfers to a single I/O thread driving a multi handle. Both build a
 * Transfer, set a handle up with configure() and turn curl's result into a response or a typed
 * error with outcome(). Curl's callbacks write into the Transfer, so it must live as long as the
 * handle uses it. Other threads reach the I/O thread's queues only by posting commands, and
 * results return by a post to the awaiting coroutine's executor.
 */
#include "platform/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ helpers

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: 0xC3 gives indexes 12 and 3, hence %C3, while a signed char would
  // shift to a negative index. A space becomes %20, not a plus sign.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Reduces an address to scheme, host and port for logs and error texts; user info, path and query
// are left out.
std::string url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed) {
    std::string out(parsed->scheme());
    out += "://";
    out += parsed->encoded_host_and_port();
    return out;
  }
  // Not a valid address: show the scheme and host-looking part at most.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "<invalid address>";
  auto rest = url.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#@");
  // An @ before any slash means that user info stands where the host would, so none of the text is
  // shown.
  if (end != std::string_view::npos && rest[end] == '@') return "<invalid address>";
  return std::string(url.substr(0, scheme_end + 3)) + std::string(rest.substr(0, end));
}

// outcome() takes the reason from this table and not from the status line, as HTTP/2 sends no
// reason text.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The same limit goes to each phase and to the whole transfer. Curl counts the total from its own
// start, so a wait for a connection slot comes on top.
HttpRequest& HttpRequest::with_timeout(double seconds) {
  connect_timeout = read_timeout = write_timeout = pool_timeout = timeout = seconds;
  return *this;
}

// Returns the object itself on success, so calls can be chained. For 404 the text starts "Client
// error '404 Not Found' for" and ends with the origin; the body travels in the error but not in
// its text.
const HttpResponse& HttpResponse::raise_for_status() const {
  if (is_success()) return *this;
  const char* kind = status < 200   ? "Informational response"
                     : status < 400 ? "Redirect response"
                     : status < 500 ? "Client error"
                                    : "Server error";
  std::string msg = std::string(kind) + " '" + std::to_string(status);
  if (!reason.empty()) msg += " " + reason;
  msg += "' for " + origin;
  throw HTTPStatusError(msg, status, body, headers);
}

Json HttpResponse::json() const { return parse_body_json(body); }

bool may_have_reached_server(const std::exception_ptr& e) {
  // Not knowing counts as reached, so true stands when the chain holds no HttpError. The
  // callback's true ends the walk.
  bool answer = true;
  walk_error_chain(e, [&](const std::exception& ex) {
    if (auto* he = dynamic_cast<const HttpError*>(&ex)) {
      answer = he->may_have_reached_server();
      return true;
    }
    return false;
  });
  return answer;
}

bool answer_lost(const std::exception_ptr& e) {
  bool lost = false;
  walk_error_chain(e, [&](const std::exception& ex) {
    if (auto* he = dynamic_cast<const HttpError*>(&ex)) {
      // Both tests are needed: HTTPStatusError also reports the server as reached, but there an
      // answer did arrive.
      lost = dynamic_cast<const TransportError*>(he) != nullptr && he->may_have_reached_server();
      return true;
    }
    return false;
  });
  return lost;
}

std::string error_kind(const std::exception_ptr& e) {
  std::string kind;
  walk_error_chain(e, [&](const std::exception& ex) {
    // The first error's kind is kept as a fall-back, and an HttpError deeper in the chain replaces
    // it.
    if (kind.empty()) kind = error_kind_name(ex);
    if (dynamic_cast<const HttpError*>(&ex)) {
      kind = error_kind_name(ex);
      return true;
    }
    return false;
  });
  return kind.empty() ? "Exception" : kind;
}

// ------------------------------------------------------------------ transfer

namespace {

Logger& log() { return get_logger("platform.net.http"); }

// The local static runs curl_global_init once, and concurrent first callers wait for it. Impl
// calls this before any other curl function.
void curl_global() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

long to_ms(double seconds) {
  // The negated test sends NaN here as well, for which the cast below would be undefined.
  if (!(seconds > 0)) return 1;  // curl reads 0 as "no limit"; a zero limit means "at once"
  // Rounds up, so 0.0004 s becomes 1 ms and not 0. The cap, about 11.5 days, also keeps infinity
  // out of the cast.
  double ms = std::ceil(seconds * 1000.0);
  return ms > 1e9 ? 1000000000L : static_cast<long>(ms);
}

// Puts the encoded query before the fragment: with q = "a b", /x?y=1#z becomes /x?y=1&q=a%20b#z.
std::string build_url(const HttpRequest& req) {
  if (req.query.empty()) return req.url;
  std::string url = req.url;
  std::string fragment;
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  // The address already ends in a separator, so the first pair goes in without one.
  if (!url.empty() && (url.back() == '?' || url.back() == '&')) sep = 0;
  for (const auto& [k, v] : req.query) {
    if (sep) url += sep;
    sep = '&';
    url += percent_encode(k);
    url += '=';
    url += percent_encode(v);
  }
  return url + fragment;
}

// Whether the request may be sent twice (the method's upper-case form).
bool is_idempotent(const HttpRequest& req) {
  // The caller's own setting wins over the method. The table is matched by exact case, which works
  // because the Transfer constructor upper-cases the method before configure() asks.
  if (req.idempotent) return *req.idempotent;
  static constexpr std::string_view IDEMPOTENT[] = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"};
  return std::find(std::begin(IDEMPOTENT), std::end(IDEMPOTENT), req.method) != std::end(IDEMPOTENT);
}

// Tells which limit made on_progress() stop the transfer. Curl reports every callback abort with
// the same code, so outcome() needs this to choose the error type.
enum class Abort { None, ReadTimeout, WriteTimeout };

// The whole state of one request. Curl keeps pointers to the object, its body, its error buffer
// and its header list, so it can be neither copied nor moved. Once queued on the coroutine path,
// it is changed by the I/O thread alone.
struct Transfer {
  HttpRequest req;
  std::string url;
  std::string origin;
  curl_slist* header_list = nullptr;
  std::string ca_pem;
  HttpResponse resp;
  bool in_headers = false;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Phase tracking for the inactivity time-outs (progress callback).
  bool sending = false;  // connected, the request is being sent
  // Starting at -1 makes the first progress call after connecting count as a change, even when
  // both counters are still 0.
  curl_off_t last_ul = -1, last_dl = -1;
  Clock::time_point last_activity{};
  bool upload_done = false;
  Abort abort = Abort::None;

  // Asynchronous face only.
  std::function<void(std::exception_ptr, HttpResponse)> complete;
  CURL* easy = nullptr;
  bool finished = false;
  Clock::time_point queued_at{};

  explicit Transfer(HttpRequest r, const HttpClientOptions& o) : req(std::move(r)) {
    // Limits the request left unset come from the client, so later code reads them from req alone.
    if (!req.connect_timeout) req.connect_timeout = o.connect_timeout;
    if (!req.timeout) req.timeout = o.timeout;
    if (!req.read_timeout) req.read_timeout = o.read_timeout;
    if (!req.write_timeout) req.write_timeout = o.write_timeout;
    if (!req.pool_timeout) req.pool_timeout = o.pool_timeout;
    url = build_url(req);
    origin = url_origin(req.url);
    ca_pem = o.ca_pem;
    for (auto& c : req.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  ~Transfer() {
    // Curl does not copy this list. It is freed here because the handle has been reset or cleaned
    // up before the Transfer goes.
    if (header_list) curl_slist_free_all(header_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->resp.body.append(data, size * n);
  // Any count other than the one received would make curl fail the transfer.
  return size * n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Curl calls this for each header line of each answer, interim and redirect ones included.
// Clearing at every status line leaves just the last answer's fields; trailer fields are appended
// to them.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  auto content = trim(line);
  if (content.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer or a redirect came before.
    t->resp.headers.clear();
    t->in_headers = true;
    return size * n;
  }
  if (content.empty()) {
    t->in_headers = false;
    return size * n;
  }
  // Splits at the first colon, so a value may hold colons itself. A line without one is ignored.
  auto colon = content.find(':');
  if (colon != std::string_view::npos)
    t->resp.headers.add(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
  return size * n;
}

// Curl calls this when the connection is ready and the request is about to go out. Setting
// `sending` here is what separates a connect time-out from a write or read time-out.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->sending = true;
  t->upload_done = t->req.body.empty() || t->req.method == "GET" || t->req.method == "HEAD";
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Inactivity per phase: while the body is being sent, no upload progress for
// write_timeout; after that (waiting for and reading the answer) no byte
// received for read_timeout.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->sending) return 0;  // still connecting: the connect time-out governs
  auto now = Clock::now();
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
  }
  // An answer that begins before the whole body has left also ends the sending phase, and from
  // then on the read limit applies.
  if (!t->upload_done && (ulnow >= static_cast<curl_off_t>(t->req.body.size()) || dlnow > 0)) {
    t->upload_done = true;
    t->last_activity = now;
  }
  // With write_timeout 5 and a 1000-byte body stuck at 400 bytes, the first call that finds more
  // than 5 s of idle time aborts. Once all 1000 bytes are counted, the clock starts anew for
  // read_timeout.
  double idle = std::chrono::duration<double>(now - t->last_activity).count();
  if (!t->upload_done) {
    if (t->req.write_timeout && idle > *t->req.write_timeout) {
      t->abort = Abort::WriteTimeout;
      return 1;
    }
  } else if (t->req.read_timeout && idle > *t->req.read_timeout) {
    t->abort = Abort::ReadTimeout;
    return 1;
  }
  return 0;
}

// Sets `easy` up for `t`. The transfer must outlive the handle's use.
void configure(CURL* e, Transfer& t) {
  const auto& r = t.req;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  // Limits the first address and redirects alike, so a URL cannot reach curl's other protocols,
  // such as file.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Curl must not use signals for its time-outs, as handles run on several threads of the process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Progress reports are off by default, and on_progress() would then not be called.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);

  // POST, PUT and PATCH count as having a body even when it is empty, so that they are sent with a
  // length of 0.
  const bool has_body = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && r.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // This replaces only the method word; whether a body is sent depends on the POSTFIELDS options
    // below.
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (has_body) {
      // The explicit size lets the body contain zero bytes. Curl keeps the pointer without
      // copying, so the body must stay unchanged until the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : r.headers) {
    // Curl reads "Name:" as an order to leave the header out, and "Name;" as the header with an
    // empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type that the
  // caller did not ask for.
  if (!r.headers.contains("Expect")) list = curl_slist_append(list, "Expect:");
  if (has_body && !r.headers.contains("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  t.header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   r.version == HttpVersion::Http2Tls ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, r.max_redirects);
  // A kept connection may be closed by the server just as a request goes out, and curl then sends
  // the request again on a new one. A request that must not be sent twice therefore gets a
  // connection of its own, closed afterwards.
  if (r.fresh_connection || !is_idempotent(r)) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (r.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*r.connect_timeout));
  if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(*r.timeout));
  if (!t.ca_pem.empty()) {
    // The cast only satisfies curl's struct, whose pointer is not const; with the copy flag curl
    // keeps its own bytes.
    curl_blob blob{const_cast<char*>(t.ca_pem.data()), t.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
}

// The response of a finished transfer, or the error it ended with.
std::exception_ptr outcome(CURL* e, CURLcode code, Transfer& t) {
  // An answer of any status counts as success here; raise_for_status() is what turns 404 or 500
  // into an error.
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    t.resp.reason = std::string(reason_phrase(t.resp.status));
    // After redirects this is the last address. The text belongs to the handle, so it is copied
    // before the handle is reset or cleaned up.
    char* eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    t.resp.url = eff ? eff : t.url;
    t.resp.origin = url_origin(t.resp.url);
    long ver = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &ver);
    t.resp.http_major = ver == CURL_HTTP_VERSION_2_0 ? 2 : ver == CURL_HTTP_VERSION_3 ? 3 : 1;
    t.resp.version = t.resp.http_major >= 2 ? HttpVersion::Http2Tls : HttpVersion::Http1_1;
    return nullptr;
  }
  const std::string where = " (" + t.origin + ")";
  const std::string what = curl_easy_strerror(code);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  // Progress calls come at intervals and may not have seen the last bytes, so curl's own count is
  // asked too. With 500 of 500 bytes sent, a time-out is a read time-out.
  const bool upload_done = t.upload_done || uploaded >= static_cast<curl_off_t>(t.req.body.size());
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // on_prereq() never ran, so no request was sent, and ConnectTimeout tells the caller so.
      if (!t.sending) return std::make_exception_ptr(ConnectTimeout("Timed out connecting" + where));
      if (!upload_done) return std::make_exception_ptr(WriteTimeout("Timed out sending the request" + where));
      return std::make_exception_ptr(ReadTimeout("Timed out reading the response" + where));
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.abort == Abort::WriteTimeout)
        return std::make_exception_ptr(WriteTimeout("No progress sending the request" + where));
      if (t.abort == Abort::ReadTimeout)
        return std::make_exception_ptr(ReadTimeout("No data received in time" + where));
      return std::make_exception_ptr(TransportError("Transfer aborted" + where));
    // These codes become ConnectError, which says the request never reached the server. A code
    // belongs here only if curl reports it before sending, or callers may repeat an action already
    // done.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return std::make_exception_ptr(ConnectError(what + where));
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_UPLOAD_FAILED:
    case CURLE_READ_ERROR:
      return std::make_exception_ptr(WriteError(what + where));
    case CURLE_RECV_ERROR:
      return std::make_exception_ptr(ReadError(what + where));
    case CURLE_GOT_NOTHING:
      return std::make_exception_ptr(RemoteProtocolError("Server disconnected without sending a response" + where));
    case CURLE_PARTIAL_FILE:
      return std::make_exception_ptr(
          RemoteProtocolError("Peer closed the connection without sending the complete body" + where));
    case CURLE_TOO_MANY_REDIRECTS:
      return std::make_exception_ptr(
          RemoteProtocolError("Exceeded the maximum of " + std::to_string(t.req.max_redirects) + " redirects" + where));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      return std::make_exception_ptr(RemoteProtocolError(what + where));
    default:
      // Codes not listed above get the general error, which answers that the server may have been
      // reached.
      return std::make_exception_ptr(TransportError(what + where));
  }
}

void log_outcome(const Transfer& t, const std::exception_ptr& error) {
  if (!error) {
    log().info("HTTP Request: {} {} \"HTTP/{} {} {}\"", t.req.method, t.origin,
               t.resp.http_major == 1 ? std::string("1.1") : std::to_string(t.resp.http_major), t.resp.status,
               t.resp.reason);
    return;
  }
  // Rethrowing is the way to learn the type behind an exception_ptr. Errors other than HttpError,
  // such as the system_error of a cancel, end without a log line.
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    log().debug("HTTP Request: {} {} failed: {}: {}", t.req.method, t.origin, e.kind_name(), platform::error_text(e));
  } catch (...) {
  }
}

}  // namespace

// ------------------------------------------------------------------ client

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o) : opts(std::move(o)) {
    curl_global();
    multi = curl_multi_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Handles of both paths share name lookups and TLS sessions, not connections. The lock
    // callbacks above are required because they do so from several threads.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    // Easy handles go before the share, which curl will not release while a handle still uses it.
    for (CURL* e : idle_easy) curl_easy_cleanup(e);
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // Each kind of data has its own mutex. Curl's hint of shared or single access is not used, so
    // every lock is exclusive.
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  HttpClientOptions opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // Synchronous face: easy handles keep their connections between calls;
  // idle ones wait here for the next call on any thread.
  std::mutex easy_mu;
  std::vector<CURL*> idle_easy;

  CURL* take_easy() {
    {
      std::lock_guard lk(easy_mu);
      if (!idle_easy.empty()) {
        // Takes the handle returned last, whose connections were used most recently.
        CURL* e = idle_easy.back();
        idle_easy.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* e) {
    // Drop the settings that point into the finished call; the live
    // connections stay with the handle.
    curl_easy_reset(e);
    std::lock_guard lk(easy_mu);
    // The list grows to the largest number of calls that ran at once, since a new handle is made
    // only when none is idle.
    idle_easy.push_back(e);
  }

  // Asynchronous face.
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<std::function<void()>> commands;  // run on the I/O thread
  bool stopping = false;
  std::thread io;
  // I/O thread only:
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  std::deque<std::shared_ptr<Transfer>> waiting;

  // Queues `fn` for the I/O thread (started on first use); false once the
  // client is closing.
  bool post_command(std::function<void()> fn) {
    {
      // Checking stopping and starting the thread under one lock means no thread can start after
      // shutdown() has set the flag.
      std::lock_guard lk(mu);
      if (stopping) return false;
      if (!io.joinable()) io = std::thread([this] { run(); });
      commands.push_back(std::move(fn));
    }
    // Ends the current or next curl_multi_poll at once; without it a command could wait up to 100
    // ms. Curl allows this call from any thread.
    curl_multi_wakeup(multi);
    return true;
  }

  // Ends a transfer once; a second call, as when a cancel meets a completion, does nothing. The
  // caller must hold its own shared_ptr, because a reference into active would dangle after the
  // erase.
  void finish(const std::shared_ptr<Transfer>& t, std::exception_ptr error) {
    if (t->finished) return;
    t->finished = true;
    if (t->easy) {
      curl_multi_remove_handle(multi, t->easy);
      curl_easy_cleanup(t->easy);
      active.erase(t->easy);
      t->easy = nullptr;
    }
    log_outcome(*t, error);
    // Moving the callback out breaks a cycle: it holds the handler, which keeps the coroutine
    // frame alive, and that frame holds the transfer.
    auto complete = std::move(t->complete);
    // The error is handed over, not shared: once posted to the loop, this
    // thread holds no reference to it, so its last release (and the
    // exception's destructor) happens on the loop that reads it.
    HttpResponse resp = error ? HttpResponse{} : std::move(t->resp);
    if (complete) complete(std::move(error), std::move(resp));
  }

  void start_transfers() {
    auto now = Clock::now();
    // Starts transfers in queue order while slots are free. The minimum of 1 keeps a limit of 0
    // from holding requests back for good.
    while (!waiting.empty() && active.size() < std::max<std::size_t>(1, opts.max_connections)) {
      auto t = waiting.front();
      waiting.pop_front();
      if (t->finished) continue;
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_SHARE, share);
      configure(e, *t);
      t->easy = e;
      // The map's reference keeps the Transfer alive while curl has pointers into it.
      active.emplace(e, t);
      curl_multi_add_handle(multi, e);
    }
    // Those still waiting for a slot past their pool time-out give up.
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto& t = *it;
      if (!t->finished && t->req.pool_timeout &&
          std::chrono::duration<double>(now - t->queued_at).count() > *t->req.pool_timeout) {
        // The erase destroys the element t refers to, so a copy keeps the transfer for finish().
        auto keep = t;
        it = waiting.erase(it);
        finish(keep, std::make_exception_ptr(PoolTimeout("Timed out waiting for a free connection (" + keep->origin + ")")));
      } else {
        ++it;
      }
    }
  }

  void run() {
    // Linux refuses thread names longer than 15 characters.
    pthread_setname_np(pthread_self(), opts.thread_name.substr(0, 15).c_str());
    for (;;) {
      std::deque<std::function<void()>> cmds;
      {
        std::lock_guard lk(mu);
        if (stopping) break;
        // Swapping the queue out lets the commands run without the lock, so posting threads are
        // not held up.
        cmds.swap(commands);
      }
      for (auto& c : cmds) c();
      start_transfers();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        // A copy, as finish() erases the map entry. outcome() is evaluated before that call and
        // can still read the handle and the message.
        auto t = it->second;
        finish(t, outcome(msg->easy_handle, msg->data.result, *t));
      }
      // A second pass gives the slots just freed to waiting transfers before the thread sleeps.
      start_transfers();
      // Curl knows nothing of the pool time-outs, so the sleep is capped to check them regularly:
      // a curl timer of 30 ms is used as it is, one of 250 ms becomes 100, and -1 means no timer.
      long timeout = 100;
      long curl_timeout = -1;
      curl_multi_timeout(multi, &curl_timeout);
      if (curl_timeout >= 0 && curl_timeout < timeout) timeout = curl_timeout;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr);
    }
    // Closing: whatever is still running or waiting fails.
    std::vector<std::shared_ptr<Transfer>> rest;
    // Collected first because finish() erases from active, which would break a loop over it.
    for (auto& [e, t] : active) rest.push_back(t);
    for (auto& t : waiting) rest.push_back(t);
    waiting.clear();
    for (auto& t : rest) finish(t, std::make_exception_ptr(TransportError("HTTP client closed (" + t->origin + ")")));
  }

  void shutdown() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    // Joined without holding mu, as run() needs that lock to see the flag. With no coroutine
    // request made, no thread was started and there is nothing to join.
    if (io.joinable()) io.join();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() { impl_->shutdown(); }

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->opts; }

// Blocks the calling thread. It does not queue for a slot, so max_connections and pool_timeout
// have no effect here.
HttpResponse HttpClient::request_sync(HttpRequest request) const {
  Transfer t(std::move(request), impl_->opts);
  CURL* e = impl_->take_easy();
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  configure(e, t);
  CURLcode code = curl_easy_perform(e);
  auto error = outcome(e, code, t);
  // outcome() must have read the handle by now, since another thread may take it next. Returning
  // it before the throw keeps it for later calls after a failure too.
  impl_->give_back(e);
  if (error) std::rethrow_exception(error);
  return std::move(t.resp);
}

Task<HttpResponse> HttpClient::request(HttpRequest request) {
  // The coroutine frame owns this reference and does not need the HttpClient while it waits.
  auto impl = impl_;
  auto t = std::make_shared<Transfer>(std::move(request), impl->opts);
  using Signature = void(std::exception_ptr, HttpResponse);
  // A named initiation: GCC 12 mishandles lambda temporaries inside a
  // co_await expression (their captures are released twice).
  auto initiation = [impl, t](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The guard keeps the loop from running out of work while only the I/O thread is busy with
        // the request. Slot and executor are read before the handler is moved away.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // std::function needs a copyable target and the handler can only be moved, so it is
        // shared.
        auto h = std::make_shared<H>(std::move(handler));
        t->complete = [h, slot, work](std::exception_ptr e, HttpResponse r) mutable {
          auto ex = work.get_executor();
          asio::post(ex, [h, slot, work = std::move(work), e = std::move(e), r = std::move(r)]() mutable {
            // The slot is emptied before the coroutine resumes, so that a later cancel does not
            // reach this finished request.
            slot.clear();
            work.reset();
            std::move (*h)(std::move(e), std::move(r));
          });
        };
        if (slot.is_connected()) {
          std::weak_ptr<Transfer> weak = t;
          // A cancel is posted as a command because the queues belong to the I/O thread. The weak
          // pointer keeps the slot from prolonging the transfer's life; a late cancel finds it
          // gone or finished.
          slot.assign([impl, weak](asio::cancellation_type) {
            impl->post_command([impl, weak] {
              auto tr = weak.lock();
              if (!tr || tr->finished) return;
              // Removes a transfer still waiting for a slot; a started one is taken out of active
              // by finish().
              impl->waiting.erase(std::remove(impl->waiting.begin(), impl->waiting.end(), tr), impl->waiting.end());
              impl->finish(tr, std::make_exception_ptr(
                                   boost::system::system_error(asio::error::operation_aborted)));
            });
          });
        }
        bool queued = impl->post_command([impl, t] {
          t->queued_at = Clock::now();
          impl->waiting.push_back(t);
        });
        if (!queued) {
          // The I/O thread will not see this transfer, so the failure is delivered from here.
          // complete() still posts, so the handler does not run inside the initiation.
          t->finished = true;
          auto complete = std::move(t->complete);
          complete(std::make_exception_ptr(TransportError("HTTP client closed (" + t->origin + ")")), HttpResponse{});
        }
      };
  // With exception_ptr first in the signature, use_awaitable throws a non-null one here and
  // otherwise yields the response.
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(initiation, asio::use_awaitable);
  co_return result;
}

}  // namespace quillmoor::platform::net
