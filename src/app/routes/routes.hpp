#pragma once
// The web API's route groups over one application state, in the order their
// requests are matched. The documentation routes (app/docs_routes) are
// included by the assembly on their own, before the application state is
// set; the groups here come after it.
#include <filesystem>

#include "app/dependencies.hpp"
#include "platform/net/router.hpp"

namespace quillmoor::app::routes {

// Adds to `router`, in this order: the health, dashboard-page and app-config
// routes; the portfolio and status routes; the credential, configuration and
// discovery routes; the alert webhook and the manual close; the model-vote
// routes. The dashboard page is read below `installation_root`.
void include_routes(platform::net::Router& router, const AppState& state,
                    const std::filesystem::path& installation_root);

}  // namespace quillmoor::app::routes
