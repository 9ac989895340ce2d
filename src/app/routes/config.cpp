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
  // The runner holds every check of a change, the refusal while a state file
  // cannot be written included.
  try {
    co_return net::Response::json(_ok_with_strategy(runner.update_runtime_config(patch)));
  } catch (const ChangeNotSaved& e) {
    throw net::HttpException(503, platform::error_text(e));
  } catch (const std::invalid_argument& e) {
    throw net::HttpException(400, platform::error_text(e));
  }
}

platform::Task<net::Response> get_runtime_config(const AppState& state, net::Request&) {
  co_return net::Response::json(without_secret_keys(get_service(state).get_runtime_config()));
}

platform::Task<net::Response> clear_tracked_wallets(const AppState& state, net::Request&) {
  auto rescanning = get_strategy_runner(state).clear_tracked_wallets_and_rescan();
  const Json result = co_await std::move(rescanning);
  Json out = Json::object();
  out["ok"] = true;
  if (result.is_object())
    for (const auto& [key, v] : result.items()) out[key] = v;
  co_return net::Response::json(out);
}

platform::Task<net::Response> add_tracked_wallet(const AppState& state, net::Request& request) {
  const auto payload = read_record<AddTrackedWalletRequest>(request);
  StrategyRunnerControl& runner = get_strategy_runner(state);
  std::optional<net::HttpException> refused;
  Json status;
  try {
    auto adding = runner.add_tracked_wallet(payload.wallet);
    status = co_await std::move(adding);
  } catch (const ChangeNotSaved& e) {
    refused.emplace(503, platform::error_text(e));
  } catch (const std::invalid_argument& e) {
    refused.emplace(400, platform::error_text(e));
  }
  if (refused) throw *refused;
  co_return net::Response::json(_ok_with_strategy(std::move(status)));
}

platform::Task<net::Response> clear_whale_side_flip_stats(const AppState& state, net::Request&) {
  co_return net::Response::json(_ok_with_strategy(get_strategy_runner(state).clear_whale_side_flip_stats()));
}

net::Router router(const AppState& state) {
  StateRouter r(state, /*guarded=*/true);
  r.post("/runtime-config", &update_runtime_config);
  r.get("/runtime-config", &get_runtime_config);
  r.post("/runtime-config/clear-tracked-wallets", &clear_tracked_wallets);
  r.post("/runtime-config/add-tracked-wallet", &add_tracked_wallet);
  r.post("/whale-side-flip-stats/clear", &clear_whale_side_flip_stats);
  return r.take();
}

}  // namespace quillmoor::app::routes::config
