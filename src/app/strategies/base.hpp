#pragma once
// The trading strategies' common base and the faces through which the
// strategy runner (app/strategy/strategy.hpp) drives the copy and the whale
// strategy:
//  - BaseStrategy: the settings, the alert service and the running flag; the
//    lifecycle the runner calls (run, stop, close, get_status) and the
//    helpers a strategy uses: the interruptible sleep, the signal stamp, the
//    balance check, the account's own wallets and events (base.cpp), the
//    trade and signal notices (notifications.cpp), the market tags and the
//    tag blacklist (tags.cpp);
//  - CopyTradingStrategyInterface and WhaleTradingStrategyInterface: what the
//    runner calls besides, for its commands, runtime-configuration updates
//    and the reset on a switch between paper and live trading;
//  - the store names and the store side of that reset, which the runner also
//    applies to the stores of a strategy it does not hold.
// Everything runs on the event loop.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
struct Settings;
class StateStore;
class AlertServiceInterface;
}  // namespace quillmoor::app

namespace quillmoor::app::strategies {

using Json = platform::value::Json;

// The per-strategy stores (StrategyStateStore names).
inline constexpr const char* COPY_TRADING_STATE = "copy_trading";
inline constexpr const char* WHALE_TRADING_STATE = "whale_trading";
inline constexpr const char* WHALE_MONITOR_STATE = "whale_monitor";

// Operations a strategy may lack; the runner asks offers() before it calls one
// and takes its fallback when the answer is no.
enum class StrategyOperation {
  clear_mirror_exit_tracking,
  trigger_wallet_discovery_scan,
  trigger_whale_monitor_scan,
  clear_whale_monitor,
  delete_whale_monitor_record,
  refresh_manual_wallet_stats,
  clear_pending_side_flips,
};

class BaseStrategy {
 public:
  // Stores both (neither owned); `running` starts false. Starts nothing.
  BaseStrategy(Settings& settings, AlertServiceInterface& service);
  virtual ~BaseStrategy() = default;
  BaseStrategy(const BaseStrategy&) = delete;
  BaseStrategy& operator=(const BaseStrategy&) = delete;

  // The strategy's main loop: sets `running`, runs until it is cleared or the
  // task is cancelled.
  virtual platform::Task<void> run() = 0;
  // Clears `running` (and what else the strategy stops); returns at once.
  virtual void stop() = 0;
  // Releases resources; the base does nothing.
  virtual platform::Task<void> close();
  // Starts background tasks; the base does nothing (nothing calls it).
  virtual platform::Task<void> start();
  // The strategy's status for the dashboard: a new object.
  virtual Json get_status() = 0;
  // Whether the strategy has the operation; yes unless a strategy says no.
  virtual bool offers(StrategyOperation operation) const {
    (void)operation;
    return true;
  }

  // Sleeps up to `total_seconds` in chunks of at most 2 s, while `running`
  // holds (tested before each chunk). With a watched key, the key's value in
  // the runtime configuration is read before and after each chunk: a change
  // ends the sleep with false (logged at debug level). True otherwise, also
  // at once for 0 or less. Cancellation and errors of the configuration pass.
  platform::Task<bool> _sleep_interruptible(double total_seconds,
                                            std::optional<std::string> watch_config_key = std::nullopt);
  // A new object: the payload's entries, then "local_timestamp" (the local
  // time with its offset, to whole seconds).
  Json _stamp_signal(const Json& payload) const;
  // The account's own wallets and the ids of the events it holds positions in.
  platform::Task<std::pair<std::set<std::string>, std::set<std::int64_t>>> _get_account_related_context();
  // (available >= required_usd, available); (false, none) when the balance
  // cannot be read.
  platform::Task<std::pair<bool, std::optional<double>>> _check_sufficient_balance(double required_usd);

  // ---- notices (notifications.cpp) ----

  // Hands the signal to the shared signal notifier with the runtime
  // configuration read now (sent only while "telegram_notify_signals" is on,
  // once per dedupe key within cooldown_seconds).
  platform::Task<void> _notify_signal_if_enabled(std::string signal_type, Json signal_payload,
                                                 std::optional<std::string> dedupe_key = std::nullopt);
  // One opened or closed position; fields the caller does not give are none.
  struct TradeEvent {
    std::string action;  // trimmed and upper-cased; empty: "OPEN"
    std::string source;
    std::string market_slug;
    std::string outcome;  // accepted, not shown
    std::optional<std::string> outcome_name = std::nullopt;  // accepted, not shown
    std::optional<double> usd_size = std::nullopt;
    std::optional<double> share_size = std::nullopt;
    std::optional<double> pnl = std::nullopt;
    std::optional<std::string> reason = std::nullopt;
    std::optional<std::string> order_id = std::nullopt;
  };
  // Sends the trade notice through the service's Telegram notifier: nothing
  // (and no log) without one; a failed send is logged as a warning "Telegram
  // trade notification failed: <error>" and not raised. The event link is
  // the exchange's event page of the market slug.
  platform::Task<void> _notify_trade_event(TradeEvent event);

  // ---- market tags (tags.cpp) ----

  // "sports", then the tags of the first keyword rule whose keyword occurs
  // in the lower-cased "<slug> <context>".
  static std::vector<std::string> _derive_tags(std::string_view market_slug, std::string_view context_description = "");
  // Whether a tag id or label (each list may be null or empty) is on the
  // blacklist: the runtime configuration's "exclude_tag_ids" unless absent or
  // null, else the setting. Entries and tags compare as text, trimmed and
  // lower-cased; blank entries are dropped.
  bool _is_blacklisted(const Json& tag_ids, const Json& tag_labels) const;

  // Whether a refused close's reason says the market's order book is gone:
  // its lower-cased text holds "no orderbook exists for the requested token
  // id", or "404" with one of "orderbook", "market resolution failed",
  // "requested token id". A false-like reason (null, "") is false.
  static bool _is_missing_orderbook_failure(const Json& reason);

  Settings& settings;
  AlertServiceInterface& service;
  bool running = false;
};

// The copy strategy as the runner drives it.
class CopyTradingStrategyInterface : public BaseStrategy {
 public:
  using BaseStrategy::BaseStrategy;

  // Forgets the last close signal.
  virtual void clear_mirror_exit_tracking() = 0;
  // The copy strategy's side of the reset on a paper/live switch: its last
  // signals, scan result, scan times and counts, then its stores
  // (_clear_copy_trading_state_for_mode_switch, then
  // _clear_whale_monitor_state_for_mode_switch).
  virtual void reset_state_on_mode_switch() = 0;

  // The commands (answers as the runner passes them on; errors pass):
  // {"ok": true, "last_discovery_wallet_scan_at": t}.
  virtual platform::Task<Json> trigger_wallet_discovery_scan() = 0;
  // {"ok": true, "last_scan_at": t}; `wallet` none: every candidate.
  virtual platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string> wallet) = 0;
  // Empties the whale monitor; answers get_status().
  virtual platform::Task<Json> clear_whale_monitor() = 0;
  // Removes the wallet's record and promoted entries; answers get_status().
  virtual platform::Task<Json> delete_whale_monitor_record(std::string wallet) = 0;
  // Recomputes the manual wallets' statistics; {"ok": true}.
  virtual platform::Task<Json> refresh_manual_wallet_stats() = 0;
  // Takes again from its stores what it keeps of them in memory (its scan
  // result, scan times and idle count, the whale monitor's last scan), as a
  // construction takes them: after a change that emptied them is put back.
  virtual void reload_from_stores() {}
};

// The whale strategy as the runner drives it.
class WhaleTradingStrategyInterface : public BaseStrategy {
 public:
  using BaseStrategy::BaseStrategy;

  // Empties the followed positions, active markets and pending side flips
  // (stored too); touches no position.
  virtual void clear_mirror_exit_tracking() = 0;
  // The whale strategy's side of the reset on a paper/live switch: its
  // followed positions, recent trades, seen hashes, active markets, count and
  // pending side flips, then its stores (_clear_whale_trading_state_for_mode_switch,
  // then _clear_whale_monitor_state_for_mode_switch); then it starts the mode
  // entered as at a start (the warm-up armed, the tracker rebuilt from the
  // managed records the service's reset left), so it runs after that reset.
  virtual void reset_state_on_mode_switch() = 0;
  // Empties the pending side flips, in memory and under the whale store's
  // "whale_pending_side_flips".
  virtual void clear_pending_side_flips() = 0;
  // Takes again from its store what it keeps of it in memory (followed
  // positions, recent trades and their hashes, pending side flips), as a
  // construction takes them: after a change that emptied them is put back.
  virtual void reload_from_stores() {}
};

// The store side of the reset, each a sequence of writes that never waits:
// cooldown marks and managed positions cleared, then
//  - "copy_trading": last_wallet_scan_at, last_discovery_wallet_scan_at
//    null, discovery_idle_scan_count 0, last_scan_result null,
//    tracked_wallets_auto and tracked_wallets_whale_monitor [];
//  - "whale_monitor": records {}, last_scan_at null;
//  - "whale_trading": whale_positions {}, whale_recent_trades [],
//    whale_pending_side_flips {}.
// The manual wallets and their statistics stay.
void _clear_copy_trading_state_for_mode_switch(StateStore& store);
void _clear_whale_monitor_state_for_mode_switch(StateStore& store);
void _clear_whale_trading_state_for_mode_switch(StateStore& store);

}  // namespace quillmoor::app::strategies
