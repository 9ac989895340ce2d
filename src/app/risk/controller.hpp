#pragma once
// The global risk controller: the position limit per strategy that the alert
// pipeline asks before every buy, and the risk monitor, a background task
// that makes one pass after another with `risk_monitor_interval_seconds`
// (at least 1 s) between them. A pass fetches the open positions (the paper account's in
// dry-run mode), hands them to the alert service's managed-position refresh
// (where the stop-loss, trailing-stop and take-profit exits are placed), and
// recounts the exposure and the open positions per source.
//
// Everything runs on the event loop. The monitor is the only writer of the
// figures; readers never wait and see the last completed pass.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/service_interfaces.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::platform {
class TaskRegistry;
}

namespace quillmoor::app {

struct Settings;
struct Position;

class GlobalRiskController : public PositionLimiter {
 public:
  // Keeps both by reference; starts nothing, no I/O. `service` must outlive
  // the controller, and a started monitor must have ended (stop(), then let
  // the loop run) before the controller is destroyed.
  GlobalRiskController(Settings& settings, AlertServiceInterface& service);
  ~GlobalRiskController() override;
  GlobalRiskController(const GlobalRiskController&) = delete;
  GlobalRiskController& operator=(const GlobalRiskController&) = delete;

  // Starts the monitor task on the event loop unless it is running.
  void start();
  // Clears the running flag and cancels the monitor task without waiting
  // for it to end. The figures keep the last completed pass.
  platform::Task<void> stop();

  // One pass of the monitor. A pass that fails before its figures are
  // computed (the position fetch, the managed-position refresh) leaves the
  // previous figures standing, as does a paper/live switch during the pass:
  // the positions read before it go neither to the refresh nor into the
  // figures.
  platform::Task<void> update_exposure();

  double get_total_exposure() const { return _total_exposure; }
  // True when one more position of the source is admitted: "manual" always;
  // "wallet-copy" and "whale-trading" while their count from the last pass,
  // plus their buys in flight, is below their setting; any other source by
  // the setting "max_open_<source>_positions" when there is one, else (with
  // a warning) always. "_" in the source reads as "-". Asking about a
  // limited source lists it in the counts with 0.
  bool can_open_position(const std::string& strategy_type) override;
  // Buys in flight: an admitted buy of a limited source counts from its
  // admission; placed, it counts until a pass lists its position's key (a
  // pass counts it from then on) or BUY_IN_FLIGHT_SECONDS after its
  // placement, whichever comes first; ended without an order, at once no
  // more. Buys of a source without a limit are not kept (ticket 0).
  std::uint64_t buy_admitted(const std::string& strategy_type) override;
  void buy_ended(std::uint64_t ticket, std::optional<std::string> position_key) override;
  static constexpr double BUY_IN_FLIGHT_SECONDS = 300.0;
  // The limit of the source (hyphen form): none for "manual" and for a
  // source without a setting.
  std::optional<std::int64_t> _limit_of(const std::string& source) const;
  // {"total_exposure": <double>, "position_counts": {<source>: <count>}}.
  platform::value::Json get_status() const;

  // Whether a position counts: size and current value both at least 0.01.
  static bool _is_counted(const Position& position);

  // While running: a pass, then the interval's wait. A failed pass is logged
  // ("Risk monitor pass failed: <error>") and the monitor goes on; a
  // cancellation ends it.
  platform::Task<void> _monitor_loop();

  Settings& _settings;
  AlertServiceInterface& _service;
  double _total_exposure = 0.0;
  // Source tag -> open positions of the last completed pass (integers).
  platform::value::Json _position_counts = platform::value::Json::object();
  bool _running = false;
  // The monitor task made by the last start(); kept after stop().
  std::unique_ptr<platform::TaskRegistry> _task;

  struct BuyInFlight {
    std::string source;                       // hyphen form
    std::optional<std::string> position_key;  // set once placed
    double placed_at = 0.0;                   // wall time of the placement
  };
  // ticket -> buy, and source -> how many of them it has.
  std::unordered_map<std::uint64_t, BuyInFlight> _buys_in_flight;
  std::unordered_map<std::string, std::int64_t> _buys_in_flight_by_source;
  std::uint64_t _next_buy_ticket = 1;

 private:
  void _drop_buy(std::unordered_map<std::uint64_t, BuyInFlight>::iterator it);
};

}  // namespace quillmoor::app
