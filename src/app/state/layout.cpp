// The split layout of the global store, loading of state files, migration of
// the older single-file layout and the clean-up of the global document.
#include <fmt/format.h>

#include <system_error>

#include "app/state/state.hpp"
#include "app/state/internal.hpp"
#include "app/state/sections.hpp"
#include "platform/value/json_members.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = state_internal;
namespace fs = std::filesystem;

namespace {

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

const fs::path* lookup(const std::vector<std::pair<std::string, fs::path>>& table, const std::string& name) {
  for (const auto& [n, p] : table)
    if (n == name) return &p;
  return nullptr;
}

// A sibling of the store's file: stem, ".", name, suffix.
fs::path sibling(const fs::path& store_path, const std::string& name) {
  const fs::path file = store_path.filename();
  return store_path.parent_path() / (file.stem().string() + "." + name + file.extension().string());
}

const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables and paths

const std::vector<std::string>& StateStore::_split_sections() {
  static const std::vector<std::string> v{"timestamps", "managed_positions"};
  return v;
}

const std::vector<std::string>& StateStore::_meta_group_files() {
  static const std::vector<std::string> v{"runtime", "decision_logs", "ai_confluence", "portfolio_history"};
  return v;
}

std::string StateStore::_meta_group_for_key(std::string_view key) {
  if (key == "portfolio_history") return "portfolio_history";
  if (key.starts_with("decision_log")) return "decision_logs";
  if (key.starts_with("ai_confluence_")) return "ai_confluence";
  return "runtime";
}

std::string StateStore::_meta_group_marker(std::string_view group) { return "meta:" + std::string(group); }

Json StateStore::_extract_meta_group_payload(const Json& meta, std::string_view group) {
  Json out = Json::object();
  if (!meta.is_object()) return out;
  for (auto it = meta.begin(); it != meta.end(); ++it)
    if (_meta_group_for_key(it.key()) == group) out[it.key()] = it.value();
  return out;
}

std::vector<std::pair<std::string, fs::path>> StateStore::_build_section_paths() const {
  std::vector<std::pair<std::string, fs::path>> out;
  for (const auto& s : _split_sections()) out.emplace_back(s, sibling(_path, s));
  return out;
}

std::vector<std::pair<std::string, fs::path>> StateStore::_build_meta_group_paths() const {
  std::vector<std::pair<std::string, fs::path>> out;
  for (const auto& g : _meta_group_files()) out.emplace_back(g, sibling(_path, g));
  return out;
}

std::vector<fs::path> StateStore::_own_files() const {
  std::vector<fs::path> out{_path};
  for (const auto& [n, p] : _section_paths) out.push_back(p);
  for (const auto& [n, p] : _meta_group_paths) out.push_back(p);
  if (_split_layout) out.push_back(sibling(_path, "meta"));
  return out;
}

std::vector<fs::path> StateStore::_saved_files() const {
  // The stubs over the legacy files hold nothing that a save needs.
  if (!_split_layout) return {_path};
  std::vector<fs::path> out;
  for (const auto& [n, p] : _section_paths) out.push_back(p);
  for (const auto& [n, p] : _meta_group_paths) out.push_back(p);
  return out;
}

void StateStore::_mark_all_dirty() {
  if (!_split_layout) return;
  for (const auto& s : _split_sections()) _dirty_sections.insert(s);
  for (const auto& g : _meta_group_files()) _dirty_sections.insert(_meta_group_marker(g));
}

void StateStore::_mark_section_dirty(const std::string& section) {
  if (_split_layout) _dirty_sections.insert(section);
}

void StateStore::_mark_meta_key_dirty(std::string_view key) {
  if (_split_layout) _dirty_sections.insert(_meta_group_marker(_meta_group_for_key(key)));
  _forget_meta_text(key);
}

void StateStore::_forget_meta_text(std::string_view key) {
  if (_meta_texts && !_meta_texts->by_key.empty()) _meta_texts->by_key.erase(std::string(key));
}

// ---------------------------------------------------------------------------
// One save of the split layout

namespace {

const si::MetaGroupSnapshot* taken_group(const si::MetaGroupSnapshots* groups, const std::string& group) {
  if (!groups) return nullptr;
  for (const auto& g : *groups)
    if (g.group == group) return &g;
  return nullptr;
}

}  // namespace

void state_internal::write_split(const WriteTarget& target, const Json& state,
                                 const std::optional<std::set<std::string>>& dirty_sections, std::uint64_t gen,
                                 const TimestampTable::Snapshot* timestamps, const MetaGroupSnapshots* meta_groups) {
  using S = StateStore;
  if (dirty_sections && dirty_sections->empty()) return;
  // The sections and groups come from the target, which the write owns: an
  // abandoned write may still run while the process ends and its static
  // tables go.
  std::set<std::string> selection;
  if (dirty_sections) {
    selection = *dirty_sections;
  } else {
    for (const auto& [section, file] : target.section_paths) selection.insert(section);
    for (const auto& [group, file] : target.meta_group_paths) selection.insert(S::_meta_group_marker(group));
  }
  for (const auto& [name, file] : target.section_paths) {
    if (!selection.contains(name)) continue;
    const std::string& section = name;  // named: clang 14 does not capture a structured binding
    const std::string p = file.string();
    auto log_failure = [&](int n, const std::string& err) {
      si::log().error("StateStore: Critical failure writing {} to {} after {} attempts: {}", section, p, n, err);
    };
    if (timestamps && section == "timestamps") {
      si::atomic_write_parts(file, [timestamps] { return timestamps->parts(); }, gen, log_failure);
      continue;
    }
    const Json* value = member(state, section.c_str());
    const Json empty = S::_default_section_state(section);
    const Json& payload = (value && value->is_object()) ? *value : empty;
    si::atomic_write(file, payload, gen, log_failure);
  }
  const Json* meta_member = member(state, "meta");
  const Json empty_meta = Json::object();
  const Json& meta = (meta_member && meta_member->is_object()) ? *meta_member : empty_meta;
  for (const auto& [group, file] : target.meta_group_paths) {
    if (!selection.contains(S::_meta_group_marker(group))) continue;
    if (const MetaGroupSnapshot* taken = taken_group(meta_groups, group)) {
      si::write_single_file_parts(file, [taken] { return taken->parts(); }, "meta group " + group, gen);
      continue;
    }
    si::write_single_json_file(file, S::_extract_meta_group_payload(meta, group), "meta group " + group, gen);
  }
}

// ---------------------------------------------------------------------------
// Loading
//
// A file that is there but cannot be read raises StateFileError out of the
// load (and so out of the store's opening): it is never taken for missing or
// corrupt, so it is never replaced. A file that was read but cannot be used as
// it is (text that does not parse, a value that is no JSON object, timestamps
// that are not numbers) is loaded as the rules say and marked, so that the
// write that replaces it keeps it aside first.

namespace {

constexpr const char* kNotLoaded = "could not be loaded";
constexpr const char* kNotAnObject = "does not hold a JSON object";

// Drops the entries of a timestamps object whose value is not a number (a
// boolean counts as one, as the timestamp calls read it), each with a warning
// naming its key; the file they came from is kept aside before it is replaced.
void drop_non_number_timestamps(Json& timestamps, const fs::path& file) {
  if (!timestamps.is_object()) return;
  std::vector<std::string> bad;
  for (auto it = timestamps.begin(); it != timestamps.end(); ++it)
    if (!it->is_boolean() && !platform::value::is_number_value(*it)) bad.push_back(it.key());
  for (const auto& key : bad) {
    timestamps.erase(key);
    si::log().warning("Dropped timestamp {} from {}: its value is not a number", platform::value::quote_literal(key),
                      file.string());
  }
  if (!bad.empty()) si::note_unusable(file, "held timestamps that are not numbers");
}

// The keys of `source` that the loaded `meta` does not hold with the same value.
std::vector<std::string> keys_not_loaded(const Json* source, const Json& meta) {
  std::vector<std::string> out;
  if (!source || !source->is_object()) return out;
  for (auto it = source->begin(); it != source->end(); ++it) {
    auto got = meta.find(it.key());
    if (got == meta.end() || *got != it.value()) out.push_back(it.key());
  }
  return out;
}

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

Json StateStore::_load_initial_state() {
  if (_split_layout) return _load_split_initial_state();
  if (!si::state_file_exists(_path)) {
    Json doc = _empty_state();
    _write_sync(doc);
    return doc;
  }
  Json doc;
  try {
    Json raw = _load_json_file(_path);
    // An object is a document, and a list for a store that keeps one;
    // anything else loads as the empty document, the file kept aside.
    if (!raw.is_object() && !(raw.is_array() && _holds_list_document())) {
      si::log().warning("State file {} does not hold a JSON object; its store starts empty", _path.string());
      si::note_unusable(_path, kNotAnObject);
      return _empty_state();
    }
    _set_aside_undeclared(raw);
    doc = _normalize(std::move(raw));
  } catch (const StateFileError&) {
    throw;
  } catch (const std::exception& e) {
    si::log().warning("Failed to load state from {}: {}", _path.string(), platform::error_text(e));
    si::note_unusable(_path, kNotLoaded);
    return _empty_state();
  }
  if (doc.is_object() && doc.contains("timestamps")) drop_non_number_timestamps(doc["timestamps"], _path);
  return doc;
}

std::unique_ptr<si::TimestampTable> StateStore::_load_timestamps_file(const fs::path& file) {
  auto table = std::make_unique<si::TimestampTable>();
  bool irregular = false;
  std::size_t non_finite = 0;
  const bool object = platform::value::parse_json_members(
      state_file_system().read(file), [&](std::string&& key, Json&& value) {
        // As the whole load reads it: a number that is not finite is null.
        non_finite += platform::value::null_non_finite(value);
        if (!value.is_boolean() && !platform::value::is_number_value(value)) irregular = true;
        table->set(key, std::move(value));
      });
  if (!object) return nullptr;
  si::note_readable(file);
  si::note_non_finite_read(file, non_finite);
  if (irregular) {
    // Rare: dropped through the document, as the whole load drops them.
    Json entries = table->to_json();
    table.reset();
    drop_non_number_timestamps(entries, file);
    table = std::make_unique<si::TimestampTable>(std::move(entries));
  }
  return table;
}

Json StateStore::_load_split_initial_state() {
  _loaded_timestamps.reset();
  std::optional<Json> legacy_state;
  Json legacy_meta_payload = Json::object();
  bool legacy_had_data = false;

  const bool legacy_exists = si::state_file_exists(_path);
  if (legacy_exists) {
    try {
      Json raw = _load_json_file(_path);
      const bool had = platform::value::truthy(raw);
      if (!raw.is_object()) si::note_unusable(_path, kNotAnObject);
      legacy_state = _normalize(std::move(raw));
      legacy_had_data = had;
    } catch (const StateFileError&) {
      throw;
    } catch (const std::exception& e) {
      si::log().warning("Failed to load legacy state from {}: {}", _path.string(), platform::error_text(e));
    }
  }
  const fs::path meta_path = sibling(_path, "meta");
  if (si::state_file_exists(meta_path)) {
    try {
      Json v = _load_json_file(meta_path);
      if (v.is_object()) legacy_meta_payload = _normalize_meta(v);
    } catch (const StateFileError&) {
      throw;
    } catch (const std::exception& e) {
      si::log().warning("Failed to load legacy meta state from {}: {}", meta_path.string(), platform::error_text(e));
    }
  }

  Json doc = _empty_state();
  doc["meta"] = _empty_meta();
  bool needs_write = !legacy_state || !legacy_meta_payload.empty();

  for (const auto& section : _split_sections()) {
    std::optional<Json> payload;
    const fs::path& file = *lookup(_section_paths, section);
    fs::path source = file;
    if (si::state_file_exists(file)) {
      try {
        if (section == "timestamps") {
          _loaded_timestamps = _load_timestamps_file(file);
          // The section keeps its place in the document; the table holds it.
          if (_loaded_timestamps) payload = Json::object();
        }
        if (!payload) payload = _load_json_file(file);
        // Noted first: the set-aside keeps a reason already noted.
        if (!payload->is_object()) si::note_unusable(file, kNotAnObject);
        if (auto why = wrong_form(*payload, SectionForm::object)) _note_set_aside(file, section + ": " + *why, section);
      } catch (const StateFileError&) {
        throw;
      } catch (const std::exception& e) {
        si::log().warning("Failed to load {} from {}: {}", section, file.string(), platform::error_text(e));
        si::note_unusable(file, kNotLoaded);
        needs_write = true;
      }
    }
    if (!payload || payload->is_null()) {
      if (legacy_state && legacy_state->is_object()) {
        const Json* m = member(*legacy_state, section.c_str());
        payload = m ? *m : Json();
        source = _path;
      } else {
        payload = _default_section_state(section);
      }
      needs_write = true;
    }
    doc[section] = payload->is_object() ? std::move(*payload) : _default_section_state(section);
    if (section == "timestamps") drop_non_number_timestamps(doc[section], source);
  }

  bool loaded_meta = false;
  for (const auto& group : _meta_group_files()) {
    std::optional<Json> payload;
    const fs::path& file = *lookup(_meta_group_paths, group);
    if (si::state_file_exists(file)) {
      try {
        payload = _load_json_file(file);
        loaded_meta = true;
        if (!payload->is_object()) si::note_unusable(file, kNotAnObject);
        if (auto why = wrong_form(*payload, SectionForm::object))
          _note_set_aside(file, "the file: " + *why, _meta_group_marker(group));
      } catch (const StateFileError&) {
        throw;
      } catch (const std::exception& e) {
        si::log().warning("Failed to load meta group {} from {}: {}", group, file.string(), platform::error_text(e));
        si::note_unusable(file, kNotLoaded);
        needs_write = true;
      }
    }
    if (!payload || payload->is_null()) {
      const Json empty = Json::object();
      const Json* source = &legacy_meta_payload;
      if (legacy_meta_payload.empty() && legacy_state && legacy_state->is_object()) {
        const Json* m = member(*legacy_state, "meta");
        source = (m && m->is_object()) ? m : &empty;
      }
      payload = _extract_meta_group_payload(*source, group);
      if (!payload->empty()) needs_write = true;
    }
    if (payload->is_object()) {
      Json& meta = doc["meta"];
      for (auto it = payload->begin(); it != payload->end(); ++it) meta[it.key()] = std::move(it.value());
    }
  }

  if (!loaded_meta && doc["meta"].empty() && legacy_state && legacy_state->is_object()) {
    const Json* m = member(*legacy_state, "meta");
    if (m && m->is_object()) {
      doc["meta"] = *m;
      needs_write = true;
    }
  }

  _set_aside_undeclared(doc);
  if (needs_write) {
    Sections all;
    for (const auto& s : _split_sections()) all.insert(s);
    for (const auto& g : _meta_group_files()) all.insert(_meta_group_marker(g));
    if (_loaded_timestamps) {
      const auto timestamps = _loaded_timestamps->snapshot();
      si::write_document(*_target, doc, all, si::next_generation(), &timestamps);
    } else {
      _write_sync(doc, all);
    }
  }
  // Each legacy file is kept whole beside it before its stub replaces it; a
  // warning names the copy when meta keys of the file did not load.
  const std::pair<const char*, std::vector<std::string>> lost[] = {
      {"state", keys_not_loaded(legacy_state ? member(*legacy_state, "meta") : nullptr, doc["meta"])},
      {"meta", keys_not_loaded(&legacy_meta_payload, doc["meta"])},
  };
  if (legacy_had_data || !legacy_exists) {
    if (auto aside = _clear_legacy_state_file(); aside && !lost[0].second.empty())
      si::log().warning("Legacy state file {} held meta keys that did not load ({}); it is kept whole as {}",
                        _path.string(), joined(lost[0].second), aside->string());
  }
  if (!legacy_meta_payload.empty()) {
    if (auto aside = _clear_legacy_meta_file(); aside && !lost[1].second.empty())
      si::log().warning("Legacy meta file {} held meta keys that did not load ({}); it is kept whole as {}",
                        meta_path.string(), joined(lost[1].second), aside->string());
  }
  return doc;
}

void keep_file_aside(const fs::path& file, const std::vector<SetAside>& asides) {
  if (asides.empty()) return;
  std::string kept;
  try {
    // A whole copy, not a second name: the cache file is written in place.
    const fs::path aside = si::aside_name(file, "corrupt");
    state_file_system().new_file(aside, state_file_system().read(file), 0600, false);
    kept = "it is kept as " + aside.string();
  } catch (const std::exception& e) {
    kept = "it could not be kept: " + platform::error_text(e);
  }
  for (const SetAside& aside : asides)
    si::log().warning("File {}: set aside {}; the file as it was: {}", file.string(), aside.what, kept);
}

void StateStore::_note_set_aside(const fs::path& file, const std::string& what, std::string dirty) {
  si::log().warning("State file {}: set aside {}; the file as it was is kept beside it before its next write",
                    file.string(), what);
  // A file already noted (numbers that were not finite, say) keeps its reason.
  if (!si::noted_unusable(file)) si::note_unusable(file, "holds sections or records that cannot be used");
  _load_set_aside = true;
  if (!dirty.empty()) _set_aside_dirty.insert(std::move(dirty));
}

void StateStore::_set_aside_undeclared(Json& document) {
  const StoreDeclaration* declared = store_declaration(_declared);
  if (!declared) return;
  for (const SetAside& aside : set_aside_undeclared(document, *declared)) {
    if (!_split_layout) {
      _note_set_aside(_path, aside.what, "");
      continue;
    }
    // The file that holds the section: a meta key's group file, else the
    // section's own.
    const std::string& section = aside.section;
    std::string name = section.substr(0, section.find('.'));
    if (name == "meta") {
      const std::string rest = section.substr(5);  // past "meta."
      const std::string key = rest.substr(0, rest.find('.'));
      const std::string group = _meta_group_for_key(key);
      _note_set_aside(*lookup(_meta_group_paths, group), aside.what, _meta_group_marker(group));
    } else if (const fs::path* file = lookup(_section_paths, name)) {
      _note_set_aside(*file, aside.what, name);
    } else {
      _note_set_aside(_path, aside.what, "");
    }
  }
}

// Writes the stub over a legacy file after keeping the file whole beside it
// as "<name>.legacy-<UTC time>" (a file marked unusable is kept as
// ".corrupt-" by the write itself). No stub when the copy fails. Answers the
// copy's path when one was made.
std::optional<fs::path> StateStore::_clear_legacy_file(const fs::path& file, const char* label,
                                                       const char* failure) {
  std::optional<fs::path> aside;
  try {
    if (si::state_file_exists(file) && !si::noted_unusable(file)) {
      aside = si::keep_aside_copy(file, "legacy");
      si::log().info("Legacy state file {} is kept whole as {}", file.string(), aside->string());
    }
    _write_single_json_file(file, Json::object(), label);
  } catch (const std::exception& e) {
    si::log().warning(failure, file.string(), platform::error_text(e));
  }
  return aside;
}

std::optional<fs::path> StateStore::_clear_legacy_state_file() {
  return _clear_legacy_file(_path, "legacy root state stub", "Failed to clear legacy state file {}: {}");
}

std::optional<fs::path> StateStore::_clear_legacy_meta_file() {
  const fs::path meta_path = sibling(_path, "meta");
  if (!file_exists(meta_path)) return std::nullopt;
  return _clear_legacy_file(meta_path, "legacy meta state stub", "Failed to clear legacy meta file {}: {}");
}

// ---------------------------------------------------------------------------
// Clean-up of the global document

namespace {

constexpr const char* kRemovedMetaKeys[] = {
    "last_top_news_scan_at",         "top_news_stats",          "last_breaking_market_scan_at",
    "last_breaking_market_scan_stats", "breaking_market_processed_events", "tracked_wallets_manual",
    "tracked_wallets_auto",          "tracked_wallets_whale_monitor", "tracked_wallets_combined",
    "arb_event_ids"};
constexpr const char* kRemovedRuntimeKeys[] = {"tracked_wallets_manual", "tracked_wallets_auto",
                                               "tracked_wallets_whale_monitor", "tracked_wallets_combined",
                                               "arb_event_ids"};

bool is_bot_source(const std::string& s) { return s == "wallet-copy" || s == "whale-trading"; }

std::string source_form(const Json& record, const char* field) {
  auto it = record.find(field);
  if (it == record.end() || !platform::value::truthy(*it)) return "";
  std::string s = si::tag_text(*it);
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

}  // namespace

void StateStore::_migrate_global_state() {
  if (!_state.is_object()) return;
  bool dirty = false, meta_dirty = false, managed_dirty = false;

  Json detached_meta = Json::object();
  auto mit = _state.find("meta");
  Json& meta = (mit != _state.end() && mit->is_object()) ? *mit : detached_meta;
  for (const char* key : kRemovedMetaKeys) {
    if (meta.contains(key)) {
      meta.erase(key);
      dirty = meta_dirty = true;
      si::log().debug("Migrated: removed {} from global state meta", key);
    }
  }
  auto rc = meta.find("runtime_config");
  if (rc != meta.end() && rc->is_object()) {
    for (const char* key : kRemovedRuntimeKeys) {
      if (rc->contains(key)) {
        rc->erase(key);
        dirty = meta_dirty = true;
        si::log().debug("Migrated: removed {} from global runtime_config", key);
      }
    }
  }
  if (meta.contains("managed_positions")) {
    meta.erase("managed_positions");
    dirty = meta_dirty = true;
  }

  Json detached_managed = Json::object();
  auto pit = _state.find("managed_positions");
  Json& managed = (pit != _state.end() && pit->is_object()) ? *pit : detached_managed;

  // Entries under a non-canonical outcome that a canonical entry with a
  // source makes redundant.
  std::vector<std::string> redundant;
  for (auto it = managed.begin(); it != managed.end(); ++it) {
    const std::string& key = it.key();
    auto colon = key.find(':');
    if (colon == std::string::npos) continue;
    const std::string outcome = key.substr(colon + 1);
    if (outcome == "YES" || outcome == "NO") continue;
    if (!it.value().is_object()) continue;
    auto src = it.value().find("source");
    if (src != it.value().end() && platform::value::truthy(*src)) continue;
    const std::string slug = key.substr(0, colon);
    const Json* target = nullptr;
    if (auto y = managed.find(slug + ":YES"); y != managed.end())
      target = &*y;
    else if (auto n = managed.find(slug + ":NO"); n != managed.end())
      target = &*n;
    if (!target || !target->is_object()) continue;
    auto tsrc = target->find("source");
    if (tsrc == target->end() || !platform::value::truthy(*tsrc)) continue;
    redundant.push_back(key);
    si::log().debug("Pruning redundant managed position entry: {}", key);
  }
  for (const auto& key : redundant) {
    managed.erase(key);
    dirty = managed_dirty = true;
  }

  // The bot source of a record, restored from its other provenance fields.
  for (auto it = managed.begin(); it != managed.end(); ++it) {
    Json& record = it.value();
    if (!record.is_object()) continue;
    const std::string source = source_form(record, "source");
    const std::string origin = source_form(record, "source_origin");
    const std::string bot_opened = source_form(record, "bot_opened_source");
    if (is_bot_source(source)) continue;
    if (is_bot_source(bot_opened)) {
      record["source"] = bot_opened;
      if (!is_bot_source(origin)) record["source_origin"] = bot_opened;
      dirty = managed_dirty = true;
    } else if (is_bot_source(origin)) {
      record["source"] = origin;
      dirty = managed_dirty = true;
    }
  }

  if (dirty) {
    if (managed_dirty) _mark_section_dirty("managed_positions");
    if (meta_dirty) _mark_meta_key_dirty("runtime_config");
    _schedule_save();
  }
}

}  // namespace quillmoor::app
