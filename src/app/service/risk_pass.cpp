// AlertService: the risk monitor's pass over the held positions.
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// A position below this size or value is dust and not examined.
constexpr double PASS_DUST_THRESHOLD = 0.01;
// A record whose position is gone is pruned once it is this old (seconds).
constexpr double STALE_GRACE_PERIOD_SECONDS = 86400.0;

bool is_pass_bot_source(std::string_view source) { return source == "wallet-copy" || source == "whale-trading"; }

// The position's price for a record's profit: its cur_price, else its
// avg_price, else 0.0.
double reported_price(const Position& position) {
  if (position.cur_price != 0.0) return position.cur_price;
  return position.avg_price != 0.0 ? position.avg_price : 0.0;
}

std::string title_or_slug(const Position& position) { return position.title.empty() ? position.slug : position.title; }

// The record of a held position that has none and that the decision log
// cannot rebuild: adopted under the recovered source, else as "manual".
Json adoption_record(const Position& position, const std::string& source) {
  const bool bot = is_pass_bot_source(source);
  const std::string tag = source.empty() ? "manual" : source;
  const double now = platform::now();
  Json record = Json::object();
  record["title"] = title_or_slug(position);
  record["question"] = title_or_slug(position);
  record["market_slug"] = position.slug;
  record["outcome"] = position.outcome;
  record["outcome_name"] = position.outcome;
  record["source"] = tag;
  record["source_origin"] = tag;
  record["bot_opened"] = bot;
  record["bot_opened_source"] = bot ? Json(source) : Json();
  record["share_size"] = position.size != 0.0 ? position.size : 0.0;
  record["usd_size"] = position.initial_value != 0.0 ? position.initial_value : 0.0;
  record["price"] = position.avg_price != 0.0 ? position.avg_price : 0.0;
  record["entry_price"] = record["price"];
  record["extreme_price"] = reported_price(position);
  record["extreme_price_updated_at"] = now;
  record["trailing_stop_activated"] = false;
  record["condition_id"] = position.condition_id ? Json(*position.condition_id) : Json();
  record["token_id"] = position.token_id ? Json(*position.token_id) : Json();
  record["updated_at"] = now;
  return record;
}

// The sell alert that closes the whole position at the exit price.
QuillmoorAlert risk_close_alert(const Position& position, const std::string& key, const Json& refreshed,
                                const std::string& reason, double exit_price) {
  const double close_usd_size = value::round_half_even(position.size * exit_price, 6);
  const Json usd_size = close_usd_size > 0.0 ? Json(close_usd_size) : Json();
  const std::string recorded_name = si::member_text(refreshed, "outcome_name");

  Json metadata = Json::object();
  metadata["reason"] = reason;
  metadata["managed_position_key"] = key;
  metadata["risk_monitor"] = true;
  metadata["close_price"] = exit_price;
  metadata["close_price_source"] =
      position.current_price_source ? Json(*position.current_price_source) : Json();
  metadata["usd_size"] = usd_size;
  metadata["estimated_pnl"] = position.cash_pnl != 0.0 ? position.cash_pnl : 0.0;

  return QuillmoorAlert::build(
      {.source = "risk-monitor",
       .source_id = "risk-close:" + key + ":" + reason,
       .severity = AlertSeverity::critical,
       .question = title_or_slug(position),
       .market_slug = position.slug,
       .outcome = OutcomeSide(position.outcome),
       .outcome_name = recorded_name.empty() ? position.outcome : recorded_name,
       .trade_side = TradeSide::sell,
       .usd_size = close_usd_size > 0.0 ? std::optional<double>(close_usd_size) : std::nullopt,
       .share_size = position.size,
       .metadata = std::move(metadata)});
}

// Marks the record as opened by the whale strategy and stores it. The store
// keeps a stored record's bot source over any write, so a record stored
// under another bot source goes out first, in the same loop step (the
// record carries its own times; it then stands last in the section).
void store_whale_provenance(StateStore& state, const std::string& key, Json& record, double price) {
  for (const char* field : {"source", "source_origin", "bot_opened_source"}) record[field] = "whale-trading";
  record["bot_opened"] = true;
  const std::optional<Json> stored = state.get_copied_position(key);
  const std::string stored_source = stored ? StateStore::_canonical_bot_position_source(*stored) : "";
  if (!stored_source.empty() && stored_source != "whale-trading") state.remove_copied_position(key);
  state.set_copied_position_with_pnl(key, record, price);
}

// Steps for one held position that passed the dust filter: its record
// (found, rebuilt or adopted), provenance, entry price, exit price, profit
// and exit decision. Answers the close to send, if any. Once the trading
// mode has switched since the pass began (`generation`), the position read
// before the switch changes no record of the mode entered.
platform::Task<std::optional<QuillmoorAlert>> refresh_held_position(AlertService& service, Position& position,
                                                                    const std::string& key,
                                                                    std::uint64_t generation) {
  StateStore& state = *service.state;
  const double price = reported_price(position);

  std::optional<Json> record = state.get_copied_position(key);
  if (!record) record = service._recover_managed_position_from_decision_log(position, key);
  if (!record) {
    const std::string source = service._recover_bot_opened_source(position, key);
    state.set_copied_position_with_pnl(key, adoption_record(position, source), price);
    record = state.get_copied_position(key);
    if (!record) co_return std::nullopt;
  }

  const std::string source_before = si::text_or_empty(
      si::first_present({si::member_or_null(*record, "source"), si::member_or_null(*record, "source_origin")}),
      false);
  if (service._prefer_whale_source(position, source_before) == "whale-trading" &&
      si::normalized_source(si::member_or_null(*record, "source")) != "whale-trading") {
    store_whale_provenance(state, key, *record, price);
    if (std::optional<Json> again = state.get_copied_position(key)) record = std::move(again);
  }

  // The exchange's average price is the entry from now on.
  const double api_entry_price = position.avg_price;
  // Stored only when it changes the record.
  if (api_entry_price > 0.0) {
    const bool same_entry = record->contains("entry_price") && (*record)["entry_price"] == Json(api_entry_price);
    const bool priced = value::truthy(si::member_or_null(*record, "price"));
    if (!same_entry || !priced) {
      Json updated = *record;
      updated["entry_price"] = api_entry_price;
      if (!priced) updated["price"] = api_entry_price;
      state.set_copied_position(key, updated);
      record = std::move(updated);
    }
  }

  auto pricing = service._current_exit_price(position);
  const std::optional<double> current_price = co_await std::move(pricing);
  if (!current_price || service.mode_switched_since(generation)) co_return std::nullopt;

  // Another pass may have changed or closed the record meanwhile: go on
  // with the stored one, and never bring a removed one back.
  record = state.get_copied_position(key);
  if (!record) co_return std::nullopt;

  position.cur_price = *current_price;
  state.set_copied_position_with_pnl(key, *record, *current_price);
  Json refreshed = state.get_copied_position(key).value_or(*record);

  const std::optional<std::string> reason = service._risk_close_reason(refreshed, position, *current_price);
  if (!reason || reason->empty()) co_return std::nullopt;
  co_return risk_close_alert(position, key, refreshed, *reason, *current_price);
}

// "None" for null, else the value's text form.
std::string shown(const Json& record, const char* key) { return value::to_text(si::member_or_null(record, key)); }

}  // namespace

platform::Task<void> AlertService::refresh_managed_positions_pnl(std::vector<Position>* positions,
                                                                 PositionsCompleteness completeness) {
  // The pass decides in the mode it begins in: a caller that hands it the
  // positions read them in this mode (it checks right before the call).
  const std::uint64_t generation = _mode_generation;
  const auto ended_by_switch = [&] {
    if (!mode_switched_since(generation)) return false;
    si::log().info("{}", pass_ended_after_mode_switch("Risk monitor pass"));
    return true;
  };
  // Orders whose answer was lost may show as positions; those found become
  // records before the walk below, so that their stops apply at once.
  // The book is asked about watched orders whatever the wallet data says;
  // the pass never waits for its word.
  _ask_book_about_watched_orders();
  if (positions && completeness == PositionsCompleteness::complete) _check_watched_orders(*positions);
  bool none_managed = true;
  state->view_managed_positions([&](const Json& section) { none_managed = section.empty(); });
  if (none_managed) co_return;
  // From here on, a close of a position that ends elsewhere makes this
  // pass's view of that position old.
  si::ClosesInFlight& closes = si::closes_in_flight(_closes_in_flight);
  const si::ClosesInFlight::Pass this_pass = closes.begin_pass();

  std::vector<Position> fetched;
  if (!positions) {
    try {
      auto fetching = get_open_positions(is_dry_run());
      fetched = co_await std::move(fetching);
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      si::log().debug("Skipping managed PnL refresh: {}", platform::error_text(e));
      co_return;
    }
    if (ended_by_switch()) co_return;
    positions = &fetched;
    completeness = PositionsCompleteness::complete;
    _check_watched_orders(fetched);
  }

  std::set<std::string> active_keys;
  // Each close with its claim on the position, held until the close ends.
  std::vector<std::pair<QuillmoorAlert, si::ClosesInFlight::Claim>> risk_close_alerts;
  {
    // The walk reads the recovery's sources once, not once per record.
    const RecoveryPass recovery_pass(*this);
    for (Position& position : *positions) {
      if (mode_switched_since(generation)) break;
      if (position.size < PASS_DUST_THRESHOLD || position.current_value < PASS_DUST_THRESHOLD) continue;
      const std::string key = _resolve_position_key(position.slug, position.outcome);
      active_keys.insert(key);
      // One position that cannot be refreshed (a stored figure that is no
      // number, say) does not keep the others' exits back.
      try {
        auto refreshing = refresh_held_position(*this, position, key, generation);
        std::optional<QuillmoorAlert> close = co_await std::move(refreshing);
        if (close) {
          si::ClosesInFlight::Claim claim =
              closes.claim(_position_key(close->market_slug.value_or(""), close->outcome.value()), &this_pass);
          if (claim)
            risk_close_alerts.emplace_back(std::move(*close), std::move(claim));
          else
            si::log().info("Risk close for {} ({}) skipped: another close of it is in flight or has just ended",
                           close->market_slug.value_or(""), close->outcome.value());
        }
      } catch (const std::exception& e) {
        if (platform::is_cancellation(e)) throw;
        si::log().warning("Risk monitor could not refresh managed position {}: {}", key, platform::error_text(e));
      }
    }
  }

  // Neither the sweep nor the closes follow a switch: they were read or
  // decided in the mode left.
  if (ended_by_switch()) co_return;

  if (completeness == PositionsCompleteness::complete) {
    const double now = platform::now();
    std::vector<std::string> keys_to_remove;
    state->view_managed_positions([&](const Json& section) {
      for (const auto& [key, record] : section.items()) {
        if (!record.is_object() || active_keys.count(key)) continue;
        if (_get_position_age_seconds(record, now) >= STALE_GRACE_PERIOD_SECONDS) keys_to_remove.push_back(key);
      }
    });
    for (const std::string& key : keys_to_remove) {
      si::log().info("Reconciliation: Pruning stale managed position {} (closed or missing for >24h)", key);
      if (const std::optional<Json> record = state->get_copied_position(key))
        si::log().info("Stale prune: {} ({}) source={} share_size={}", shown(*record, "market_slug"),
                       shown(*record, "outcome"), shown(*record, "source"), shown(*record, "share_size"));
      state->remove_copied_position(key);
    }
  } else {
    si::log().debug("Skipping stale managed position sweep: the positions list is incomplete");
  }

  for (auto& [alert, claim] : risk_close_alerts) {
    const std::string slug = alert.market_slug.value_or("");
    const std::string& outcome = alert.outcome.value();
    if (mode_switched_since(generation)) {
      claim.release();
      si::log().warning("{}", sell_dropped_after_mode_switch(slug, outcome));
      continue;
    }
    try {
      auto processing = process_alert(alert);
      const ExecutionResult result = co_await std::move(processing);
      claim.release();
      // Once the mode has switched, the record of this close is not among
      // the records in force: they are left as they are.
      if (mode_switched_since(generation)) continue;
      if (alert.source != "risk-monitor" || alert.trade_side != TradeSide::sell) continue;
      const std::string episode = slug + " (" + outcome + ")";
      if (result.accepted) _risk_close_refusals.erase(episode);
      const Json& matched = si::member_or_null(result.details, "user_ws_matched");
      if (result.accepted && matched.is_boolean() && matched.get<bool>()) {
        const std::string key = si::member_text(alert.metadata, "managed_position_key");
        if (!key.empty()) {
          state->remove_copied_position(key);
          si::log().info("Risk close confirmed and removed: {} ({})", slug, outcome);
        }
      } else if (result.accepted && value::truthy(si::member_or_null(result.details, "paper_trade"))) {
        // A paper fill needs no feed's word: the fill removed the record
        // when it emptied the position.
        si::log().info("Risk close filled on paper: {} ({})", slug, outcome);
      } else if (result.accepted) {
        si::log().warning("Risk close order for {} ({}) not confirmed by websocket, keeping position for retry", slug,
                          outcome);
      } else {
        // Once per episode: the same refusal at every later pass (a pending
        // sell holds the close back) is no news.
        auto [known, first] = _risk_close_refusals.try_emplace(episode, result.reason);
        if (first || known->second != result.reason) {
          known->second = result.reason;
          si::log().warning("Risk close order rejected for {} ({}): {}, keeping position", slug, outcome,
                            result.reason);
        } else {
          si::log().debug("Risk close order rejected for {} ({}) again: {}", slug, outcome, result.reason);
        }
      }
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      claim.release();
      si::log().warning("Risk monitor failed to close {} ({}): {}", slug, outcome, platform::error_text(e));
    }
  }
}

}  // namespace quillmoor::app
