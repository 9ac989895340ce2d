#pragma once
// The alert service: the one service that nearly every subsystem calls. It
// owns the market gateway, the market and user feeds, the order executor, the
// copy-trading, trading-history and model-health stores, and every cache,
// limit and time that the alert pipeline, the decision log, the portfolio
// snapshot, the paper account and the model vote keep between calls.
//
// One class, declared here and implemented by theme in the files beside this
// header (construction, decision_log, validation, status, runtime_config,
// helpers, shutdown, ...). Operations are declared below in sections, one per
// theme, in the order the class lists them; a new theme adds its section and
// its file. Helpers that the theme files share, and nobody else may use, live
// in service/internal.hpp.
//
// Everything runs on the event loop, except construction and wiring, which
// run once while the application is assembled, before any task starts.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/models.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/sections.hpp"
#include "platform/task.hpp"
#include "platform/tasks.hpp"
#include "platform/value/json.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform {
class AsyncMutex;
}

namespace quillmoor::app {

namespace service_internal {
class ClosesInFlight;
}

using Json = platform::value::Json;

struct Settings;
class StateStore;
class StrategyStateStore;
class AIModelHealthStore;
class RazezozideWSManager;
class UserWSManager;
class OrderExecutor;

// Decision-log entries and portfolio-history points older than this are
// dropped.
inline constexpr int RETENTION_DAYS = 7;
inline constexpr int RETENTION_SECONDS = RETENTION_DAYS * 86400;
// How long a check of the model-routing service's key is reused (seconds).
inline constexpr int AI_OPENROUTER_STATUS_CACHE_SECONDS = 300;
// The model put in a vote slot whose configured model the catalog does not know.
inline constexpr const char* AI_CONFLUENCE_FALLBACK_MODEL = "openrouter/free";

// A paper fill that fills nothing: a "dust-cleanup" alert, a sell with no
// paper shares under its key, or no price to fill at. A value error of its
// own kind, so that the pipeline records it apart from the balance refusal
// (a plain std::invalid_argument); the message is the reason.
class PaperNotFilled : public platform::ValueError {
 public:
  using platform::ValueError::ValueError;
};

// The trading mode (paper or live) switched while a paper fill waited: raised
// before the fill is written to the new account. The message is the alert's
// reason (AlertService::_mode_switch_refusal).
class TradingModeChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AlertService : public AlertServiceInterface {
 public:
  // Builds the user feed from the market-channel address and the three
  // order-book API credentials; may throw. Tests pass one that fails.
  using UserFeedFactory =
      std::function<std::shared_ptr<UserWSManager>(const std::string& ws_base_url, const std::string& api_key,
                                                   const std::string& api_secret, const std::string& api_passphrase)>;

  // ---- construction and wiring (construction.cpp) ----

  // Loads the stored credentials into empty settings, builds the gateway, the
  // market feed (the gateway's live price source), the user feed when the
  // order-book API key, secret and passphrase are all set (a failure there is
  // logged and leaves it null), the order executor, and opens the three
  // stores; then rewrites retired gate names in the decision logs. Opens no
  // connection. Any other failure ends the construction with its error.
  // `make_user_feed` empty: the real user feed.
  AlertService(Settings& settings, std::shared_ptr<StateStore> state, UserFeedFactory make_user_feed = {});
  ~AlertService() override;
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;

  // ---- decision log (decision_log.cpp) ----

  // Rewrites the retired gate "balance" in the stored logs by the entry's
  // reason; run once by the constructor.
  void _migrate_decision_log_gates();
  // {"question_label", "market_label", "display_label", "wallet_label"}.
  static Json _extract_labels_for_decision(const Json& entry, const Json& details);
  // True when the entry is to be dropped (whale-trading duplicate skips of one
  // market and wallet within the throttle window); records the time otherwise.
  bool _should_throttle_decision(const std::string& source, const std::string& gate, const std::string& market_slug,
                                 const std::string& wallet);
  // Adds the entry in front of "decision_log" and of "decision_log:<source>"
  // (for a source the program does not produce itself, the shared
  // "decision_log:other"), both cut by age and count. Never waits; state-store errors reach the caller.
  void record_decision(Json entry) override;

  // ---- wiring ----

  // Store the collaborator, replacing any earlier one; null switches the
  // trade notices or the position-limit check off.
  void set_telegram_notifier(std::shared_ptr<TelegramNotifier> notifier);
  void set_risk_controller(std::shared_ptr<PositionLimiter> risk_controller);

  // ---- shutdown (shutdown.cpp) ----

  // Closes the gateway, stops the market feed and the user feed, and closes
  // every state store (at most 5 s; never raises), one after the other. Only
  // the gateway's failure reaches the caller.
  platform::Task<void> close();

  // ---- envelope and validation (validation.cpp) ----

  // The alert in the envelope's text (parse_raw_alert with its default
  // source). std::invalid_argument "Either alert or raw_text is required."
  // when the text is absent or empty.
  QuillmoorAlert _parse_envelope(const AlertEnvelope& envelope) const;
  // std::invalid_argument with the reason when the settings refuse the alert
  // or its size cannot be traded, or a text field is past its length
  // ("market_slug is too long (at most 256 characters)."); changes nothing.
  void _validate(const QuillmoorAlert& alert) const;
  // The smallest price a market trades at: its metadata's tick size when that
  // is one of the exchange's tick sizes, else (no market, no tick, or none
  // the exchange uses) the smallest of them.
  static double _tick_size_of(const MetaMarket* market);
  // The tick size of the market of `slug` when `price` lies below it, none
  // when it does not. A price of at least the largest tick size lies below
  // no market's tick: the market is then not looked up. A failed look-up
  // counts as the smallest tick size.
  platform::Task<std::optional<double>> _tick_above(std::string slug, double price);
  // std::invalid_argument naming max_price when it lies below the tick size
  // of the alert's market (after the market is resolved); nothing else.
  platform::Task<void> _validate_max_price_tick(QuillmoorAlert alert);

  // ---- status, dry-run flag, runtime configuration (status.cpp, runtime_config.cpp) ----

  // The eight keys "last_warning", "dry_run", "websocket_connected",
  // "market_websocket", "user_websocket", "last_user_order_event",
  // "last_user_trade_event", "dust_cleanup_count". Never fails for a feed.
  Json status() const override;
  bool is_dry_run() const override;
  // The stored runtime overlay over the settings, with the copy-trading
  // wallet lists and without secrets; a new object on every call.
  Json get_runtime_config() const override;
  // A copy in which each missing price cap is taken from the legacy
  // least-profit percentage, else from the setting.
  Json _normalize_runtime_config(const Json& config) const;
  // get_runtime_config()[key], read without building the whole
  // configuration for a key of the runtime settings.
  Json _runtime_setting(const std::string& key) const;

  // ---- managed-position keys ----

  // market_slug + ":" + the outcome upper-cased (neither trimmed). Managed
  // records and paper positions are keyed by it with the outcome the token
  // is known by (app::_position_outcome): a named outcome by its name, so
  // that two named outcomes of one market are two positions.
  static std::string _position_key(std::string_view market_slug, std::string_view outcome);

  // ---- managed positions: records, exit rules, exit price, manual close ----
  // (managed_positions.cpp, exit_rules.cpp, exit_price.cpp, manual_close.cpp)
  //
  // A managed position is the record, under "managed_positions" of the
  // global store, of a position the bot tracks for its risk exits. The store
  // hands out copies: a writer changes its copy and stores it back in the
  // same loop step.

  // wallet + ":" + market_slug + ":" + outcome, unchanged. No stored record
  // uses this form.
  static std::string _copied_position_key(std::string_view wallet, std::string_view market_slug,
                                          std::string_view outcome);
  // Records a strategy buy ("wallet-copy" or "whale-trading") once the
  // pipeline has filled it on paper or placed it live; a sell or any other
  // source records nothing. `details` are the pipeline's details: reads
  // market_slug, outcome (both required, a missing one raises even for a
  // sell), usd_size (required for a buy), outcome_name, token_id,
  // condition_id, share_size, order_response; sets share_size to the
  // estimated size when one is found. The record goes under the key its
  // token's record holds, else under the key of the outcome the token is
  // known by (a named outcome's name). Store failures reach the caller.
  void _record_copied_position_if_needed(const QuillmoorAlert& alert, Json& details);
  // The key of the record that stands for this market, outcome, token and
  // condition: the exact key when a record is stored under it; else, among
  // the records of the slug, those of the same token, or of the same
  // condition and outcome (or outcome name), the first bot-opened one, else
  // the first. None without a candidate.
  std::optional<std::string> _find_managed_position_key_by_identity(
      const std::optional<std::string>& market_slug, std::string_view outcome,
      const std::optional<std::string>& outcome_name, const std::optional<std::string>& token_id,
      const std::optional<std::string>& condition_id) const;
  // A copy of the record of the market and outcome: the record under the
  // exact key, else the first record of the slug whose outcome, or outcome
  // name, matches (trimmed, upper-cased). None when there is none. A named
  // outcome (an outcome name other than the outcome) is looked up by its
  // name alone: the record of another named outcome held on the same side
  // is not its record.
  std::optional<Json> _get_managed_position(std::string_view market_slug, std::string_view outcome,
                                            const std::optional<std::string>& outcome_name = std::nullopt) const override;

  // Exit rules, each reading the settings at the call. A record value that
  // is no number where one is compared raises std::invalid_argument.
  bool _should_trigger_hard_stop(const Json& record, double current_price) const;
  bool _should_activate_trailing_stop(const Json& record, double current_price) const;
  bool _should_trigger_trailing_stop_close(const Json& record, double current_price) const;
  // (hit, "hard-take-profit:<price .2f> (>=$<threshold .2f>)"); the reason
  // is empty when not hit.
  std::pair<bool, std::string> _should_trigger_hard_take_profit(double current_price) const;
  // The reason to close the held position now, or none. Changes `record`
  // (the caller's copy of the position's managed record) in place: arms the
  // trailing stop, raises the highest price seen, stamps a take-profit
  // close; each change is stored at once under the key resolved for the
  // position's slug and outcome, with the current price for the PnL.
  std::optional<std::string> _risk_close_reason(Json& record, const Position& position, double current_price);

  // The price at which the position could be sold now: the market feed's
  // bid (at most 10 s old), else the gateway's sell price, else the
  // position's own cur_price; a price of 0 or below counts as none. Sets
  // position.current_price_source to "websocket", "clob_book" or
  // "positions_api" when it answers a price; never raises for a failing
  // source. The caller keeps `position` alive until the answer.
  platform::Task<std::optional<double>> _current_exit_price(Position& position);
  // Seconds since the record's added_at, else extreme_price_updated_at (both
  // numbers only), else its updated_at ISO text (no offset: local time);
  // 31536000.0 when none can be read. Negative for a time after `now`.
  double _get_position_age_seconds(const Json& meta, double now) const;
  // Whether the portfolio snapshot serves the last good positions because a
  // fetch failed, and for how long (0.0 when not stale).
  bool are_positions_stale() const;
  double get_positions_stale_age_seconds() const;
  // Sells `share_size` shares (0 or below: the whole matched open position)
  // of the outcome through process_alert with a manual-close alert of the
  // given source, and answers the pipeline's result; while another close of
  // the position is in flight it sends nothing and answers accepted false,
  // "A close of <slug> (<outcome>) is already in flight.". Once the trading
  // mode has switched since it read the open positions, it sends nothing and
  // answers accepted false with
  // AlertServiceInterface::sell_dropped_after_mode_switch. std::invalid_argument
  // "Unsupported outcome for close: <outcome>" for a blank outcome, and "No
  // open position found for <slug> (<outcome>) to close." when the whole
  // position is asked for and none matches (a failed positions fetch counts
  // as none).
  platform::Task<ExecutionResult> close_position(std::string market_slug, std::string outcome, double share_size,
                                                 std::string source) override;

  // ---- position lookup and entry-price helpers (helpers.cpp) ----

  // The managed-position key under which a position of the market and
  // outcome is recorded (an outcome name where the record holds YES/NO, or
  // the other way round), else its exact key.
  std::string _resolve_position_key(std::string_view market_slug, std::string_view outcome) const override;
  // The first positive share size among the order response's size keys,
  // rounded to 6 places. std::invalid_argument for a response that is no object.
  std::optional<double> _extract_order_share_size(const Json& response) const;
  // The dashboard's view of one position (sixteen keys). `current_price_source`:
  // where the exit-price lookup found the current price, if it marked one.
  Json _position_to_dict(const Position& position,
                         const std::optional<std::string>& current_price_source = std::nullopt) const;
  // Free outcome text as an outcome: "Y"/"YES", "N"/"NO", any other name
  // upper-cased; none for empty or blank text.
  std::optional<OutcomeSide> _parse_outcome(std::string_view text) const;
  // "copy_max_position_price" for "wallet-copy", "whale_max_position_price"
  // for "whale-trading", none for any other source.
  static std::optional<std::string> _max_position_price_key_for_source(std::string_view source);
  // The source's price cap from the configuration, at most 1.0; none when the
  // source has none or the value is missing, not a number, or not positive.
  std::optional<double> _max_position_price_for_source(std::string_view source, const Json& config) const;
  // The price of the outcome being bought: the named outcome's listed price,
  // else the best ask (its complement for NO).
  static std::optional<double> _market_price_for_outcome(const MetaMarket& market, const OutcomeSide& outcome,
                                                         const std::optional<std::string>& outcome_name = std::nullopt);

  // ---- market icons (icons.cpp) ----

  // The picture address of a market (trimmed slug), from the metadata
  // service's record at most once per slug in 300 s; misses, blank icons and
  // failed look-ups are kept too. None for a blank slug or a failed look-up;
  // never raises.
  platform::Task<std::optional<std::string>> get_market_icon_url(std::optional<std::string> market_slug);

  // ---- paper account and paper fills (paper_account.cpp) ----
  //
  // The simulated account lives under the meta key "paper_trading":
  // {balance, initial_balance, positions, closed[, realized_pnl_archived]}.
  // Every writer reads it and stores it in one loop step (no wait between),
  // so writers never undo each other's changes without a lock.

  // The largest figure a paper record may hold and the least share count
  // or price above 0; a stored record outside them is set aside when its
  // file is read (app/state/sections.hpp).
  static constexpr double PAPER_FIGURE_MOST = ::quillmoor::app::PAPER_FIGURE_MOST;
  static constexpr double PAPER_FIGURE_LEAST = ::quillmoor::app::PAPER_FIGURE_LEAST;

  // A new record built from the stored one on every call, repaired (no
  // object, positions or closed list reads as empty) and with the balance
  // derived once it has traded: the configured initial balance, minus the
  // open positions' cost, plus the closed trades' and the archived realised
  // profit. Stores nothing. StoredValueError (state.hpp) for a member that
  // is no number and for a balance that is not finite.
  Json _get_paper_account() const;
  // The same without the translation of its errors.
  Json _read_paper_account() const;
  // _get_paper_account()["balance"], read in place (the same errors).
  double _get_paper_balance() const;
  // Rounds the account's balance to 6 places and stores the whole record.
  void _set_paper_account(Json account);
  // The fill price. An exit (a sell whose metadata carries risk_monitor or
  // manual_close: the risk monitor's close, close_position's) fills at the
  // price that triggered it (the risk monitor's close_price), else at the
  // book's best bid for the details' token_id read now (the market feed's
  // when at most 10 s old, else GET /book). Any other alert: its max_price,
  // its metadata's trade_price, then price (the first that is a price above
  // 0 and at most 1), else the market record's price of the outcome (a
  // wait); a price below the market's tick size is raised to it, so that no
  // fill is priced below what the market trades at. None when nothing gives
  // one.
  platform::Task<std::optional<double>> _paper_execution_price(QuillmoorAlert alert, Json details);
  // Fills the alert against the account; `details` is the pipeline's alert
  // details map (market_slug and outcome always present). A buy's shares are
  // its dollars (details' usd_size, else default_usd_size) at the fill price.
  // The position is the token's: under the key of the outcome it is known by
  // (a named outcome's name), else one of the market stored under another
  // key with the same token id or known by the same outcome; a buy of
  // neither opens the first. A sell that empties the position removes its
  // managed record. Answers
  // the fill details, whose paper_balance_usdc is the balance the account
  // reads next. Refusals change nothing: PaperNotFilled (see above), and
  // std::invalid_argument "Paper balance is not enough: required=<usd>,
  // available=<balance>." for a buy beyond the balance, and
  // TradingModeChanged when the mode switches during its waits.
  platform::Task<Json> _execute_paper_trade(QuillmoorAlert alert, Json details);

  // ---- paper position prices and view (paper_prices.cpp) ----

  // Re-prices the stored paper positions from the market records, at most
  // once per 10 s from the start of the last completed refresh; one look-up
  // per distinct slug, all at once, each failure kept to its slug. Prices the
  // positions still present when the look-ups are back, from their size and
  // average then. A stored size or average that is no number raises, and the
  // refresh time then stays.
  platform::Task<void> _refresh_paper_positions_prices();
  // The stored paper positions as Position records, in stored order; each
  // one's outcome is the outcome it is known by (app::_position_outcome): a
  // named outcome's name, as the wallet's own positions carry it.
  std::vector<Position> _paper_positions_as_positions() const;

  // ---- balances, open positions and bot position counts (balances.cpp) ----

  // The live wallet's collateral, rounded to 6 places, in either mode.
  platform::Task<double> get_available_balance_usdc();
  // Dry run: the paper balance. Live: none without wallet key or funder,
  // else get_available_balance_usdc().
  platform::Task<std::optional<double>> _get_available_balance_if_configured();
  // {"wallet-copy": n, "whale-trading": m}: the open positions (paper ones in
  // dry run) of at least 0.01 size and value whose managed record the bot
  // opened. When the open positions cannot be read, every managed record is
  // counted instead and last_warning says why.
  platform::Task<Json> get_open_bot_position_counts() override;

  // ---- source recovery, risk-monitor pass and start-up audit ----
  // (source_recovery.cpp, risk_pass.cpp, audit.cpp)
  //
  // Which strategy opened a position, found again where its record lost it
  // or never had it: the decision log, the model-vote history, the
  // strategies' own stores, other records of the same token or market. A
  // bot source is "wallet-copy" or "whale-trading"; the lookups only read.
  // A value of the wrong shape in a store is passed over; other failures
  // (a store that cannot be opened, a price that is no number) raise.

  // The normalised bot source of the oldest kept model-vote result that
  // opened the position's slug and outcome (or its token, when the result
  // carries one), else "". The key plays no part.
  std::string _find_source_in_ai_confluence(const Position& position, std::string_view key) const;
  // "wallet-copy" when the copy strategy follows the position's wallet by
  // hand, by discovery or by its statistics, "whale-trading" when the whale
  // monitor promoted it or a whale tracker holds the slug and the token or
  // outcome; else "". Opens the whale strategy's store on first use.
  std::string _find_source_in_strategy_state(const Position& position);
  // The exact bot source (trimmed only) of the first bot-opened record of
  // the same token, else of the same condition; else "".
  std::string _find_source_by_token_id(const Position& position) const;
  // Whether `payload` (a list of wallet texts or records, or a mapping keyed
  // by wallet) names the wallet, trimmed and lower-cased.
  static bool _wallet_is_tracked_for_copy(const Json& wallet, const Json& payload);
  std::shared_ptr<StrategyStateStore> _get_copy_state_store();
  std::shared_ptr<StrategyStateStore> _get_whale_state_store();

  // The first answer, compared exactly, that is a bot source: the decision
  // log, the model votes, the strategy stores, the token id; else "".
  // Virtual: the portfolio snapshot's tests stand in for it.
  virtual std::string _recover_bot_opened_source(const Position& position, std::string_view key);
  // "whale-trading" when the label normalises to it or the whale evidence
  // says so; else `current_source` unchanged.
  std::string _prefer_whale_source(const Position& position, std::string_view current_source);
  // The record rebuilt from the newest "open" decision of a bot source for
  // the position's slug and token or outcome (decisions of the other trading
  // mode excluded), stored under `key` and answered as stored; none when no
  // decision qualifies or the slug is blank.
  // Virtual: the portfolio snapshot's tests stand in for it.
  virtual std::optional<Json> _recover_managed_position_from_decision_log(const Position& position,
                                                                          const std::string& key);
  // That decision's normalised source; none as above.
  std::optional<std::string> _infer_managed_source_from_decision_log(const Position& position,
                                                                      std::string_view key) const;

  // What the recovery reads, gathered once per risk-monitor pass (between
  // _begin_recovery_pass and _end_recovery_pass) instead of once per record.
  struct RecoverySources;
  std::shared_ptr<RecoverySources> _sources_for_lookup() const;
  void _begin_recovery_pass();
  void _end_recovery_pass();
  // One pass, from construction to destruction.
  struct RecoveryPass {
    explicit RecoveryPass(AlertService& s) : service(s) { s._begin_recovery_pass(); }
    ~RecoveryPass() { service._end_recovery_pass(); }
    RecoveryPass(const RecoveryPass&) = delete;
    RecoveryPass& operator=(const RecoveryPass&) = delete;
    AlertService& service;
  };
  std::shared_ptr<RecoverySources> _recovery_sources;
  int _recovery_pass_depth = 0;  // passes may overlap: the outermost owns the sources

  // Once, last in the constructor: each stored record without a bot source
  // for which the recovery names a strategy is marked as opened by it; the
  // section is written once, only when something was repaired. A record
  // that cannot be read is skipped with a warning; never raises.
  void _audit_managed_position_sources_on_startup();

  // ---- portfolio snapshot, histories, side flips, mode-switch reset ----
  // (portfolio.cpp, histories.cpp, side_flips.cpp, mode_reset.cpp)

  // The portfolio snapshot. Served from the cache while it is younger than
  // _portfolio_status_cache_ttl_seconds, counted from the end of the
  // computation that made it; otherwise the result of the computation that
  // is running, or of a new one. The computation is a task of its own that
  // every caller shares: when it ends it caches its result and time, clears
  // _portfolio_status_inflight and hands its result or error to every
  // waiting caller; a cancelled caller ends only its own wait. An error
  // leaves the cache as it was (stored, and served no longer than its age
  // allows). Callers get copies of the one snapshot.
  platform::Task<Json> portfolio_status();
  // One computation of the snapshot: balance, open positions (the last good
  // ones when the read fails), closed-position statistics, the trading
  // history, the managed-position refresh, the dust filter, the
  // classification by opening source, totals, feeds, the live position
  // value, net worth and the hourly history. Runs only as the shared task of
  // portfolio_status(); virtual so that tests can stand in for it.
  virtual platform::Task<Json> _compute_portfolio_status();
  // Makes the 25 records of `closed` with the largest whole-second
  // "timestamp" (ties keep their order) the whole document of
  // history_state and schedules its save. Catches and logs its failures:
  // the document then stays as it was.
  void _refresh_trading_history(const std::vector<Json>& closed);
  // Puts this hour's point (UTC hour, from the clock) into
  // "portfolio_history", drops points older than RETENTION_SECONDS before
  // this hour and all but the newest 168, stores the list and answers it.
  // Stored elements that are no object, or whose figures are no numbers,
  // are dropped.
  Json _update_portfolio_history(double net_worth, const Json& total_cash_pnl, const Json& total_realized_pnl);

  // Whale side flips, kept under the meta key "whale_side_flip_stats": the
  // 100 newest flips and counters derived from them. An open flip closes
  // when the current mode's closed positions (paper closes in dry run, the
  // trading history live) hold a close of its market and new side no older
  // than its opening. None of these raises for an unknown id or logs.

  // A new default record (every counter 0, no flip at, no records).
  static Json _default_whale_side_flip_stats();
  // The stored record (a copy), or a default one when it is no object;
  // "records" made a list when it is none.
  Json _load_whale_side_flip_stats() const;
  // Adds a "pending_open" flip with the payload's fields, stores the
  // reconciled record and answers the flip's id.
  std::string begin_whale_side_flip(const Json& payload) override;
  // Marks the flip open (payload fields set after "opened_at"; a payload
  // that is no object adds nothing); stores only when the id is found.
  void complete_whale_side_flip_open(const std::string& flip_id, const Json& payload = Json()) override;
  // Marks the flip aborted with the reason; stores only when the id is found.
  void abort_whale_side_flip(const std::string& flip_id, const std::string& reason) override;
  // Stores a new default record.
  void clear_whale_side_flip_stats() override;
  // The reconciled record, stored on every call.
  Json get_whale_side_flip_stats() override;
  // Closes the open flips that a closed position matches and recomputes the
  // counters, in `stats`.
  void _reconcile_whale_side_flip_stats(Json& stats) const;

  // Re-bases an account that has never traded (no open position, no closed
  // trade) on `balance`: its balance and initial balance. Otherwise nothing.
  void set_unused_paper_balance(double balance) override;
  // The wipe on a switch between paper and live trading, once the new mode
  // is stored (is_dry_run() answers the mode entered), in this order:
  // cooldown marks; the managed positions of the mode left (live records
  // wait under the meta key "managed_positions_live" and come back on the
  // switch back to live, paper records go with the paper account);
  // "portfolio_history", "decision_log", the side-flip record, a fresh paper
  // account on the configured initial balance, and the trading history (an
  // empty list written through its store, its folder made first). Then the
  // portfolio snapshot's cache (the cached snapshot, a computation under way,
  // the last good positions) is dropped, so that the next view shows the
  // new account, and the mode generation moves on (alerts that began in the
  // mode left are refused, see _check_trading_mode). Per-source decision
  // logs, other meta keys and the other in-memory caches stay. A failure
  // stops the steps after it.
  void reset_trading_state_for_mode_switch() override;
  std::uint64_t trading_mode_generation() const override { return _mode_generation; }

  // ---- alerts across a switch of the trading mode (mode_reset.cpp) ----
  //
  // An alert runs in one mode from its intake to its record. The pipeline
  // takes the mode and its generation (_mode_generation) at intake, and
  // right before anything of that mode is placed or stored (the paper fill,
  // the live order) it asks _mode_switch_refusal: once a switch has come
  // since, the alert is refused. A live order that was already sent when the
  // switch came is live all the same: its record goes to the live records,
  // wherever they are (_store_in_live_records).

  // The reason to refuse an alert taken in at `generation` in the mode
  // `dry_run` once the mode has switched since (it names both modes); none
  // while no switch has come.
  std::optional<std::string> _mode_switch_refusal(std::uint64_t generation, bool dry_run) const;
  // Runs `write`, which stores managed records, against the live records:
  // at once in live mode; while paper trading runs, against the live records
  // kept aside, put in place for the write and kept aside again in the same
  // step (the paper records untouched). A failure of `write` puts both back
  // and passes on.
  void _store_in_live_records(const std::function<void()>& write);

  // The shared snapshot computation's task; close() cancels it. When the
  // service goes first, the task no longer touches it.
  struct PortfolioStatusTasks {
    PortfolioStatusTasks();
    ~PortfolioStatusTasks();
    PortfolioStatusTasks(const PortfolioStatusTasks&) = delete;
    PortfolioStatusTasks& operator=(const PortfolioStatusTasks&) = delete;
    platform::TaskRegistry registry;
    std::shared_ptr<bool> service_alive;
  };
  PortfolioStatusTasks _portfolio_status_tasks;
  // The book's lookups of watched orders (order_watch.cpp), on the same
  // terms; close() cancels them.
  PortfolioStatusTasks _order_lookup_tasks;

  // ---- user feed once the credentials are known (construction.cpp) ----

  // With no user feed yet, or one that has not started and was built with
  // other API credentials: builds one for the order-book API key, secret and
  // passphrase when all three are set (a failure is logged as at
  // construction; without them the stale feed is dropped) and hands it to
  // the order executor. Answers whether one was built.
  bool _ensure_user_ws_manager();
  // The user feed for the current API credentials, whether or not it runs:
  // a feed built with other credentials (or whose credentials are gone) is
  // replaced by one built with the current ones (none without them), handed
  // to the order executor, the old one stopped, and the new one started when
  // the old one ran or `start_new` asks it. With no feed yet, one is built
  // and started only when `start_new` asks it. Answers whether the feed
  // changed.
  platform::Task<bool> _renew_user_ws_manager(bool start_new);
  // Whether the user feed was built with the current API credentials
  // (false without a feed).
  bool _user_feed_is_current() const;

  // ---- what the shared helpers call (AlertServiceInterface) ----

  MarketGateway& market_gateway() override;
  StateStore& state_store() override;
  TelegramNotifier* telegram_notifier() override { return _telegram_notifier.get(); }
  // balances.cpp: _get_available_balance_if_configured(); with
  // `include_paper` the refreshed paper positions, else the funder wallet's.
  platform::Task<std::optional<double>> get_available_trading_balance() override;
  platform::Task<std::vector<Position>> get_open_positions(bool include_paper) override;
  // risk_pass.cpp (see the risk-monitor pass below).
  platform::Task<void> refresh_managed_positions_pnl(std::vector<Position>* positions,
                                                     PositionsCompleteness completeness) override;

  // ---- model vote constants ----

  // Most domain labels in a model-vote persona.
  static constexpr int _MAX_PERSONA_DOMAINS = 3;

  // ---- alert details and the review snapshot (review_snapshot.cpp) ----

  // The flat details of a resolved alert, in this order: market_slug,
  // event_slug, question, outcome, outcome_name, token_id, condition_id,
  // end_date (the market's), trade_side, usd_size, share_size (the alert's),
  // dry_run as passed, and source_wallet only when the metadata's "wallet",
  // trimmed, is not empty. A BUY without USD size gets default_usd_size (a
  // size of 0 stays).
  Json _build_alert_details(const QuillmoorAlert& alert, const ParsedMarket& market, bool dry_run) const;

  // The review snapshot of a proposed BUY (ten keys: schema_version,
  // execution, trade, web_verification, persona, market_read, market, event,
  // source_signal, bot_state). Awaits, one after another, the market lookup,
  // at most one event lookup and the order-book summary. Throws
  // std::invalid_argument "Resolved token_id does not belong to the fetched
  // Razezozide market." before either of the last two when the market record
  // does not list the token; the market lookup's failures pass through.
  // `read_bound`, when shorter, replaces the book request's time-out.
  platform::Task<AIConfluenceSnapshot> _build_ai_confluence_snapshot(QuillmoorAlert alert, ParsedMarket market,
                                                                     Json details,
                                                                     std::optional<double> read_bound = std::nullopt);

  // Best bid, best ask and spread of the token's book: from the market feed
  // when its summary is at most 10 s old ("source": "websocket"), else from
  // one GET <ziva_host>/book?token_id= on the gateway's client
  // ("source": "http_book", with the book's tick size and minimum order
  // size). Never fails for the request: a status other than 200 gives
  // {"available": false, "status_code"}, any other failure (logged as a
  // warning) {"available": false, "error": <class name>}. The request's
  // time-out bounds each phase and the whole exchange: it is
  // _ai_orderbook_timeout_seconds, or `read_bound` when that is shorter.
  platform::Task<Json> _fetch_ai_orderbook_snapshot(std::string token_id,
                                                    std::optional<double> read_bound = std::nullopt);
  // The book request's time-out (seconds), and the model catalog's when a
  // review must download it (each phase and the whole download).
  double _ai_orderbook_timeout_seconds = 10.0;
  double _ai_catalog_timeout_seconds = 10.0;

  // Contract and domain context: pure texts for the snapshot.
  // "BUY NO means betting that the event will NOT happen: ...", the YES
  // form, or "BUY <OUTCOME> on '<question>'".
  static std::string _describe_bet_meaning(const QuillmoorAlert& alert, const ParsedMarket& market);
  // {"market_type", "contract_meaning", "contract_scope", "tag_hints"}:
  // "spread", "over_under", "binary_yes_no" or "named_outcome", by substring
  // tests on the lower-cased question and whole-tag tests.
  static Json _classify_market_contract(std::string_view question, std::string_view outcome_name,
                                        const std::optional<std::string>& event_category,
                                        const std::vector<std::string>& tag_labels);
  // "champions-league" -> "Champions League"; short all-capital words stay.
  static std::string _humanize_domain_token(std::string_view token);
  // The humanised tag labels, then the category, without empty or repeated
  // labels; the first `limit` of them when a limit is given.
  static std::vector<std::string> _humanize_domain_labels(const std::optional<std::string>& event_category,
                                                          const std::vector<std::string>& tag_labels,
                                                          std::optional<int> limit = std::nullopt);
  // "A", "A and B", "A, B, and C".
  static std::string _natural_join(const std::vector<std::string>& items);
  static std::string _build_domain_persona(const std::optional<std::string>& event_category,
                                           const std::vector<std::string>& tag_labels, std::string_view market_type);
  static std::string _build_domain_persona_reason(const std::optional<std::string>& event_category,
                                                  const std::vector<std::string>& tag_labels,
                                                  std::string_view market_type);
  static std::string _build_web_verification_focus(const std::optional<std::string>& event_category,
                                                   const std::vector<std::string>& tag_labels,
                                                   std::string_view market_type);

  // {"sequence": five rungs 1h, 24h, 1w, 1mo, 1y, "alignment", "present_horizons"}
  // from the payload's one_hour_price_change, price_change_pct_24h,
  // one_week_price_change, one_month_price_change, one_year_price_change;
  // only JSON numbers are present.
  static Json _build_trend_ladder(const Json& market_payload);

  // Market read, copy edge and confidence cap.
  // "soccer" for world-cup series, soccer/football tags and the codes
  // fifwc/soccer; else the lower-cased sport code with "-"/"_" as blanks;
  // none when there is none.
  static std::optional<std::string> _humanize_sport_label(const std::optional<std::string>& sport,
                                                          const std::optional<std::string>& series_title,
                                                          const std::vector<std::string>& tag_labels);
  // The thirteen keys of the market read, with its one-line summary. Throws
  // the conversion error of a book figure that is no number.
  static Json _build_market_read(const MetaMarket& meta_market, const Json& book, const Json& contract_summary,
                                 const std::vector<std::string>& event_tag_labels);
  // How far the current ask lies from the followed trader's price: five keys
  // when either price is missing (or the source price is not positive),
  // eleven otherwise; the ceiling is clamped to 0..1.
  static Json _build_copy_edge_signal(const Json& source_trade_price, const Json& current_best_ask,
                                      double max_position_price);
  // The confidence cap of a vote that rests on the snapshot alone, or none:
  // none when `votes` (vote maps) is empty or any vote requested web search.
  // Throws when the configured base cap is no number.
  static std::optional<double> _snapshot_only_confidence_cap(const Json& snapshot, const Json& config,
                                                              const Json& votes);

  // ---- the alert pipeline (pipeline, gates, execution_details, notice) ----
  //
  // Every trade signal passes process_alert: validation, the duplicate
  // window, the market's lock (only around the second duplicate check and
  // the mark), the position limit, the entry-price cap, market resolution,
  // a live buy's cap at the alert's max_price, the position guards of
  // strategy buys, the balance and the model vote;
  // then a paper fill (dry run) or one live order, the decision entry and
  // the trade notice. A gate that stops the alert answers accepted false and
  // records a "skip" entry; a refused live order answers with the error and
  // records nothing. Errors of the operations called reach the caller. The
  // duplicate key stays marked once it was, except when the alert ends with
  // nothing placed because its market could not be resolved or its order
  // certainly placed nothing (refused before it left, or by the exchange's
  // answer): its earlier mark is then restored, so that it may be sent
  // again. A live order leaves only once the mark is on disk.

  // The envelope's alert, else the one parsed from its text
  // (std::invalid_argument "Either alert or raw_text is required." without
  // text), through process_alert.
  platform::Task<ExecutionResult> process(AlertEnvelope envelope);
  // Virtual: callers' tests script it.
  platform::Task<ExecutionResult> process_alert(QuillmoorAlert alert) override;

  // (within the cap, reason) of a buy of the outcome: a source without a
  // cap passes at once; otherwise the price a buy would pay now (the
  // resolved market's best ask, else the market record's price) must not lie
  // above the cap ("Entry price 0.950 is above max allowed price 0.900.").
  // Any failure on the way to a price passes; a failure to read the
  // configuration reaches the caller.
  platform::Task<std::pair<bool, std::string>> check_entry_price_cap(
      std::string source, std::optional<std::string> market_slug, OutcomeSide outcome,
      std::optional<std::string> outcome_name = std::nullopt);
  // (within the alert's price, reason) of a live buy: without max_price it
  // passes at once; otherwise the entry price a buy would pay now
  // (_entry_price_for_buy_threshold) must not lie above it ("Entry price
  // 0.950 is above the alert's max_price 0.600."). Any failure on the way
  // to a price passes.
  platform::Task<std::pair<bool, std::string>> check_alert_max_price(QuillmoorAlert alert, ParsedMarket market);
  // The token's best ask when above 0 (a failure there is dropped), else the
  // market record's price of the outcome ("YES" when the market names none);
  // none when the record cannot be fetched.
  platform::Task<std::optional<double>> _entry_price_for_buy_threshold(ParsedMarket market);
  // The first held position (paper positions in dry run, the wallet's live)
  // of at least 0.01 value and a positive size that matches the token, or
  // the condition or slug with an outcome of the request (outcome or outcome
  // name, trimmed and upper-cased). None when none matches. Positions that
  // cannot be read are logged as a warning and their error raised: an
  // unknown holding is never "not held".
  platform::Task<std::optional<Position>> _find_open_position_for_market_outcome(
      std::string market_slug, std::string outcome, std::optional<std::string> outcome_name = std::nullopt,
      std::optional<std::string> token_id = std::nullopt, std::optional<std::string> condition_id = std::nullopt);
  // Polls the user feed for the order (trimmed id) until it knows it or
  // `wait_seconds` have passed, every max(0.05, poll_interval_seconds) s,
  // then writes "user_ws_order", "user_ws_trades" (each when known),
  // "user_ws_matched" and "user_ws_timeout" into `details`, which the caller
  // keeps alive until the end. Nothing without a user feed or an order id.
  platform::Task<void> _attach_user_ws_execution_details(Json& details, std::optional<std::string> order_id,
                                                         double wait_seconds = 2.0,
                                                         double poll_interval_seconds = 0.2);
  // Sends the trade notice of an accepted result through the notifier, when
  // one is set: seven lines for an open, nine for a close. A failed send is
  // logged as a warning, never raised.
  platform::Task<void> _notify_trade_event(QuillmoorAlert alert, ExecutionResult result, bool dry_run);

  // ---- the model vote on a buy (vote.cpp, vote_history.cpp, vote_status.cpp) ----
  //
  // The vote as a gate of the pipeline: the review of one BUY by up to five
  // models, its re-use within a day, the decision history completed with
  // the trade's execution, and the dashboard's status with the key check.

  // One review: none for a SELL or with the vote off; the not-configured
  // answer without key or model (recorded only when `record_result`); a
  // re-used earlier decision (only one that reached its quorum, its sizing
  // recomputed for this alert); else the votes of every active slot, asked
  // at once and taken in slot order. `config_override`, when an object,
  // replaces the runtime configuration. With `record_result` set and a mode
  // other than "enforce", a failure from the snapshot on is logged, stored
  // as the last error and answered with none; otherwise it passes on.
  // Virtual: tests script a vote.
  virtual platform::Task<std::optional<Json>> _maybe_run_ai_confluence(
      QuillmoorAlert alert, ParsedMarket market, Json details, bool record_result = true, bool allow_dedupe = true,
      std::optional<Json> config_override = std::nullopt);
  // Sets the execution record (twelve keys) as `execution` of `ai_result`,
  // the alert's own review result (a re-used decision's copy included), and
  // of the history entry of the same timestamp and exposure label and the
  // last result of that timestamp. Nothing when `ai_result` is no object.
  virtual void _update_ai_confluence_execution_result(Json& ai_result, const ExecutionResult& result,
                                                      bool dry_run);

  // A model slot: (slot number 0..4, model id).
  using AIModelSlot = std::pair<std::int64_t, std::string>;
  struct AIModelSlotResolution {
    std::vector<AIModelSlot> active;       // in slot order
    Json excluded_models = Json::array();  // records of the replaced slots
    Json fallback_models = Json::array();  // records of their replacements
    std::vector<bool> web_search_flags;    // exactly five
  };
  // A configured model the catalog does not know (`found` false) is asked
  // as AI_CONFLUENCE_FALLBACK_MODEL with its slot's web search off.
  static AIModelSlotResolution _resolve_ai_confluence_model_slots(const std::vector<AIModelSlot>& model_slots,
                                                                  const Json& model_capabilities,
                                                                  const Json& web_search_enabled_models);

  // Canonical JSON text (compact, keys sorted at every depth, ASCII) and its
  // SHA-256 in lower-case hex: of the whole snapshot, and of the
  // configuration's keys that begin with "ai_".
  static std::string _canonical_ai_confluence_snapshot(const Json& snapshot);
  static std::string _ai_confluence_snapshot_hash(const Json& snapshot);
  static std::string _canonical_ai_confluence_config(const Json& config);
  static std::string _ai_confluence_config_hash(const Json& config);
  // "slug|OUTCOME|SIDE" (outcome and side upper-cased, all trimmed).
  static std::string _ai_confluence_decision_key(const Json& result);
  // The newest history entry of the candidate's trade that reached its
  // quorum (`dedupe_eligible` true), under the same settings (compared when
  // both hashes are set), at most _ai_confluence_dedupe_ttl_seconds old; a
  // copy of it, or none.
  std::optional<Json> _find_recent_ai_confluence_duplicate(const Json& candidate) const;
  // The same search over a history value (anything but a list finds
  // nothing): the index of the entry found.
  static std::optional<std::size_t> _ai_confluence_duplicate_in(const Json& history, const Json& candidate,
                                                                double now, double ttl_seconds);
  // The index of the newest entry of the result's timestamp and exposure
  // label (values compared: 1 equals 1.0, null only null).
  static std::optional<std::size_t> _ai_confluence_execution_match(const Json& history, const Json& ai_result);
  // Puts a copy of the result in front of the history (at most
  // _ai_confluence_history_limit), as the last result, and sets or clears
  // the last error.
  void _record_ai_confluence_decision(const Json& ai_result);
  // The execution record of a trade the vote reviewed.
  static Json _ai_confluence_execution_record(const ExecutionResult& result, bool dry_run);

  // The dashboard's twenty keys: configuration, slots, health, key check,
  // last result (none when recorded under other settings), recent decisions
  // and the model catalog. Writes nothing of the history.
  platform::Task<Json> get_ai_confluence_status();
  // The model-service key check, kept 300 s for the same key: state,
  // verified, message, checked_at. Never raises for the service.
  platform::Task<Json> _get_ai_openrouter_connection_status();
  // The model-service key of the settings, trimmed; when none is set, the
  // stored one is loaded into the settings first ("" when there is none).
  std::string _ai_openrouter_api_key();
  // The key check's answer to a credits answer of `status` and `body`
  // (checked at `now`).
  static Json _ai_openrouter_status_of_answer(int status, const std::string& body, std::int64_t now);
  // The key check's time-out (seconds).
  double _ai_openrouter_status_timeout_seconds = 10.0;

  // ---- live orders whose outcome is unknown (order_watch.cpp) ----
  //
  // A live order is watched from the moment it is sent, and known by its own
  // id from the moment it is signed: the hash of the signed order, handed
  // over by the worker right before the post leaves (OrderPost), or the id
  // its answer names, which holds. When its answer comes and settles it, the
  // watch ends.
  //
  // A buy whose answer was lost, or came but could not be read, or came as a
  // 5xx (OrderOutcomeUnknown), stays watched for UNKNOWN_ORDER_WATCH_SECONDS
  // from then, matched to what is said of it by its id alone (a trade or an
  // event naming another order is never its fill):
  //  - its own order and trade events on the user feed: a matched or
  //    cancelled order event, or trades of the order for all its shares,
  //    settle it, each trade counted once (by its trade id, whatever
  //    statuses it is reported with; also those reported while the post was
  //    under way);
  //  - at each watch pass (a risk-monitor pass with complete positions), the
  //    book's record of the order (RazezozideExecutor::get_order): matched,
  //    or cancelled, settles it; without that word, the trades of the order
  //    the feed reported by then are its fill (a market order never rests);
  //  - only where neither has a final word (the book cannot be asked, knows
  //    no such order, or calls it live), the positions: in a complete live
  //    list, the rise of the wallet's holding of the token over its baseline
  //    of at least 0.01 shares, and only when nothing else could change it:
  //    no other unresolved order of the token, no figure of the baseline
  //    that may be off (doubt), no move of the token a listing read within
  //    WALLET_LISTING_LAG_SECONDS may miss; or a rise whose least is the
  //    order's whole size (order_watch.cpp, fill_from_positions). Every fill
  //    or sell of the token the bot comes to know (an answered order, a
  //    watched order settled, a claim) raises or lowers every other watch's
  //    baseline of the token by its shares. The baseline is the holding read
  //    for the token's market beside the order (started when the watch
  //    begins, bounded by ORDER_BASELINE_READ_SECONDS and never awaited by
  //    the order), taken only when its answer came before the post was sent;
  //    without it, the positions show no fill.
  // A fill is never more than the shares the order could have bought. It is
  // recorded as a filled buy would have been: the bot-opened managed
  // position of a strategy buy, with the fill's price as its entry and its
  // shares, and an "open" decision entry. A buy cancelled without a fill
  // ends its watch with nothing recorded.
  //
  // A sell is pending while it is unresolved: being sent, of unknown
  // outcome (its answer lost or unreadable, a 5xx, or an error that may have
  // placed it), or answered with an order id but not yet filled or
  // cancelled ("placed", "timeout", "partial_fill"). Meanwhile no other
  // sell of the token is sent, whichever road it comes by (the close route,
  // a Telegram message, a risk exit, a strategy's exit): the pipeline
  // refuses it (_pending_sell_refusal), and records a risk exit's refusal
  // once per pending sell, not once per pass. A pending sell resolves when
  // the user feed or the book shows its order matched or cancelled, or the
  // feed trades of its order for its shares; when a complete live positions
  // list no longer holds the token; or, as market orders never rest on the
  // book, when a complete live positions list comes
  // UNKNOWN_ORDER_WATCH_SECONDS after its send (with a warning to check the
  // exchange). Every watch is kept with the state, from before its order
  // leaves, and watched again after a start (_store_watched_orders).

  struct WatchedOrder {
    std::uint64_t id = 0;
    QuillmoorAlert alert;
    ParsedMarket market;
    Json details;                         // the pipeline's details at the send
    double sent_at = 0.0;                 // wall time
    std::optional<double> unknown_since;  // set once its answer left it unresolved
    std::shared_ptr<const OrderPost> post;   // the hash of the order signed, once its post leaves
    std::optional<std::string> answered_id;  // the id its answer (or its error) named
    // The order's trades the user feed reported: the newest summary of
    // each trade (by UserWSManager::_trade_key).
    std::map<std::string, Json> trades;
    // A buy: the wallet's shares of the token before the send, raised by
    // the fills of the token known since (none when not read in time).
    std::optional<double> held_before;
    // The shares the order could move (a buy's dollars at its price), once known.
    std::optional<double> order_shares;
    bool answered = false;          // its answer came, naming its id, and did not settle it
    bool refusal_recorded = false;  // a pending sell: a risk exit's refusal by it is in the decision log
    // The shares of the token the bot came to know moved by its other
    // orders since this one was sent: fills (+) and sells (-), whenever its
    // baseline is read. What the wallet should hold without this order is
    // held_before + known_since.
    double known_since = 0.0;
    // A buy: how far held_before + known_since may be off, in shares: the
    // moves of the token a listing read for its baseline may or may not have
    // shown, and the figures of known_since that are only what an order
    // could move. The positions speak for it only when this and every other
    // unresolved order of its token leave one answer.
    double doubt = 0.0;
    bool book_asking = false;  // the book's lookup of it is under way
    std::uint64_t book_asked = 0;  // when its lookup last began, in lookups begun (0: never)
    bool book_silent = false;  // the book was asked and had no final word (or cannot be asked)

    // The answer's id, else the hash of the order last sent; none while
    // nothing was sent.
    std::optional<std::string> order_id() const;
  };
  static constexpr double UNKNOWN_ORDER_WATCH_SECONDS = 600.0;
  // The state's meta key that keeps the watches across a restart.
  static constexpr const char* WATCHED_ORDERS_KEY = "watched_orders";
  // The bound of one lookup of a watched order on the book, and how many run at once.
  static constexpr double ORDER_LOOKUP_SECONDS = 5.0;
  static constexpr std::size_t MAX_ORDER_LOOKUPS = 4;
  static constexpr double ORDER_BASELINE_READ_SECONDS = 2.0;
  // How far behind the wallet the wallet data's listing may be.
  static constexpr double WALLET_LISTING_LAG_SECONDS = 120.0;

  // A sell refused because another sell of its token is pending: the
  // reason the answer and the decision give ("A sell of <slug> <OUTCOME> is
  // pending: ..."), the same with the order's id as a log line shows it, and
  // the pending sell's watch.
  struct PendingSellRefusal {
    std::string reason;
    std::string logged;
    std::uint64_t watch_id = 0;
  };

  // Watches the order about to be sent for the resolved market (`post`
  // names it once it is signed); answers the watch's id (0 when the market
  // has no token).
  std::uint64_t _begin_order_watch(const QuillmoorAlert& alert, const ParsedMarket& market, const Json& details,
                                   std::shared_ptr<const OrderPost> post);
  // Runs `order_call`, the call of the order of the watch `watch_id`, and
  // beside it, for a live buy with a funder, the read of the order's
  // baseline (the holding of its token, read for its market): bounded by
  // ORDER_BASELINE_READ_SECONDS and cut short when the call ends, it never
  // delays the order, and it is taken only when it came before the post
  // left.
  platform::Task<void> _order_beside_its_baseline(const QuillmoorAlert& alert, const ParsedMarket& market,
                                                  std::uint64_t watch_id, platform::Task<void> order_call);
  // The order's answer came and settled it (or it was never sent): the watch ends.
  void _end_order_watch(const std::string& token_id, std::uint64_t id);
  // The order's answer left it unresolved (`answered`: it came, naming the
  // order, and did not settle it; else it was lost or could not be read):
  // the watch goes on with `details` (those of the answer), the shares the
  // order could move and the id the answer or the error named; what the
  // feed has shown of it meanwhile settles it at once.
  void _watch_unknown_order(const std::string& token_id, std::uint64_t id, Json details,
                            std::optional<double> order_shares = std::nullopt,
                            std::optional<std::string> order_id = std::nullopt, bool answered = false);
  // The refusal of a sell of the market's token while another is pending,
  // or none. The watch `own_id` (the sell's own earlier attempt, resent
  // after an order-version mismatch) is the same sell, never another.
  // Changes nothing.
  std::optional<PendingSellRefusal> _pending_sell_refusal(const ParsedMarket& market,
                                                          std::uint64_t own_id = 0) const;
  // Marks that a risk exit's refusal by the pending sell `watch_id` is
  // recorded; answers whether it was the first.
  bool _first_refusal_recorded(const std::string& token_id, std::uint64_t watch_id);
  // The baseline read for the watch `id` answered `held`: taken while the
  // order's post has not left, else dropped.
  void _take_order_baseline(const std::string& token_id, std::uint64_t id, double held);
  // Tells the token's watches, but `except_id`'s, of `shares` of the token
  // the bot came to know it bought (+) or sold (-); `certain` false when
  // they are only what the order could move (an answer without its fill),
  // so that the watches also count them as doubt (an infinite `shares`:
  // how many is not known at all). Every such figure is kept
  // for WALLET_LISTING_LAG_SECONDS: a listing read meanwhile may or may not
  // show it.
  void _raise_order_baselines(const std::string& token_id, double shares, std::uint64_t except_id = 0,
                              bool certain = true);
  // The shares of the token the bot came to know moved within
  // WALLET_LISTING_LAG_SECONDS: what a listing of the wallet read now may
  // or may not show (any, within that lag after the last run's newest order).
  double _recently_moved(const std::string& token_id);
  // The user feed's trade and order summaries: kept with the watched order
  // they name by id, which they may settle. Never raise.
  void _on_user_trade(const Json& trade);
  void _on_user_order(const Json& order);
  // A watch pass, over the risk-monitor pass's complete positions: settles
  // from the positions (live mode) what neither the feed nor the book did
  // (only orders the book was asked about and had no word on; a fall of the
  // holding below what a buy's baseline expects sells the pending sells
  // that account for it), and ends, with a warning, those watched longer
  // than UNKNOWN_ORDER_WATCH_SECONDS (a pending sell: since its send).
  void _check_watched_orders(const std::vector<Position>& positions);
  // Starts the book's lookup of each watched order of unknown outcome with
  // an id that is not being looked up (at most MAX_ORDER_LOOKUPS at once,
  // each bounded by ORDER_LOOKUP_SECONDS). They run beside the passes,
  // which never wait for them; each ends in _book_answered.
  void _ask_book_about_watched_orders();
  // The book's record of the watched order (none: no answer in time, an
  // error, no such order). A record counts only when its id, token and side
  // are the order's: matched or cancelled, it settles the order; without a
  // final word the feed's trades of the order do; else the positions may
  // speak for it from the next pass on.
  void _book_answered(const std::string& token_id, std::uint64_t id, const std::string& order_id,
                      std::optional<Json> record);
  // The lookups still under way.
  std::size_t _order_lookups_in_flight() const;
  // Keeps the watches whose order's fate is open (of unknown outcome,
  // pending sells) with the state, under the meta key "watched_orders",
  // written only when they changed. Called by every change of them.
  void _store_watched_orders();
  // Once, in the constructor: the kept watches watched again, each named by
  // one warning line; a record that cannot be read is dropped with a warning.
  void _restore_watched_orders();
  // Records the fill of a watched buy whose watch has ended (`seen_on`
  // names where it was seen), at most the shares the order could have
  // bought, and raises the other watches' baselines of the token.
  void _record_watched_fill(const WatchedOrder& order, std::optional<double> price, double shares,
                            const char* seen_on);

  // ---- fields, in the order the constructor sets them ----

  Settings& settings;                                    // 1
  std::shared_ptr<StateStore> state;                     // 2 the global state store
  std::shared_ptr<RazezozideExecutor> executor;          // 3 the market gateway
  std::shared_ptr<RazezozideWSManager> ws_manager;       // 4 the market feed
  std::shared_ptr<UserWSManager> user_ws_manager;        // 5 the user feed, or null
  std::shared_ptr<OrderExecutor> order_executor;         // 6
  std::optional<Json> last_warning;                      // 7 the last trading problem, keyed by "type"
  std::shared_ptr<TelegramNotifier> _telegram_notifier;  // 8
  std::shared_ptr<PositionLimiter> _risk_controller;     // 9
  // 10: market slug -> that market's lock, made on first use, dropped once no
  // alert holds it or waits for it.
  std::unordered_map<std::string, std::shared_ptr<platform::AsyncMutex>> _market_locks;
  std::shared_ptr<DustCleanupCounter> dust_cleanup_task;            // 11 assigned by the assembly
  std::shared_ptr<StrategyStateStore> copy_state;                   // 12 "copy_trading"
  std::shared_ptr<StateStore> history_state;                        // 13 trading_history_path
  std::shared_ptr<AIModelHealthStore> ai_model_health_state;        // 14
  int _decision_log_limit = 100;                                    // 15
  double _decision_log_throttle_seconds = 120.0;                    // 16
  std::unordered_map<std::string, double> _decision_log_last_seen;  // 17 throttle key -> time
  int _ai_confluence_history_limit = 100;                           // 18
  double _ai_confluence_dedupe_ttl_seconds = 86400.0;               // 19
  double _paper_price_refresh_ttl_seconds = 10.0;                   // 20
  double _paper_prices_last_refreshed_at = 0.0;                     // 21
  double _portfolio_status_cache_ttl_seconds = 2.0;                 // 22
  double _portfolio_status_cached_at = 0.0;                         // 23
  std::optional<Json> _portfolio_status_cache;                      // 24
  // 25: the running snapshot computation that concurrent callers share.
  struct PortfolioStatusComputation;
  std::shared_ptr<PortfolioStatusComputation> _portfolio_status_inflight;
  std::vector<Position> _last_known_good_positions;  // 26
  double _last_known_good_positions_at = 0.0;        // 27
  bool _positions_stale = false;                     // 28
  double _market_icon_cache_ttl_seconds = 300.0;     // 29
  // 30: trimmed market slug -> (time of the look-up, icon address or none).
  std::unordered_map<std::string, std::pair<double, std::optional<std::string>>> _market_icon_cache;
  int _whale_side_flip_history_limit = 100;                // 31
  std::shared_ptr<StrategyStateStore> _copy_state_store;   // 32 the same store as copy_state
  std::shared_ptr<StrategyStateStore> _whale_state_store;  // 33 opened on first use
  // 34: token id -> the live orders of that token being watched, oldest first.
  std::unordered_map<std::string, std::vector<WatchedOrder>> _watched_orders;
  // With it: token id -> (time, shares) of what the bot came to know moved
  // of the token within WALLET_LISTING_LAG_SECONDS, oldest first (not kept
  // with the state).
  std::unordered_map<std::string, std::deque<std::pair<double, double>>> _recent_moves;
  // With it: until when what moved is not known (a listing's lag after the
  // newest order the last run recorded).
  double _moves_unknown_until = 0.0;
  std::uint64_t _next_order_watch_id = 1;  // 35
  // With it: the book's lookups of watched orders begun so far.
  std::uint64_t _book_lookups_asked = 0;
  // 36: the position keys whose close is in flight, shared by the risk-monitor
  // passes and close_position (service/internal.hpp); made on first use.
  std::shared_ptr<service_internal::ClosesInFlight> _closes_in_flight;
  // 37: the trading mode's generation (trading_mode_generation()).
  std::uint64_t _mode_generation = 0;
  // The last refusal of a risk close per "<slug> (<OUTCOME>)" while its
  // close keeps being refused: warned about once per episode (risk_pass.cpp).
  std::map<std::string, std::string> _risk_close_refusals;
  // The watches last kept with the state (order_watch.cpp,
  // _store_watched_orders); null until the first write since the start,
  // which always goes out.
  Json _stored_watches;

 private:
  // The user feed for the current settings, or null (with the warning) when
  // building it fails. Its trades go to _on_user_trade.
  std::shared_ptr<UserWSManager> _build_user_ws_manager();
  // Makes `feed` (may be null) the user feed, the order executor's too.
  void _set_user_ws_manager(std::shared_ptr<UserWSManager> feed);

  UserFeedFactory _make_user_feed;
  // The stored manual-wallet entries last warned about as no wallet: each
  // such entry is warned about once, not on every read of the configuration.
  mutable std::string _skipped_manual_wallets;
};

}  // namespace quillmoor::app
