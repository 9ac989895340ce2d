// The cooldown timestamps: an insertion-ordered table with a hash index.
#include "app/state/timestamps.hpp"

#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include "platform/error.hpp"

namespace quillmoor::app::state_internal {

namespace {

const platform::value::DumpOptions& stored_form() {
  static const platform::value::DumpOptions o = platform::value::DumpOptions::indented(4);
  return o;
}

// Marks a value that is no number among the times (a NaN no arithmetic makes).
constexpr std::uint64_t NOT_A_TIME_BITS = 0x7ff4'0000'7157'0001ull;

bool not_a_time(double t) { return std::bit_cast<std::uint64_t>(t) == NOT_A_TIME_BITS; }

constexpr std::uint64_t cell_of(std::uint64_t hash, std::uint32_t slot) {
  return (hash & 0xFFFF'FFFF'0000'0000ull) | (static_cast<std::uint64_t>(slot) + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Chunks and snapshots

namespace {

// One entry's text as dump_json writes its key and value in the stored form.
void append_entry_text(std::string& out, std::string_view key, const Json& value) {
  out += "\n    ";
  platform::value::append_json_string(out, key, stored_form());
  out += ": ";
  if (value.is_number_float() && std::isfinite(value.get<double>()))
    platform::value::append_number(out, value.get<double>());
  else
    platform::value::append_json(out, value, stored_form());
}

}  // namespace

void TimestampTable::Chunk::take_from_parent(KeptText& k) {
  // Locks go from a text to its parent, never back: no cycle. The parent is
  // let go after its lock.
  const std::shared_ptr<KeptText> parent = std::move(k.parent);
  std::lock_guard lk(parent->mu);
  if (parent->parent) take_from_parent(*parent);
  const std::size_t m = std::min(k.from_parent, parent->starts.size());
  k.from_parent = 0;
  if (m == 0) return;
  const std::size_t end = m < parent->starts.size() ? parent->starts[m] : parent->length;
  k.text = std::make_shared<std::string>();
  k.text->reserve(parent->text->capacity());
  k.text->append(*parent->text, 0, end);
  k.starts.assign(parent->starts.begin(), parent->starts.begin() + static_cast<std::ptrdiff_t>(m));
  k.length = end;
  k.lent = k.cut_lent = false;
}

std::shared_ptr<const std::string> TimestampTable::Chunk::text() const {
  KeptText& k = *kept_;
  std::lock_guard lk(k.mu);
  if (k.parent) take_from_parent(k);
  const std::size_t n = entries.size();
  const std::size_t have = k.starts.size();
  if (k.text && have > n) {
    // A later copy of this chunk has taken the text further: this chunk's
    // is the start of it.
    return std::make_shared<const std::string>(*k.text, 0, k.starts[n]);
  }
  if (!k.text) {
    k.text = std::make_shared<std::string>();
  } else if (have == n && !k.cut_lent) {
    k.lent = true;
    return k.text;
  } else if (k.lent) {
    // A writer may still read it: extend a new string, with room for the
    // chunk's other entries at the length of those so far.
    auto fresh = std::make_shared<std::string>();
    const std::size_t per_entry = k.length / std::max<std::size_t>(have, 1) + 1;
    fresh->reserve(k.length + (CHUNK - std::min(CHUNK, have)) * per_entry);
    fresh->append(*k.text, 0, k.length);
    k.text = std::move(fresh);
    k.lent = k.cut_lent = false;
  } else {
    k.text->resize(k.length);
  }
  std::string& out = *k.text;
  k.starts.reserve(n);
  for (std::size_t i = have; i < n; ++i) {
    k.starts.push_back(static_cast<std::uint32_t>(out.size()));
    if (i != 0) out += ',';
    append_entry_text(out, key(entries[i]), entries[i].value);
  }
  k.length = out.size();
  // A full chunk takes no more entries: its text keeps no spare room.
  if (n == CHUNK && out.capacity() > out.size() + out.size() / 16) out.shrink_to_fit();
  k.lent = true;
  return k.text;
}

void TimestampTable::Chunk::append(std::string_view key, Json value, std::uint64_t hash, double time) {
  const auto at = static_cast<std::uint32_t>(keys.size());
  keys.append(key);
  entries.push_back(Entry{at, static_cast<std::uint32_t>(key.size()), std::move(value), hash});
  times.push_back(time);
}

void TimestampTable::Chunk::drop_front(std::size_t n) {
  // The keys' text keeps the removed keys until the chunk goes: the others'
  // key_at stay valid.
  text_changed_from(0);
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
  times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
  first += static_cast<std::uint32_t>(n);
}

std::shared_ptr<TimestampTable::Chunk> TimestampTable::Chunk::kept(const std::function<bool(std::size_t)>& keep,
                                                                   std::size_t from, bool take) {
  auto fresh = std::make_shared<Chunk>();
  fresh->first = static_cast<std::uint32_t>(from);
  std::size_t n = 0, key_bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (keep(i)) {
      ++n;
      key_bytes += entries[i].key_size;
    }
  fresh->keys.reserve(key_bytes);
  fresh->entries.reserve(n);
  fresh->times.reserve(n);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!keep(i)) continue;
    Entry& e = entries[i];
    fresh->append(key(e), take ? std::move(e.value) : e.value, e.hash, times[i]);
  }
  return fresh;
}

void TimestampTable::Chunk::text_changed_from(std::size_t at) {
  std::shared_ptr<KeptText> fresh;
  {
    KeptText& k = *kept_;
    std::lock_guard lk(k.mu);
    if (own_text_) {
      // No other chunk reads this text: it is cut here (its string only while
      // no writer was handed it), or its parent taken only up to here.
      if (k.parent) {
        k.from_parent = std::min(k.from_parent, at);
      } else if (at < k.starts.size()) {
        k.length = k.starts[at];
        k.starts.resize(at);
        if (k.lent)
          k.cut_lent = true;
        else
          k.text->resize(k.length);
      }
      return;
    }
    // Shared with the chunk a snapshot took: this chunk's text starts from
    // the shared one's first entries, taken when it is first needed
    // (perhaps in a writing thread, by when that snapshot's write has made
    // them).
    fresh = std::make_shared<KeptText>();
    if (at > 0) {
      fresh->parent = kept_;
      fresh->from_parent = at;
    }
  }
  kept_ = std::move(fresh);
  own_text_ = true;
}

std::shared_ptr<TimestampTable::Chunk> TimestampTable::Chunk::copy() const {
  auto c = std::make_shared<Chunk>();
  c->keys.reserve(std::max(keys.capacity(), keys.size()));
  c->keys = keys;
  c->entries.reserve(CHUNK);
  c->entries = entries;
  c->times.reserve(CHUNK);
  c->times = times;
  c->first = first;
  c->kept_ = kept_;
  c->own_text_ = false;
  return c;
}

// ---------------------------------------------------------------------------
// Snapshots and the ledger of those alive

void TimestampTable::SnapshotLedger::open(std::uint64_t number) {
  std::lock_guard lk(mu_);
  alive_.push_back(number);
}

void TimestampTable::SnapshotLedger::close(std::uint64_t number) {
  std::lock_guard lk(mu_);
  std::erase(alive_, number);
}

bool TimestampTable::SnapshotLedger::any_alive_from(std::uint64_t first) const {
  std::lock_guard lk(mu_);
  return std::any_of(alive_.begin(), alive_.end(), [first](std::uint64_t n) { return n >= first; });
}

TimestampTable::Snapshot::Snapshot(Snapshot&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      size_(std::exchange(other.size_, 0)),
      ledger_(std::move(other.ledger_)),
      number_(std::exchange(other.number_, 0)) {}

TimestampTable::Snapshot& TimestampTable::Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    release();
    chunks_ = std::move(other.chunks_);
    size_ = std::exchange(other.size_, 0);
    ledger_ = std::move(other.ledger_);
    number_ = std::exchange(other.number_, 0);
  }
  return *this;
}

TimestampTable::Snapshot::~Snapshot() { release(); }

void TimestampTable::Snapshot::release() {
  // Everything this snapshot's reader read of the chunks comes before this:
  // the loop asks the ledger before it changes one in place.
  if (ledger_) ledger_->close(number_);
  ledger_.reset();
  chunks_.clear();
  size_ = 0;
}

Json TimestampTable::Snapshot::to_json() const {
  Json out = Json::object();
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
  members.reserve(size_);
  for (const auto& c : chunks_)
    for (const auto& e : c->entries) members.emplace_back(std::string(c->key(e)), e.value);
  return out;
}

TextParts TimestampTable::Snapshot::parts() const {
  TextParts out;
  if (size_ == 0) {
    out.add("{}");
    return out;
  }
  out.views.reserve(chunks_.size() * 2 + 1);
  out.held.reserve(chunks_.size());
  out.add("{");
  bool first = true;
  for (const auto& c : chunks_) {
    if (c->entries.empty()) continue;
    if (!first) out.add(",");
    first = false;
    out.add(c->text());
  }
  out.add("\n}");
  return out;
}

// ---------------------------------------------------------------------------
// The table

double TimestampTable::time_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (auto d = platform::value::as_double(v)) return *d;
  throw platform::ValueError("timestamp is not a number: " + platform::value::literal(v));
}

double TimestampTable::stored_time(const Json& v) {
  if (v.is_boolean() || platform::value::is_number_value(v)) return time_of(v);
  return std::bit_cast<double>(NOT_A_TIME_BITS);
}

TimestampTable::TimestampTable(Json object) {
  if (!object.is_object()) throw std::invalid_argument("timestamps must be a JSON object");
  const auto& members =
      static_cast<const std::vector<std::pair<const std::string, Json>>&>(object.get_ref<const Json::object_t&>());
  size_ = members.size();
  for (std::size_t done = 0; done < size_; done += CHUNK) {
    auto chunk = std::make_shared<Chunk>();
    const std::size_t n = std::min(CHUNK, size_ - done);
    std::size_t key_bytes = 0;
    for (std::size_t i = 0; i < n; ++i) key_bytes += members[done + i].first.size();
    chunk->keys.reserve(key_bytes);
    chunk->entries.reserve(n);
    chunk->times.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& [key, value] = members[done + i];
      const double time = stored_time(value);
      chunk->append(key, value, hash_of(key), time);
      count_time(time);
    }
    summaries_.push_back(summary_of(*chunk));
    chunks_.push_back(placed(std::move(chunk)));
  }
  rebuild_index();
}

void TimestampTable::count_time(double t) {
  if (std::isnan(t))
    ++irregular_;
  else
    oldest_ = std::min(oldest_, t);
}

void TimestampTable::uncount_time(double t) {
  if (std::isnan(t)) --irregular_;
}

void TimestampTable::Summary::add(double time) {
  ++size;
  if (std::isnan(time))
    ++irregular;
  else
    earliest = std::min(earliest, time);
}

TimestampTable::Summary TimestampTable::summary_of(const Chunk& chunk) {
  Summary s;
  for (const double t : chunk.times) s.add(t);
  return s;
}

void TimestampTable::set_time(std::size_t c, std::size_t at, double time) {
  double& stored = chunks_[c]->times[at];
  const double was = stored;
  stored = time;
  Summary& s = summaries_[c];
  if (std::isnan(was)) --s.irregular;
  if (std::isnan(time)) ++s.irregular;
  if (!std::isnan(time) && time <= s.earliest)
    s.earliest = time;
  else if (was == s.earliest)
    s = summary_of(*chunks_[c]);  // the earliest time may have been this one alone
}

std::uint64_t TimestampTable::hash_of(std::string_view key) {
  // Spread the standard hash so that its high and low bits both vary.
  std::uint64_t h = std::hash<std::string_view>{}(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

std::uint32_t TimestampTable::slot(std::size_t c, std::size_t at) const {
  return static_cast<std::uint32_t>((base_ + c) * CHUNK + chunks_[c]->first + at);
}

std::pair<std::size_t, std::size_t> TimestampTable::place(std::uint32_t slot) const {
  const std::size_t c = slot / CHUNK - base_;
  return {c, slot % CHUNK - chunks_[c]->first};
}

std::optional<std::uint32_t> TimestampTable::slot_of(std::string_view key) const {
  if (index_.empty()) return std::nullopt;
  const std::uint64_t h = hash_of(key);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
    const std::uint64_t cell = index_[i];
    if (cell == 0) return std::nullopt;
    if ((cell >> 32) != (h >> 32)) continue;
    const std::uint32_t slot = static_cast<std::uint32_t>(cell & 0xFFFF'FFFFull) - 1;
    const auto [c, at] = place(slot);
    const Chunk& chunk = *chunks_[c];
    if (chunk.key(chunk.entries[at]) == key) return slot;
  }
}

const Json* TimestampTable::find(std::string_view key) const {
  const std::optional<std::uint32_t> slot = slot_of(key);
  if (!slot) return nullptr;
  const auto [c, at] = place(*slot);
  return &chunks_[c]->entries[at].value;
}

bool TimestampTable::erase(std::string_view key) {
  const std::optional<std::uint32_t> slot = slot_of(key);
  if (!slot) return false;
  const auto [c, at] = place(*slot);
  // The chunk is rebuilt without the entry (its keys' text with it).
  Chunk& old = *chunks_[c];
  uncount_time(old.times[at]);
  auto fresh = old.kept([at = at](std::size_t i) { return i != at; }, old.first, false);
  if (fresh->entries.empty()) {
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    summaries_.erase(summaries_.begin() + static_cast<std::ptrdiff_t>(c));
  } else {
    summaries_[c] = summary_of(*fresh);
    chunks_[c] = placed(std::move(fresh));
  }
  --size_;
  rebuild_index();
  return true;
}

bool TimestampTable::held(Chunk& chunk) const {
  if (chunk.held_from_ > taken_) return false;
  if (ledger_->any_alive_from(chunk.held_from_)) return true;
  // None of the snapshots that took it is alive, and none comes back.
  chunk.held_from_ = taken_ + 1;
  return false;
}

std::shared_ptr<TimestampTable::Chunk> TimestampTable::placed(std::shared_ptr<Chunk> chunk) const {
  chunk->held_from_ = taken_ + 1;
  return chunk;
}

TimestampTable::Chunk& TimestampTable::writable_chunk(std::size_t i) {
  auto& c = chunks_[i];
  // A chunk held by a snapshot is copied before it changes; one held by
  // the table alone is changed in place.
  if (held(*c)) c = placed(c->copy());
  return *c;
}

void TimestampTable::set(const std::string& key, Json value) {
  if (const std::optional<std::uint32_t> slot = slot_of(key)) {
    const auto [c, at] = place(*slot);
    Chunk& chunk = writable_chunk(c);
    chunk.text_changed_from(at);
    const double time = stored_time(value);
    uncount_time(chunk.times[at]);
    count_time(time);
    set_time(c, at, time);
    chunk.entries[at].value = std::move(value);
    return;
  }
  const std::uint64_t h = hash_of(key);
  if (chunks_.empty() || chunks_.back()->full()) {
    chunks_.push_back(placed(std::make_shared<Chunk>()));
    chunks_.back()->entries.reserve(CHUNK);
    chunks_.back()->times.reserve(CHUNK);
    summaries_.emplace_back();
  }
  // At most half full, so that probes stay short; a new index also numbers
  // the chunks from 0 again when their numbers run out.
  if ((size_ + 1) * 2 > index_.size() || base_ + chunks_.size() > CHUNK_NUMBERS) rebuild_index();
  const std::size_t c = chunks_.size() - 1;
  Chunk& chunk = writable_chunk(c);
  const double time = stored_time(value);
  chunk.append(key, std::move(value), h, time);
  summaries_[c].add(time);
  count_time(time);
  ++size_;
  index_insert(h, slot(c, chunk.entries.size() - 1));
}

std::size_t TimestampTable::retain(const std::function<bool(double)>& keep) {
  // Every time is at least the oldest one: when that one stays, all do.
  if (irregular_ == 0 && (size_ == 0 || keep(oldest_))) return 0;
  // The same holds in each chunk: only a chunk whose earliest time goes, or
  // that holds a NaN or missing time, is read. First the count (where a value
  // that is no number raises), changing nothing; then, only when something
  // goes, the change of the chunks that lose entries.
  struct Loses {
    std::size_t chunk, removed;
    bool front_only;  // the removed entries come before every kept one
    Summary kept;
  };
  std::vector<Loses> losing;
  std::size_t removed = 0, nan_removed = 0;
  double oldest_kept = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    const Summary& summary = summaries_[c];
    if (summary.irregular == 0 && keep(summary.earliest)) {
      oldest_kept = std::min(oldest_kept, summary.earliest);
      continue;
    }
    const Chunk& chunk = *chunks_[c];
    const auto& times = chunk.times;
    Loses l{c, 0, true, {}};
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (not_a_time(times[i])) time_of(chunk.entries[i].value);
      if (!keep(times[i])) {
        ++l.removed;
        l.front_only = l.front_only && l.kept.size == 0;
        if (std::isnan(times[i])) ++nan_removed;
      } else {
        l.kept.add(times[i]);
      }
    }
    oldest_kept = std::min(oldest_kept, l.kept.earliest);
    if (l.removed == 0) continue;
    removed += l.removed;
    losing.push_back(l);
  }
  oldest_ = oldest_kept;
  if (removed == 0) return 0;
  irregular_ -= nan_removed;
  size_ -= removed;
  // When most entries go, making the index again costs less than taking
  // each one out.
  const bool new_index = removed > size_;
  for (const Loses& l : losing) {
    remove_from_chunk(l.chunk, l.removed, l.front_only, keep, !new_index);
    summaries_[l.chunk] = l.kept;
  }
  // Empty chunks go: those in front by moving the numbering's start; the
  // others (a chunk emptied behind one that keeps entries) stay, keeping the
  // numbers of the chunks after them, until they are half of all chunks.
  std::size_t leading = 0;
  while (leading < summaries_.size() && summaries_[leading].size == 0) ++leading;
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(leading));
  summaries_.erase(summaries_.begin(), summaries_.begin() + static_cast<std::ptrdiff_t>(leading));
  base_ += leading;
  const auto empty = static_cast<std::size_t>(
      std::count_if(summaries_.begin(), summaries_.end(), [](const Summary& s) { return s.size == 0; }));
  if (new_index || empty * 2 > chunks_.size() || (size_ + 1) * 8 < index_.size()) {
    std::size_t to = 0;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      if (summaries_[c].size == 0) continue;
      chunks_[to] = std::move(chunks_[c]);
      summaries_[to++] = summaries_[c];
    }
    chunks_.resize(to);
    summaries_.resize(to);
    rebuild_index();
  }
  return removed;
}

void TimestampTable::remove_from_chunk(std::size_t c, std::size_t removed, bool front_only,
                                       const std::function<bool(double)>& keep, bool index_too) {
  std::shared_ptr<Chunk>& ptr = chunks_[c];
  Chunk& old = *ptr;
  const std::size_t n = old.entries.size();
  if (index_too)
    for (std::size_t i = 0; i < n; ++i) {
      if (!(front_only ? i < removed : !keep(old.times[i]))) continue;
      prefetch_cell(old.entries[std::min(i + PREFETCH, n - 1)].hash);
      index_erase(old.entries[i].hash, slot(c, i));
    }
  if (removed == n) {
    ptr = placed(std::make_shared<Chunk>());
    return;
  }
  const bool sole = !held(old);
  if (front_only) {
    // The kept entries keep their places, and so their cells.
    if (sole)
      old.drop_front(removed);
    else
      ptr = placed(old.kept([removed](std::size_t i) { return i >= removed; }, old.first + removed, false));
    return;
  }
  // Entries kept behind removed ones move up: their cells follow.
  std::shared_ptr<Chunk> fresh =
      placed(old.kept([&](std::size_t i) { return keep(old.times[i]); }, old.first, sole));
  const std::uint32_t from = slot(c, 0);
  std::shared_ptr<Chunk> held = std::exchange(ptr, std::move(fresh));
  if (!index_too) return;
  for (std::size_t i = 0, to = 0; i < n; ++i) {
    if (!keep(held->times[i])) continue;
    if (to != i) index_move(held->entries[i].hash, static_cast<std::uint32_t>(from + i),
                            static_cast<std::uint32_t>(from + to));
    ++to;
  }
}

TimestampTable::Snapshot TimestampTable::snapshot() const {
  Snapshot s;
  s.ledger_ = ledger_;
  s.number_ = ++taken_;
  ledger_->open(s.number_);
  s.chunks_.assign(chunks_.begin(), chunks_.end());
  s.size_ = size_;
  return s;
}

// ---------------------------------------------------------------------------
// The index

void TimestampTable::prefetch_cell(std::uint64_t hash) const {
  // The cells of a large index lie far apart in memory: a run of inserts or
  // removals asks for the cell of a later one while it works on this one.
  __builtin_prefetch(&index_[(hash >> 32) & (index_.size() - 1)], 1);
}

void TimestampTable::index_insert(std::uint64_t hash, std::uint32_t slot) {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = (hash >> 32) & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = cell_of(hash, slot);
}

std::size_t TimestampTable::index_cell(std::uint64_t hash, std::uint32_t slot) const {
  const std::size_t mask = index_.size() - 1;
  const std::uint64_t cell = cell_of(hash, slot);
  std::size_t i = (hash >> 32) & mask;
  while (index_[i] != cell) i = (i + 1) & mask;
  return i;
}

void TimestampTable::index_move(std::uint64_t hash, std::uint32_t from, std::uint32_t to) {
  index_[index_cell(hash, from)] = cell_of(hash, to);
}

void TimestampTable::index_erase(std::uint64_t hash, std::uint32_t slot) {
  // The cells after the freed one, up to an empty one, move back into it when
  // their probe began at or before it (so that no probe meets a gap).
  const std::size_t mask = index_.size() - 1;
  std::size_t gap = index_cell(hash, slot);
  for (std::size_t j = (gap + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = (index_[j] >> 32) & mask;
    // Whether `home` lies cyclically in (gap, j]: then the cell stays.
    const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (stays) continue;
    index_[gap] = index_[j];
    gap = j;
  }
  index_[gap] = 0;
}

void TimestampTable::rebuild_index() {
  const std::size_t cells = std::bit_ceil(std::max<std::size_t>(16, (size_ + 1) * 2));
  index_.assign(cells, 0);
  index_.shrink_to_fit();
  base_ = 0;
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    const auto& entries = chunks_[c]->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      prefetch_cell(entries[std::min(i + PREFETCH, entries.size() - 1)].hash);
      index_insert(entries[i].hash, slot(c, i));
    }
  }
}

}  // namespace quillmoor::app::state_internal
