#pragma once
// Test fakes of the services that the shared helpers, the risk controller, the
// dust cleaner and the strategies call: a market gateway, a Telegram notifier
// and an alert service, each scripted and recording.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::testing {

class FakeGateway : public MarketGateway {
 public:
  std::vector<Position> positions;
  std::optional<std::string> failure;  // raised by get_positions when set
  int calls = 0;
  std::vector<double> fetched_at;  // the clock at each get_positions call
  // Redemptions (condition id) and merges (condition id, amount) asked for;
  // raised when their failure is set.
  std::vector<std::string> redeemed;
  std::vector<std::pair<std::string, double>> merged;
  std::optional<std::string> redeem_failure;
  std::optional<std::string> merge_failure;

  platform::Task<std::vector<Position>> get_positions() override {
    ++calls;
    fetched_at.push_back(platform::now());
    if (failure) throw std::runtime_error(*failure);
    co_return positions;
  }
  platform::Task<Json> redeem(std::string condition_id) override {
    redeemed.push_back(condition_id);
    if (redeem_failure) throw std::runtime_error(*redeem_failure);
    co_return Json{{"status", "dry_run"}, {"condition_id", condition_id}};
  }
  platform::Task<Json> merge(std::string condition_id, double amount) override {
    merged.emplace_back(condition_id, amount);
    if (merge_failure) throw std::runtime_error(*merge_failure);
    co_return Json{{"status", "dry_run"}, {"condition_id", condition_id}, {"amount", amount}};
  }
  // Market records by slug (an unknown slug raises as the metadata client
  // does), and the slugs asked for.
  std::map<std::string, MetaMarket> markets;
  std::vector<std::string> market_reads;
  platform::Task<std::shared_ptr<MetaMarket>> get_market_by_slug(std::string slug, bool) override {
    market_reads.push_back(slug);
    auto it = markets.find(slug);
    if (it == markets.end()) throw std::invalid_argument("Market with slug '" + slug + "' was not found on Razezozide.");
    co_return std::make_shared<MetaMarket>(it->second);
  }
  // Any wallet's positions: the wallets asked for, the answer, the error.
  std::vector<std::string> user_position_reads;
  std::vector<Position> user_positions;
  std::optional<std::string> user_positions_failure;
  platform::Task<std::vector<Position>> get_user_positions(std::string user, std::int64_t,
                                                           std::optional<bool>) override {
    user_position_reads.push_back(user);
    if (user_positions_failure) throw std::runtime_error(*user_positions_failure);
    co_return user_positions;
  }
  // Closed-position reads asked for (user, limit, sort by, direction), and
  // their answer; the error raised when set.
  struct ClosedRead {
    std::string user;
    std::optional<std::int64_t> limit;
    std::string sort_by;
    std::string sort_direction;
  };
  std::vector<ClosedRead> closed_reads;
  std::vector<Json> closed_positions;
  std::exception_ptr closed_failure;
  platform::Task<std::vector<Json>> get_user_closed_positions(std::string user, std::optional<std::int64_t> limit,
                                                              std::string sort_by,
                                                              std::string sort_direction) override {
    closed_reads.push_back({user, limit, sort_by, sort_direction});
    if (closed_failure) std::rethrow_exception(closed_failure);
    co_return closed_positions;
  }
  // Wallet position reads asked for (user, limit, market) and their answer;
  // the error raised when set.
  struct PayloadRead {
    std::string user;
    std::optional<std::int64_t> limit;
    std::optional<std::string> market;
  };
  std::vector<PayloadRead> payload_reads;
  std::vector<Json> wallet_payloads;
  std::exception_ptr payloads_failure;
  platform::Task<std::vector<Json>> get_wallet_position_payloads(std::string user, std::optional<std::int64_t> limit,
                                                                 std::optional<std::string> market) override {
    payload_reads.push_back({user, limit, market});
    if (payloads_failure) std::rethrow_exception(payloads_failure);
    co_return wallet_payloads;
  }
};

class FakeNotifier : public TelegramNotifier {
 public:
  std::vector<std::string> sent;
  std::optional<std::string> failure;  // raised by the next sends when set
  bool receiving = true;               // whether a message would go anywhere

  bool sends_messages() const override { return receiving; }
  platform::Task<void> send_message(std::string text) override {
    if (failure) throw std::runtime_error(*failure);
    sent.push_back(std::move(text));
    co_return;
  }
};

class FakeAlertService : public AlertServiceInterface {
 public:
  explicit FakeAlertService(std::shared_ptr<StateStore> store = nullptr) : store_(std::move(store)) {}

  FakeGateway gateway;
  FakeNotifier* notifier = nullptr;
  bool dry_run = true;
  Json runtime_config = Json::object();
  std::optional<double> balance;
  std::optional<std::string> balance_failure;
  std::vector<Position> paper_positions;
  std::vector<bool> open_position_requests;  // include_paper of each call

  // The gateway handed out: `gateway`, or another one when set (a real
  // gateway against fake peers).
  MarketGateway* other_gateway = nullptr;
  MarketGateway& market_gateway() override { return other_gateway ? *other_gateway : gateway; }
  StateStore& state_store() override {
    if (!store_) throw std::logic_error("no state store");
    return *store_;
  }
  TelegramNotifier* telegram_notifier() override { return notifier; }
  bool is_dry_run() const override { return dry_run; }
  Json get_runtime_config() const override { return runtime_config; }

  platform::Task<std::optional<double>> get_available_trading_balance() override {
    if (balance_failure) throw std::runtime_error(*balance_failure);
    co_return balance;
  }
  platform::Task<std::vector<Position>> get_open_positions(bool include_paper) override {
    open_position_requests.push_back(include_paper);
    if (include_paper) co_return paper_positions;
    co_return co_await market_gateway().get_positions();
  }

  // The lists handed to refresh_managed_positions_pnl (none: it was to fetch
  // them itself), and whether each was said to be complete; raised when
  // refresh_failure is set.
  std::vector<std::optional<std::vector<Position>>> refreshes;
  std::vector<PositionsCompleteness> refresh_completeness;
  std::optional<std::string> refresh_failure;
  platform::Task<void> refresh_managed_positions_pnl(std::vector<Position>* positions,
                                                     PositionsCompleteness completeness) override {
    refreshes.push_back(positions ? std::optional<std::vector<Position>>(*positions) : std::nullopt);
    refresh_completeness.push_back(completeness);
    if (refresh_failure) throw std::runtime_error(*refresh_failure);
    co_return;
  }

  // Keys the resolver answers for "<slug>:<OUTCOME>" instead of that key
  // itself (a record kept under an outcome name, say).
  std::map<std::string, std::string> resolved_keys;
  std::string _resolve_position_key(std::string_view market_slug, std::string_view outcome) const override {
    const std::string key = std::string(market_slug) + ":" + platform::value::to_upper(outcome);
    auto it = resolved_keys.find(key);
    return it == resolved_keys.end() ? key : it->second;
  }
  // The record under the exact key only.
  std::optional<Json> _get_managed_position(std::string_view market_slug, std::string_view outcome,
                                            const std::optional<std::string>&) const override {
    if (!store_) return std::nullopt;
    return store_->get_copied_position(std::string(market_slug) + ":" + platform::value::to_upper(outcome));
  }

  // One close_position call.
  struct Close {
    std::string market_slug;
    std::string outcome;
    double share_size;
    std::string source;
  };
  std::vector<Close> closes;
  // The answer of each close (accepted unless set); raised when
  // close_failure is set.
  ExecutionResult close_answer;
  std::optional<std::string> close_failure;
  platform::Task<ExecutionResult> close_position(std::string market_slug, std::string outcome, double share_size,
                                                 std::string source) override {
    closes.push_back({market_slug, outcome, share_size, source});
    if (close_failure) throw std::invalid_argument(*close_failure);
    co_return close_answer;
  }

  // The alerts handed to process_alert and the answer to each (accepted
  // unless set); raised when process_failure is set.
  std::vector<QuillmoorAlert> processed;
  ExecutionResult process_answer;
  std::optional<std::string> process_failure;
  platform::Task<ExecutionResult> process_alert(QuillmoorAlert alert) override {
    processed.push_back(std::move(alert));
    if (process_failure) throw std::runtime_error(*process_failure);
    co_return process_answer;
  }
  // The answer of get_open_bot_position_counts; raised when set.
  Json bot_position_counts = Json::object();
  std::optional<std::string> bot_position_counts_failure;
  platform::Task<Json> get_open_bot_position_counts() override {
    if (bot_position_counts_failure) throw std::runtime_error(*bot_position_counts_failure);
    co_return bot_position_counts;
  }
  std::vector<Json> decisions;
  void record_decision(Json entry) override { decisions.push_back(std::move(entry)); }
  Json service_status = Json{{"dust_cleanup_count", 0}};
  Json status() const override { return service_status; }

  // The service operations called, in order, by name; `on_call` runs at
  // each call (a test reads there what the caller has done so far).
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_call;
  std::vector<double> paper_balances;  // set_unused_paper_balance's arguments
  Json side_flip_stats = Json{{"total_flips", 0}};
  // The trading mode's generation: the reset moves it on, as the service's does.
  std::uint64_t mode_generation = 0;
  std::uint64_t trading_mode_generation() const override { return mode_generation; }
  void reset_trading_state_for_mode_switch() override {
    ++mode_generation;
    called("reset_trading_state_for_mode_switch");
  }
  void set_unused_paper_balance(double balance) override {
    paper_balances.push_back(balance);
    called("set_unused_paper_balance");
  }
  std::string begin_whale_side_flip(const Json&) override {
    called("begin_whale_side_flip");
    return "flip-" + std::to_string(calls.size());
  }
  void complete_whale_side_flip_open(const std::string&, const Json&) override {
    called("complete_whale_side_flip_open");
  }
  void abort_whale_side_flip(const std::string&, const std::string&) override { called("abort_whale_side_flip"); }
  void clear_whale_side_flip_stats() override {
    side_flip_stats = Json{{"total_flips", 0}};
    called("clear_whale_side_flip_stats");
  }
  Json get_whale_side_flip_stats() override {
    called("get_whale_side_flip_stats");
    return side_flip_stats;
  }

 private:
  void called(const std::string& name) {
    calls.push_back(name);
    if (on_call) on_call(name);
  }
  std::shared_ptr<StateStore> store_;
};

}  // namespace quillmoor::app::testing
