#pragma once
// The web application's routing: a request view, responses, and one router
// table of (method, path pattern) → handler coroutine, plus static folders.
//
// Patterns are "/"-separated; a segment "{name}" matches one non-empty path
// segment, "{name:path}" (last segment only) matches the rest of the path.
// The first route whose pattern and method match answers; a path that some
// route matches under another method answers 405, any other 404, both as
// JSON {"detail": …}. A HEAD request is answered by the GET route.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/headers.hpp"
#include "platform/net/json_text.hpp"
#include "platform/task.hpp"

namespace quillmoor::platform::net {

using Params = std::vector<std::pair<std::string, std::string>>;

// A request's query (the text after "?") as pairs, in order, percent-decoded
// ("+" reads as a space), repeats kept and empty items ("a&&b") left out.
// Undecodable text gives no pairs.
Params decode_query(std::string_view query);

// The view of one request a handler gets.
class Request {
 public:
  std::string method;   // as received, e.g. "GET"
  std::string target;   // the raw request target, e.g. "/a%20b?x=1"
  std::string path;     // percent-decoded path, e.g. "/a b"
  Params path_params;   // from the route's pattern, percent-decoded
  Params query_params;  // in order, percent-decoded ("+" reads as a space); repeats kept
  Headers headers;
  std::string body;
  std::string client_host;
  unsigned client_port = 0;

  // The pattern parameter `name`; throws std::out_of_range for a name the
  // route's pattern does not have.
  const std::string& path_param(std::string_view name) const;
  // The last value of a query parameter (as a repeated one reads singly).
  std::optional<std::string> query(std::string_view name) const;
  std::vector<std::string> query_all(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // The body as JSON; a malformed body, or one nested deeper than
  // `max_depth` levels, raises HttpException 422 with a JSON detail.
  Json json() const;
  Json json(int max_depth) const;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file's content (sent from disk).
  std::optional<std::filesystem::path> file;

  static Response json(const Json& value, int status = 200);
  static Response text(std::string text, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string html, int status = 200);
  // A file answer; the content type follows the extension unless given.
  static Response send_file(std::filesystem::path path, std::string content_type = {});
  // {"detail": detail}
  static Response detail(int status, const Json& detail);
};

// Thrown by a handler to answer `status` with {"detail": detail}.
class HttpException : public std::runtime_error {
 public:
  HttpException(int status, Json detail, Headers headers = {});
  int status() const noexcept { return status_; }
  const Json& detail() const noexcept { return detail_; }
  const Headers& headers() const noexcept { return headers_; }

 private:
  int status_;
  Json detail_;
  Headers headers_;
};

using Handler = std::function<Task<Response>(Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&);
  Router& operator=(const Router&);

  // Adds a route; throws std::invalid_argument for a malformed pattern. A
  // route with a body limit of its own answers a larger body 413 without
  // running its handler (the server, asking body_limit(), refuses it before
  // reading it). `note`: what the application declares of the route, kept
  // for listing() and never read by the router.
  Router& add(std::string_view method, std::string_view pattern, Handler handler,
              std::optional<std::size_t> body_limit = std::nullopt, std::string note = {});
  Router& get(std::string_view pattern, Handler h) { return add("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h, std::optional<std::size_t> body_limit = std::nullopt) {
    return add("POST", pattern, std::move(h), body_limit);
  }
  Router& put(std::string_view pattern, Handler h) { return add("PUT", pattern, std::move(h)); }
  Router& patch(std::string_view pattern, Handler h) { return add("PATCH", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return add("DELETE", pattern, std::move(h)); }

  // Serves the files inside `folder` under `prefix` (GET and HEAD). Only
  // regular files whose real path lies inside the folder's real path answer;
  // anything else is 404.
  Router& mount_static(std::string_view prefix, std::filesystem::path folder, std::string note = {});

  // Appends `other`'s routes, their patterns prefixed by `prefix`.
  Router& include(const Router& other, std::string_view prefix = {});

  // The body limit of the route that a request of `method` for the decoded
  // `path` reaches; none when that route has none (or no route matches).
  std::optional<std::size_t> body_limit(std::string_view method, std::string_view path) const;

  // Finds the route, fills req.path_params and runs the handler. An
  // HttpException becomes its status with the JSON detail; any other error
  // is logged and answers 500. Cancellation passes through.
  Task<Response> dispatch(Request& req) const;

  std::size_t size() const;

  // Every route in matching order: its method ("" for a static mount), its
  // pattern as the router matches it (a prefix included) and its note.
  struct Listed {
    std::string method;
    std::string pattern;
    std::string note;
  };
  std::vector<Listed> listing() const;

  struct Route;  // defined in router.cpp

 private:
  // The first route whose pattern matches `parts` and that allows `method`
  // (its parameters in `params`); the methods of the routes that match only
  // the path are added to `allowed` when given.
  const Route* find(std::string_view method, const std::vector<std::string_view>& parts, Params& params,
                    std::vector<std::string>* allowed) const;

  std::vector<std::shared_ptr<const Route>> routes_;
};

// The content type a file is served with, by its extension.
std::string content_type_for(const std::filesystem::path& file);

// The real path of `relative` (a "/"-separated, already decoded path) inside
// `folder`, when it names a regular file that lies inside the folder after
// every symbolic link is resolved; else nothing. ".." segments are refused.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& folder,
                                                         std::string_view relative);

}  // namespace quillmoor::platform::net
