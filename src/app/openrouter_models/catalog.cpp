// Model catalog: capability records, the capability index and the catalog snapshot.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/openrouter_models/openrouter_models.hpp"
#include "platform/value/record.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::openrouter_models {

namespace value = platform::value;

namespace {

// The member `key` of an object, or null when it is absent.
const Json* member_of(const Json& object, const char* key) {
  // The pointer leads into `object` and is valid only while that lives unchanged. A member that is
  // present but null gives a real pointer, so callers that treat both alike go through
  // is_empty_value.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_empty_value(const Json* j) { return j == nullptr || !value::truthy(*j); }

// The text of a value: a text as itself, anything else in its literal form.
std::string text_of(const Json& j) { return j.is_string() ? j.get<std::string>() : value::to_text(j); }

// The text of `j` when it is not empty, else `fallback` unchanged.
std::string text_or(const Json* j, std::string fallback) {
  // The result is not trimmed; callers that need it trimmed, as for the id and the slug, do that
  // themselves.
  return is_empty_value(j) ? std::move(fallback) : text_of(*j);
}

std::string trimmed(std::string_view s) { return std::string(value::strip(s)); }
std::string trimmed_lower(std::string_view s) { return value::to_lower(value::strip(s)); }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// The provider rows, in order: the first row whose prefix the joined text
// starts with decides.
bool native_by_provider(std::string_view joined) {
  // `joined` is lower-cased and starts with the id, or with the slug or the name when those before
  // it are blank. The prefix therefore belongs to the first part present, while the markers may
  // stand in any part: "openai/x" named "GPT-5" joins to "openai/x gpt-5" and counts as native.
  if (joined.starts_with("openai/")) return contains_any(joined, {"gpt-4.1", "gpt-5", "o3", "o4-mini"});
  if (joined.starts_with("anthropic/"))
    return contains_any(joined, {"claude-3.5-haiku", "claude-3.7-sonnet", "claude-4"});
  if (joined.starts_with("google/")) {
    // Tested before the markers, so a "gemma-" in the id, slug or name rules the model out even
    // when a gemini marker is there too.
    if (joined.find("gemma-") != std::string_view::npos) return false;
    return contains_any(joined,
                        {"gemini-3-flash", "gemini-3-pro", "gemini-3.1-flash", "gemini-3.1-lite", "gemini-3.5-flash"});
  }
  if (joined.starts_with("xai/") || joined.starts_with("x-ai/")) return contains_any(joined, {"grok-4"});
  if (joined.starts_with("perplexity/")) return true;
  return false;
}

// The snapshot's ordering key: lower-cased name (else id), then lower-cased id.
std::pair<std::string, std::string> sort_key(const ModelCapability& item) {
  const std::string& first = !item.name.empty() ? item.name : item.id;
  return {trimmed_lower(first), trimmed_lower(item.id)};
}

}  // namespace

// ---------------------------------------------------------------------------

Json ModelCapability::to_json() const {
  // The order of the calls is the order of the members in the JSON. The names match those that
  // _normalize_model_capability reads, so a stored record can be fed back to it; the flags and
  // groups written here are derived afresh then, not taken over.
  return platform::value::RecordWriter()
      .field("id", id)
      .field("canonical_slug", canonical_slug)
      .field("name", name)
      .field("is_free", is_free)
      .field("catalog_group", catalog_group)
      .field("supported_parameters", supported_parameters)
      .field("tool_calling_supported", tool_calling_supported)
      .field("web_search_supported", web_search_supported)
      .field("native_web_search_supported", native_web_search_supported)
      .field("has_web_search_parameter", has_web_search_parameter)
      .field("has_web_search_pricing", has_web_search_pricing)
      .field("search_route_policy", search_route_policy)
      .field("web_search_signal", web_search_signal)
      .field("pricing", pricing)
      .take();
}

// Returns null for an unknown key. The record stays owned by the index, so the pointer must not be
// kept beyond a later put() for the same key.
const ModelCapability* CapabilityIndex::find(const std::string& key) const {
  auto it = positions_.find(key);
  return it == positions_.end() ? nullptr : entries_[it->second].second.get();
}

void CapabilityIndex::put(const std::string& key, Record record) {
  // entries_ keeps the order of arrival and positions_ maps a key to its place there. The size
  // before the insertion is the place a new entry will get. A known key keeps its old place and
  // only its record changes.
  auto [it, added] = positions_.emplace(key, entries_.size());
  if (added)
    entries_.emplace_back(key, std::move(record));
  else
    entries_[it->second].second = std::move(record);
}

void CapabilityIndex::put_if_absent(const std::string& key, Record record) {
  if (positions_.emplace(key, entries_.size()).second) entries_.emplace_back(key, std::move(record));
}

Json CapabilityIndex::to_json() const {
  Json out = Json::object();
  for (const auto& [key, record] : entries_) out[key] = record->to_json();
  return out;
}

// ---------------------------------------------------------------------------

bool _is_free_model(std::string_view model_id) { return trimmed_lower(model_id).ends_with(":free"); }

bool _is_native_web_search_model(std::string_view model_id, std::string_view canonical_slug, std::string_view name) {
  std::string joined;
  // For the three texts "openai/gpt-5", "openai/gpt-5-2025-08-07" and "OpenAI: GPT-5" this gives
  // "openai/gpt-5 openai/gpt-5-2025-08-07 openai: gpt-5". Blank parts are left out, so the text
  // never starts with a space that would defeat the prefix test.
  for (std::string_view part : {model_id, canonical_slug, name}) {
    std::string_view t = value::strip(part);
    if (t.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += value::to_lower(t);
  }
  return !joined.empty() && native_by_provider(joined);
}

ModelCapability _normalize_model_capability(const Json& entry) {
  const Json* id_in = member_of(entry, "id");
  const Json* slug_in = member_of(entry, "canonical_slug");
  const Json* name_in = member_of(entry, "name");
  const Json* params_in = member_of(entry, "supported_parameters");
  const Json* pricing_in = member_of(entry, "pricing");

  ModelCapability r;
  r.id = trimmed(text_or(id_in, ""));
  // A missing slug falls back to the id, but a missing id is not filled from the slug.
  r.canonical_slug = trimmed(text_or(slug_in, r.id));

  // An absent or empty value means no parameters. Anything else that is not a list is refused by
  // an exception: the number 5 ends in "supported_parameters is not a list: 5".
  if (!is_empty_value(params_in)) {
    if (!params_in->is_array())
      throw platform::ValueError("supported_parameters is not a list: " + value::literal(*params_in));
    for (const Json& element : *params_in) {
      std::string p = trimmed(text_of(element));
      if (!p.empty()) r.supported_parameters.push_back(std::move(p));
    }
  }
  bool tools = false, web_search_options = false;
  for (const auto& p : r.supported_parameters) {
    // Lower-cased for the comparison only; the list keeps the spelling it came with.
    const std::string lower = value::to_lower(p);
    tools = tools || lower == "tools";
    web_search_options = web_search_options || lower == "web_search_options";
  }

  if (pricing_in && pricing_in->is_object()) r.pricing = *pricing_in;
  // Looked up in the record's own pricing, so a pricing that was not an object has already been
  // dropped and counts as no price.
  const Json* web_search_price = member_of(r.pricing, "web_search");
  r.has_web_search_parameter = web_search_options;
  // A price of "0" counts as pricing; only an absent, null or empty one does not.
  r.has_web_search_pricing = web_search_price != nullptr && !web_search_price->is_null() &&
                             !(web_search_price->is_string() && web_search_price->get_ref<const std::string&>().empty());
  r.tool_calling_supported = tools;

  // Has to follow the id and the slug, which it falls back to, and precede the native test, which
  // reads the name.
  r.name = text_or(name_in, !r.id.empty() ? r.id : r.canonical_slug);
  r.native_web_search_supported = _is_native_web_search_model(r.id, r.canonical_slug, r.name);
  r.is_free = _is_free_model(r.id);
  r.search_route_policy = r.native_web_search_supported ? "native" : "tool";
  // Free goes before native, so "openai/gpt-5:free" is in the group "free" although its search
  // route is "native".
  r.catalog_group = r.is_free ? "free" : r.native_web_search_supported ? "native" : "normal";
  r.web_search_signal = r.catalog_group;
  r.web_search_supported = true;
  return r;
}

CapabilityIndex _build_capability_index(const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("The model list is not a JSON object.");
  CapabilityIndex index;
  const Json* data = member_of(payload, "data");
  // An object without a list under "data" is a valid but empty catalog, not an error, unlike a
  // payload that is no object.
  if (!data || !data->is_array()) return index;
  for (const Json& entry : *data) {
    if (!entry.is_object()) continue;
    CapabilityIndex::Record record;
    try {
      record = std::make_shared<const ModelCapability>(_normalize_model_capability(entry));
    } catch (const std::invalid_argument&) {
      // One malformed entry costs that model only, not the whole list.
      continue;
    }
    const std::string id = trimmed(record->id);
    const std::string slug = trimmed(record->canonical_slug);
    // A model's id overrides whatever holds that key, even the slug of a model listed earlier,
    // while a slug only takes a key that is still free. An id therefore always leads to a model
    // with that id, whatever the order of the list; of two entries with the same id the later one
    // stays.
    if (!id.empty()) index.put(id, record);
    if (!slug.empty()) index.put_if_absent(slug, record);
  }
  return index;
}

CapabilityIndex _normalize_cached_index(const Json& indexed_payload) {
  CapabilityIndex index;
  if (!indexed_payload.is_object()) return index;
  for (auto it = indexed_payload.begin(); it != indexed_payload.end(); ++it) {
    if (!it.value().is_object()) continue;
    // The key comes from the file, not from the record, so entries stored under a slug are kept.
    // An exception is passed on to the caller here: one bad record rejects the whole stored index,
    // while _build_capability_index skips a bad entry.
    index.put(it.key(), std::make_shared<const ModelCapability>(_normalize_model_capability(it.value())));
  }
  return index;
}

Json _build_catalog_snapshot(const CapabilityIndex& indexed) {
  // 1. Each id once, the first record met for it.
  std::vector<const ModelCapability*> kept;
  // A model stored under both its id and its slug appears twice among the entries; the set of ids
  // reduces it to one item. The kept pointers stay valid because `indexed` holds the records
  // throughout.
  std::unordered_set<std::string> taken;
  for (const auto& [key, record] : indexed.entries()) {
    if (!record) continue;
    std::string id = trimmed(record->id);
    if (id.empty() || !taken.insert(std::move(id)).second) continue;
    kept.push_back(record.get());
  }
  // 2. Stable sort by the key, compared by code point (UTF-8 byte order).
  std::vector<std::pair<std::pair<std::string, std::string>, const ModelCapability*>> keyed;
  keyed.reserve(kept.size());
  // The keys are made once per record, so the sort does not lower-case the names again at each
  // comparison.
  for (const ModelCapability* r : kept) keyed.emplace_back(sort_key(*r), r);
  // Compares the text keys only. Comparing the whole pairs would settle ties by pointer value, and
  // the order would then depend on where the records lie in memory.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // 3-4. The three groups, in their order.
  Json out = Json::object({{"free", Json::array()}, {"native", Json::array()}, {"normal", Json::array()}});
  // The references stay valid because no member is added to `out` after this point.
  Json& free_items = out["free"];
  Json& native_items = out["native"];
  Json& normal_items = out["normal"];
  for (const auto& [key, r] : keyed) {
    const std::string group = trimmed_lower(!r->catalog_group.empty() ? r->catalog_group : "normal");
    Json item = Json::object();
    item["id"] = trimmed(r->id);
    item["name"] = trimmed(!r->name.empty() ? r->name : r->id);
    // A group other than "free" or "native" falls into "normal", so no record is dropped.
    Json& target = group == "free" ? free_items : group == "native" ? native_items : normal_items;
    target.push_back(std::move(item));
  }
  return out;
}

}  // namespace quillmoor::app::openrouter_models
