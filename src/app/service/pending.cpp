// AlertService: operations whose theme is not built yet.
#include <stdexcept>

#include "app/service/service.hpp"

namespace quillmoor::app {

platform::Task<ExecutionResult> AlertService::process_alert(QuillmoorAlert) {
  throw std::logic_error("AlertService::process_alert is not built yet");
  co_return ExecutionResult{};
}

platform::Task<void> AlertService::refresh_managed_positions_pnl(std::optional<std::vector<Position>>, bool) {
  throw std::logic_error("AlertService::refresh_managed_positions_pnl is not built yet");
  co_return;
}

std::optional<Json> AlertService::_recover_managed_position_from_decision_log(const Position&, const std::string&) {
  throw std::logic_error("AlertService::_recover_managed_position_from_decision_log is not built yet");
}

std::string AlertService::_recover_bot_opened_source(const Position&, const std::string&) {
  throw std::logic_error("AlertService::_recover_bot_opened_source is not built yet");
}

}  // namespace quillmoor::app
