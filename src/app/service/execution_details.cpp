// AlertService: the user feed's view of a live order, added to the alert's details.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service/service.hpp"
#include "app/user_ws_manager.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace value = platform::value;

// Polls the user feed for an order's summary and trades until either turns up or the wait runs
// out, then writes what was found into the details. Without a feed or a non-blank order id the
// details stay untouched.
platform::Task<void> AlertService::_attach_user_ws_execution_details(Json& details, std::optional<std::string> order_id,
                                                                     double wait_seconds,
                                                                     double poll_interval_seconds) {
  // The own shared pointer keeps the feed alive through the pauses, even if the member is replaced
  // meanwhile.
  const std::shared_ptr<UserWSManager> feed = user_ws_manager;
  if (!feed) co_return;
  const std::string id(value::strip(order_id.value_or("")));
  if (id.empty()) co_return;

  const double deadline = platform::now() + std::max(0.0, wait_seconds);
  std::optional<Json> summary;
  std::vector<Json> trades;
  while (platform::now() <= deadline) {
    summary = feed->get_order_summary(id);
    trades = feed->get_trade_summaries_for_order(id);
    if (summary || !trades.empty()) break;
    // The 0.05 s floor keeps a zero or negative interval from spinning. The last pause is not
    // shortened to the deadline.
    auto pausing = platform::sleep_seconds(std::max(0.05, poll_interval_seconds));
    co_await std::move(pausing);
  }

  if (summary) details["user_ws_order"] = *summary;
  if (!trades.empty()) details["user_ws_trades"] = trades;
  const bool matched = summary || !trades.empty();
  details["user_ws_matched"] = matched;
  details["user_ws_timeout"] = !matched;
}

}  // namespace quillmoor::app
