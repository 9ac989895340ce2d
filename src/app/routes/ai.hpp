#pragma once
// The model vote, behind the management key: its status, and one isolated
// test review of an alert, with the current runtime configuration or with
// per-request overrides of the vote's settings on a private copy of it.
// Neither review records a decision or places an order; errors of the review
// (no alert or text, an alert the pipeline refuses, a market that cannot be
// resolved) are left to the generic 500. A probe override holding a number
// that is not finite is refused with 400.
#include "app/dependencies.hpp"
#include "platform/net/router.hpp"

namespace quillmoor::app::routes::ai {

// The overrides that are set, as one object (null fields left out).
Json _given_overrides(const AIConfluenceProbeOverrides& overrides);

platform::Task<platform::net::Response> ai_confluence_status(const AppState& state, platform::net::Request& request);
platform::Task<platform::net::Response> ai_confluence_test(const AppState& state, platform::net::Request& request);
platform::Task<platform::net::Response> ai_confluence_probe(const AppState& state, platform::net::Request& request);

platform::net::Router router(const AppState& state);

}  // namespace quillmoor::app::routes::ai
