#pragma once
// The two routes that start a trade: the alert webhook, guarded by the alert
// secret in the X-Alert-Secret header (not by the management key), and the
// dashboard's manual close, guarded by the management key.
#include <cstddef>
#include <string>

#include "app/dependencies.hpp"
#include "platform/net/router.hpp"

namespace quillmoor::app::routes::execution {

// Body of POST /positions/close.
struct ClosePositionRequest {
  std::string market_slug;  // required
  std::string outcome = "Yes";
  double share_size = 0.0;  // 0 or less: the whole open position
  std::string source = "manual-close";

  static ClosePositionRequest from_json(const Json& j);
};

// The webhook's own body limit: an alert is a few KB, so a larger body is
// answered 413 before it is read (and before the secret is asked).
inline constexpr std::size_t ALERT_BODY_LIMIT = 256 * 1024;
// Bodies above this size are read into a record in the worker pool, so that
// no body holds the event loop for long.
inline constexpr std::size_t ALERT_BODY_READ_ON_LOOP = 16 * 1024;

// Whether a usable alert secret is set: is_usable_alert_secret (app/config)
// of `alert_secret`.
bool _has_effective_alert_secret(const Settings& settings);

// POST /alerts/quillmoor: a body over ALERT_BODY_LIMIT 413; the body an
// AlertEnvelope (422 first), then 503 "Alert
// receiver is not configured securely." without a usable secret, 401
// "Invalid X-Alert-Secret header." unless the header equals the secret as
// configured (constant time); then the pipeline's ExecutionResult. A value
// error of the pipeline answers 400 with its text, any other failure 500
// "Internal server error.".
platform::Task<platform::net::Response> receive_quillmoor_alert(const AppState& state,
                                                                platform::net::Request& request);
// POST /positions/close: {"ok": true, "result": <ExecutionResult>}; a value
// error of the service answers 400 with its text.
platform::Task<platform::net::Response> close_position(const AppState& state, platform::net::Request& request);

platform::net::Router router(const AppState& state);

}  // namespace quillmoor::app::routes::execution
