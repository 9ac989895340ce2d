// CopyTradingStrategy: leaderboard discovery: the due test and its adaptive
// interval, the scan over the category boards, the replacement of the
// auto-tracked wallets and the idle count.
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/config.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/utils/utils.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
using platform::Task;
using copy_internal::config_flag;
using copy_internal::config_float;
using copy_internal::config_int;
using copy_internal::config_text;
using copy_internal::copy_log;

namespace {

// Passed to _open_client once per scan; the client opened with it serves the leaderboard reads,
// the per-wallet reads and the manual statistics.
constexpr double DISCOVERY_TIMEOUT = 30.0;
// The shortest intervals between two scans, whatever the configuration holds.
constexpr double SHORTEST_DISCOVERY_INTERVAL_HOURS = 0.25;
// Higher than the floor above, so a slow interval configured as 0.2 becomes 0.5, not 0.25.
constexpr double SHORTEST_SLOW_DISCOVERY_INTERVAL_HOURS = 0.5;
constexpr std::int64_t DISCOVERY_POSITIONS_LIMIT = 100;

// The text of a scan that reached no leaderboard at all.
constexpr const char* NO_LEADERBOARD = "Leaderboard unavailable for every category.";

// A passed entry's adjusted_pnl (0.0 when absent or unreadable).
double discovery_adjusted_pnl(const Json& entry) {
  const Json* v = copy_internal::member(entry, "adjusted_pnl");
  return v ? copy_internal::number_from(*v).value_or(0.0) : 0.0;
}

}  // namespace

// Picks one of three configured intervals and raises it to its floor. With nothing configured, an
// idle count of 0 or 1 gives the fast 1.0 hour, and a count of 2 gives the slow interval, which
// falls back to the base of 6.0.
double CopyTradingStrategy::_effective_discovery_interval_hours(const Json& config) const {
  const double base = config_float(config, "discovery_wallet_interval_hours", 6.0);
  if (!config_flag(config, "discovery_wallet_adaptive_enabled", true))
    return interval_at_least(base, SHORTEST_DISCOVERY_INTERVAL_HOURS);
  const std::int64_t threshold = config_int(config, "discovery_wallet_idle_scans_to_slow", 2);
  // The comparison is inclusive, so a threshold of 0 selects the slow interval even right after a
  // scan that found wallets.
  if (_discovery_idle_scan_count >= threshold)
    return interval_at_least(config_float(config, "discovery_wallet_slow_interval_hours", base),
                             SHORTEST_SLOW_DISCOVERY_INTERVAL_HOURS);
  return interval_at_least(config_float(config, "discovery_wallet_fast_interval_hours", 1.0),
                           SHORTEST_DISCOVERY_INTERVAL_HOURS);
}

// The configuration passed in only decides whether a scan is due; _discovery_scan reads the
// runtime configuration again for its own settings.
Task<void> CopyTradingStrategy::_maybe_run_discovery(Json config) {
  if (!config_flag(config, "discovery_enabled", true)) co_return;
  const std::int64_t now = copy_internal::now_seconds();
  const double interval = _effective_discovery_interval_hours(config);
  // A strategy that never scanned counts from time 0, which makes the first scan due under any
  // ordinary interval.
  const std::int64_t last = _last_discovery_wallet_scan_at.value_or(0);
  if (static_cast<double>(now - last) >= interval * 3600.0) {
    auto scanning = _discovery_scan();
    co_await std::move(scanning);
  }
}

// Rounds the share per category up, so the total may exceed `top`: 10 over 9 categories gives
// 1.11, hence 2 each and up to 18 in all. Zero categories count as one, and a zero or negative
// `top` still yields 1.
std::int64_t CopyTradingStrategy::_discovery_quota(std::int64_t top, std::size_t categories) {
  const double per = std::ceil(static_cast<double>(top) / static_cast<double>(std::max<std::size_t>(1, categories)));
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(per));
}

// Returns nullopt for a row to pass over and throws for a row that is no object, which ends the
// whole scan. The address is normalized before the lookup, so `skip` must hold normalized
// addresses.
std::optional<std::string> CopyTradingStrategy::_discovery_row_wallet(const Json& row,
                                                                     const std::unordered_set<std::string>& skip) {
  if (!row.is_object())
    throw ai_confluence::WrongShapeError(std::string("Expected a leaderboard row object, got ") + row.type_name());
  const Json* proxy = copy_internal::member(row, "proxyWallet");
  const std::string wallet = proxy && value::truthy(*proxy) ? _wallet_norm(*proxy) : std::string();
  if (wallet.empty() || skip.count(wallet) || !_is_valid_wallet(wallet)) return std::nullopt;
  return wallet;
}

// Replaces the whole list, so an empty array clears it. The size is taken first because the array
// is moved into the state.
void CopyTradingStrategy::_update_auto_tracked_wallets(Json new_wallets) {
  const std::size_t total = new_wallets.size();
  _state->set_meta("tracked_wallets_auto", std::move(new_wallets));
  _save_strategy_state();
  copy_log().info("Refreshed auto-tracked wallets. Total auto: {}", total);
}

Task<void> CopyTradingStrategy::_discovery_scan() {
  copy_log().info("CopyTradingStrategy: Starting wallet discovery scan...");
  // Stamped and saved before any request, so a scan that fails still has to wait a full interval
  // before it is due again.
  _last_discovery_wallet_scan_at = copy_internal::now_seconds();
  _save_strategy_state();

  const Json config = service.get_runtime_config();
  const std::int64_t max_wallets = config_int(config, "discovery_max_wallets", 50);
  const std::int64_t scan_limit = config_int(config, "discovery_scan_limit", max_wallets);
  const std::int64_t min_trades = config_int(config, "discovery_wallet_min_trade_count", 12);
  const std::int64_t top = config_int(config, "auto_track_top_wallets", 1);
  const std::string period = config_text(config, "discovery_leaderboard_time_period", "MONTH");
  const std::string category_setting = config_text(config, "discovery_leaderboard_category", "MIX");
  const bool mix = category_setting == "MIX";
  const std::vector<std::string> categories =
      mix ? copy_internal::mix_categories() : std::vector<std::string>{category_setting};
  const std::int64_t quota = _discovery_quota(top, categories.size());
  const std::vector<std::string> manual = _manual_wallets(config, /*strict=*/true);
  // Starting from the manual wallets keeps them out of the automatic list and spares their rows
  // the queries below.
  std::unordered_set<std::string> skip(manual.begin(), manual.end());

  Json selected = Json::array();
  const std::unique_ptr<HttpClient> client = _open_client(DISCOVERY_TIMEOUT);
  // A board that answers with no rows still counts as read. Only when no board could be read does
  // the scan throw; empty boards lead to an empty list instead.
  bool answered = false;  // some category's board was read
  for (const auto& category : categories) {
    if (mix) {
      copy_log().info("CopyTradingStrategy: Scanning {} category leaderboard ({})", category, period);
    } else {
      copy_log().info("CopyTradingStrategy: Scanning {} leaderboard ({})", category, period);
    }
    auto reading = _fetch_leaderboard_candidates(scan_limit, category, period, "PNL", client.get());
    const std::optional<Json> candidates = co_await std::move(reading);
    if (candidates) answered = true;
    if (!candidates || !value::truthy(*candidates)) continue;
    if (!candidates->is_array())
      throw ai_confluence::WrongShapeError(std::string("Expected a list of leaderboard rows, got ") +
                                           candidates->type_name());

    std::vector<Json> passed;
    for (const auto& row : *candidates) {
      const std::optional<std::string> wallet = _discovery_row_wallet(row, skip);
      if (!wallet) continue;
      // The trade count comes first because it can rule a wallet out before the two position reads
      // are made.
      auto counting = _get_wallet_trade_count(*wallet, client.get());
      const std::int64_t trade_count = co_await std::move(counting);
      if (trade_count < min_trades) continue;
      auto closing = _get_wallet_closed_positions(*wallet, DISCOVERY_POSITIONS_LIMIT, client.get());
      const std::vector<Json> closed = co_await std::move(closing);
      auto redeeming = _get_wallet_redeemable_positions(*wallet, DISCOVERY_POSITIONS_LIMIT, client.get());
      const std::vector<Json> redeemable = co_await std::move(redeeming);
      if (closed.empty() && redeemable.empty()) continue;
      const double pnl = _member_number(row, "pnl");
      const double volume = _member_number(row, "vol");
      GateVerdict verdict = _check_wallet_gates(*wallet, closed, redeemable, config, pnl, volume, trade_count,
                                                std::nullopt, "discovery");
      if (!verdict) continue;
      Json entry = Json::object();
      entry["proxy_wallet"] = *wallet;
      entry["reason"] = "[" + category + "] " + verdict->second;
      for (auto& [key, v] : verdict->first.items()) entry[key] = std::move(v);
      passed.push_back(std::move(entry));
    }
    // Highest adjusted_pnl first; the stable sort leaves equal figures in the board's order.
    std::stable_sort(passed.begin(), passed.end(), [](const Json& a, const Json& b) {
      return discovery_adjusted_pnl(a) > discovery_adjusted_pnl(b);
    });
    const std::size_t take = std::min(passed.size(), static_cast<std::size_t>(quota));
    for (std::size_t i = 0; i < take; ++i) {
      // Must come before the move below, which empties the entry. Only chosen wallets are added,
      // so one that passed but fell outside the quota can be judged again on a later board.
      skip.insert(passed[i]["proxy_wallet"].get<std::string>());
      selected.push_back(std::move(passed[i]));
    }
  }
  // Thrown ahead of the statistics refresh and the replacement, so the stored list and the idle
  // count survive a total failure.
  if (!answered) throw std::runtime_error(NO_LEADERBOARD);

  auto refreshing = _refresh_manual_wallet_stats(config, client.get());
  co_await std::move(refreshing);

  const std::size_t found = selected.size();
  _update_auto_tracked_wallets(std::move(selected));
  if (found > 0) {
    _discovery_idle_scan_count = 0;
    copy_log().info("Discovery found {} wallet(s) \u2014 reset idle counter", found);
  } else {
    ++_discovery_idle_scan_count;
    copy_log().info("Discovery found no wallets \u2014 idle count now {}", _discovery_idle_scan_count);
  }
  // The save inside _update_auto_tracked_wallets ran before the idle count changed, so the new
  // count needs this second one.
  _save_strategy_state();
}

// Runs a scan at once, without the due test or the discovery_enabled switch. A failed scan's
// exception reaches the caller in place of an answer, and the time returned is the scan's start.
Task<Json> CopyTradingStrategy::trigger_wallet_discovery_scan() {
  auto scanning = _discovery_scan();
  co_await std::move(scanning);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["last_discovery_wallet_scan_at"] = copy_internal::time_json(_last_discovery_wallet_scan_at);
  co_return answer;
}

}  // namespace quillmoor::app::strategies
