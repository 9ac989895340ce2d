// CopyTradingStrategy: the whale-monitor scan: the analysis of each record
// with the gates in mode "whale_monitor", graduation into the followed
// wallets, the periodic check and the scan on demand.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/config.hpp"
#include "app/dependencies.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/keyed_object.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
using platform::Task;
using copy_internal::config_flag;
using copy_internal::config_float;
using copy_internal::config_int;
using copy_internal::member;
using copy_internal::now_seconds;

namespace {

constexpr double WHALE_SCAN_TIMEOUT = 30.0;
// The shortest interval between two scheduled scans, whatever the configuration holds.
constexpr double SHORTEST_MONITOR_INTERVAL_HOURS = 0.25;
constexpr std::int64_t WHALE_SCAN_POSITIONS_LIMIT = 100;

// The followed whale-monitor list keyed by normalised wallet: maps with a
// wallet, a later one replacing an earlier one in its place; anything else
// dropped (a stored value that is no list reads as none).
value::KeyedObject scan_followed(const Json& stored) {
  // A later entry takes the place of an earlier one, so the order follows first appearances. A
  // list holding wallet A in capitals, wallet B and then A again gives two entries: the last one
  // for A, then B.
  value::KeyedObject followed;
  if (!stored.is_array()) return followed;
  for (const auto& item : stored) {
    const Json* proxy = member(item, "proxy_wallet");
    if (!item.is_object() || !proxy || !value::truthy(*proxy)) continue;
    const std::string wallet = _wallet_norm(*proxy);
    if (!wallet.empty()) followed.set(wallet, item);
  }
  return followed;
}

}  // namespace

// The scan works in three steps: it takes a snapshot of the records, collects changes per wallet
// while it waits on the network, and then merges them into the state as it is by then. The
// configuration and the target are taken by value because the coroutine outlives the call that
// starts it.
Task<void> CopyTradingStrategy::_run_whale_monitor_scan(Json config, std::optional<std::string> target_wallet) {
  // The local pointer keeps the mutex alive for as long as this coroutine may wait on it or hold
  // it.
  const std::shared_ptr<platform::AsyncMutex> lock = _whale_monitor_scan_lock;
  auto locking = lock->scoped_lock();
  // The guard lasts until the coroutine ends, also when it ends by an exception or a cancellation,
  // so a second scan starts after the first has written its results.
  const platform::AsyncMutex::Guard guard = co_await std::move(locking);

  // The time is kept in memory for the periodic check and stored beside the records; setting both
  // in one place keeps them equal.
  auto set_scan_time = [this] {
    _last_whale_monitor_scan_at = now_seconds();
    _monitor_state->set_meta("last_scan_at", *_last_whale_monitor_scan_at);
  };
  const value::KeyedObject records = _records_from_meta(_monitor_state->get_meta("records"));
  std::vector<std::string> wallets;
  // An empty target means a scan of the records that have not graduated. A target of blanks is not
  // empty, so it takes this branch, normalises to nothing and examines no wallet. A named wallet
  // is examined whatever its status, graduated ones included.
  if (target_wallet && !target_wallet->empty()) {
    const std::string target = _wallet_norm(*target_wallet);
    if (!target.empty() && records.contains(target)) wallets.push_back(target);
  } else {
    for (const auto& [wallet, record] : records.json().items())
      if (copy_internal::record_status(record) != "graduated") wallets.push_back(wallet);
  }
  // With nothing to examine, the scan still counts as done for the interval, but it asks the
  // network nothing and leaves the followed list as stored.
  if (wallets.empty()) {
    set_scan_time();
    co_return;
  }
  // This copy serves to count against the promotion cap and grows with each graduation in this
  // scan; it is not what is stored at the end.
  value::KeyedObject promoted = scan_followed(_state->get_meta("tracked_wallets_whale_monitor"));

  // What the scan wrote into each analysed record, and the entries it
  // graduated; both applied at the end to the records and list as they are
  // then.
  value::KeyedObject changes_by_wallet;
  value::KeyedObject graduated;
  {
    std::unique_ptr<HttpClient> client = _open_client(WHALE_SCAN_TIMEOUT);
    // The configured number can raise the limit but not lower it below 100: 20 gives 100, 250
    // gives 250.
    const std::int64_t lookup_limit =
        std::max<std::int64_t>(config_int(config, "whale_monitor_max_tracked_wallets", 100), 100);
    auto looking = _fetch_leaderboard_lookup(wallets, config, client.get(), lookup_limit, "whale_monitor");
    const value::KeyedObject lookup(co_await std::move(looking));

    for (const auto& wallet : wallets) {
      // The pointer cannot be null, because the wallets were taken from the keys of this same map.
      Json record = *records.find(wallet);
      Json changes = Json::object();
      // The copy in record lets later steps see the new values; changes holds just the keys
      // written here. Merging those alone leaves other keys, such as an admission's latest_trade,
      // as they are at the end of the scan.
      auto put = [&record, &changes](const std::string& key, const Json& v) {
        record[key] = v;
        changes[key] = v;
      };
      std::exception_ptr error;
      try {
        // The requests run one after another, and the first that fails skips the rest for this
        // wallet.
        auto counting = _get_wallet_trade_count(wallet, client.get());
        const std::int64_t trade_count = co_await std::move(counting);
        auto opening = _get_wallet_positions(wallet, WHALE_SCAN_POSITIONS_LIMIT, client.get());
        const std::vector<Json> open = co_await std::move(opening);
        auto closing = _get_wallet_closed_positions(wallet, WHALE_SCAN_POSITIONS_LIMIT, client.get());
        const std::vector<Json> closed = co_await std::move(closing);
        auto redeeming = _get_wallet_redeemable_positions(wallet, WHALE_SCAN_POSITIONS_LIMIT, client.get());
        const std::vector<Json> redeemable = co_await std::move(redeeming);

        const Json* found = lookup.find(wallet);
        const Json entry_found = found ? *found : Json::object();
        const double pnl = _member_number(entry_found, "leaderboard_pnl");
        const double volume = _member_number(entry_found, "leaderboard_volume");
        GateVerdict verdict = _check_wallet_gates(wallet, closed, redeemable, config, pnl, volume, trade_count, open,
                                                  "whale_monitor");
        put("leaderboard_found", found != nullptr);
        const Json figures =
            _wallet_figures(closed, redeemable, open, pnl, volume, trade_count, /*open_in_honesty=*/false);
        for (const auto& [key, v] : figures.items()) put(key, v);
        put("last_analyzed_at", now_seconds());

        // An empty verdict means that the gates were not passed. A graduated record examined as
        // the target goes back to "monitoring" here too.
        if (!verdict) {
          put("status", "monitoring");
          put("reason", "Waiting for graduation filters.");
        } else {
          const auto& [stats, summary] = *verdict;
          for (const auto& [key, v] : stats.items()) put(key, v);
          put("reason", summary);
          if (config_flag(config, "whale_monitor_auto_promote_enabled", true)) {
            const std::int64_t cap = config_int(config, "whale_monitor_max_promoted_wallets", 10);
            // A wallet already followed is refreshed even at the cap; a new one needs a free
            // place. With two followed wallets, a cap of 2 turns a third away and a cap of 3 lets
            // it in.
            if (promoted.contains(wallet) || static_cast<std::int64_t>(promoted.size()) < cap) {
              Json entry = Json::object();
              entry["proxy_wallet"] = wallet;
              entry["tracking_source"] = "whale_monitor";
              entry["tracking_note"] = "Graduated from Whale Monitor";
              entry["reason"] = summary;
              for (const auto& [key, v] : stats.items()) entry[key] = v;
              // Setting it at once makes this graduation count for the wallets that follow in the
              // same scan.
              promoted.set(wallet, entry);
              graduated.set(wallet, std::move(entry));
              put("status", "graduated");
              // The first promotion time is kept; a missing, null or zero value is filled in.
              const Json* promoted_at = member(record, "promoted_at");
              if (!promoted_at || !value::truthy(*promoted_at)) put("promoted_at", now_seconds());
            }
          }
          // The wallet passed the gates but was not promoted, because promotion is off or the cap
          // is reached. An earlier "error" is lifted this way, while a record that had already
          // graduated stays so.
          if (copy_internal::record_status(record) != "graduated") put("status", "monitoring");
        }
      } catch (...) {
        error = std::current_exception();
        // A cancellation must leave the whole scan before anything is written. Other failures are
        // kept with the one record, and the loop goes on.
        if (platform::is_cancellation(error)) throw;
      }
      if (error) {
        // Values put before the failure stay in the changes; the status and reason say that the
        // analysis did not finish.
        put("status", "error");
        put("reason", ai_confluence::error_class_name(error) + ": " + dependencies::_error_text(error));
        put("last_analyzed_at", now_seconds());
      }
      changes_by_wallet.set(wallet, std::move(changes));
    }
  }

  // Admissions and deletes made while the scan waited are kept: the list and
  // the records are read again; a record gone meanwhile is not brought back.
  value::KeyedObject current = _records_from_meta(_monitor_state->get_meta("records"));
  // From the second reading of the records to the save there is no co_await, so no other task of
  // this loop can change the state in between. A wait added here would let an admission or delete
  // be overwritten.
  value::KeyedObject followed = scan_followed(_state->get_meta("tracked_wallets_whale_monitor"));
  for (const auto& [wallet, entry] : graduated.json().items())
    if (current.contains(wallet)) followed.set(wallet, entry);
  Json followed_list = Json::array();
  for (const auto& [wallet, entry] : followed.json().items()) followed_list.push_back(entry);
  _state->set_meta("tracked_wallets_whale_monitor", std::move(followed_list));
  set_scan_time();
  for (const auto& [wallet, changes] : changes_by_wallet.json().items()) {
    Json* record = current.find(wallet);
    if (!record) continue;
    // Key by key, so that whatever an admission wrote during the scan is kept.
    for (const auto& [key, v] : changes.items()) (*record)[key] = v;
  }
  _save_whale_monitor_records(std::move(current).take());
}

Task<void> CopyTradingStrategy::_maybe_run_whale_monitor(Json config) {
  if (!config_flag(config, "whale_monitor_enabled", false)) co_return;
  const std::int64_t now = now_seconds();
  const double interval =
      interval_at_least(config_float(config, "whale_monitor_scan_interval_hours", 6.0), SHORTEST_MONITOR_INTERVAL_HOURS);
  // Without an earlier scan the time counts from 0, which makes the first check due. The stored
  // last_scan_at is not consulted here.
  const std::int64_t last = _last_whale_monitor_scan_at.value_or(0);
  // The elapsed time is in whole seconds, so the interval is cut to whole seconds as well: 900.5
  // becomes 900, and a scan is due at 900 and not at 901.
  if (static_cast<double>(now - last) >= std::trunc(interval * 3600.0)) {
    auto scanning = _run_whale_monitor_scan(std::move(config));
    co_await std::move(scanning);
  }
}

// Neither the monitor's switch nor the interval is asked here. If a scan is running, this one
// waits for the lock, and the answer is built once its own scan has ended. "ok" says that the scan
// ran through; a wallet that failed shows it in its own record.
Task<Json> CopyTradingStrategy::trigger_whale_monitor_scan(std::optional<std::string> wallet) {
  auto scanning = _run_whale_monitor_scan(service.get_runtime_config(), std::move(wallet));
  co_await std::move(scanning);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["last_scan_at"] = copy_internal::time_json(_last_whale_monitor_scan_at);
  co_return answer;
}

}  // namespace quillmoor::app::strategies
