#pragma once
// The runtime configuration, behind the management key: read it without
// secrets, patch it, add a followed wallet by hand, drop the discovered and
// promoted wallets and discover afresh, and reset the whale side-flip
// statistics. Value errors of the strategy runner answer 400 with their text.
#include <string>

#include "app/dependencies.hpp"
#include "platform/net/router.hpp"

namespace quillmoor::app::routes::config {

// Body of POST /runtime-config/add-tracked-wallet: `wallet`, a required JSON
// string, taken as sent.
struct AddTrackedWalletRequest {
  std::string wallet;

  static AddTrackedWalletRequest from_json(const Json& j);
};

// {"ok": true, "strategy": <status record>}.
Json _ok_with_strategy(Json status);

// POST /runtime-config: the raw body is the patch.
platform::Task<platform::net::Response> update_runtime_config(const AppState& state, platform::net::Request& request);
// GET /runtime-config: the effective runtime configuration without any
// secret-named key.
platform::Task<platform::net::Response> get_runtime_config(const AppState& state, platform::net::Request& request);
// POST /runtime-config/clear-tracked-wallets: {"ok": true} followed by the
// rescan's keys (an "ok" of the result keeps the first place).
platform::Task<platform::net::Response> clear_tracked_wallets(const AppState& state, platform::net::Request& request);
platform::Task<platform::net::Response> add_tracked_wallet(const AppState& state, platform::net::Request& request);
platform::Task<platform::net::Response> clear_whale_side_flip_stats(const AppState& state,
                                                                    platform::net::Request& request);

platform::net::Router router(const AppState& state);

}  // namespace quillmoor::app::routes::config
