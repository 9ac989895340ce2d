/*
 * Answers the health, clock, dashboard and configuration requests of the server and hands them out
 * as one router. The probes and the dashboard build their answer from the request's moment or from
 * disk, while app_config joins settings and service state with a release looked up over HTTP. That
 * lookup passes through _with_platform_query, which rewrites the configured address, then
 * fetch_release, which leaves its result in a process-wide cache. app_config reads the cache only
 * after the fetch has been awaited, so later requests skip the network but still see current
 * settings.
 */
#include "app/routes/health.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/service/service.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::routes::health {

namespace fs = std::filesystem;
namespace net = platform::net;
using dependencies::get_service;
using dependencies::get_settings;

namespace {

constexpr double RELEASE_FEED_TIMEOUT_SECONDS = 5.0;
constexpr const char* RELEASE_USER_AGENT_SUFFIX = " Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// The release feed's answer, kept for the life of the process.
struct ReleaseCache {
  // A flag of its own is needed because a finished fetch can leave both optionals empty, namely
  // when the feed answers with JSON that is no object.
  bool has_fetched = false;
  std::optional<Json> latest_release;
  // One fetch fills at most one of latest_release and release_error.
  std::optional<std::string> release_error;
};

// The function-local static is built on the first call and returned by reference, so the fetch,
// the handler and the test reset all work on the same object.
ReleaseCache& release_cache() {
  static ReleaseCache cache;
  return cache;
}

// Gives 0 to 15 for a hex digit in either case and -1 for anything else; form_decode tests for the
// negative value before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a "%" without two hex digits
// stays as it is. Bytes that are no UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte of "/"; skipping two more characters keeps
      // the digits from being copied as text.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Validity is checked on the whole decoded string, since one character may be spread over
  // several "%XX" groups.
  if (platform::value::is_valid_utf8(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    auto ch = platform::value::decode_utf8(bytes, i);
    // A query value of "%FF" is replaced here and so leaves form_encode as "%EF%BF%BD".
    platform::value::append_utf8(out, ch.valid ? ch.cp : U'\uFFFD');
    i += ch.len;
  }
  return out;
}

// Form encoding: a space is "+", anything but letters, digits and "_.-~" is
// percent-encoded ("%20" can only stand for a space: "%" itself is "%25").
std::string form_encode(std::string_view text) {
  std::string out = net::percent_encode(text);
  // The search resumes just behind the "+" it wrote, so "a b" goes from "a%20b" to "a+b" in one
  // pass.
  for (auto at = out.find("%20"); at != std::string::npos; at = out.find("%20", at + 1)) out.replace(at, 3, "+");
  return out;
}

// Performs the one feed request and stores the outcome in the cache. The strings are taken by
// value so that the coroutine frame owns them across the suspension.
platform::Task<void> fetch_release(std::string feed_url, std::string user_agent) {
  ReleaseCache& cache = release_cache();
  std::exception_ptr failure;
  try {
    net::HttpClient client;
    net::HttpRequest request;
    request.url = feed_url;
    request.headers.add("User-Agent", user_agent);
    // The limit applies to each phase separately, so a slow request with redirects can take longer
    // than this in total.
    request.connect_timeout = RELEASE_FEED_TIMEOUT_SECONDS;
    request.read_timeout = RELEASE_FEED_TIMEOUT_SECONDS;
    request.write_timeout = RELEASE_FEED_TIMEOUT_SECONDS;
    request.pool_timeout = RELEASE_FEED_TIMEOUT_SECONDS;
    request.follow_redirects = true;
    auto sending = client.request(std::move(request));
    net::HttpResponse response = co_await std::move(sending);
    // An HTTP error status becomes an exception here, so it ends in the same catch block as a
    // connection failure or an unreadable body.
    response.raise_for_status();
    Json answer = response.json();
    // Any other JSON value is dropped without an error, which leaves both cache fields empty.
    if (answer.is_object()) cache.latest_release = std::move(answer);
  } catch (...) {
    // The exception is only kept here, so that the flag below is set on the same path for success
    // and failure.
    failure = std::current_exception();
  }
  cache.has_fetched = true;
  if (!failure) co_return;
  // Cancellation is passed on to the awaiting caller and must not be stored as if the feed had
  // failed.
  if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
  cache.release_error = dependencies::_error_text(failure);
}

// Adapts the synchronous dashboard() to the handler form; the by-value root lives in the coroutine
// frame, independent of the lambda that passed it.
platform::Task<net::Response> dashboard_route(fs::path root, net::Request&) { co_return dashboard(root); }

}  // namespace

platform::Task<net::Response> healthz(net::Request&) {
  Json body = Json::object();
  body["status"] = "ok";
  co_return net::Response::json(body);
}

platform::Task<net::Response> ping(net::Request&) {
  Json body = Json::object();
  body["ok"] = true;
  body["time"] = platform::now();
  co_return net::Response::json(body);
}

const std::string& _fallback_page() {
  static const std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Quillmoor Dashboard</title>
  <style>
    html, body { margin: 0; height: 100%; }
    body {
      background: #0b1020;
      color: #e5eefb;
      font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
      display: flex;
      align-items: center;
      justify-content: center;
      padding: 24px;
      box-sizing: border-box;
    }
    .card {
      max-width: 720px;
      background: rgba(15, 23, 42, 0.85);
      border: 1px solid rgba(148, 163, 184, 0.18);
      border-radius: 16px;
      padding: 28px;
      box-shadow: 0 24px 60px rgba(0, 0, 0, 0.45);
    }
    h1 { font-size: 28px; margin: 0 0 16px; }
    p { color: #cbd5e1; line-height: 1.6; margin: 0; }
    code { background: rgba(148, 163, 184, 0.16); border-radius: 6px; padding: 2px 6px; }
  </style>
</head>
<body>
  <main class="card">
    <h1>Dashboard build is missing</h1>
    <p>The Quillmoor server is running, but the packaged front-end bundle was not found.
      Build the front-end (<code>cd frontend &amp;&amp; npm run build</code>) before starting the application,
      or package the application with its normal build script, so that <code>index.html</code> exists in the
      <code>static</code> folder of the <code>app</code> folder.</p>
  </main>
</body>
</html>
)";
  return page;
}

net::Response dashboard(const fs::path& installation_root) {
  // weakly_canonical accepts a path whose last parts do not exist, so a missing directory still
  // leads to the fallback page.
  const fs::path root = fs::weakly_canonical(fs::absolute(installation_root));
  // The order is the precedence: a packaged page wins even when a front-end build is also present.
  for (const fs::path& index : {root / "app" / "static" / "index.html", root / "frontend" / "dist" / "index.html"})
    if (fs::exists(index)) return net::Response::html(dependencies::read_text_file(index));
  return net::Response::html(_fallback_page());
}

std::string _runtime_platform() { return "windows"; }

std::string _with_platform_query(std::string_view url, std::string_view platform) {
  std::string_view rest = url;
  std::optional<std::string_view> fragment;
  // The fragment is cut off first, because a "?" behind the "#" belongs to the fragment and must
  // not start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The bound is inclusive because a trailing "&" puts start at query.size(), where substr still
  // gives a valid empty item. Empty items are skipped, so "&&a=1&" yields the single pair a=1.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      std::string name = form_decode(item.substr(0, eq));
      std::string val = eq == std::string_view::npos ? std::string() : form_decode(item.substr(eq + 1));
      // Searching a vector instead of using a map keeps the order of first appearance: "a=1&b&a=2"
      // becomes a=2, b="".
      auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
      if (same == pairs.end())
        pairs.emplace_back(std::move(name), std::move(val));
      else
        same->second = std::move(val);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  auto current = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "platform"; });
  if (current == pairs.end())
    pairs.emplace_back("platform", std::string(platform));
  else
    current->second = std::string(platform);

  std::string out(rest);
  out += '?';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    out += form_encode(pairs[i].first) + "=" + form_encode(pairs[i].second);
  }
  // A bare "#" at the end is dropped, while a non-empty fragment is put back without re-encoding.
  if (fragment && !fragment->empty()) out += "#" + std::string(*fragment);
  return out;
}

// Settings and dry-run state are read on each call; only the release part comes from the cache.
platform::Task<net::Response> app_config(const AppState& state, net::Request&) {
  const Settings& settings = get_settings(state);
  AlertService& service = get_service(state);

  Json live_missing = Json::array();
  // The keys are demanded only outside dry-run, so the list stays empty in paper trading whatever
  // is configured. An empty value counts as missing, just like an unset one.
  if (!service.is_dry_run()) {
    if (!settings.ziva_private_key || settings.ziva_private_key->empty()) live_missing.push_back("ZIVA_PRIVATE_KEY");
    if (!settings.ziva_funder || settings.ziva_funder->empty()) live_missing.push_back("ZIVA_FUNDER");
  }

  const std::string configured_feed = settings.release_feed_url.value_or("");
  const std::string release_platform = _runtime_platform();
  const std::string feed_url = _with_platform_query(configured_feed, release_platform);
  std::string download_url = feed_url;
  const std::string from = "/releases/latest";
  const std::string to = "/download/latest";
  // Continuing behind the inserted text keeps a replacement from being scanned again. A "/" in the
  // query is already "%2F" at this point, so the query cannot match.
  for (auto at = download_url.find(from); at != std::string::npos; at = download_url.find(from, at + to.size()))
    download_url.replace(at, from.size(), to);

  if (!release_cache().has_fetched) {
    auto fetching = fetch_release(feed_url, "Quillmoor/" + settings.app_version + RELEASE_USER_AGENT_SUFFIX);
    co_await std::move(fetching);
  }
  const ReleaseCache& cache = release_cache();

  const auto set = [](const std::optional<std::string>& v) { return v.has_value() && !v->empty(); };
  Json body = Json::object();
  body["app_version"] = settings.app_version;
  // Tokens and keys are reported only as set or not set; their values do not enter the body.
  body["management_api_key_configured"] = set(settings.management_api_key);
  body["paper_trading"] = service.is_dry_run();
  body["telegram_token_configured"] = set(settings.telegram_bot_token);
  body["live_missing_required_keys"] = std::move(live_missing);
  // This is the address as configured, without the platform rewrite that the download address has
  // gone through. Absent optionals become null, so the key is present in every answer.
  body["release_feed_url"] = settings.release_feed_url ? Json(*settings.release_feed_url) : Json(nullptr);
  body["release_platform"] = release_platform;
  body["release_download_url"] = download_url;
  body["latest_release"] = cache.latest_release ? *cache.latest_release : Json(nullptr);
  body["release_feed_error"] = cache.release_error ? Json(*cache.release_error) : Json(nullptr);
  co_return net::Response::json(body);
}

net::Router router(const AppState& state, const fs::path& installation_root) {
  dependencies::StateRouter open(state, /*guarded=*/false);
  // /app-config is the one route here that needs the application state, hence the separate
  // StateRouter, included last to keep the route order.
  open.get("/app-config", A_READ, &app_config);
  net::Router r;
  using dependencies::declare;
  declare(r, "GET", "/healthz", A_READ, &healthz);
  // The lambda is no coroutine itself: it hands its captured path to dashboard_route, which copies
  // it, so the running task does not depend on the lambda's lifetime.
  auto dashboard = [installation_root](net::Request& request) { return dashboard_route(installation_root, request); };
  declare(r, "GET", "/", A_READ, dashboard);
  declare(r, "GET", "/dashboard", A_READ, dashboard);
  declare(r, "GET", "/ping", A_READ, &ping);
  r.include(open.take());
  return r;
}

namespace health_testing {
// Assigning a fresh value clears the flag and both results together, so the next /app-config
// request fetches again.
void reset_release_cache() { release_cache() = ReleaseCache{}; }
}  // namespace health_testing

}  // namespace quillmoor::app::routes::health
