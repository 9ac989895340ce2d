// AlertService: operations whose theme is not built yet.
#include <stdexcept>

#include "app/service/service.hpp"

namespace quillmoor::app {

platform::Task<void> AlertService::refresh_managed_positions_pnl(std::optional<std::vector<Position>>) {
  throw std::logic_error("AlertService::refresh_managed_positions_pnl is not built yet");
  co_return;
}

}  // namespace quillmoor::app
