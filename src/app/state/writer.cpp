// The background writer of each store, save scheduling, close and close_all.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <future>
#include <set>

#include "app/executor.hpp"
#include "app/state/state.hpp"
#include "app/state/internal.hpp"
#include "platform/async_mutex.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = state_internal;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace detail {

// A store's writer task together with its queue. Asio objects live only in
// the coroutine frames; this holds plain pointers to them while they wait.
struct StateWriter {
  // true: a save request; false: the stop signal.
  std::deque<bool> items;
  asio::steady_timer* waiting = nullptr;
  asio::cancellation_signal cancel;
  bool cancel_requested = false;
  bool finished = false;
  std::vector<asio::steady_timer*> finish_waiters;

  void push(bool item) {
    items.push_back(item);
    if (waiting) waiting->cancel();
  }
  void request_cancel() {
    if (finished || cancel_requested) return;
    cancel_requested = true;
    cancel.emit(asio::cancellation_type::terminal);
  }
  void mark_finished() {
    finished = true;
    auto waiters = finish_waiters;
    for (auto* t : waiters) t->cancel();
  }
};

// The changes that one write takes, with the tasks that wait for it.
struct SaveGroup {
  bool done = false;
  std::optional<std::string> error;
  std::vector<asio::steady_timer*> waiters;
  // Groups folded into this one (an abandoned write's), answered with it.
  std::vector<std::shared_ptr<SaveGroup>> folded;
};

}  // namespace detail

namespace {

// One wait on `t`, listed in `waiters` meanwhile so that whoever answers them
// cancels it; ends at its expiry too. Answers whether the awaiting task was
// cancelled. The caller keeps the list alive.
platform::Task<bool> wait_listed(std::vector<asio::steady_timer*>& waiters, asio::steady_timer& t) {
  waiters.push_back(&t);
  struct Unregister {
    std::vector<asio::steady_timer*>& waiters;
    asio::steady_timer* t;
    ~Unregister() { std::erase(waiters, t); }
  } unregister{waiters, &t};
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Waits until the writer has ended, at most `bound`. Answers false on the
// time-out and when the awaiting task is cancelled.
platform::Task<bool> wait_finished(std::shared_ptr<detail::StateWriter> w, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!w->finished) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    t.expires_at(deadline);
    auto waiting = wait_listed(w->finish_waiters, t);
    if (co_await std::move(waiting)) co_return false;
  }
  co_return true;
}

std::string file_name(const std::filesystem::path& p) { return p.filename().string(); }

// Whether a write of `dirty` (none: the store's one file, or every split
// file) writes every file of the store.
bool writes_every_file(const std::optional<StateStore::Sections>& dirty) {
  if (!dirty) return true;
  for (const auto& section : StateStore::_split_sections())
    if (!dirty->contains(section)) return false;
  for (const auto& group : StateStore::_meta_group_files())
    if (!dirty->contains(StateStore::_meta_group_marker(group))) return false;
  return true;
}

}  // namespace

bool StateStore::writer_running() const { return _writer_task && !_writer_task->finished; }

// ---------------------------------------------------------------------------
// Scheduling

void StateStore::_schedule_save() {
  if (_save_pending) return;
  _save_pending = true;
  if (platform::in_loop_thread()) {
    try {
      if (!_writer_task || _writer_task->finished) {
        auto w = std::make_shared<detail::StateWriter>();
        _writer_task = w;
        asio::co_spawn(platform::loop(), _writer_loop(shared_from_this(), w),
                       asio::bind_cancellation_slot(w->cancel.slot(), [w](std::exception_ptr) { w->mark_finished(); }));
      }
      // The request reaches the queue in a later step of the loop, so every
      // change made in this step is covered by the one write it causes.
      asio::post(platform::loop(), [w = _writer_task] { w->push(true); });
      return;
    } catch (const std::exception&) {
      // No usable loop after all: save synchronously below.
    }
  }
  _save_pending = false;
  std::optional<Sections> dirty;
  if (_split_layout) {
    dirty = _dirty_sections;
    if (dirty->empty()) return;
  }
  const auto gen = si::next_generation();
  const bool whole = writes_every_file(dirty);
  auto group = _take_open_group();
  try {
    _write_live(dirty, gen);
  } catch (const std::exception& e) {
    _retry_needed = true;
    _after_write(false, gen, whole);
    _finish_group(group, platform::error_text(e));
    throw;
  }
  if (dirty)
    for (const auto& s : *dirty) _dirty_sections.erase(s);
  _retry_needed = false;
  _after_write(true, gen, whole);
  _finish_group(group, std::nullopt);
}

// ---------------------------------------------------------------------------
// The writer

platform::Task<void> StateStore::_writer_loop(std::shared_ptr<StateStore> self,
                                              std::shared_ptr<detail::StateWriter> me) {
  auto ex = co_await asio::this_coro::executor;
  try {
    for (;;) {
      if (self->_writer_task != me) co_return;  // the store was closed
      if (me->items.empty()) {
        // Idle until a request (or the stop signal) cancels this timer; after
        // a failed write, at most 1 s by the clock in force, then retry.
        asio::steady_timer pushed(ex, asio::steady_timer::time_point::max());
        struct Waiting {
          detail::StateWriter* w;
          ~Waiting() { w->waiting = nullptr; }
        } waiting{me.get()};
        me->waiting = &pushed;
        boost::system::error_code ec;
        auto woken = pushed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (self->_retry_needed) {
          auto retry_pause = platform::sleep_for(1s);
          auto idle = std::move(woken) || std::move(retry_pause);
          co_await std::move(idle);
        } else {
          co_await std::move(woken);
        }
        me->waiting = nullptr;
        if (me->cancel_requested) co_return;
        if (me->items.empty()) {
          if (self->_writer_task != me) co_return;  // the store was closed
          if (self->_retry_needed) co_await self->_write_pass();
          continue;
        }
      }
      const bool item = me->items.front();
      me->items.pop_front();
      if (!item) co_return;  // stop signal
      self->_save_pending = false;
      co_await self->_write_pass();
    }
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) co_return;
    si::log().error("Error in state writer: {}", platform::error_text(e));
  }
}

platform::Task<void> StateStore::_write_pass() {
  std::optional<Sections> dirty;
  if (_split_layout) {
    Sections taken;
    taken.swap(_dirty_sections);
    if (taken.empty()) {
      // Nothing changed since the last write took its snapshot.
      _finish_group(_take_open_group(), std::nullopt);
      co_return;
    }
    dirty = std::move(taken);
    for (const auto& s : *dirty) _inflight_sections.insert(s);
  } else {
    ++_inflight_whole;
  }
  // The snapshot, taken on the loop thread and written in the pool.
  si::WriteSnapshot taken_now = _take_write_snapshot(dirty);
  auto meta_groups = std::move(taken_now.meta_groups);
  auto snapshot = std::move(taken_now.state);
  auto timestamps = std::move(taken_now.timestamps);
  const auto gen = si::next_generation();
  // Every change the snapshot holds is answered by this write.
  auto group = _take_open_group();
  bool ok = false;
  std::optional<std::string> failure;
  std::exception_ptr cancelled;
  try {
    auto guard = co_await _lock->scoped_lock();
    // The job is a named local: g++ 12 mishandles temporaries with
    // destructors inside a co_await expression. The job owns what it writes.
    // Its wait is abandoned when the writer is cancelled (a close that ran
    // out of time): the job then runs to its end on the pool, but its
    // generation is older than any later write, so it never lands over one.
    auto sections = std::make_shared<const std::optional<Sections>>(dirty);
    // What the pass copied goes with the job and is freed in the pool.
    std::function<void()> job = [target = _target, snapshot = std::move(snapshot),
                                 timestamps = std::move(timestamps), sections, gen, meta_groups]() mutable {
      si::write_document(*target, *snapshot, *sections, gen, timestamps.get(), meta_groups.get());
      snapshot.reset();
      timestamps.reset();
      for (auto& group : *meta_groups)
        for (auto& member : group.members) member.value.reset();
    };
    co_await app::run_blocking(std::move(job));
    ok = true;
    _keep_made_texts(*meta_groups);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) {
      cancelled = std::current_exception();
    } else {
      failure = platform::error_text(e);
      si::log().error("Error in state writer: {}", *failure);
    }
  }
  if (!cancelled) _after_write(ok, gen, writes_every_file(dirty));
  if (cancelled) {
    // The outcome is unknown: the waiters wait for the write that covers
    // the changes again (the final save of a close).
    if (!_open_group) _open_group = std::make_shared<detail::SaveGroup>();
    _open_group->folded.push_back(std::move(group));
  } else {
    _finish_group(group, ok ? std::nullopt : failure);
  }
  // A failed or abandoned write leaves its sections to be written again,
  // unless a final save made after the snapshot has written them already.
  const bool covered = _final_save_gen > gen;
  if (dirty) {
    for (const auto& s : *dirty) _inflight_sections.erase(_inflight_sections.find(s));
    if (!ok && !covered) _dirty_sections.insert(dirty->begin(), dirty->end());
  } else {
    --_inflight_whole;
  }
  if (!covered) _retry_needed = !ok;
  if (cancelled) std::rethrow_exception(cancelled);
}

si::WriteSnapshot StateStore::_take_write_snapshot(const std::optional<Sections>& dirty) {
  si::WriteSnapshot out;
  out.meta_groups = std::make_shared<std::vector<si::MetaGroupSnapshot>>();
  if (dirty && _meta_texts) *out.meta_groups = _meta_group_snapshots(*dirty);
  out.state = std::make_shared<const Json>(_write_snapshot(dirty));
  if (_timestamps && (!dirty || dirty->contains("timestamps")))
    out.timestamps = std::make_shared<const si::TimestampTable::Snapshot>(_timestamps->snapshot());
  return out;
}

Json StateStore::_write_snapshot(const std::optional<Sections>& dirty) const {
  if (!dirty || !_state.is_object()) return _state;
  Json part = Json::object();
  for (const auto& section : _split_sections()) {
    if (section == "timestamps" && _timestamps) continue;
    if (!dirty->contains(section)) continue;
    if (auto it = _state.find(section); it != _state.end()) part[section] = *it;
  }
  auto meta = _state.find("meta");
  // The meta groups are taken by _meta_group_snapshots when texts are kept.
  if (_meta_texts && meta != _state.end() && meta->is_object()) return part;
  if (meta == _state.end() || !meta->is_object()) {
    if (meta != _state.end()) part["meta"] = *meta;
    return part;
  }
  Json& copy = part["meta"] = Json::object();
  for (auto it = meta->begin(); it != meta->end(); ++it)
    if (dirty->contains(_meta_group_marker(_meta_group_for_key(it.key())))) copy[it.key()] = it.value();
  return part;
}

std::vector<si::MetaGroupSnapshot> StateStore::_meta_group_snapshots(const Sections& dirty) {
  std::vector<si::MetaGroupSnapshot> groups;
  for (const auto& group : _meta_group_files())
    if (dirty.contains(_meta_group_marker(group))) groups.emplace_back().group = group;
  const Json* meta = _section_ptr("meta");
  if (groups.empty() || !meta || !meta->is_object()) return groups;
  for (auto it = meta->begin(); it != meta->end(); ++it) {
    const std::string group = _meta_group_for_key(it.key());
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& s) { return s.group == group; });
    if (g == groups.end()) continue;
    si::MetaText& known = _meta_texts->by_key[it.key()];
    if (known.version == 0) known.version = ++_meta_texts->last_version;
    auto& m = g->members.emplace_back();
    m.key = it.key();
    m.version = known.version;
    if (known.items)
      m.items = *known.items;
    else if (known.whole)
      m.whole = known.whole;
    else
      m.value = it.value();
  }
  return groups;
}

std::size_t StateStore::meta_texts_kept() const {
  if (!_meta_texts) return 0;
  return static_cast<std::size_t>(std::count_if(_meta_texts->by_key.begin(), _meta_texts->by_key.end(),
                                                [](const auto& k) { return k.second.whole || k.second.items; }));
}

void StateStore::_keep_made_texts(const std::vector<si::MetaGroupSnapshot>& groups) {
  if (!_meta_texts) return;
  for (const auto& g : groups)
    for (const auto& [at, text] : g.made) {
      auto known = _meta_texts->by_key.find(g.members[at].key);
      if (known == _meta_texts->by_key.end() || known->second.version != g.members[at].version) continue;
      if (!known->second.items) known->second.whole = text;
    }
}

// ---------------------------------------------------------------------------
// A save the caller waits for

platform::Task<void> StateStore::save_timestamps() {
  auto writing = _write_now(Sections{"timestamps"});
  co_await std::move(writing);
}

platform::Task<void> StateStore::save_meta_now(std::string key) {
  auto writing = _write_now(Sections{_meta_group_marker(_meta_group_for_key(key))});
  co_await std::move(writing);
}

platform::Task<void> StateStore::save_timestamps_and_meta(std::string key) {
  auto writing = _write_now(Sections{"timestamps", _meta_group_marker(_meta_group_for_key(key))});
  co_await std::move(writing);
}

platform::Task<void> StateStore::_write_now(Sections sections) {
  // The snapshot is taken now, on the loop, of what the files named by
  // `sections` hold (the split layout; a single file is written whole). A
  // later snapshot that lands first holds this one's changes too, so this
  // write is then dropped as stale and still counts as done. The sections
  // stay dirty: the background writer writes them again, which costs one
  // write and never loses a change made meanwhile.
  std::optional<Sections> dirty;
  if (_split_layout) dirty = std::move(sections);
  si::WriteSnapshot taken_now = _take_write_snapshot(dirty);
  auto meta_groups = std::move(taken_now.meta_groups);
  auto snapshot = std::move(taken_now.state);
  auto timestamps = std::move(taken_now.timestamps);
  const auto gen = si::next_generation();
  const bool whole = writes_every_file(dirty);
  auto locking = _lock->scoped_lock();
  auto guard = co_await std::move(locking);
  auto shared_sections = std::make_shared<const std::optional<Sections>>(std::move(dirty));
  std::function<void()> job = [target = _target, snapshot, timestamps, shared_sections, gen, meta_groups] {
    si::write_document(*target, *snapshot, *shared_sections, gen, timestamps.get(), meta_groups.get());
  };
  // The caller must know that the write ended: the waiting form.
  try {
    co_await app::run_blocking_to_end(std::move(job));
  } catch (const std::exception& e) {
    if (!platform::is_cancellation(e)) _after_write(false, gen, whole);
    throw;
  }
  _keep_made_texts(*meta_groups);
  _after_write(true, gen, whole);
}

// ---------------------------------------------------------------------------
// Close

bool StateStore::_has_unsaved() const {
  return !_dirty_sections.empty() || _retry_needed || !_inflight_sections.empty() || _inflight_whole > 0 ||
         _rewrite_pending;
}

std::optional<StateStore::Sections> StateStore::_final_write_set() const {
  if (!_split_layout) return std::nullopt;
  Sections set = _dirty_sections;
  set.insert(_inflight_sections.begin(), _inflight_sections.end());
  if (_rewrite_pending) {
    for (const auto& section : _split_sections()) set.insert(section);
    for (const auto& group : _meta_group_files()) set.insert(_meta_group_marker(group));
  }
  return set;
}

void StateStore::_final_save() {
  auto set = _final_write_set();
  auto group = _take_open_group();
  if (!(set && set->empty())) {
    const auto gen = si::next_generation();
    const bool whole = writes_every_file(set);
    try {
      // The live document: nothing else runs on the loop meanwhile.
      _write_live(set, gen);
    } catch (const std::exception& e) {
      _retry_needed = true;
      _after_write(false, gen, whole, false);
      _finish_group(group, platform::error_text(e));
      throw;
    }
    if (set)
      for (const auto& s : *set) _dirty_sections.erase(s);
    _retry_needed = false;
    _final_save_gen = gen;
    _after_write(true, gen, whole, false);
  }
  _finish_group(group, std::nullopt);
  _save_pending = false;
}

// ---------------------------------------------------------------------------
// Waiting for the write of what changed

std::shared_ptr<detail::SaveGroup> StateStore::_take_open_group() {
  std::shared_ptr<detail::SaveGroup> group;
  group.swap(_open_group);
  return group;
}

void StateStore::_finish_group(const std::shared_ptr<detail::SaveGroup>& group, std::optional<std::string> error) {
  if (!group) return;
  for (const auto& folded : group->folded) _finish_group(folded, error);
  group->done = true;
  group->error = std::move(error);
  // The last to wait is answered first, so that changes put back after a
  // failed write are put back in the reverse order they were made.
  auto waiters = group->waiters;
  for (auto it = waiters.rbegin(); it != waiters.rend(); ++it) (*it)->cancel();
}

std::shared_ptr<detail::SaveGroup> StateStore::_join_open_group() {
  if (!_open_group) _open_group = std::make_shared<detail::SaveGroup>();
  auto group = _open_group;
  // The change requested a save already; this one costs nothing then.
  _schedule_save();
  return group;
}

platform::Task<void> StateStore::write_pending() {
  auto keep = shared_from_this();
  auto group = _join_open_group();
  auto waiting = _wait_for_group(std::move(keep), std::move(group));
  co_await std::move(waiting);
}

platform::Task<void> StateStore::_wait_for_group([[maybe_unused]] std::shared_ptr<StateStore> keep,
                                                 std::shared_ptr<detail::SaveGroup> group) {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  while (!group->done) {
    auto waiting = wait_listed(group->waiters, t);
    if (co_await std::move(waiting)) throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (group->error) throw StateFileError(*group->error);
}

// ---------------------------------------------------------------------------
// Whether the files hold each store's last state

void StateStore::_count_unsaved() {
  const bool unsaved = _failing || _rewrite_pending;
  if (unsaved == _counted_unsaved) return;
  _counted_unsaved = unsaved;
  if (unsaved)
    ++si::tables().unsaved;
  else
    --si::tables().unsaved;
}

void StateStore::_after_write(bool ok, std::uint64_t gen, bool whole, bool follow) {
  // A whole write of a snapshot taken after the failure holds the last state.
  if (ok && whole && _rewrite_pending && gen > _rewrite_gen) {
    _rewrite_pending = false;
    _rewrite_started = false;
  }
  const bool was_failing = _failing;
  _failing = false;
  std::optional<StateSaveFailure> first;
  for (const auto& file : _saved_files()) {
    auto failed = si::write_failure(file);
    if (!failed) continue;
    _failing = true;
    if (!first || failed->second < first->since)
      first = StateSaveFailure{si::absolute_key(file), failed->first, failed->second};
  }
  _count_unsaved();
  if (!follow) return;
  // A folder made anew has lost every file that was in it: all are written
  // again at once (the write that found it succeeded).
  if (si::take_folder_came_back())
    _rewrite_every_store(si::absolute_key(_path), "its folder was made anew", platform::now(), true);
  // The first failure of this store's files: the other files may be gone
  // with their folder too, so every store is written again once writes
  // succeed.
  if (_failing && !was_failing) _rewrite_every_store(first->file, first->error, first->since, false);
  if (ok) _start_waiting_rewrites();
}

void StateStore::_rewrite_every_store(const std::string& file, const std::string& error, double since, bool now) {
  auto& t = si::tables();
  for (const auto& weak : t.instances) {
    const auto store = weak.lock();
    if (!store || !store->_initialized) continue;
    if (!store->_rewrite_pending) {
      store->_rewrite_pending = true;
      store->_rewrite_cause = file + ": " + error;
      store->_rewrite_since = since;
    }
    // Its files are marked again once writes succeed, and only a snapshot
    // taken from now on counts.
    store->_rewrite_started = false;
    store->_rewrite_gen = si::next_generation();
    store->_count_unsaved();
  }
  t.rewrites_waiting = true;
  if (now) _start_waiting_rewrites();
}

void StateStore::_start_waiting_rewrites() {
  auto& t = si::tables();
  if (!t.rewrites_waiting || t.starting_rewrites) return;
  t.rewrites_waiting = false;
  t.starting_rewrites = true;
  std::vector<std::shared_ptr<StateStore>> waiting;
  for (const auto& weak : t.instances)
    if (auto store = weak.lock(); store && store->_initialized && store->_rewrite_pending && !store->_rewrite_started)
      waiting.push_back(std::move(store));
  for (const auto& store : waiting) store->_start_rewrite();
  t.starting_rewrites = false;
}

void StateStore::_start_rewrite() {
  _rewrite_started = true;
  _mark_all_dirty();
  try {
    _schedule_save();
  } catch (const std::exception&) {
    // Without a loop the write was made at once and failed: it is noted, and
    // the store stays marked.
  }
}

std::vector<StateSaveFailure> StateStore::save_failures() {
  std::vector<std::pair<StateSaveFailure, bool>> listed;  // with: waits for its rewrite
  if (si::tables().unsaved.load() == 0) return {};
  std::set<std::string> seen;
  for (const auto& weak : si::tables().instances) {
    const auto store = weak.lock();
    if (!store || !store->_initialized || !store->_counted_unsaved) continue;
    std::vector<std::string> waiting;
    bool failed_here = false;
    for (const auto& file : store->_saved_files()) {
      std::string key = si::absolute_key(file);
      if (seen.contains(key)) continue;
      if (auto failed = si::write_failure(file)) {
        failed_here = true;
        seen.insert(key);
        listed.push_back({{std::move(key), std::move(failed->first), failed->second}, false});
      } else {
        waiting.push_back(std::move(key));
      }
    }
    if (failed_here || !store->_rewrite_pending) continue;
    for (auto& key : waiting) {
      seen.insert(key);
      listed.push_back(
          {{std::move(key), "waits to be written again after the failed write of " + store->_rewrite_cause,
            store->_rewrite_since},
           true});
    }
  }
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    if (a.first.since != b.first.since) return a.first.since < b.first.since;
    if (a.second != b.second) return !a.second;
    return a.first.file < b.first.file;
  });
  std::vector<StateSaveFailure> out;
  out.reserve(listed.size());
  for (auto& [failure, waits] : listed) out.push_back(std::move(failure));
  return out;
}

std::optional<std::string> StateStore::save_refusal() {
  // The count first: asked before every buy, it costs nothing while every
  // store holds its last state.
  if (si::tables().unsaved.load() == 0) return std::nullopt;
  const auto failures = save_failures();
  if (failures.empty()) return std::nullopt;
  return "State cannot be saved: " + failures.front().file + ": " + failures.front().error;
}

Json StateStore::save_status() {
  Json failures = Json::array();
  for (auto& f : save_failures())
    failures.push_back(Json{{"file", std::move(f.file)}, {"error", std::move(f.error)}, {"since", f.since}});
  Json out = Json::object();
  out["ok"] = failures.empty();
  out["failures"] = std::move(failures);
  return out;
}

platform::Task<void> StateStore::close() {
  auto keep = shared_from_this();
  const std::string name = file_name(_path);
  si::log().debug("StateStore: Closing {}...", name);
  auto w = _writer_task;
  if (w && !w->finished) {
    si::log().debug("StateStore: Signalling writer to stop for {}...", name);
    w->push(false);
    si::log().debug("StateStore: Waiting for writer task to finish for {}...", name);
    bool ended = false;
    try {
      ended = co_await wait_finished(w, 5s);
    } catch (const std::exception&) {
      // The cancellation of close itself ends only the wait: the final save
      // below still runs.
      ended = false;
    }
    if (!ended) {
      si::log().warning("StateStore: Writer task for {} timed out or was cancelled", name);
      w->request_cancel();
    }
  }
  if (_save_pending || _has_unsaved()) {
    si::log().debug("StateStore: Final sync save for {}...", name);
    _final_save();
  } else {
    si::log().debug("StateStore: No pending changes for {}, skipping final save.", name);
    _finish_group(_take_open_group(), std::nullopt);
  }
  _writer_task = nullptr;
  si::log().debug("StateStore: Closed {}.", name);
}

namespace {

std::vector<std::shared_ptr<StateStore>> stores_to_close() {
  auto& t = si::tables();
  std::vector<std::shared_ptr<StateStore>> list;
  for (auto& [k, s] : t.cache) list.push_back(s);
  for (auto& wp : t.instances) {
    auto s = wp.lock();
    if (s && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  }
  return list;
}

void log_close_all_error(const std::string& text) {
  si::log().warning("Error during close_all for state stores: {}", text);
}

}  // namespace

platform::Task<void> StateStore::close_all() {
  auto all = stores_to_close();
  std::vector<std::shared_ptr<StateStore>> list;
  for (auto& s : all)
    if (s->_initialized) list.push_back(s);
  if (!list.empty()) {
    // Taken before the closes start, so that this bound ends first.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    struct Run {
      std::size_t remaining = 0;
      std::vector<std::exception_ptr> errors;
      std::vector<bool> done;
      std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
      asio::steady_timer* waiter = nullptr;
    };
    auto run = std::make_shared<Run>();
    run->remaining = list.size();
    run->errors.resize(list.size());
    run->done.resize(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) run->signals.push_back(std::make_unique<asio::cancellation_signal>());
    for (std::size_t i = 0; i < list.size(); ++i) {
      asio::co_spawn(platform::loop(), list[i]->close(),
                     asio::bind_cancellation_slot(run->signals[i]->slot(), [run, i](std::exception_ptr e) {
                       run->errors[i] = e;
                       run->done[i] = true;
                       --run->remaining;
                       if (run->waiter) run->waiter->cancel();
                     }));
    }
    // The flush must finish even when this task is cancelled: waits below
    // check the state themselves instead of throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer t(co_await asio::this_coro::executor);
    run->waiter = &t;
    bool timed_out = false;
    while (run->remaining > 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      t.expires_at(deadline);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        timed_out = true;
        break;
      }
    }
    if (timed_out) {
      // The closes still running are cancelled; each still makes its final
      // save, which happens within the next steps of the loop.
      for (std::size_t i = 0; i < list.size(); ++i)
        if (!run->done[i]) run->signals[i]->emit(asio::cancellation_type::terminal);
      while (run->remaining > 0) {
        t.expires_after(1s);
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    run->waiter = nullptr;
    for (auto& e : run->errors) {
      if (!e) continue;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log_close_all_error(platform::error_text(ex));
      } catch (...) {
        log_close_all_error("unknown error");
      }
    }
    if (timed_out) log_close_all_error("");
  }
  si::tables().cache.clear();
}

void StateStore::_flush_all_sync() {
  for (auto& s : stores_to_close()) {
    if (!s->_initialized) continue;
    if (s->_writer_task) s->_writer_task->request_cancel();
    s->_writer_task = nullptr;
    if (!(s->_save_pending || s->_has_unsaved())) {
      _finish_group(s->_take_open_group(), std::nullopt);
      continue;
    }
    try {
      s->_final_save();
    } catch (const std::exception& e) {
      log_close_all_error(platform::error_text(e));
    }
  }
  si::tables().cache.clear();
}

bool StateStore::close_all_blocking(std::chrono::milliseconds bound) {
  if (platform::in_loop_thread()) {
    // The loop cannot run close_all while its own thread waits here.
    _flush_all_sync();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(platform::loop(), [done] {
    asio::co_spawn(platform::loop(), close_all(), [done](std::exception_ptr) { done->set_value(); });
  });
  return fut.wait_for(bound) == std::future_status::ready;
}

}  // namespace quillmoor::app
