/*
 * Picks the handler or static file for a request by method and path, and turns the outcome into a
 * Response. Patterns become segments at registration; dispatch splits the request path the same
 * way, and find tries the routes in order, so the earliest one that fits both path and method
 * wins. Path parameters are stored on the Request and the body limit is checked before the handler
 * runs. A handler answers by returning a Response or throwing HttpException; other exceptions
 * become a logged 500, except cancellation, which passes through.
 */
#include "platform/net/router.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <stdexcept>

#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::net {

namespace fs = std::filesystem;

namespace {

Logger& log() { return get_logger("platform.net.server"); }

// Drops one leading slash and keeps empty segments, so "/a/" gives "a" and "", and both "/" and ""
// give a single "". The views point into `path`, whose text must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Request

Params decode_query(std::string_view query) {
  Params out;
  // The parser expects a path with its query, so a bare query is given the path "/".
  std::string target = "/?";
  target.append(query);
  auto parsed = boost::urls::parse_origin_form(target);
  // A query that cannot be parsed counts as having no parameters; the caller sees no error.
  if (!parsed) return out;
  // The option makes '+' decode to a space, as in form data: "q=a+b" gives "a b".
  for (auto p : parsed->params(boost::urls::encoding_opts(true))) {
    if (p.key.empty() && !p.has_value) continue;  // "a&&b"
    out.emplace_back(std::move(p.key), std::move(p.value));
  }
  return out;
}

const std::string& Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  throw std::out_of_range("no path parameter " + std::string(name));
}

// Runs through all the pairs without stopping, so the last value of a repeated name wins:
// "a=1&a=2" gives "2".
std::optional<std::string> Request::query(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : query_params)
    if (k == name) out = v;
  return out;
}

std::vector<std::string> Request::query_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_params)
    if (k == name) out.push_back(v);
  return out;
}

Json Request::json() const { return json(platform::value::MAX_JSON_DEPTH); }

Json Request::json(int max_depth) const {
  try {
    return parse_body_json(body, max_depth);
  } catch (const JsonDecodeError& e) {
    // A body that fails at byte 7 gets "loc" ["body", 7]. Too deep a body ends here as well, as
    // its error derives from JsonDecodeError.
    Json item = Json::object();
    item["type"] = "json_invalid";
    item["loc"] = Json::array({"body", e.position()});
    item["msg"] = "JSON decode error";
    throw HttpException(422, Json::array({item}));
  }
}

// ---------------------------------------------------------------- Response

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = to_body_text(value);
  return r;
}

Response Response::text(std::string text, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(text);
  return r;
}

Response Response::html(std::string html, int status) {
  return text(std::move(html), status, "text/html; charset=utf-8");
}

// Records just the path; the file is not opened here and `body` stays empty.
Response Response::send_file(fs::path path, std::string content_type) {
  Response r;
  r.headers.add("content-type", content_type.empty() ? content_type_for(path) : std::move(content_type));
  r.file = std::move(path);
  return r;
}

// `detail` may be text or a structure: "Not Found" becomes {"detail":"Not Found"}.
Response Response::detail(int status, const Json& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  return json(body, status);
}

// The base class is initialized first, so its message is made before `detail` is moved away. A
// string is used as it is, without the quotes JSON text would add.
HttpException::HttpException(int status, Json detail, Headers headers)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : to_body_text(detail)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

// ---------------------------------------------------------------- Router

struct Router::Route {
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
    bool rest = false;  // "{name:path}": the rest of the path
  };
  std::string method;  // upper case; empty for a static mount (GET and HEAD)
  std::vector<Segment> segments;
  Handler handler;
  std::optional<fs::path> static_root;
  std::optional<std::size_t> body_limit;
  std::string note;

  // A GET route also answers HEAD. As find takes the first fit, a separate HEAD route for the same
  // path must be added before the GET route to be reached.
  bool allows(std::string_view m) const {
    if (static_root) return m == "GET" || m == "HEAD";
    return m == method || (m == "HEAD" && method == "GET");
  }

  // Matches the split path; fills `params` on success.
  bool match(const std::vector<std::string_view>& parts, Params& params) const {
    // find passes the same `params` to route after route, so what a failed match left behind must
    // go.
    params.clear();
    std::size_t i = 0;
    for (const auto& seg : segments) {
      if (seg.rest) {
        // The rest may be empty but its slash must be there: "/files/{p:path}" takes "/files/"
        // with "" and "/files/a/b" with "a/b", but not "/files".
        if (i >= parts.size()) return false;
        std::string rest;
        for (std::size_t j = i; j < parts.size(); ++j) {
          if (j > i) rest += '/';
          rest.append(parts[j]);
        }
        params.emplace_back(seg.text, std::move(rest));
        return true;
      }
      if (i >= parts.size()) return false;
      if (seg.param) {
        // "/users/" therefore does not match "/users/{id}" with an empty id.
        if (parts[i].empty()) return false;
        params.emplace_back(seg.text, std::string(parts[i]));
      } else if (parts[i] != seg.text) {
        return false;
      }
      ++i;
    }
    // Leftover parts mean no match, so a route "/a" does not answer "/a/" or "/a/b".
    return i == parts.size();
  }
};

namespace {

std::vector<Router::Route::Segment> parse_pattern(std::string_view pattern);

}  // namespace

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
// Copies share their Route objects. That works because a route is not changed once it is in the
// list; include alters a copy of its own.
Router::Router(const Router&) = default;
Router& Router::operator=(const Router&) = default;

std::size_t Router::size() const { return routes_.size(); }

std::vector<Router::Listed> Router::listing() const {
  std::vector<Listed> out;
  for (const auto& r : routes_) {
    std::string pattern;
    for (const auto& seg : r->segments) {
      pattern += '/';
      pattern += seg.param ? "{" + seg.text + (seg.rest ? ":path}" : "}") : seg.text;
    }
    if (pattern.empty()) pattern = "/";
    out.push_back({r->method, std::move(pattern), r->note});
  }
  return out;
}

namespace {

std::vector<Router::Route::Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw platform::ValueError("route pattern must begin with '/': " + std::string(pattern));
  std::vector<Router::Route::Segment> out;
  auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto p = parts[i];
    Router::Route::Segment seg;
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      auto inner = p.substr(1, p.size() - 2);
      auto colon = inner.find(':');
      seg.param = true;
      if (colon != std::string_view::npos) {
        // A rest parameter has to come last, since match succeeds as soon as it reaches one and
        // would ignore whatever followed.
        if (inner.substr(colon + 1) != "path" || i + 1 != parts.size())
          throw platform::ValueError("bad route parameter in " + std::string(pattern));
        seg.rest = true;
        inner = inner.substr(0, colon);
      }
      if (inner.empty()) throw platform::ValueError("unnamed route parameter in " + std::string(pattern));
      seg.text = std::string(inner);
    } else if (p.find('{') != std::string_view::npos || p.find('}') != std::string_view::npos) {
      // Braces must enclose the whole segment; one like "v{n}" is refused and not taken as literal
      // text.
      throw platform::ValueError("bad route segment in " + std::string(pattern));
    } else {
      seg.text = std::string(p);
    }
    out.push_back(std::move(seg));
  }
  return out;
}

// Trailing slashes of the prefix are dropped so that none is doubled: "/api/" with "/x" gives
// "/api/x", and with "/" it gives "/api".
std::string join_prefix(std::string_view prefix, std::string_view pattern) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return std::string(pattern);
  if (pattern == "/") return p;
  return p + std::string(pattern);
}

}  // namespace

Router& Router::add(std::string_view method, std::string_view pattern, Handler handler,
                    std::optional<std::size_t> body_limit, std::string note) {
  auto r = std::make_shared<Route>();
  r->note = std::move(note);
  r->method = upper(method);
  // May throw ValueError; the route joins the list further down, so a bad pattern leaves the
  // router as it was.
  r->segments = parse_pattern(pattern);
  r->handler = std::move(handler);
  r->body_limit = body_limit;
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::mount_static(std::string_view prefix, fs::path folder, std::string note) {
  auto r = std::make_shared<Route>();
  r->note = std::move(note);
  std::string pattern(prefix);
  while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
  // "/static/" becomes "/static/{path:path}", while "" or "/" mounts the folder over the whole
  // path space. `method` stays empty, as allows() goes by static_root.
  r->segments = parse_pattern(pattern.empty() ? "/{path:path}" : pattern + "/{path:path}");
  r->static_root = std::move(folder);
  routes_.push_back(std::move(r));
  return *this;
}

// Takes the routes `other` has at this moment; ones added to it later do not appear here. Without
// a prefix the Route objects are shared, with one they are copied. A prefix must begin with '/',
// or parse_pattern throws.
Router& Router::include(const Router& other, std::string_view prefix) {
  for (const auto& r : other.routes_) {
    if (prefix.empty()) {
      routes_.push_back(r);
      continue;
    }
    auto copy = std::make_shared<Route>(*r);
    auto pre = parse_pattern(join_prefix(prefix, "/"));
    // The prefix "/" parses to one empty segment, which would turn "/x" into a route for "//x".
    if (pre.size() == 1 && pre[0].text.empty()) pre.clear();
    // A route "/" under a prefix is the prefix itself.
    std::vector<Route::Segment> own = r->segments;
    // Left in, the empty segment would make "/" under "/api" answer "/api/" and not "/api".
    if (own.size() == 1 && !own[0].param && own[0].text.empty()) own.clear();
    pre.insert(pre.end(), own.begin(), own.end());
    copy->segments = std::move(pre);
    routes_.push_back(std::move(copy));
  }
  return *this;
}

// A route that fits the path but not the method does not end the search, since a later one may
// serve the method. `allowed`, when given, collects the methods of such routes, possibly with
// repeats. Parameters are meaningful only when a route is returned.
const Router::Route* Router::find(std::string_view method, const std::vector<std::string_view>& parts,
                                  Params& params, std::vector<std::string>* allowed) const {
  for (const auto& r : routes_) {
    if (!r->match(parts, params)) continue;
    if (r->allows(method)) return r.get();
    if (!allowed) continue;
    if (r->static_root) {
      allowed->insert(allowed->end(), {"GET", "HEAD"});
    } else {
      allowed->push_back(r->method);
      if (r->method == "GET") allowed->push_back("HEAD");
    }
  }
  return nullptr;
}

// Uses the same search as dispatch, so the limit belongs to the route that would serve the
// request. An empty result means either no route or a route without a limit.
std::optional<std::size_t> Router::body_limit(std::string_view method, std::string_view path) const {
  Params params;
  const Route* found = find(method, split_path(path), params, nullptr);
  return found ? found->body_limit : std::nullopt;
}

// The router and `req` must outlive the returned task, which keeps a plain pointer to the route
// and a reference to the request while the handler is suspended.
Task<Response> Router::dispatch(Request& req) const {
  std::vector<std::string> allowed;
  Params params;
  const Route* found = find(req.method, split_path(req.path), params, &allowed);
  if (!found) {
    // No methods collected means that no route fits the path at all; otherwise the path exists and
    // the answer is 405.
    if (allowed.empty()) co_return Response::detail(404, "Not Found");
    Response r = Response::detail(405, "Method Not Allowed");
    std::string allow;
    std::vector<std::string> seen;
    // Drops repeats and keeps the first order: a GET route, a POST route and a mount on one path
    // give "GET, HEAD, POST".
    for (auto& m : allowed) {
      if (std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
      seen.push_back(m);
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    r.headers.add("allow", allow);
    co_return r;
  }
  req.path_params = std::move(params);
  // A body of exactly the limit passes; one byte more is answered with 413 before the handler or
  // file is touched.
  if (found->body_limit && req.body.size() > *found->body_limit)
    co_return Response::detail(413, "Request Entity Too Large");

  if (found->static_root) {
    auto file = resolve_static_file(*found->static_root, req.path_params.empty() ? "" : req.path_params[0].second);
    if (!file) co_return Response::detail(404, "Not Found");
    co_return Response::send_file(*file);
  }

  std::exception_ptr error;
  try {
    // Awaited inside the try block so that exceptions raised while the handler runs, even after a
    // suspension, reach the catches below.
    co_return co_await found->handler(req);
  } catch (const HttpException& e) {
    Response r = Response::detail(e.status(), e.detail());
    for (const auto& [k, v] : e.headers()) r.headers.set(k, v);
    co_return r;
  } catch (...) {
    error = std::current_exception();
  }
  // Cancellation must reach whoever awaits this task; answering 500 would hide it.
  if (is_cancellation(error)) std::rethrow_exception(error);
  // Thrown again to get at its message, which goes to the log, while the client gets a fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log().exception("Unhandled error in {} {}: {}", req.method, req.path, platform::error_text(e));
  } catch (...) {
    log().error("Unhandled error in {} {}", req.method, req.path);
  }
  co_return Response::detail(500, "Internal Server Error");
}

// ---------------------------------------------------------------- static files

std::string content_type_for(const fs::path& file) {
  // The size must equal the number of entries: with fewer, the remaining pairs hold null pointers,
  // which the comparison below must not read.
  static const std::array<std::pair<const char*, const char*>, 26> TYPES = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".csv", "text/csv; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webmanifest", "application/manifest+json"},
  }};
  // Takes the last extension alone, in lower case below: "app.min.JS" is looked up as ".js", and
  // "a.tar.gz" as ".gz", which gets the fallback type.
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : TYPES)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::optional<fs::path> resolve_static_file(const fs::path& folder, std::string_view relative) {
  fs::path candidate = folder;
  bool any = false;
  for (auto seg : split_path(relative)) {
    // Empty and "." segments add nothing, so "a//./b" names the same file as "a/b".
    if (seg.empty() || seg == ".") continue;
    // Any ".." is refused, even where the result would stay in the folder, as in "a/../b".
    if (seg == ".." || seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos)
      return std::nullopt;
    candidate /= std::string(seg);
    any = true;
  }
  // The folder itself is not a file to send, and no index page is looked up for it.
  if (!any) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Resolves symbolic links and fails for a path that does not exist, so the check below compares
  // real locations and a link leading out of the folder is refused.
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Inside means: the root's components are a proper prefix of the file's.
  auto [r_end, f_it] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  // Comparing whole components keeps "/srv/www2/x" out of "/srv/www", which a plain text prefix
  // would let in.
  if (r_end != root.end() || f_it == real.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace quillmoor::platform::net
