#pragma once
// Routes that need no management key: the liveness and clock probes, the
// dashboard page and the application configuration with the latest release
// of the release feed (fetched once per process, on the first request).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/dependencies.hpp"
#include "platform/net/router.hpp"

namespace quillmoor::app::routes::health {

// GET /healthz: {"status": "ok"}
platform::Task<platform::net::Response> healthz(platform::net::Request& request);

// GET /ping: {"ok": true, "time": <seconds since the Unix epoch, with fraction>}
platform::Task<platform::net::Response> ping(platform::net::Request& request);

// GET / and GET /dashboard: app/static/index.html under the installation
// root, else frontend/dist/index.html, else the built-in page; read anew on
// every request (strict UTF-8, line ends made LF).
platform::net::Response dashboard(const std::filesystem::path& installation_root);
// The built-in page shown while the front-end build is missing.
const std::string& _fallback_page();

// The platform the release feed is asked for: always "windows".
std::string _runtime_platform();
// `url` with its query parameter `platform` set: the query form-decoded
// (pairs without "=" have an empty value; a repeated name keeps its first
// place and its last value), `platform` set in place or appended, and the
// query form-encoded again (space "+", everything but letters, digits and
// "_.-~" percent-encoded); the rest of the address unchanged.
std::string _with_platform_query(std::string_view url, std::string_view platform);

// GET /app-config: app_version, management_api_key_configured,
// paper_trading, telegram_token_configured, live_missing_required_keys,
// release_feed_url, release_platform, release_download_url, latest_release,
// release_feed_error. Fetches the feed on the first call of the process
// (5 s per phase, redirects followed) and answers from the cache afterwards;
// a failed fetch is kept as its message and never retried.
platform::Task<platform::net::Response> app_config(const AppState& state, platform::net::Request& request);

// The module's routes, in order: /healthz, / and /dashboard, /ping, /app-config.
platform::net::Router router(const AppState& state, const std::filesystem::path& installation_root);

namespace health_testing {
// Forgets the fetched release, as at the start of the process.
void reset_release_cache();
}  // namespace health_testing

}  // namespace quillmoor::app::routes::health
