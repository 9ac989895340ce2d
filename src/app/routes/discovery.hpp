#pragma once
// Copy-trading work on demand, behind the management key: a wallet-discovery
// scan, a whale-monitor scan (all candidates or one wallet), and emptying the
// whale monitor or dropping one wallet from it. A scan or deletion that fails
// answers 502 with the failure's own text.
#include <optional>
#include <string>

#include "app/dependencies.hpp"
#include "platform/net/router.hpp"

namespace quillmoor::app::routes::discovery {

// Optional body of POST /whale-monitor/scan: `wallet`, a JSON string or null.
struct WhaleMonitorWalletRequest {
  std::optional<std::string> wallet;

  static WhaleMonitorWalletRequest from_json(const Json& j);
};

// Body of POST /whale-monitor/delete: `wallet`, a required JSON string.
struct WhaleMonitorDeleteRequest {
  std::string wallet;

  static WhaleMonitorDeleteRequest from_json(const Json& j);
};

platform::Task<platform::net::Response> scan_wallets(const AppState& state, platform::net::Request& request);
platform::Task<platform::net::Response> scan_whale_monitor_wallets(const AppState& state,
                                                                   platform::net::Request& request);
platform::Task<platform::net::Response> clear_whale_monitor_wallets(const AppState& state,
                                                                    platform::net::Request& request);
platform::Task<platform::net::Response> delete_whale_monitor_wallet(const AppState& state,
                                                                    platform::net::Request& request);

platform::net::Router router(const AppState& state);

}  // namespace quillmoor::app::routes::discovery
