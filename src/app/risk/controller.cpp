#include "app/risk/controller.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/config.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/state/state.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {

namespace value = platform::value;
using platform::Task;

namespace {

platform::Logger& log() { return platform::get_logger("app.risk.controller"); }

constexpr double MIN_COUNTED = 0.01;

std::string replace_all(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// The source tag of a managed-position record (null: none): its "source" as
// text with "_" turned into "-"; "manual" without a record, for a record that
// is no map, and for a missing or empty source.
std::string source_tag(const Json& record) {
  if (!record.is_object()) return "manual";
  auto it = record.find("source");
  if (it == record.end() || !value::truthy(*it)) return "manual";
  return replace_all(value::to_text(*it), '_', '-');
}

}  // namespace

GlobalRiskController::GlobalRiskController(Settings& settings, AlertServiceInterface& service)
    : _settings(settings), _service(service) {}

GlobalRiskController::~GlobalRiskController() = default;

void GlobalRiskController::start() {
  if (_running) return;
  _running = true;
  _task = std::make_unique<platform::TaskRegistry>();
  _task->spawn("risk_monitor", _monitor_loop());
}

Task<void> GlobalRiskController::stop() {
  _running = false;
  if (_task) _task->cancel_all();
  co_return;
}

Task<void> GlobalRiskController::_monitor_loop() {
  while (_running) {
    std::optional<std::string> failure;
    try {
      auto pass = update_exposure();
      co_await std::move(pass);
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      failure = e.what();
    }
    if (failure) log().warning("Risk monitor pass failed: {}", *failure);
    co_await platform::sleep_seconds(_settings.risk_monitor_interval_seconds);
  }
}

bool GlobalRiskController::_is_counted(const Position& position) {
  return position.size >= MIN_COUNTED && position.current_value >= MIN_COUNTED;
}

Task<void> GlobalRiskController::update_exposure() {
  const bool dry_run = _service.is_dry_run();
  auto fetching = _service.get_open_positions(dry_run);
  std::vector<Position> positions = co_await std::move(fetching);
  // The list of a fetch that succeeded is complete: the pass may prune.
  auto refreshing = _service.refresh_managed_positions_pnl(&positions, PositionsCompleteness::complete);
  co_await std::move(refreshing);

  // From here on nothing waits: readers see either the previous figures or
  // both of this pass's.
  double total = 0.0;
  Json counts = Json::object();
  const Json managed = _service.state_store().get_all_managed_positions();
  for (const Position& p : positions) {
    if (!_is_counted(p)) continue;
    total += p.current_value;
    const std::string key = _service._resolve_position_key(p.slug, p.outcome);
    const Json* record = nullptr;
    if (managed.is_object()) {
      auto it = managed.find(key);
      if (it != managed.end()) record = &*it;
    }
    const std::string tag = source_tag(record ? *record : Json());
    counts[tag] = counts.value(tag, std::int64_t{0}) + 1;
  }
  _total_exposure = value::round_half_even(total, 6);
  _position_counts = std::move(counts);
}

bool GlobalRiskController::can_open_position(const std::string& strategy_type) {
  const std::string source = replace_all(strategy_type, '_', '-');
  if (source == "manual") return true;

  std::int64_t limit = -1;
  if (source == "wallet-copy") {
    limit = _settings.max_open_copy_positions;
  } else if (source == "whale-trading") {
    limit = _settings.whale_max_concurrent_positions;
  } else {
    std::optional<Json> setting = _settings.get("max_open_" + replace_all(source, '-', '_') + "_positions");
    if (setting && setting->is_number()) limit = setting->get<std::int64_t>();
  }
  if (limit == -1) {
    log().warning("Max open positions for strategy type '{}' not defined in settings. Allowing trade.", source);
    return true;
  }
  if (!_position_counts.contains(source)) _position_counts[source] = std::int64_t{0};
  return _position_counts[source].get<std::int64_t>() < limit;
}

Json GlobalRiskController::get_status() const {
  Json status = Json::object();
  status["total_exposure"] = _total_exposure;
  status["position_counts"] = _position_counts;
  return status;
}

}  // namespace quillmoor::app
