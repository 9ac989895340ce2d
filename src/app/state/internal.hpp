#pragma once
// Pieces shared by the state store's source files; not for other modules.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/state/state.hpp"
#include "app/state/timestamps.hpp"
#include "platform/log/log.hpp"

namespace quillmoor::app::state_internal {

// The process-wide tables shared by every store class. Touched on the event
// loop's thread only (and by start-up code before the loop runs).
struct Tables {
  // Absolute path -> store, in the order the stores were entered.
  std::vector<std::pair<std::string, std::shared_ptr<StateStore>>> cache;
  // Store path as kept by the store -> its lock; entries are never removed.
  std::map<std::string, std::shared_ptr<platform::AsyncMutex>> locks;
  // Every initialised store, without keeping it alive.
  std::vector<std::weak_ptr<StateStore>> instances;
  // How many stores do not hold their last state on disk (a file's last
  // write failed, or a rewrite after a failure is still to come). A store
  // may leave the count when it is destroyed, in any thread.
  std::atomic<int> unsaved{0};
  // Stores wait for a write that succeeds to start their rewrites.
  bool rewrites_waiting = false;
  // A rewrite is being started: the writes it makes without a loop do not
  // start more.
  bool starting_rewrites = false;
  // The change being recorded, if any (StateChange).
  StateChange::Impl* recording = nullptr;
};
Tables& tables();

platform::Logger& log();

// A JSON value as a floating-point number: numbers, booleans and numeric text
// convert; anything else raises std::invalid_argument.
double to_float(const Json& v);
// A tag field's normal form: its text, without surrounding white space, in
// lower case.
std::string tag_text(const Json& v);

// The absolute form of a path without touching the disk: relative paths are
// joined to the working folder, "." components and repeated separators go,
// ".." components stay.
std::string absolute_key(const std::filesystem::path& p);

// The stored JSON text form (indent 4, ASCII escapes, a number that is not
// finite as null, no final line break) and the reader of stored files. At
// `level`, the text as it stands at that nesting level of a larger one (four
// spaces more after each line break per level).
std::string state_json_text(const Json& value, int level = 0);
Json state_json_parse(std::string_view text);

// A number for each snapshot, increasing in the order they are taken. A file
// never receives an older snapshot after a newer one.
std::uint64_t next_generation();

// Raise StateFileError for `path`: the error number `err`, or a file that is
// not a regular file.
[[noreturn]] void throw_unreadable(const std::filesystem::path& path, int err);
[[noreturn]] void throw_not_regular(const std::filesystem::path& path);

// Whether a state file is there: false when nothing is at `path`, true for a
// regular file; anything else (not a regular file, a folder that cannot be
// searched) raises StateFileError.
bool state_file_exists(const std::filesystem::path& path);

// Records that `file` was read but cannot be used as it is (its text does not
// parse, it holds no JSON object, an entry was dropped), `why` saying so: the
// next write over it first keeps the old bytes beside it as
// "<name>.corrupt-<UTC time>", and does not replace it when that fails.
void note_unusable(const std::filesystem::path& file, std::string why);
// Records that `file` was read and parsed: it is no longer kept aside.
void note_readable(const std::filesystem::path& file);
bool noted_unusable(const std::filesystem::path& file);
// Reports that `replaced` numbers of `file` that are not finite were read as
// null (nothing when none): a warning, and the file kept aside as unusable.
void note_non_finite_read(const std::filesystem::path& file, std::size_t replaced);

// The last write of `file` failed: its error text and when the writes of the
// file began to fail; none when its last write succeeded (or none was made).
// A write dropped because a newer snapshot had landed ends no failure, nor
// does a write of an older snapshot than the newest that failed.
std::optional<std::pair<std::string, double>> write_failure(const std::filesystem::path& file);
// Whether a write found its folder made anew since the last call.
bool take_folder_came_back();

// A free name for a copy of `file` kept beside it:
// "<name>.<kind>-<UTC time>", a number added when that name is taken.
std::filesystem::path aside_name(const std::filesystem::path& file, std::string_view kind);

// Keeps the whole file `file` beside it as "<name>.<kind>-<UTC time>" (a
// number added when that name is taken) and answers that path; raises when
// it cannot.
std::filesystem::path keep_aside_copy(const std::filesystem::path& file, std::string_view kind);

// Removes, beside each of `files`, what the atomic write leaves behind when
// the process dies mid-write: "<file name>.<16 hex digits>.tmp", nothing else.
void remove_stale_temp_files(const std::vector<std::filesystem::path>& files);

// The atomic write of `value` to `target`: a new temporary file (mode 0600) in
// the same folder, flushed to disk, then renamed over the target. Three
// attempts 0.5 s apart; a failure to create the temporary file raises at
// once. After the third failure `log_failure(attempts, error text)` is called
// and the error raised; either failure is noted for write_failure until a
// write of the target succeeds. The target is never truncated, deleted or left
// missing. A write whose generation is older than the last one that reached
// the target is dropped.
void atomic_write(const std::filesystem::path& target, const Json& value, std::uint64_t gen,
                  const std::function<void(int, const std::string&)>& log_failure);
// The same with the stored text made by `text` (called once, in the first
// attempt; its error counts as that attempt's).
void atomic_write_text(const std::filesystem::path& target, const std::function<std::string()>& text,
                       std::uint64_t gen, const std::function<void(int, const std::string&)>& log_failure);
// The same with the text in parts, written one after the other.
void atomic_write_parts(const std::filesystem::path& target, const std::function<TextParts()>& parts,
                        std::uint64_t gen, const std::function<void(int, const std::string&)>& log_failure);

// Where a store's document goes: fixed when the store is initialised and
// shared, read-only, with the writes running in the worker pool.
struct WriteTarget {
  std::filesystem::path path;
  bool split = false;
  std::vector<std::pair<std::string, std::filesystem::path>> section_paths;
  std::vector<std::pair<std::string, std::filesystem::path>> meta_group_paths;
};

// ---------------------------------------------------------------------------
// The positions of an ordered JSON object's members by key, kept beside the
// object, so that a lookup by key costs the same at any number of members
// (the object itself is a list). Built on first need; a member added at the
// end through set keeps it. Any other change of the object's keys must drop
// it (it is built again on the next lookup); a found position is checked
// against the member's key, and a size that no longer matches rebuilds it.
class MemberIndex {
 public:
  const Json* find(const Json& object, std::string_view key);
  Json* find(Json& object, std::string_view key) {
    return const_cast<Json*>(find(static_cast<const Json&>(object), key));
  }
  // Sets `key` of `object` to `value`: in place when present, else appended.
  Json& set(Json& object, const std::string& key, Json value);
  void drop() {
    positions_.clear();
    built_ = false;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void build(const Json& object);
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> positions_;
  bool built_ = false;
};

// ---------------------------------------------------------------------------
// The stored text of meta values, kept between saves so that a save of a
// meta group joins the texts of the values that did not change and makes
// only the others'. (The split layout only.)

// What the store knows of one meta value's text.
struct MetaText {
  // Changes with each change of the value, so that a text made by a write
  // from an older copy is not taken for the current value's.
  std::uint64_t version = 0;
  // The value's text at nesting level 1, once a write has made it.
  std::shared_ptr<const std::string> whole;
  // For a list kept by prepend_to_lists: each item's text at nesting level 2,
  // in the list's order (whole is then unused).
  std::optional<std::vector<std::shared_ptr<const std::string>>> items;
  // Beside `items`: each item's time for the list's cut (NaN for an item
  // that is no object), and the reading of the time they were taken with.
  std::vector<double> times;
  double (*time_of)(const Json&) = nullptr;
};

// The texts known per meta key; a key is forgotten when its value changes.
struct MetaTexts {
  std::unordered_map<std::string, MetaText> by_key;
  std::uint64_t last_version = 0;
};

// One meta group as a write takes it, in the meta section's order: each
// member's text or its items' texts, or else a copy of its value, whose text
// the write makes and hands back in `made`.
struct MetaGroupSnapshot {
  struct Member {
    std::string key;
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> whole;
    std::optional<std::vector<std::shared_ptr<const std::string>>> items;
    std::optional<Json> value;
  };
  std::string group;
  std::vector<Member> members;
  // Filled by parts(): for each member given as a value, its index and the
  // text made. Read by the store only after the write has ended.
  mutable std::vector<std::pair<std::size_t, std::shared_ptr<const std::string>>> made;
  // The group file's stored text, as state_json_text of the group's object,
  // in parts (the kept texts are not copied).
  TextParts parts() const;
  std::string text() const { return parts().joined(); }
};

// What one write of a store takes on the loop: the meta groups as their
// members' texts (split layout, where texts are kept), a deep copy of the
// rest it writes, and the timestamps' chunks, shared.
struct WriteSnapshot {
  std::shared_ptr<std::vector<MetaGroupSnapshot>> meta_groups;
  std::shared_ptr<const Json> state;
  std::shared_ptr<const TimestampTable::Snapshot> timestamps;
};
using MetaGroupSnapshots = std::vector<MetaGroupSnapshot>;

// A whole save of `state`: the store's one file, or in the split layout the
// files that `dirty_sections` names (all of them when it is empty-optional).
// When `timestamps` is given, it stands for the document's "timestamps"
// member.
// When `meta_groups` is given, a meta group found in it is written from it
// (the others from the document's meta section).
void write_document(const WriteTarget& target, const Json& state,
                    const std::optional<std::set<std::string>>& dirty_sections, std::uint64_t gen,
                    const TimestampTable::Snapshot* timestamps = nullptr,
                    const MetaGroupSnapshots* meta_groups = nullptr);
void write_split(const WriteTarget& target, const Json& state,
                 const std::optional<std::set<std::string>>& dirty_sections, std::uint64_t gen,
                 const TimestampTable::Snapshot* timestamps = nullptr,
                 const MetaGroupSnapshots* meta_groups = nullptr);
void write_single_json_file(const std::filesystem::path& path, const Json& payload, const std::string& label,
                            std::uint64_t gen);
// As write_single_json_file, the file's text made in parts by `make_parts`.
void write_single_file_parts(const std::filesystem::path& path, const std::function<TextParts()>& make_parts,
                             const std::string& label, std::uint64_t gen);

}  // namespace quillmoor::app::state_internal
