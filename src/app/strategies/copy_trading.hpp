#pragma once
// The copy-trading strategy: it follows wallets added by hand, found on the
// leaderboard or graduated from the whale monitor, judges them by six quality
// gates and mirrors their positions. The class is split by theme:
//  - copy_core.cpp: construction (the stores "copy_trading" and
//    "whale_monitor", the five stored values read once), the save of the scan
//    times, the paper/live reset and the read rules of the stored lists and
//    maps;
//  - copy_fields.cpp: the readers of a position's loosely typed fields;
//  - copy_gates.cpp: the gate thresholds and the wallet quality gates;
//  - copy_wallet_queries.cpp: a wallet's trade count and its open, closed and
//    redeemable positions, with their retries, waits and back-off;
//  - copy_leaderboard.cpp: the leaderboard and profile queries and the
//    best-effort leaderboard lookup for a set of wallets;
//  - copy_status.cpp: the merged list of followed wallets and the status;
//  - copy_manual_stats.cpp: the statistics of the hand-added wallets;
//  - copy_discovery.cpp: the leaderboard discovery scan, its due test and
//    its adaptive interval;
//  - copy_whale_records.cpp: the whale monitor's records, admission, cap,
//    counts, clear and delete;
//  - copy_whale_scan.cpp: the whale-monitor scan and graduation;
//  - copy_loop.cpp: the main loop, stop, the decision log and the reset of
//    the last close signal;
//  - copy_choice.cpp: the choice of the position to copy;
//  - copy_scan.cpp: the tracked-wallet scan and the copy BUY;
//  - copy_mirror.cpp: the mirror exits.
//
// The wallet-data queries ask `ziva_data_host` (the profile query
// `ziva_meta_host`), read from the settings at each query, appending the path
// as it is; every value of the query is percent-encoded; no header of its own,
// no credentials, redirects not followed, 200-299 is success. A query takes
// an optional client (a scan passes one for all its queries); without one
// each attempt opens a client of its own with the query's time-out for every
// phase (connecting, sending, each wait for data; no bound on the whole) and
// closes it when the attempt ends. A failed read answers its neutral value
// (0, an empty list, none) as each query says; a cancellation always passes.
//
// Logger "app.strategies.copy_trading"; wallets reach a log line only through
// safe_log_message. Everything runs on the event loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/strategies/base.hpp"
#include "platform/async_mutex.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"
#include "platform/value/keyed_object.hpp"

namespace quillmoor::platform::net {
class HttpClient;
}

namespace quillmoor::app {
class StrategyStateStore;
struct WalletActivity;  // app/razezozide/razezozide.hpp
}  // namespace quillmoor::app

namespace quillmoor::app::strategies {

class CopyTradingStrategy : public CopyTradingStrategyInterface {
 public:
  using HttpClient = platform::net::HttpClient;
  // A wallet's statistics record and the reason text, when it passes the gates.
  using GateVerdict = std::optional<std::pair<Json, std::string>>;

  // ---- core (copy_core.cpp) ----

  // Keeps settings and service (`running` false), opens the stores
  // "copy_trading" and "whale_monitor" (one shared object per file: the alert
  // service's copy store is the same) and reads the five stored values once:
  // last_scan_result (an object, else none), last_wallet_scan_at,
  // last_discovery_wallet_scan_at, discovery_idle_scan_count (0 when missing,
  // zero or unreadable) and the monitor's last_scan_at. A stored time is a
  // finite number, cut to whole seconds; anything else reads as none.
  CopyTradingStrategy(Settings& settings, AlertServiceInterface& service);

  // The paper/live reset: the last signals, scan result, open-position count,
  // scan times and idle count, in that order, then the copy store
  // (_clear_copy_trading_state_for_mode_switch) and the monitor store
  // (_clear_whale_monitor_state_for_mode_switch). The manual wallets, their
  // statistics and the last whale-monitor scan time stay. Never waits.
  void reset_state_on_mode_switch() override;
  // Writes last_wallet_scan_at, last_discovery_wallet_scan_at and
  // discovery_idle_scan_count into the copy store, in that order.
  void _save_strategy_state();

  // ---- the loop (copy_loop.cpp) ----

  // Sets `running` and makes passes while it holds. A pass reads the
  // runtime configuration once; with copy_enabled, mirror_copy_closes and
  // whale_monitor_enabled all off it only pauses 5 s. Otherwise, under one
  // guard: the scan and the discovery check (copy_enabled), the mirror exits
  // (mirror_copy_closes), the whale-monitor check (whale_monitor_enabled);
  // an error ends the guarded steps and is logged as "Wallet watcher failed:
  // <error>" (with the error's text attached; C++ errors carry no stack).
  // Then the pause of wallet_poll_interval_seconds (20.0 when absent; at
  // least 1 s). The configuration read and the pauses are
  // outside the guard; cancellation passes.
  platform::Task<void> run() override;
  // Clears `running` only: the pass under way ends its steps, its pause
  // returns at once.
  void stop() override;
  // Forgets the last close signal; positions and their records stay.
  void clear_mirror_exit_tracking() override;
  // Hands the decision entry, unchanged, to the service's decision log.
  void _log_decision(const Json& entry);

  // ---- the choice of the position to copy (copy_choice.cpp) ----

  // The first position of `positions` (as the service sorted them) whose
  // percentPnl is at least copy_min_percent_pnl (-21.0) and whose market
  // ends between copy_min_resolution_hours (24.0) and
  // copy_max_resolution_hours (720.0) from now, both inclusive, with no
  // failure text; else none and one text (no positions, the first position
  // under the floor, or none in the window). Every position's percentPnl
  // is read: one that is no number (or a threshold that is none) raises
  // std::invalid_argument.
  static std::pair<std::optional<Json>, std::vector<std::string>> _select_wallet_position(
      const std::vector<Json>& positions, const Json& config);
  // A BUY of at least copy_min_usdc_size (25.0) with a slug and a
  // transaction hash. Nothing calls it.
  static bool _is_copy_candidate(const WalletActivity& activity, const Json& config);

  // ---- the tracked-wallet scan (copy_scan.cpp) ----

  // Stamps and saves the scan time; checks the balance and the copy limit;
  // then per followed wallet: its open positions, the choice, the market's
  // checks and one BUY alert through the pipeline, each wallet's outcome in
  // the scan record (last_scan_result) and most in the decision log; ends
  // with the mirror exits. Errors of one wallet are that wallet's reason.
  platform::Task<void> _scan_wallets(Json config);
  // The paper balance in dry-run mode; live: none without the key or the
  // funder, else the wallet's USDC (none when it fails, with a warning).
  platform::Task<std::optional<double>> _get_available_balance();

  // ---- mirror exits (copy_mirror.cpp) ----

  // What a followed wallet holds: token ids, (condition, OUTCOME) and
  // (slug, OUTCOME) pairs, each kind apart.
  enum class HeldBy { token, condition, slug };
  using ActiveSet = std::set<std::tuple<HeldBy, std::string, std::string>>;
  // The active set of a wallet's positions answer; an element that is no
  // object raises ai_confluence::WrongShapeError.
  static ActiveSet _mirror_active_set(const std::vector<Json>& payloads);
  // With mirror_copy_closes on: every "wallet-copy" record that we no longer
  // hold is dropped; one that we hold and its wallet no longer does is sold
  // (_execute_mirror_exit). Holdings or a wallet's positions that cannot be
  // read are unknown: that run, or that wallet's turn, ends without selling
  // or dropping anything. So does a paper/live switch during the run: it
  // ends the run, and nothing decided before it is sold or dropped.
  platform::Task<void> _run_mirror_exit_scan(Json config);
  // Sells our whole position of the record through the pipeline; true when
  // the sale was accepted or the record was dropped as unsellable. Sends
  // nothing once the trading mode has switched since `generation` (the
  // pass's, taken before it read the records), and changes no record on
  // the answer of a sale that a switch overtook.
  platform::Task<bool> _execute_mirror_exit(std::string pos_key, Json pos_data, std::uint64_t generation);

  // The store's list under `key` (a copy); missing, empty or no list: [].
  static Json _meta_list(const StateStore& store, const std::string& key);
  // The store's map under `key` (a copy); missing, empty or no map: {}.
  static Json _meta_map(const StateStore& store, const std::string& key);

  // ---- position fields (copy_fields.cpp) ----
  // Pure; a value that cannot be read gives 0.0, never an error. A position
  // (or its "market") that is no object reads as an empty one. Numbers that
  // are not finite are not usable.

  // Epoch seconds of an end date: a number (above 1e10: milliseconds), else
  // its trimmed text with every "Z" read as "+00:00" as an ISO-8601 date or
  // date and time (no offset: local time; a date alone: midnight), else that
  // text as a decimal number unchanged; 0.0 when none of these.
  static double _parse_end_datetime(const Json& value);
  // The first truthy of endDateIso, endDate, market.endDateIso, parsed; else
  // market.endDate parsed whatever it holds.
  static double _position_end_time(const Json& position);
  // The first truthy member of initialValue, initial_value, initial (cashPnl,
  // cash_pnl; currentValue, current_value) as a number; 0.0 when none is, or
  // when that member does not convert (the next one is not tried).
  static double _position_initial_value(const Json& position);
  static double _position_cash_pnl(const Json& position);
  static double _position_current_value(const Json& position);
  // The summed cash profit of every position; that sum per dollar of summed
  // initial value, times 100 (0.0 for a cost basis of zero or less).
  static double _sum_open_cash_pnl(const std::vector<Json>& positions);
  static double _open_pnl_pct(const std::vector<Json>& positions);
  // Whether the position ends (end time above 0) between
  // copy_min_resolution_hours (24.0) and copy_max_resolution_hours (720.0)
  // hours from now, both inclusive. Thresholds that do not convert raise
  // std::invalid_argument.
  bool _position_within_resolution(const Json& position, const Json& config) const;

  // ---- wallet quality gates (copy_gates.cpp) ----

  // A figure the gates and the leaderboard lookup need (a leaderboard row's
  // pnl and vol, a position's cashPnl or realizedPnl): missing, null, zero,
  // false or empty gives 0.0 (so does a `row` that is no object); a number or
  // numeric text its value; anything else, and a number that is not finite,
  // raises std::invalid_argument naming the member.
  static double _member_number(const Json& row, const char* key);

  // The gate thresholds of `mode` ("whale_monitor", else discovery) from the
  // runtime configuration, each mode's fallbacks applying to a missing key:
  // min_total_pnl, min_trade_count, min_positive_ratio,
  // min_capital_efficiency_ratio, min_honesty_ratio, min_open_pnl_pct,
  // leaderboard_time_period, leaderboard_category and (discovery only)
  // scan_limit. A value that does not convert raises std::invalid_argument.
  static Json _wallet_gate_config(const Json& config, std::string_view mode);
  // The first 15 keys of the statistics record (all but quality_gate_pass),
  // in order: the redeemable cashPnl summed, the first 100 closed positions'
  // win count, the ratios. honesty_adjusted_pnl adds the open profit only
  // with `open_in_honesty` (the gates' record does; the record of a wallet
  // that failed them, and the whale monitor's figures, do not). A cashPnl or
  // realizedPnl that does not convert, and a figure past the range of a
  // number, raise std::invalid_argument.
  static Json _wallet_figures(const std::vector<Json>& closed_positions, const std::vector<Json>& redeemable_positions,
                              const std::vector<Json>& open_positions, double leaderboard_pnl,
                              double leaderboard_volume, std::int64_t trade_count, bool open_in_honesty);
  // The six gates in order (total profit, win rate over the first 100 closed
  // positions, capital efficiency, honesty, open profit, trade count): none
  // when one fails, else the wallet's 16-key statistics record and its
  // reason text. A redeemable cashPnl or closed realizedPnl that does not
  // convert raises std::invalid_argument. No log, no state.
  static GateVerdict _check_wallet_gates(const std::string& wallet, const std::vector<Json>& closed_positions,
                                         const std::vector<Json>& redeemable_positions, const Json& config,
                                         double leaderboard_pnl = 0.0, double leaderboard_volume = 0.0,
                                         std::int64_t trade_count = 0,
                                         const std::optional<std::vector<Json>>& open_positions = std::nullopt,
                                         std::string_view mode = "discovery");

  // ---- wallet position and trade-count queries (copy_wallet_queries.cpp) ----

  // A client whose every phase (connecting, sending, each wait for data) is
  // bounded by `timeout_seconds`, with no bound on the whole; the scans open
  // one of 30 s and pass it to each query.
  static std::unique_ptr<HttpClient> _open_client(double timeout_seconds);

  // "/traded": the answer's "traded" as a whole number (0 when it does not
  // convert). Three attempts: 408 waits 3 s × n, a network error 2 s × n,
  // anything else gives 0 at once; 0 when the attempts are used up. No log.
  platform::Task<std::int64_t> _get_wallet_trade_count(std::string wallet, HttpClient* client = nullptr);
  // "/positions" (redeemable and mergeable "false", sizeThreshold only when
  // given): the answer's list. Three attempts: 408 warns and waits 5 s × n, a
  // network error warns and waits 3 s × n; any other error status is raised
  // (platform::net::HTTPStatusError) after the first attempt; any other
  // failure logs an error and gives []; [] with an error line once the
  // attempts are used up.
  platform::Task<std::vector<Json>> _get_wallet_positions(std::string wallet, std::int64_t limit = 100,
                                                          HttpClient* client = nullptr,
                                                          std::optional<double> size_threshold = std::nullopt,
                                                          std::string sort_by = "PERCENTPNL",
                                                          std::string sort_direction = "DESC");
  // The market gateway's closed positions (newest first, at most `limit`);
  // any failure is logged as an error and gives []. `client` is not used.
  platform::Task<std::vector<Json>> _get_wallet_closed_positions(std::string wallet, std::int64_t limit = 100,
                                                                 HttpClient* client = nullptr);
  // "/positions" with redeemable "true", one attempt; [] without a request
  // while the wallet's back-off runs (its end strictly after now). A 408 sets
  // the back-off to the call's start + 300 s, a network error + 120 s (each
  // with a warning); any other failure logs an error. Every failure gives [].
  platform::Task<std::vector<Json>> _get_wallet_redeemable_positions(std::string wallet, std::int64_t limit = 100,
                                                                     HttpClient* client = nullptr);

  // The rows of a "/positions" answer: a list as it is, an object's "data"
  // list; anything else, an object without "data" or with a "data" that is
  // no list included, raises ai_confluence::WrongShapeError.
  static std::vector<Json> _positions_of(const Json& answer);
  // The "traded" member of a "/traded" answer as a whole number: an integer,
  // a fraction cut toward zero, a text of decimal digits; 0 for a missing
  // member, anything else (true/false, "57.0", null, lists) and an answer
  // that is no object.
  static std::int64_t _traded_of(const Json& answer);

  // ---- leaderboard and profile queries (copy_leaderboard.cpp) ----

  // One leaderboard ("/v1/leaderboard", one attempt): the answer as it came
  // (an object's "data", or [] without it; the rows are not examined). None
  // when the query failed, logged as an error "Failed to fetch leaderboard
  // for <category>: <error>", so that a failure is told from an empty board.
  platform::Task<std::optional<Json>> _fetch_leaderboard_candidates(std::int64_t limit,
                                                                    std::string category = "OVERALL",
                                                                    std::string time_period = "ALL",
                                                                    std::string order_by = "VOL",
                                                                    HttpClient* client = nullptr);
  // The leaderboard asked about one wallet (limit 100, `user` = the wallet
  // unchanged): the first row whose wallet is the asked one, else the only
  // row when there is exactly one and the wallet is not blank; none
  // otherwise, and on any failure (logged at debug level).
  platform::Task<std::optional<Json>> _fetch_wallet_leaderboard_entry(std::string wallet,
                                                                      std::string category = "OVERALL",
                                                                      std::string time_period = "ALL",
                                                                      std::string order_by = "PNL",
                                                                      HttpClient* client = nullptr);
  // Leaderboard profit, volume and category for each wallet of `wallets`
  // (normalised addresses): direct questions per wallet, then every category
  // board, then the overall board for the wallets still missing; an entry
  // once made is never replaced; one request at a time. A wallet found
  // nowhere has no key. An answer of the wrong shape (WrongShapeError), a
  // figure that does not convert (std::invalid_argument) and, in mode
  // "whale_monitor" without a limit, the missing scan limit
  // (ai_confluence::MissingKeyError) end it with that error.
  platform::Task<Json> _fetch_leaderboard_lookup(std::vector<std::string> wallets, Json config, HttpClient* client,
                                                 std::optional<std::int64_t> limit_override = std::nullopt,
                                                 std::string mode = "discovery");
  // The activity's trader name, else the public profile's "username", else
  // its "name" ("/public-profile" on `ziva_meta_host`, 10 s, one attempt);
  // "" on a status other than 200 and on any failure. No log.
  platform::Task<std::string> _fetch_wallet_name(WalletActivity activity);

  // The rows of a leaderboard answer: a list as it is, an object's "data"
  // (none without it: []), anything else as it is.
  static Json _leaderboard_rows(const Json& answer);
  // The row of `wallet` among `rows` (see _fetch_wallet_leaderboard_entry):
  // rows that are no list give none; a row that is no object, met before the
  // match, raises ai_confluence::WrongShapeError.
  static std::optional<Json> _pick_wallet_row(const Json& rows, std::string_view wallet);


  // ---- status and the merged list (copy_status.cpp) ----

  // The dashboard's status: the scan times and signals, the merged list of
  // followed wallets, the whale-monitor followed list as stored, the
  // effective discovery interval, the idle count and the whale monitor (last
  // scan time, records in order, the three counts). Store errors pass.
  Json get_status() override;
  // The followed wallets of `config` (its tracked_wallets_manual) and the
  // copy store (manual statistics, discovery and whale-monitor lists):
  // _merge_tracked_wallets of them.
  Json _get_tracked_wallets(const Json& config) const;
  // Discovery entries, then whale-monitor entries, then manual ones, keyed by
  // the normalised address (blank: left out); a later entry replaces the
  // value at the earlier one's place. A manual entry is proxy_wallet,
  // tracking_source "manual", tracking_note "Manually added" and then its
  // statistics record's keys; a stored text item becomes proxy_wallet and
  // tracking_source, a map with proxy_wallet a copy with tracking_source
  // set. Items of other kinds are skipped.
  static Json _merge_tracked_wallets(const Json& manual, const Json& manual_stats, const Json& auto_wallets,
                                     const Json& whale_wallets);
  // The normalised addresses of a manual list (a text item, else a map's
  // proxy_wallet; blank ones dropped), ascending and once each. A list that
  // is missing or no list, and items that are neither text nor map, give
  // none; with `strict`, such an item raises ai_confluence::WrongShapeError.
  static std::vector<std::string> _manual_wallets(const Json& config, bool strict = false);

  // ---- manual wallet statistics (copy_manual_stats.cpp) ----

  // _refresh_manual_wallet_stats with the service's configuration and its
  // own client; {"ok": true} also when the collection failed.
  platform::Task<Json> refresh_manual_wallet_stats() override;
  // Replaces tracked_wallets_manual_stats with an entry per manual wallet
  // (an empty map, without a request, when there is none). A failure is
  // logged as a warning "Failed to refresh manual wallet stats: <error>" and
  // leaves the stored map; a cancellation passes.
  platform::Task<void> _refresh_manual_wallet_stats(Json config, HttpClient* client = nullptr);

  // ---- leaderboard discovery (copy_discovery.cpp) ----

  // Runs _discovery_scan when discovery_enabled (fallback on) and now - last
  // >= the effective interval in seconds.
  platform::Task<void> _maybe_run_discovery(Json config);
  // The base interval (at least 0.25) without the adaptive rule; with it, the
  // slow interval (at least 0.5) after enough idle scans, else the fast one
  // (at least 0.25).
  double _effective_discovery_interval_hours(const Json& config) const;
  // One scan: every category's board, the gates on each new valid wallet,
  // the best `quota` of each category, the manual statistics, then the new
  // tracked_wallets_auto and the idle count. When every category's board
  // failed, it raises "Leaderboard unavailable for every category." before
  // the manual statistics, changing nothing but the start time.
  platform::Task<void> _discovery_scan();
  platform::Task<Json> trigger_wallet_discovery_scan() override;
  // Stores the list as tracked_wallets_auto, saves the scan state, logs.
  void _update_auto_tracked_wallets(Json new_wallets);
  // The normalised wallet of a board row when it is not blank, not in
  // `skip` and a valid address; none otherwise. A row that is no object
  // raises ai_confluence::WrongShapeError.
  static std::optional<std::string> _discovery_row_wallet(const Json& row, const std::unordered_set<std::string>& skip);
  // max(1, ceil(top / max(1, categories))).
  static std::int64_t _discovery_quota(std::int64_t top, std::size_t categories);

  // ---- whale-monitor records (copy_whale_records.cpp) ----

  // Admits the trade's wallet (monitor on, a valid address, notional at
  // least whale_monitor_min_notional_usd), applies the cap and writes the
  // records back. A size, price or timestamp that does not convert, and a
  // notional past the range of a number, raise std::invalid_argument before
  // anything is written.
  void register_whale_monitor_candidate(const Json& trade, const Json& config);
  // The wallet's record refreshed (a new one from `existing` null or empty):
  // proxy_wallet, the first-sighting keys when absent, last_seen_at and,
  // with a trade, its summaries (without size). Other keys stay.
  static Json _build_whale_monitor_record(const std::string& wallet, const Json& trade = Json(),
                                          const Json& existing = Json());
  // The stored records keyed by normalised address (a later duplicate wins
  // at the first one's place), values that are no object dropped.
  Json _get_whale_monitor_records() const;
  static platform::value::KeyedObject _records_from_meta(const Json& stored);
  void _save_whale_monitor_records(Json records);
  // {"monitoring_count", "graduated_count", "error_count"}.
  static Json _summarize_whale_monitor_records(const Json& records);
  // Removes records that have not graduated, smallest whole last_seen_at
  // first (missing: 0; ties in map order), while more than `cap` remain.
  static void _cap_whale_monitor_records(platform::value::KeyedObject& records, std::int64_t cap);
  platform::Task<Json> clear_whale_monitor() override;
  void reload_from_stores() override;
  platform::Task<Json> delete_whale_monitor_record(std::string wallet) override;

  // ---- whale-monitor scan (copy_whale_scan.cpp) ----

  // One scan at a time (a scan on demand waits for a running one). Analyses
  // every record not graduated, or the one target wallet, graduates the
  // wallets that pass, and writes at its end the followed list, the scan
  // time and the records, each re-read so that admissions and deletes made
  // meanwhile are kept.
  platform::Task<void> _run_whale_monitor_scan(Json config, std::optional<std::string> target_wallet = std::nullopt);
  // Runs a scan when the monitor is on and now - last >= whole seconds of
  // the interval (at least 0.25 hours).
  platform::Task<void> _maybe_run_whale_monitor(Json config);
  platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string> wallet) override;

  // ---- fields (the runner reaches the reset's through
  // reset_state_on_mode_switch) ----

  std::shared_ptr<StrategyStateStore> _state;          // "copy_trading"
  std::shared_ptr<StrategyStateStore> _monitor_state;  // "whale_monitor"
  Json _last_copy_signal;                              // object or null
  Json _last_close_signal;                             // object or null
  Json _last_scan_result;                              // the last scan's record, or null
  std::int64_t _last_open_copy_positions = 0;
  // wallet -> epoch seconds (memory only)
  std::unordered_map<std::string, double> _wallet_trade_cooldowns;
  // wallet, exactly as the redeemable query was given it -> epoch seconds
  // before which that query asks nothing (memory only; never removed)
  std::unordered_map<std::string, double> _redeemable_fetch_backoff_until;
  std::optional<std::int64_t> _last_wallet_scan_at;
  std::optional<std::int64_t> _last_discovery_wallet_scan_at;
  std::int64_t _discovery_idle_scan_count = 0;
  std::optional<std::int64_t> _last_whale_monitor_scan_at;
  // Whale-monitor scans run one at a time.
  std::shared_ptr<platform::AsyncMutex> _whale_monitor_scan_lock = std::make_shared<platform::AsyncMutex>();
};

}  // namespace quillmoor::app::strategies
