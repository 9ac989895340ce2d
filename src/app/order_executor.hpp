#pragma once
// The order executor: the one road by which a live order reaches the
// exchange. It resolves the order's market once more through the market
// gateway, places a market order through the gateway's order-book client and
// follows its fill on the user feed when there is one. Paper trades never
// reach it.
#include <memory>

namespace quillmoor::app {

class RazezozideExecutor;
class UserWSManager;

class OrderExecutor {
 public:
  // Keeps the gateway and the user feed (null when the alert service has
  // none: fills are then not confirmed from the feed). Opens nothing.
  OrderExecutor(std::shared_ptr<RazezozideExecutor> razezozide_exec, std::shared_ptr<UserWSManager> user_ws_manager);
  OrderExecutor(const OrderExecutor&) = delete;
  OrderExecutor& operator=(const OrderExecutor&) = delete;

  // The market gateway: market resolution, order-book constraints, the
  // order-book client and its retry wrapper, redemption and merging.
  std::shared_ptr<RazezozideExecutor> _exec;
  // The user feed, or null. The alert service hands over a feed it builds
  // later (once the order-book API credentials are known).
  std::shared_ptr<UserWSManager> _user_ws;
};

}  // namespace quillmoor::app
