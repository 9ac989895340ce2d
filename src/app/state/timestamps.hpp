#pragma once
// The cooldown timestamps of a store, kept in insertion order with a hash
// index beside them, so that a lookup costs the same at any size. Not for
// other modules.
//
// Entries live in chunks of at most CHUNK entries. A writer's snapshot shares
// the chunks (copying only their pointers); a change to a chunk that a live
// snapshot took copies that one chunk first. Each chunk keeps the text of its
// members once written, so a save at a million keys writes again only the
// chunks that changed. Beside each chunk the table keeps the earliest of its
// times, so that a prune reads and changes only the chunks that lose
// entries: the index numbers entries by chunk (counted from the first chunk
// ever made, not from the first one left) and by place in the chunk (counted
// from its first entry ever), so that entries a prune keeps keep their
// numbers.
//
// The loop changes the table; writers read snapshots in other threads. What
// passes between them does so through a mutex or stays unchanged once
// shared: a snapshot leaves the table's ledger under the ledger's mutex, and
// the loop asks that ledger before it changes a chunk in place; a kept text
// is changed only under its own mutex, and a string once handed to a writer
// is never changed again (a later change is made in a new string).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/text_parts.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::state_internal {

using Json = platform::value::Json;

class TimestampTable {
 public:
  static constexpr std::size_t CHUNK = 1024;

  // An entry's key lies in its chunk's `keys` text, at `key_at`.
  struct Entry {
    std::uint32_t key_at;
    std::uint32_t key_size;
    Json value;
    std::uint64_t hash;
  };

  struct Chunk {
    Chunk() = default;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // The keys of the entries one after the other (one allocation per
    // chunk, not one per key).
    std::string keys;
    std::vector<Entry> entries;
    // Each entry's time as a number, side by side so that a prune reads
    // only them (NOT_A_TIME for a value that is no number).
    std::vector<double> times;
    // The members' text as the stored file has them at nesting level 0 (each
    // "\n    \"key\": value", joined by ","), made on first need. A text
    // made before entries were appended or changed is taken up to the first
    // of them and extended: in place when no writer was handed it, else in a
    // new string. Any thread; the string answered never changes.
    std::shared_ptr<const std::string> text() const;
    // The entry at `at` changed: the kept text stands for the entries before
    // it only. On the loop, on a chunk that no live snapshot holds.
    void text_changed_from(std::size_t at);
    // The place of entries[0] in the chunk's numbering: entries removed from
    // the front leave the others' places as they were.
    std::uint32_t first = 0;

    std::string_view key(const Entry& e) const { return std::string_view(keys).substr(e.key_at, e.key_size); }
    // No entry can be appended: the numbering's places are used up.
    bool full() const { return first + entries.size() >= CHUNK; }
    // Appends an entry (its key copied into `keys`) and its time. The kept
    // text stays, to be extended.
    void append(std::string_view key, Json value, std::uint64_t hash, double time);
    // Removes the first `n` entries in place; the others keep their places.
    // Only on a chunk that no live snapshot holds.
    void drop_front(std::size_t n);
    // A copy to change, room made for a full chunk. It shares the kept text
    // with this chunk: the copy only appends (a change gives it a text of its
    // own), so this chunk's entries stay the first of the copy's, and a text
    // made for this one (by a write that holds it) serves the copy too.
    std::shared_ptr<Chunk> copy() const;
    // A new chunk of the entries for which `keep(i)` is true, in order, its
    // places numbered from `from` on; values moved out of this one when `take`.
    std::shared_ptr<Chunk> kept(const std::function<bool(std::size_t)>& keep, std::size_t from, bool take);

   private:
    friend class TimestampTable;
    // A text shared by a chunk and the copies made of it. Chunks that share
    // one agree on the entries it covers. Every field is read and changed
    // under `mu`.
    struct KeptText {
      std::mutex mu;
      // The text of the first starts.size() entries is the first `length`
      // bytes of `text`; `starts` says where the text of each begins (its
      // "," included).
      std::shared_ptr<std::string> text;
      std::vector<std::uint32_t> starts;
      std::size_t length = 0;
      // `text` was handed to a writer, which reads it without the mutex: it
      // is never changed again; `cut_lent`: it was cut since, so it is
      // longer than `length`.
      bool lent = false;
      bool cut_lent = false;
      // Until its first use: the text of the first `from_parent` entries is
      // the same as in `parent` (the text of the chunk before a change).
      std::shared_ptr<KeptText> parent;
      std::size_t from_parent = 0;
    };
    static void take_from_parent(KeptText& k);
    std::shared_ptr<KeptText> kept_ = std::make_shared<KeptText>();
    // No other chunk shares kept_ (false in a copy): it may be cut in place.
    // The loop's alone, as is the number below.
    bool own_text_ = true;
    // The number of the first snapshot that may hold this chunk: every
    // snapshot the table takes while the chunk is in it (0: any).
    std::uint64_t held_from_ = 0;
  };

  // The snapshots a table has handed out that are still alive, numbered in
  // the order they were taken. Shared by the table and its snapshots: a
  // snapshot leaves it when it is let go, in whatever thread, under the mutex
  // that the loop takes to ask whether a chunk is still held, so that what
  // the writer read comes before what the loop then changes.
  class SnapshotLedger {
   public:
    void open(std::uint64_t number);
    void close(std::uint64_t number);
    // Whether a snapshot numbered `first` or later is alive.
    bool any_alive_from(std::uint64_t first) const;

   private:
    mutable std::mutex mu_;
    std::vector<std::uint64_t> alive_;
  };

  // What a writer holds: the chunks as they were, shared and never changed
  // while it is alive. Moved, never copied; let go in any thread.
  class Snapshot {
   public:
    Snapshot() = default;
    Snapshot(Snapshot&& other) noexcept;
    Snapshot& operator=(Snapshot&& other) noexcept;
    ~Snapshot();

    const std::vector<std::shared_ptr<const Chunk>>& chunks() const { return chunks_; }
    std::size_t size() const { return size_; }
    // The section as a JSON object, in order.
    Json to_json() const;
    // The section's stored text at nesting level 0 (as its own file), in
    // parts: the chunks' texts and what stands between them.
    TextParts parts() const;
    std::string text() const { return parts().joined(); }

   private:
    friend class TimestampTable;
    void release();
    std::vector<std::shared_ptr<const Chunk>> chunks_;
    std::size_t size_ = 0;
    std::shared_ptr<SnapshotLedger> ledger_;
    std::uint64_t number_ = 0;
  };

  TimestampTable() = default;
  // Two tables never share chunks: a table changes in place what no
  // snapshot of its own holds.
  TimestampTable(const TimestampTable&) = delete;
  TimestampTable& operator=(const TimestampTable&) = delete;
  // The entries of `object` (a JSON object), in its order.
  explicit TimestampTable(Json object);

  // A stored value as a time: a number, or a boolean as 0 or 1; anything
  // else raises std::invalid_argument.
  static double time_of(const Json& value);

  std::size_t size() const { return size_; }
  // The value under `key`; null when absent. Valid until the next change.
  const Json* find(std::string_view key) const;
  // Sets `key` to `value`: in place when present (its position kept), else
  // appended.
  void set(const std::string& key, Json value);
  // Removes `key`, keeping the others' order; answers whether it was there.
  // Rare (a mark taken back): the index is rebuilt.
  bool erase(std::string_view key);
  // Keeps, in order, the entries for which `keep(time)` is true; answers the
  // number removed. A value that is no number raises as time_of does, and
  // nothing is changed then. `keep` must keep every time later than one it
  // keeps: when it keeps the oldest time and no time is NaN or missing,
  // nothing is read at all, and otherwise only the chunks whose earliest
  // time goes or that hold a NaN or missing time are read and changed.
  std::size_t retain(const std::function<bool(double)>& keep);

  Snapshot snapshot() const;
  Json to_json() const { return snapshot().to_json(); }

 private:
  // Chunk numbers the index can hold: a slot is a chunk number times CHUNK
  // plus a place, and a cell holds the slot + 1 in 32 bits.
  static constexpr std::size_t CHUNK_NUMBERS = 0xFFFF'FFFFull / CHUNK;

  static std::uint64_t hash_of(std::string_view key);
  static double stored_time(const Json& value);
  // The slot of `key` in the index's numbering; none when absent.
  std::optional<std::uint32_t> slot_of(std::string_view key) const;
  // The slot of the entry at `at` of chunks_[c], and back.
  std::uint32_t slot(std::size_t c, std::size_t at) const;
  std::pair<std::size_t, std::size_t> place(std::uint32_t slot) const;
  // Whether a live snapshot holds `chunk` (one of this table's).
  bool held(Chunk& chunk) const;
  // `chunk`, new in the table: only snapshots taken from now on hold it.
  std::shared_ptr<Chunk> placed(std::shared_ptr<Chunk> chunk) const;
  Chunk& writable_chunk(std::size_t i);
  // How many entries ahead a run over the index asks for a cell.
  static constexpr std::size_t PREFETCH = 16;
  void prefetch_cell(std::uint64_t hash) const;
  void index_insert(std::uint64_t hash, std::uint32_t slot);
  // The cell of `slot` (whose key has `hash`) given another slot, or taken
  // out; and where that cell lies.
  void index_move(std::uint64_t hash, std::uint32_t from, std::uint32_t to);
  void index_erase(std::uint64_t hash, std::uint32_t slot);
  std::size_t index_cell(std::uint64_t hash, std::uint32_t slot) const;
  // The index made again from the chunks, the numbering from 0 again.
  void rebuild_index();
  // Removes `removed` entries (those `keep` does not keep) from chunks_[c];
  // the index follows unless `index_too` is false. The summary is the
  // caller's to set.
  void remove_from_chunk(std::size_t c, std::size_t removed, bool front_only,
                         const std::function<bool(double)>& keep, bool index_too);

  void count_time(double t);
  void uncount_time(double t);

  // What a prune reads of a chunk without reading the chunk itself: the
  // earliest of its times that are numbers (infinity when none), exact
  // whatever changed; how many of its times are NaN or no number; its size.
  struct Summary {
    double earliest = std::numeric_limits<double>::infinity();
    std::uint32_t irregular = 0;
    std::uint32_t size = 0;
    void add(double time);
  };
  static Summary summary_of(const Chunk& chunk);
  // Sets the time of the entry at `at` of chunks_[c] (and its summary).
  void set_time(std::size_t c, std::size_t at, double time);

  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::shared_ptr<SnapshotLedger> ledger_ = std::make_shared<SnapshotLedger>();
  // The snapshots taken so far (the number of the last one).
  mutable std::uint64_t taken_ = 0;
  // The summary of each chunk, place for place (read in one run of memory).
  std::vector<Summary> summaries_;
  // The number of chunks_[0] in the index's numbering.
  std::size_t base_ = 0;
  std::size_t size_ = 0;
  // At most the oldest time held (exact after a retain that read the
  // times), and how many values are NaN or no number.
  double oldest_ = std::numeric_limits<double>::infinity();
  std::size_t irregular_ = 0;
  // Open addressing with linear probes from the high 32 bits of the hash
  // (so that a cell tells where its probe began): each cell is 0 (empty) or
  // those bits over (slot + 1), the slot being the chunk's number * CHUNK +
  // the entry's place in the chunk.
  std::vector<std::uint64_t> index_;
};

}  // namespace quillmoor::app::state_internal
