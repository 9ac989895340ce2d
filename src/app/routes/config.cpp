/*
 * Turns HTTP requests into calls on the strategy runner and wraps the results as JSON. A handler
 * that alters something runs its runner call inside change() and awaits it before building the
 * answer; the plain read goes to the service instead. Where a handler catches
 * std::invalid_argument it answers 400, and other exceptions pass through to the caller. No state
 * is held here between requests: what the handlers work on is reached through AppState.
 */
#include "app/routes/config.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "app/config.hpp"
#include "app/service/service.hpp"
#include "platform/value/json.hpp"
#include "platform/value/record.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::routes::config {

namespace net = platform::net;
using namespace dependencies;

// A missing, null or non-string wallet fails the read and is answered 422, while an extra key such
// as "note" is let through.
AddTrackedWalletRequest AddTrackedWalletRequest::from_json(const Json& j) {
  platform::value::RecordReader r(j, "AddTrackedWalletRequest");
  AddTrackedWalletRequest out;
  out.wallet = r.required<std::string>("wallet");
  r.finish();
  return out;
}

Json _ok_with_strategy(Json status) {
  Json out = Json::object();
  out["ok"] = true;
  out["strategy"] = std::move(status);
  return out;
}

platform::Task<net::Response> update_runtime_config(const AppState& state, net::Request& request) {
  StrategyRunnerControl& runner = get_strategy_runner(state);
  const Json patch = read_json_body(request);
  // No setting takes a number that is not finite; it never reaches the runner.
  if (auto place = platform::value::find_non_finite(patch))
    throw net::HttpException(400, (place->empty() ? std::string("The runtime configuration") : *place) +
                                      " must be a finite number.");
  // The runner holds every check of a change; the road refuses it while a
  // state file cannot be written, and answers it once it is on disk.
  std::optional<std::string> refused;
  Json status;
  // Only std::invalid_argument turns into a 400 here; the 503 of a state file that cannot be
  // written passes this handler unchanged.
  try {
    // The lambda borrows runner and patch by reference, which holds because the task is awaited
    // while this coroutine's frame still owns them.
    auto changing = change(state, [&]() -> platform::Task<Json> { co_return runner.update_runtime_config(patch); });
    status = co_await std::move(changing);
  } catch (const std::invalid_argument& e) {
    refused = platform::error_text(e);
  }
  if (refused) throw net::HttpException(400, *refused);
  co_return net::Response::json(_ok_with_strategy(std::move(status)));
}

// Needs no strategy runner, so it still answers 200 while the runner is missing.
platform::Task<net::Response> get_runtime_config(const AppState& state, net::Request&) {
  co_return net::Response::json(without_secret_keys(get_service(state).get_runtime_config()));
}

platform::Task<net::Response> clear_tracked_wallets(const AppState& state, net::Request&) {
  StrategyRunnerControl& runner = get_strategy_runner(state);
  // The lists are emptied on the road; the rescan that follows is a scan,
  // whose findings the copy strategy keeps as its own scans keep them.
  auto clearing = change(state, [&]() -> platform::Task<Json> {
    runner.clear_tracked_wallets();
    co_return Json();
  });
  co_await std::move(clearing);
  // Runs after the emptied lists are kept, so a scan that throws gives a 500 but does not bring
  // the old wallets back.
  auto rescanning = runner.trigger_wallet_discovery_scan();
  const Json result = co_await std::move(rescanning);
  Json out = Json::object();
  out["ok"] = true;
  // A result that is no object adds nothing, leaving {"ok":true}. A result key overwrites:
  // {"last_discovery_wallet_scan_at":5,"ok":false} is answered as
  // {"ok":false,"last_discovery_wallet_scan_at":5}.
  if (result.is_object())
    for (const auto& [key, v] : result.items()) out[key] = v;
  co_return net::Response::json(out);
}

platform::Task<net::Response> add_tracked_wallet(const AppState& state, net::Request& request) {
  // Read before the runner is fetched, so a bad body is 422 even when there is no runner.
  const auto payload = read_record<AddTrackedWalletRequest>(request);
  StrategyRunnerControl& runner = get_strategy_runner(state);
  std::optional<std::string> refused;
  try {
    auto adding = change(state, [&]() -> platform::Task<Json> {
      runner.add_manual_wallet(payload.wallet);
      co_return Json();
    });
    co_await std::move(adding);
  } catch (const std::invalid_argument& e) {
    refused = platform::error_text(e);
  }
  if (refused) throw net::HttpException(400, *refused);
  // The statistics are recomputed once the wallet is kept.
  auto refreshing = runner.refresh_manual_wallet_stats();
  // Outside the try: an error here is not mapped to 400, and the wallet stays added.
  co_await std::move(refreshing);
  co_return net::Response::json(_ok_with_strategy(runner.status()));
}

platform::Task<net::Response> clear_whale_side_flip_stats(const AppState& state, net::Request&) {
  StrategyRunnerControl& runner = get_strategy_runner(state);
  auto clearing = change(state, [&]() -> platform::Task<Json> { co_return runner.clear_whale_side_flip_stats(); });
  Json status = co_await std::move(clearing);
  co_return net::Response::json(_ok_with_strategy(std::move(status)));
}

net::Router router(const AppState& state) {
  StateRouter r(state, /*guarded=*/true);
  r.post("/runtime-config", A_CHANGE, &update_runtime_config);
  r.get("/runtime-config", A_READ, &get_runtime_config);
  r.post("/runtime-config/clear-tracked-wallets", A_CHANGE, &clear_tracked_wallets);
  r.post("/runtime-config/add-tracked-wallet", A_CHANGE, &add_tracked_wallet);
  // A route declared A_CHANGE must run its work through change() and needs a sample in the change
  // road test, whose walk fails without one.
  r.post("/whale-side-flip-stats/clear", A_CHANGE, &clear_whale_side_flip_stats);
  return r.take();
}

}  // namespace quillmoor::app::routes::config
