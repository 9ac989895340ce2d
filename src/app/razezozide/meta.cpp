// The gateway's metadata side: requests to the market-metadata service, the
// market lookup with its cache, event details with their failure cache, and
// the market summary.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
namespace net = platform::net;
using razezozide::detail::gateway_log;
using razezozide::detail::get_request;

namespace {

constexpr double MARKET_REQUEST_TIMEOUT = 20.0;
constexpr double EVENT_REQUEST_TIMEOUT = 10.0;
constexpr double MARKET_CACHE_TTL = 10.0;

// A key as one path segment. "." and ".." would be resolved away by the HTTP
// client (".." climbs to the parent path), so a key made only of dots goes
// out with every dot encoded; any other key is percent-encoded as usual.
std::string path_segment(const std::string& key) {
  if (!key.empty() && key.find_first_not_of('.') == std::string::npos) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) out += "%2E";
    return out;
  }
  return net::percent_encode(key);
}

// The requests, built outside the coroutines (GCC 12 mishandles string
// literals and braced lists inside co_await expressions).
net::HttpRequest market_search(const std::string& host, const std::string& slug) {
  return get_request(host + "/markets", MARKET_REQUEST_TIMEOUT, {{"slug", slug}});
}
net::HttpRequest market_by_slug(const std::string& host, const std::string& slug) {
  return get_request(host + "/markets/slug/" + path_segment(slug), MARKET_REQUEST_TIMEOUT);
}
net::HttpRequest event_search(const std::string& host, const std::string& key) {
  return get_request(host + "/events", EVENT_REQUEST_TIMEOUT, {{"slug", key}});
}
net::HttpRequest event_by_id(const std::string& host, const std::string& key) {
  return get_request(host + "/events/" + path_segment(key), EVENT_REQUEST_TIMEOUT);
}
net::HttpRequest event_by_slug(const std::string& host, const std::string& key) {
  return get_request(host + "/events/slug/" + path_segment(key), EVENT_REQUEST_TIMEOUT);
}

// The trimmed text form of a key; "" for an empty value.
std::string key_text(const Json& v) {
  if (!value::truthy(v)) return {};
  return std::string(value::strip(value::to_text(v)));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool has_slug(const Json& obj, const std::string& wanted) {
  if (!obj.is_object()) return false;
  auto it = obj.find("slug");
  return key_text(it == obj.end() ? Json() : *it) == wanted;
}

// The object of a search answer whose slug is exactly the one asked for: the
// first such element of a list, or the answer itself when it is one object.
// A search that answers some other market or event counts as no answer, so
// that an alert for one market can never be served another.
const Json* exact_match(const Json& body, const std::string& wanted) {
  if (body.is_array()) {
    for (const auto& e : body) {
      if (has_slug(e, wanted)) return &e;
    }
    return nullptr;
  }
  return has_slug(body, wanted) ? &body : nullptr;
}

// The JSON body of a successful answer; none for a missing client or any
// failure but cancellation.
Task<std::optional<Json>> fetch_json(net::HttpClient* http, net::HttpRequest req) {
  if (!http) co_return std::nullopt;
  try {
    auto sending = http->request(std::move(req));
    auto resp = co_await std::move(sending);
    resp.raise_for_status();
    co_return resp.json();
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
  }
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<Json>> RazezozideExecutor::_fetch_meta_market_payload_by_slug(std::string slug) {
  const std::string wanted = key_text(Json(slug));
  if (wanted.empty()) co_return std::nullopt;

  auto searching = fetch_json(_http.get(), market_search(settings.ziva_meta_host, wanted));
  if (auto body = co_await std::move(searching))
    if (const Json* hit = exact_match(*body, wanted)) co_return *hit;

  auto fetching = fetch_json(_http.get(), market_by_slug(settings.ziva_meta_host, wanted));
  if (auto body = co_await std::move(fetching); body && body->is_object()) co_return body;
  co_return std::nullopt;
}

Task<std::optional<Json>> RazezozideExecutor::_fetch_meta_event_payload(Json event_key) {
  const std::string key = key_text(event_key);
  if (key.empty()) co_return std::nullopt;

  auto searching = fetch_json(_http.get(), event_search(settings.ziva_meta_host, key));
  if (auto body = co_await std::move(searching))
    if (const Json* hit = exact_match(*body, key)) co_return *hit;

  if (!_http) co_return std::nullopt;
  try {
    const bool numeric = all_digits(key);
    net::HttpRequest req = numeric ? event_by_id(settings.ziva_meta_host, key) : event_by_slug(settings.ziva_meta_host, key);
    auto resp = co_await _http->request(std::move(req));
    if (resp.status == 404 && !numeric && _http) {
      net::HttpRequest retry = event_by_id(settings.ziva_meta_host, key);
      resp = co_await _http->request(std::move(retry));
    }
    resp.raise_for_status();
    Json body = resp.json();
    if (body.is_object()) co_return body;
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
  }
  co_return std::nullopt;
}

Task<std::shared_ptr<Event>> RazezozideExecutor::get_event_details(Json event_id) {
  if (!value::truthy(event_id)) co_return nullptr;
  const std::string key = key_text(event_id);
  if (key.empty()) co_return nullptr;

  const double now = platform::now();
  if (auto it = _event_failure_cache.find(key);
      it != _event_failure_cache.end() && now - it->second < _event_failure_ttl_seconds) {
    co_return nullptr;
  }

  std::string error;
  try {
    auto fetching = _fetch_meta_event_payload(Json(key));
    auto payload = co_await std::move(fetching);
    if (!payload || !payload->is_object() || payload->empty()) {
      _event_failure_cache[key] = now;
      co_return nullptr;
    }
    auto event = razezozide::detail::build_event_with_markets(*payload);
    _event_failure_cache.erase(key);
    co_return event;
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    error = platform::error_text(e);
  }
  _event_failure_cache[key] = now;
  gateway_log().warning("Failed to fetch event details for {}: {}", value::to_text(event_id), error);
  co_return nullptr;
}

Task<std::shared_ptr<MetaMarket>> RazezozideExecutor::get_market_by_slug(std::string slug, bool enrich_tags) {
  const double now = platform::now();
  const std::string cache_key = slug + (enrich_tags ? "|enrich=1" : "|enrich=0");
  if (auto it = _market_cache.find(cache_key);
      it != _market_cache.end() && now - it->second.first < MARKET_CACHE_TTL) {
    co_return it->second.second;
  }

  auto payload = co_await _fetch_meta_market_payload_by_slug(slug);
  if (!payload || payload->empty()) {
    throw platform::ValueError("Market with slug '" + slug + "' was not found on Razezozide.");
  }
  auto market = std::make_shared<MetaMarket>(_parse_meta_market(*payload));
  if (market->question.empty()) market->question = slug;

  const bool no_tag_ids = !market->tag_ids || market->tag_ids->empty();
  const bool no_tags = !market->tags || market->tags->empty();
  if (enrich_tags && no_tag_ids && no_tags) {
    if (auto event_id = market->event_id()) {
      // The event's tags complete the market's; a failed event lookup leaves
      // the market as it is.
      try {
        auto looking_up = get_event_details(*event_id);
        auto event = co_await std::move(looking_up);
        if (event) {
          market->tag_ids = event->tag_ids && !event->tag_ids->empty() ? *event->tag_ids : std::vector<std::string>{};
          market->tags =
              event->tag_labels && !event->tag_labels->empty() ? *event->tag_labels : std::vector<std::string>{};
        }
      } catch (const std::exception& e) {
        if (platform::is_cancellation(e)) throw;
      }
    }
  }

  _market_cache[cache_key] = {now, market};
  co_return market;
}

void RazezozideExecutor::invalidate_market_cache(std::string_view slug) {
  const std::string prefix = std::string(slug) + "|";
  std::vector<std::string> doomed;
  for (const auto& [key, entry] : _market_cache) {
    if (key.compare(0, prefix.size(), prefix) == 0) doomed.push_back(key);
  }
  for (const auto& key : doomed) _market_cache.erase(key);
}

Task<Json> RazezozideExecutor::get_market_details(std::string slug, bool enrich_tags) {
  if (slug.empty()) co_return Json::object();
  std::string error;
  try {
    auto looking_up = get_market_by_slug(slug, enrich_tags);
    auto market = co_await std::move(looking_up);
    Json out = Json::object();
    out["slug"] = market->slug;
    out["question"] = market->question;
    out["tag_labels"] = market->tags ? Json(*market->tags) : Json::array();
    out["tag_ids"] = market->tag_ids ? Json(*market->tag_ids) : Json::array();
    auto event_slug = market->event_slug();
    out["event_slug"] = event_slug ? Json(*event_slug) : Json();
    out["event_id"] = market->event_id().value_or(Json());
    co_return out;
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    error = platform::error_text(e);
  }
  gateway_log().warning("Failed to fetch market details for {}: {}", slug, error);
  co_return Json::object();
}

}  // namespace quillmoor::app
