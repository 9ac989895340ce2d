#pragma once
// The dashboard's read-only views, all behind the management key: the
// services' status, the portfolio snapshot, both with the runtime
// configuration in one answer, and the trading history (the paper account's
// closed positions in dry run, the funder wallet's from the wallet-data
// service live).
#include "app/dependencies.hpp"
#include "platform/net/router.hpp"

namespace quillmoor::app::routes::portfolio {

// The status object: app ("quillmoor-bot"), dry_run, telegram_enabled,
// service, strategy, risk.
Json _status_object(const AppState& state);

// GET /status, /portfolio-status, /dashboard-snapshot, /trading-history.
platform::Task<platform::net::Response> status(const AppState& state, platform::net::Request& request);
platform::Task<platform::net::Response> portfolio_status(const AppState& state, platform::net::Request& request);
platform::Task<platform::net::Response> dashboard_snapshot(const AppState& state, platform::net::Request& request);
platform::Task<platform::net::Response> get_trading_history(const AppState& state, platform::net::Request& request);

// The history list itself: dry run, one item per closed paper record that is
// an object (title, slug, event_slug, outcome, timestamp, realizedPnl, size,
// avgPrice, icon), newest first; live, the funder's 25 newest closed
// positions as the wallet-data service gives them, [] without a funder or
// when the read fails (logged at error level unless the wallet is backing off).
platform::Task<Json> _trading_history(const AppState& state);

platform::net::Router router(const AppState& state);

}  // namespace quillmoor::app::routes::portfolio
