// The cooldown timestamps: an insertion-ordered table with a hash index.
#include "app/state/timestamps.hpp"

#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <stdexcept>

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
  // Locks go from a text to its parent, never back: no cycle.
  const std::shared_ptr<KeptText> parent = std::move(k.parent);
  std::lock_guard lk(parent->mu);
  if (parent->parent) take_from_parent(*parent);
  const std::size_t m = std::min(k.from_parent, parent->starts.size());
  k.from_parent = 0;
  if (m == 0) return;
  const std::size_t end = m < parent->starts.size() ? parent->starts[m] : parent->text->size();
  k.text = std::make_shared<std::string>();
  k.text->reserve(parent->text->capacity());
  k.text->append(*parent->text, 0, end);
  k.starts.assign(parent->starts.begin(), parent->starts.begin() + static_cast<std::ptrdiff_t>(m));
}

std::shared_ptr<const std::string> TimestampTable::Chunk::text() const {
  KeptText& k = *kept_;
  std::lock_guard lk(k.mu);
  if (k.parent) take_from_parent(k);
  const std::size_t n = entries.size();
  const std::size_t have = k.starts.size();
  if (k.text && have == n) return k.text;
  if (k.text && have > n) {
    // A later copy of this chunk has taken the text further: this chunk's
    // is the start of it.
    return std::make_shared<const std::string>(*k.text, 0, k.starts[n]);
  }
  if (!k.text) {
    k.text = std::make_shared<std::string>();
  } else if (k.text.use_count() > 1) {
    // A write holds it: extend a copy, with room for the chunk's other
    // entries at the length of those so far.
    auto copy = std::make_shared<std::string>();
    const std::size_t per_entry = k.text->size() / std::max<std::size_t>(have, 1) + 1;
    copy->reserve(k.text->size() + (CHUNK - std::min(CHUNK, have)) * per_entry);
    copy->append(*k.text);
    k.text = std::move(copy);
  } else {
    // Held here alone: the last holder's reads end before its release.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  std::string& out = *k.text;
  k.starts.reserve(n);
  for (std::size_t i = have; i < n; ++i) {
    k.starts.push_back(static_cast<std::uint32_t>(out.size()));
    if (i != 0) out += ',';
    append_entry_text(out, key(entries[i]), entries[i].value);
  }
  // A full chunk takes no more entries: its text keeps no spare room.
  if (n == CHUNK && out.capacity() > out.size() + out.size() / 16) out.shrink_to_fit();
  return k.text;
}

void TimestampTable::Chunk::append(std::string_view key, Json value, std::uint64_t hash, double time) {
  const auto at = static_cast<std::uint32_t>(keys.size());
  keys.append(key);
  entries.push_back(Entry{at, static_cast<std::uint32_t>(key.size()), std::move(value), hash});
  times.push_back(time);
}

void TimestampTable::Chunk::text_changed_from(std::size_t at) {
  if (kept_.use_count() == 1) {
    // No other chunk shares the text, and no write reads this chunk: it is
    // cut here, or its parent taken only up to here.
    KeptText& k = *kept_;
    std::lock_guard lk(k.mu);
    if (k.parent) {
      k.from_parent = std::min(k.from_parent, at);
      return;
    }
    if (k.starts.size() <= at) return;
    if (k.text.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      k.text->resize(k.starts[at]);
      k.starts.resize(at);
      return;
    }
  }
  // Shared: this chunk's text starts from the shared one's first entries,
  // taken when it is first needed (in the writing thread).
  auto fresh = std::make_shared<KeptText>();
  fresh->parent = std::move(kept_);
  fresh->from_parent = at;
  kept_ = std::move(fresh);
}

std::shared_ptr<TimestampTable::Chunk> TimestampTable::Chunk::copy() const {
  auto c = std::make_shared<Chunk>();
  c->keys.reserve(std::max(keys.capacity(), keys.size()));
  c->keys = keys;
  c->entries.reserve(CHUNK);
  c->entries = entries;
  c->times.reserve(CHUNK);
  c->times = times;
  c->kept_ = kept_;
  return c;
}

Json TimestampTable::Snapshot::to_json() const {
  Json out = Json::object();
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
  members.reserve(size);
  for (const auto& c : chunks)
    for (const auto& e : c->entries) members.emplace_back(std::string(c->key(e)), e.value);
  return out;
}

TextParts TimestampTable::Snapshot::parts() const {
  TextParts out;
  if (size == 0) {
    out.add("{}");
    return out;
  }
  out.views.reserve(chunks.size() * 2 + 1);
  out.held.reserve(chunks.size());
  out.add("{");
  bool first = true;
  for (const auto& c : chunks) {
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
  throw std::invalid_argument("timestamp is not a number: " + platform::value::literal(v));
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
    chunks_.push_back(std::move(chunk));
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

std::uint64_t TimestampTable::hash_of(std::string_view key) {
  // Spread the standard hash so that its high and low bits both vary.
  std::uint64_t h = std::hash<std::string_view>{}(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

std::optional<std::uint32_t> TimestampTable::slot_of(std::string_view key) const {
  if (index_.empty()) return std::nullopt;
  const std::uint64_t h = hash_of(key);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint64_t cell = index_[i];
    if (cell == 0) return std::nullopt;
    if ((cell >> 32) != (h >> 32)) continue;
    const std::uint32_t slot = static_cast<std::uint32_t>(cell & 0xFFFF'FFFFull) - 1;
    const Chunk& chunk = *chunks_[slot / CHUNK];
    if (chunk.key(chunk.entries[slot % CHUNK]) == key) return slot;
  }
}

const Json* TimestampTable::find(std::string_view key) const {
  const std::optional<std::uint32_t> slot = slot_of(key);
  if (!slot) return nullptr;
  return &chunks_[*slot / CHUNK]->entries[*slot % CHUNK].value;
}

bool TimestampTable::erase(std::string_view key) {
  const std::optional<std::uint32_t> slot = slot_of(key);
  if (!slot) return false;
  const std::size_t c = *slot / CHUNK, at = *slot % CHUNK;
  // The chunk is rebuilt without the entry (its keys' text with it).
  const Chunk& old = *chunks_[c];
  auto fresh = std::make_shared<Chunk>();
  fresh->entries.reserve(old.entries.size());
  fresh->times.reserve(old.entries.size());
  for (std::size_t i = 0; i < old.entries.size(); ++i)
    if (i != at) fresh->append(old.key(old.entries[i]), old.entries[i].value, old.entries[i].hash, old.times[i]);
  uncount_time(old.times[at]);
  if (fresh->entries.empty())
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
  else
    chunks_[c] = std::move(fresh);
  --size_;
  rebuild_index();
  return true;
}

TimestampTable::Chunk& TimestampTable::writable_chunk(std::size_t i) {
  auto& c = chunks_[i];
  // A chunk held by a snapshot is copied before it changes; one held by
  // the table alone is changed in place.
  if (c.use_count() > 1) c = c->copy();
  return *c;
}

void TimestampTable::set(const std::string& key, Json value) {
  if (const std::optional<std::uint32_t> slot = slot_of(key)) {
    Chunk& chunk = writable_chunk(*slot / CHUNK);
    chunk.text_changed_from(*slot % CHUNK);
    const double time = stored_time(value);
    uncount_time(chunk.times[*slot % CHUNK]);
    count_time(time);
    chunk.times[*slot % CHUNK] = time;
    chunk.entries[*slot % CHUNK].value = std::move(value);
    return;
  }
  const std::uint64_t h = hash_of(key);
  if (chunks_.empty() || chunks_.back()->entries.size() >= CHUNK) {
    chunks_.push_back(std::make_shared<Chunk>());
    chunks_.back()->entries.reserve(CHUNK);
    chunks_.back()->times.reserve(CHUNK);
  }
  const std::size_t c = chunks_.size() - 1;
  Chunk& chunk = writable_chunk(c);
  const double time = stored_time(value);
  chunk.append(key, std::move(value), h, time);
  count_time(time);
  ++size_;
  grow_index_if_needed();
  index_insert(h, static_cast<std::uint32_t>(c * CHUNK + chunk.entries.size() - 1));
}

std::size_t TimestampTable::retain(const std::function<bool(double)>& keep) {
  // Every time is at least the oldest one: when that one stays, all do.
  if (irregular_ == 0 && (size_ == 0 || keep(oldest_))) return 0;
  // First the count (where a value that is no number raises), allocating
  // nothing; then, only when something goes, the change.
  std::size_t removed = 0, nan_kept = 0;
  double oldest_kept = std::numeric_limits<double>::infinity();
  for (const auto& chunk : chunks_) {
    const auto& times = chunk->times;
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (not_a_time(times[i])) time_of(chunk->entries[i].value);
      if (!keep(times[i]))
        ++removed;
      else if (std::isnan(times[i]))
        ++nan_kept;
      else
        oldest_kept = std::min(oldest_kept, times[i]);
    }
  }
  oldest_ = oldest_kept;
  if (removed == 0) return 0;
  irregular_ = nan_kept;
  // A chunk that keeps every entry stays as it is (its text with it); the
  // others are rebuilt from what they keep, and empty ones go.
  std::vector<std::shared_ptr<Chunk>> kept;
  kept.reserve(chunks_.size());
  std::vector<bool> verdict;
  for (auto& chunk : chunks_) {
    const auto& times = chunk->times;
    verdict.assign(times.size(), false);
    std::size_t keeps = 0;
    for (std::size_t i = 0; i < times.size(); ++i)
      if (keep(times[i])) {
        verdict[i] = true;
        ++keeps;
      }
    if (keeps == times.size()) {
      kept.push_back(std::move(chunk));
      continue;
    }
    if (keeps == 0) continue;
    auto fresh = std::make_shared<Chunk>();
    fresh->entries.reserve(keeps);
    fresh->times.reserve(keeps);
    const bool sole = chunk.use_count() == 1;
    auto& entries = chunk->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!verdict[i]) continue;
      fresh->append(chunk->key(entries[i]), sole ? std::move(entries[i].value) : entries[i].value, entries[i].hash,
                    times[i]);
    }
    kept.push_back(std::move(fresh));
  }
  chunks_ = std::move(kept);
  size_ -= removed;
  rebuild_index();
  return removed;
}

TimestampTable::Snapshot TimestampTable::snapshot() const {
  Snapshot s;
  s.chunks.assign(chunks_.begin(), chunks_.end());
  s.size = size_;
  return s;
}

// ---------------------------------------------------------------------------
// The index

void TimestampTable::index_insert(std::uint64_t hash, std::uint32_t slot) {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = cell_of(hash, slot);
}

void TimestampTable::grow_index_if_needed() {
  // At most half full, so that probes stay short.
  if ((size_ + 1) * 2 <= index_.size()) return;
  rebuild_index();
}

void TimestampTable::rebuild_index() {
  const std::size_t cells = std::bit_ceil(std::max<std::size_t>(16, (size_ + 1) * 2));
  index_.assign(cells, 0);
  // Slots are positions in full-size chunks: a chunk shorter than CHUNK
  // (left so by a prune) keeps the numbers of the ones after it unchanged.
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    const auto& entries = chunks_[c]->entries;
    for (std::size_t i = 0; i < entries.size(); ++i)
      index_insert(entries[i].hash, static_cast<std::uint32_t>(c * CHUNK + i));
  }
}

}  // namespace quillmoor::app::state_internal
