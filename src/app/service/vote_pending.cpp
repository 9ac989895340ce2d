// AlertService: the pipeline's side of the model vote, until the vote is built.
#include <stdexcept>

#include "app/service/service.hpp"

namespace quillmoor::app {

// No vote runs yet: the pipeline goes on as with the vote switched off.
platform::Task<std::optional<Json>> AlertService::_maybe_run_ai_confluence(QuillmoorAlert, ParsedMarket, Json) {
  co_return std::nullopt;
}

// Reached only with a vote's result, which nothing gives yet.
void AlertService::_update_ai_confluence_execution_result(const Json&, const ExecutionResult&, bool) {
  throw std::logic_error("AlertService::_update_ai_confluence_execution_result is not built yet");
}

}  // namespace quillmoor::app
