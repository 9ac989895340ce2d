// AlertService: the interface operations whose themes are not built yet.
#include <stdexcept>

#include "app/service/service.hpp"

namespace quillmoor::app {

platform::Task<void> AlertService::refresh_managed_positions_pnl(std::optional<std::vector<Position>>) {
  throw std::logic_error("AlertService::refresh_managed_positions_pnl is not built yet");
  co_return;
}

platform::Task<ExecutionResult> AlertService::close_position(std::string, std::string, double, std::string) {
  throw std::logic_error("AlertService::close_position is not built yet");
  co_return ExecutionResult{};
}

}  // namespace quillmoor::app
