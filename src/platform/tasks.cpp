/*
 * Keeps a list of named coroutines running on the event loop, from their spawn to their completion
 * handler. Spawning adds an entry with its own cancellation signal; the handler removes that
 * entry, logs a real failure and wakes the waiting coroutines, which look at the list again. The
 * list, the id counter and the waiters live in one shared state that handlers and waits co-own, so
 * they can outlast the registry. Nothing here takes a lock, so calls must not overlap with
 * handlers running on another thread.
 */
#include "platform/tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform {

namespace asio = boost::asio;

struct TaskRegistry::State {
  struct Entry {
    std::uint64_t id;
    std::string name;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::list<Entry> entries;
  std::uint64_t next_id = 1;
  // Timers of the coroutines blocked in wait(); every task end wakes them.
  std::list<asio::steady_timer*> waiters;

  // Cancelling a timer only completes its wait early; each waiter then checks its own condition
  // and takes its timer off the list itself.
  void wake() {
    for (auto* t : waiters) t->cancel();
  }
  // A null `name` asks about the whole registry, otherwise one entry with that name is enough.
  bool any(const std::string* name) const {
    if (!name) return !entries.empty();
    for (auto& e : entries)
      if (e.name == *name) return true;
    return false;
  }
};

TaskRegistry::TaskRegistry() : state_(std::make_shared<State>()) {}

TaskRegistry::~TaskRegistry() {
  // Tasks still running keep the state alive through their completion handlers.
  for (auto& e : state_->entries) e.signal->emit(asio::cancellation_type::terminal);
}

void TaskRegistry::spawn(std::string name, Task<void> task) {
  auto st = state_;
  auto id = st->next_id++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  st->entries.push_back({id, name, signal});
  asio::co_spawn(loop(), std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(), [st, id, name, signal](std::exception_ptr e) {
                       // Removal goes by id because names may repeat, and comes before wake() so
                       // that a resumed waiter no longer counts this task.
                       st->entries.remove_if([id](const State::Entry& en) { return en.id == id; });
                       if (e && !is_cancellation(e)) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           get_logger("platform.tasks").error("Task {} ended with an error: {}", name, platform::error_text(ex));
                         } catch (...) {
                           get_logger("platform.tasks").error("Task {} ended with an unknown error", name);
                         }
                       }
                       st->wake();
                     }));
}

std::vector<std::string> TaskRegistry::names() const {
  std::vector<std::string> out;
  for (auto& e : state_->entries) out.push_back(e.name);
  return out;
}

bool TaskRegistry::running(const std::string& name) const { return state_->any(&name); }

std::size_t TaskRegistry::size() const { return state_->entries.size(); }

bool TaskRegistry::cancel(const std::string& name) {
  std::vector<std::shared_ptr<asio::cancellation_signal>> sigs;
  for (auto& e : state_->entries)
    if (e.name == name) sigs.push_back(e.signal);
  // Asio coroutines heed only terminal cancellation by default. The entry stays listed until the
  // task has really ended, so running() can still answer true after this.
  for (auto& s : sigs) s->emit(asio::cancellation_type::terminal);
  return !sigs.empty();
}

void TaskRegistry::cancel_all() {
  // The signals are copied out first, so emitting never walks `entries` while an ending task
  // changes it.
  std::vector<std::shared_ptr<asio::cancellation_signal>> sigs;
  for (auto& e : state_->entries) sigs.push_back(e.signal);
  for (auto& s : sigs) s->emit(asio::cancellation_type::terminal);
}

Task<bool> TaskRegistry::wait_all(std::chrono::steady_clock::duration bound) {
  return wait_impl(state_, std::nullopt, bound);
}

Task<bool> TaskRegistry::wait(const std::string& name, std::chrono::steady_clock::duration bound) {
  return wait_impl(state_, name, bound);
}

Task<bool> TaskRegistry::wait_impl(std::shared_ptr<State> st, std::optional<std::string> name,
                     std::chrono::steady_clock::duration bound) {
  // An awaitable starts lazily, so `bound` counts from the first await. The deadline is then
  // fixed: with 5 s and a wake after 2 s, the next round has 3 s left. A task that waits for
  // itself stays listed and uses up the whole bound.
  auto deadline = std::chrono::steady_clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string* np = name ? &*name : nullptr;
  while (st->any(np)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_at(deadline);
    st->waiters.push_back(&timer);
    boost::system::error_code ec;
    try {
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      // `waiters` holds a raw pointer to this local timer, so it must come off the list before the
      // frame unwinds.
      st->waiters.remove(&timer);
      throw;
    }
    st->waiters.remove(&timer);
    // A cancellation of the waiting task itself arrives as operation_aborted
    // too; the next await throws it, so re-check and loop.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return true;
}

}  // namespace quillmoor::platform
