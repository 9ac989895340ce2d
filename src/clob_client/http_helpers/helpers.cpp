/*
 * Sends one HTTP request for the order-book client, turns the answer into JSON, text or a
 * ZivaApiException, and builds query strings for parameter records. The verb functions all end in
 * request, which sets the standard headers, serializes query and body, runs the exchange on one
 * shared client, and logs and wraps a failure. post reads the wrapped cause to decide on its
 * single repeat, so request must keep the original error. The URL builders hold no state and grow
 * an address field by field through build_query_params.
 */
#include "clob_client/http_helpers/helpers.hpp"

#include <unicode/ucnv.h>

#include <chrono>
#include <exception>

#include "clob_client/exceptions.hpp"
#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client::http_helpers {

namespace net = platform::net;
namespace value = platform::value;

namespace {

constexpr char USER_AGENT[] = "clob_client";
constexpr double TIMEOUT_SECONDS = 5.0;
constexpr std::chrono::milliseconds RETRY_DELAY{30};

platform::Logger& logger() { return platform::get_logger("clob_client.http_helpers"); }

// The one client of the process. Its connections stay open between calls and
// serve every ClobClient on every thread; it lives until the process ends.
const net::HttpClient& _http_client() {
  // A function-local static is built on first use, and threads that arrive meanwhile wait for it,
  // so no second client can appear.
  static const net::HttpClient* client = [] {
    net::HttpClientOptions options;
    options.connect_timeout = TIMEOUT_SECONDS;
    options.read_timeout = TIMEOUT_SECONDS;
    options.write_timeout = TIMEOUT_SECONDS;
    options.pool_timeout = TIMEOUT_SECONDS;
    options.max_connections = 100;
    options.thread_name = "clob_http";
    // Never destroyed: worker threads may still be in a call while the
    // process ends.
    return new net::HttpClient(options);
  }();
  return *client;
}

// Sets a header so that its name occurs once, whatever the case. The first match keeps its place
// and spelling and takes the new value, later ones are dropped, and without a match the field goes
// at the end. Setting Content-Type to d in "content-type: a, X-Own: b, Content-Type: c" leaves
// "content-type: d, X-Own: b".
void set_header(HeaderList& headers, std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (net::iequals(k, name)) {
      v = std::move(value);
      // Later duplicates of the same name go.
      bool first = true;
      // The predicate holds a reference to the flag, so copies the library makes of it share one
      // state. Erasing may invalidate k, v and the loop's iterators, hence the return right after.
      std::erase_if(headers, [&](const auto& field) {
        if (!net::iequals(field.first, name)) return false;
        if (first) {
          first = false;
          return false;
        }
        return true;
      });
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// The standard headers, replacing the caller's of the same names.
HeaderList& _overload_headers(const std::string& method, HeaderList& headers) {
  set_header(headers, "User-Agent", USER_AGENT);
  set_header(headers, "Accept", "*/*");
  set_header(headers, "Connection", "keep-alive");
  set_header(headers, "Content-Type", "application/json");
  if (method == GET) set_header(headers, "Accept-Encoding", "gzip");
  return headers;
}

std::string query_value_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Floats are tested before the general is_number, which holds for them too and would send them
  // to the other formatter.
  if (v.is_number_float()) return value::format_number(v.get<double>());
  if (v.is_number()) return value::dump_json(v);
  return value::dump_json(v, value::DumpOptions::compact(false));
}

// Text goes out untouched, without quotes or escapes, because a level 2 signature covers the exact
// characters of the body. Other values are dumped compactly; with allow_nan off, a NaN makes the
// dump throw.
std::string body_text(const Json& data) {
  if (data.is_string()) return data.get<std::string>();
  value::DumpOptions options = value::DumpOptions::compact(false);
  options.allow_nan = false;
  return value::dump_json(data, options);
}

// The charset a Content-Type names, lower-cased, or "".
std::string declared_charset(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  const std::string lower = value::to_lower(*content_type);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  // 8 is the length of "charset=". From text/html; charset="ISO-8859-1"; x=1 the lower-cased rest
  // is cut at the semicolon, stripped and unquoted, which leaves iso-8859-1.
  std::string cs = lower.substr(pos + 8);
  if (auto end = cs.find(';'); end != std::string::npos) cs.resize(end);
  cs = std::string(value::strip(cs));
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

// The body as text in UTF-8, converted from the declared charset when it is
// another; a charset that ICU does not know leaves the bytes as they are.
std::string body_as_text(const net::HttpResponse& resp) {
  const std::string cs = declared_charset(resp.header("Content-Type"));
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") return resp.body;
  UErrorCode status = U_ZERO_ERROR;
  // Room for four bytes, the longest UTF-8 form of a code point, per input byte. The four Latin-1
  // bytes of "café" get a buffer of 20, and n comes back as 5. Should a result not fit, ICU
  // reports a failure and the raw bytes are returned.
  std::string out(resp.body.size() * 4 + 4, '\0');
  const int32_t n = ucnv_convert("UTF-8", cs.c_str(), out.data(), static_cast<int32_t>(out.size()), resp.body.data(),
                                 static_cast<int32_t>(resp.body.size()), &status);
  if (U_FAILURE(status)) return resp.body;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Whether a failed exchange may be repeated: only when its cause shows that
// the request never reached the service.
bool _is_transient_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ZivaApiException& e) {
    // A status means the service answered. Without one the cause decides, and without a cause the
    // reply is no: in doubt, an order is not sent twice.
    if (e.status_code) return false;
    return e.cause() && !net::may_have_reached_server(e.cause());
  } catch (const net::HttpError&) {
    return !net::may_have_reached_server(error);
  } catch (...) {
    return false;
  }
}

}  // namespace

Json request(const std::string& endpoint, const std::string& method, std::optional<HeaderList> headers,
             const Data& data, const std::optional<QueryParams>& params) {
  HeaderList fields = headers ? std::move(*headers) : HeaderList{};
  _overload_headers(method, fields);

  net::HttpRequest req;
  req.method = method;
  req.url = endpoint;
  if (params)
    for (const auto& [k, v] : *params) req.query.emplace_back(k, query_value_text(v));
  for (auto& [k, v] : fields) req.headers.add(k, v);
  // Stands outside the try below, so a refused body reaches the caller as it is and not as a
  // ZivaApiException. Presence counts, not content: an empty text is still set as the body.
  if (data) req.body = body_text(*data);
  req.connect_timeout = TIMEOUT_SECONDS;
  req.read_timeout = TIMEOUT_SECONDS;
  req.write_timeout = TIMEOUT_SECONDS;
  req.pool_timeout = TIMEOUT_SECONDS;
  // The whole exchange too: an order waits for these answers, and a service
  // that trickles its answer never lets a phase run out.
  req.timeout = TIMEOUT_SECONDS;
  req.follow_redirects = false;
  req.version = net::HttpVersion::Http2Tls;
  // A POST (an order) goes out on a connection of its own, by the HTTP
  // client's rule for requests that are not idempotent: libcurl never sends
  // it twice.

  net::HttpResponse resp;
  try {
    resp = _http_client().request_sync(std::move(req));
  } catch (const net::HttpError& e) {
    logger().error("[clob_client] request error: {}", platform::error_text(e));
    // current_exception keeps the concrete network error, which _is_transient_error later needs to
    // judge whether a repeat is allowed.
    throw ZivaApiException("Request exception!", std::current_exception());
  }

  if (resp.status != 200) {
    const std::string text = body_as_text(resp);
    logger().error("[clob_client] request error status={} url={} body={}", resp.status, endpoint, text);
    auto cause = std::make_exception_ptr(net::HTTPStatusError(
        "HTTP status " + std::to_string(resp.status) + " (" + resp.origin + ")", resp.status, resp.body, resp.headers));
    throw ZivaApiException(HttpAnswer{resp.status, text}, cause);
  }
  std::string text = body_as_text(resp);
  try {
    // A body that does not parse is returned as text, so a caller that expects an object must be
    // ready for a string.
    return value::parse_json(text);
  } catch (const std::exception&) {
    return Json(std::move(text));
  }
}

Json get(const std::string& endpoint, std::optional<HeaderList> headers, const Data& data,
         const std::optional<QueryParams>& params) {
  return request(endpoint, GET, std::move(headers), data, params);
}

Json post(const std::string& endpoint, std::optional<HeaderList> headers, const Data& data,
          const std::optional<QueryParams>& params, bool retry_on_error) {
  try {
    // Passes a copy of the headers, because the repeat needs the same ones, signature included;
    // the last call may move them.
    return request(endpoint, POST, headers, data, params);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // "throw;" passes the original error on with its type. The repeat runs after the handler has
    // ended, so a second failure goes straight to the caller and cannot lead to a third attempt.
    if (!retry_on_error || !_is_transient_error(error)) throw;
  }
  logger().info("[clob_client] transient error, retrying once after 30 ms");
  platform::blocking_sleep_for(RETRY_DELAY);
  return request(endpoint, POST, std::move(headers), data, params);
}

Json delete_(const std::string& endpoint, std::optional<HeaderList> headers, const Data& data,
             const std::optional<QueryParams>& params) {
  return request(endpoint, DELETE, std::move(headers), data, params);
}

Json put(const std::string& endpoint, std::optional<HeaderList> headers, const Data& data,
         const std::optional<QueryParams>& params) {
  return request(endpoint, PUT, std::move(headers), data, params);
}

// ---- Query strings ------------------------------------------------------------

namespace {

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }
// 0 counts as not set, so an "after" of 0 is left out of the address.
bool is_set(const std::optional<std::int64_t>& v) { return v && *v != 0; }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

// Looks at the last character alone, so the caller must add the "?" before the first field: "/x?"
// with a=1 gives "/x?a=1", then b=2 gives "/x?a=1&b=2". The empty test comes first because back()
// needs a character.
std::string build_query_params(const std::string& url, const std::string& param, const Json& val) {
  std::string out = url;
  if (url.empty() || url.back() != '?') out += '&';
  out += param;
  out += '=';
  out += value::to_text(val);
  return out;
}

std::string add_query_trade_params(const std::string& base_url, const std::optional<TradeParams>& params,
                                   const std::string& next_cursor) {
  std::string url = base_url;
  // Names the same fields as the lines below, and the two must stay in step: a field missing here
  // would be dropped when it is the sole one set and the cursor is empty; a field missing below
  // could leave a bare "?".
  const bool any = params && (is_set(params->market) || is_set(params->asset_id) || is_set(params->after) ||
                              is_set(params->before) || is_set(params->maker_address) || is_set(params->id));
  if (!any && next_cursor.empty()) return url;
  url += '?';
  if (params) {
    if (is_set(params->market)) url = build_query_params(url, "market", *params->market);
    if (is_set(params->asset_id)) url = build_query_params(url, "asset_id", *params->asset_id);
    if (is_set(params->after)) url = build_query_params(url, "after", *params->after);
    if (is_set(params->before)) url = build_query_params(url, "before", *params->before);
    if (is_set(params->maker_address)) url = build_query_params(url, "maker_address", *params->maker_address);
    if (is_set(params->id)) url = build_query_params(url, "id", *params->id);
  }
  if (!next_cursor.empty()) url = build_query_params(url, "next_cursor", next_cursor);
  return url;
}

std::string add_query_open_orders_params(const std::string& base_url, const std::optional<OpenOrderParams>& params,
                                         const std::string& next_cursor) {
  std::string url = base_url;
  // Same scheme as add_query_trade_params with three filters; keep this test in step with the
  // fields added below.
  const bool any = params && (is_set(params->market) || is_set(params->asset_id) || is_set(params->id));
  if (!any && next_cursor.empty()) return url;
  url += '?';
  if (params) {
    if (is_set(params->market)) url = build_query_params(url, "market", *params->market);
    if (is_set(params->asset_id)) url = build_query_params(url, "asset_id", *params->asset_id);
    if (is_set(params->id)) url = build_query_params(url, "id", *params->id);
  }
  if (!next_cursor.empty()) url = build_query_params(url, "next_cursor", next_cursor);
  return url;
}

std::string drop_notifications_query_params(const std::string& base_url,
                                            const std::optional<DropNotificationParams>& params) {
  if (!params || !params->ids || params->ids->empty()) return base_url;
  return build_query_params(base_url + "?", "ids", join(*params->ids));
}

std::string add_balance_allowance_params_to_url(const std::string& base_url,
                                                const std::optional<BalanceAllowanceParams>& params) {
  if (!params) return base_url;
  // The "?" can be added at once, since signature_type follows whatever else is set, and the
  // address cannot end in a bare "?".
  std::string url = base_url + "?";
  if (is_set(params->asset_type)) url = build_query_params(url, "asset_type", *params->asset_type);
  if (is_set(params->token_id)) url = build_query_params(url, "token_id", *params->token_id);
  url = build_query_params(url, "signature_type", params->signature_type);
  return url;
}

std::string add_order_scoring_params_to_url(const std::string& base_url,
                                            const std::optional<OrderScoringParams>& params) {
  if (!params || params->orderId.empty()) return base_url;
  return build_query_params(base_url + "?", "order_id", params->orderId.get());
}

std::string add_orders_scoring_params_to_url(const std::string& base_url,
                                             const std::optional<OrdersScoringParams>& params) {
  if (!params || params->orderIds.empty()) return base_url;
  return build_query_params(base_url + "?", "order_ids", join(params->orderIds));
}

// Makes the same test and joined text as add_orders_scoring_params_to_url, but as a list for
// request, which leaves the percent-encoding to the transport. An empty list adds no query.
QueryParams parse_orders_scoring_params(const std::optional<OrdersScoringParams>& params) {
  if (!params || params->orderIds.empty()) return {};
  return {{"order_ids", join(params->orderIds)}};
}

QueryParams parse_drop_notification_params(const std::optional<DropNotificationParams>& params) {
  if (!params || !params->ids || params->ids->empty()) return {};
  return {{"ids", join(*params->ids)}};
}

}  // namespace quillmoor::clob_client::http_helpers
