// AlertService: paper account and paper fills.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/config.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/utils/utils.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// Closed paper trades kept, newest first.
constexpr std::size_t PAPER_CLOSED_LIMIT = 100;

double round6(double x) { return value::round_half_even(x, 6); }

// The paper account's starting balance: "paper_trading_initial_balance" of
// the stored runtime configuration when it holds the key, else the setting;
// 1000.0 when that is absent, null or zero. Raises as number_or.
double paper_initial_balance(const StateStore& state, const Settings& settings) {
  double initial = 0.0;
  state.view_meta("runtime_config", [&](const Json& overlay) {
    const Json& stored = si::member_or_null(overlay, "paper_trading_initial_balance");
    const bool overlaid = overlay.is_object() && overlay.contains("paper_trading_initial_balance");
    initial = si::number_or(overlaid ? stored : Json(settings.paper_trading_initial_balance), 1000.0);
  });
  return initial;
}

// The stored balance of an untouched account: a number or number text; null
// and empty text are refused like any other text that is no number.
double stored_number(const Json& v) {
  if (v.is_string()) return value::to_float(v.get_ref<const std::string&>());
  if (v.is_null()) throw std::invalid_argument("a stored paper balance must be a number, not None");
  return razezozide::_coerce_float(v).value();
}

// A member when it is not empty (present, not null, not ""), else `fallback`.
Json member_or(const Json& object, const char* key, Json fallback) {
  const Json& v = si::member_or_null(object, key);
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return fallback;
  return v;
}

// The shares held under a position entry: 0.0 for anything but an object.
double held_shares(const Json& position) {
  return position.is_object() ? si::number_or(si::member_or_null(position, "size"), 0.0) : 0.0;
}

// The outcome a paper position is known by (app::_position_outcome of its
// outcome and outcome name), trimmed and upper-cased.
std::string known_outcome(const Json& position) {
  return value::to_upper(value::strip(
      _position_outcome(si::member_text(position, "outcome"), si::member_text(position, "outcome_name"))));
}

// The key under which `positions` holds the position of a token: `own` (the
// market slug and the outcome the token is known by) when it is held there;
// else a position of the slug stored under another key, the first with the
// same token id, else the first known by the same outcome (a named outcome's
// position that was stored under its market's YES side); else `own`, where
// a buy opens it.
std::string held_position_key(const Json& positions, const std::string& own, std::string_view slug,
                              std::string_view outcome, std::string_view token_id) {
  if (!positions.is_object() || positions.contains(own)) return own;
  const std::string wanted = value::to_upper(value::strip(outcome));
  const std::string_view token = value::strip(token_id);
  const auto first = [&](auto matches) -> std::optional<std::string> {
    for (const auto& [key, position] : positions.items())
      if (position.is_object() && si::member_text(position, "slug") == slug && matches(position)) return key;
    return std::nullopt;
  };
  if (!token.empty())
    if (auto key = first([&](const Json& p) { return si::member_text(p, "token_id", true) == token; })) return *key;
  if (auto key = first([&](const Json& p) { return known_outcome(p) == wanted; })) return *key;
  return own;
}

// A price of one share: above 0 and at most 1.
bool share_price(const std::optional<double>& price) { return price && *price > 0.0 && *price <= 1.0; }

// A close sent by an exit road: the risk monitor's, or one that
// close_position built (the dashboard's close, the dust cleaner's).
bool exit_close(const QuillmoorAlert& alert) {
  return alert.trade_side != TradeSide::buy && (value::truthy(si::member_or_null(alert.metadata, "risk_monitor")) ||
                                                value::truthy(si::member_or_null(alert.metadata, "manual_close")));
}

// "paper-" and the fill time in whole milliseconds.
std::string paper_order_id(double fill_time) {
  return "paper-" + std::to_string(static_cast<std::int64_t>(std::trunc(fill_time * 1000.0)));
}

std::string balance_refusal(double required, double available) {
  return "Paper balance is not enough: required=" + value::format_fixed(required, 4) +
         ", available=" + value::format_fixed(available, 4) + ".";
}

// The balance of a stored account (an object) from its starting balance:
// the initial balance less open costs plus realised profit when it holds
// positions or closed trades, else its stored balance or initial balance.
double derived_balance(const Json& stored, double initial) {
  const Json& positions = si::member_or_null(stored, "positions");
  const Json& closed = si::member_or_null(stored, "closed");
  const bool has_positions = positions.is_object() && !positions.empty();
  const bool has_closed = closed.is_array() && !closed.empty();
  const Json& archived = si::member_or_null(stored, "realized_pnl_archived");
  const double archived_pnl = stored.contains("realized_pnl_archived") ? si::number_or(archived, 0.0) : 0.0;
  if (has_positions || has_closed) {
    double cost = 0.0;
    if (has_positions)
      for (const auto& [key, position] : positions.items())
        if (position.is_object()) cost += si::number_or(si::member_or_null(position, "initial_value"), 0.0);
    double realized = 0.0;
    if (has_closed)
      for (const auto& trade : closed)
        if (trade.is_object()) realized += si::number_or(si::member_or_null(trade, "realized_pnl"), 0.0);
    return initial - cost + realized + archived_pnl;
  }
  if (stored.contains("balance")) return stored_number(si::member_or_null(stored, "balance"));
  if (stored.contains("initial_balance")) return stored_number(si::member_or_null(stored, "initial_balance"));
  return initial;
}

// Sets the balance of an account that has traded to the one its next read
// derives, rounded, and answers it: what a fill answers is what the account
// reads.
double settle_traded_balance(Json& account, double initial) {
  const double balance = round6(derived_balance(account, initial));
  account["balance"] = balance;
  return balance;
}

// Whether the stored account has the form the fills store: balance, initial
// balance, positions, closed trades and (once some were archived) their
// realised profit, in that order, each of its kind.
bool fill_form(const StateStore& state) {
  bool usual = false;
  state.view_meta("paper_trading", [&](const Json& stored) {
    if (!stored.is_object() || stored.size() < 4 || stored.size() > 5) return;
    static constexpr const char* ORDER[] = {"balance", "initial_balance", "positions", "closed",
                                            "realized_pnl_archived"};
    std::size_t at = 0;
    for (auto it = stored.begin(); it != stored.end(); ++it, ++at)
      if (it.key() != ORDER[at] || !(at == 2 ? it->is_object() : at == 3 ? it->is_array() : it->is_number())) return;
    usual = true;
  });
  return usual;
}

}  // namespace

namespace {

// A stored account that cannot be read is the store's fault, not the
// caller's: it must not read as a refused request. Runs `read` and turns its
// failures, and a balance that is not finite, into StoredValueError.
template <class Read, class Balance>
auto read_stored_account(Read read, Balance balance_of) {
  auto result = [&] {
    try {
      return read();
    } catch (const StoredValueError&) {
      throw;
    } catch (const std::exception& e) {
      throw StoredValueError(std::string("The stored paper account cannot be read: ") + platform::error_text(e));
    }
  }();
  if (!std::isfinite(balance_of(result)))
    throw StoredValueError("The stored paper account cannot be read: its balance is not a finite number");
  return result;
}

}  // namespace

double AlertService::_get_paper_balance() const {
  return read_stored_account(
      [this] {
        const double initial = paper_initial_balance(*state, settings);
        double balance = initial;
        state->view_meta("paper_trading", [&](const Json& stored) {
          if (stored.is_object()) balance = derived_balance(stored, initial);
        });
        return round6(balance);
      },
      [](double balance) { return balance; });
}

Json AlertService::_get_paper_account() const {
  return read_stored_account([this] { return _read_paper_account(); },
                             [](Json& account) { return account["balance"].get<double>(); });
}

Json AlertService::_read_paper_account() const {
  Json stored = state->get_meta("paper_trading");
  if (!stored.is_object()) stored = Json::object();
  const double initial = paper_initial_balance(*state, settings);
  const double balance = derived_balance(stored, initial);

  // `stored` is a copy already: its positions and closed trades are moved
  // out of it, not copied a second time.
  Json positions = Json::object();
  Json closed = Json::array();
  if (auto it = stored.find("positions"); it != stored.end() && it->is_object()) positions = std::move(*it);
  if (auto it = stored.find("closed"); it != stored.end() && it->is_array()) closed = std::move(*it);
  const bool archived = stored.contains("realized_pnl_archived");
  const double archived_pnl = archived ? si::number_or(stored["realized_pnl_archived"], 0.0) : 0.0;

  Json account = Json::object();
  account["balance"] = round6(balance);
  account["initial_balance"] = round6(initial);
  account["positions"] = std::move(positions);
  account["closed"] = std::move(closed);
  if (archived) account["realized_pnl_archived"] = round6(archived_pnl);
  return account;
}

void AlertService::_set_paper_account(Json account) {
  account["balance"] = round6(si::number_or(si::member_or_null(account, "balance"), 0.0));
  state->set_meta("paper_trading", std::move(account));
}

platform::Task<std::optional<double>> AlertService::_paper_execution_price(QuillmoorAlert alert, Json details) {
  // An exit fills where live would sell: at the price that triggered it,
  // else at the book's bid read now; never at a listed price.
  if (exit_close(alert)) {
    if (value::truthy(si::member_or_null(alert.metadata, "risk_monitor"))) {
      const std::optional<double> trigger = si::number_or_none(si::member_or_null(alert.metadata, "close_price"));
      if (share_price(trigger)) co_return trigger;
    }
    const std::string token_id = si::member_text(details, "token_id", true);
    if (token_id.empty()) co_return std::nullopt;
    auto bidding = executor->get_price(token_id, Side::SELL);
    const std::optional<double> bid = co_await std::move(bidding);
    co_return share_price(bid) ? bid : std::nullopt;
  }

  const Json& slug = si::member_or_null(details, "market_slug");
  const Json candidates[] = {alert.max_price ? Json(*alert.max_price) : Json(),
                             si::member_or_null(alert.metadata, "trade_price"),
                             si::member_or_null(alert.metadata, "price")};
  for (const Json& candidate : candidates) {
    const std::optional<double> price = si::number_or_none(candidate);
    if (!share_price(price)) continue;
    // No fill below what the market trades at (max_price was held to it).
    std::optional<double> tick;
    if (!slug.is_string()) {
      if (*price < _tick_size_of(nullptr)) tick = _tick_size_of(nullptr);
    } else {
      auto ticking = _tick_above(slug.get<std::string>(), *price);
      tick = co_await std::move(ticking);
    }
    co_return tick ? tick : price;
  }

  if (!slug.is_string()) co_return std::nullopt;
  try {
    auto looking = executor->get_market_by_slug(slug.get<std::string>());
    std::shared_ptr<MetaMarket> market = co_await std::move(looking);
    if (!market) co_return std::nullopt;
    std::optional<double> listed = _market_price_for_outcome(*market, alert.outcome, alert.outcome_name);
    if (const double tick = _tick_size_of(market.get()); listed && *listed > 0.0 && *listed < tick) listed = tick;
    co_return listed;
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
  }
  co_return std::nullopt;
}

platform::Task<Json> AlertService::_execute_paper_trade(QuillmoorAlert alert, Json details) {
  if (alert.source == "dust-cleanup") throw PaperNotFilled("Nothing to clean in paper mode.");
  // A switch of the trading mode during the waits below replaces this
  // account: the fill is then refused before it is written.
  const std::uint64_t generation = _mode_generation;

  const std::string market_slug = si::member_text(details, "market_slug");
  // One position per token: a named outcome is known by its name, so two
  // named outcomes of one market, both sent as YES, are two positions.
  const std::string outcome =
      _position_outcome(si::member_text(details, "outcome"), si::member_text(details, "outcome_name"));
  const std::string own_key = _position_key(market_slug, outcome);
  const std::string token_id = si::member_text(details, "token_id", true);
  const auto key_in = [&](const Json& positions) {
    return held_position_key(positions, own_key, market_slug, outcome, token_id);
  };
  const bool buy = alert.trade_side == TradeSide::buy;
  const std::string nothing_held = "No open paper position for " + own_key + ".";
  if (!buy) {
    const Json account = _get_paper_account();
    const Json& positions = account["positions"];
    if (!(held_shares(si::member_or_null(positions, key_in(positions))) > 0.0)) throw PaperNotFilled(nothing_held);
  }

  // The waits come first; the change is applied to an account read after
  // them and stored in the same step, so a change that another writer made
  // meanwhile stands.
  auto pricing = _paper_execution_price(alert, details);
  const std::optional<double> found_price = co_await std::move(pricing);
  if (!found_price || !(*found_price > 0.0) || !std::isfinite(*found_price))
    throw PaperNotFilled("No price available for paper fill.");
  const double price = *found_price;
  if (auto refusal = _mode_switch_refusal(generation, true)) throw TradingModeChanged(*refusal);

  if (buy) {
    const double usd_size = si::number_or(si::member_or_null(details, "usd_size"), settings.default_usd_size);
    if (const double balance = _get_paper_balance(); balance < usd_size)
      throw platform::ValueError(balance_refusal(usd_size, balance));
    auto looking = get_market_icon_url(market_slug);
    const std::optional<std::string> icon = co_await std::move(looking);
    if (auto refusal = _mode_switch_refusal(generation, true)) throw TradingModeChanged(*refusal);

    const double fill_time = platform::now();
    // A buy spends dollars: its shares are what they buy at the fill price,
    // as on the live road (a share size the alert carries is no cost).
    const double shares = round6(usd_size / price);
    const double initial = paper_initial_balance(*state, settings);
    // The position after the buy, from the one held before (if any).
    const auto bought = [&](const Json& previous) {
      double total_shares = shares;
      double total_cost = usd_size;
      double average = price;
      if (previous.is_object()) {
        total_shares += si::number_or(si::member_or_null(previous, "size"), 0.0);
        total_cost += si::number_or(si::member_or_null(previous, "initial_value"), 0.0);
        average = total_shares > 0.0 ? total_cost / total_shares : price;
      }
      Json position = Json::object();
      const std::string funder = settings.ziva_funder.value_or("");
      position["proxy_wallet"] = funder.empty() ? "paper" : funder;
      position["size"] = round6(total_shares);
      position["avg_price"] = round6(average);
      position["initial_value"] = round6(total_cost);
      si::set_paper_price_figures(position, total_shares, average, price);
      position["title"] = member_or(details, "question", market_slug);
      position["slug"] = si::member_or_null(details, "market_slug");
      const Json& previous_icon = si::member_or_null(previous, "icon");
      position["icon"] = icon && !icon->empty() ? Json(*icon) : value::truthy(previous_icon) ? previous_icon : Json();
      position["event_id"] = "";
      position["event_slug"] = member_or(details, "event_slug", market_slug);
      position["outcome"] = si::member_or_null(details, "outcome");
      position["outcome_name"] = member_or(details, "outcome_name", si::member_or_null(details, "outcome"));
      position["token_id"] = si::member_or_null(details, "token_id");
      position["condition_id"] = si::member_or_null(details, "condition_id");
      position["redeemable"] = false;
      position["mergeable"] = false;
      position["end_date"] = si::member_or_null(details, "end_date");
      position["source"] = alert.source;
      position["source_origin"] = alert.source;
      position["opened_at"] = fill_time;
      return position;
    };

    // An account stored by the fills is changed where it lies: the position
    // and the figures the fill sets, nothing copied. Any other stored form
    // is read whole, rebuilt and stored.
    const double balance = _get_paper_balance();
    if (balance < usd_size) throw platform::ValueError(balance_refusal(usd_size, balance));
    std::optional<double> balance_after;
    if (fill_form(*state)) {
      state->update_meta("paper_trading", [&](Json& stored) {
        Json& positions = stored["positions"];
        const std::string key = key_in(positions);
        const auto held = positions.find(key);
        const bool had = held != positions.end();
        Json position = bought(had ? *held : Json());
        if (value::find_non_finite(position)) return;  // refused below, as a store would
        // The position held before is kept aside until the balance is known.
        Json previous;
        if (had) {
          previous = std::move(*held);
          *held = std::move(position);
        } else {
          positions[key] = std::move(position);
        }
        const double settled = settle_traded_balance(stored, initial);
        if (!std::isfinite(settled)) {
          // Put back what the fill changed; the whole road below refuses it.
          if (had)
            positions[key] = std::move(previous);
          else
            positions.erase(key);
          settle_traded_balance(stored, initial);
          return;
        }
        stored["initial_balance"] = round6(initial);
        if (auto archived = stored.find("realized_pnl_archived"); archived != stored.end())
          *archived = round6(si::number_or(*archived, 0.0));
        balance_after = settled;
      });
    }
    if (!balance_after) {
      Json account = _get_paper_account();
      const double read_balance = account["balance"].get<double>();
      if (read_balance < usd_size) throw platform::ValueError(balance_refusal(usd_size, read_balance));
      Json& positions = account["positions"];
      const std::string key = key_in(positions);
      positions[key] = bought(si::member_or_null(positions, key));
      balance_after = settle_traded_balance(account, initial);
      _set_paper_account(std::move(account));
    }

    Json fill = Json::object();
    fill["paper_order_id"] = paper_order_id(fill_time);
    fill["paper_balance_usdc"] = *balance_after;
    fill["share_size"] = shares;
    fill["paper_trade"] = true;
    co_return fill;
  }

  Json account = _get_paper_account();
  Json& positions = account["positions"];
  const std::string key = key_in(positions);
  const Json position = si::member_or_null(positions, key);
  const double open_shares = held_shares(position);
  if (!(open_shares > 0.0)) throw PaperNotFilled(nothing_held);
  const double fill_time = platform::now();

  const double requested = alert.share_size && *alert.share_size != 0.0 ? *alert.share_size : open_shares;
  const double shares = std::min(requested, open_shares);
  const double proceeds = round6(shares * price);
  const double average = si::number_or(si::member_or_null(position, "avg_price"), price);
  const double realized = round6((price - average) * shares);

  const double remaining = round6(open_shares - shares);
  const bool emptied = remaining <= 0.0;
  if (emptied) {
    positions.erase(key);
  } else {
    Json& kept = positions[key];
    kept["size"] = remaining;
    kept["initial_value"] = round6(remaining * average);
    si::set_paper_price_figures(kept, remaining, average, price);
  }

  Json trade = Json::object();
  trade["timestamp"] = static_cast<std::int64_t>(std::trunc(fill_time));
  trade["market_slug"] = si::member_or_null(details, "market_slug");
  // The label the position is known by: a named outcome's name, whichever road sold it.
  trade["outcome"] = outcome;
  trade["share_size"] = shares;
  trade["exit_price"] = round6(price);
  trade["realized_pnl"] = realized;
  trade["title"] = member_or(position, "title", member_or(details, "question", market_slug));
  trade["icon"] = si::member_or_null(position, "icon");
  trade["source"] = alert.source;
  trade["source_origin"] = member_or(position, "source_origin", alert.source);

  // Trades that fall off the history keep their realised profit in the
  // archive, so the derived balance does not move without a trade.
  Json& closed = account["closed"];
  closed.insert(closed.begin(), std::move(trade));
  if (closed.size() > PAPER_CLOSED_LIMIT) {
    double archived = si::number_or(si::member_or_null(account, "realized_pnl_archived"), 0.0);
    for (std::size_t i = PAPER_CLOSED_LIMIT; i < closed.size(); ++i)
      if (closed[i].is_object()) archived += si::number_or(si::member_or_null(closed[i], "realized_pnl"), 0.0);
    closed.erase(closed.begin() + static_cast<std::ptrdiff_t>(PAPER_CLOSED_LIMIT), closed.end());
    account["realized_pnl_archived"] = round6(archived);
  }
  const double balance_after = settle_traded_balance(account, paper_initial_balance(*state, settings));
  _set_paper_account(std::move(account));
  // The position is gone: so is its managed record, or a new position of
  // the market would inherit its exit state (an armed trailing stop, say).
  // The record is looked for as a strategy buy records it: by the token's
  // identity, else under the outcome the token is known by.
  if (emptied) {
    const std::optional<std::string> recorded = _find_managed_position_key_by_identity(
        market_slug, outcome, si::member_text_or_none(details, "outcome_name"),
        si::member_text_or_none(details, "token_id"), si::member_text_or_none(details, "condition_id"));
    state->remove_copied_position(recorded ? *recorded : _resolve_position_key(market_slug, outcome));
  }

  Json fill = Json::object();
  fill["paper_order_id"] = paper_order_id(fill_time);
  fill["paper_balance_usdc"] = balance_after;
  fill["usd_size"] = proceeds;
  fill["share_size"] = shares;
  fill["pnl"] = realized;
  fill["paper_trade"] = true;
  co_return fill;
}

}  // namespace quillmoor::app
