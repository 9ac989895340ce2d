// AlertService: operations whose theme is not built yet.
#include <stdexcept>

#include "app/service/service.hpp"

namespace quillmoor::app {

platform::Task<ExecutionResult> AlertService::process_alert(QuillmoorAlert) {
  throw std::logic_error("AlertService::process_alert is not built yet");
  co_return ExecutionResult{};
}

}  // namespace quillmoor::app
