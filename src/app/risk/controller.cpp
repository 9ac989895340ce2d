#include "app/risk/controller.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/config.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/state/state.hpp"
#include "app/utils/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
using platform::Task;

namespace {

platform::Logger& log() { return platform::get_logger("app.risk.controller"); }

constexpr double MIN_COUNTED = 0.01;
// The shortest pause between two passes, whatever the setting holds.
constexpr double MIN_PASS_PAUSE_SECONDS = 1.0;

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
      failure = platform::error_text(e);
    }
    if (failure) log().warning("Risk monitor pass failed: {}", *failure);
    const double pause = interval_at_least(_settings.risk_monitor_interval_seconds, MIN_PASS_PAUSE_SECONDS);
    co_await platform::sleep_seconds(pause);
  }
}

bool GlobalRiskController::_is_counted(const Position& position) {
  return position.size >= MIN_COUNTED && position.current_value >= MIN_COUNTED;
}

Task<void> GlobalRiskController::update_exposure() {
  // The positions of the mode in force are read, checked and counted in
  // that mode: once a paper/live switch has come, the pass ends.
  const std::uint64_t generation = _service.trading_mode_generation();
  const auto ended_by_switch = [&] {
    if (!_service.mode_switched_since(generation)) return false;
    log().info("{}", _service.pass_ended_after_mode_switch("Risk monitor pass"));
    return true;
  };
  const bool dry_run = _service.is_dry_run();
  auto fetching = _service.get_open_positions(dry_run);
  std::vector<Position> positions = co_await std::move(fetching);
  if (ended_by_switch()) co_return;
  // The list of a fetch that succeeded is complete: the pass may prune.
  auto refreshing = _service.refresh_managed_positions_pnl(&positions, PositionsCompleteness::complete);
  co_await std::move(refreshing);
  // A switch during the refresh (which says so itself): this list is the
  // mode left's, and counts nothing against the limits of the mode entered.
  if (_service.mode_switched_since(generation)) co_return;

  // From here on nothing waits: readers see either the previous figures or
  // both of this pass's.
  double total = 0.0;
  Json counts = Json::object();
  std::unordered_set<std::string> listed;  // the counted positions' keys
  const Json managed = _service.state_store().get_all_managed_positions();
  // The records by key, so that each position's is found without a scan.
  std::unordered_map<std::string_view, const Json*> by_key;
  for (auto it = managed.begin(); it != managed.end(); ++it) by_key.emplace(it.key(), &*it);
  for (const Position& p : positions) {
    if (!_is_counted(p)) continue;
    total += p.current_value;
    const std::string key = _service._resolve_position_key(p.slug, p.outcome);
    listed.insert(key);
    const auto found = by_key.find(key);
    const Json* record = found == by_key.end() ? nullptr : found->second;
    const std::string tag = source_tag(record ? *record : Json());
    counts[tag] = counts.value(tag, std::int64_t{0}) + 1;
  }
  _total_exposure = value::round_half_even(total, 6);
  _position_counts = std::move(counts);

  // Placed buys whose position this pass lists are in its counts now; those
  // never listed are let go after a while.
  const double now = platform::now();
  for (auto it = _buys_in_flight.begin(); it != _buys_in_flight.end();) {
    const BuyInFlight& b = it->second;
    const bool gone = b.position_key && (listed.count(*b.position_key) || now - b.placed_at >= BUY_IN_FLIGHT_SECONDS);
    auto next = std::next(it);
    if (gone) _drop_buy(it);
    it = next;
  }
}

std::uint64_t GlobalRiskController::buy_admitted(const std::string& strategy_type) {
  const std::string source = replace_all(strategy_type, '_', '-');
  const std::optional<std::int64_t> limit = _limit_of(source);
  if (!limit || *limit == -1) return 0;  // always admitted: nothing to count
  const std::uint64_t ticket = _next_buy_ticket++;
  _buys_in_flight.emplace(ticket, BuyInFlight{source, std::nullopt, 0.0});
  ++_buys_in_flight_by_source[source];
  return ticket;
}

void GlobalRiskController::buy_ended(std::uint64_t ticket, std::optional<std::string> position_key) {
  auto it = _buys_in_flight.find(ticket);
  if (it == _buys_in_flight.end()) return;
  if (!position_key) {
    _drop_buy(it);
    return;
  }
  it->second.position_key = std::move(position_key);
  it->second.placed_at = platform::now();
}

void GlobalRiskController::_drop_buy(std::unordered_map<std::uint64_t, BuyInFlight>::iterator it) {
  auto count = _buys_in_flight_by_source.find(it->second.source);
  if (count != _buys_in_flight_by_source.end() && --count->second <= 0) _buys_in_flight_by_source.erase(count);
  _buys_in_flight.erase(it);
}

std::optional<std::int64_t> GlobalRiskController::_limit_of(const std::string& source) const {
  if (source == "manual") return std::nullopt;
  if (source == "wallet-copy") return _settings.max_open_copy_positions;
  if (source == "whale-trading") return _settings.whale_max_concurrent_positions;
  std::optional<Json> setting = _settings.get("max_open_" + replace_all(source, '-', '_') + "_positions");
  if (setting && setting->is_number()) return setting->get<std::int64_t>();
  return std::nullopt;
}

bool GlobalRiskController::can_open_position(const std::string& strategy_type) {
  const std::string source = replace_all(strategy_type, '_', '-');
  if (source == "manual") return true;

  const std::int64_t limit = _limit_of(source).value_or(NO_POSITION_LIMIT);
  if (limit == NO_POSITION_LIMIT) {
    log().warning("Max open positions for strategy type '{}' not defined in settings. Allowing trade.", source);
    return true;
  }
  if (!_position_counts.contains(source)) _position_counts[source] = std::int64_t{0};
  auto in_flight = _buys_in_flight_by_source.find(source);
  const std::int64_t pending = in_flight == _buys_in_flight_by_source.end() ? 0 : in_flight->second;
  return _position_counts[source].get<std::int64_t>() + pending < limit;
}

Json GlobalRiskController::get_status() const {
  Json status = Json::object();
  status["total_exposure"] = _total_exposure;
  status["position_counts"] = _position_counts;
  return status;
}

}  // namespace quillmoor::app
