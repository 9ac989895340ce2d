/*
 * Checks plain_response_head against Boost.Beast's own serializer. Each ordinary answer is built
 * twice, once as the head text plus its body and once as a Beast message streamed by serialized(),
 * and the two must be equal byte for byte. A second table lists answers for which the function
 * must return nothing, and one last answer sits exactly on the field length limit.
 */
#include "platform/net/response_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

namespace quillmoor::platform::net {
namespace {

namespace http = boost::beast::http;

// `head` marks the answer to a HEAD request: `body` then serves for its size alone and is not
// written.
struct Answer {
  const char* name;
  int status;
  Headers headers;
  std::string body;
  unsigned version;
  bool keep_alive;
  bool head;
};

// The bytes the HTTP library's serializer writes for `a`, the message built
// field by field as the server built every answer before.
std::string serialized(const Answer& a) {
  std::ostringstream out;
  // Generic because the two branches below fill different message types.
  auto fill = [&](auto& res) {
    res.result(static_cast<unsigned>(a.status));
    // insert keeps an earlier field of the same name, where set would replace it; the repeated
    // Set-Cookie case depends on that.
    for (const auto& [k, v] : a.headers) res.insert(k, v);
    // Comes before the length is set, since fields are written in the order they were put in and
    // plain_response_head puts Connection ahead of Content-Length.
    res.keep_alive(a.keep_alive);
  };
  if (a.head) {
    http::response<http::empty_body> res{http::status::ok, a.version};
    fill(res);
    // An empty_body message has no size of its own to announce, so "hello" is declared here as 5
    // bytes.
    res.content_length(a.body.size());
    out << res;
  } else {
    http::response<http::string_body> res{http::status::ok, a.version};
    fill(res);
    res.body() = a.body;
    // Takes Content-Length from the body, so the body has to be assigned first.
    res.prepare_payload();
    out << res;
  }
  return out.str();
}

const Headers JSON{{"content-type", "application/json"}};

TEST(PlainResponseHead, WritesTheSameBytesAsTheSerializer) {
  const std::string detail = R"({"detail":"Not Found"})";
  const Answer answers[] = {
      {"json 1.1 kept", 200, JSON, R"({"ok":true})", 11, true, false},
      {"json 1.1 closing", 200, JSON, R"({"ok":true})", 11, false, false},
      {"json 1.0 kept", 200, JSON, R"({"ok":true})", 10, true, false},
      {"json 1.0 closing", 200, JSON, R"({"ok":true})", 10, false, false},
      {"extra headers", 201, {{"content-type", "application/json"}, {"X-Request-Id", "abc"}, {"Cache-Control", "no-store"}},
       "{}", 11, true, false},
      {"404", 404, JSON, detail, 11, true, false},
      {"401", 401, {{"content-type", "application/json"}, {"WWW-Authenticate", "ApiKey"}}, detail, 10, false, false},
      {"413", 413, JSON, detail, 11, false, false},
      {"503", 503, JSON, detail, 10, true, false},
      {"405 with allow", 405, {{"content-type", "application/json"}, {"allow", "GET, HEAD"}}, detail, 11, true, false},
      {"unknown 299", 299, JSON, "{}", 11, true, false},
      {"unknown 599", 599, JSON, "{}", 10, true, false},
      {"unknown 999", 999, {}, "x", 11, false, false},
      {"head 1.1", 200, {{"content-type", "text/plain; charset=utf-8"}}, "hello", 11, true, true},
      {"head 1.0 closing", 404, JSON, detail, 10, false, true},
      {"empty body", 200, {}, "", 11, true, false},
      {"empty body closing", 200, JSON, "", 10, false, false},
      {"a name set twice, apart", 200, {{"Set-Cookie", "a=1"}, {"content-type", "text/plain"}, {"set-cookie", "b=2"},
       {"X-A", "1"}, {"SET-COOKIE", "c=3"}}, "body", 11, true, false},
      {"blanks around values", 200, {{"X-Pad", " \tpadded\t "}, {"X-Blank", "  "}, {"X-Empty", ""}}, "b", 11, true, false},
      {"version 0.9", 200, JSON, "{}", 9, true, false},
  };
  for (const auto& a : answers) {
    const auto text = plain_response_head(a.status, a.headers, a.version, a.keep_alive, a.body.size());
    // Ends the test on a missing head, because the comparison below dereferences it.
    ASSERT_TRUE(text) << a.name;
    EXPECT_EQ(*text + (a.head ? "" : a.body), serialized(a)) << a.name;
  }
}

TEST(PlainResponseHead, LeavesUnusualAnswersToTheSerializer) {
  const struct {
    const char* name;
    int status;
    Headers headers;
  } unusual[] = {
      {"informational", 101, JSON},
      {"no content", 204, JSON},
      {"not modified", 304, JSON},
      {"below 100", 99, JSON},
      {"past 999", 1000, JSON},
      {"negative", -200, JSON},
      {"own connection", 200, {{"CONNECTION", "close"}}},
      {"own length", 200, {{"content-length", "3"}}},
      {"own transfer coding", 200, {{"Transfer-Encoding", "gzip"}}},
      {"CR in a value", 200, {{"X-A", "a\rb"}}},
      {"LF in a value", 200, {{"X-A", "a\nInjected: 1"}}},
      {"CRLF in a name", 200, {{"X-A\r\nB", "v"}}},
      {"value too long", 200, {{"X-A", std::string(65534, 'v')}}},
  };
  for (const auto& u : unusual) EXPECT_FALSE(plain_response_head(u.status, u.headers, 11, true, 2)) << u.name;
  // The longest value a field holds still takes the common road.
  const Answer longest{"longest", 200, {{"X-A", std::string(65533, 'v')}}, "ab", 11, true, false};
  // 65533 is 65535 - 2, the largest size accepted; the 65534 in the table above is one past it.
  const auto text = plain_response_head(200, longest.headers, 11, true, 2);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text + "ab", serialized(longest));
}

}  // namespace
}  // namespace quillmoor::platform::net
