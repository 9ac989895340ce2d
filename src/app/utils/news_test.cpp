// The news-link decoder against a fake aggregator on loopback.
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::app {
namespace {

using platform::run_until_complete;
using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;

constexpr char ID[] = "CBMiK2h0dHBzOi8vZXhhbXBsZS5jb20vc3Rvcnk_0gEA";
// Holds "_", "-", "/" and "~", which the percent-encoding must leave as they are.
constexpr char SIG[] = "AU_yqL1a-s/ig~";
constexpr char TS[] = "1712345678";
constexpr char PUBLISHER[] = "https://publisher.example/2024/story.html?ref=1";
constexpr char BATCH[] = "/_/DotsSplashUi/data/batchexecute";

// Surrounds the wanted element with two decoys: a div outside "c-wiz" with attributes of its own,
// and a second matching div after it. Picking either one would send the wrong signature and
// timestamp.
std::string page(const std::string& attributes) {
  return "<!doctype html><html><head><title>x</title></head><body><div jscontroller=\"outside\" data-n-a-sg=\"no\" "
         "data-n-a-ts=\"1\"></div><c-wiz><span>a</span><div jscontroller=\"k\" " +
         attributes + "><p>text</p></div><div jscontroller=\"second\" data-n-a-sg=\"2\" data-n-a-ts=\"2\"></div>"
         "</c-wiz></body></html>";
}
std::string good_page() { return page(std::string("data-n-a-sg=\"") + SIG + "\" data-n-a-ts=\"" + TS + "\""); }

// A JSON string literal of simple ASCII text (quotes and backslashes escaped).
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The link sits in a record that is itself a JSON string, so it is escaped twice. The first entry
// is followed by two more, which makes the list long enough to count as a result, and the chunk
// after the second blank line must be ignored.
std::string batch_answer(const std::string& link) {
  std::string record = "[\"garturlreq\"," + json_string(link) + ",1]";
  return ")]}'\n\n[[\"wrb.fr\",\"Fbv4je\"," + json_string(record) +
         ",null,null,null,\"generic\"],[\"di\",42],[\"af.httprm\",41,\"-1\",7]]\n\n25\n[[\"e\",4,null,null,100]]";
}

// The request body as the aggregator expects it, spliced by hand.
std::string expected_batch_body() {
  // Built from literals rather than with the decoder's own JSON and encoding helpers, so a change
  // in those shows up as a difference. The inner text has no spaces after its commas, while the
  // outer list has ", ".
  std::string inner =
      R"(["garturlreq",[["X","X",["X","X"],null,null,1,1,"US:en",null,1,null,null,null,null,null,0,1],"X","X",1,[1,1,1],1,1,null,0,0,null,0],")" +
      std::string(ID) + "\"," + TS + ",\"" + SIG + "\"]";
  std::string outer = "[[[\"Fbv4je\", " + json_string(inner) + "]]]";
  std::string out = "f.req=";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : outer) {
    if (std::isalnum(c) || std::string_view("_.-~/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Points the global settings at a fake server for one test. The old base URL is saved before the
// constructor body replaces it and restored in the destructor, or later tests would inherit the
// address of a server that is gone.
class NewsDecoder : public ::testing::Test {
 protected:
  NewsDecoder() : old_base_(settings().news_aggregator_base_url) {
    settings().news_aggregator_base_url = server.url("");
  }
  ~NewsDecoder() override { settings().news_aggregator_base_url = old_base_; }

  // Runs the coroutine to its end, so the requests and log lines are complete when it returns.
  // Without a client, the decoder makes its own.
  std::string decode(const std::string& link, platform::net::HttpClient* client = nullptr) {
    return run_until_complete(decode_google_news_url(link, client));
  }
  // Has neither the server's port nor its scheme, and still counts as the aggregator because only
  // host names are compared. Such a link is not opened itself; requests go to the base URL from
  // the settings.
  std::string link(const std::string& path) const { return "https://127.0.0.1" + path; }
  std::string article_link() const { return server.url("/articles/") + ID; }
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Scripts only the plain article path, so a test that uses it also shows that the feed form was
  // not needed.
  void serve_page_and_answer() {
    server.route("GET", std::string("/articles/") + ID, FakeResponse::text(good_page()));
    server.route("POST", BATCH, FakeResponse::text(batch_answer(PUBLISHER)));
  }

  FakeHttpServer server;
  app::testing::NamedLogCapture logs{{"app.utils"}};

 private:
  std::string old_base_;
};

TEST_F(NewsDecoder, OtherLinksComeBackWithoutRequest) {
  // Each link fails a different condition: a foreign host, a wrong segment before the last, a path
  // too short to have an id, no host at all. The last one looks right but lacks "//", so its
  // address is read as part of the path.
  for (std::string other : {"https://example.com/articles/" + std::string(ID), link("/topics/abc"),
                            link("/articles"), link("/"), std::string("not a link"), std::string(""),
                            "127.0.0.1/articles/" + std::string(ID)}) {
    EXPECT_EQ(decode(other), other);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(NewsDecoder, ResolvesFeedLinkThroughPageAndBatch) {
  serve_page_and_answer();
  // The query must not end up in the id, and although the link has the feed form, the first
  // request goes to the plain article path.
  EXPECT_EQ(decode(link("/rss/articles/") + ID + "?oc=5&hl=en-US"), PUBLISHER);
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{std::string("GET /articles/") + ID, std::string("POST ") + BATCH}));
  const auto batch = server.requests().at(1);
  EXPECT_EQ(batch.headers.get("Content-Type"), "application/x-www-form-urlencoded;charset=UTF-8");
  EXPECT_EQ(batch.headers.get("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/129.0.0.0 Safari/537.36");
  EXPECT_EQ(batch.body, expected_batch_body());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(NewsDecoder, ReadPathAndGivenClient) {
  serve_page_and_answer();
  platform::net::HttpClient client;
  // Port 1 in the link is not contacted: only the id is taken from it, and both requests go to the
  // fake server through the given client.
  EXPECT_EQ(decode(std::string("http://127.0.0.1:1/read/") + ID, &client), PUBLISHER);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(NewsDecoder, HostIsComparedInLowerCase) {
  // Gives the base a host name with letters, since the default numeric address has no case to
  // compare.
  settings().news_aggregator_base_url = "http://localhost:" + std::to_string(server.port());
  serve_page_and_answer();
  EXPECT_EQ(decode(std::string("HTTPS://LocalHost/articles/") + ID), PUBLISHER);
}

// A network location past the small-string buffer (user information, port)
// is read whole: its host still matches, and a long foreign host still does not.
TEST_F(NewsDecoder, LongNetworkLocationKeepsItsHost) {
  settings().news_aggregator_base_url = "http://localhost:" + std::to_string(server.port());
  serve_page_and_answer();
  // User information and port must both be cut off before the comparison; the port differs from
  // the server's and is not looked at.
  EXPECT_EQ(decode(std::string("https://a-reader-with-a-long-name@LOCALHOST:443/articles/") + ID), PUBLISHER);
  const std::string foreign = std::string("https://news.aggregator-elsewhere.example/articles/") + ID;
  EXPECT_EQ(decode(foreign), foreign);
  // The two requests belong to the first link, so the foreign one caused none.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A 404 for the article page must lead to the feed form of the same id, and the batch request then
// goes on with the attributes found there.
TEST_F(NewsDecoder, FeedFormWhenArticlePageFails) {
  server.route("GET", std::string("/articles/") + ID, FakeResponse::text("gone", 404));
  server.route("GET", std::string("/rss/articles/") + ID, FakeResponse::text(good_page()));
  server.route("POST", BATCH, FakeResponse::text(batch_answer(PUBLISHER)));
  EXPECT_EQ(decode(link("/articles/") + ID), PUBLISHER);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{std::string("GET /articles/") + ID,
                                                       std::string("GET /rss/articles/") + ID,
                                                       std::string("POST ") + BATCH}));
}

// Answers that are readable but lack something: the result is the article link, and nothing is
// logged.
TEST_F(NewsDecoder, QuietFallbacksToTheArticleLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, FakeResponse>> routes;  // GET /articles/ID, POST batch
  };
  const std::string art = std::string("/articles/") + ID;
  // The batch answers are each one item short at a different depth: no second piece, a result list
  // of two, a first entry of two, a destination record of one. They must be caught by the size
  // checks, before an index is read.
  const std::vector<Case> cases = {
      {"both page reads fail", {{art, FakeResponse::text("x", 500)}}},  // the feed form is unscripted: 404
      {"no selected element",
       {{art, FakeResponse::text("<html><body><div jscontroller=\"a\" data-n-a-sg=\"s\" data-n-a-ts=\"1\">"
                                 "</div><c-wiz><p data-n-a-sg=\"s\"></p></c-wiz></body></html>")}}},
      {"no timestamp", {{art, FakeResponse::text(page("data-n-a-sg=\"s\""))}}},
      {"empty signature", {{art, FakeResponse::text(page("data-n-a-sg=\"\" data-n-a-ts=\"1\""))}}},
      {"batch status", {{art, FakeResponse::text(good_page())}, {BATCH, FakeResponse::text("no", 400)}}},
      {"batch answer of one piece",
       {{art, FakeResponse::text(good_page())}, {BATCH, FakeResponse::text("[[\"wrb.fr\"]]")}}},
      {"empty result list", {{art, FakeResponse::text(good_page())}, {BATCH, FakeResponse::text(")]}'\n\n[1, 2]")}}},
      {"short first entry",
       {{art, FakeResponse::text(good_page())}, {BATCH, FakeResponse::text(")]}'\n\n[[\"a\", \"b\"], 1, 2]")}}},
      {"short destination record",
       {{art, FakeResponse::text(good_page())},
        {BATCH, FakeResponse::text(")]}'\n\n[[\"a\", \"b\", \"[\\\"x\\\"]\"], 1, 2]")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that a route from one case cannot answer in the next.
    FakeHttpServer peer;
    settings().news_aggregator_base_url = peer.url("");
    for (const auto& [path, response] : c.routes) peer.route(path == BATCH ? "POST" : "GET", path, response);
    logs.clear();
    // The expected link starts with the server's base URL and not with the source link: the
    // fallback is the article link built by the resolver.
    EXPECT_EQ(run_until_complete(decode_google_news_url(link("/articles/") + ID)), peer.url("/articles/") + ID);
    EXPECT_TRUE(logs.lines().empty()) << logs.all_text();
  }
}

// Here the answer has the wrong type or does not parse, so an exception is thrown inside the
// resolver. The result is the same article link, but with one debug line.
TEST_F(NewsDecoder, RaisedErrorsFallBackWithOneDebugLine) {
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> batch;
  };
  // The HTML parser turns "&quot;" into real quote marks, so the last timestamp would add an item
  // to the request list if it were put in unchecked. An empty batch answer marks the case that
  // must stop before the POST.
  const std::vector<Case> cases = {
      {"second piece is no JSON", good_page(), ")]}'\n\nnot json"},
      {"first entry is no list", good_page(), ")]}'\n\n[{\"a\": 1}, 1, 2]"},
      {"destination record is no JSON", good_page(), ")]}'\n\n[[\"a\", \"b\", \"{oops\"], 1, 2]"},
      {"timestamp is not all digits", page("data-n-a-sg=\"s\" data-n-a-ts=\"12,&quot;x&quot;\""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer peer;
    settings().news_aggregator_base_url = peer.url("");
    peer.route("GET", std::string("/articles/") + ID, FakeResponse::text(c.page));
    if (c.batch) peer.route("POST", BATCH, FakeResponse::text(*c.batch));
    logs.clear();
    EXPECT_EQ(decode(link("/articles/") + ID), peer.url("/articles/") + ID);
    auto debug = logs.messages(10);
    ASSERT_EQ(debug.size(), 1u) << logs.all_text();
    // rfind with position 0 tests for the prefix only; the rest of the message depends on the
    // error.
    EXPECT_EQ(debug[0].rfind("Error in _resolve_google_news_base64: ", 0), 0u) << debug[0];
    if (!c.batch) {
      auto reqs = peer.requests();
      EXPECT_EQ(reqs.size(), 1u);  // no batch request with a bad timestamp
    }
  }
}

TEST_F(NewsDecoder, ConnectionFailureGivesTheArticleLink) {
  // No server listens on this port, so the very first request fails with an exception instead of a
  // status.
  settings().news_aggregator_base_url = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
  // The source link has the feed form, while the fallback is the plain article form.
  const std::string expected = settings().news_aggregator_base_url + "/articles/" + ID;
  EXPECT_EQ(decode(link("/rss/articles/") + ID), expected);
  auto debug = logs.messages(10);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("Error in _resolve_google_news_base64: ", 0), 0u);
}

}  // namespace
}  // namespace quillmoor::app
