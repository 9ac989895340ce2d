// AlertService: the alert pipeline (intake, gates, paper and live execution, recording).
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/config.hpp"
#include "app/order_executor.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/user_ws_manager.hpp"
#include "app/utils/utils.hpp"
#include "platform/async_mutex.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// The duplicate window of an alert that carries a source id: one year.
constexpr double SOURCE_ID_DEDUPE_SECONDS = 31'536'000.0;
// The fill time-out of a live order when the setting is 0.
constexpr double FALLBACK_FILL_TIMEOUT_SECONDS = 15.0;
// Further attempts after an order-version mismatch, and the pause before the second.
constexpr int ORDER_VERSION_RETRIES = 2;
constexpr double ORDER_VERSION_RETRY_PAUSE_SECONDS = 0.2;
constexpr const char* PAPER_REASON = "Paper trade recorded. No real order was placed.";

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

std::string side_text(TradeSide side) { return std::string(value_of(side)); }

bool strategy_source(const std::string& source) { return source == "wallet-copy" || source == "whale-trading"; }

// "slug:OUTCOME:outcome name:source id", empty parts kept; a sell's key is
// that of its buy after "SELL:". A sell is never the repeat of a buy (a
// mirror exit, a risk exit or a webhook sell right after the buy it closes),
// and the same sell twice within its window is; a buy's key is the one its
// marks were always stored under. A sell without a source id (a strategy's
// mirror exit, a webhook sell) carries the identity of the position it
// closes (`closed_position`), so that the exit of a later position of the
// token is a signal of its own, and the same exit of the same position twice
// is still a duplicate.
std::string dedupe_key(const QuillmoorAlert& alert, const std::optional<std::string>& closed_position = std::nullopt) {
  std::string key = alert.market_slug.value_or("") + ":" + alert.outcome.value() + ":" +
                    alert.outcome_name.value_or("") + ":" + alert.source_id.value_or("");
  if (alert.trade_side == TradeSide::buy) return key;
  key = "SELL:" + key;
  return closed_position ? key + ":" + *closed_position : key;
}

// The identity of the position a sell without a source id closes: when it
// was opened, as its managed record keeps it (a strategy's position, either
// mode) or, on paper, the position itself; none when neither is found (the
// sell's key is then the one of every sell of the token).
std::optional<std::string> closed_position_identity(const AlertService& service, const QuillmoorAlert& alert,
                                                    bool dry_run) {
  if (alert.trade_side != TradeSide::sell || (alert.source_id && !alert.source_id->empty())) return std::nullopt;
  const std::string slug = alert.market_slug.value_or("");
  const auto opened = [](const Json& record, const char* field) -> std::optional<std::string> {
    const Json& at = si::member_or_null(record, field);
    if (!at.is_number()) return std::nullopt;
    return "opened " + value::format_number(at.get<double>());
  };
  if (std::optional<Json> record = service._get_managed_position(slug, alert.outcome.value(), alert.outcome_name))
    if (auto identity = opened(*record, "bot_opened_at")) return identity;
  if (!dry_run) return std::nullopt;
  const Json account = service._get_paper_account();
  const Json& positions = si::member_or_null(account, "positions");
  const std::string key =
      _position_key(slug, _position_outcome(alert.outcome.value(), alert.outcome_name.value_or("")));
  return opened(si::member_or_null(positions, key), "opened_at");
}

// Drops a market's lock from the service's map when it goes out of scope and
// no alert holds the lock or waits for it (a lock put there since is kept).
struct MarketLockDrop {
  std::unordered_map<std::string, std::shared_ptr<platform::AsyncMutex>>& locks;
  const std::string& slug;
  const std::shared_ptr<platform::AsyncMutex>& lock;
  ~MarketLockDrop() {
    if (lock->locked() || lock->waiting() != 0) return;
    auto it = locks.find(slug);
    if (it != locks.end() && it->second == lock) locks.erase(it);
  }
};

// The duplicate mark an alert made: the key, the key's time before it
// (none when it had none) and the time it set.
struct SignalMark {
  std::string key;
  std::optional<double> earlier;
  double own = 0.0;
};

// Takes the alert's mark back when the alert ended with nothing placed, so
// that the same signal may be sent again; a mark that a later alert has made
// since stays.
void release_mark(StateStore& state, const SignalMark& mark) {
  if (state.marked_at(mark.key) == mark.own) state.unmark(mark.key, mark.earlier);
}

// The entry of a gate that stops an alert before its market is resolved.
Json early_skip_entry(const QuillmoorAlert& alert, const std::string& reason, const char* gate) {
  Json entry = Json::object();
  entry["action"] = "skip";
  entry["source"] = alert.source;
  entry["market_slug"] = optional_text(alert.market_slug);
  entry["outcome"] = _position_outcome(alert.outcome.value(), alert.outcome_name.value_or(""));
  entry["outcome_name"] = optional_text(alert.outcome_name);
  entry["trade_side"] = side_text(alert.trade_side);
  entry["reason"] = reason;
  entry["gate"] = gate;
  return entry;
}

ExecutionResult skip_early(AlertService& service, const QuillmoorAlert& alert, std::string reason,
                           const char* gate) {
  service.record_decision(early_skip_entry(alert, reason, gate));
  return ExecutionResult{false, std::move(reason), std::nullopt, Json::object()};
}

ExecutionResult skip_late(AlertService& service, const QuillmoorAlert& alert, const ParsedMarket& market,
                          const Json& details, std::string reason, const char* gate) {
  Json entry = si::market_entry("skip", alert, market);
  entry["reason"] = reason;
  entry["gate"] = gate;
  entry["details"] = details;
  service.record_decision(std::move(entry));
  return ExecutionResult{false, std::move(reason), std::nullopt, details};
}

// Puts the execution record of `result` on the alert's own review result
// (its details' "ai_confluence", when the vote ran) and on the review's
// history entry. Done before the decision entry is written, so that the
// answer, the entry and the history all name this order.
void record_vote_execution(AlertService& service, ExecutionResult& result, bool dry_run) {
  const Json& vote = si::member_or_null(result.details, "ai_confluence");
  if (!vote.is_object()) return;
  Json review = vote;
  service._update_ai_confluence_execution_result(review, result, dry_run);
  result.details["ai_confluence"] = std::move(review);
}

// The "open" or "close" entry of an executed alert.
void record_execution(AlertService& service, const QuillmoorAlert& alert, const ParsedMarket& market,
                      const ExecutionResult& result) {
  Json entry = si::market_entry(alert.trade_side == TradeSide::buy ? "open" : "close", alert, market);
  entry["reason"] = result.reason;
  entry["details"] = result.details;
  entry["order_id"] = optional_text(result.order_id);
  service.record_decision(std::move(entry));
}

Json execution_error_warning(const QuillmoorAlert& alert, const ParsedMarket& market, const std::string& message) {
  Json warning = Json::object();
  warning["type"] = "execution_error";
  warning["market_slug"] = market.slug;
  warning["outcome"] = market.outcome.value();
  warning["trade_side"] = side_text(alert.trade_side);
  warning["message"] = message;
  warning["source"] = alert.source;
  warning["source_id"] = optional_text(alert.source_id);
  return warning;
}

// The answer to an alert that the switch of the trading mode stopped before
// anything of its mode was placed or stored; its mark is released when it
// certainly placed nothing, so that the signal may be sent again.
ExecutionResult refuse_after_mode_switch(AlertService& service, const QuillmoorAlert& alert, std::string reason,
                                         const SignalMark& mark, bool placed_nothing = true) {
  if (placed_nothing) release_mark(*service.state, mark);
  si::log().warning("Signal for {} {} not executed: {}", alert.market_slug.value_or(""), alert.outcome.value(),
                    reason);
  service.record_decision(early_skip_entry(alert, reason, "mode_switch"));
  return ExecutionResult{false, std::move(reason), std::nullopt, Json::object()};
}

// A size the vote set, as a number: a JSON number, or text that reads as
// one; anything else is refused.
double vote_size(const Json& size) {
  const std::optional<double> number = razezozide::_coerce_float(size);
  if (!number) throw platform::ValueError("final_usd_size is not a number: " + value::literal(size));
  return *number;
}

// Everything after the gates, in dry-run mode: the paper fill and its recording.
platform::Task<ExecutionResult> paper_branch(AlertService& service, QuillmoorAlert alert, ParsedMarket market,
                                             Json details, SignalMark mark) {
  service.state->mark(mark.key);
  mark.own = service.state->marked_at(mark.key).value_or(0.0);

  // The paper account's refusals become answers; a cancellation is neither
  // kind and passes, as does every other error.
  std::optional<std::pair<std::string, const char*>> refusal;
  std::optional<std::string> switched;
  Json fill;
  try {
    auto filling = service._execute_paper_trade(alert, details);
    fill = co_await std::move(filling);
  } catch (const PaperNotFilled& e) {
    refusal.emplace(platform::error_text(e), "paper_unfilled");
  } catch (const std::invalid_argument& e) {
    refusal.emplace(platform::error_text(e), "paper_balance");
  } catch (const TradingModeChanged& e) {
    switched.emplace(platform::error_text(e));
  }
  if (switched) co_return refuse_after_mode_switch(service, alert, std::move(*switched), mark);
  if (refusal) co_return skip_late(service, alert, market, details, std::move(refusal->first), refusal->second);

  if (fill.is_object())
    for (const auto& [k, v] : fill.items()) details[k] = v;
  service._record_copied_position_if_needed(alert, details);

  const Json& paper_order_id = si::member_or_null(details, "paper_order_id");
  ExecutionResult result{true, PAPER_REASON,
                         paper_order_id.is_null() ? std::nullopt : std::optional(value::to_text(paper_order_id)),
                         details};
  record_vote_execution(service, result, true);
  record_execution(service, alert, market, result);
  if (alert.trade_side == TradeSide::sell && alert.source == "wallet-copy" && alert.source_id &&
      !alert.source_id->empty())
    service.state->update_wallet_alpha(*alert.source_id, 1);

  auto notifying = service._notify_trade_event(alert, result, true);
  co_await std::move(notifying);
  co_return result;
}

// The watch of the live order being sent (see AlertService::_begin_order_watch):
// it ends with the scope unless the order's outcome left it unresolved.
class OrderWatchScope {
 public:
  explicit OrderWatchScope(AlertService& service) : service_(service) {}
  ~OrderWatchScope() { end(); }
  OrderWatchScope(const OrderWatchScope&) = delete;
  OrderWatchScope& operator=(const OrderWatchScope&) = delete;

  // Watches the order about to be sent; `post` names it once it is signed.
  // Answers the watch's id.
  std::uint64_t begin(const QuillmoorAlert& alert, const ParsedMarket& market, const Json& details,
                      std::shared_ptr<const OrderPost> post) {
    end();
    token_ = market.token_id;
    post_ = post;
    id_ = service_._begin_order_watch(alert, market, details, std::move(post));
    return id_;
  }
  // The shares the order last sent could move, once it was priced.
  std::optional<double> order_shares() const { return post_ ? post_->order_shares() : std::nullopt; }
  // The watch of the order being sent, 0 for none.
  std::uint64_t id() const { return id_; }
  void end() {
    if (id_) service_._end_order_watch(token_, id_);
    id_ = 0;
  }
  // The order's outcome is unresolved: the watch goes on in the service
  // (`answered`: the answer came, naming the order, and did not settle it).
  void keep_watching(Json details, std::optional<double> order_shares, std::optional<std::string> order_id,
                     bool answered) {
    if (id_)
      service_._watch_unknown_order(token_, id_, std::move(details), order_shares, std::move(order_id), answered);
    id_ = 0;
  }

 private:
  AlertService& service_;
  std::string token_;
  std::shared_ptr<const OrderPost> post_;
  std::uint64_t id_ = 0;
};

// A buy's place in its source's position count (PositionLimiter): given
// back when the buy ends without an order, handed on with its position's key
// once it was placed.
class AdmittedBuy {
 public:
  AdmittedBuy(std::shared_ptr<PositionLimiter> limiter, const std::string& source)
      : limiter_(std::move(limiter)), ticket_(limiter_->buy_admitted(source)) {}
  ~AdmittedBuy() {
    if (limiter_) limiter_->buy_ended(ticket_, std::nullopt);
  }
  AdmittedBuy(const AdmittedBuy&) = delete;
  AdmittedBuy& operator=(const AdmittedBuy&) = delete;

  void placed(std::string position_key) {
    if (limiter_) limiter_->buy_ended(ticket_, std::move(position_key));
    limiter_.reset();
  }

 private:
  std::shared_ptr<PositionLimiter> limiter_;
  std::uint64_t ticket_;
};

// ---- the live road: gates, sign and name, post, classify the answer, watch ----

// A failed order call, as the live road treats it.
struct OrderFailure {
  std::string error;                                   // its text
  bool placed_nothing = true;                          // it certainly placed nothing: the signal may come again
  bool outcome_unknown = false;                        // it was sent and its answer lost or unreadable
  std::optional<double> order_shares = std::nullopt;   // what an order of unknown outcome could move
  std::optional<std::string> order_id = std::nullopt;  // the order it named
};

OrderFailure order_failure(const std::exception& e, const std::exception_ptr& error) {
  if (const auto* unknown = dynamic_cast<const OrderOutcomeUnknown*>(&e))
    return OrderFailure{platform::error_text(e), false, true, unknown->order_shares, unknown->order_id};
  // Any failure that may have placed the order leaves its outcome unknown,
  // whatever its kind: it is watched, never taken as a refusal.
  const bool placed_nothing = razezozide::_order_placed_nothing(error);
  return OrderFailure{platform::error_text(e), placed_nothing, !placed_nothing, std::nullopt, std::nullopt};
}

// One send of the order: refused before it left (the trading mode switched
// since the alert's intake, or another sell of its token pends), or its
// result, or its failure.
struct Attempt {
  std::optional<std::string> mode_switched;
  std::optional<AlertService::PendingSellRefusal> pending_sell;
  std::optional<OrderResult> result;
  std::optional<OrderFailure> failure;
};

// The order request of the alert for the resolved market.
OrderRequest order_request(const AlertService& service, const QuillmoorAlert& alert, const ParsedMarket& market) {
  const bool buy = alert.trade_side == TradeSide::buy;
  const double fill_timeout = service.settings.fill_timeout_seconds != 0.0 ? service.settings.fill_timeout_seconds
                                                                          : FALLBACK_FILL_TIMEOUT_SECONDS;
  return OrderRequest{.market_slug = market.slug,
                      .outcome = market.outcome,
                      .outcome_name = market.outcome_name,
                      .side = alert.trade_side,
                      .usd_size = buy ? alert.usd_size : std::nullopt,
                      .share_size = buy ? std::nullopt : alert.share_size,
                      .order_type = "FOK",
                      .source = alert.source,
                      .source_id = alert.source_id,
                      .metadata = alert.metadata,
                      .wait_for_fill = true,
                      .fill_timeout_seconds = fill_timeout,
                      .question = market.question,
                      .token_id = market.token_id,
                      .condition_id = market.condition_id};
}

// An order-version retry sends the request for the market resolved anew.
void request_market(OrderRequest& request, const ParsedMarket& market) {
  request.market_slug = market.slug;
  request.outcome = market.outcome;
  request.outcome_name = market.outcome_name;
  request.token_id = market.token_id;
  request.condition_id = market.condition_id;
  request.question = market.question;
}

// The order's call: its result or its failure goes into `attempt`.
platform::Task<void> call_order(AlertService& service, OrderRequest request, std::shared_ptr<OrderPost> post,
                                Attempt& attempt) {
  try {
    auto executing = service.order_executor->execute(std::move(request), std::move(post));
    attempt.result.emplace(co_await std::move(executing));
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    attempt.failure = order_failure(e, std::current_exception());
  }
}

// The order's last gates, its watch, and the order itself: no order leaves
// once the trading mode has switched since the alert's intake, and no sell
// while another of its token pends. The watch begins before the order is
// signed, so the order is known by its own id from its signing on, and it
// is on disk with the signal's mark before the order leaves.
platform::Task<Attempt> send_order(AlertService& service, const QuillmoorAlert& alert, const ParsedMarket& market,
                                   const Json& details, const OrderRequest& request, std::uint64_t generation,
                                   OrderWatchScope& watch) {
  Attempt attempt;
  attempt.mode_switched = service._mode_switch_refusal(generation, false);
  if (attempt.mode_switched) co_return attempt;
  if (alert.trade_side == TradeSide::sell) {
    // Its own earlier attempt (an order-version retry) is the same sell.
    attempt.pending_sell = service._pending_sell_refusal(market, watch.id());
    if (attempt.pending_sell) co_return attempt;
  }
  auto post = std::make_shared<OrderPost>();
  const std::uint64_t watch_id = watch.begin(alert, market, details, post);
  // The signal's mark and the order's watch reach the disk before the order
  // leaves: after a crash, a resend finds the mark instead of placing the
  // order again, and the order is watched again.
  try {
    auto saving = service.state->save_timestamps_and_meta(std::string(AlertService::WATCHED_ORDERS_KEY));
    co_await std::move(saving);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    attempt.failure = OrderFailure{.error = std::string("the signal's mark could not be saved, so no order was sent (") +
                                            platform::error_text(e) + ")"};
    co_return attempt;
  }
  auto calling = call_order(service, request, post, attempt);
  auto ordering = service._order_beside_its_baseline(alert, market, watch_id, std::move(calling));
  co_await std::move(ordering);
  co_return attempt;
}

// The market resolved anew for the order-version retry number `retry`: the
// cached market and order-book client dropped first, and the second retry
// after 0.2 s.
platform::Task<ParsedMarket> refreshed_market(AlertService& service, const QuillmoorAlert& alert, int retry) {
  service.executor->invalidate_market_cache(alert.market_slug.value_or(""));
  service.executor->reset_client();
  if (retry == 1) {
    auto pausing = platform::sleep_seconds(ORDER_VERSION_RETRY_PAUSE_SECONDS);
    co_await std::move(pausing);
  }
  auto resolving = service.executor->resolve_market(alert);
  co_return co_await std::move(resolving);
}

// Whether the attempt may be sent again on its own: it failed and certainly
// placed nothing (razezozide::_order_placed_nothing).
bool may_send_again(const Attempt& attempt) { return attempt.failure && attempt.failure->placed_nothing; }

bool version_mismatch(const Attempt& attempt) {
  return may_send_again(attempt) &&
         attempt.failure->error.find("order_version_mismatch") != std::string::npos;
}

// After an order-version mismatch: up to two more attempts, each for the
// market resolved anew (refreshed_market), while each fails having certainly
// placed nothing (may_send_again); a failure on the way to the order ends
// only its attempt.
// The market of the last resolution is the one recorded. Answers the last
// attempt; `placed_nothing` stays true only while no order call may have
// placed an order.
platform::Task<Attempt> resend_for_new_order_version(AlertService& service, const QuillmoorAlert& alert,
                                                     ParsedMarket& market, const Json& details, OrderRequest& request,
                                                     std::uint64_t generation, OrderWatchScope& watch,
                                                     Attempt attempt, bool& placed_nothing) {
  for (int retry = 0; retry < ORDER_VERSION_RETRIES && may_send_again(attempt); ++retry) {
    std::optional<ParsedMarket> refreshed;
    try {
      auto refreshing = refreshed_market(service, alert, retry);
      refreshed.emplace(co_await std::move(refreshing));
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      attempt.failure = OrderFailure{.error = platform::error_text(e)};
      continue;
    }
    market = std::move(*refreshed);
    request_market(request, market);
    auto resending = send_order(service, alert, market, details, request, generation, watch);
    attempt = co_await std::move(resending);
    if (attempt.failure && !attempt.failure->placed_nothing) placed_nothing = false;
  }
  co_return attempt;
}

// An order call that failed before an answer named an order, or with a
// refusal: nothing is recorded. A sell that may have been placed stays
// pending; a failure that certainly placed nothing releases the mark.
ExecutionResult failed_order(AlertService& service, const QuillmoorAlert& alert, const ParsedMarket& market,
                             const Json& details, const OrderFailure& failure, bool placed_nothing,
                             const SignalMark& mark, OrderWatchScope& watch) {
  if (alert.trade_side == TradeSide::sell && !placed_nothing)
    watch.keep_watching(details, alert.share_size, failure.order_id, false);
  else
    watch.end();
  if (placed_nothing) release_mark(*service.state, mark);
  service.last_warning = execution_error_warning(alert, market, failure.error);
  si::log().warning("Signal detected but order execution failed for {} {}: {}", market.slug, market.outcome.value(),
                    failure.error);
  return ExecutionResult{false, "Order execution failed: " + failure.error, std::nullopt, details};
}

// A live order that was sent and whose answer was lost or could not be
// read: not a refusal, as it may have filled. The key stays marked, the
// answer and the decision entry say so and name the order, a buy stays
// watched for its fill and a sell pending.
ExecutionResult unknown_outcome(AlertService& service, const QuillmoorAlert& alert, const ParsedMarket& market,
                                Json details, const OrderFailure& failure, OrderWatchScope& watch) {
  const std::string reason =
      "Order outcome unknown: " + failure.error + "; check the exchange before sending it again.";
  details["order_outcome_unknown"] = true;
  service.last_warning = execution_error_warning(alert, market, reason);
  if (failure.order_id)
    si::log().warning("Order outcome unknown for {} {}: {}; check the exchange for order {}", market.slug,
                      market.outcome.value(), failure.error, razezozide::_shown_order_id(*failure.order_id));
  else
    si::log().warning("Order outcome unknown for {} {}: {}; check the exchange", market.slug, market.outcome.value(),
                      failure.error);
  Json entry = si::market_entry("order_unknown", alert, market);
  entry["reason"] = reason;
  entry["details"] = details;
  entry["order_id"] = optional_text(failure.order_id);
  service.record_decision(std::move(entry));
  watch.keep_watching(details, failure.order_shares, failure.order_id, false);
  return ExecutionResult{false, reason, failure.order_id, std::move(details)};
}

// A sell refused because another sell of its token is pending: nothing was
// sent, so the signal may come again. A risk exit comes back at every pass
// while the sell pends: its refusal is recorded once per pending sell.
ExecutionResult refuse_pending_sell(AlertService& service, const QuillmoorAlert& alert, const ParsedMarket& market,
                                    const Json& details, const AlertService::PendingSellRefusal& refusal,
                                    const SignalMark& mark, bool placed_nothing) {
  if (placed_nothing) release_mark(*service.state, mark);
  if (alert.source == "risk-monitor" && !service._first_refusal_recorded(market.token_id, refusal.watch_id)) {
    si::log().debug("Sell of {} {} not sent: {}", market.slug, market.outcome.value(), refusal.logged);
    return ExecutionResult{false, refusal.reason, std::nullopt, details};
  }
  si::log().warning("Sell of {} {} not sent: {}", market.slug, market.outcome.value(), refusal.logged);
  return skip_late(service, alert, market, details, refusal.reason, "sell_pending");
}

// Whether a sell's answer leaves it unresolved: answered with an order id
// that the feed has not shown filled or cancelled.
bool sell_unresolved(const OrderResult& result) {
  return result.order_id && !result.order_id->empty() &&
         (result.status == OrderStatus::placed || result.status == OrderStatus::timeout ||
          result.status == OrderStatus::partial_fill);
}

// The shares of its token an answered buy is known to hold: its fill's size;
// answered without one (placed, timed out, MATCHED without a size), its
// trades on the feed, else the shares it asked for: only what it may hold.
double bought_shares(const AlertService& service, const OrderResult& result, std::optional<double> asked) {
  if (result.filled_size > 0.0) return result.filled_size;
  std::vector<Json> trades = result.ws_fill_events;
  if (trades.empty() && result.order_id)
    if (const std::shared_ptr<const UserWSManager> feed = service.user_ws_manager)
      trades = feed->get_trade_summaries_for_order(*result.order_id);
  const double traded = UserWSManager::_traded_shares(trades);
  return traded > 0.0 ? traded : asked.value_or(0.0);
}

// A buy that filled, in full or in part, is recorded with the shares it
// filled and what they cost (at the fill's price, when known), not with what
// it asked for. Every answered order the bot records tells the other watches
// of its token what it moved: a buy the shares it is known to hold
// (bought_shares), a sell answered filled the shares it sold (a sell still
// pending tells once it resolves); a figure that is not the answer's own
// fill is told as one that may be off.
void take_what_was_filled(AlertService& service, QuillmoorAlert& alert, Json& details, const OrderResult& result,
                          const std::string& token_id, std::optional<double> asked, std::uint64_t watch_id) {
  const bool sized = result.filled_size > 0.0;
  if (alert.trade_side == TradeSide::sell) {
    if (result.status == OrderStatus::filled)
      service._raise_order_baselines(token_id, -(sized ? result.filled_size : alert.share_size.value_or(0.0)), 0,
                                     sized);
    return;
  }
  service._raise_order_baselines(token_id, bought_shares(service, result, asked), watch_id, sized);
  if (result.status != OrderStatus::filled && result.status != OrderStatus::partial_fill) return;
  if (!(result.filled_size > 0.0)) return;
  details["share_size"] = value::round_half_even(result.filled_size, 6);
  if (result.avg_fill_price && *result.avg_fill_price > 0.0) {
    alert.max_price = *result.avg_fill_price;
    details["usd_size"] = value::round_half_even(result.filled_size * *result.avg_fill_price, 6);
  }
}

// The order answered with a result: refused ("failed", "rejected"), or
// executed and recorded (with a sell still pending while its order is
// neither filled nor cancelled).
platform::Task<ExecutionResult> answered_order(AlertService& service, QuillmoorAlert alert,
                                               const ParsedMarket& market, Json details,
                                               const OrderRequest& request, const OrderResult& result,
                                               bool placed_nothing, const SignalMark& mark, OrderWatchScope& watch) {
  const std::uint64_t watch_id = watch.id();
  if (alert.trade_side == TradeSide::sell && sell_unresolved(result))
    watch.keep_watching(details, alert.share_size, result.order_id, true);
  else
    watch.end();
  const std::string order_id = result.order_id.value_or("");
  const std::string status(value_of(result.status));
  details["order_response"] = result.raw_response;
  details["order_result"] = result.to_json();
  details["fill_timeout_seconds"] = request.fill_timeout_seconds;
  if (result.ws_confirmed && !order_id.empty()) {
    auto attaching = service._attach_user_ws_execution_details(details, order_id);
    co_await std::move(attaching);
  }

  if (result.status == OrderStatus::failed || result.status == OrderStatus::rejected) {
    // Nothing was taken: the market did not resolve, the exchange refused
    // the order in its answer, or the order was killed without a fill.
    if (placed_nothing) release_mark(*service.state, mark);
    const std::string error_message = result.error.value_or("");
    const std::string message = error_message.empty() ? "Order failed" : error_message;
    service.last_warning = execution_error_warning(alert, market, message);
    si::log().warning("Order {} for {} {}: {}", status, market.slug, market.outcome.value(),
                      error_message.empty() ? std::string("unknown error") : error_message);
    co_return ExecutionResult{false, message, order_id, details};
  }
  if (result.status == OrderStatus::timeout) {
    si::log().warning("Order {} placed but fill confirmation timed out for {} {}",
                      razezozide::_shown_order_id(order_id), market.slug, market.outcome.value());
    details["order_timeout"] = true;
    details["order_timeout_seconds"] = request.fill_timeout_seconds;
  }

  QuillmoorAlert recorded = alert;
  take_what_was_filled(service, recorded, details, result, market.token_id, watch.order_shares(), watch_id);
  service._store_in_live_records([&] { service._record_copied_position_if_needed(recorded, details); });
  ExecutionResult answer{true, "Order " + status + (order_id.empty() ? "" : ": " + order_id), order_id, details};
  record_vote_execution(service, answer, false);
  record_execution(service, alert, market, answer);

  auto notifying = service._notify_trade_event(alert, answer, false);
  co_await std::move(notifying);
  co_return answer;
}

// Everything after the gates, live: the signal's mark saved, then one order
// (sent again for a fresh market after an order-version mismatch), then its
// answer classified and recorded unless the exchange refused it. A refusal
// that certainly placed nothing releases the mark. One that left before a
// switch of the trading mode is recorded in the live records, wherever the
// switch has put them.
platform::Task<ExecutionResult> live_branch(AlertService& service, QuillmoorAlert alert, ParsedMarket market,
                                            Json details, SignalMark mark, std::uint64_t generation) {
  OrderRequest request = order_request(service, alert, market);

  // A feed built with API credentials that have changed since is replaced
  // before it is asked about this order.
  auto renewing = service._renew_user_ws_manager(/*start_new=*/false);
  co_await std::move(renewing);

  OrderWatchScope watch(service);
  // The order's gates, its watch and the signal's mark on disk, its
  // signing and naming, its post: once, and again for a fresh market after
  // an order-version mismatch.
  auto sending = send_order(service, alert, market, details, request, generation, watch);
  Attempt attempt = co_await std::move(sending);
  bool placed_nothing = !attempt.failure || attempt.failure->placed_nothing;  // by every order call so far
  if (version_mismatch(attempt)) {
    auto resending = resend_for_new_order_version(service, alert, market, details, request, generation, watch,
                                                  std::move(attempt), placed_nothing);
    attempt = co_await std::move(resending);
  }

  // The answer classified: a refusal before the order left, an unknown
  // outcome (watched), a failure, or a result to record.
  if (attempt.mode_switched)
    co_return refuse_after_mode_switch(service, alert, std::move(*attempt.mode_switched), mark, placed_nothing);
  if (attempt.pending_sell)
    co_return refuse_pending_sell(service, alert, market, details, *attempt.pending_sell, mark, placed_nothing);
  if (attempt.failure && attempt.failure->outcome_unknown)
    co_return unknown_outcome(service, alert, market, std::move(details), *attempt.failure, watch);
  if (attempt.failure)
    co_return failed_order(service, alert, market, details, *attempt.failure, placed_nothing, mark, watch);
  auto answering = answered_order(service, std::move(alert), market, std::move(details), request, *attempt.result,
                                  placed_nothing, mark, watch);
  co_return co_await std::move(answering);
}

}  // namespace

platform::Task<ExecutionResult> AlertService::process(AlertEnvelope envelope) {
  QuillmoorAlert alert = envelope.alert ? std::move(*envelope.alert) : _parse_envelope(envelope);
  auto processing = process_alert(std::move(alert));
  co_return co_await std::move(processing);
}

platform::Task<ExecutionResult> AlertService::process_alert(QuillmoorAlert alert) {
  _validate(alert);
  // The alert runs in the mode of its intake, or not at all.
  const bool dry_run = is_dry_run();
  const std::uint64_t generation = _mode_generation;

  const std::string key = dedupe_key(alert, closed_position_identity(*this, alert, dry_run));
  // The key of every sell of the token, marked beside a position's own: a
  // sell sent again once that position is gone is still the same sell.
  const std::string token_sell_key = dedupe_key(alert);
  const bool has_source_id = alert.source_id && !alert.source_id->empty();
  const double window = has_source_id && alert.source != "top_news"
                            ? SOURCE_ID_DEDUPE_SECONDS
                            : static_cast<double>(settings.cooldown_seconds);
  const bool checked = alert.source != "risk-monitor";
  const bool buy = alert.trade_side == TradeSide::buy;
  SignalMark mark{key, std::nullopt};

  if (checked && state->was_recent(key, window))
    co_return skip_early(*this, alert, "Skipped duplicate signal.", "duplicate");

  // What a buy opens could not be kept: no new buy while a state file's
  // last write has failed. Sells and exits go on.
  if (buy) {
    if (std::optional<std::string> refusal = StateStore::save_refusal()) {
      si::log().warning("Signal for {} {} not executed: {}", alert.market_slug.value_or(""), alert.outcome.value(),
                        *refusal);
      co_return skip_early(*this, alert, std::move(*refusal), "state_save");
    }
  }

  // The market's lock covers only the second check and the mark; it is
  // released on every way out of them, an error or a cancellation included,
  // and dropped from the map once no alert holds it or waits for it.
  {
    const std::string slug = alert.market_slug.value_or("");
    std::shared_ptr<platform::AsyncMutex>& slot = _market_locks[slug];
    if (!slot) slot = std::make_shared<platform::AsyncMutex>();
    const std::shared_ptr<platform::AsyncMutex> lock = slot;
    // Declared before the guard, so it runs after the guard has let go.
    const MarketLockDrop drop{_market_locks, slug, lock};
    auto locking = lock->scoped_lock();
    platform::AsyncMutex::Guard guard = co_await std::move(locking);
    const bool concurrent = checked && state->was_recent(key, window);
    if (!concurrent) {
      mark.earlier = state->marked_at(key);
      state->mark(key);
      mark.own = state->marked_at(key).value_or(0.0);
      if (token_sell_key != key) state->mark(token_sell_key);
    }
    guard.release();
    if (concurrent)
      co_return skip_early(*this, alert, "Skipped duplicate signal (concurrent).", "duplicate_concurrent");
  }

  if (buy && _risk_controller && !_risk_controller->can_open_position(alert.source)) {
    si::log().debug("Risk Controller rejected trade for source '{}': position limit reached.", alert.source);
    co_return skip_early(*this, alert, "Risk limit reached for strategy type '" + alert.source + "'.",
                         "max_positions");
  }
  // Admitted in the same loop step: the buys in flight count against the
  // limit until the risk monitor lists what they opened.
  std::optional<AdmittedBuy> admitted;
  if (buy && _risk_controller) admitted.emplace(_risk_controller, alert.source);

  if (buy) {
    auto capping = check_entry_price_cap(alert.source, alert.market_slug, alert.outcome, alert.outcome_name);
    auto [within_price_cap, reason] = co_await std::move(capping);
    if (!within_price_cap) co_return skip_early(*this, alert, std::move(reason), "price_cap");
  }

  std::optional<ParsedMarket> resolved;
  try {
    auto resolving = executor->resolve_market(alert);
    resolved.emplace(co_await std::move(resolving));
    auto ticking = _validate_max_price_tick(alert);
    co_await std::move(ticking);
  } catch (const std::exception& e) {
    // Nothing was placed: the same signal may be sent again.
    if (!platform::is_cancellation(e)) release_mark(*state, mark);
    throw;
  }
  if (auto switched = _mode_switch_refusal(generation, dry_run))
    co_return refuse_after_mode_switch(*this, alert, std::move(*switched), mark);
  ParsedMarket market = std::move(*resolved);
  Json details = _build_alert_details(alert, market, dry_run);

  // The paper road fills at the alert's price; the live road buys at the
  // book, so it buys only within that price.
  if (buy && !dry_run) {
    auto capping = check_alert_max_price(alert, market);
    auto [within_max_price, reason] = co_await std::move(capping);
    if (!within_max_price) co_return skip_late(*this, alert, market, details, std::move(reason), "price_cap");
  }

  if (buy && strategy_source(alert.source)) {
    const std::optional<Json> managed =
        _get_managed_position(market.slug, market.outcome.value(), market.outcome_name);
    if (managed && value::truthy(*managed)) {
      state->mark(key);
      co_return skip_late(*this, alert, market, details,
                          "Skipped because a bot-managed position already exists for this market/outcome.",
                          "duplicate_position");
    }
    std::optional<Position> held;
    bool unknown = false;
    try {
      auto finding = _find_open_position_for_market_outcome(market.slug, market.outcome.value(),
                                                            market.outcome_name, market.token_id, market.condition_id);
      held = co_await std::move(finding);
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      unknown = true;
    }
    if (unknown) {
      // Holdings that cannot be read may hold this outcome: no buy on them,
      // and the signal may come again once they can be read.
      release_mark(*state, mark);
      co_return skip_late(*this, alert, market, details,
                          "Skipped because the open positions could not be read to rule out a duplicate.",
                          "duplicate_open_position");
    }
    if (held) {
      state->mark(key);
      co_return skip_late(*this, alert, market, details,
                          "Skipped because an open position already exists for this market/outcome.",
                          "duplicate_open_position");
    }
  }

  auto reading = _get_available_balance_if_configured();
  const std::optional<double> balance = co_await std::move(reading);
  if (buy && balance) {
    details["available_balance_usdc"] = *balance;
    // The size that will be spent: a buy of size 0 spends the default size.
    const double required = si::number_or(si::member_or_null(details, "usd_size"), settings.default_usd_size);
    if (*balance < required) {
      Json warning = Json::object();
      warning["type"] = "insufficient_balance";
      warning["market_slug"] = market.slug;
      warning["outcome"] = market.outcome.value();
      warning["required_usd_size"] = required;
      warning["available_balance_usdc"] = *balance;
      warning["source"] = alert.source;
      warning["source_id"] = optional_text(alert.source_id);
      last_warning = std::move(warning);
      state->mark(key);
      si::log().warning("Signal detected but balance is not enough for {} {}: required={} available={}",
                        market.slug, market.outcome.value(), required, *balance);
      co_return skip_late(*this, alert, market, details, "Signal detected but balance is not enough.", "balance");
    }
  }

  auto voting = _maybe_run_ai_confluence(alert, market, details);
  const std::optional<Json> ai_result = co_await std::move(voting);
  if (ai_result) {
    details["ai_confluence"] = *ai_result;
    const Json& aggregate = si::member_or_null(*ai_result, "aggregate");
    details["ai_action"] = si::member_or_null(aggregate, "action");
    if (value::truthy(si::member_or_null(*ai_result, "blocked"))) {
      std::string reason = si::member_text(*ai_result, "reason");
      if (reason.empty()) reason = "AI confluence blocked trade.";
      co_return skip_late(*this, alert, market, details, std::move(reason), "ai_confluence");
    }
    if (const Json& final_size = si::member_or_null(*ai_result, "final_usd_size"); !final_size.is_null()) {
      details["ai_original_usd_size"] = si::member_or_null(*ai_result, "original_usd_size");
      details["ai_final_usd_size"] = final_size;
      details["ai_size_floor_applied"] = value::truthy(si::member_or_null(*ai_result, "size_floor_applied"));
      const double size = vote_size(final_size);
      details["usd_size"] = size;
      alert.usd_size = size;
    }
  }

  if (auto switched = _mode_switch_refusal(generation, dry_run))
    co_return refuse_after_mode_switch(*this, alert, std::move(*switched), mark);
  const std::string position_key =
      _resolve_position_key(market.slug, _position_outcome(market.outcome.value(), market.outcome_name.value_or("")));
  ExecutionResult result;
  if (dry_run) {
    auto filling = paper_branch(*this, std::move(alert), std::move(market), std::move(details), std::move(mark));
    result = co_await std::move(filling);
  } else {
    auto ordering =
        live_branch(*this, std::move(alert), std::move(market), std::move(details), std::move(mark), generation);
    result = co_await std::move(ordering);
  }
  // A buy that may have filled keeps its place until it is listed.
  if (admitted && (result.accepted || value::truthy(si::member_or_null(result.details, "order_outcome_unknown"))))
    admitted->placed(position_key);
  co_return result;
}

}  // namespace quillmoor::app
