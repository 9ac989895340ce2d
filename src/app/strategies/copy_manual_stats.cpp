// CopyTradingStrategy: the statistics of the hand-added wallets, and the
// figures of a wallet recorded without the gates' verdict.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/dependencies.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/keyed_object.hpp"

namespace quillmoor::app::strategies {

using platform::Task;

namespace {

// Collects figures for the wallets added by hand and stores them as one map in the strategy's
// state. A leaderboard lookup covers the wallets together first; then each wallet's trade count
// and positions are read in turn and put to the gates. The gates' verdict gives the entry its
// figures and reason, and a wallet without a verdict gets figures alone. The map is built aside
// and stored at the end, so a failure on one wallet leaves the previous map in place.
constexpr double MANUAL_STATS_TIMEOUT = 30.0;
constexpr std::int64_t MANUAL_POSITIONS_LIMIT = 100;

}  // namespace

Task<Json> CopyTradingStrategy::refresh_manual_wallet_stats() {
  // No client is passed, so the collection opens its own. A failed collection is logged in there
  // and does not reach this answer.
  auto refreshing = _refresh_manual_wallet_stats(service.get_runtime_config(), nullptr);
  co_await std::move(refreshing);
  co_return Json{{"ok", true}};
}

Task<void> CopyTradingStrategy::_refresh_manual_wallet_stats(Json config, HttpClient* client) {
  const std::vector<std::string> wallets = _manual_wallets(config);
  if (wallets.empty()) {
    _state->set_meta("tracked_wallets_manual_stats", Json::object());
    co_return;
  }
  std::exception_ptr error;
  try {
    // Declared ahead of the requests so that a client opened here outlives the reads that use the
    // raw pointer.
    std::unique_ptr<HttpClient> own;
    if (!client) {
      own = _open_client(MANUAL_STATS_TIMEOUT);
      client = own.get();
    }
    // 500 is the least number of rows asked for: a setting of 100 gives 500, one of 800 gives 800.
    const std::int64_t limit = std::max<std::int64_t>(copy_internal::config_int(config, "discovery_max_wallets", 50), 500);
    auto looking = _fetch_leaderboard_lookup(wallets, config, client, limit, "discovery");
    const platform::value::KeyedObject lookup(co_await std::move(looking));

    platform::value::KeyedObject entries;
    for (const auto& wallet : wallets) {
      auto counting = _get_wallet_trade_count(wallet, client);
      const std::int64_t trade_count = co_await std::move(counting);
      auto opening = _get_wallet_positions(wallet, MANUAL_POSITIONS_LIMIT, client, std::nullopt, "CURRENT", "DESC");
      const std::vector<Json> open = co_await std::move(opening);
      auto closing = _get_wallet_closed_positions(wallet, MANUAL_POSITIONS_LIMIT, client);
      const std::vector<Json> closed = co_await std::move(closing);
      auto redeeming = _get_wallet_redeemable_positions(wallet, MANUAL_POSITIONS_LIMIT, client);
      const std::vector<Json> redeemable = co_await std::move(redeeming);

      const Json* found = lookup.find(wallet);
      // A wallet the lookup did not find goes on with an empty record, from which profit and
      // volume come out as 0.
      const Json entry_found = found ? *found : Json::object();
      const double pnl = _member_number(entry_found, "leaderboard_pnl");
      const double volume = _member_number(entry_found, "leaderboard_volume");
      GateVerdict verdict =
          _check_wallet_gates(wallet, closed, redeemable, config, pnl, volume, trade_count, open, "discovery");
      Json record;
      std::string reason;
      if (verdict) {
        record = std::move(verdict->first);
        reason = std::move(verdict->second);
      } else {
        record = _wallet_figures(closed, redeemable, open, pnl, volume, trade_count, false);
        // Null sets a wallet without a verdict apart from one whose record carries a result.
        record["quality_gate_pass"] = nullptr;
        reason = "Manually tracked wallet stats collected.";
      }
      Json entry = Json::object();
      entry["proxy_wallet"] = wallet;
      entry["tracking_source"] = "manual";
      entry["tracking_note"] = "Manually added";
      entry["reason"] = std::move(reason);
      entry["leaderboard_found"] = found != nullptr;
      for (auto& [key, v] : record.items()) entry[key] = std::move(v);
      // The category key is added here just for a found wallet; a row without a category stores
      // null.
      if (found) {
        const Json* category = copy_internal::member(*found, "leaderboard_category");
        entry["leaderboard_category"] = category ? *category : Json();
      }
      entries.set(wallet, std::move(entry));
    }
    _state->set_meta("tracked_wallets_manual_stats", std::move(entries).take());
    co_return;
  } catch (...) {
    error = std::current_exception();
    if (platform::is_cancellation(error)) throw;
  }
  copy_internal::copy_log().warning("Failed to refresh manual wallet stats: {}", dependencies::_error_text(error));
}

}  // namespace quillmoor::app::strategies
