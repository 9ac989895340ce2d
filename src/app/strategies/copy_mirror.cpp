// CopyTradingStrategy: the mirror exits. A copy is sold when the followed
// wallet no longer holds its position, and the tracking of a copy we no
// longer hold is dropped. Holdings that cannot be read (a failed read, an
// answer that is no page of positions, a read that cannot reach the end of
// the wallet's positions, a read the gateway's back-off holds back) are
// unknown and decide nothing.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/dependencies.hpp"
#include "app/models.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
using platform::Task;
using copy_internal::copy_log;
using copy_internal::member;
using dependencies::_error_text;

namespace {

// Follows a wallet out of its positions: a copy is sold once the wallet behind it has left the
// position. A pass reads our holdings, groups the copy records by followed wallet, turns each
// wallet's positions into a set of keys and tests the records against it. A record we no longer
// hold is set aside and dropped at the end; one the wallet has left goes to the sell step, which
// decides itself whether the record can go. The mode generation taken at the start goes along into
// the sell step, so a paper/live switch ends the pass.
constexpr const char* EXIT_REASON = "mirror-active-portfolio-exit";

// The member's text; "" when it is missing or false-like.
std::string record_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && value::truthy(*v) ? value::to_text(*v) : std::string();
}
std::string record_text(const std::optional<std::string>& v) { return v.value_or(""); }

// Our first position (size above 0) of a copy: by its trimmed slug and side;
// else by the record's token id; else by the slug and the record's outcome
// name, upper-cased (a copy of a market whose outcomes have names is
// recorded as YES with the name, while our position carries the name).
const Position* our_copy(const std::vector<Position>& ours, std::string_view slug, const std::string& side,
                         const std::string& token, const std::string& name_upper) {
  const std::string_view wanted = value::strip(slug);
  const auto find = [&](auto matches) -> const Position* {
    for (const Position& p : ours)
      if (p.size > 0 && matches(p)) return &p;
    return nullptr;
  };
  const auto slug_and = [&](const std::string& outcome) {
    // The outcome is copied because the returned lambda is used after this call has ended; the
    // trimmed slug belongs to our_copy and can be held by reference.
    return [&, outcome](const Position& p) {
      return value::strip(p.slug) == wanted && value::to_upper(value::strip(p.outcome)) == outcome;
    };
  };
  // Take a record kept as YES with the name Red, and a position whose outcome is Red: this first
  // try looks for YES and fails, the token id comes next, and the name finds the position if the
  // token does not.
  if (const Position* p = find(slug_and(value::to_upper(side)))) return p;
  // An empty token would match a position that has no token id, as both read as empty text.
  if (!token.empty())
    if (const Position* p = find([&](const Position& q) { return record_text(q.token_id) == token; })) return p;
  if (!name_upper.empty()) return find(slug_and(name_upper));
  return nullptr;
}

// Our holdings: the simulated positions in paper mode, the wallet's otherwise.
Task<std::vector<Position>> our_holdings(AlertServiceInterface& service) {
  auto reading = service.get_open_positions(service.is_dry_run());
  co_return co_await std::move(reading);
}

}  // namespace

// Each position enters under every kind of key it can supply: token id, condition with outcome,
// slug with outcome. A record is later looked up by one kind alone, so the set has to hold them
// all.
CopyTradingStrategy::ActiveSet CopyTradingStrategy::_mirror_active_set(const std::vector<Json>& payloads) {
  ActiveSet active;
  for (const Json& p : payloads) {
    // One malformed item fails the whole answer. Skipping it would make the wallet look as if it
    // had left that position, and the copy would be sold.
    if (!p.is_object())
      throw ai_confluence::WrongShapeError(std::string("Expected a position object, got ") + p.type_name());
    std::string token;
    for (const char* key : {"tokenId", "clobTokenId", "asset"})
      if (token = record_text(p, key); !token.empty()) break;
    const std::string condition = record_text(p, "conditionId");
    const std::string outcome = value::to_upper(record_text(p, "outcome"));
    const std::string slug = record_text(p, "slug");
    if (!token.empty()) active.emplace(HeldBy::token, token, "");
    if (!condition.empty() && !outcome.empty()) active.emplace(HeldBy::condition, condition, outcome);
    if (!slug.empty() && !outcome.empty()) active.emplace(HeldBy::slug, slug, outcome);
  }
  return active;
}

// One pass over the copy records. Records to drop are just collected in the loop and removed after
// the last mode check, while a sale acts at once through _execute_mirror_exit.
Task<void> CopyTradingStrategy::_run_mirror_exit_scan(Json config) {
  if (!copy_internal::config_flag(config, "mirror_copy_closes", false)) co_return;
  copy_log().info("Checking copy positions for mirror exit");
  // The pass decides from the records and holdings of the mode in force:
  // once a paper/live switch has come, it neither sells nor drops anything
  // more (ended_by_switch).
  const std::uint64_t generation = service.trading_mode_generation();
  const auto ended_by_switch = [&] {
    if (!service.mode_switched_since(generation)) return false;
    copy_log().info("{}", service.pass_ended_after_mode_switch("Copy mirror exit pass"));
    return true;
  };
  const Json managed = service.state_store().get_all_managed_positions();
  std::vector<std::string> stale_keys;

  std::vector<Position> ours;
  std::exception_ptr unknown;
  try {
    auto reading = our_holdings(service);
    ours = co_await std::move(reading);
  } catch (...) {
    unknown = std::current_exception();
    if (platform::is_cancellation(unknown)) throw;
  }
  // With unknown holdings the list would be empty, every copy would look unheld, and their records
  // would be dropped.
  if (unknown) {
    copy_log().error("Failed to fetch our positions for copy mirror exit: {}", _error_text(unknown));
    co_return;
  }
  if (ended_by_switch()) co_return;

  // The records by followed wallet, as stored (case variants are two).
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, Json>>>> wallets_to_check;
  std::unordered_map<std::string, std::size_t> wallet_index;
  if (managed.is_object()) {
    for (const auto& [key, record] : managed.items()) {
      const Json* source = member(record, "source");
      if (!source || !source->is_string() || source->get_ref<const std::string&>() != copy_internal::COPY_SOURCE) continue;
      const std::string wallet = record_text(record, "wallet");
      if (wallet.empty()) continue;
      // The index gives each wallet its slot in the list, which keeps the order of first
      // appearance: records of A, B, A give A with two and B with one, and A's positions are read
      // once.
      auto [at, added] = wallet_index.emplace(wallet, wallets_to_check.size());
      if (added) wallets_to_check.emplace_back(wallet, std::vector<std::pair<std::string, Json>>{});
      wallets_to_check[at->second].second.emplace_back(key, record);
    }
  }

  bool switched = false;
  for (const auto& [wallet, records] : wallets_to_check) {
    if (switched) break;
    try {
      // Every page of the wallet's active positions: a copy of a small
      // position is still held when it sorts past the first page.
      auto asking = service.market_gateway().get_wallet_position_payloads(wallet, std::nullopt, std::nullopt);
      const std::vector<Json> payloads = co_await std::move(asking);
      if ((switched = ended_by_switch())) break;
      const ActiveSet active = _mirror_active_set(payloads);
      for (const auto& [key, record] : records) {
        const std::string token_id = record_text(record, "token_id");
        const std::string condition_id = record_text(record, "condition_id");
        std::string market_slug = record_text(record, "market_slug");
        if (market_slug.empty()) market_slug = record_text(record, "slug");
        std::string outcome_name = record_text(record, "outcome_name");
        if (outcome_name.empty()) outcome_name = record_text(record, "outcome");
        const std::string tracked_outcome = value::to_upper(record_text(record, "outcome"));
        // Without a slug or an outcome the record cannot be matched to a holding or sold, so it is
        // dropped at the end with no sale.
        if (market_slug.empty() || outcome_name.empty()) {
          stale_keys.push_back(key);
          continue;
        }
        const std::string name_upper = value::to_upper(outcome_name);

        // A position may carry the side (YES) or the outcome's own name, so either one counts as a
        // match.
        const auto outcome_matches = [&](const Position& p) {
          const std::string upper = value::to_upper(p.outcome);
          return upper == tracked_outcome || upper == name_upper;
        };
        const bool held = std::any_of(ours.begin(), ours.end(), [&](const Position& p) {
          // A size that is no number says nothing: only a size of 0 or less is "not held".
          if (p.size <= 0) return false;
          if (!token_id.empty() && token_id == record_text(p.token_id)) return true;
          if (!condition_id.empty() && condition_id == record_text(p.condition_id) && outcome_matches(p)) return true;
          return p.slug == market_slug && outcome_matches(p);
        });
        if (!held) {
          copy_log().info("Copy position {} no longer held (manual close?) - removing from tracker", market_slug);
          stale_keys.push_back(key);
          continue;
        }

        // The record's first available id decides alone: token, then condition, then slug. The
        // last two are paired with the outcome, so a wallet that went from YES to NO in the same
        // market counts as having left.
        bool still_in;
        if (!token_id.empty()) {
          still_in = active.count({HeldBy::token, token_id, ""}) != 0;
        } else if (!condition_id.empty()) {
          still_in = active.count({HeldBy::condition, condition_id, name_upper}) != 0;
        } else {
          still_in = active.count({HeldBy::slug, market_slug, name_upper}) != 0;
        }
        if (still_in) continue;

        copy_log().info("Mirror exit triggered: wallet {} no longer holds {} ({})", safe_log_message(wallet),
                        market_slug, outcome_name);
        auto exiting = _execute_mirror_exit(key, record, generation);
        const bool exited = co_await std::move(exiting);
        // The exit says so itself when the switch stopped it.
        if ((switched = service.mode_switched_since(generation))) break;
        // The sale changed our holdings, and the remaining records are judged by them. If this
        // read fails, the earlier list stays in use.
        if (exited) {
          try {
            auto reading = our_holdings(service);
            ours = co_await std::move(reading);
          } catch (...) {
            if (platform::is_cancellation(std::current_exception())) throw;
          }
        } else {
          copy_log().warning("Mirror exit failed for {} ({}), keeping in tracker", market_slug, outcome_name);
        }
      }
    } catch (...) {
      // The failure stays with this wallet: its remaining records wait for a later pass, and the
      // other wallets are still checked.
      const std::exception_ptr error = std::current_exception();
      if (platform::is_cancellation(error)) throw;
      copy_log().error("Failed to check active positions for mirror wallet {}: {}", safe_log_message(wallet),
                       _error_text(error));
    }
  }

  // Testing switched first avoids a second message for a switch the loop has already seen.
  if (switched || ended_by_switch()) co_return;
  for (const auto& key : stale_keys) service.state_store().remove_copied_position(key);
}

// Sells the whole of one copy. True tells the caller to read our holdings again: the close was
// accepted, or the position turned out to be gone or without an orderbook. False leaves the record
// in place for a later pass. The key and the record are taken by value, since they are needed
// after the waits.
Task<bool> CopyTradingStrategy::_execute_mirror_exit(std::string pos_key, Json pos_data, std::uint64_t generation) {
  std::string market_slug = record_text(pos_data, "slug");
  if (market_slug.empty()) market_slug = record_text(pos_data, "market_slug");
  const Json* wallet_member = member(pos_data, "wallet");
  const Json wallet = wallet_member ? *wallet_member : Json();
  const std::optional<OutcomeSide> outcome = _parse_outcome(record_text(pos_data, "outcome"));
  const std::string name = record_text(pos_data, "outcome_name");
  const std::optional<std::string> outcome_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  if (market_slug.empty() || !outcome) co_return false;
  const std::string side = outcome->value();
  const std::string token = record_text(pos_data, "token_id");
  const std::string name_upper = value::to_upper(name);

  // Our holdings afresh; none when they cannot be read.
  const auto holdings_or_none = [this]() -> Task<std::optional<std::vector<Position>>> {
    // A coroutine lambda keeps its captures in the closure, not in the task, so holdings_or_none
    // has to remain a named local while a task of it runs.
    try {
      auto reading = our_holdings(service);
      co_return co_await std::move(reading);
    } catch (...) {
      if (platform::is_cancellation(std::current_exception())) throw;
    }
    co_return std::nullopt;
  };

  auto sizing = _get_actual_position_size(service, market_slug, side);
  std::optional<double> actual_size = co_await std::move(sizing);
  // The size lookup is given the slug and the side alone. When it has no answer, our_copy can
  // still find a position by token id or by outcome name.
  if (!actual_size) {
    auto reading = holdings_or_none();
    if (const auto ours = co_await std::move(reading))
      if (const Position* p = our_copy(*ours, market_slug, side, token, name_upper)) actual_size = p->size;
  }
  // The negated test also turns away a size that is not a number, for which a plain <= 0 would be
  // false.
  if (!actual_size || !(*actual_size > 0)) co_return false;

  std::optional<double> estimated_pnl;
  {
    // The profit is scaled to the part being sold: 40 of 100 shares with a profit of 25 gives 10.
    // The cap keeps a size larger than the position from counting more than all of it, and
    // our_copy returns sizes above 0, so the divisor is not zero.
    auto reading = holdings_or_none();
    if (const auto ours = co_await std::move(reading))
      if (const Position* p = our_copy(*ours, market_slug, side, token, name_upper))
        estimated_pnl = p->cash_pnl * std::min(1.0, *actual_size / p->size);
  }

  const std::string title = record_text(pos_data, "title");
  QuillmoorAlert fields{.source = copy_internal::COPY_SOURCE,
                        .severity = AlertSeverity::critical,
                        .question = title.empty() ? std::nullopt : std::optional<std::string>(title),
                        .market_slug = market_slug,
                        .outcome = *outcome,
                        .outcome_name = outcome_name,
                        .trade_side = TradeSide::sell,
                        .share_size = *actual_size};
  fields.metadata = Json{{"wallet", wallet},
                         {"mirrored_close", true},
                         {"reason", EXIT_REASON},
                         {"estimated_pnl", estimated_pnl ? Json(*estimated_pnl) : Json()}};
  const QuillmoorAlert alert = QuillmoorAlert::build(std::move(fields));
  // The last check before the order, with no wait in between: a size read in one mode must not be
  // sold in the other.
  if (service.mode_switched_since(generation)) {
    copy_log().warning("{}", service.sell_dropped_after_mode_switch(market_slug, side));
    co_return false;
  }
  auto processing = service.process_alert(alert);
  const ExecutionResult result = co_await std::move(processing);
  // The record belongs to the mode left: the records in force are not
  // touched on what this close answered.
  if (service.mode_switched_since(generation)) co_return result.accepted;

  if (result.accepted) {
    const Json details = result.details.is_object() ? result.details : Json::object();
    const Json* matched = member(details, "user_ws_matched");
    // Accepted is not filled. The record goes just on a boolean true; otherwise it stays, and a
    // later pass drops it if the position has gone or tries the sale again if not.
    if (matched && matched->is_boolean() && matched->get<bool>()) {
      service.state_store().remove_copied_position(pos_key);
      copy_log().info("Mirror exit confirmed and removed: {} ({})", market_slug, side);
    } else {
      copy_log().warning("Mirror exit order placed but fill not confirmed for {} ({}), keeping position for retry",
                         market_slug, side);
    }
    std::optional<double> pnl;
    // The first readable figure other than 0 wins: a pnl of 0 with a realized_pnl of 3.5 reports
    // 3.5. With neither, the event carries no profit.
    for (const char* key : {"pnl", "realized_pnl"}) {
      const Json* v = member(details, key);
      if (!v || !value::truthy(*v)) continue;
      const std::optional<double> d = copy_internal::number_from(*v);
      if (d && *d != 0) {
        pnl = d;
        break;
      }
    }
    std::string reason = record_text(alert.metadata, "reason");
    auto notifying = _notify_trade_event(TradeEvent{.action = "CLOSE",
                                                    .source = alert.source,
                                                    .market_slug = market_slug,
                                                    .outcome = side,
                                                    .outcome_name = outcome_name,
                                                    .share_size = *actual_size,
                                                    .pnl = pnl,
                                                    .reason = reason.empty() ? EXIT_REASON : reason});
    co_await std::move(notifying);
  } else {
    // Keeping the record would bring the same sale up again at a later pass, so it is dropped and
    // the exit counts as done. This return and the one below leave _last_close_signal as it was.
    if (_is_missing_orderbook_failure(Json(result.reason))) {
      service.state_store().remove_copied_position(pos_key);
      copy_log().info("Mirror exit skipped cleanup for {} ({}) because the orderbook is gone locally", market_slug,
                      side);
      co_return true;
    }
    std::exception_ptr recheck_error;
    bool still_open = true;
    try {
      auto reading = our_holdings(service);
      const std::vector<Position> ours = co_await std::move(reading);
      // The close may have failed because the position was already gone. Finding it gone settles
      // the record; a failed read settles nothing and keeps it.
      still_open = our_copy(ours, market_slug, side, token, name_upper) != nullptr;
    } catch (...) {
      recheck_error = std::current_exception();
      if (platform::is_cancellation(recheck_error)) throw;
    }
    if (recheck_error) {
      copy_log().warning("Failed to re-check local copy position after close failure for {}: {}", market_slug,
                         _error_text(recheck_error));
    } else if (!still_open) {
      service.state_store().remove_copied_position(pos_key);
      copy_log().info("Mirror exit cleanup removed stale tracked position for {} ({}) after close failure",
                      market_slug, side);
      co_return true;
    }
    copy_log().warning("Mirror exit rejected for {} ({}): {}", market_slug, side, result.reason);
  }

  _last_close_signal = _stamp_signal(Json{{"accepted", result.accepted},
                                          {"market_slug", market_slug},
                                          {"wallet", wallet},
                                          {"outcome", side},
                                          {"reason", result.reason}});
  copy_log().info("Mirrored close for {} (wallet: {})", market_slug, safe_log_message(value::to_text(wallet)));
  co_return result.accepted;
}

}  // namespace quillmoor::app::strategies
