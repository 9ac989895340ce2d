#pragma once
// Persistent state: JSON documents kept in memory, one store object per file,
// changed synchronously on the event loop and written in the background by one
// writer task per store. The global store ("state.json") lies on disk as six
// split files; every other store keeps its whole document in one file.
//
// Access rule: the store hands out copies. Nobody outside the store holds a
// reference into a document, so a change (which may move members of an
// ordered object) can never leave a caller with a dangling reference. To
// change a value, read a copy, change it and write it back through the store;
// a large meta value may instead be changed in place by update_meta, whose
// reference lives only for the callback.
//
// No number that is not finite is ever stored: every setter refuses a value
// holding one with NonFiniteValueError and changes nothing (update_meta,
// which changes in place, leaves that check to its caller); a stored file
// that holds one is read with null in its place and kept aside as corrupt;
// and a file is never written with one (null stands in its place).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::platform {
class AsyncMutex;
}

namespace quillmoor::app {

using Json = platform::value::Json;

// ---------------------------------------------------------------------------
// A state file that is there but cannot be read: no permission, an I/O
// error, not a regular file. Unlike a file whose text does not parse, such a
// file is never replaced: opening its store fails with this error, whose text
// names the file and the cause.
class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stored value that its reader cannot use (text where an amount belongs,
// an amount that is not finite): a fault of the stored state, never of the
// request that needed it. The web routes answer it with status 500 and a
// fixed text and log this text, which names the value and the cause.
class StoredValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A change that would store a number that is not finite (NaN, Infinity,
// -Infinity): refused before anything changes. The text names the place
// ("meta.paper_trading.balance"), never a value.
class NonFiniteValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file operation that failed: the text "[Errno <n>] <cause>: '<path>'" and
// the error number.
class FileOperationError : public std::runtime_error {
 public:
  FileOperationError(int error, const std::string& text) : std::runtime_error(text), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// ---------------------------------------------------------------------------
// File operations used by the loader, the atomic write and the other files
// the program writes (the settings file, the key file). The default works on
// the real file system; tests install a subclass to inject failures. (The
// pause between attempts is a blocking sleep on the clock in force.) The
// operations on paths raise FileOperationError.
class StateFileSystem {
 public:
  virtual ~StateFileSystem() = default;
  // Creates `path` new and exclusively with mode 0600; answers its descriptor.
  virtual int open_new(const std::filesystem::path& path);
  // Writes all of `data`, flushes it to stable storage and closes `fd`
  // (closed also when writing fails).
  virtual void write_and_close(int fd, std::string_view data);
  // Writes `parts` one after the other: all but the last straight to `fd`,
  // then the last through write_and_close, which flushes and closes (`fd` is
  // closed also when an earlier part fails).
  void write_parts_and_close(int fd, std::span<const std::string_view> parts);
  // Renames `from` over `to`, replacing `to` in one step.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Makes `to` a second name of the file `from` (a hard link); `to` must not exist.
  virtual void link(const std::filesystem::path& from, const std::filesystem::path& to);
  // Renames `from` to `to` in one step, unless `to` exists (EEXIST then).
  virtual void rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual void remove(const std::filesystem::path& path);
  // Makes a rename in `folder` durable; failures are ignored by the caller.
  virtual void sync_folder(const std::filesystem::path& folder);
  // Keeps the file `from` under the new name `to` as well: a hard link, else
  // (a file system without hard links) a whole copy placed as new_file
  // places a file, so that a copy that fails leaves nothing behind.
  virtual void keep_aside(const std::filesystem::path& from, const std::filesystem::path& to);
  // The whole content of the regular file `path`; raises StateFileError when
  // it cannot be read or is not a regular file (never blocks on a FIFO).
  virtual std::string read(const std::filesystem::path& path);

  // Gives the finished file `from` the name `to` unless `to` exists: a hard
  // link (then `from` is removed), else, where the file system has none, a
  // rename that never replaces. Answers false, leaving `from` in place, when
  // `to` exists.
  bool place_new(const std::filesystem::path& from, const std::filesystem::path& to);
  // Writes `bytes` whole into a new temporary file beside `target` (mode
  // 0600, then `mode`), flushed, then puts it in place in one step: over
  // `target` (replace), or only when `target` does not exist (answers false,
  // leaving everything as it was, when it does). A failure leaves `target`
  // as it was and no temporary file behind, and raises FileOperationError.
  bool new_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode, bool replace);
};

// The file operations in force; nullptr restores the default. The caller
// keeps `fs` alive while it is installed. A write holds the operations it
// uses until it ends (held_state_file_system), also when its waiter has
// abandoned it; installing others waits until no write holds the previous.
StateFileSystem& state_file_system();
std::shared_ptr<StateFileSystem> held_state_file_system();
void set_state_file_system(StateFileSystem* fs);

// A state file whose last write failed (the disk full, the folder read-only
// or gone, a permission): the file's absolute path, the last failure's text
// and when its writes began to fail (seconds since the epoch).
struct StateSaveFailure {
  std::string file;
  std::string error;
  double since = 0;
};

namespace detail {
struct StateWriter;
struct SaveGroup;
}  // namespace detail
class StateChange;
namespace state_internal {
struct WriteTarget;
class TimestampTable;
struct MetaTexts;
class MemberIndex;
struct MetaGroupSnapshot;
struct WriteSnapshot;
}  // namespace state_internal

// ---------------------------------------------------------------------------
class StateStore : public std::enable_shared_from_this<StateStore> {
 public:
  using Sections = std::set<std::string>;

  // The one store of the file `path` (relative paths are taken from the
  // working folder). A second call with a path of the same absolute form
  // answers the same object, already loaded; the path given then has no
  // effect. Throws when the folder cannot be created or a first write fails;
  // the next call for that path tries again.
  static std::shared_ptr<StateStore> open(const std::filesystem::path& path);
  // The same for a store whose file is declared under the name `store` in
  // the stores' declarations (sections.hpp); open(path) declares "state".
  static std::shared_ptr<StateStore> open(const std::filesystem::path& path, std::string_view store);

  // How deep a stored file may nest: a deeper one cannot be read and is set
  // aside at the next start.
  static constexpr int LOAD_MAX_DEPTH = platform::value::MAX_JSON_DEPTH;
  // The levels a store puts above a value it keeps under a meta key: the
  // file's object and its "meta" object (the file's alone in the split
  // layout). A meta value nested at most LOAD_MAX_DEPTH - META_VALUE_LEVELS
  // levels is always read back.
  static constexpr int META_VALUE_LEVELS = 2;
  // The most of a state file that is read: five times the largest file the
  // program writes under load (two million remembered signals, 100 MB). A
  // larger file is refused like one that cannot be read.
  static constexpr std::size_t FILE_MAX_BYTES = std::size_t{512} << 20;

  virtual ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The path as given to the first construction (not made absolute).
  const std::filesystem::path& path() const { return _path; }

  // ---- cooldown timestamps ----
  // Kept in insertion order with a hash index beside them: a lookup, a mark
  // and a prune cost the same at any number of keys, and the stored file
  // keeps the order and bytes of the section.
  bool was_recent(const std::string& key, double cooldown_seconds) const;
  void mark(const std::string& key);
  // The time the key was last marked; none when it has no mark.
  std::optional<double> marked_at(const std::string& key) const;
  // Puts the key's mark back to `earlier`, or removes it when that is none
  // (a signal that placed nothing may be sent again).
  void unmark(const std::string& key, std::optional<double> earlier);
  // Writes the timestamps now (the timestamps file of the split layout, else
  // the store's whole file) and ends once they are on disk; a failed write
  // raises. Changes made after the call are left to the background writer.
  platform::Task<void> save_timestamps();
  // The same for the meta key `key`: writes the file that holds it (its
  // group's file in the split layout, else the store's whole file) now and
  // ends once it is on disk; a failed write raises.
  platform::Task<void> save_meta_now(std::string key);
  // Both at once: the timestamps and the meta key `key` in one write.
  platform::Task<void> save_timestamps_and_meta(std::string key);
  // Ends once a write holding every change made to the store so far has
  // succeeded: the background writer's next write, which every change made
  // before it takes its snapshot shares (a hundred changes sent together
  // wait for one or two writes, not a hundred). A write that fails raises
  // StateFileError with its text; the store stays dirty and its writer tries
  // again. Reads never wait on it.
  platform::Task<void> write_pending();
  void prune_old_timestamps(double max_age_seconds = 604800);
  void clear_timestamps();

  // ---- meta key-value section ----
  // A copy of the value; null when the key is absent.
  Json get_meta(const std::string& key) const;
  // Raises NonFiniteValueError for a payload holding a number that is not finite.
  void set_meta(const std::string& key, Json payload);
  // Changes the value of `key` in place: `change` gets the stored value (a
  // null one when the key is absent, added as set_meta would add it), then
  // the key is marked dirty and a save requested exactly as set_meta does.
  // The reference is valid only during the call; `change` must not call the
  // store. When `change` raises, the error passes on: an absent key stays
  // absent, and a present value is kept as the callback left it (so a
  // callback that raises before changing anything leaves it as it was) and
  // is marked for saving, so that memory and disk never disagree. The
  // callback adds no number that is not finite (the store does not search
  // the whole value after each change).
  void update_meta(const std::string& key, const std::function<void(Json&)>& change);
  // Reads the value of `key` in place, without a copy: `read` gets the
  // stored value (null when the key is absent). The reference is valid only
  // during the call; `read` must not call the store.
  void view_meta(const std::string& key, const std::function<void(const Json&)>& read) const;
  // How prepend_to_lists cuts a list: it keeps, in order, the items that are
  // objects whose time (`time_of`) is at least `cutoff`, at most `limit` of
  // them, the new item first. One list is always cut with the same
  // `time_of`: the stored items' times are read once and kept beside them.
  struct ListCut {
    std::size_t limit = 0;
    double cutoff = 0;
    double (*time_of)(const Json& item) = nullptr;
  };
  // Puts `item` in front of the list under each of `keys` (a value that is
  // no list is replaced by a new one) and cuts each list by `cut`. Per key,
  // everything that can fail comes before the first change: when `time_of`
  // raises, that list stays as it was and the error passes on. An item
  // holding a number that is not finite is refused with NonFiniteValueError
  // before any change. The item's stored text is made once for all the
  // lists, and a save writes again only the items that came in since the
  // last.
  void prepend_to_lists(const std::vector<std::string>& keys, Json item, const ListCut& cut);

  // ---- managed positions ----
  void set_copied_position(const std::string& key, const Json& payload);
  void set_copied_position_with_pnl(const std::string& key, const Json& payload,
                                    std::optional<double> current_price);
  // `api_position`: the data service's position record in its JSON form,
  // read for percent_pnl, cash_pnl, current_value, cur_price and avg_price.
  void update_managed_position_from_api(const std::string& key, const Json& payload, const Json& api_position);
  void remove_copied_position(const std::string& key);
  // A copy of the stored record; empty when absent or not an object.
  std::optional<Json> get_copied_position(const std::string& key) const;
  // Whether get_copied_position would find a record, without copying it.
  bool has_copied_position(const std::string& key) const;
  // A copy of the section (an empty object when it is not an object).
  Json get_all_managed_positions() const;
  // Reads the section in place, without a copy (an empty object when it is
  // not an object). The reference is valid only during the call; `read`
  // must not call the store.
  void view_managed_positions(const std::function<void(const Json&)>& read) const;
  void clear_managed_positions();
  void set_all_managed_positions(const Json& payload);

  static std::optional<std::string> _normalize_managed_position_source(const Json& payload);
  static std::string _canonical_bot_position_source(const Json& payload);
  static Json _prepare_position_payload(const Json& payload);
  Json _preserve_existing_position_provenance(const std::string& key, Json position_data) const;

  // ---- wallet alpha and shadow trades ----
  void update_wallet_alpha(const std::string& wallet, long long points);
  void add_shadow_trade(const std::string& slug, const Json& payload);
  // Completes the stored records (and moves a former top-level object into
  // meta), then answers a copy of them.
  Json get_all_shadow_trades();
  void update_shadow_trade(const std::string& slug, const Json& updates);
  void remove_shadow_trade(const std::string& slug);
  void clear_all_shadow_trades();

  // ---- whole document ----
  // A copy of the whole document.
  Json _read() const;
  // Replaces the whole document (the trading history, whose document is a
  // list, is kept this way) and requests a save; in the split layout every
  // file is marked for writing.
  void replace_document(Json document);

  // ---- document forms ----
  virtual Json _empty_state() const;
  static Json _empty_meta() { return Json::object(); }
  virtual Json _normalize(Json raw) const;
  static Json _normalize_meta(const Json& meta);

  // ---- split layout ----
  static const std::vector<std::string>& _split_sections();
  static const std::vector<std::string>& _meta_group_files();
  static std::string _meta_group_for_key(std::string_view key);
  static std::string _meta_group_marker(std::string_view group);
  static Json _extract_meta_group_payload(const Json& meta, std::string_view group);
  static Json _default_section_state(std::string_view section) {
    (void)section;
    return Json::object();
  }
  static Json _load_json_file(const std::filesystem::path& path);

  bool _should_split_layout() const;
  std::vector<std::pair<std::string, std::filesystem::path>> _build_section_paths() const;
  std::vector<std::pair<std::string, std::filesystem::path>> _build_meta_group_paths() const;
  // Every file the store reads or writes: its own, the split files and the
  // legacy meta file.
  std::vector<std::filesystem::path> _own_files() const;
  void _mark_section_dirty(const std::string& section);
  // Every change of a meta value goes through this with the value's key: it
  // also forgets the value's stored text.
  void _mark_meta_key_dirty(std::string_view key);
  // Forgets the stored text of a meta value changed in place.
  void _forget_meta_text(std::string_view key);

  // ---- writing ----
  // Requests a save. With the event loop running in this thread it only
  // queues a request for the store's writer; otherwise it writes before
  // returning and a failed write raises (the store stays dirty).
  void _schedule_save();
  // Writes `state`: the whole file, or in the split layout the files named by
  // `dirty_sections` (all six when it is empty-optional). Blocking; raises the
  // last error after three failed attempts.
  void _write_sync(const Json& state, const std::optional<Sections>& dirty_sections = std::nullopt) const;
  void _write_single_json_file(const std::filesystem::path& path, const Json& payload, const std::string& label) const;
  // A synchronous save with retries of its own; never raises.
  void _save();

  // ---- writes that failed ----
  // After a write that fails, every open store's files are written again,
  // whole, once writes succeed (a failure may mean that the folder went,
  // with the other files in it); so do the stores whose folder a write finds
  // made anew. Until then a store does not hold its last state on disk.
  //
  // The files of the open stores that do not hold their store's last state,
  // the longest first: each file whose last write failed (its error), and
  // each file of a store still to be written again after a failure (the
  // error "waits to be written again after the failed write of <file>:
  // <error>"); empty once every store's files hold its last state. The
  // writer tries a failed write again about every second. On the event
  // loop's thread.
  static std::vector<StateSaveFailure> save_failures();
  // "State cannot be saved: <file>: <error>" for the first of save_failures;
  // none while every store's files hold its last state. What is refused
  // while a write fails (a new buy, a change of the runtime configuration)
  // is refused with this text. Asked before every buy: it reads a count the
  // writers keep, and lists the failures only when the count is not zero.
  static std::optional<std::string> save_refusal();
  // For the status: {"ok": no write fails, "failures": [{"file", "error",
  // "since"}, ...]}.
  static Json save_status();

  // Stops this store's writer (waiting at most 5 s) and writes what is
  // pending or dirty. A failed final write raises.
  platform::Task<void> close();
  // Closes every store concurrently, at most 5 s in all; failures and the
  // time-out are logged as warnings, never raised. Empties the instance cache.
  static platform::Task<void> close_all();
  // close_all for the stop path, callable from any thread and more than once:
  // from another thread it runs close_all on the event loop and waits at most
  // `bound`; on the loop's own thread (where it cannot wait for the loop) it
  // writes every pending or dirty store at once. Answers whether it finished.
  static bool close_all_blocking(std::chrono::milliseconds bound = std::chrono::milliseconds(6000));

  // The per-path lock, shared by every store object whose `path` is equal.
  std::shared_ptr<platform::AsyncMutex> _get_lock() const;

  // ---- read-only views for diagnostics and tests ----
  bool split_layout() const { return _split_layout; }
  const std::vector<std::pair<std::string, std::filesystem::path>>& section_paths() const { return _section_paths; }
  const std::vector<std::pair<std::string, std::filesystem::path>>& meta_group_paths() const {
    return _meta_group_paths;
  }
  const Sections& dirty_sections() const { return _dirty_sections; }
  bool save_pending() const { return _save_pending; }
  // How many meta values have their stored text kept for the next save.
  std::size_t meta_texts_kept() const;
  bool writer_running() const;

 protected:
  StateStore() = default;

  using Factory = std::shared_ptr<StateStore> (*)();
  using KindTest = bool (*)(const StateStore&);
  // The construction shared by every store class: the instance cache keyed by
  // the absolute form of `path`, then the initialiser.
  // `store` names the store's declaration (sections.hpp): what a read of its
  // file sets aside.
  static std::shared_ptr<StateStore> _construct(const std::filesystem::path& path, Factory make, KindTest is_kind,
                                                std::string_view store);

  // Whether construction runs the clean-up of the global state.
  virtual bool _runs_global_migration() const { return true; }
  // Whether a stored file may hold a list as its document (the trading
  // history). A store that holds objects only loads a list as the empty
  // document and keeps the file aside as corrupt.
  virtual bool _holds_list_document() const { return true; }

  // An error about the document, naming the store's file.
  std::runtime_error _document_error(std::string_view what) const;

  Json _load_initial_state();
  Json _load_split_initial_state();
  // The timestamps file read straight into a table, without the whole
  // document built first (a large file would be held twice); entries whose
  // value is no number are dropped as the document load drops them. None
  // when the file holds no JSON object.
  std::unique_ptr<state_internal::TimestampTable> _load_timestamps_file(const std::filesystem::path& file);
  // Write the stub over the legacy file after keeping it whole beside it;
  // answer the kept copy's path (none when no copy was made).
  std::optional<std::filesystem::path> _clear_legacy_state_file();
  std::optional<std::filesystem::path> _clear_legacy_meta_file();
  std::optional<std::filesystem::path> _clear_legacy_file(const std::filesystem::path& file, const char* label,
                                                         const char* failure);
  void _migrate_global_state();
  // Takes a document read from the store's files through the store's
  // declaration: what does not fit is set aside in place, each with a
  // warning naming file, section and record; each file that held such a
  // thing is kept beside it before its next write, and is written again
  // once the store is open.
  void _set_aside_undeclared(Json& document);
  // The same warning and note for one thing set aside from `file`.
  void _note_set_aside(const std::filesystem::path& file, const std::string& what, std::string dirty);

  // A member of the document (which must be an object; raises otherwise).
  Json& _section_ref(const char* name);
  // A member of the document, null when it is absent or the document is no object.
  const Json* _section_ptr(const char* name) const;

  // Raises NonFiniteValueError, naming `where` and the place inside `value`,
  // when `value` holds a number that is not finite.
  static void _require_finite(const Json& value, std::string_view where);

  // The document itself; only the store's own operations and subclasses use it.
  // While `_timestamps` holds the timestamps, the document's "timestamps"
  // member is an empty object that keeps the section's place.
  Json _state;

 private:
  friend struct detail::StateWriter;
  friend class StateChange;
  void _initialize(const std::filesystem::path& path);
  // Moves an object "timestamps" section of `_state` into `_timestamps`,
  // leaving an empty object in its place.
  void _adopt_timestamps();
  // A timestamps table read by the load, taken by _adopt_timestamps.
  std::unique_ptr<state_internal::TimestampTable> _loaded_timestamps;
  state_internal::TimestampTable& _timestamp_table() const;
  // Writes the live document (its timestamps from the index) in the
  // calling thread.
  void _write_live(const std::optional<Sections>& dirty_sections, std::uint64_t gen) const;
  // The parts of the live document that a write of `dirty_sections` reads:
  // the whole document in the single-file layout, only the dirty sections
  // and meta groups in the split layout (the timestamps stay in the index).
  Json _write_snapshot(const std::optional<Sections>& dirty_sections) const;
  Json& _meta_ref();
  const Json* _copied_position_ptr(const std::string& key) const;
  // The meta groups among `dirty_sections` as a write takes them: the stored
  // texts of unchanged values shared, the changed values copied.
  std::vector<state_internal::MetaGroupSnapshot> _meta_group_snapshots(const Sections& dirty_sections);
  // The snapshot a write of `dirty` (every file when none) takes, now.
  state_internal::WriteSnapshot _take_write_snapshot(const std::optional<Sections>& dirty);
  // Keeps the texts a write made for values that have not changed since.
  void _keep_made_texts(const std::vector<state_internal::MetaGroupSnapshot>& groups);
  void _store_position(const std::string& key, Json record);
  std::optional<Sections> _final_write_set() const;
  bool _has_unsaved() const;
  void _final_save();
  static void _flush_all_sync();
  static platform::Task<void> _writer_loop(std::shared_ptr<StateStore> self, std::shared_ptr<detail::StateWriter> me);
  platform::Task<void> _write_pass();
  // Writes the files of `sections` (a single file whole) now and ends once
  // they are on disk; a failed write raises. save_timestamps, save_meta_now.
  platform::Task<void> _write_now(Sections sections);

  std::filesystem::path _path;
  // The name of the store's declaration.
  std::string _declared;
  // What the load set aside is to be written (split layout: the files' marks).
  bool _load_set_aside = false;
  Sections _set_aside_dirty;
  // The timestamps section; null when the document has no object there.
  std::unique_ptr<state_internal::TimestampTable> _timestamps;
  // The members of the managed positions and of meta by key.
  std::unique_ptr<state_internal::MemberIndex> _managed_index;
  std::unique_ptr<state_internal::MemberIndex> _meta_index;
  // The stored texts of meta values (split layout).
  std::unique_ptr<state_internal::MetaTexts> _meta_texts;
  bool _split_layout = false;
  std::vector<std::pair<std::string, std::filesystem::path>> _section_paths;
  std::vector<std::pair<std::string, std::filesystem::path>> _meta_group_paths;
  // The file paths again, shared read-only with writes in the worker pool.
  std::shared_ptr<const state_internal::WriteTarget> _target;
  Sections _dirty_sections;
  std::shared_ptr<platform::AsyncMutex> _lock;
  // ---- whether the files hold the store's last state ----
  // Follows a write of this store that ended, on the loop's thread: `ok`
  // when it succeeded, `gen` its snapshot's generation, `whole` when it
  // wrote every file of the store. A write that fails where the store's
  // files held their state before has every store written again; a write
  // that succeeds starts the rewrites that wait for one. `follow` false: the
  // store's own state only (the final save of a close).
  void _after_write(bool ok, std::uint64_t gen, bool whole, bool follow = true);
  // The files a save of the store writes: the split files, or its one file.
  std::vector<std::filesystem::path> _saved_files() const;
  // Marks every file of the store for the next write (split layout).
  void _mark_all_dirty();
  // Keeps the count of stores that do not hold their last state.
  void _count_unsaved();
  // Every open store is to be written again, whole, after the failure
  // (`error`, since `since`) of `file`; `now`: at once, else once a write
  // succeeds.
  static void _rewrite_every_store(const std::string& file, const std::string& error, double since, bool now);
  static void _start_waiting_rewrites();
  void _start_rewrite();
  // A file of this store's last write failed.
  bool _failing = false;
  // To be written again whole since the snapshot generation
  // `_rewrite_gen` (a whole write of a later snapshot ends it), after the
  // failure of `_rewrite_cause`; `_rewrite_started` once its files are
  // marked for writing.
  bool _rewrite_pending = false;
  bool _rewrite_started = false;
  std::uint64_t _rewrite_gen = 0;
  std::string _rewrite_cause;
  double _rewrite_since = 0;
  // Counted among the stores that do not hold their last state.
  bool _counted_unsaved = false;
  // The writer task together with its queue; null when none was started or
  // the store was closed.
  std::shared_ptr<detail::StateWriter> _writer_task;
  // The changes no write has taken yet, with whoever waits for their write
  // (write_pending); a write takes the group with its snapshot and answers
  // its waiters when it ends.
  std::shared_ptr<detail::SaveGroup> _open_group;
  std::shared_ptr<detail::SaveGroup> _take_open_group();
  // The two steps of write_pending: joining the open group (a save requested
  // for it, which raises as _schedule_save does), and waiting for it, the
  // store held by `keep` meanwhile.
  std::shared_ptr<detail::SaveGroup> _join_open_group();
  static platform::Task<void> _wait_for_group(std::shared_ptr<StateStore> keep,
                                              std::shared_ptr<detail::SaveGroup> group);
  // Answers the waiters of `group` (a failed write: `error`).
  static void _finish_group(const std::shared_ptr<detail::SaveGroup>& group, std::optional<std::string> error);
  // Every change goes through these before it touches a part of the
  // document, so that a change being recorded (StateChange) can be put back:
  // a meta value, a section ("timestamps", "managed_positions"), or the
  // whole document (empty name).
  void _before_meta_change(std::string_view key);
  void _before_section_change(std::string_view section);
  bool _save_pending = false;
  bool _initialized = false;
  // A write failed and nothing newer has been written since: the writer
  // retries after about 1 s and close writes in any case.
  bool _retry_needed = false;
  // What the writer is writing right now (split: the sections; single file:
  // a count), so that a final save after a cancelled writer covers it.
  std::multiset<std::string> _inflight_sections;
  int _inflight_whole = 0;
  // The generation of the last final save that succeeded. It wrote all that
  // was in flight then: a write pass with an older snapshot that failed or
  // was abandoned afterwards leaves nothing to write again.
  std::uint64_t _final_save_gen = 0;
};

// What one change does to the open stores, recorded while it is made so that
// it can be waited for and put back. While a StateChange records (one at a
// time, on the event loop's thread), the first change of each meta value,
// section or whole document of any store keeps the value it had before.
// The change must be made without waiting: whatever runs while it records is
// taken for part of it.
class StateChange {
 public:
  StateChange();
  ~StateChange();
  StateChange(const StateChange&) = delete;
  StateChange& operator=(const StateChange&) = delete;

  // Ends the recording and keeps the values the change left.
  void stop();
  // The stores the change touched, in the order it touched them.
  std::vector<std::shared_ptr<StateStore>> stores() const;
  // Ends once each touched store's write holding the change has succeeded;
  // raises the first failure (StateFileError).
  platform::Task<void> saved() const;
  // Puts back every value the change touched, unless something else has
  // changed it since (that value then stands), then runs the change's
  // put-back steps, the last added first. The put-back is a change of its
  // own, written as any other.
  void put_back();
  // The change being recorded; null when none is.
  static StateChange* recording();
  // A step the put-back runs once the stores hold their values again: what
  // the change emptied in memory, taken again from the stores.
  void on_put_back(std::function<void()> step);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One strategy's state in data/<strategy name>_state.json (single file; the
// clean-up of the global state does not run for it). One store per file.
class StrategyStateStore : public StateStore {
 public:
  static std::shared_ptr<StrategyStateStore> open(const std::string& strategy_name);
  static std::filesystem::path path_for(const std::string& strategy_name);
  void cleanup_test_entries() {}

 protected:
  bool _runs_global_migration() const override { return false; }
  bool _holds_list_document() const override { return false; }
};

// Where the model health is kept: runtime_path of this.
inline constexpr const char* AI_MODEL_HEALTH_FILE = "data/ai_model_health.json";

// The rolling windows of model-vote outcomes per model:
// {"window_size": n, "updated_at": t, "models": {name: {"samples": [...], "updated_at": t}}}.
class AIModelHealthStore : public StateStore {
 public:
  static std::shared_ptr<AIModelHealthStore> open(
      const std::filesystem::path& path = std::filesystem::path(AI_MODEL_HEALTH_FILE));

  Json _empty_state() const override;
  Json _normalize(Json raw) const override;

  // Copies of the models object and of one model's samples (an empty array
  // when the model has no entry; no entry is created).
  Json get_models() const;
  Json get_samples(const std::string& model) const;
  // Appends `sample` (ignored unless it is an object) and keeps the newest
  // window-size samples of the model.
  void append_sample(const std::string& model, const Json& sample);

  // The window a `window_size` value stands for: at least 10, 100 when it is
  // missing, false-like or cannot be read as a whole number.
  static long long _window_from(const Json& value);

 protected:
  bool _holds_list_document() const override { return false; }
};

}  // namespace quillmoor::app
