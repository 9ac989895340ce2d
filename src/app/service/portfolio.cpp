// AlertService: the portfolio snapshot, its cache and its shared computation.
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/user_ws_manager.hpp"
#include "app/ws_manager.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;
namespace asio = boost::asio;

// The computation that concurrent callers share: its outcome, once it has
// one, and the timers of the callers waiting for it.
struct AlertService::PortfolioStatusComputation {
  bool done = false;
  std::optional<Json> result;
  std::exception_ptr error;
  std::list<std::shared_ptr<asio::steady_timer>> waiters;

  void finish() {
    done = true;
    auto woken = std::move(waiters);
    for (auto& timer : woken) timer->cancel();
  }
};

AlertService::PortfolioStatusTasks::PortfolioStatusTasks() : service_alive(std::make_shared<bool>(true)) {}

// The registry, destroyed after this body, cancels a computation still
// running; the task then finds the service gone.
AlertService::PortfolioStatusTasks::~PortfolioStatusTasks() { *service_alive = false; }

namespace {

using Computation = AlertService::PortfolioStatusComputation;

constexpr const char* GROUPS[] = {"wallet-copy", "whale-trading", "manual"};
constexpr double DUST = 0.01;
// Positions the live position value reads, one request.
constexpr std::int64_t LIVE_VALUE_POSITIONS_LIMIT = 250;

// Waits for the computation's outcome. A cancellation of the caller ends
// this wait alone; the computation goes on for the others.
platform::Task<Json> wait_for_snapshot(std::shared_ptr<Computation> computation) {
  if (!computation->done) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    computation->waiters.push_back(timer);
    boost::system::error_code ec;
    auto waiting = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
    if (!computation->done) {
      computation->waiters.remove(timer);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  if (computation->error) std::rethrow_exception(computation->error);
  co_return *computation->result;
}

// The shared computation's task: runs it, stores a result in the cache,
// clears the in-flight field and hands the outcome to every waiter.
platform::Task<void> run_shared_computation(AlertService* service, std::shared_ptr<Computation> computation,
                                            std::shared_ptr<bool> service_alive) {
  try {
    auto computing = service->_compute_portfolio_status();
    computation->result = co_await std::move(computing);
  } catch (...) {
    // Every outcome, a cancellation included, goes to the waiters below.
    computation->error = std::current_exception();
  }
  // A computation that a switch of the trading mode has set aside (it is no
  // longer the one in flight) answers its waiters only: its snapshot is of
  // the account left.
  if (*service_alive && service->_portfolio_status_inflight == computation) {
    if (computation->result) {
      service->_portfolio_status_cache = *computation->result;
      service->_portfolio_status_cached_at = platform::now();
    }
    service->_portfolio_status_inflight.reset();
  }
  computation->finish();
  if (computation->error && platform::is_cancellation(computation->error))
    std::rethrow_exception(computation->error);
}

Json warning_record(const char* type, const std::string& message) {
  Json record = Json::object();
  record["type"] = type;
  record["message"] = message;
  return record;
}

// The closed-position statistics as far as they were reached.
struct ClosedStats {
  Json realized = 0.0;
  long long total = 0;
  long long positive = 0;
};

// A stored profit figure: absent, null or zero count as 0.0; text that is
// no number raises.
double profit_of(const Json& record, const char* key) { return si::number_or(si::member_or_null(record, key), 0.0); }

// The first of the record's source fields that is not false-like, in
// normalised form.
std::string record_source(const Json& record) {
  for (const char* key : {"bot_opened_source", "source_origin", "source"})
    if (const Json& v = si::member_or_null(record, key); value::truthy(v)) return si::normalized_source(v);
  return {};
}

}  // namespace

platform::Task<Json> AlertService::portfolio_status() {
  if (_portfolio_status_cache && platform::now() - _portfolio_status_cached_at < _portfolio_status_cache_ttl_seconds)
    co_return *_portfolio_status_cache;
  std::shared_ptr<PortfolioStatusComputation> computation = _portfolio_status_inflight;
  if (!computation) {
    computation = std::make_shared<PortfolioStatusComputation>();
    _portfolio_status_inflight = computation;
    _portfolio_status_tasks.registry.spawn(
        "portfolio_status", run_shared_computation(this, computation, _portfolio_status_tasks.service_alive));
  }
  auto waiting = wait_for_snapshot(std::move(computation));
  co_return co_await std::move(waiting);
}

platform::Task<Json> AlertService::_compute_portfolio_status() {
  auto& log = si::log();
  const std::uint64_t generation = _mode_generation;

  // Balance.
  Json balance;  // null until known
  if (!is_dry_run() && si::is_set(settings.ziva_private_key)) {
    try {
      auto reading = get_available_balance_usdc();
      balance = co_await std::move(reading);
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      last_warning = warning_record("balance_error", platform::error_text(e));
    }
  }
  if (is_dry_run()) balance = _get_paper_account()["balance"];

  // Open positions, else the last good ones. Only a read that succeeded is
  // complete: the managed-position refresh prunes no record against the
  // fall-back.
  std::vector<Position> positions;
  bool complete = false;
  try {
    auto reading = get_open_positions(is_dry_run());
    positions = co_await std::move(reading);
    log.debug("Retrieved {} total positions", positions.size());
    for (const Position& p : positions)
      log.debug("  RETRIEVED: {} | Outcome: {} | Size: {} | Value: ${}", p.slug, p.outcome,
                value::format_fixed(p.size, 4), value::format_fixed(p.current_value, 2));
    // Kept for a later fall-back only while they are the current account's.
    if (!mode_switched_since(generation)) {
      _last_known_good_positions = positions;
      _last_known_good_positions_at = platform::now();
      _positions_stale = false;
    }
    complete = true;
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    const std::string message = platform::error_text(e);
    log.error("Failed to retrieve positions: {}", message);
    last_warning = warning_record("positions_error", message);
    positions.clear();
    if (!_last_known_good_positions.empty()) {
      positions = _last_known_good_positions;
      _positions_stale = true;
      log.warning("Using {} stale positions (last good: {}s ago)", positions.size(),
                  value::format_fixed(platform::now() - _last_known_good_positions_at, 0));
    }
  }

  // Closed positions and realised profit; a failure keeps what was reached.
  ClosedStats closed;
  try {
    if (is_dry_run()) {
      const Json account = _get_paper_account();
      si::Sum realized;
      long long positive = 0;
      for (const Json& trade : account["closed"]) {
        const double profit = trade.is_object() ? profit_of(trade, "realized_pnl") : 0.0;
        realized.add(profit);
        if (profit > 0.0) ++positive;
      }
      // Profit of trades that fell off the closed list still counts, as it
      // does in the balance.
      if (account.contains("realized_pnl_archived"))
        realized.add(si::number_or(account["realized_pnl_archived"], 0.0));
      closed.realized = realized.rounded();
      closed.total = static_cast<long long>(account["closed"].size());
      closed.positive = positive;
    } else if (si::is_set(settings.ziva_funder)) {
      const std::string funder = *settings.ziva_funder;
      auto listing = executor->get_user_closed_positions(funder, std::nullopt, "TIMESTAMP", "DESC");
      const std::vector<Json> records = co_await std::move(listing);
      closed.total = static_cast<long long>(records.size());
      si::Sum closed_profit;
      long long positive = 0;
      for (const Json& record : records) {
        const double profit = profit_of(record, "realizedPnl");
        closed_profit.add(profit);
        if (profit > 0.0) ++positive;
      }
      closed.positive = positive;
      auto asking = executor->get_user_all_time_pnl(funder);
      const std::optional<double> all_time = co_await std::move(asking);
      auto redeemables = executor->get_user_positions(funder, DEFAULT_POSITIONS_LIMIT, true);
      const std::vector<Position> redeemable = co_await std::move(redeemables);
      si::Sum redeemable_profit;
      for (const Position& p : redeemable) redeemable_profit.add(p.cash_pnl);
      const Json redeemable_rounded = redeemable_profit.rounded();
      if (all_time) {
        closed.realized = value::round_half_even(*all_time + redeemable_rounded.get<double>(), 6);
      } else {
        si::Sum realized = closed_profit;
        if (!redeemable.empty()) realized.add(redeemable_rounded.get<double>());
        closed.realized = realized.rounded();
      }
      _refresh_trading_history(records);
    }
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    log.debug("Failed to fetch closed positions for realized PnL: {}", platform::error_text(e));
  }

  // The risk monitor's pass over these positions, while they are the
  // current mode's: positions read before a paper/live switch decide no
  // close and change no record of the mode entered.
  if (!mode_switched_since(generation)) {
    auto refreshing = refresh_managed_positions_pnl(
        &positions, complete ? PositionsCompleteness::complete : PositionsCompleteness::incomplete);
    co_await std::move(refreshing);
  } else {
    log.info("{}", pass_ended_after_mode_switch("Risk monitor pass of the portfolio view"));
  }

  std::size_t resolved = 0;
  for (const Position& p : positions)
    if (p.redeemable || p.mergeable) ++resolved;
  if (resolved > 0) log.info("Filtered {} redeemed/resolved position(s) from active list", resolved);

  // From here on nothing waits until the live position value: the managed
  // records read now are the store's until the classification is done.
  Json managed = state->get_all_managed_positions();
  log.debug("Loaded {} managed positions from state", managed.size());
  Json market_feed = ws_manager ? ws_manager->get_status() : Json();
  Json user_feed = user_ws_manager ? user_ws_manager->get_status() : Json();

  // Dust filter.
  std::vector<const Position*> listed;
  for (const Position& p : positions) {
    if (p.size < DUST || p.current_value < DUST || p.redeemable || p.mergeable) {
      log.debug("  FILTERED (Dust/Redeemed): {} [{}] (Size: {}, Value: ${}, redeemable={}, mergeable={})", p.slug,
                p.outcome, p.size, p.current_value, p.redeemable, p.mergeable);
      continue;
    }
    listed.push_back(&p);
  }
  log.debug("Positions after filtering: {}", listed.size());

  // Classification by the source that opened each position.
  Json groups = Json::object();
  for (const char* group : GROUPS) groups[group] = Json::array();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Position& position = *listed[i];
    Json entry = _position_to_dict(position, position.current_price_source);
    entry["position_order"] = i;

    // Looked up in `managed`, which holds what the store holds: nothing
    // waits between its read and here, and it takes every change made below.
    const std::optional<std::string> found = si::find_managed_key_by_identity(
        managed, position.slug, position.outcome,
        position.title.empty() ? std::nullopt : std::optional(position.title), position.token_id,
        position.condition_id);
    const std::string key =
        found && !found->empty() ? *found : si::resolve_position_key(managed, position.slug, position.outcome);

    Json record = si::member_or_null(managed, key);
    if (!record.is_object()) {
      std::optional<Json> rebuilt = _recover_managed_position_from_decision_log(position, key);
      record = rebuilt ? std::move(*rebuilt) : Json();
      if (record.is_object()) managed[key] = record;
    }

    std::string group = "manual";
    if (record.is_object()) {
      entry["bot_meta"] = record;
      const Json& added_at = si::member_or_null(record, "added_at");
      if (!added_at.is_null()) {
        entry["added_at"] = added_at;
        entry["opened_at"] = added_at;
      }
      std::string source = record_source(record);
      if (source.empty() || source == "manual" || source == "unknown") {
        const std::string recovered = _recover_bot_opened_source(position, key);
        if (recovered == "wallet-copy" || recovered == "whale-trading") {
          record["source"] = recovered;
          record["source_origin"] = recovered;
          record["bot_opened_source"] = recovered;
          record["bot_opened"] = true;
          state->set_copied_position(key, record);
          managed[key] = record;
          entry["bot_meta"] = record;
          source = record_source(record);
        }
      }
      group = source.empty() ? "manual" : source;
      if (group == "manual" || group == "unknown") {
        if (value::to_lower(si::member_text(record, "tracking_source", true)) == "whale_monitor") {
          group = "whale-trading";
        } else if (value::to_lower(si::member_text(record, "source_id", true)).starts_with("manual-close:")) {
          group = "manual";
        }
      }
      if (!source.empty()) {
        entry["source_origin"] = source;
      } else if (const Json& origin = si::member_or_null(record, "source_origin"); value::truthy(origin)) {
        entry["source_origin"] = origin;
      } else {
        entry["source_origin"] = group;
      }
    }
    if (!groups.contains(group)) {
      log.debug("Position {}:{} has unsupported trigger '{}', mapping to manual", position.slug, position.outcome,
                group);
      group = "manual";
    }
    log.debug("  [{}] {} -> Classified as: {} (Key: {})", i + 1, position.slug, group, key);
    entry["trigger"] = group;
    entry["source"] = group;
    groups[group].push_back(std::move(entry));
  }

  // Totals and the snapshot.
  si::Sum initial_total, value_total, cash_total;
  for (const Position& p : positions) {
    initial_total.add(p.initial_value);
    value_total.add(p.current_value);
    cash_total.add(p.cash_pnl);
  }
  std::size_t open_positions = 0;
  for (const char* group : GROUPS) open_positions += groups[group].size();

  Json snapshot = Json::object();
  snapshot["available_balance_usdc"] = balance;
  snapshot["total_initial_value"] = initial_total.rounded();
  snapshot["total_position_size"] = value_total.rounded();
  snapshot["total_cash_pnl"] = cash_total.rounded();
  snapshot["total_realized_pnl"] = closed.realized;
  snapshot["closed_positions_total"] = closed.total;
  snapshot["closed_positions_positive"] = closed.positive;
  snapshot["closed_positions_success_rate"] =
      closed.total > 0 ? value::round_half_even(static_cast<double>(closed.positive) / closed.total, 6) : 0.0;
  snapshot["total_open_positions"] = open_positions;
  snapshot["websocket"] = Json::object();
  snapshot["websocket"]["market"] = std::move(market_feed);
  snapshot["websocket"]["user"] = std::move(user_feed);
  for (const char* group : GROUPS) {
    // Each entry's figures read as numbers.
    si::Sum size, cash;
    for (const Json& entry : groups[group]) {
      size.add(si::number_or(entry["current_value"], 0.0));
      cash.add(si::number_or(entry["cash_pnl"], 0.0));
    }
    const std::string name = group;
    snapshot[name + "_positions"] = std::move(groups[group]);
    snapshot[name + "_total_position_size"] = size.rounded();
    snapshot[name + "_total_cash_pnl"] = cash.rounded();
  }
  // Newest record first.
  std::vector<std::string> keys;
  for (const auto& [key, record] : managed.items()) keys.push_back(key);
  snapshot["managed_positions_order"] = Json(std::vector<std::string>(keys.rbegin(), keys.rend()));
  snapshot["positions_stale"] = _positions_stale;
  if (_positions_stale)
    snapshot["positions_stale_age_seconds"] =
        value::round_half_even(platform::now() - _last_known_good_positions_at, 1);

  // Live position value: the larger of the service's total and the sum over
  // the positions it lists.
  double position_value = si::number_or(snapshot["total_position_size"], 0.0);
  if (!is_dry_run()) {
    try {
      if (si::is_set(settings.ziva_funder)) {
        const std::string funder = *settings.ziva_funder;
        auto valuing = executor->get_user_position_value(funder);
        const double api_value = value::round_half_even(co_await std::move(valuing), 6);
        auto listing = executor->get_user_positions(funder, LIVE_VALUE_POSITIONS_LIMIT);
        const std::vector<Position> live = co_await std::move(listing);
        si::Sum listed_value;
        for (const Position& p : live) listed_value.add(p.current_value);
        const Json positions_value = listed_value.rounded();
        const Json larger = positions_value.get<double>() > api_value ? positions_value : Json(api_value);
        position_value = larger.get<double>();
        snapshot["total_position_size"] = larger;
        snapshot["live_position_value_api"] = api_value;
        snapshot["live_position_value_positions"] = positions_value;
      }
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      log.debug("Failed to fetch total position value from Razezozide: {}", platform::error_text(e));
    }
  }

  const double held_balance = balance.is_null() ? 0.0 : balance.get<double>();
  snapshot["net_worth"] = value::round_half_even(held_balance + position_value, 6);
  // The new account's history never takes a point of the account left.
  snapshot["history"] = !mode_switched_since(generation)
                            ? _update_portfolio_history(snapshot["net_worth"].get<double>(),
                                                        snapshot["total_cash_pnl"], snapshot["total_realized_pnl"])
                            : state->get_meta("portfolio_history");
  co_return snapshot;
}

}  // namespace quillmoor::app
