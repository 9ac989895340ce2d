#include "app/order_executor.hpp"

#include <utility>

namespace quillmoor::app {

OrderExecutor::OrderExecutor(std::shared_ptr<RazezozideExecutor> razezozide_exec,
                             std::shared_ptr<UserWSManager> user_ws_manager)
    : _exec(std::move(razezozide_exec)), _user_ws(std::move(user_ws_manager)) {}

}  // namespace quillmoor::app
