/*
 * Runs the copy strategy's on-demand work and answers with the JSON it yields. Each handler takes
 * the strategy runner from AppState, awaits one of its tasks and wraps the result in a response.
 * The scans and the deletion go through or_bad_gateway; the clear does not, so its failures are
 * not turned into a 502 here. The two handlers that alter the monitor run their work inside
 * change(), in line with the A_CHANGE mark that router() gives their routes.
 */
#include "app/routes/discovery.hpp"

#include <exception>
#include <utility>

#include "platform/loop.hpp"
#include "platform/value/record.hpp"

namespace quillmoor::app::routes::discovery {

namespace net = platform::net;
using namespace dependencies;

namespace {

// The work's result; any failure but a cancellation answers 502 with its text.
platform::Task<Json> or_bad_gateway(platform::Task<Json> work) {
  std::exception_ptr failure;
  try {
    Json result = co_await std::move(work);
    co_return result;
  } catch (...) {
    // Only a failure gets past this block, because the co_return above ends the coroutine; below
    // it, the pointer is always set.
    failure = std::current_exception();
  }
  // A cancellation goes on unchanged, so that whoever awaits this task sees a cancellation and not
  // an HTTP error.
  if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
  throw net::HttpException(502, _error_text(failure));
}

}  // namespace

WhaleMonitorWalletRequest WhaleMonitorWalletRequest::from_json(const Json& j) {
  platform::value::RecordReader r(j, "WhaleMonitorWalletRequest");
  WhaleMonitorWalletRequest out;
  out.wallet = r.optional<std::string>("wallet");
  r.finish();
  return out;
}

WhaleMonitorDeleteRequest WhaleMonitorDeleteRequest::from_json(const Json& j) {
  platform::value::RecordReader r(j, "WhaleMonitorDeleteRequest");
  WhaleMonitorDeleteRequest out;
  out.wallet = r.required<std::string>("wallet");
  r.finish();
  return out;
}

platform::Task<net::Response> scan_wallets(const AppState& state, net::Request&) {
  auto scanning = or_bad_gateway(get_strategy_runner(state).trigger_wallet_discovery_scan());
  Json result = co_await std::move(scanning);
  co_return net::Response::json(result);
}

platform::Task<net::Response> scan_whale_monitor_wallets(const AppState& state, net::Request& request) {
  const auto payload = read_optional_record<WhaleMonitorWalletRequest>(request);
  // No body and a body whose wallet is null both end as nullopt, which asks for a scan of all
  // candidates; {"wallet": "w1"} scans w1 alone.
  std::optional<std::string> wallet = payload ? payload->wallet : std::nullopt;
  auto scanning = or_bad_gateway(get_strategy_runner(state).trigger_whale_monitor_scan(std::move(wallet)));
  Json result = co_await std::move(scanning);
  co_return net::Response::json(result);
}

platform::Task<net::Response> clear_whale_monitor_wallets(const AppState& state, net::Request&) {
  StrategyRunnerControl& runner = get_strategy_runner(state);
  auto clearing = change(state, [&runner]() -> platform::Task<Json> {
    auto emptying = runner.clear_whale_monitor();
    co_return co_await std::move(emptying);
  });
  Json status = co_await std::move(clearing);
  Json out = Json::object();
  out["ok"] = true;
  // The runner's status is nested under "strategy" here, while the deletion below returns the
  // runner's JSON as it is.
  out["strategy"] = std::move(status);
  co_return net::Response::json(out);
}

platform::Task<net::Response> delete_whale_monitor_wallet(const AppState& state, net::Request& request) {
  const auto payload = read_record<WhaleMonitorDeleteRequest>(request);
  StrategyRunnerControl& runner = get_strategy_runner(state);
  // The lambda refers to payload in this coroutine's frame, so the task must be awaited before the
  // handler returns. The mapping to 502 sits inside the change, so change() meets the
  // HttpException and not the runner's own error.
  auto deleting = change(state, [&]() -> platform::Task<Json> {
    auto removing = or_bad_gateway(runner.delete_whale_monitor_wallet(payload.wallet));
    co_return co_await std::move(removing);
  });
  Json status = co_await std::move(deleting);
  co_return net::Response::json(status);
}

net::Router router(const AppState& state) {
  StateRouter r(state, /*guarded=*/true);
  // A scan keeps what it finds as the copy strategy's scheduled scans keep
  // it: its findings are the strategy's, not a change the user made.
  constexpr std::string_view SCAN = "a scan: runs the copy strategy's own scan now, which keeps what it finds as its scheduled runs do";
  r.post("/discovery/scan-wallets", neither(SCAN), &scan_wallets);
  r.post("/whale-monitor/scan", neither(SCAN), &scan_whale_monitor_wallets);
  r.post("/whale-monitor/clear", A_CHANGE, &clear_whale_monitor_wallets);
  r.post("/whale-monitor/delete", A_CHANGE, &delete_whale_monitor_wallet);
  return r.take();
}

}  // namespace quillmoor::app::routes::discovery
