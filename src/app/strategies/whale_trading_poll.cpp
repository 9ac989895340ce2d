// WhaleTradingStrategy: the run loop, the poll with its gates, the
// large-trade feed and the recent trades, and the balance lookup.
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/config.hpp"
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

constexpr double TRADES_TIMEOUT = 15.0;
// New trades go in at the front, so the ones cut off past this count are those recorded longest
// ago.
constexpr std::size_t RECENT_TRADES_KEPT = 100;
// The shortest pause of a pass: a shorter interval, or none, pauses this long.
constexpr double MIN_PASS_PAUSE = 1.0;

// The decimal digits of x cut toward zero, exact for any finite double.
std::string whole_digits(double x) {
  // 1000.75 becomes 1000; -0.5 is cut to negative zero, whose sign is dropped below.
  const double cut = std::trunc(x);
  std::string text = value::format_fixed(cut, 0);
  if (text == "-0") text = "0";
  return text;
}

// The common shape of what the poll's gates log when they end a poll. The details key is left out
// altogether when there is nothing to add.
Json skip_decision(const char* gate, const char* reason, Json details = Json()) {
  Json entry = Json::object();
  entry["action"] = "skip";
  entry["source"] = wi::WHALE_SOURCE;
  entry["gate"] = gate;
  entry["reason"] = reason;
  if (!details.is_null()) entry["details"] = std::move(details);
  return entry;
}

}  // namespace

// Turns a feed row into the record kept in _recent_trades. Missing texts become empty and missing
// figures 0, but a size or price that is no finite number raises std::invalid_argument, on which
// _fetch_trade_answer leaves the row out of the list.
Json WhaleTradingStrategy::_recent_trade_entry(const Json& item) {
  if (!item.is_object()) throw platform::ValueError("Trade item is not an object: " + value::literal(item));
  auto text = [&item](const char* key) { return wi::text_of(wi::member(item, key)); };
  Json entry = Json::object();
  entry["proxyWallet"] = text("proxyWallet");
  entry["name"] = text("name");
  entry["slug"] = text("slug");
  entry["title"] = text("title");
  entry["outcome"] = text("outcome");
  entry["size"] = wi::number_of(wi::member(item, "size"), 0.0);
  entry["price"] = wi::number_of(wi::member(item, "price"), 0.0);
  const Json* timestamp = wi::member(item, "timestamp");
  wi::require_finite(timestamp);
  // The timestamp keeps the type the feed sent, text included.
  entry["timestamp"] = timestamp ? *timestamp : Json(0);
  entry["transactionHash"] = text("transactionHash");
  entry["copied"] = false;
  return entry;
}

// The tracker is rebuilt first, so that the pruning has entries to go over. Both steps are awaited
// outside the try: an error in either ends the run, while an error in the polling or exit steps of
// a pass is logged and the loop goes on.
Task<void> WhaleTradingStrategy::run() {
  running = true;
  co_await _hydrate_active_markets();
  co_await _prune_stale_whale_positions();
  while (running) {
    // Read anew in each pass, so a changed interval or mirror-exit switch takes effect without a
    // restart.
    const Json config = service.get_runtime_config();
    const double interval = wi::config_number(config, "whale_poll_interval_seconds", 10.0);
    try {
      co_await _poll_trades();
      if (wi::config_flag(config, "whale_mirror_exit_trades")) {
        co_await _check_mirror_exits();
        co_await _prune_stale_whale_positions();
      } else if (!_whale_positions.empty() || !_pending_side_flips.empty()) {
        clear_mirror_exit_tracking();
      }
    } catch (const std::exception& e) {
      // A cancellation has to leave the coroutine; logged like any other error, it would be
      // swallowed and the loop would run on.
      if (platform::is_cancellation(e)) throw;
      wi::whale_log().error("Whale strategy error: {}", platform::error_text(e));
    }
    // A pass that awaited nothing that suspends still lets the loop's other
    // tasks run.
    auto yielding = platform::real_sleep_seconds(0.0);
    co_await std::move(yielding);
    auto pausing = _sleep_interruptible(interval_at_least(interval, MIN_PASS_PAUSE));
    co_await std::move(pausing);
  }
}

// An empty result means the balance is unknown, which is not a balance of 0; _poll_trades then
// skips the poll. In live trading missing credentials and a failed request both end this way. In
// paper trading nothing is caught here, so an error goes up through the poll to the loop in run().
Task<std::optional<double>> WhaleTradingStrategy::_get_available_balance() {
  if (!service.is_dry_run()) {
    if (!settings.ziva_private_key || settings.ziva_private_key->empty() || !settings.ziva_funder ||
        settings.ziva_funder->empty()) {
      wi::whale_log().warning("Cannot fetch whale trading balance: missing ZIVA_PRIVATE_KEY or ZIVA_FUNDER.");
      co_return std::nullopt;
    }
    try {
      auto reading = service.get_available_trading_balance();
      co_return co_await std::move(reading);
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      wi::whale_log().warning("Failed to fetch whale balance: {}", platform::error_text(e));
      co_return std::nullopt;
    }
  }
  auto reading = service.get_available_trading_balance();
  co_return co_await std::move(reading);
}

// The gates go in order: the switch, the balance, the warm-up, the number of open positions. The
// warm-up therefore waits for a poll that gets past the balance check, and trades are processed in
// a later poll at the earliest. The caller must have set running, or the loop over the trades
// stops before the first one.
Task<void> WhaleTradingStrategy::_poll_trades() {
  const Json config = service.get_runtime_config();
  if (!wi::config_flag(config, "whale_enabled")) co_return;

  auto balancing = _get_available_balance();
  const std::optional<double> balance = co_await std::move(balancing);
  const double order_size = wi::config_number(config, "whale_order_usd_size", 25.0);
  if (!balance) {
    wi::whale_log().warning("Unable to verify whale trading balance. Skipping trade poll.");
    _log_decision(skip_decision("balance_verify_failed", "Unable to verify whale trading balance."));
    co_return;
  }
  // A balance equal to the order size is enough: 25.00 against the default of 25 goes on, 24.99
  // does not.
  if (*balance < order_size) {
    wi::whale_log().info("Insufficient balance for whale trading. Balance: ${}, required: ${}. Skipping trade poll.",
                         value::format_fixed(*balance, 2), value::format_fixed(order_size, 2));
    _log_decision(skip_decision("balance_insufficient", "Insufficient balance.",
                                Json{{"balance", *balance}, {"required", order_size}}));
    co_return;
  }

  if (_startup_warmup_pending) {
    // Not _fetch_trades, because the warm-up must tell a feed that could not be read from one that
    // is empty. The fetch records trades in _recent_trades, but none is processed in this poll.
    auto warming = _fetch_trade_answer(config);
    const std::optional<Json> listed = co_await std::move(warming);
    if (_warmup_marks_feed_seen) {
      // After a paper/live switch the feed is the other mode's history: its
      // trades may have been copied there. While it cannot be read, the
      // warm-up waits for an answer.
      if (!listed) co_return;
      // An empty list marks nothing and still completes the warm-up. The mark is the id from
      // _trade_id, because transactionHash can be empty and would not tell such trades apart.
      for (const Json& trade : *listed)
        if (trade.is_object()) _seen_tx_hashes.insert(_trade_id(trade));
      _warmup_marks_feed_seen = false;
    }
    // When no marking is asked for, one attempt is enough: the warm-up ends here even if the feed
    // could not be read.
    _startup_warmup_pending = false;
    co_return;
  }

  auto counting = service.get_open_bot_position_counts();
  const Json counts = co_await std::move(counting);
  const auto open_count = static_cast<std::int64_t>(wi::number_of(wi::member(counts, wi::WHALE_SOURCE), 0.0));
  _last_open_whale_positions = open_count;
  const std::int64_t maximum = wi::config_whole(config, "whale_max_concurrent_positions", 3);
  // Tested before the fetch, so a poll at the limit sends no feed request.
  if (position_limit_reached(open_count, maximum)) {
    wi::whale_log().info("Whale max open positions reached ({}/{}). Skipping trade poll.", open_count, maximum);
    _log_decision(skip_decision("max_positions", "Whale max open positions reached.",
                                Json{{"open_whale_positions", open_count}, {"max_whale_positions", maximum}}));
    co_return;
  }

  auto fetching = _fetch_trades(config);
  const Json trades = co_await std::move(fetching);
  for (const Json& trade : trades) {
    // running may be cleared while a trade is being awaited; the rest of the list is then left
    // alone.
    if (!running) break;
    try {
      auto processing = _process_trade(trade, config);
      co_await std::move(processing);
    } catch (const std::exception& e) {
      // A trade that fails does not keep the next ones from being tried; a cancellation ends the
      // whole poll.
      if (platform::is_cancellation(e)) throw;
      wi::whale_log().warning("Failed to process trade: {}", platform::error_text(e));
    }
  }
}

// Reads a failed fetch as an empty list, since the poll has nothing to process either way.
Task<Json> WhaleTradingStrategy::_fetch_trades(Json config) {
  auto fetching = _fetch_trade_answer(std::move(config));
  std::optional<Json> items = co_await std::move(fetching);
  co_return items ? std::move(*items) : Json::array();
}

// Returns the feed's list, or none when the request failed or the answer is of the wrong kind. On
// the way it adds new trades to _recent_trades and stores that list.
Task<std::optional<Json>> WhaleTradingStrategy::_fetch_trade_answer(Json config) {
  // Cleared before the request, so what the caches hold does not outlast the next fetch, even one
  // that fails.
  _market_cache.clear();
  _open_interest_cache.clear();
  // A configured 0 or a negative number still asks for one trade.
  const std::int64_t limit = std::max<std::int64_t>(1, wi::config_whole(config, "whale_scan_limit", 10));
  const double minimum = wi::config_number(config, "whale_min_notional_usd", 1000.0);

  try {
    auto fetching = wi::get_json(settings.ziva_data_host + "/trades",
                                 {{"limit", std::to_string(limit)},
                                  {"takerOnly", "true"},
                                  {"side", "BUY"},
                                  {"filterType", "CASH"},
                                  {"activeOnly", "true"},
                                  {"filterAmount", whole_digits(minimum)}},
                                 TRADES_TIMEOUT);
    Json items = co_await std::move(fetching);
    // A falsy answer such as null counts as a feed without trades, not as a failure; any other
    // answer that is no list raises into the catch below.
    if (!value::truthy(items)) items = Json::array();
    if (!items.is_array()) throw platform::ValueError("Expected a list of trades, got " + value::literal(items));

    // Hashes recorded by earlier fetches and, further down, by this one. An empty hash is kept
    // out, so two trades without one are not taken for the same trade.
    std::unordered_set<std::string> seen;
    for (const Json& trade : _recent_trades) {
      std::string hash = wi::text_of(wi::member(trade, "transactionHash"));
      if (!hash.empty()) seen.insert(std::move(hash));
    }
    for (const Json& item : items) {
      Json entry;
      try {
        entry = _recent_trade_entry(item);
      } catch (const std::invalid_argument&) {
        continue;  // not recorded; the entry gates meet it again
      }
      if (entry["size"].get<double>() < minimum) continue;
      // A copy, since the entry is moved into the list before its hash goes into the set.
      const std::string hash = entry["transactionHash"].get<std::string>();
      if (!hash.empty() && seen.contains(hash)) continue;
      // Each insertion goes to the front, so a feed of A, B leaves B, A ahead of the older trades.
      _recent_trades.insert(_recent_trades.begin(), std::move(entry));
      if (!hash.empty()) seen.insert(hash);
    }
    if (_recent_trades.size() > RECENT_TRADES_KEPT)
      _recent_trades.erase(_recent_trades.begin() + RECENT_TRADES_KEPT, _recent_trades.end());
    _state->set_meta("whale_recent_trades", _recent_trades);
    // The whole list goes back, with the trades skipped above: one already recorded during the
    // warm-up must still reach _process_trade in a later poll.
    co_return items;
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    wi::whale_log().warning("Failed to fetch trades: {}", platform::error_text(e));
  }
  co_return std::nullopt;
}

}  // namespace quillmoor::app::strategies
