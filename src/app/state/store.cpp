// The state store: instances, the document model, cooldown timestamps and the
// meta key-value section.
#include "app/state/state.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "app/paths.hpp"
#include "app/state/internal.hpp"
#include "platform/async_mutex.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = state_internal;

// ---------------------------------------------------------------------------
// Shared helpers

namespace state_internal {

platform::Logger& log() { return platform::get_logger("app.state"); }

Tables& tables() {
  // Never destroyed: stores may still be referenced by coroutine frames that
  // the event loop destroys at process exit.
  static Tables* t = new Tables();
  return *t;
}

// Booleans are tested first, so true gives 1.0 and false 0.0. A string is parsed by the platform's
// to_float. What fits none of the branches, such as null, an array or an object, ends in a
// ValueError that names its type.
double to_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (auto d = platform::value::as_double(v)) return *d;
  if (v.is_string()) return platform::value::to_float(v.get_ref<const std::string&>());
  throw platform::ValueError(
      fmt::format("float() argument must be a string or a real number, not '{}'", v.type_name()));
}

std::string tag_text(const Json& v) {
  return platform::value::to_lower(platform::value::strip(platform::value::to_text(v)));
}

// The key is made from the text alone: empty and "." parts are dropped, while ".." and symbolic
// links are left as they stand. With the working directory /srv, "data//x/./a.json" becomes
// "/srv/data/x/a.json". "/a/../b" and "/b" stay different keys, so they would open two stores.
std::string absolute_key(const std::filesystem::path& p) {
  std::filesystem::path full = p.is_absolute() ? p : std::filesystem::current_path() / p;
  const std::string text = full.generic_string();
  std::string out;
  std::size_t i = 0;
  // The bound includes text.size() so that the last part, which has no slash after it, is handled
  // like the others: j becomes size() and the step to j + 1 ends the loop. A trailing slash costs
  // one more pass with an empty part, which is skipped.
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string_view part(text.data() + i, j - i);
    if (!part.empty() && part != ".") {
      out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

}  // namespace state_internal

namespace {


}  // namespace

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<StateStore> StateStore::open(const std::filesystem::path& path) { return open(path, "state"); }

std::shared_ptr<StateStore> StateStore::open(const std::filesystem::path& path, std::string_view store) {
  return _construct(
      path, []() -> std::shared_ptr<StateStore> { return std::shared_ptr<StateStore>(new StateStore()); },
      [](const StateStore&) { return true; }, store);
}

// Keeps the shared count of unsaved stores right when a store that was counted there goes away
// before its change is written.
StateStore::~StateStore() {
  if (_counted_unsaved) --si::tables().unsaved;
}

// One object serves one file: the cache is searched by absolute key, and a hit is returned after
// its kind was tested. The cache holds a shared pointer, so a store stays alive after its callers
// let go of it. The name in store is taken during initialization; a later open of the same file
// with another name does not change it.
std::shared_ptr<StateStore> StateStore::_construct(const std::filesystem::path& path, Factory make, KindTest is_kind,
                                                   std::string_view store) {
  const std::string key = si::absolute_key(path);
  auto& t = si::tables();
  std::shared_ptr<StateStore> obj;
  for (auto& [k, s] : t.cache)
    if (k == key) {
      obj = s;
      break;
    }
  if (!obj) {
    obj = make();
    t.cache.emplace_back(key, obj);
  } else if (!is_kind(*obj)) {
    throw std::logic_error(fmt::format("The state file {} is already open in a store of another kind", path.string()));
  }
  // The store is in the cache before it is initialized. If _initialize throws, the flag stays
  // false and the next open of the same path runs it again on the same object, which is why
  // _initialize resets its fields instead of relying on fresh ones.
  if (!obj->_initialized) {
    obj->_declared = std::string(store);
    obj->_initialize(path);
  }
  return obj;
}

// The order matters: the layout decides the file paths, the write target copies those paths, and
// the load, the indexes and the lock follow. The migration runs once these exist, since it may
// change the document and ask for a save.
void StateStore::_initialize(const std::filesystem::path& path) {
  _path = path;
  const auto folder = _path.parent_path();
  if (!folder.empty()) create_private_folders(folder);  // 0700 when made here
  _split_layout = _should_split_layout();
  if (_split_layout) {
    _section_paths = _build_section_paths();
    _meta_group_paths = _build_meta_group_paths();
  } else {
    _section_paths.clear();
    _meta_group_paths.clear();
  }
  auto target = std::make_shared<si::WriteTarget>();
  target->path = _path;
  target->split = _split_layout;
  target->section_paths = _section_paths;
  target->meta_group_paths = _meta_group_paths;
  _target = std::move(target);
  _dirty_sections.clear();
  _load_set_aside = false;
  _set_aside_dirty.clear();
  si::remove_stale_temp_files(_own_files());
  _state = _load_initial_state();
  // Moves the marks out of the document into their own table, so it must follow the load and
  // precede the first use of a timestamp.
  _adopt_timestamps();
  // The kept texts of meta lists exist in the split layout alone; elsewhere a null pointer tells
  // prepend_to_lists to skip that work.
  _meta_texts = _split_layout ? std::make_unique<si::MetaTexts>() : nullptr;
  _managed_index = std::make_unique<si::MemberIndex>();
  _meta_index = std::make_unique<si::MemberIndex>();
  // A large state file leaves its text and its parse freed but held by the
  // allocator: hand that memory back to the system.
  ::malloc_trim(0);
  _lock = _get_lock();
  auto& inst = si::tables().instances;
  std::erase_if(inst, [](const std::weak_ptr<StateStore>& w) { return w.expired(); });
  // weak_from_this needs an object already owned by a shared_ptr, which the factories passed to
  // _construct provide. The list holds weak references, so it keeps no store alive; expired ones
  // were swept out just before.
  inst.push_back(weak_from_this());
  _writer_task = nullptr;
  _save_pending = false;
  if (_runs_global_migration()) _migrate_global_state();
  if (_load_set_aside) {
    // What the load set aside is written now, the files as they were kept
    // beside them first.
    _load_set_aside = false;
    for (const auto& dirty : _set_aside_dirty) _dirty_sections.insert(dirty);
    _set_aside_dirty.clear();
    _schedule_save();
  }
  // The migration can have changed the document since the indexes were made, so they are dropped
  // here and built again from what is there now.
  _managed_index->drop();
  _meta_index->drop();
  _initialized = true;
}

// The first request for a path makes its mutex and later ones get the same one. The table keeps a
// shared pointer to it, so the mutex outlives the store that asked first.
std::shared_ptr<platform::AsyncMutex> StateStore::_get_lock() const {
  auto& locks = si::tables().locks;
  auto& slot = locks[_path.string()];
  if (!slot) slot = std::make_shared<platform::AsyncMutex>();
  return slot;
}

// ---------------------------------------------------------------------------
// Document access inside the store

Json& StateStore::_section_ref(const char* name) {
  if (!_state.is_object()) throw _document_error("the document is not an object");
  auto it = _state.find(name);
  if (it == _state.end()) throw _document_error(fmt::format("the document has no section '{}'", name));
  return *it;
}

// The quiet counterpart of _section_ref: a missing section or a document that is not an object
// gives null, so that const readers choose their own error.
const Json* StateStore::_section_ptr(const char* name) const {
  if (!_state.is_object()) return nullptr;
  auto it = _state.find(name);
  return it == _state.end() ? nullptr : &*it;
}

Json& StateStore::_meta_ref() {
  Json& meta = _section_ref("meta");
  if (!meta.is_object()) throw _document_error("the meta section is not an object");
  return meta;
}

// The timestamps section inside _state is an empty placeholder while the table holds the marks.
// The full document therefore has to be put together here; reading _state directly would show no
// marks.
Json StateStore::_read() const {
  Json doc = _state;
  if (_timestamps) doc["timestamps"] = _timestamps->to_json();
  return doc;
}

// The error names the place by joining where and the inner path with a dot, but only if both have
// text. With where "meta.limits" and an inner path "a" the message ends in "meta.limits.a"; if the
// payload itself is the bad number, it ends in "meta.limits".
void StateStore::_require_finite(const Json& value, std::string_view where) {
  if (auto place = platform::value::find_non_finite(value))
    throw NonFiniteValueError(fmt::format("A number that is not finite cannot be stored: {}{}{}", where,
                                          place->empty() || where.empty() ? "" : ".", *place));
}

// The check comes first, so a refused document leaves the store as it was. The old document is
// then noted for a running StateChange before it is overwritten. Kept texts and both indexes
// describe the old members and must go with them.
void StateStore::replace_document(Json document) {
  _require_finite(document, "");
  _before_section_change("");
  _state = std::move(document);
  _adopt_timestamps();
  if (_meta_texts) _meta_texts->by_key.clear();
  _managed_index->drop();
  _meta_index->drop();
  _mark_all_dirty();
  _schedule_save();
}

// ---------------------------------------------------------------------------
// Timestamps

void StateStore::_adopt_timestamps() {
  _timestamps = std::move(_loaded_timestamps);
  if (_timestamps) return;
  if (!_state.is_object()) return;
  auto it = _state.find("timestamps");
  if (it == _state.end() || !it->is_object()) return;
  _timestamps = std::make_unique<si::TimestampTable>(std::move(*it));
  *it = Json::object();
}

si::TimestampTable& StateStore::_timestamp_table() const {
  if (!_section_ptr("timestamps") || !_timestamps) throw _document_error("the timestamps section is not an object");
  return *_timestamps;
}

// A key without a mark counts as seen at time 0. The comparison is strict: with a mark at 940, a
// cooldown of 60 and a clock at 1000, the difference is 60 and the key is no longer recent.
bool StateStore::was_recent(const std::string& key, double cooldown_seconds) const {
  const Json* stored = _timestamp_table().find(key);
  const double last_seen = stored ? si::TimestampTable::time_of(*stored) : 0.0;
  return (platform::now() - last_seen) < cooldown_seconds;
}

void StateStore::mark(const std::string& key) {
  _before_section_change("timestamps");
  _timestamp_table().set(key, Json(platform::now()));
  // Spreads the cleanup over time without a timer: a mark prunes when the clock falls in the first
  // second of a 100-second span. At 1700.4 the remainder is 0.4 and it prunes; at 1750 it is 50
  // and it does not.
  if (std::fmod(platform::now(), 100.0) < 1.0) prune_old_timestamps();
  _mark_section_dirty("timestamps");
  _schedule_save();
}

std::optional<double> StateStore::marked_at(const std::string& key) const {
  const Json* stored = _timestamp_table().find(key);
  if (!stored) return std::nullopt;
  return si::TimestampTable::time_of(*stored);
}

// Undoes a mark. With an earlier time the key goes back to it, even if the key is gone by now;
// without one the key is erased, and if there was nothing to erase no save is asked for.
void StateStore::unmark(const std::string& key, std::optional<double> earlier) {
  _before_section_change("timestamps");
  si::TimestampTable& table = _timestamp_table();
  if (earlier)
    table.set(key, Json(*earlier));
  else if (!table.erase(key))
    return;
  _mark_section_dirty("timestamps");
  _schedule_save();
}

// A mark whose age equals max_age_seconds is removed. The section is marked dirty if something
// went, but no save is scheduled here; mark() does that right after its call.
void StateStore::prune_old_timestamps(double max_age_seconds) {
  _before_section_change("timestamps");
  si::TimestampTable& table = _timestamp_table();
  const double now = platform::now();
  const std::size_t removed = table.retain([now, max_age_seconds](double t) { return now - t < max_age_seconds; });
  if (removed != 0) {
    si::log().debug("Pruned {} old timestamps from state.", removed);
    _mark_section_dirty("timestamps");
  }
}

// Resets the placeholder and the table together, so the section becomes usable again even if it
// was missing or had the wrong shape before.
void StateStore::clear_timestamps() {
  _before_section_change("timestamps");
  if (!_state.is_object()) throw _document_error("the document is not an object");
  _state["timestamps"] = Json::object();
  _timestamps = std::make_unique<si::TimestampTable>();
  _mark_section_dirty("timestamps");
  _schedule_save();
}

// ---------------------------------------------------------------------------
// Meta

Json StateStore::get_meta(const std::string& key) const {
  Json copy;
  view_meta(key, [&copy](const Json& v) { copy = v; });
  return copy;
}

// The callback runs once, with a reference into the store or to a shared null if the key is
// absent. The reference must not be kept after the call, because a later change can move or remove
// the value.
void StateStore::view_meta(const std::string& key, const std::function<void(const Json&)>& read) const {
  const Json* meta = _section_ptr("meta");
  if (!meta) throw _document_error("the document has no section 'meta'");
  if (!meta->is_object()) throw _document_error("the meta section is not an object");
  static const Json absent;
  const Json* found = _meta_index->find(*meta, key);
  read(found ? *found : absent);
}

// The old value is noted before the new one goes in; the other way round a StateChange would
// record the new value as the one to restore.
void StateStore::set_meta(const std::string& key, Json payload) {
  _require_finite(payload, "meta." + key);
  _before_meta_change(key);
  _meta_index->set(_meta_ref(), key, std::move(payload));
  _mark_meta_key_dirty(key);
  _schedule_save();
}

// The callback edits the stored value in place and gets null for an absent key, which is inserted
// first. What a throwing callback leaves behind depends on whether the key existed.
void StateStore::update_meta(const std::string& key, const std::function<void(Json&)>& change) {
  _before_meta_change(key);
  Json& meta = _meta_ref();
  Json* found = _meta_index->find(meta, key);
  const bool existed = found != nullptr;
  try {
    change(found ? *found : _meta_index->set(meta, key, Json()));
  } catch (...) {
    // A key made just for this call is taken out again, so the failed update leaves no trace and
    // needs no save. The index is dropped because it may still refer to the erased member.
    if (!existed) {
      meta.erase(key);
      _meta_index->drop();
      throw;
    }
    // The callback may have changed part of an existing value before it threw, and no copy was
    // kept to go back to. The value is saved as it now stands, so that file and memory agree.
    _mark_meta_key_dirty(key);
    try {
      _schedule_save();
    } catch (...) {
      // The store stays dirty and retries; the callback's error is the one to report.
    }
    throw;
  }
  _mark_meta_key_dirty(key);
  _schedule_save();
}

// Puts the item at the front of each list and cuts the list in the same pass, keeping the stored
// order. With limit 3, cutoff 100, an item at 150 and stored times 140, 90, 130, 120, the result
// is 150, 140, 130: 90 is too old, and 120 comes after the limit is reached.
void StateStore::prepend_to_lists(const std::vector<std::string>& keys, Json item, const ListCut& cut) {
  if (keys.empty()) return;
  if (!cut.time_of) throw std::invalid_argument("A list's cut needs the reading of an item's time.");
  _require_finite(item, "meta." + keys.front());
  for (const auto& key : keys) _before_meta_change(key);
  Json& meta = _meta_ref();
  // An entry that is not an object gets NaN, which compares false with the cutoff, so it is
  // dropped whatever the cutoff is.
  auto time_of = [&cut](const Json& x) {
    return x.is_object() ? cut.time_of(x) : std::numeric_limits<double>::quiet_NaN();
  };
  auto kept_at = [&cut](double time, std::size_t kept) { return kept < cut.limit && time >= cut.cutoff; };
  // The item's text, made once for every list that keeps it (split layout).
  std::shared_ptr<const std::string> item_text;
  std::optional<double> item_time;
  std::vector<double> read_times;
  std::vector<bool> keep_stored;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::string& key = keys[k];
    const bool last = k + 1 == keys.size();
    Json* found = _meta_index->find(meta, key);
    Json::array_t* items = found && found->is_array() ? &found->get_ref<Json::array_t&>() : nullptr;
    const std::size_t stored = items ? items->size() : 0;
    si::MetaText* text = nullptr;
    // Kept texts and times are used only if both match the list in length and the times came from
    // the same reader. Times from another reader would judge the items by the wrong value.
    if (_meta_texts && items) {
      auto t = _meta_texts->by_key.find(key);
      if (t != _meta_texts->by_key.end() && t->second.items && t->second.items->size() == stored &&
          t->second.times.size() == stored && t->second.time_of == cut.time_of)
        text = &t->second;
    }
    // The verdicts first: nothing changes when reading a time raises. The
    // stored items' times are the kept ones, or read now.
    if (!item_time) item_time = time_of(item);
    if (!text) {
      read_times.clear();
      read_times.reserve(stored);
      for (std::size_t i = 0; i < stored; ++i) read_times.push_back(time_of((*items)[i]));
    }
    const std::vector<double>& times = text ? text->times : read_times;
    std::size_t kept = 0;
    // The item is judged before the stored ones and takes the first place under the limit. A limit
    // of 0 keeps nothing, and the list ends up empty.
    const bool keep_item = kept_at(*item_time, kept);
    if (keep_item) ++kept;
    keep_stored.assign(stored, false);
    for (std::size_t i = 0; i < stored && kept < cut.limit; ++i)
      if (kept_at(times[i], kept)) {
        keep_stored[i] = true;
        ++kept;
      }
    if (_meta_texts && keep_item && !item_text)
      item_text = std::make_shared<const std::string>(si::state_json_text(item, 2));
    // A missing key or a value that is not an array becomes an empty list. stored is 0 in that
    // case, so the loops over the old items do nothing.
    if (!items) {
      items = &_meta_index->set(meta, key, Json::array()).get_ref<Json::array_t&>();
    }
    // Room is made while the list is still whole: if the allocation fails, no item has been moved
    // yet, and the insert below needs no new memory for the list.
    if (keep_item) items->reserve(items->size() + 1);
    // Closes the gaps in place. With the verdicts keep, drop, keep, the item at 2 moves to 1 and
    // everything from 2 on is erased. The test for out != i avoids moving an item onto itself.
    std::size_t out = 0;
    for (std::size_t i = 0; i < stored; ++i)
      if (keep_stored[i]) {
        if (out != i) (*items)[out] = std::move((*items)[i]);
        ++out;
      }
    items->erase(items->begin() + static_cast<std::ptrdiff_t>(out), items->end());
    // The item is copied into the earlier lists and moved into the last one. Its time and text
    // were read above, before the move could empty it.
    if (keep_item) items->insert(items->begin(), last ? std::move(item) : item);
    if (_split_layout) _dirty_sections.insert(_meta_group_marker(_meta_group_for_key(key)));
    if (!_meta_texts) continue;
    // The items' texts and times follow the same change; a list whose texts
    // were not known gets them now, once.
    if (text) {
      // The same verdicts are applied to the texts and the times, so that position i in all three
      // sequences keeps meaning the same item.
      auto& texts = *text->items;
      std::size_t at = 0;
      for (std::size_t i = 0; i < stored; ++i)
        if (keep_stored[i]) {
          texts[at] = std::move(texts[i]);
          text->times[at] = text->times[i];
          ++at;
        }
      texts.resize(at);
      text->times.resize(at);
      if (keep_item) {
        texts.insert(texts.begin(), item_text);
        text->times.insert(text->times.begin(), *item_time);
      }
    } else {
      si::MetaText fresh;
      fresh.version = ++_meta_texts->last_version;
      fresh.time_of = cut.time_of;
      fresh.items.emplace();
      fresh.items->reserve(items->size());
      fresh.times.reserve(items->size());
      if (keep_item) {
        fresh.items->push_back(item_text);
        fresh.times.push_back(*item_time);
      }
      // Two numberings meet here: read_times still has the old positions and is filtered by the
      // verdicts, while the list itself is already cut, so the texts are made from it directly,
      // starting at 1 if the new item sits at 0.
      for (std::size_t i = 0; i < stored; ++i)
        if (keep_stored[i]) fresh.times.push_back(read_times[i]);
      for (std::size_t i = keep_item ? 1 : 0; i < items->size(); ++i)
        fresh.items->push_back(std::make_shared<const std::string>(si::state_json_text((*items)[i], 2)));
      _meta_texts->by_key.insert_or_assign(key, std::move(fresh));
    }
  }
  _schedule_save();
}

// ---------------------------------------------------------------------------
// Document forms

Json StateStore::_empty_state() const {
  return Json::object({{"timestamps", Json::object()}, {"managed_positions", Json::object()}, {"meta", Json::object()}});
}

// Brings a loaded document to the present shape. An array is passed through unchanged, another
// non-object gives the empty state, and an object with a "timestamps" member is taken section by
// section; members not named here are not carried over.
Json StateStore::_normalize(Json raw) const {
  if (raw.is_array()) return raw;
  Json doc = StateStore::_empty_state();
  if (!raw.is_object()) return doc;
  if (raw.contains("timestamps")) {
    // An empty or null section counts as absent. An empty managed_positions therefore gives way to
    // a filled copied_positions.
    auto take = [&raw](const char* name) -> Json* {
      auto it = raw.find(name);
      return (it != raw.end() && platform::value::truthy(*it)) ? &*it : nullptr;
    };
    if (Json* ts = take("timestamps")) doc["timestamps"] = std::move(*ts);
    if (Json* mp = take("managed_positions"))
      doc["managed_positions"] = std::move(*mp);
    else if (Json* cp = take("copied_positions"))
      doc["managed_positions"] = std::move(*cp);
    if (Json* meta = take("meta"))
      doc["meta"] = _normalize_meta(*meta);
    else
      doc["meta"] = _normalize_meta(Json::object());
    // A top-level shadow_trades object moves into meta and replaces one already there, so this has
    // to come after meta was set.
    auto st = raw.find("shadow_trades");
    if (st != raw.end() && st->is_object()) doc["meta"]["shadow_trades"] = std::move(*st);
    return doc;
  }
  // The oldest form: a flat object of marks.
  Json& ts = doc["timestamps"];
  // Each member is a key with its time; {"a": "12.5"} becomes the mark a at 12.5. A value to_float
  // cannot read makes the whole conversion throw.
  for (auto it = raw.begin(); it != raw.end(); ++it) ts[it.key()] = si::to_float(it.value());
  return doc;
}

// Renames old runtime_config keys without overriding new ones: copy_max_usd_size 25 becomes
// copy_order_usd_size 25 if the latter is absent. The old keys are erased in either case, so a
// second run changes nothing.
Json StateStore::_normalize_meta(const Json& meta) {
  if (!meta.is_object()) return Json::object();
  Json copy = meta;
  auto rc = copy.find("runtime_config");
  if (rc != copy.end() && rc->is_object()) {
    Json& cfg = *rc;
    if (!cfg.contains("copy_order_usd_size")) {
      auto v = cfg.find("copy_max_usd_size");
      if (v != cfg.end() && !v->is_null()) {
        // The value is copied out first, because inserting the new key may move the members that v
        // refers to.
        Json value = *v;
        cfg["copy_order_usd_size"] = std::move(value);
      }
    }
    if (!cfg.contains("arb_order_usd_size")) {
      auto v = cfg.find("arb_budget_per_set");
      if (v != cfg.end() && !v->is_null()) {
        Json value = *v;
        cfg["arb_order_usd_size"] = std::move(value);
      }
    }
    for (const char* k : {"copy_trade_fraction", "copy_max_usd_size", "arb_budget_per_set", "combined_tracked"})
      cfg.erase(k);
  }
  return copy;
}

// ---------------------------------------------------------------------------
// Strategy stores

std::filesystem::path StrategyStateStore::path_for(const std::string& strategy_name) {
  return std::filesystem::path("data") / (strategy_name + "_state.json");
}

std::shared_ptr<StrategyStateStore> StrategyStateStore::open(const std::string& strategy_name) {
  // Keyed by the file's absolute path, like every other store, so that a
  // store opened by its file path and by its strategy name is one object.
  auto s = _construct(
      path_for(strategy_name),
      []() -> std::shared_ptr<StateStore> { return std::shared_ptr<StateStore>(new StrategyStateStore()); },
      [](const StateStore& st) { return dynamic_cast<const StrategyStateStore*>(&st) != nullptr; }, strategy_name);
  // The kind test passed to _construct makes this cast valid. If the file was first opened by path
  // as a plain store, _construct throws instead; opened by name first, a later open by path
  // returns this same object.
  return std::static_pointer_cast<StrategyStateStore>(s);
}

}  // namespace quillmoor::app

namespace quillmoor::app {

// ---------------------------------------------------------------------------
// Recording a change

namespace {

enum class Part { meta, section, document };

}  // namespace

// While a StateChange records, the stores call note() through the shared table before they change
// something. An entry holds the value found then and the value at stop(), and put_back() needs
// both to tell its own change from a later one.
struct StateChange::Impl {
  struct Entry {
    std::shared_ptr<StateStore> store;
    Part part;
    std::string name;
    // None: the meta key was absent.
    std::optional<Json> before;
    std::optional<Json> after;
  };
  std::vector<Entry> entries;
  std::vector<std::function<void()>> put_back_steps;
  bool recording = true;
  StateChange* owner = nullptr;

  // Takes a copy of the present value, with no value meaning absent. Timestamps come from the
  // table, because the section in the document is a placeholder.
  static std::optional<Json> value_of(const StateStore& store, Part part, const std::string& name) {
    switch (part) {
      case Part::meta: {
        std::optional<Json> out;
        const Json* meta = store._section_ptr("meta");
        // Absence is settled here, since view_meta would pass null for an absent key and it could
        // not be told from a stored null.
        if (!meta || !meta->is_object() || !meta->contains(name)) return out;
        store.view_meta(name, [&out](const Json& v) { out = v; });
        return out;
      }
      case Part::section:
        if (name == "timestamps") {
          if (store._timestamps) return store._timestamps->to_json();
          if (const Json* s = store._section_ptr("timestamps")) return *s;
          return std::nullopt;
        } else if (const Json* s = store._section_ptr(name.c_str())) {
          return *s;
        }
        return std::nullopt;
      case Part::document:
        return store._read();
    }
    return std::nullopt;
  }

  // The first note of a value wins, so before stays the state from the start of the recording. A
  // noted document covers later notes of the same store. The entry shares ownership of the store,
  // which keeps it alive until it can be put back.
  void note(StateStore& store, Part part, std::string_view name) {
    for (const auto& e : entries)
      if (e.store.get() == &store && (e.part == Part::document || (e.part == part && e.name == name))) return;
    Entry e{store.shared_from_this(), part, std::string(name), std::nullopt, std::nullopt};
    e.before = value_of(store, part, e.name);
    entries.push_back(std::move(e));
  }
};

void StateStore::_before_meta_change(std::string_view key) {
  if (auto* r = si::tables().recording) r->note(*this, Part::meta, key);
}

void StateStore::_before_section_change(std::string_view section) {
  if (auto* r = si::tables().recording) r->note(*this, section.empty() ? Part::document : Part::section, section);
}

// One recording can run at a time. If the slot is taken the constructor throws before writing to
// it, so the running one is not disturbed.
StateChange::StateChange() : impl_(std::make_unique<Impl>()) {
  auto& slot = si::tables().recording;
  if (slot) throw std::logic_error("A change is already being recorded.");
  impl_->owner = this;
  slot = impl_.get();
}

StateChange* StateChange::recording() {
  auto* r = si::tables().recording;
  return r ? r->owner : nullptr;
}

void StateChange::on_put_back(std::function<void()> step) { impl_->put_back_steps.push_back(std::move(step)); }

// Ending without put_back() keeps the changes; the slot is freed so that no store calls into a
// destroyed recorder.
StateChange::~StateChange() {
  if (si::tables().recording == impl_.get()) si::tables().recording = nullptr;
}

// Reads the after values at the moment recording ends. A second call returns at once, since
// reading them again would count later changes by others as its own.
void StateChange::stop() {
  if (!impl_->recording) return;
  impl_->recording = false;
  if (si::tables().recording == impl_.get()) si::tables().recording = nullptr;
  for (auto& e : impl_->entries) e.after = Impl::value_of(*e.store, e.part, e.name);
}

// Lists each store once, in the order of first change, which is also the order in which saved()
// picks the error to report.
std::vector<std::shared_ptr<StateStore>> StateChange::stores() const {
  std::vector<std::shared_ptr<StateStore>> out;
  for (const auto& e : impl_->entries)
    if (std::find(out.begin(), out.end(), e.store) == out.end()) out.push_back(e.store);
  return out;
}

platform::Task<void> StateChange::saved() const {
  // Every store joins its open write at once, before any wait, so that no
  // store's write starts late or is made a second time. Then every store's
  // write is waited for, also after one failed: the answer comes once each
  // has ended, with the first error in the stores' order.
  const auto touched = stores();
  std::vector<std::shared_ptr<detail::SaveGroup>> groups(touched.size());
  std::vector<std::exception_ptr> errors(touched.size());
  for (std::size_t i = 0; i < touched.size(); ++i) {
    try {
      groups[i] = touched[i]->_join_open_group();
    } catch (const std::exception&) {
      errors[i] = std::current_exception();
    }
  }
  for (std::size_t i = 0; i < touched.size(); ++i) {
    if (errors[i]) continue;
    try {
      auto writing = StateStore::_wait_for_group(touched[i], groups[i]);
      co_await std::move(writing);
    } catch (const std::exception& e) {
      // A cancellation ends the wait at once; it is not kept as the error of one store.
      if (platform::is_cancellation(e)) throw;
      errors[i] = std::current_exception();
    }
  }
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

void StateChange::put_back() {
  // Recording must end first: the after values are needed for the comparison below, and the
  // restoring calls would otherwise be noted as changes themselves.
  stop();
  // The last change first: a value touched twice ends as it was first found.
  for (auto it = impl_->entries.rbegin(); it != impl_->entries.rend(); ++it) {
    auto& e = *it;
    StateStore& store = *e.store;
    if (Impl::value_of(store, e.part, e.name) != e.after) continue;  // changed since by another
    switch (e.part) {
      case Part::meta:
        if (e.before) {
          store.set_meta(e.name, *e.before);
        } else {
          // The key did not exist before, so it is erased; set_meta with null would leave a member
          // behind.
          store._meta_ref().erase(e.name);
          store._meta_index->drop();
          store._mark_meta_key_dirty(e.name);
          store._schedule_save();
        }
        break;
      case Part::section:
        if (!e.before) break;
        if (e.name == "timestamps") {
          // The placeholder and the table are restored as a pair, as _timestamp_table requires
          // both.
          store._state["timestamps"] = Json::object();
          store._timestamps = std::make_unique<si::TimestampTable>(*e.before);
        } else {
          store._section_ref(e.name.c_str()) = *e.before;
          if (e.name == "managed_positions") store._managed_index->drop();
        }
        store._mark_section_dirty(e.name);
        store._schedule_save();
        break;
      case Part::document:
        if (e.before) store.replace_document(*e.before);
        break;
    }
  }
  // The registered steps run after the stored values were handled, the last registered first, so a
  // step can rely on what earlier ones set up.
  for (auto it = impl_->put_back_steps.rbegin(); it != impl_->put_back_steps.rend(); ++it) (*it)();
}

}  // namespace quillmoor::app
