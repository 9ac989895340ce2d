#pragma once
// The model catalog of the model-routing service (setting
// `openrouter_base_url`): what the model vote knows about each model.
//
// catalog.cpp: one capability record (`ModelCapability`) per entry of the
// service's model list, the capability index that finds a record by model id
// or canonical slug, and the catalog snapshot, the grouped model list the
// dashboard shows. Pure functions: no file, no request, no log.
//
// cache.cpp: the download of the model list, the cache file
// "openrouter_models_catalog.json" beside the state file (fresh for 3600 s),
// and the look-up of model ids in it, with fixed records for an empty id, the
// two pseudo-models "openrouter/free" and "openrouter/auto" and unknown
// models. Logs on "app.openrouter_models". Runs on the event loop; the file is
// read, parsed and written there, synchronously.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {

class StateStore;

namespace openrouter_models {

using Json = platform::value::Json;

// The model list's path below `openrouter_base_url`.
inline constexpr const char* OPENROUTER_MODELS_PATH = "/api/v1/models";
inline constexpr const char* OPENROUTER_MODELS_CACHE_FILENAME = "openrouter_models_catalog.json";
inline constexpr int OPENROUTER_MODELS_CACHE_TTL_SECONDS = 3600;

// ---------------------------------------------------------------------------
// Capability records (catalog.cpp)

// What one model can do. Fields 1-3, 6 and 14 carry the catalog entry's data;
// the others are derived from them. Never changed once built.
struct ModelCapability {
  std::string id;              // 1
  std::string canonical_slug;  // 2
  std::string name;            // 3
  bool is_free = false;        // 4
  std::string catalog_group;   // 5: "free", "native" or "normal"
  std::vector<std::string> supported_parameters;  // 6
  bool tool_calling_supported = false;            // 7
  bool web_search_supported = true;               // 8
  bool native_web_search_supported = false;       // 9
  bool has_web_search_parameter = false;          // 10
  bool has_web_search_pricing = false;            // 11
  std::string search_route_policy;                // 12: "native" or "tool"
  std::string web_search_signal;                  // 13: as catalog_group
  Json pricing = Json::object();                  // 14

  // The record's object, members in field order.
  Json to_json() const;
};

// Keys (model ids and canonical slugs, compared exactly) to records, in the
// order of first insertion; a key given a new record keeps its place. One
// record may stand under two keys.
class CapabilityIndex {
 public:
  using Record = std::shared_ptr<const ModelCapability>;

  // The record under `key`, or null.
  const ModelCapability* find(const std::string& key) const;
  bool contains(const std::string& key) const { return positions_.count(key) != 0; }
  // Puts `record` under `key`, replacing what stood there.
  void put(const std::string& key, Record record);
  // Puts `record` under `key` only when the key is absent.
  void put_if_absent(const std::string& key, Record record);

  const std::vector<std::pair<std::string, Record>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // {key: record object} in the index's order.
  Json to_json() const;

 private:
  std::vector<std::pair<std::string, Record>> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// Whether the id, trimmed and lower-cased, ends with ":free".
bool _is_free_model(std::string_view model_id);
// Whether the model searches the web natively: the non-blank parts among id,
// slug and name, trimmed, lower-cased and joined by one blank, matched
// against the provider table (the provider from the joined text's start, the
// family markers anywhere in it).
bool _is_native_web_search_model(std::string_view model_id, std::string_view canonical_slug, std::string_view name);
// One catalog entry (an object; other members are ignored) as a record.
// Throws std::invalid_argument when `supported_parameters` is neither empty
// nor an array.
ModelCapability _normalize_model_capability(const Json& entry);
// The index of a model list: each object of `data` under its id (a later
// entry replaces) and its canonical slug (only where the key is still
// absent). Entries that are not objects, or whose record cannot be built,
// are skipped. Throws std::invalid_argument when `payload` is no object.
CapabilityIndex _build_capability_index(const Json& payload);
// A stored index (its `indexed` object) built again: each object member
// normalised anew under its stored key; other members are dropped. Throws
// what the normalisation throws.
CapabilityIndex _normalize_cached_index(const Json& indexed_payload);
// {"free": [...], "native": [...], "normal": [...]} of {"id", "name"} items:
// each id once, sorted by lower-cased name (else id), then lower-cased id.
Json _build_catalog_snapshot(const CapabilityIndex& indexed);

// ---------------------------------------------------------------------------
// Cache file and look-up (cache.cpp)

// `openrouter_base_url` (trailing "/" dropped) followed by the model list's path.
std::string _models_url();

// The cache file in the folder of the store's file ("data" when there is no
// store or it has no path).
std::filesystem::path _catalog_cache_path(const StateStore* state_store);
// The cache file's top-level object; none when the file is missing, cannot
// be read or parsed (a warning then), or holds no object.
std::optional<Json> _read_catalog_cache(const StateStore* state_store);
// The parse of a cache file's text: its object, or none for any other JSON
// value. Throws the reader's error for text that is no JSON.
std::optional<Json> _parse_catalog_cache_text(std::string_view text);
// The file's text: two-space indent, keys sorted at every depth, ASCII
// escapes, one "\n" at the end.
std::string _catalog_cache_text(const Json& payload);
// Writes the payload over the file (its folder created); a failure is only
// logged.
void _write_catalog_cache(const StateStore* state_store, const Json& payload);
// Whether `fetched_at` (a finite number, or text holding one) lies less than
// 3600 s before now. Anything else is not fresh.
bool _cache_is_fresh(const Json& cache_payload);
// The record for one requested id (trimmed for the look-up), with `found`
// and `support_status` after the record's fields.
Json _lookup_capability(const CapabilityIndex& index, std::string_view model);

// The catalog a look-up answers from.
struct CatalogInUse {
  Json payload;  // the cache payload (null: none)
  CapabilityIndex index;
  std::string source = "stale_cache";
};
// The catalog of a cache read: its index (re-normalised) and source. A
// stored record that cannot be normalised makes the cache unreadable: the
// read warning naming `path`, and no cache.
CatalogInUse _catalog_from_cache(std::optional<Json> cache, const std::filesystem::path& path);
// The look-up's answer over `catalog`: the capability map (one entry per
// distinct id, keyed as passed) and the meta record (source, fetched_at,
// model_catalog).
std::pair<Json, Json> _answer_lookup(const CatalogInUse& catalog, const std::vector<std::string>& models);

// Downloads the model list (GET, no query, no credentials, `timeout_seconds`
// per phase, redirects not followed), writes the cache file and answers the
// new payload {"fetched_at", "indexed"}. `deadline_seconds`, when given,
// bounds the whole download; without it a slow but steady answer is read to
// its end (the hourly refresh, which nobody waits for). Raises the failure
// of the download, of the status (any but 2xx) or of the parse; the file is
// then untouched.
platform::Task<Json> refresh_model_catalog(std::shared_ptr<StateStore> state_store, double timeout_seconds = 10.0,
                                           std::optional<double> deadline_seconds = std::nullopt);

// The capability map and the meta record for `models`, from the cache file
// while it is fresh and its index not empty, else from a refresh bounded as
// a whole by `timeout_seconds` too (a buy's review and the dashboard wait
// for it); a failed refresh is logged and the cached index (stale or empty)
// answers. Raises only cancellation.
platform::Task<std::pair<Json, Json>> get_model_capabilities(std::shared_ptr<StateStore> state_store,
                                                             std::vector<std::string> models,
                                                             double timeout_seconds = 10.0);

}  // namespace openrouter_models
}  // namespace quillmoor::app
