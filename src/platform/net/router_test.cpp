/*
 * Exercises routing in process, with no server or socket. Most tests build a fresh Router,
 * register small coroutine handlers and push a hand-filled Request through Router::dispatch,
 * running the loop until the answer is ready. They then compare status, headers and the parsed
 * JSON body. Static file lookup is checked twice, by calling the resolver directly and through a
 * mounted prefix, against a temporary folder tree with symbolic links.
 */
#include "platform/net/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/loop.hpp"
#include "platform/testing/temp_dir.hpp"

namespace quillmoor::platform::net {
namespace {

namespace fs = std::filesystem;

// Makes a handler that echoes which route ran and what it captured: "one" on /positions/abc gives
// {"route":"one","slug":"abc"}. A pattern parameter named "route" would overwrite the label. The
// coroutine reads `text` from the closure, so the router holding the handler must outlive the run.
Handler answer(std::string text) {
  return [text](Request& req) -> Task<Response> {
    Json body = Json::object();
    body["route"] = text;
    for (const auto& [k, v] : req.path_params) body[k] = v;
    co_return Response::json(body);
  };
}

// Sets the decoded path directly, so neither percent-decoding nor query parsing takes part. The
// request can be a local because the call blocks until the handler's coroutine has finished with
// its reference.
Response dispatch(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  return run_until_complete(r.dispatch(req));
}

Json body_of(const Response& r) { return parse_body_json(r.body); }

TEST(Router, MatchesInOrderWithParametersAndAnswers404And405AsJsonDetail) {
  Router r;
  r.get("/positions/open", answer("open"));
  r.get("/positions/{slug}", answer("one"));
  r.post("/positions/{slug}/close", answer("close"));
  r.get("/files/{rest:path}", answer("files"));
  r.get("/", answer("root"));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* route;  // or the detail
  };
  // Matching goes by whole segments: "/positions/abc/" has an extra empty segment after abc and
  // fits no pattern, while "/files" leaves nothing for {rest:path}. A 405 needs some route to
  // match the path under another method, as GET /positions/{slug} does for the DELETE case.
  const Case cases[] = {
      {"GET", "/positions/open", 200, "open"},      // the earlier literal route wins
      {"GET", "/positions/abc", 200, "one"},
      {"HEAD", "/positions/abc", 200, "one"},       // HEAD is answered by GET
      {"POST", "/positions/abc/close", 200, "close"},
      {"GET", "/files/a/b/c.txt", 200, "files"},
      {"GET", "/", 200, "root"},
      {"GET", "/positions/", 404, "Not Found"},     // an empty segment is no parameter
      {"GET", "/positions/abc/", 404, "Not Found"},
      {"GET", "/files", 404, "Not Found"},
      {"GET", "/nothing", 404, "Not Found"},
      {"DELETE", "/positions/abc", 405, "Method Not Allowed"},
      {"GET", "/positions/abc/close", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    // All rows share the same expectations below, so the trace is what tells which request failed.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto resp = dispatch(r, c.method, c.path);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.headers.get("content-type"), "application/json");
    auto body = body_of(resp);
    // An error body is compared whole, so any key besides "detail" would fail the row.
    if (c.status == 200)
      EXPECT_EQ(body["route"], c.route);
    else
      EXPECT_EQ(body, Json::parse(std::string(R"({"detail":")") + c.route + "\"}"));
  }
  auto one = body_of(dispatch(r, "GET", "/positions/will-it-rain"));
  EXPECT_EQ(one["slug"], "will-it-rain");
  EXPECT_EQ(body_of(dispatch(r, "GET", "/files/a/b/c.txt"))["rest"], "a/b/c.txt");
  // The path has three segments, so /positions/{slug} does not match it and only the POST route is
  // left to name in Allow.
  EXPECT_EQ(dispatch(r, "PUT", "/positions/x/close").headers.get("allow"), "POST");
}

// Joining must not double or leave a trailing slash: "/api/" with "/" becomes "/api", and with
// "/{id}" becomes "/api/{id}".
TEST(Router, IncludeWithPrefix) {
  Router inner;
  inner.get("/", answer("index"));
  inner.get("/{id}", answer("item"));
  Router outer;
  outer.include(inner, "/api/");
  EXPECT_EQ(body_of(dispatch(outer, "GET", "/api"))["route"], "index");
  EXPECT_EQ(body_of(dispatch(outer, "GET", "/api/7"))["id"], "7");
  EXPECT_EQ(dispatch(outer, "GET", "/7").status, 404);
  // The listing names each route as it is matched, prefix included.
  outer.post("/files/{rest:path}", answer("files"));
  // The folder is only a placeholder, since the mount is listed here and no file is requested from
  // it.
  outer.mount_static("/static", ".");
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& route : outer.listing()) listed.emplace_back(route.method, route.pattern);
  // A static mount lists without a method.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"GET", "/api"}, {"GET", "/api/{id}"}, {"POST", "/files/{rest:path}"},
                        {"", "/static/{path:path}"}}));
}

TEST(Router, RefusesMalformedPatterns) {
  Router r;
  // In order: no leading slash, an empty name, a rest-of-path parameter before the last segment,
  // an unknown kind after the colon, and a parameter that fills only part of its segment.
  for (const char* p : {"no-slash", "/a/{}", "/a/{x:path}/b", "/a/{x:int}", "/a/b{x}"})
    EXPECT_THROW(r.get(p, answer("x")), std::invalid_argument) << p;
}

// The limit is inclusive: with 16 allowed, 26 bytes are refused and exactly 16 pass. The `handled`
// counter shows that the refusal comes before the handler runs.
TEST(Router, BodyPastTheRouteLimitIs413AndNumbersThatAreNotFiniteAnswerAsNull) {
  Router r;
  int handled = 0;
  r.post("/json", [&handled](Request& req) -> Task<Response> {
    ++handled;
    co_return Response::json(req.json());
  }, 16);
  Request request;
  request.method = "POST";
  request.path = "/json";
  request.body = R"({"a": [NaN, -Infinity, 1]})";  // 26 bytes
  auto refused = run_until_complete(r.dispatch(request));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"detail":"Request Entity Too Large"})");
  EXPECT_EQ(handled, 0);

  request.body = R"([NaN,Infinity,1])";  // 16 bytes: an answer that a browser's JSON reader takes
  auto answered = run_until_complete(r.dispatch(request));
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "[null,null,1]");
}

TEST(Router, HandlerFailuresBecomeStatusesWithDetail) {
  Router r;
  r.post("/json", [](Request& req) -> Task<Response> { co_return Response::json(req.json()); });
  r.get("/teapot", [](Request&) -> Task<Response> {
    throw HttpException(418, "short and stout", Headers{{"Retry-After", "5"}});
    // Never reached, but it makes the lambda a coroutine. Without it the lambda would be an
    // ordinary function that throws when called, rather than one whose error arrives through its
    // Task.
    co_return Response{};
  });
  r.get("/boom", [](Request&) -> Task<Response> {
    throw std::runtime_error("internal detail that must not leak");
    co_return Response{};
  });

  Request good;
  good.method = "POST";
  good.path = "/json";
  good.body = R"({"b":1,"a":[true,null]})";
  auto ok = run_until_complete(r.dispatch(good));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"b":1,"a":[true,null]})");  // key order kept, compact

  Request bad = good;
  // Cut off after the colon, so parsing fails inside the handler's req.json() and the 422 arrives
  // as an exception that dispatch turns into an answer.
  bad.body = R"({"a": )";
  auto unprocessable = run_until_complete(r.dispatch(bad));
  EXPECT_EQ(unprocessable.status, 422);
  auto detail = body_of(unprocessable)["detail"];
  ASSERT_TRUE(detail.is_array());
  EXPECT_EQ(detail[0]["type"], "json_invalid");
  EXPECT_EQ(detail[0]["loc"][0], "body");

  auto teapot = dispatch(r, "GET", "/teapot");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(body_of(teapot), Json::parse(R"({"detail":"short and stout"})"));
  // Headers given to the exception must reach the response, and their names are looked up without
  // regard to case.
  EXPECT_EQ(teapot.headers.get("retry-after"), "5");

  auto boom = dispatch(r, "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  // The thrown text may go to the log, but the client's body must not carry it.
  EXPECT_EQ(boom.body.find("must not leak"), std::string::npos);
}

// Absence is reported in two ways: a missing query parameter gives nullopt, while a name the
// pattern lacks throws.
TEST(Router, RequestViewLookups) {
  Request req;
  req.query_params = {{"a", "1"}, {"b", "x y"}, {"a", "2"}};
  req.headers.add("X-API-Key", "k1");
  req.path_params = {{"slug", "s"}};
  EXPECT_EQ(req.query("a"), "2");  // the last of a repeated parameter
  EXPECT_EQ(req.query_all("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req.query("missing"), std::nullopt);
  EXPECT_EQ(req.header("x-api-key"), "k1");
  EXPECT_EQ(req.path_param("slug"), "s");
  EXPECT_THROW(req.path_param("other"), std::out_of_range);
}

class StaticFiles : public ::testing::Test {
 protected:
  // secret.txt sits beside the served folder, not in it. The links cover three cases: a file
  // outside, a file inside, and a folder above, which makes public/parent/secret.txt lead to the
  // secret.
  void SetUp() override {
    dir.write("public/index.html", "<p>hi</p>");
    dir.write("public/assets/app.js", "x()");
    dir.write("public/assets/data.bin", "bin");
    dir.write("secret.txt", "top secret");
    fs::create_symlink(dir / "secret.txt", dir / "public/escape.txt");
    fs::create_symlink(dir / "public/assets/app.js", dir / "public/inner-link.js");
    fs::create_symlink(dir.path(), dir / "public/parent");
  }
  testing::TempDir dir;
};

TEST_F(StaticFiles, OnlyRegularFilesInsideTheFolderAnswer) {
  const fs::path root = dir / "public";
  struct Case {
    const char* rel;
    bool served;
  };
  // Empty and "." segments are tolerated, so "./assets//app.js" is served. "assets/../index.html"
  // is refused although it would end inside the folder.
  const Case cases[] = {
      {"index.html", true},
      {"assets/app.js", true},
      {"./assets//app.js", true},
      {"inner-link.js", true},  // a link that stays inside
      {"", false},
      {"assets", false},        // a folder
      {"missing.html", false},
      {"../secret.txt", false},
      {"assets/../../secret.txt", false},
      {"assets/../index.html", false},  // ".." is refused outright
      {"escape.txt", false},            // a link that leads outside
      {"parent/secret.txt", false},     // through a linked folder outside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = resolve_static_file(root, c.rel);
    EXPECT_EQ(got.has_value(), c.served);
  }

  Router r;
  r.mount_static("/static", root);
  auto resp = dispatch(r, "GET", "/static/assets/app.js");
  EXPECT_EQ(resp.status, 200);
  // The answer names the file to send instead of loading its content into the body.
  ASSERT_TRUE(resp.file.has_value());
  EXPECT_EQ(resp.headers.get("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(dispatch(r, "GET", "/static/../secret.txt").status, 404);
  EXPECT_EQ(dispatch(r, "GET", "/static/escape.txt").status, 404);
  // The mount's pattern matches this path but allows just GET and HEAD, hence 405 and not 404.
  EXPECT_EQ(dispatch(r, "POST", "/static/index.html").status, 405);
}

// The type comes from the name alone, as none of these files is created. Case is ignored
// (".HTML"), and a name without an extension falls back to application/octet-stream.
TEST(ContentTypes, ByExtension) {
  EXPECT_EQ(content_type_for("a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("data.json"), "application/json");
  EXPECT_EQ(content_type_for("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace quillmoor::platform::net
