// Model catalog: the download, the cache file beside the state file and the look-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/config.hpp"
#include "app/openrouter_models/openrouter_models.hpp"
#include "app/paths.hpp"
#include "app/state/sections.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/file_read.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::openrouter_models {

namespace fs = std::filesystem;
namespace net = platform::net;
namespace value = platform::value;

namespace {

platform::Logger& catalog_log() { return platform::get_logger("app.openrouter_models"); }

std::string os_error_text(int err, const fs::path& path) {
  return fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string());
}

// The most a cache file is read: the records of a few hundred models take a
// few hundred KB, so a file this large is not the cache.
constexpr std::size_t CACHE_FILE_MAX_BYTES = std::size_t{16} << 20;

// The file's text, or none when nothing exists at the path. Throws
// std::runtime_error naming the cause when it cannot be read.
std::optional<std::string> read_cache_file(const fs::path& path) {
  using Outcome = platform::FileRead::Outcome;
  platform::FileRead file = platform::read_regular_file(path, CACHE_FILE_MAX_BYTES);
  switch (file.outcome) {
    case Outcome::read:
      return std::move(file.text);
    case Outcome::too_large:
      throw std::runtime_error(
          fmt::format("the file holds more than {} bytes, more than the cache ever holds", CACHE_FILE_MAX_BYTES));
    case Outcome::open_failed:
      if (file.error == ENOENT) return std::nullopt;
      throw std::runtime_error(os_error_text(file.error, path));
    case Outcome::not_regular: {
      std::error_code ec;
      if (fs::is_directory(path, ec)) throw std::runtime_error(os_error_text(EISDIR, path));
      throw std::runtime_error("Not a regular file: '" + path.string() + "'");
    }
    case Outcome::stat_failed:
    case Outcome::read_failed:
      break;
  }
  throw std::runtime_error(os_error_text(file.error, path));
}

// Writes `text` over the file at `path` in place, its owner alone allowed to
// read it (0600, also for a file an older version left open to others).
// Throws std::runtime_error naming the cause. A FIFO at the path fails
// instead of waiting for a reader.
void write_cache_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) throw std::runtime_error(os_error_text(errno, path));
  std::size_t done = 0;
  int failure = 0;
  // The mode first (whatever the umask left), then the old text goes.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) failure = errno;
  while (failure == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  if (failure != 0) throw std::runtime_error(os_error_text(failure, path));
}

// A fixed look-up record: the record's fields, then `found` and `support_status`.
Json fixed_record(ModelCapability record, bool found, const char* support_status) {
  Json j = record.to_json();
  j["found"] = found;
  j["support_status"] = support_status;
  return j;
}

ModelCapability empty_id_record() {
  ModelCapability r;
  r.catalog_group = "empty";
  r.web_search_supported = false;
  r.search_route_policy = "none";
  r.web_search_signal = "empty_model";
  return r;
}

// The record of a model the catalog lacks: a pseudo-model or an unknown id.
ModelCapability unlisted_record(const std::string& id, std::string name, bool is_free, const char* group,
                                const char* signal) {
  ModelCapability r;
  r.id = id;
  r.canonical_slug = id;
  r.name = std::move(name);
  r.is_free = is_free;
  r.catalog_group = group;
  r.tool_calling_supported = true;
  r.web_search_supported = true;
  r.search_route_policy = "tool";
  r.web_search_signal = signal;
  return r;
}

CapabilityIndex index_of(const Json& payload) {
  auto indexed = payload.find("indexed");
  if (indexed == payload.end() || !indexed->is_object()) return {};
  return _normalize_cached_index(*indexed);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string _models_url() {
  std::string base = settings().openrouter_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + OPENROUTER_MODELS_PATH;
}

fs::path _catalog_cache_path(const StateStore* state_store) {
  if (state_store && !state_store->path().empty())
    return state_store->path().parent_path() / OPENROUTER_MODELS_CACHE_FILENAME;
  return fs::path("data") / OPENROUTER_MODELS_CACHE_FILENAME;
}

std::optional<Json> _parse_catalog_cache_text(std::string_view text) {
  Json parsed = value::parse_json(text);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<Json> _read_catalog_cache(const StateStore* state_store) {
  const fs::path path = _catalog_cache_path(state_store);
  try {
    std::optional<std::string> text = read_cache_file(path);
    if (!text) return std::nullopt;
    std::optional<Json> cache = _parse_catalog_cache_text(*text);
    if (!cache) return cache;
    // What does not fit the catalog's declaration is set aside, the file as
    // it was kept beside it, and the rest written back at once.
    const auto asides = set_aside_undeclared(*cache, *store_declaration("model catalog"));
    if (!asides.empty()) {
      keep_file_aside(path, asides);
      _write_catalog_cache(state_store, *cache);
    }
    return cache;
  } catch (const std::exception& e) {
    catalog_log().warning("Failed to read OpenRouter model catalog cache from {}: {}", path.string(), platform::error_text(e));
    return std::nullopt;
  }
}

std::string _catalog_cache_text(const Json& payload) {
  value::DumpOptions options = value::DumpOptions::indented(2);
  options.sort_keys = true;
  options.ensure_ascii = true;
  return value::dump_json(payload, options) + "\n";
}

void _write_catalog_cache(const StateStore* state_store, const Json& payload) {
  const fs::path path = _catalog_cache_path(state_store);
  try {
    const std::string text = _catalog_cache_text(payload);
    if (!path.parent_path().empty()) {
      try {
        create_private_folders(path.parent_path());
      } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(os_error_text(e.code().value(), path.parent_path()));
      }
    }
    write_cache_file(path, text);
  } catch (const std::exception& e) {
    catalog_log().warning("Failed to write OpenRouter model catalog cache to {}: {}", path.string(), platform::error_text(e));
  }
}

bool _cache_is_fresh(const Json& cache_payload) {
  if (!cache_payload.is_object()) return false;
  auto member = cache_payload.find("fetched_at");
  if (member == cache_payload.end()) return false;
  std::optional<double> fetched_at;
  if (member->is_boolean())
    fetched_at = member->get<bool>() ? 1.0 : 0.0;
  else if (member->is_string())
    fetched_at = value::parse_float(member->get_ref<const std::string&>());
  else
    fetched_at = value::as_double(*member);
  // A time that is no finite number (a hand-edited "inf" would never age) is not fresh.
  if (!fetched_at || !std::isfinite(*fetched_at)) return false;
  return platform::now() - *fetched_at < OPENROUTER_MODELS_CACHE_TTL_SECONDS;
}

Json _lookup_capability(const CapabilityIndex& index, std::string_view model) {
  const std::string id(value::strip(model));
  if (id.empty()) return fixed_record(empty_id_record(), false, "empty");
  if (const ModelCapability* record = index.find(id)) return fixed_record(*record, true, "supported");
  if (id == "openrouter/free")
    return fixed_record(unlisted_record(id, "OpenRouter: Free Auto", true, "free", "free"), true, "supported");
  if (id == "openrouter/auto")
    return fixed_record(unlisted_record(id, "OpenRouter: Auto", false, "normal", "normal"), true, "supported");
  const bool is_free = _is_free_model(id);
  return fixed_record(unlisted_record(id, id, is_free, is_free ? "free" : "normal", "not_found"), false, "unknown");
}

CatalogInUse _catalog_from_cache(std::optional<Json> cache, const fs::path& path) {
  CatalogInUse catalog;
  if (!cache || !cache->is_object()) return catalog;
  try {
    catalog.index = index_of(*cache);
  } catch (const std::exception& e) {
    // A record that cannot be built again (a hand-edited file): the cache
    // is unreadable, and the look-up refreshes.
    catalog_log().warning("Failed to read OpenRouter model catalog cache from {}: {}", path.string(), platform::error_text(e));
    return CatalogInUse{};
  }
  catalog.source = _cache_is_fresh(*cache) ? "cache" : "stale_cache";
  catalog.payload = std::move(*cache);
  return catalog;
}

std::pair<Json, Json> _answer_lookup(const CatalogInUse& catalog, const std::vector<std::string>& models) {
  Json capabilities = Json::object();
  std::unordered_set<std::string_view> seen;
  for (const std::string& model : models) {
    if (!seen.insert(model).second) continue;
    capabilities[model] = _lookup_capability(catalog.index, model);
  }
  Json fetched_at;
  if (catalog.payload.is_object()) {
    auto member = catalog.payload.find("fetched_at");
    if (member != catalog.payload.end()) fetched_at = *member;
  }
  Json meta = Json::object();
  meta["source"] = catalog.source;
  meta["fetched_at"] = std::move(fetched_at);
  meta["model_catalog"] = _build_catalog_snapshot(catalog.index);
  return {std::move(capabilities), std::move(meta)};
}

// ---------------------------------------------------------------------------

platform::Task<Json> refresh_model_catalog(std::shared_ptr<StateStore> state_store, double timeout_seconds,
                                           std::optional<double> deadline_seconds) {
  CapabilityIndex index;
  {
    net::HttpClientOptions options;
    options.connect_timeout = timeout_seconds;
    options.thread_name = "openrouter_http";
    net::HttpClient client(options);
    net::HttpRequest request;
    request.method = "GET";
    request.url = _models_url();
    request.with_timeout(timeout_seconds);
    request.timeout = deadline_seconds;
    request.follow_redirects = false;
    auto fetching = client.request(std::move(request));
    net::HttpResponse response = co_await std::move(fetching);
    response.raise_for_status();
    index = _build_capability_index(response.json());
  }  // the client is closed here, on success and failure alike
  Json payload = Json::object();
  payload["fetched_at"] = platform::now();
  payload["indexed"] = index.to_json();
  _write_catalog_cache(state_store.get(), payload);
  co_return payload;
}

platform::Task<std::pair<Json, Json>> get_model_capabilities(std::shared_ptr<StateStore> state_store,
                                                             std::vector<std::string> models,
                                                             double timeout_seconds) {
  const fs::path path = _catalog_cache_path(state_store.get());
  CatalogInUse catalog = _catalog_from_cache(_read_catalog_cache(state_store.get()), path);
  if (catalog.index.empty() || !_cache_is_fresh(catalog.payload)) {
    std::optional<std::string> failure;
    try {
      // Someone waits for this answer: a trickling service must not hold it.
      auto refreshing = refresh_model_catalog(state_store, timeout_seconds, timeout_seconds);
      Json payload = co_await std::move(refreshing);
      CapabilityIndex index = index_of(payload);
      catalog.payload = std::move(payload);
      catalog.index = std::move(index);
      catalog.source = "live";
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      failure = platform::error_text(e);
    }
    if (failure) catalog_log().warning("Failed to refresh OpenRouter model catalog: {}", *failure);
  }
  co_return _answer_lookup(catalog, models);
}

}  // namespace quillmoor::app::openrouter_models
