// WhaleTradingStrategy: one large trade through the entry gates (with the
// open-interest lookup) into a buy alert, and the record of an accepted copy.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/config.hpp"
#include "app/models.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategies/whale_trading_internal.hpp"
#include "app/utils/utils.hpp"
#include "platform/clock.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
namespace wi = whale_internal;
using platform::Task;

namespace {

constexpr double OPEN_INTEREST_TIMEOUT = 10.0;
// The longest source id an alert may carry, in characters.
constexpr std::size_t SOURCE_ID_LIMIT = 256;

std::string fixed(double x, int places) { return value::format_fixed(x, places); }

// The first that is not empty of `a`, `b`, `c`.
std::string first_of(const std::string& a, const std::string& b, const std::string& c) {
  // When all three are empty the result is empty too. The callers here pass the market slug last,
  // which is known to be filled by then.
  return !a.empty() ? a : !b.empty() ? b : c;
}

}  // namespace

// Takes the answer in either form: an array holding {"value": 60000} and an object
// {"openInterest": 60000} both give 60000.
double WhaleTradingStrategy::_open_interest_from_answer(const Json& body) {
  if (body.is_array()) {
    // An empty list counts as no open interest, which fails any positive minimum.
    if (body.empty()) return 0.0;
    // Throws instead of reading 0, so the caller reports a failed check and not a low value.
    if (!body.front().is_object())
      throw platform::ValueError("Open interest element is not an object: " + value::literal(body.front()));
    return wi::number_of(wi::member(body.front(), "value"), 0.0);
  }
  if (body.is_object()) {
    // The presence of openInterest decides, not its content: if it is there but falsy the result
    // is 0.0, and value is not consulted.
    if (const Json* oi = wi::member(body, "openInterest")) return wi::number_of(oi, 0.0);
    return wi::number_of(wi::member(body, "value"), 0.0);
  }
  return 0.0;
}

// Gives the id under which a trade is remembered as seen and which its alert carries as source id.
// The transaction hash serves when there is one.
std::string WhaleTradingStrategy::_trade_id(const Json& trade) {
  std::string hash = wi::text_of(wi::member(trade, "transactionHash"));
  if (!hash.empty()) return hash;
  auto text = [&trade](const char* key) { return wi::text_of(wi::member(trade, key)); };
  // With slug rain, timestamp 1700000000, wallet 0xa and asset 7 this gives
  // whale:rain:1700000000:0xa:7. Missing parts stay empty between their colons.
  std::string id = "whale:" + text("slug") + ":" + text("timestamp") + ":" + text("proxyWallet") + ":" + text("asset");
  if (value::cp_length(id) <= SOURCE_ID_LIMIT) return id;
  // A SHA-256 in hex has 64 characters, so the id comes to 70 and fits the limit. The same trade
  // still gives the same id, which recognising it later depends on.
  return "whale:" + platform::crypto::hex_encode(platform::crypto::sha256(id));
}

// The gates run from cheap to costly: the trade's own values first, then the market, then the
// open-interest request. A trade stopped at a gate is not marked as seen here, so it can pass
// later if conditions change. Trade and config are held by value because the coroutine suspends
// several times.
Task<void> WhaleTradingStrategy::_process_trade(Json trade, Json config) {
  auto& log = wi::whale_log();
  const std::string tx_hash = wi::text_of(wi::member(trade, "transactionHash"));
  // Hash or not, a trade handled once is not handled again.
  const std::string trade_id = _trade_id(trade);
  if (_seen_tx_hashes.contains(trade_id)) co_return;
  const std::string market_slug = wi::text_of(wi::member(trade, "slug"));
  if (market_slug.empty()) co_return;
  const std::string wallet = wi::text_of(wi::member(trade, "proxyWallet"));
  const double now = platform::now();
  const std::string first40 = value::cp_slice(market_slug, 0, 40);

  const double cooldown = wi::config_number(config, "whale_cooldown_minutes", 5.0) * 60.0;
  const auto cooled = _market_cooldowns.find(market_slug);
  // A market never copied reads as 0.0, so the time since then is far longer than a cooldown. With
  // 5 minutes (300 s) and a copy 120 s ago, the skip reason names 180 s.
  const double last = cooled == _market_cooldowns.end() ? 0.0 : cooled->second;
  if (now - last < cooldown) {
    _log_skip("cooldown",
              "Market is still in whale cooldown for another " + fixed(std::max(0.0, cooldown - (now - last)), 0) +
                  "s.",
              trade, wallet);
    co_return;
  }

  const double notional = wi::number_of(wi::member(trade, "size"), 0.0);
  const double price = wi::number_of(wi::member(trade, "price"), 0.0);
  // Checked before anything is tracked or ordered, because the timestamp is needed after the order
  // to find the trade in the recent list.
  wi::require_finite(wi::member(trade, "timestamp"));
  // Leaves only a debug line and no skip entry, unlike the gates that follow.
  if (notional <= 0.0 || price <= 0.0) {
    log.debug("Whale: invalid notional={} price={} for {}", value::format_number(notional),
              value::format_number(price), first40);
    co_return;
  }
  const double min_notional = wi::config_number(config, "whale_min_notional_usd", 1000.0);
  // A trade of exactly the minimum passes.
  if (notional < min_notional) {
    _log_skip("min_notional",
              "Whale trade notional $" + wi::grouped(notional) + " is below minimum $" + wi::grouped(min_notional) + ".",
              trade, wallet, notional, price);
    co_return;
  }

  // Runs before the position and price gates, so the monitor also gets trades that those turn
  // down, but none below the minimum notional.
  auto tracking = _track_whale_monitor_candidate(trade, config);
  co_await std::move(tracking);

  const std::int64_t max_positions = wi::config_whole(config, "whale_max_concurrent_positions", 3);
  // With a limit of 3, a count of 3 already stops the trade. The gate stands before the side-flip
  // branch, so at the limit no flip is tried either.
  if (_last_open_whale_positions >= max_positions) {
    log.debug("Whale: max positions {} reached for {}", _last_open_whale_positions, first40);
    _log_skip("max_positions",
              "Skipped because whale max concurrent positions (" + std::to_string(max_positions) +
                  ") is already reached.",
              trade, wallet, notional, price);
    co_return;
  }
  const double max_price = wi::config_number(config, "whale_max_position_price", 0.9);
  // A price equal to the cap still passes.
  if (price > max_price) {
    log.debug("Whale: price ${} > max ${} for {}", fixed(price, 2), fixed(max_price, 2), first40);
    _log_skip("price_cap",
              "Whale price $" + fixed(price, 3) + " is above allowed max $" + fixed(max_price, 3) + ".", trade,
              wallet, notional, price);
    co_return;
  }

  std::string outcome_name = wi::text_of(wi::member(trade, "outcome"));
  if (outcome_name.empty()) outcome_name = "Yes";
  // The side is read the same way as in _log_skip, so a skip entry and an alert for one trade
  // agree on it.
  const std::string upper = value::to_upper(outcome_name);
  const OutcomeSide outcome = upper == "NO" || upper == "DOWN" ? OutcomeSide::no : OutcomeSide::yes;

  // The market is looked up once for each slug; a cached one is used as it is, with the state and
  // liquidity it had when fetched.
  if (!_market_cache.contains(market_slug)) {
    auto looking_up = service.market_gateway().get_market_by_slug(market_slug);
    const std::shared_ptr<MetaMarket> found = co_await std::move(looking_up);
    if (!found) throw platform::ValueError("Market with slug '" + market_slug + "' was not found on Razezozide.");
    _market_cache.insert_or_assign(market_slug, *found);
  }
  // This is a copy, not a reference, so changes to the cache while the coroutine is suspended
  // below cannot reach it.
  const MetaMarket market = _market_cache.at(market_slug);

  // The market must be positively active, while closed and resolved stop the trade only when they
  // are true.
  if (market.active != true || market.closed == true || market.resolved == true) {
    log.debug("Whale: market not active for {}", first40);
    _log_skip("market_inactive", "Market is not active.", trade, wallet, notional, price);
    co_return;
  }

  // A missing end date lets the trade through without the window check, whereas an unreadable one
  // ends it below with a debug line only.
  if (!market.end_date || market.end_date->empty()) {
    log.debug("Whale: resolution date missing for {} - skipping window check", first40);
  } else {
    const std::optional<double> end = wi::end_date_seconds(market.end_date);
    if (!end) {
      log.debug("Whale: invalid end date {} for {}", value::literal(Json(*market.end_date)), first40);
      co_return;
    }
    // A date in the past gives 0 hours instead of a negative number, which the default minimum of
    // 24 turns away. An end 129600 s ahead gives 36 hours.
    const double hours = std::max(0.0, (*end - platform::now()) / 3600.0);
    const double min_hours = wi::config_number(config, "whale_min_resolution_hours", 24.0);
    const double max_hours = wi::config_number(config, "whale_max_resolution_hours", 720.0);
    // The shared tail of the two debug lines; its opening bracket stands in their format texts.
    const std::string window = fixed(min_hours, 1) + "h-" + fixed(max_hours, 1) + "h] for " + first40;
    // Both ends belong to the window: exactly 24.0 or 720.0 hours pass with the defaults.
    if (hours < min_hours || hours > max_hours) {
      log.debug("Whale: resolution {}h outside [{}", fixed(hours, 1), window);
      _log_skip("resolution_window",
                "Resolution " + fixed(hours, 1) + "h is outside allowed window [" + fixed(min_hours, 1) + "h, " +
                    fixed(max_hours, 1) + "h].",
                trade, wallet, notional, price);
      co_return;
    }
    log.debug("Whale: resolution {}h within [{}", fixed(hours, 1), window);
  }

  // Unknown liquidity counts as 0, which passes the default minimum of 0 but fails any positive
  // one.
  const double liquidity = market.liquidity.value_or(0.0);
  // NaN has to be stopped here, as the comparison with the minimum would be false and let it pass.
  if (!std::isfinite(liquidity))
    throw platform::ValueError("Expected a finite market liquidity, got " + value::format_number(liquidity));
  const double min_liquidity = wi::config_number(config, "whale_min_liquidity_usd", 0.0);
  if (liquidity < min_liquidity) {
    log.debug("Whale: liquidity ${} < ${} for {}", fixed(liquidity, 0), fixed(min_liquidity, 0), first40);
    _log_skip("liquidity",
              "Market liquidity $" + wi::grouped(liquidity) + " is below minimum $" + wi::grouped(min_liquidity) + ".",
              trade, wallet, notional, price);
    co_return;
  }

  // The trade's own condition id comes first, then the market's. When both are empty the
  // open-interest gate is left out altogether.
  std::string condition = wi::text_of(wi::member(trade, "conditionId"));
  if (condition.empty()) condition = market.condition_id.value_or("");
  if (!condition.empty()) {
    // The try block only notes its outcome and the skip is logged after it. An exception from the
    // logging is therefore not mistaken for a failed lookup.
    std::optional<std::pair<double, double>> too_low;  // (open interest, minimum)
    bool failed = false;
    try {
      double open_interest = 0.0;
      if (const auto cached = _open_interest_cache.find(condition); cached != _open_interest_cache.end()) {
        open_interest = cached->second;
      } else {
        auto requesting = wi::get_json(settings.ziva_data_host + "/oi", {{"market", condition}}, OPEN_INTEREST_TIMEOUT);
        open_interest = _open_interest_from_answer(co_await std::move(requesting));
        // Stored only once the answer has been read, so a failed request is not remembered and the
        // next trade asks again.
        _open_interest_cache.insert_or_assign(condition, open_interest);
      }
      const double min_open_interest = wi::config_number(config, "whale_min_open_interest", 50000.0);
      if (open_interest < min_open_interest) too_low.emplace(open_interest, min_open_interest);
    } catch (const std::exception& e) {
      // A cancellation must go on to whoever stopped the task; swallowed here, it would end as an
      // ordinary skip.
      if (platform::is_cancellation(e)) throw;
      failed = true;
    }
    if (failed) {
      log.debug("Whale: OI API error for {}", first40);
      _log_skip("open_interest_error", "Open interest check failed.", trade, wallet, notional, price);
      co_return;
    }
    if (too_low) {
      log.debug("Whale: OI ${} < ${} for {}", wi::grouped(too_low->first), wi::grouped(too_low->second), first40);
      _log_skip("open_interest",
                "Market open interest $" + wi::grouped(too_low->first) + " is below minimum $" +
                    wi::grouped(too_low->second) + ".",
                trade, wallet, notional, price);
      co_return;
    }
  }

  // The market already holds a copied position. Unless side flips are allowed and the attempt
  // gives a truthy result, the trade ends here; otherwise it goes on as the replacing entry.
  if (_active_whale_markets.contains(market_slug)) {
    log.debug("Whale: market {} already occupied", first40);
    if (!wi::config_flag(config, "whale_allow_side_flip")) co_return;
    auto flipping = _attempt_side_flip(market_slug, market, wallet, outcome, outcome_name, notional, now, trade_id);
    const std::optional<Json> flip = co_await std::move(flipping);
    if (!flip || !value::truthy(*flip)) co_return;
  }

  const std::string title = wi::text_of(wi::member(trade, "title"));
  const std::string question = wi::text_of(wi::member(trade, "question"));
  QuillmoorAlert fields{.outcome = outcome};
  fields.source = wi::WHALE_SOURCE;
  fields.source_id = trade_id;
  fields.severity = AlertSeverity::critical;
  // The title is preferred for the alert, then the question, then the slug, so the text is never
  // empty.
  fields.question = first_of(title, question, market_slug);
  fields.market_slug = market_slug;
  fields.outcome_name = outcome_name;
  fields.trade_side = TradeSide::buy;
  fields.usd_size = wi::config_number(config, "whale_order_usd_size", 25.0);
  fields.metadata = Json{{"wallet", wallet}, {"notional", notional}, {"price", price}};
  const QuillmoorAlert alert = QuillmoorAlert::build(std::move(fields));

  std::optional<ExecutionResult> result;
  // Keeps the message beyond the catch block, since the exception itself is gone once the handler
  // ends. Other exception types go on to the caller.
  std::optional<std::string> value_error;
  try {
    auto processing = service.process_alert(alert);
    result = co_await std::move(processing);
  } catch (const std::invalid_argument& e) {
    value_error = platform::error_text(e);
  }

  // The market's pending side flip, taken out and the map stored.
  auto take_pending = [this, &market_slug]() -> std::optional<Json> {
    std::optional<Json> pending;
    if (const Json* found = _pending_side_flips.find(market_slug)) {
      // Copied before the erase, because the found pointer leads into the map.
      pending = *found;
      _pending_side_flips.erase(market_slug);
    }
    _persist_pending_side_flips();
    return pending;
  };
  auto flip_id_of = [](const Json& pending) { return wi::text_of(wi::member(pending, "flip_id")); };

  // An order rejected as invalid is marked as seen, so the same trade is not sent again. One that
  // was merely not accepted, handled next, stays unmarked and may be tried later.
  if (value_error) {
    log.debug("Whale: trade rejected for {}: {}", first40, *value_error);
    if (const auto pending = take_pending(); pending && value::truthy(*pending))
      service.abort_whale_side_flip(flip_id_of(*pending), *value_error);
    _seen_tx_hashes.insert(trade_id);
    co_return;
  }
  if (!result || !result->accepted) {
    if (const auto pending = take_pending(); pending && value::truthy(*pending)) {
      // Without a result there is no reason to quote, so the text starts empty and the general
      // sentence below fills in.
      std::string reason = result ? result->reason : std::string();
      if (reason.empty()) reason = "Whale side-flip entry was not accepted.";
      service.abort_whale_side_flip(flip_id_of(*pending), reason);
    }
    co_return;
  }

  _last_whale_signal = Json{{"market_slug", market_slug}, {"wallet", wallet}, {"notional", notional}, {"timestamp", now}};
  // The cooldown counts from the time taken at the start of this method, not from the order's
  // acceptance after the awaits.
  _market_cooldowns.insert_or_assign(market_slug, now);
  _active_whale_markets.insert(market_slug);
  _seen_tx_hashes.insert(trade_id);

  Json entry = Json::object();
  entry["title"] = first_of(title, question, market_slug);
  // The question is preferred here, the reverse of the title's order, and both fall back to the
  // slug.
  entry["question"] = first_of(question, title, market_slug);
  entry["market_slug"] = market_slug;
  entry["wallet"] = wallet;
  entry["notional"] = notional;
  entry["timestamp"] = now;
  entry["token_id"] = nullptr;
  entry["outcome"] = outcome.value();
  entry["outcome_name"] = outcome_name;
  entry["condition_id"] = market.condition_id ? Json(*market.condition_id) : Json();
  entry["source"] = wi::WHALE_SOURCE;
  entry["source_origin"] = wi::WHALE_SOURCE;
  entry["bot_opened"] = true;
  entry["bot_opened_source"] = wi::WHALE_SOURCE;

  // A pending flip means this copy replaces an older position. The flip id goes into the entry
  // before that is stored, which ties the new position to the flip's record.
  if (const auto pending = take_pending(); pending && value::truthy(*pending)) {
    const std::string flip_id = flip_id_of(*pending);
    entry["side_flip_id"] = flip_id;
    // The opening time is cut to whole seconds: 1700000000.9 becomes 1700000000.
    service.complete_whale_side_flip_open(flip_id, Json{{"opened_at", static_cast<std::int64_t>(std::trunc(now))},
                                                        {"new_wallet", wallet},
                                                        {"new_outcome", outcome.value()},
                                                        {"new_outcome_name", outcome_name}});
    Json details = Json::object();
    // A figure missing from the pending flip is written as null, so the details have the same keys
    // every time.
    for (const char* key : {"challenger_notional", "current_notional", "challenger_wallet", "current_wallet",
                            "challenger_capital_efficiency", "current_capital_efficiency"}) {
      const Json* v = wi::member(*pending, key);
      details[key] = v ? *v : Json();
    }
    Json decision = Json::object();
    decision["action"] = "replace";
    decision["source"] = wi::WHALE_SOURCE;
    decision["gate"] = "side_flip";
    decision["reason"] = "Side flip replacement completed.";
    decision["market_slug"] = market_slug;
    decision["outcome"] = outcome.value();
    decision["outcome_name"] = outcome_name;
    decision["wallet"] = wallet;
    decision["details"] = std::move(details);
    _log_decision(decision);
  }

  // The key comes from the slug alone, so a market has one entry and a replacement overwrites the
  // one before. The entry is moved from, so its fields must be complete by now.
  _whale_positions.set(wi::tracker_key(market_slug), std::move(entry));
  // A hash-less copy marks only its own listing: the entries without a hash
  // of the same wallet, slug and timestamp.
  const Json* trade_timestamp = wi::member(trade, "timestamp");
  for (Json& listed : _recent_trades) {
    if (wi::text_of(wi::member(listed, "transactionHash")) != tx_hash) continue;
    if (tx_hash.empty()) {
      const Json* listed_timestamp = wi::member(listed, "timestamp");
      // A missing timestamp counts as 0 on both sides, so two trades without one are held to be of
      // the same time.
      const bool same_time = (listed_timestamp ? *listed_timestamp : Json(0)) == (trade_timestamp ? *trade_timestamp : Json(0));
      if (wi::text_of(wi::member(listed, "proxyWallet")) != wallet ||
          wi::text_of(wi::member(listed, "slug")) != market_slug || !same_time)
        continue;
    }
    listed["copied"] = true;
  }
  // Both values are written after the entry is set and the copies are marked. The pending flips
  // were already stored by take_pending.
  _persist_whale_positions();
  _state->set_meta("whale_recent_trades", _recent_trades);

  log.info("Whale copied: {} from {} (${}, {} @ ${})", value::cp_slice(market_slug, 0, 50), safe_log_message(wallet),
           wi::grouped(notional), outcome_name, fixed(price, 2));
}

}  // namespace quillmoor::app::strategies
