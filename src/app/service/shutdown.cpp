// AlertService: shutdown.
#include <chrono>
#include <utility>

#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/user_ws_manager.hpp"
#include "app/ws_manager.hpp"

namespace quillmoor::app {

platform::Task<void> AlertService::close() {
  // One step after the other; the feeds and the stores bound their own waits
  // and absorb their own failures. A portfolio snapshot still being computed
  // is cancelled first (its waiters get the cancellation).
  _portfolio_status_tasks.registry.cancel_all();
  _order_lookup_tasks.registry.cancel_all();
  auto ending = _portfolio_status_tasks.registry.wait_all(std::chrono::seconds(2));
  co_await std::move(ending);
  auto looking = _order_lookup_tasks.registry.wait_all(std::chrono::seconds(2));
  co_await std::move(looking);
  auto closing = executor->close();
  co_await std::move(closing);
  if (ws_manager) {
    auto stopping = ws_manager->stop();
    co_await std::move(stopping);
  }
  // Held here: a wallet change meanwhile may hand the service another feed.
  if (const std::shared_ptr<UserWSManager> user_feed = user_ws_manager) {
    auto stopping = user_feed->stop();
    co_await std::move(stopping);
  }
  auto flushing = StateStore::close_all();
  co_await std::move(flushing);
}

}  // namespace quillmoor::app
