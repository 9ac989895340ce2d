// The model catalog: a model-list answer and a cache-file text, split at the
// first NUL byte. The answer goes through the normalisation and the index
// (each model a record or a skip; only a non-object answer is refused) and
// back through the cache file's text, where every key is found again; the
// cache text goes through the look-up, which answers a record for every id
// and never raises.
#include <exception>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/openrouter_models/openrouter_models.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/clock.hpp"
#include "platform/value/json.hpp"
#include "platform/value/unicode.hpp"

using namespace quillmoor::app::openrouter_models;
namespace value = quillmoor::platform::value;

namespace {

std::string canonical_text(const Json& j) { return value::dump_json(j, value::DumpOptions::canonical()); }

void check_record(const ModelCapability& r) {
  static const std::set<std::string> groups = {"free", "native", "normal"};
  FUZZ_CHECK(groups.count(r.catalog_group) == 1);
  FUZZ_CHECK(r.web_search_signal == r.catalog_group);
  FUZZ_CHECK(r.search_route_policy == (r.native_web_search_supported ? "native" : "tool"));
  FUZZ_CHECK(r.web_search_supported);
  FUZZ_CHECK(r.pricing.is_object());
  FUZZ_CHECK(r.is_free == (r.catalog_group == "free"));
}

// The look-up over a catalog: one answer per distinct id, each a whole
// record with a consistent status; never an error.
void check_lookup(const CatalogInUse& catalog, const std::vector<std::string>& ids) {
  std::pair<Json, Json> answer;
  try {
    answer = _answer_lookup(catalog, ids);
  } catch (const std::exception&) {
    FUZZ_CHECK(!"the look-up raised");
  }
  const auto& [caps, meta] = answer;
  FUZZ_CHECK(caps.size() == std::set<std::string>(ids.begin(), ids.end()).size());
  for (auto it = caps.begin(); it != caps.end(); ++it) {
    const Json& r = it.value();
    FUZZ_CHECK(r.size() == 16);
    const std::string status = r["support_status"].get<std::string>();
    FUZZ_CHECK(status == "supported" || status == "unknown" || status == "empty");
    FUZZ_CHECK(r["found"].get<bool>() == (status == "supported"));
  }
  FUZZ_CHECK(meta.size() == 3);
  std::set<std::string> listed;
  for (const char* group : {"free", "native", "normal"})
    for (const Json& item : meta["model_catalog"][group]) FUZZ_CHECK(listed.insert(item["id"].get<std::string>()).second);
}

std::vector<std::string> ids_of(const CapabilityIndex& index) {
  std::vector<std::string> ids = {"", "  ", "openrouter/free", "openrouter/auto", "vendor/x:free"};
  for (const auto& [key, record] : index.entries()) {
    if (ids.size() > 64) break;
    ids.push_back(key);
  }
  return ids;
}

void fuzz_answer(std::string_view text) {
  Json answer;
  try {
    answer = value::parse_json(text);
  } catch (const value::JsonParseError&) {
    return;
  }
  if (!answer.is_object()) {
    bool refused = false;
    try {
      _build_capability_index(answer);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    FUZZ_CHECK(refused);
    return;
  }
  const CapabilityIndex index = _build_capability_index(answer);
  for (const auto& [key, record] : index.entries()) {
    FUZZ_CHECK(!key.empty());
    check_record(*record);
  }
  // Each model of the list: a record under its id (and its slug's key is
  // taken), or a skip.
  auto data = answer.find("data");
  if (data != answer.end() && data->is_array()) {
    for (const Json& entry : *data) {
      if (!entry.is_object()) continue;
      ModelCapability r;
      try {
        r = _normalize_model_capability(entry);
      } catch (const std::invalid_argument&) {
        continue;
      }
      check_record(r);
      if (!r.id.empty()) FUZZ_CHECK(index.find(r.id) && index.find(r.id)->id == r.id);
      if (!r.canonical_slug.empty()) FUZZ_CHECK(index.find(r.canonical_slug) != nullptr);
      // A record is a catalog entry of its own: normalised again it stays.
      if (!r.canonical_slug.empty() || r.id.empty())
        FUZZ_CHECK(canonical_text(_normalize_model_capability(r.to_json()).to_json()) == canonical_text(r.to_json()));
    }
  }
  // Through the cache file and back: fresh, every key found again.
  Json payload = Json::object();
  payload["fetched_at"] = quillmoor::platform::now();
  payload["indexed"] = index.to_json();
  const std::string file = _catalog_cache_text(payload);
  for (unsigned char c : file) FUZZ_CHECK(c < 0x80);
  const CatalogInUse catalog = _catalog_from_cache(_parse_catalog_cache_text(file), "fuzz");
  FUZZ_CHECK(catalog.source == "cache");
  FUZZ_CHECK(catalog.index.size() == index.size());
  const std::vector<std::string> ids = ids_of(index);
  check_lookup(catalog, ids);
  const Json caps = _answer_lookup(catalog, ids).first;
  for (const std::string& id : ids)
    if (index.contains(id) && std::string_view(value::strip(id)) == id) FUZZ_CHECK(caps.at(id).at("found").get<bool>());
}

void fuzz_cache(std::string_view text) {
  std::optional<Json> cache;
  try {
    cache = _parse_catalog_cache_text(text);
  } catch (const std::exception&) {
    // The reader's warning: no cache.
  }
  CatalogInUse catalog;
  try {
    (void)_cache_is_fresh(cache ? *cache : Json());
    catalog = _catalog_from_cache(cache, "fuzz");
  } catch (const std::exception&) {
    FUZZ_CHECK(!"reading the cache raised");
  }
  for (const auto& [key, record] : catalog.index.entries()) check_record(*record);
  check_lookup(catalog, ids_of(catalog.index));
}

}  // namespace

FUZZ_TARGET(model_catalog) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  const std::string_view input = quillmoor::fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  fuzz_answer(input.substr(0, split));
  if (split != std::string_view::npos) fuzz_cache(input.substr(split + 1));
  return 0;
}
