#pragma once
// The whale strategy: it copies large taker buys through the alert pipeline,
// may flip a held market to the other outcome when a much larger trade by a
// better wallet arrives, mirrors the followed wallet's exit and keeps its
// tracker of whale positions in line with the account. The class is split by
// theme:
//  - whale_trading_core.cpp: construction (the stores "whale_trading" and
//    "whale_monitor"), status, stop, the clearing of the mirror-exit state,
//    the paper/live reset, the pending side flips' save and the decision and
//    skip entries;
//  - whale_trading_matching.cpp: the readers of a tracker entry, of the
//    bot's positions and of a whale's position payloads, and the three
//    matching rules over them;
//  - whale_trading_exits.cpp: the mirror-exit pass, the close of a tracked
//    position and the removal of a tracker entry;
//  - whale_trading_side_flips.cpp: the wallet-quality lookup on the
//    leaderboard and the side-flip decision;
//  - whale_trading_tracker.cpp: the tracker's rebuild at start (its
//    records' phase also at the paper/live reset) and its pruning against
//    the account's open positions;
//  - whale_trading_poll.cpp: the run loop, the poll with its gates, the
//    large-trade feed and the recent trades, the balance lookup;
//  - whale_trading_entry.cpp: one trade through the entry gates (with the
//    open-interest lookup) into a buy alert, and the copy's record;
//  - whale_trading_candidates.cpp: the whale-monitor candidates.
//
// The strategy's fields are its own values: the stores hand out copies, so
// each change of the tracker, the recent trades or the pending side flips is
// written back with set_meta in the same loop step, and every operation reads
// the fields afresh after each await (the runner's reset replaces them,
// clear_mirror_exit_tracking empties them).
//
// A listing of positions that the gateway could not obtain (a 408, a
// transport failure, a read its back-off holds back) raises, never answers an
// empty list, so it never marks an entry stale or a whale gone.
//
// Logger "app.strategies.whale_trading"; wallets reach a log line only
// through safe_log_message. Everything runs on the event loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/strategies/base.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"
#include "platform/value/keyed_object.hpp"

namespace quillmoor::app {
class StrategyStateStore;
}  // namespace quillmoor::app

namespace quillmoor::app::strategies {

class WhaleTradingStrategy : public WhaleTradingStrategyInterface {
 public:
  // The tracker and the pending side flips: ordered JSON objects (their
  // stored and shown form) with a hash index of their keys.
  using KeyedEntries = platform::value::KeyedObject;

  // ---- the readers and matching rules (whale_trading_matching.cpp) ----

  // What a tracker entry is matched by: its market slug, token and condition
  // texts, and its outcome set (the tracked outcome, "YES" when empty, and
  // the outcome name, both upper-cased with full Unicode case mapping).
  struct TrackedView {
    std::string market_slug;
    std::string token;
    std::string condition;
    std::string outcome;
    std::string outcome_name;
    bool outcome_matches(const std::string& upper) const { return upper == outcome || upper == outcome_name; }
  };
  // What a bot position or a whale's payload is matched by: its token,
  // condition, slug and upper-cased outcome texts.
  struct PositionView {
    std::string token;
    std::string condition;
    std::string slug;
    std::string outcome;
  };
  // The entry's view with the given market slug and outcome name (an entry
  // that is no object reads as an empty one).
  static TrackedView _tracked_view(const Json& entry, std::string_view market_slug, std::string_view outcome_name);
  static PositionView _held_view(const Position& position);
  // A payload's token is the first non-empty of tokenId, clobTokenId, asset.
  static PositionView _payload_view(const Json& payload);
  // Still held by the bot: the same token; or the same condition with the
  // outcome in the set; or the same (non-empty) slug with the outcome in the
  // set. The caller skips positions of size 0 or less.
  static bool _held_match(const TrackedView& tracked, const PositionView& position);
  // Still held by the whale: the same token; or the same condition with the
  // outcome in the set; or the same slug with the outcome in the set.
  static bool _active_match(const TrackedView& tracked, const PositionView& payload);
  // The bot's position of an entry: the same token; else, when the condition
  // is the same, whether the outcome is in the set; else the same slug with
  // the outcome in the set.
  static bool _local_match(const TrackedView& tracked, const PositionView& position);
  // The first of `positions` that matches the tracker entry of `pos_key` (an
  // empty one when absent) by the local rule, with `market_slug` and
  // `outcome_name` (upper-cased; none reads as empty); null when none does.
  // Sizes are not looked at. The pointer is into `positions`.
  const Position* _find_local_tracked_position(const std::vector<Position>& positions, std::string_view market_slug,
                                               const std::string& pos_key,
                                               const std::optional<std::string>& outcome_name) const;

  // The leaderboard's record of a wallet: {"pnl", "volume",
  // "capital_efficiency"}, three floats; all 0.0 is the neutral quality.
  static Json _neutral_quality();
  // The quality read from a leaderboard answer: its rows (an object's "data",
  // [] without it; any other document is the rows), the first row whose
  // proxyWallet lower-cased is the wallet lower-cased gives pnl, vol and
  // pnl / vol (0.0 unless vol > 0). Neutral when the rows are no list, no
  // row matches, a row before the match is no object, or a figure is no
  // finite number or numeric text (the ratio too). Never raises.
  static Json _wallet_quality_from_answer(const Json& answer, std::string_view wallet);

  // The eight-key entry that hydration builds from a managed record:
  // market_slug, wallet ("" when missing), notional (the followed trade's
  // source_notional, else notional, else current_value, else 0.0: the
  // whale's figure, never our position's value, whenever the record has it),
  // timestamp (added_at, 0.0 when missing), token_id, condition_id, outcome
  // and outcome_name as stored (null when absent). std::invalid_argument for
  // a figure that is no finite number or numeric text.
  static Json _hydrated_entry(const Json& record, const std::string& market_slug);
  // Whether a managed record is an object of the source "whale-trading".
  static bool _is_whale_record(const Json& record);

  // ---- core (whale_trading_core.cpp) ----

  // Keeps settings and service (`running` false), opens the stores
  // "whale_trading" and "whale_monitor" (one shared object per file: the
  // alert service's handle on "whale_trading" reads the same tracker) and
  // reads the three stored values: the tracker (an object, else {}; entries
  // that are no object are left out), the recent trades (a list, else [];
  // elements that are no object are left out) and the pending side flips (an
  // object, else {}). The seen hashes are the recent trades' non-empty
  // transactionHash texts. Starts nothing, makes no request.
  WhaleTradingStrategy(Settings& settings, AlertServiceInterface& service);
  ~WhaleTradingStrategy() override;

  // Clears `running`; the loop ends at its next check.
  void stop() override;
  // {"enabled": running, "open_whale_positions", "last_whale_signal",
  // "whale_positions": the tracker, "whale_trades": the recent trades}.
  Json get_status() override;
  // Empties the tracker, the occupied markets and the pending side flips,
  // sets the open-position count to 0 and stores the tracker and the
  // pending map. Positions, recent trades, seen hashes, cooldowns and the
  // last signal stay.
  void clear_mirror_exit_tracking() override;
  // The paper/live reset: new empty tracker, recent trades, seen hashes,
  // occupied markets and pending side flips, the count 0, then the store
  // (_clear_whale_trading_state_for_mode_switch) and the monitor store
  // (_clear_whale_monitor_state_for_mode_switch). Then the mode entered
  // starts as a start does: the warm-up is armed again (and this time it
  // takes every trade of the feed it lists as seen, since the other mode may
  // have copied them), and the tracker is rebuilt from the managed records
  // the service's reset left (the live records come back on the way to
  // live). The last signal, the cooldowns and the caches stay. Runs after
  // the service's reset; never waits.
  void reset_state_on_mode_switch() override;
  // A new empty pending map, stored under "whale_pending_side_flips".
  void clear_pending_side_flips() override;
  void reload_from_stores() override;
  // set_meta("whale_pending_side_flips", the pending map).
  void _persist_pending_side_flips();
  // Hands the entry to the service's record_decision; its failures pass.
  void _log_decision(const Json& entry);
  // One skip entry: action "skip", source "whale-trading", gate, reason,
  // outcome ("NO" when the outcome name upper-cased, untrimmed, is NO or
  // DOWN, else "YES"), outcome_name (the trade's outcome as text, "Yes" when
  // missing), trade_side "BUY", wallet (null when empty), details (wallet as
  // given, the trimmed title when the trade's title is non-blank text,
  // notional and price when given), then market_slug (the trimmed slug, when
  // non-blank text).
  void _log_skip(const std::string& gate, const std::string& reason, const Json& trade, const std::string& wallet = "",
                 std::optional<double> notional = std::nullopt, std::optional<double> price = std::nullopt);

  // ---- mirror exits and closing (whale_trading_exits.cpp) ----

  // How a close ended: "closed" (sold, the fill confirmed), "missing"
  // (nothing left to sell, the order book gone, or the position gone after a
  // refusal) or "retry". A "retry" is either an accepted sell whose fill is
  // not confirmed (`sell_accepted`), or not settled: the lookup of the bot's
  // position failed or could not be obtained, or the sell was refused while
  // the position is still held or the re-check failed (`reason`: the
  // refusal's reason, "" when there was no refusal).
  struct CloseResult {
    std::string status;
    bool sell_accepted = false;
    std::string reason;
    // Whether the held side is settled enough for a side flip to go on:
    // "closed", "missing", or a sell accepted without a confirmed fill.
    bool settled_for_flip() const { return status != "retry" || sell_accepted; }
  };

  // One mirror-exit pass (while "whale_mirror_exit_trades" is on and the
  // tracker is not empty): lists the bot's positions once (a failure ends
  // the pass with the tracker unchanged), groups the entries with a wallet by
  // wallet, removes entries without slug or outcome and entries the bot no
  // longer holds, asks the wallet-data service for each whale's positions
  // (limit 25, the entry's condition as market) and closes the bot's
  // position where the whale holds none that matches. An error ends its
  // wallet's group; the keys decided are removed at the end. A paper/live
  // switch during the pass ends it: nothing more is sold or removed.
  platform::Task<void> _check_mirror_exits();
  // Sells the bot's position of the tracked market through process_alert
  // (a critical whale-trading SELL of the position's whole size, metadata
  // mirrored_close, reason "whale-exit-mirror", estimated_pnl) and answers
  // how it ended. A confirmed fill sends the trade notice. Once the trading
  // mode has switched since `generation` (taken by the caller before it
  // read what it decided on), it sends nothing and answers "retry" with
  // the reason (AlertServiceInterface::sell_dropped_after_mode_switch); a
  // sale refused after a switch is not checked against the holdings of the
  // mode entered ("retry").
  platform::Task<CloseResult> _close_position(std::string market_slug, std::string pos_key,
                                              std::uint64_t generation);
  // Takes the entry out of the tracker, its slug (else the key without its
  // first "whale:") out of the occupied markets and the managed record of
  // that slug and outcome ("YES" when missing) out of the global store, then
  // stores the tracker.
  void _remove_whale_tracker_entry(const std::string& pos_key);

  // ---- side flips (whale_trading_side_flips.cpp) ----

  // The wallet's quality on the leaderboard: one GET of
  // "<ziva_data_host>/v1/leaderboard" (category OVERALL, timePeriod ALL,
  // orderBy PNL, limit 100, user) through a client of its own bounded by
  // 15 s; the neutral quality on any failure. Nothing is logged or cached.
  platform::Task<Json> _fetch_wallet_leaderboard_quality(std::string wallet);
  // The flip of the market's held position to the trade's outcome, when the
  // trade is on the other outcome, the position is held at least 900 s, the
  // market ends more than 6 h after `now`, the trade is at least 3 times the
  // held notional and the challenger beats the held wallet's capital
  // efficiency by 0.01 with at least its PnL. Then opens the flip in the
  // service's statistics and closes the held position. A close that settled
  // (see CloseResult) frees the market, stores the pending record under the
  // slug and answers it; any other aborts the flip with the refusal's reason
  // ("Whale side-flip close was not settled." without one), keeps the entry
  // and the occupied market, marks the challenger trade (`trade_id`, see
  // _trade_id) seen so that it never opens the same flip again, and answers
  // none. Every other stop answers none and changes nothing; so does a
  // paper/live switch before the close is sent or while it runs.
  platform::Task<std::optional<Json>> _attempt_side_flip(std::string market_slug, MetaMarket market, std::string wallet,
                                                         OutcomeSide outcome, std::string outcome_name,
                                                         double notional, double now, std::string trade_id);

  // ---- hydration and pruning (whale_trading_tracker.cpp) ----

  // Rebuilds the tracker and the occupied markets at start: the managed
  // records' phase (_hydrate_from_managed_records); then every open position
  // of positive size without an entry whose managed record is the whale
  // strategy's. A failed listing ends the second phase with a warning. A
  // non-empty tracker is stored and counted in one info line.
  platform::Task<void> _hydrate_active_markets();
  // The managed records' phase, which the paper/live reset also runs: every
  // managed record of the whale strategy with a slug occupies its market and
  // gives an entry where the tracker has none. A record with a figure that
  // cannot be read gives no entry: one warning names its key, and the
  // others go on. Never waits.
  void _hydrate_from_managed_records();
  // Drops the entries that no open position of positive size matches (the
  // held rule) and frees their markets; answers how many. A failed listing
  // keeps every entry and answers 0.
  platform::Task<std::int64_t> _prune_stale_whale_positions();

  // ---- the run loop and the feed (whale_trading_poll.cpp) ----

  // Sets `running`, rebuilds and prunes the tracker, then passes until
  // `running` is cleared: a poll, then (while "whale_mirror_exit_trades" is
  // on) mirror exits and pruning, else the clearing of a non-empty tracker
  // or pending map; a failure of the pass is logged as an error; a pause of
  // "whale_poll_interval_seconds" (at least 1 s) that a stop ends.
  platform::Task<void> run() override;
  // One poll: the switch, the balance gates, the warm-up (the first poll
  // past them only records the feed; after a paper/live reset it also marks
  // every trade of the answer seen, and stays armed while the feed cannot be
  // read), the open-position gate, the fetch and each trade through
  // _process_trade (a failure logged, the next follows).
  platform::Task<void> _poll_trades();
  // GET "<ziva_data_host>/trades" (limit, takerOnly, side, filterType,
  // activeOnly, filterAmount) through a client of its own bounded by 15 s;
  // the answer's items whole and in order. Items of at least the minimum
  // size with a new (or no) hash go to the front of the recent trades, which
  // are cut to 100 and stored. An item that cannot be read is not recorded
  // (the others are). A failed request, body or store: a warning and [].
  // Empties the per-poll market and open-interest caches first.
  platform::Task<Json> _fetch_trades(Json config);
  // The paper balance in dry run; live: none (with a warning) without
  // wallet key or funder, else the wallet's collateral (none, with a
  // warning, when it fails).
  platform::Task<std::optional<double>> _get_available_balance();
  // One trade is one signal: its transaction hash; without one, "whale:" +
  // slug + ":" + the trade's own timestamp + ":" + its wallet + ":" + its
  // asset (each "" when missing), or "whale:" + the SHA-256 of that text in
  // hexadecimal when it is longer than an alert's source id may be (256
  // characters). The alert's source id and the key of the seen set.
  static std::string _trade_id(const Json& trade);
  // The recent-trade entry of a feed item (proxyWallet, name, slug, title,
  // outcome, size, price, timestamp, transactionHash, copied false);
  // std::invalid_argument for an item that is no object or whose size or
  // price is no finite number or numeric text.
  static Json _recent_trade_entry(const Json& item);

  // ---- entry gates (whale_trading_entry.cpp) ----

  // One trade through the gates: seen hash, slug, cooldown, notional and
  // price, minimum notional, the candidate tracking, open positions, price
  // cap, market state, resolution window, liquidity, open interest and the
  // occupied market (a side flip when allowed); then the buy alert, and on
  // acceptance the cooldown, occupied market, seen hash, tracker entry,
  // completed flip and `copied` marks, stored. Failures other than the
  // pipeline's value error pass to the caller.
  platform::Task<void> _process_trade(Json trade, Json config);
  // The open interest of a "/oi" answer: an array's first element's `value`
  // (that element must be an object), an object's `openInterest` when the
  // key is there, else its `value`; 0.0 when missing or for any other body.
  // std::invalid_argument for a value that is no finite number.
  static double _open_interest_from_answer(const Json& body);

  // ---- whale-monitor candidates (whale_trading_candidates.cpp) ----

  // Records (or refreshes) the trade's wallet in the whale monitor's
  // "records" while "whale_monitor_enabled" is on and size x price reaches
  // "whale_monitor_min_notional_usd"; a new record gets one positions
  // snapshot (limit 25; a failure leaves []). The map is read again after
  // the snapshot request, then bounded by "whale_monitor_max_tracked_wallets"
  // (the oldest non-graduated records go first) and stored.
  platform::Task<void> _track_whale_monitor_candidate(Json trade, Json config);

  // ---- fields, in the order construction sets them ----
  std::shared_ptr<StrategyStateStore> _state;
  std::shared_ptr<StrategyStateStore> _monitor_state;
  std::unordered_map<std::string, double> _market_cooldowns;
  KeyedEntries _whale_positions;
  Json _recent_trades = Json::array();
  Json _last_whale_signal;
  std::int64_t _last_open_whale_positions = 0;
  KeyedEntries _pending_side_flips;
  // The ids (_trade_id) of the trades handled: a transaction hash, or the
  // id that stands for a trade without one.
  std::unordered_set<std::string> _seen_tx_hashes;
  std::set<std::string> _active_whale_markets;
  std::unordered_map<std::string, MetaMarket> _market_cache;
  std::unordered_map<std::string, double> _open_interest_cache;
  bool _startup_warmup_pending = true;
  // Set by the paper/live reset: the pending warm-up also takes the trades
  // it lists as seen.
  bool _warmup_marks_feed_seen = false;

 private:
  // Writes the tracker under "whale_positions".
  void _persist_whale_positions();
  // The end of a rebuild: a non-empty tracker is stored and counted in one
  // info line.
  void _store_rebuilt_tracker();
  // The entry hydration builds from the record under `record_key`; none,
  // with one warning naming the key, when a figure cannot be read.
  std::optional<Json> _readable_hydrated_entry(const std::string& record_key, const Json& record,
                                               const std::string& market_slug) const;
  // The feed's answer (see _fetch_trades); none when it could not be read.
  platform::Task<std::optional<Json>> _fetch_trade_answer(Json config);
  // The account's open positions (the paper ones in dry-run mode), or the
  // text of the error that kept them from being listed (a listing the
  // gateway could not obtain included). Cancellation passes.
  struct Listing {
    std::vector<Position> positions;
    std::optional<std::string> failure;
  };
  platform::Task<Listing> _list_open_positions();
};

}  // namespace quillmoor::app::strategies
