/*
 * Builds each route group from the one application state and adds it to the caller's router,
 * holding no state of its own.
 */
#include "app/routes/routes.hpp"

#include "app/routes/ai.hpp"
#include "app/routes/config.hpp"
#include "app/routes/credentials.hpp"
#include "app/routes/discovery.hpp"
#include "app/routes/execution.hpp"
#include "app/routes/health.hpp"
#include "app/routes/portfolio.hpp"

namespace quillmoor::app::routes {

void include_routes(platform::net::Router& router, const AppState& state,
                    const std::filesystem::path& installation_root) {
  router.include(health::router(state, installation_root));
  router.include(portfolio::router(state));
  router.include(credentials::router(state));
  router.include(config::router(state));
  router.include(discovery::router(state));
  router.include(execution::router(state));
  // The bad-body test walks whatever is included here, but a new group's key-guarded routes must
  // be added to its GUARDED list by hand.
  router.include(ai::router(state));
}

}  // namespace quillmoor::app::routes
