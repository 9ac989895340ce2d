// AlertService: paper position prices and the position view.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/utils/utils.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;
namespace asio = boost::asio;

namespace {

// A stored figure: 0.0 when false-like (a false-like list or object too),
// else as number_or reads it.
double figure(const Json& position, const char* key) {
  const Json& v = si::member_or_null(position, key);
  // The truth test comes first, so null, an empty text or an empty list gives 0.0. A non-empty
  // text still goes to number_or, and "abc" there ends in std::invalid_argument for the caller.
  return value::truthy(v) ? si::number_or(v, 0.0) : 0.0;
}

bool is_candidate(const Json& position) {
  return position.is_object() && value::truthy(si::member_or_null(position, "slug")) &&
         value::truthy(si::member_or_null(position, "outcome"));
}

// The markets of `slugs`, looked up all at once without tag enrichment; a
// slug whose look-up failed has no entry. A cancellation goes through.
platform::Task<std::map<std::string, std::shared_ptr<MetaMarket>>> look_up_markets(
    std::shared_ptr<RazezozideExecutor> gateway, std::vector<std::string> slugs) {
  // The decltype below only names a type: its operand is not evaluated, so no look-up of an empty
  // slug is made.
  auto executor = co_await asio::this_coro::executor;
  using Lookup = decltype(asio::co_spawn(executor, gateway->get_market_by_slug("", false), asio::deferred));
  std::vector<Lookup> lookups;
  lookups.reserve(slugs.size());
  // Deferred spawns start nothing yet; the look-ups begin together when the group below is
  // awaited.
  for (const std::string& slug : slugs)
    lookups.push_back(asio::co_spawn(executor, gateway->get_market_by_slug(slug, false), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(lookups));
  // wait_for_all lets the remaining look-ups finish when one fails. The results come back in the
  // order of slugs, so index i below fits slugs[i].
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors, markets] = co_await std::move(waiting);
  (void)order;

  std::map<std::string, std::shared_ptr<MetaMarket>> table;
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    if (errors[i]) {
      // Swallowed like the other failures, a cancellation would let the refresh carry on to its
      // write and its time stamp.
      if (platform::is_cancellation(errors[i])) std::rethrow_exception(errors[i]);
      continue;
    }
    if (markets[i]) table[slugs[i]] = markets[i];
  }
  co_return table;
}

}  // namespace

// Reads the account twice: the first read only yields the slugs to look up, the second, after the
// answers, is what gets repriced and stored. An exception on the way leaves the stored account and
// the refresh time as they were, so the next call tries again.
platform::Task<void> AlertService::_refresh_paper_positions_prices() {
  const Json before = _get_paper_account();
  const double now = platform::now();
  // The time is taken before the look-ups, so the interval runs from the start of a refresh. An
  // age equal to the interval already refreshes.
  if (now - _paper_prices_last_refreshed_at < _paper_price_refresh_ttl_seconds) co_return;

  std::vector<std::string> keys;
  std::set<std::string> distinct;
  for (const auto& [key, position] : before["positions"].items()) {
    if (!is_candidate(position)) continue;
    keys.push_back(key);
    distinct.insert(si::member_text(position, "slug"));
  }
  if (keys.empty()) {
    _paper_prices_last_refreshed_at = now;
    co_return;
  }

  auto looking = look_up_markets(executor, std::vector<std::string>(distinct.begin(), distinct.end()));
  const auto markets = co_await std::move(looking);

  // Fills may have opened, changed or closed positions during the look-ups:
  // price the positions present now, from their size and average now.
  Json account = _get_paper_account();
  Json& positions = account["positions"];
  bool changed = false;
  // Keys opened during the wait are not in this list and stay for a later refresh. Those closed
  // meanwhile must be skipped before indexing, which would create them anew.
  for (const std::string& key : keys) {
    if (!positions.contains(key) || !is_candidate(positions[key])) continue;
    Json& position = positions[key];
    const std::string outcome = si::member_text(position, "outcome");
    auto market = markets.find(si::member_text(position, "slug"));
    if (market == markets.end()) continue;

    std::optional<double> price;
    try {
      const std::string name = si::member_text(position, "outcome_name");
      price = _market_price_for_outcome(*market->second, OutcomeSide(outcome), name.empty() ? outcome : name);
    } catch (const std::exception&) {
      price.reset();
    }
    // The negated comparison refuses NaN along with zero and below; the old figures then stay.
    if (!price || !(*price > 0.0)) continue;

    // These conversions are outside the try: a size such as "abc" throws out of the whole refresh
    // before the write, so positions already repriced in this copy are dropped as well.
    si::set_paper_price_figures(position, figure(position, "size"), figure(position, "avg_price"), *price);
    changed = true;
  }
  // No co_await lies between the second read of the account and this write, so another coroutine
  // on the same thread cannot change it in between.
  if (changed) _set_paper_account(std::move(account));
  _paper_prices_last_refreshed_at = now;
}

std::vector<Position> AlertService::_paper_positions_as_positions() const {
  const Json account = _get_paper_account();
  std::vector<Position> out;
  for (const auto& [key, p] : account["positions"].items()) {
    if (!p.is_object()) continue;
    const std::string wallet = si::member_text(p, "proxy_wallet");
    const std::string token = si::member_text(p, "token_id");
    // Listed by the outcome it is known by, as the wallet lists its own: a
    // named outcome by its name, so that each names its own token.
    const std::string outcome = _position_outcome(si::member_text(p, "outcome"), si::member_text(p, "outcome_name"));
    // An empty token_id becomes none, while an empty condition_id stays an empty text.
    out.emplace_back(wallet.empty() ? "paper" : wallet, figure(p, "size"), figure(p, "avg_price"),
                     figure(p, "initial_value"), figure(p, "current_value"), figure(p, "cash_pnl"),
                     figure(p, "percent_pnl"), figure(p, "cur_price"), si::member_text(p, "title"), si::member_text(p, "slug"),
                     si::member_text(p, "event_id"), si::member_text(p, "event_slug"), outcome,
                     token.empty() ? std::nullopt : std::optional<std::string>(token),
                     si::member_text_or_none(p, "condition_id"),
                     value::truthy(si::member_or_null(p, "redeemable")),
                     value::truthy(si::member_or_null(p, "mergeable")), si::member_text_or_none(p, "end_date"));
  }
  return out;
}

}  // namespace quillmoor::app
