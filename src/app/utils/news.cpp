// The news-link decoder: an aggregator article link turned into the
// publisher's link, with the aggregator's article page and batch endpoint.
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <exception>
#include <memory>

#include "app/config.hpp"
#include "app/utils/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/json.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
namespace net = platform::net;

namespace {

platform::Logger& logger() { return platform::get_logger("app.utils"); }

constexpr const char* BATCH_PATH = "/_/DotsSplashUi/data/batchexecute";
constexpr const char* BATCH_CONTENT_TYPE = "application/x-www-form-urlencoded;charset=UTF-8";
constexpr const char* BATCH_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 "
    "Safari/537.36";
// The fixed part of the inner request, between its name and the article id.
constexpr const char* INNER_REQUEST_HEAD =
    R"([["X","X",["X","X"],null,null,1,1,"US:en",null,1,null,null,null,null,null,0,1],"X","X",1,[1,1,1],1,1,null,0,0,null,0])";

// A link cut into its parts the way a lenient URL splitter does: no checks
// beyond finding the pieces.
struct LinkParts {
  std::string scheme;
  std::string netloc;
  std::string path;
};

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

LinkParts split_link(std::string_view url) {
  LinkParts parts;
  if (auto colon = url.find(':'); colon != std::string_view::npos && is_scheme(url.substr(0, colon))) {
    parts.scheme = value::to_lower(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    auto end = url.find_first_of("/?#");
    parts.netloc = std::string(url.substr(0, end));
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  parts.path = std::string(url.substr(0, url.find_first_of("?#")));
  return parts;
}

// The host of a link's network location, lower-cased: without user
// information and port, without the brackets of an IPv6 literal.
std::string host_of(std::string_view url) {
  const LinkParts parts = split_link(url);  // the view below reads into it
  std::string_view loc = parts.netloc;
  // The last "@" ends the user information, so an earlier one inside it does no harm.
  if (auto at = loc.rfind('@'); at != std::string_view::npos) loc.remove_prefix(at + 1);
  if (!loc.empty() && loc.front() == '[') {
    auto close = loc.find(']');
    // decode_google_news_url catches this and hands back the link it was given.
    if (close == std::string_view::npos) throw std::invalid_argument("Invalid IPv6 URL");
    return value::to_lower(loc.substr(1, close - 1));
  }
  return value::to_lower(loc.substr(0, loc.find(':')));
}

// Keeps empty pieces: "/articles/x" gives "", "articles" and "x", and an empty text gives one
// empty piece, so back() on the result is valid. The separator must not be empty, or the loop
// would not end.
std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + sep.size());
  }
}

// Percent-encoding that keeps ASCII letters, digits, "_", ".", "-", "~" and "/".
std::string quote(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The byte is read as unsigned so that its upper half is an index from 0 to 15; a quote mark,
  // 0x22, becomes "%22".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0f];
    }
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The batch request's body: "f.req=" and the percent-encoded JSON of
// [[["Fbv4je", inner]]], where inner is the JSON text of the article request.
std::string batch_body(const std::string& article_id, const std::string& timestamp, const std::string& signature) {
  // The timestamp comes from the page and goes into the request as a bare number, so anything but
  // digits is refused before the JSON is built. The exception reaches the resolver's catch block,
  // and no batch request is sent.
  if (!all_digits(timestamp)) throw std::invalid_argument("the article page's timestamp is not a whole number");
  // A list read by position: the order of these calls is part of the request format.
  Json inner = Json::array();
  inner.push_back("garturlreq");
  inner.push_back(value::parse_json(INNER_REQUEST_HEAD));
  inner.push_back(article_id);
  inner.push_back(value::make_integer(timestamp));
  inner.push_back(signature);
  Json pair = Json::array();
  pair.push_back("Fbv4je");
  // The inner list goes in as text, not as a nested list, so its quotes are escaped again when the
  // outer list is written.
  pair.push_back(value::dump_json(inner, value::DumpOptions::compact(false)));
  Json outer = Json::array();
  outer.push_back(Json::array());
  outer[0].push_back(std::move(pair));
  // The standard form: ", " between items, every character beyond ASCII escaped.
  return "f.req=" + quote(value::dump_json(outer));
}

// Signature and timestamp of the first "c-wiz > div[jscontroller]" element;
// none when there is no such element.
struct PageData {
  std::optional<std::string> signature;
  std::optional<std::string> timestamp;
};

std::optional<PageData> page_data(const std::string& html) {
  using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
  using Ctx = std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)>;
  using Obj = std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)>;
  // The parser takes the length as an int, so a larger page would not survive the cast below.
  if (html.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("page too large");
  // Recovery mode accepts broken markup, and the parser is kept from loading anything over the
  // network. The three owners are destroyed in reverse order, so the search result and its context
  // go before the document whose nodes they point to.
  Doc doc(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                         HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
          &xmlFreeDoc);
  if (!doc) return std::nullopt;
  Ctx ctx(xmlXPathNewContext(doc.get()), &xmlXPathFreeContext);
  if (!ctx) throw std::bad_alloc();
  Obj found(xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>("//c-wiz/div[@jscontroller]"), ctx.get()),
            &xmlXPathFreeObject);
  // An empty search can show as a missing node set or as one with no nodes, and both must be ruled
  // out before the first node is read.
  if (!found || !found->nodesetval || found->nodesetval->nodeNr == 0) return std::nullopt;
  xmlNodePtr node = found->nodesetval->nodeTab[0];
  auto attribute = [&](const char* name) -> std::optional<std::string> {
    // xmlGetProp returns a copy that the caller has to free. A missing attribute gives no value
    // and an empty one an empty string; the resolver turns both down.
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
  };
  return PageData{attribute("data-n-a-sg"), attribute("data-n-a-ts")};
}

// The publisher's link in a batch answer, if the answer has one.
std::optional<std::string> destination_of(const std::string& body) {
  // The JSON is the second piece, after a prefix line and a blank line. From here on, an answer
  // that is too short gives no link quietly, while one with the wrong types throws and so ends up
  // in the log.
  std::vector<std::string> pieces = split(body, "\n\n");
  if (pieces.size() < 2) return std::nullopt;
  Json parsed = value::parse_json(pieces[1]);
  if (!parsed.is_array()) throw std::invalid_argument("the batch answer is not a list");
  if (parsed.size() <= 2) return std::nullopt;  // the result list is empty
  const Json& first = parsed[0];
  if (!first.is_array()) throw std::invalid_argument("the batch answer's first entry is not a list");
  if (first.size() <= 2) return std::nullopt;
  if (!first[2].is_string()) throw std::invalid_argument("the batch answer's destination record is not text");
  // The record is JSON text inside the JSON answer, so it is parsed a second time; in
  // ["garturlreq", link, 1] the link is item 1.
  Json record = value::parse_json(first[2].get_ref<const std::string&>());
  if (!record.is_array()) throw std::invalid_argument("the destination record is not a list");
  if (record.size() <= 1) return std::nullopt;
  if (!record[1].is_string()) throw std::invalid_argument("the publisher's link is not text");
  return record[1].get<std::string>();
}

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

// Reads the article page for signature and timestamp, then posts both with the id to the batch
// endpoint. A step that yields nothing ends in the article link, so the caller gets a usable link
// either way. The id is taken by value and lives in the coroutine; the client is a reference and
// must outlive the task.
platform::Task<std::string> _resolve_google_news_base64(std::string base64_str, net::HttpClient& client,
                                                        bool follow_redirects) {
  const std::string base = trimmed_base(settings().news_aggregator_base_url);
  const std::string article_url = base + "/articles/" + base64_str;
  std::optional<std::string> failure;
  try {
    net::HttpRequest page;
    page.url = article_url;
    page.follow_redirects = true;
    net::HttpResponse answer = co_await client.request(page);
    // The feed form of the same article is a second chance at the two attributes; only if it fails
    // as well is the article link returned.
    if (answer.status != 200) {
      net::HttpRequest feed;
      feed.url = base + "/rss/articles/" + base64_str;
      feed.follow_redirects = true;
      answer = co_await client.request(feed);
      if (answer.status != 200) co_return article_url;
    }
    std::optional<PageData> data = page_data(answer.body);
    if (!data || !data->signature || data->signature->empty() || !data->timestamp || data->timestamp->empty())
      co_return article_url;

    net::HttpRequest batch;
    batch.method = "POST";
    batch.url = base + BATCH_PATH;
    batch.headers.set("Content-Type", BATCH_CONTENT_TYPE);
    batch.headers.set("User-Agent", BATCH_USER_AGENT);
    batch.body = batch_body(base64_str, *data->timestamp, *data->signature);
    // The caller's choice applies to this request alone; the page reads above follow redirects in
    // either case.
    batch.follow_redirects = follow_redirects;
    net::HttpResponse result = co_await client.request(batch);
    if (result.status != 200) co_return article_url;
    if (auto link = destination_of(result.body)) co_return *link;
    co_return article_url;
  } catch (const std::exception& e) {
    // A cancellation must go on to the caller. Caught here, it would look like an ordinary failure
    // and the cancelled task would return a link.
    if (platform::is_cancellation(e)) throw;
    failure = platform::error_text(e);
  }
  // Error texts can quote a URL or a header, so they are masked before they are logged.
  logger().debug("Error in _resolve_google_news_base64: {}", safe_log_message(*failure));
  co_return article_url;
}

// A link that is not an article on the aggregator's host comes back unchanged and without a
// request. The client may be null, and then one is made for this call.
platform::Task<std::string> decode_google_news_url(std::string source_url, net::HttpClient* client) {
  std::optional<std::string> failure;
  try {
    const std::string aggregator_host = host_of(settings().news_aggregator_base_url);
    const LinkParts link = split_link(source_url);
    const std::vector<std::string> path = split(link.path, "/");
    // The segment before the last one decides: "/rss/articles/x" splits into "", "rss", "articles"
    // and "x". The size is tested first, because size() - 2 would wrap around for a single piece.
    const bool article_link = host_of(source_url) == aggregator_host && path.size() > 1 &&
                              (path[path.size() - 2] == "articles" || path[path.size() - 2] == "read");
    if (!article_link) co_return source_url;
    std::string article_id = path.back();
    if (client) {
      // The caller keeps ownership of this client, and the batch request does not follow
      // redirects, unlike with the client made below.
      auto resolving = _resolve_google_news_base64(std::move(article_id), *client, false);
      co_return co_await std::move(resolving);
    }
    net::HttpClientOptions options;
    options.timeout = 10.0;
    options.thread_name = "news_http";
    // Lives in this coroutine's frame, so it lasts until the awaited resolver is done with it.
    net::HttpClient own(options);
    auto resolving = _resolve_google_news_base64(std::move(article_id), own, true);
    co_return co_await std::move(resolving);
  } catch (const std::exception& e) {
    // The same rule as in the resolver: cancellation passes through, and other errors give the
    // source link.
    if (platform::is_cancellation(e)) throw;
    failure = platform::error_text(e);
  }
  logger().debug("Google News URL decode failed: {}", safe_log_message(*failure));
  co_return source_url;
}

}  // namespace quillmoor::app
