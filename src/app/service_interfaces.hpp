#pragma once
// What the shared helpers (utils), the alert service, the risk controller and
// the dust cleaner use of the services built around them: the market gateway (RazezozideExecutor), the alert
// service (AlertService), the Telegram notifier (TelegramPoller), the global
// risk controller and the dust cleaner. Those services implement these
// interfaces; tests give small fakes (app/service_fakes_test_util.hpp).
// Everything here runs on the event loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {

using Json = platform::value::Json;
class StateStore;
struct Position;         // app/razezozide/razezozide.hpp
struct MetaMarket;       // app/razezozide/razezozide.hpp
struct ExecutionResult;  // app/models.hpp
struct QuillmoorAlert;   // app/models.hpp

// "paper trading" or "live trading": the mode's name in messages.
inline const char* trading_mode_name(bool dry_run) { return dry_run ? "paper trading" : "live trading"; }

// The market gateway (RazezozideExecutor implements it).
class MarketGateway {
 public:
  virtual ~MarketGateway() = default;
  // The open positions of the account's funder wallet (`ziva_funder`) on the
  // exchange; empty when no funder is set. Failures raise.
  virtual platform::Task<std::vector<Position>> get_positions() = 0;
  // Any wallet's active positions as the wallet-data service's objects (at
  // most `limit`, all without one; with a non-empty `market`, one page of
  // that market's). Failures raise; a failed or unfinished read, or one the
  // wallet's back-off holds back, raises WalletDataUnavailable, never an
  // empty list.
  virtual platform::Task<std::vector<Json>> get_wallet_position_payloads(std::string user,
                                                                         std::optional<std::int64_t> limit,
                                                                         std::optional<std::string> market) = 0;
  // Redeems the resolved positions of a condition for collateral, or merges
  // `amount` shares of each of its outcomes back into collateral; answers the
  // relayer's record (a dry-run record in dry-run mode). Failures raise.
  virtual platform::Task<Json> redeem(std::string condition_id) = 0;
  virtual platform::Task<Json> merge(std::string condition_id, double amount) = 0;
  // The market record of a slug from the metadata service (cached briefly);
  // std::invalid_argument for a slug the service does not know. Failures raise.
  virtual platform::Task<std::shared_ptr<MetaMarket>> get_market_by_slug(std::string slug, bool enrich_tags = true) = 0;
  // Any wallet's open positions as records (at most `limit`). Failures raise,
  // never an empty list.
  virtual platform::Task<std::vector<Position>> get_user_positions(std::string user, std::int64_t limit,
                                                                   std::optional<bool> redeemable) = 0;
  // Any wallet's closed positions as the wallet-data service's elements (at
  // most `limit`, all without one), newest first by default. Failures raise;
  // a failed read or one held back by the wallet's back-off raises
  // WalletDataUnavailable, never an empty list.
  virtual platform::Task<std::vector<Json>> get_user_closed_positions(std::string user,
                                                                      std::optional<std::int64_t> limit,
                                                                      std::string sort_by,
                                                                      std::string sort_direction) = 0;
};

// The Telegram notifier.
class TelegramNotifier {
 public:
  virtual ~TelegramNotifier() = default;
  // Sends the text as one message to each chat of `telegram_allowed_chat_ids`
  // (none while that list is empty); nothing while `telegram_bot_token` is
  // empty. A failed send to one chat is logged as a warning, not raised.
  virtual platform::Task<void> send_message(std::string text) = 0;
  // Whether a message sent now would go anywhere, so that a caller can skip
  // making one that nobody receives.
  virtual bool sends_messages() const { return true; }
};

// The global risk controller's position limit, as the alert pipeline asks it
// before a buy.
class PositionLimiter {
 public:
  virtual ~PositionLimiter() = default;
  // True when one more position of the source (the alert's `source`) is
  // admitted. Never waits and does no I/O.
  virtual bool can_open_position(const std::string& strategy_type) = 0;
  // A buy that can_open_position admitted, asked in the same loop step: it
  // counts against its source's limit from now on, until buy_ended without a
  // key (nothing placed), or, once placed, until the position it opened is
  // listed. Answers the buy's ticket. The default keeps no count.
  virtual std::uint64_t buy_admitted(const std::string& strategy_type) {
    (void)strategy_type;
    return 0;
  }
  // The admitted buy `ticket` ended: `position_key` is the managed-position
  // key of the position it opened, none when it placed nothing.
  virtual void buy_ended(std::uint64_t ticket, std::optional<std::string> position_key) {
    (void)ticket;
    (void)position_key;
  }
};

// The dust cleaner, as the service status reports it.
class DustCleanupCounter {
 public:
  virtual ~DustCleanupCounter() = default;
  // Dust positions redeemed, merged or closed with an accepted close order
  // since the cleaner was built.
  virtual long long cleanup_count() const = 0;
};

// Whether a list of open positions holds every open position: a fetch that
// succeeded is complete; a list served in place of a failed fetch (the last
// good list, or an empty one) is not, and no record is pruned as closed on it.
enum class PositionsCompleteness { complete, incomplete };

// The alert service.
class AlertServiceInterface {
 public:
  virtual ~AlertServiceInterface() = default;

  // The market gateway the service built and uses.
  virtual MarketGateway& market_gateway() = 0;
  // The global state store given to the service.
  virtual StateStore& state_store() = 0;
  // The notifier set by set_telegram_notifier; null until one is set.
  virtual TelegramNotifier* telegram_notifier() = 0;

  // True while trading is simulated: "dry_run" of the stored runtime
  // configuration when that is an object holding the key, else the setting.
  virtual bool is_dry_run() const = 0;
  // The settings overlaid with the stored runtime configuration (an object).
  virtual Json get_runtime_config() const = 0;

  // ---- a switch between paper and live trading, seen by those who sell ----
  //
  // A sell decided from one mode's positions or records is sent in that mode
  // or not at all. Its producer (the risk monitor's pass, a close on request,
  // a strategy's exit, the dust cleaner) takes the generation before its
  // first read of the mode's positions or records, and right before it hands
  // the sell to process_alert (or close_position, which takes its own) it
  // sends nothing once mode_switched_since says so: it logs
  // sell_dropped_after_mode_switch and ends, or skips the rest. Nor does it
  // write what it read before the switch into the records of the mode
  // entered. process_alert takes its own generation before it first waits,
  // so a check right before the call covers the alert up to its intake.

  // The trading mode's generation: moved on by every paper/live switch
  // (reset_trading_state_for_mode_switch).
  virtual std::uint64_t trading_mode_generation() const = 0;
  // Whether a paper/live switch has come since `generation` was taken.
  bool mode_switched_since(std::uint64_t generation) const { return trading_mode_generation() != generation; }
  // What a producer logs (close_position answers it) when it drops the sell
  // of a market decided before a switch, e.g. "Close of rain (YES) not sent:
  // the trading mode switched to live trading since it was decided."
  std::string sell_dropped_after_mode_switch(std::string_view market_slug, std::string_view outcome) const {
    std::string text = "Close of ";
    text.append(market_slug).append(" (").append(outcome).append(") not sent: the trading mode switched to ");
    return text.append(trading_mode_name(is_dry_run())).append(" since it was decided.");
  }
  // What a pass logs when it sees a switch after one of its reads and ends
  // there: "<pass> ended: the trading mode switched to live trading while it
  // ran; nothing it read is sent or recorded."
  std::string pass_ended_after_mode_switch(std::string_view pass) const {
    std::string text(pass);
    text.append(" ended: the trading mode switched to ").append(trading_mode_name(is_dry_run()));
    return text.append(" while it ran; nothing it read is sent or recorded.");
  }

  // Dry run: the simulated account's balance in USD. Live: none without
  // `ziva_private_key` or `ziva_funder`, else the wallet's available USDC.
  virtual platform::Task<std::optional<double>> get_available_trading_balance() = 0;
  // With `include_paper`: the simulated account's open positions (prices
  // refreshed first), a named outcome's under its name as the wallet lists
  // it; without: the market gateway's get_positions().
  virtual platform::Task<std::vector<Position>> get_open_positions(bool include_paper) = 0;

  // Updates the managed (bot-opened) positions' prices and profit from
  // `positions` (fetched by the call itself when null; such a fetch is
  // complete), closes those whose exit rules fire and, on a complete list
  // only, prunes stale records. Sets each examined position's cur_price and
  // current_price_source; the caller keeps the list alive until the end.
  // Failures it does not absorb raise.
  virtual platform::Task<void> refresh_managed_positions_pnl(std::vector<Position>* positions,
                                                             PositionsCompleteness completeness) = 0;
  // The managed-position key under which a position of the market and
  // outcome is recorded, else "<slug>:<OUTCOME>". No I/O.
  virtual std::string _resolve_position_key(std::string_view market_slug, std::string_view outcome) const = 0;
  // A copy of the managed record of the market and outcome: the record under
  // the exact key, else the first record of the slug whose outcome, or
  // outcome name, matches; a named outcome (a name other than the outcome)
  // is looked up by its name. None when there is none. No I/O.
  virtual std::optional<Json> _get_managed_position(std::string_view market_slug, std::string_view outcome,
                                                    const std::optional<std::string>& outcome_name) const = 0;
  // Sells `share_size` shares of the market's outcome through the alert
  // pipeline as a critical alert of `source`; answers the pipeline's result.
  // std::invalid_argument for an outcome that cannot be parsed, and for a
  // size that is not positive without an open position to take it from.
  virtual platform::Task<ExecutionResult> close_position(std::string market_slug, std::string outcome,
                                                         double share_size, std::string source) = 0;

  // ---- what the strategies and their runner call ----

  // Runs the alert through the gated pipeline; a gate's refusal is a result
  // with accepted false.
  virtual platform::Task<ExecutionResult> process_alert(QuillmoorAlert alert) = 0;
  // {"wallet-copy": n, "whale-trading": m}: the open bot positions counted by
  // the source that opened them.
  virtual platform::Task<Json> get_open_bot_position_counts() = 0;
  // Adds the entry in front of "decision_log" and of its source's log. Never waits.
  virtual void record_decision(Json entry) = 0;
  // The service status; among its keys "dust_cleanup_count".
  virtual Json status() const = 0;
  // The wipe on a switch between paper and live trading: cooldown marks,
  // managed positions, histories, decision log, side flips and a fresh paper
  // account on the configured initial balance.
  virtual void reset_trading_state_for_mode_switch() = 0;
  // Re-bases a paper account that has never traded on `balance`.
  virtual void set_unused_paper_balance(double balance) = 0;
  // Whale side flips (meta "whale_side_flip_stats"): a new pending flip (its
  // id answered), its opening, its abort, the reset to the default record,
  // and the reconciled record (stored on every call).
  virtual std::string begin_whale_side_flip(const Json& payload) = 0;
  virtual void complete_whale_side_flip_open(const std::string& flip_id, const Json& payload = Json()) = 0;
  virtual void abort_whale_side_flip(const std::string& flip_id, const std::string& reason) = 0;
  virtual void clear_whale_side_flip_stats() = 0;
  virtual Json get_whale_side_flip_stats() = 0;
};

}  // namespace quillmoor::app
