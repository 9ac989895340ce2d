// WhaleTradingStrategy: the mirror-exit pass, the close of a tracked
// position and the removal of a tracker entry.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/models.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategies/whale_trading_internal.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
namespace wi = whale_internal;
using platform::Task;

namespace {

// The whale positions asked for per entry.
constexpr std::int64_t WHALE_PAYLOADS_LIMIT = 25;

// The tracker entries of one followed wallet, in tracker order.
struct WalletGroup {
  // The key the group was opened with: never empty, since entries without a wallet are skipped.
  std::string wallet;
  // Tracker key and entry, held by value, so a change to the tracker while the pass waits on a
  // request leaves them as they were.
  std::vector<std::pair<std::string, Json>> entries;
};

// The entries with a wallet, grouped by it in the order the wallets first
// appear. An entry that is no object fails the pass.
std::vector<WalletGroup> group_by_wallet(const Json& tracker) {
  std::vector<WalletGroup> groups;
  // Maps a wallet to its place in groups, which keeps first-seen order: entries of wallets A, B, A
  // give group 0 with the first and third entry and group 1 with the second.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& [key, entry] : tracker.items()) {
    if (!entry.is_object()) throw platform::ValueError("Whale tracker entry " + key + " is not an object");
    const std::string wallet = wi::text_of(wi::member(entry, "wallet"));
    // An entry without a wallet has nobody to mirror. It is left out here, so the pass neither
    // sells nor removes it.
    if (wallet.empty()) continue;
    // groups.size() is the place the new group will get, so this has to come before the push_back.
    // For a known wallet try_emplace keeps the stored place.
    auto [it, added] = index.try_emplace(wallet, groups.size());
    if (added) groups.push_back({wallet, {}});
    groups[it->second].entries.emplace_back(key, entry);
  }
  return groups;
}

// The bot's position found for a close: its size and estimated profit.
struct LocalPosition {
  double size;
  double cash_pnl;
};

}  // namespace

// Compares each tracked entry first with the bot's own holdings, then with the whale's. An entry
// the bot no longer holds is dropped without asking about the whale; one the whale has left is
// sold through _close_position, whose status decides whether the entry goes or stays for the next
// pass.
Task<void> WhaleTradingStrategy::_check_mirror_exits() {
  // The pass decides from the tracker and the holdings of the mode in
  // force: once a paper/live switch has come (the switch rebuilds the
  // tracker), it neither sells nor removes anything more.
  const std::uint64_t generation = service.trading_mode_generation();
  // Logs as well as answers, so it is for the places where nothing else reports the switch. After
  // a close the plain mode check is used instead.
  const auto ended_by_switch = [&] {
    if (!service.mode_switched_since(generation)) return false;
    wi::whale_log().info("{}", service.pass_ended_after_mode_switch("Whale mirror exit pass"));
    return true;
  };
  const Json config = service.get_runtime_config();
  // Both early exits come before the first log line and request, so a pass with nothing to do is
  // silent and costs no read.
  if (!wi::config_flag(config, "whale_mirror_exit_trades")) co_return;
  if (_whale_positions.empty()) co_return;
  wi::whale_log().info("Checking whale positions for mirror exit");

  auto listing = _list_open_positions();
  const Listing listed = co_await std::move(listing);
  // A failed listing must not pass for an empty one: with no positions to match, the entries would
  // look manually closed and be removed.
  if (listed.failure) {
    wi::whale_log().warning("Failed to fetch our positions for whale exit check: {}", *listed.failure);
    co_return;
  }
  // The listing was awaited, so a switch may have come meanwhile and the positions would belong to
  // the former mode.
  if (ended_by_switch()) co_return;
  const std::vector<Position>& ours = listed.positions;

  // Built once: what happens to the tracker meanwhile does not change which
  // entries this pass decides on.
  const std::vector<WalletGroup> groups = group_by_wallet(_whale_positions.json());
  // Removals are collected and done after the loop, so a switch noticed late in the pass still
  // cancels those decided earlier.
  std::vector<std::string> closed_keys;
  bool switched = false;
  for (const WalletGroup& group : groups) {
    if (switched) break;
    // One error slot per wallet: a failure ends this wallet's group, whose remaining entries wait
    // for the next pass, while the other groups go on. Keys already collected from the group are
    // kept.
    std::optional<std::string> error;
    try {
      for (const auto& [key, entry] : group.entries) {
        const std::string slug = wi::text_of(wi::member(entry, "market_slug"));
        std::string outcome_name = wi::text_of(wi::member(entry, "outcome_name"));
        if (outcome_name.empty()) outcome_name = wi::text_of(wi::member(entry, "outcome"));
        // Without a slug or an outcome the entry cannot be matched to any position, so it is
        // dropped rather than tried again in each pass.
        if (slug.empty() || outcome_name.empty()) {
          closed_keys.push_back(key);
          continue;
        }
        const TrackedView tracked = _tracked_view(entry, slug, outcome_name);

        bool held = false;
        for (const Position& position : ours)
          if (position.size > 0 && _held_match(tracked, _held_view(position))) {
            held = true;
            break;
          }
        // Decided before the whale is asked: with nothing left to sell, its holdings do not matter
        // and the request is saved.
        if (!held) {
          wi::whale_log().info("Whale position {} no longer held (manual close?) \u2014 removing from tracker", slug);
          closed_keys.push_back(key);
          continue;
        }

        // A known condition narrows the request to that market; without one, no market is named
        // and the limit of 25 applies to the wallet's positions at large.
        std::optional<std::string> market;
        if (!tracked.condition.empty()) market = tracked.condition;
        auto reading =
            service.market_gateway().get_wallet_position_payloads(group.wallet, WHALE_PAYLOADS_LIMIT, market);
        const std::vector<Json> payloads = co_await std::move(reading);
        // Checked before the answer is used, so no sell starts after a switch. The break leaves
        // only the entry loop; the flag then ends the wallet loop.
        if ((switched = ended_by_switch())) break;
        bool active = false;
        for (const Json& payload : payloads)
          if (_active_match(tracked, _payload_view(payload))) {
            active = true;
            break;
          }
        if (active) continue;

        wi::whale_log().info("Whale {} no longer holds {} ({}) \u2014 mirroring exit", safe_log_message(group.wallet),
                             slug, tracked.outcome_name);
        // Passes on the generation from the start of the pass, so the close also notices a switch
        // that came before it was called.
        auto closing = _close_position(slug, key, generation);
        const CloseResult closed = co_await std::move(closing);
        // The close says so itself when the switch stopped it.
        if ((switched = service.mode_switched_since(generation))) break;
        // Both "closed" and "missing" give the entry up. The remaining status, "retry", keeps it
        // so that the next pass decides again.
        if (closed.status == "closed") {
          closed_keys.push_back(key);
        } else if (closed.status == "missing") {
          wi::whale_log().info(
              "Whale tracked position {} ({}) already gone locally \u2014 removing stale tracker entry", slug,
              tracked.outcome_name);
          closed_keys.push_back(key);
        } else {
          wi::whale_log().warning("Whale mirror exit failed for {} ({}), keeping in tracker", slug,
                                  tracked.outcome_name);
        }
      }
    } catch (const std::exception& e) {
      // Cancellation is no wallet failure: swallowing it would let the pass carry on with the next
      // group.
      if (platform::is_cancellation(e)) throw;
      error = platform::error_text(e);
    }
    if (error)
      wi::whale_log().warning("Failed to check whale exit for wallet {}: {}", safe_log_message(group.wallet), *error);
  }

  // Drops the collected removals too: their keys were decided from the former mode's tracker and
  // could name entries of the rebuilt one.
  if (switched) co_return;
  for (const std::string& key : closed_keys) _remove_whale_tracker_entry(key);
  if (!closed_keys.empty()) _persist_whale_positions();
}

// Sells the bot's whole position behind one tracker entry and leaves the entry itself to the
// caller. The strings are taken by value because the coroutine suspends and must not depend on the
// caller's arguments staying alive.
Task<WhaleTradingStrategy::CloseResult> WhaleTradingStrategy::_close_position(std::string market_slug,
                                                                              std::string pos_key,
                                                                              std::uint64_t generation) {
  Json entry = Json::object();
  // A copy, as the tracker may change during the awaits below. A key it lacks leaves an empty
  // object, which makes both the outcome and its name YES.
  if (const Json* found = _whale_positions.find(pos_key)) entry = *found;
  const std::string stored_outcome = wi::text_of(wi::member(entry, "outcome"));
  const OutcomeSide outcome(stored_outcome.empty() ? OutcomeSide::yes.value() : stored_outcome);
  std::string outcome_name = wi::text_of(wi::member(entry, "outcome_name"));
  if (outcome_name.empty()) outcome_name = outcome.value();

  // The bot's position of the entry, looked up in a fresh listing: none when
  // it holds none, the failure's text when the listing failed or a figure is
  // no finite number.
  struct Lookup {
    std::optional<LocalPosition> local;
    std::optional<std::string> failure;
  };
  // The captures live in the lambda object, not in the coroutine it starts, so find_local has to
  // stay alive until each lookup has finished.
  auto find_local = [this, market_slug, pos_key, outcome_name]() -> Task<Lookup> {
    auto listing = _list_open_positions();
    const Listing listed = co_await std::move(listing);
    if (listed.failure) co_return Lookup{std::nullopt, listed.failure};
    // The tracker is read after the listing: it may have changed meanwhile.
    const Position* found = _find_local_tracked_position(listed.positions, market_slug, pos_key, outcome_name);
    if (!found) co_return Lookup{};
    // A NaN size would fail the size > 0 test and read as "missing", which drops the entry.
    // Reported as a failure it becomes "retry".
    if (!std::isfinite(found->size) || !std::isfinite(found->cash_pnl))
      co_return Lookup{std::nullopt, "Expected finite position figures, got size " +
                                         value::format_number(found->size) + " and cash_pnl " +
                                         value::format_number(found->cash_pnl)};
    co_return Lookup{LocalPosition{found->size, found->cash_pnl}, std::nullopt};
  };

  auto finding = find_local();
  const Lookup first = co_await std::move(finding);
  if (first.failure) {
    wi::whale_log().warning("Failed to fetch position size for {}: {}", market_slug, *first.failure);
    co_return CloseResult{"retry", false, ""};
  }
  const std::optional<LocalPosition>& local = first.local;
  if (!local || !(local->size > 0)) co_return CloseResult{"missing", false, ""};

  QuillmoorAlert fields{.source = wi::WHALE_SOURCE,
                        .severity = AlertSeverity::critical,
                        .question = market_slug,
                        .market_slug = market_slug,
                        .outcome = outcome,
                        .outcome_name = outcome_name,
                        .trade_side = TradeSide::sell,
                        .share_size = local->size};
  fields.metadata = Json::object();
  fields.metadata["mirrored_close"] = true;
  fields.metadata["reason"] = "whale-exit-mirror";
  fields.metadata["estimated_pnl"] = local->cash_pnl;
  const QuillmoorAlert alert = QuillmoorAlert::build(std::move(fields));
  // The last check before the order. Nothing is awaited between it and the sell, while the lookup
  // above was.
  if (service.mode_switched_since(generation)) {
    std::string reason = service.sell_dropped_after_mode_switch(market_slug, outcome.value());
    wi::whale_log().warning("{}", reason);
    co_return CloseResult{"retry", false, std::move(reason)};
  }
  auto processing = service.process_alert(alert);
  const ExecutionResult result = co_await std::move(processing);

  if (result.accepted) {
    const Json details = result.details.is_object() ? result.details : Json::object();
    const Json* matched = wi::member(details, "user_ws_matched");
    // Acceptance alone is not a fill: only a truthy user_ws_matched makes the close final. Details
    // that are no object were replaced by an empty one and so count as unconfirmed.
    if (matched && value::truthy(*matched)) {
      std::optional<double> pnl;
      // The first figure other than 0 wins: pnl 0 with realized_pnl "1.25" gives 1.25. If neither
      // qualifies, pnl stays unset instead of being reported as 0.
      for (const char* key : {"pnl", "realized_pnl"}) {
        const double figure = wi::number_of(wi::member(details, key), 0.0);
        if (figure != 0.0) {
          pnl = figure;
          break;
        }
      }
      std::string reason = wi::text_of(wi::member(alert.metadata, "reason"));
      if (reason.empty()) reason = "whale-exit-mirror";
      auto notifying = _notify_trade_event({.action = "CLOSE",
                                            .source = alert.source,
                                            .market_slug = market_slug,
                                            .outcome = outcome.value(),
                                            .outcome_name = outcome_name,
                                            .share_size = local->size,
                                            .pnl = pnl,
                                            .reason = reason});
      co_await std::move(notifying);
      co_return CloseResult{"closed", false, ""};
    }
    wi::whale_log().warning("Whale mirror exit order placed but fill not confirmed for {} ({}), will retry",
                            market_slug, outcome.value());
    // The one answer with the accepted flag set: an order went out, yet the entry must stay until
    // the position is seen to be gone.
    co_return CloseResult{"retry", true, ""};
  }

  // Without an order book the sell cannot succeed later either, so the answer is "missing" without
  // a second lookup, even if shares are still listed.
  if (_is_missing_orderbook_failure(Json(result.reason))) co_return CloseResult{"missing", false, result.reason};
  // After a switch, the holdings read now are the other mode's: they cannot
  // tell whether this position is still held.
  if (service.mode_switched_since(generation)) co_return CloseResult{"retry", false, result.reason};
  // A refused sell may mean that the position went away meanwhile, so a fresh listing chooses
  // between "retry" and "missing". The refusal's reason is returned in both cases.
  auto rechecking = find_local();
  const Lookup again = co_await std::move(rechecking);
  if (again.failure) {
    wi::whale_log().warning("Failed to re-check local whale position after close failure for {}: {}", market_slug,
                            *again.failure);
    co_return CloseResult{"retry", false, result.reason};
  }
  co_return CloseResult{again.local ? "retry" : "missing", false, result.reason};
}

// Turns an exception into a failure text, so that callers can tell "holds nothing" from "could not
// be read". The mode at the time of the call picks paper or live positions.
Task<WhaleTradingStrategy::Listing> WhaleTradingStrategy::_list_open_positions() {
  Listing listed;
  try {
    auto listing = service.get_open_positions(service.is_dry_run());
    listed.positions = co_await std::move(listing);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    listed.failure = platform::error_text(e);
  }
  co_return listed;
}

// Takes the entry out of the tracker, its slug out of the active markets and its record out of the
// state store. It also works for a key without an entry: "whale:rain" then gives slug rain and
// outcome YES.
void WhaleTradingStrategy::_remove_whale_tracker_entry(const std::string& pos_key) {
  Json entry = Json::object();
  if (const Json* found = _whale_positions.find(pos_key)) {
    // Copied before the erase, which ends the life of what found points to; the fields are still
    // needed below.
    entry = *found;
    _whale_positions.erase(pos_key);
  }
  std::string slug = wi::text_of(wi::member(entry, "market_slug"));
  if (slug.empty()) slug = wi::slug_of_key(pos_key);
  std::string outcome = wi::text_of(wi::member(entry, "outcome"));
  if (outcome.empty()) outcome = OutcomeSide::yes.value();
  _active_whale_markets.erase(slug);
  // A named outcome's record is kept under its name, or (stored before) under
  // its side with the name in it: found by the name either way.
  const std::string known = _position_outcome(outcome, wi::text_of(wi::member(entry, "outcome_name")));
  // When the name changes nothing, the key is built from slug and outcome. Otherwise the service
  // resolves it: for poll with the name Alice that can be poll:ALICE or the older poll:YES.
  service.state_store().remove_copied_position(known == outcome ? _position_key(slug, outcome)
                                                                : service._resolve_position_key(slug, known));
  _persist_whale_positions();
}

}  // namespace quillmoor::app::strategies
