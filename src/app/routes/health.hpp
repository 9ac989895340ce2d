#pragma once
// Routes that need no management key: the liveness and clock probes.
#include "platform/net/router.hpp"

namespace quillmoor::app::routes::health {

// GET /healthz: {"status": "ok"}
platform::Task<platform::net::Response> healthz(platform::net::Request& request);

// GET /ping: {"ok": true, "time": <seconds since the Unix epoch, with fraction>}
platform::Task<platform::net::Response> ping(platform::net::Request& request);

// The module's routes.
platform::net::Router router();

}  // namespace quillmoor::app::routes::health
