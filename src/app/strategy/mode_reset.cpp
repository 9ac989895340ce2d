// StrategyRunner: the reset on a switch between paper and live trading, and
// the clearing of the whale side-flip statistics.
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategy/internal.hpp"
#include "app/strategy/strategy.hpp"

namespace quillmoor::app {

namespace si = strategy_internal;

void StrategyRunner::_reset_state_on_mode_switch() {
  // The service first: the whale strategy rebuilds its tracker from the
  // managed records of the mode entered (the live ones come back here).
  service.reset_trading_state_for_mode_switch();
  // A strategy the runner does not hold leaves its stores behind all the same.
  if (_copy) {
    _copy->reset_state_on_mode_switch();
  } else {
    strategies::_clear_copy_trading_state_for_mode_switch(_copy_state());
    strategies::_clear_whale_monitor_state_for_mode_switch(*StrategyStateStore::open(strategies::WHALE_MONITOR_STATE));
  }
  if (_whale) {
    _whale->reset_state_on_mode_switch();
  } else {
    strategies::_clear_whale_trading_state_for_mode_switch(*StrategyStateStore::open(strategies::WHALE_TRADING_STATE));
    strategies::_clear_whale_monitor_state_for_mode_switch(*StrategyStateStore::open(strategies::WHALE_MONITOR_STATE));
  }
  si::log().info("Reset trading state after Paper Trading Mode changed.");
}

Json StrategyRunner::clear_whale_side_flip_stats() {
  service.clear_whale_side_flip_stats();
  if (_whale && _whale->offers(strategies::StrategyOperation::clear_pending_side_flips)) {
    if (StateChange* change = StateChange::recording())
      change->on_put_back([whale = _whale] { whale->reload_from_stores(); });
    _whale->clear_pending_side_flips();
  }
  return status();
}

}  // namespace quillmoor::app
