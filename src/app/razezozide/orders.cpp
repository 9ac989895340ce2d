// The market gateway: market resolution and direct market orders.
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "clob_client/client.hpp"
#include "platform/net/errors.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace value = platform::value;
using razezozide::detail::contains;
using razezozide::detail::error_text;
using razezozide::detail::gateway_log;
using razezozide::detail::settle;

namespace {

constexpr double FAK_RETRY_DELAY = 0.5;

// Upper-cased, then trimmed.
std::string upper_trimmed(std::string_view s) { return std::string(value::strip(value::to_upper(s))); }

// The metadata's token id override: its trimmed text form, "" when the
// entry is absent or false by truthiness.
std::string token_override(const Json& metadata) {
  if (!metadata.is_object()) return {};
  auto it = metadata.find("token_id");
  if (it == metadata.end() || !value::truthy(*it)) return {};
  return std::string(value::strip(value::to_text(*it)));
}

// The outcome's token in the market's parallel lists (read up to the shorter
// one): the first label equal to the outcome name, else the last label equal
// to the outcome. "" when neither matches.
std::string match_token(const MetaMarket& market, const QuillmoorAlert& alert) {
  const std::size_t n = std::min(market.outcomes.size(), market.clob_token_ids.size());
  if (alert.outcome_name && !alert.outcome_name->empty()) {
    const std::string wanted = upper_trimmed(*alert.outcome_name);
    for (std::size_t i = 0; i < n; ++i) {
      // The first match ends the walk, even with an empty token id.
      if (upper_trimmed(market.outcomes[i]) == wanted) {
        if (!market.clob_token_ids[i].empty()) return market.clob_token_ids[i];
        break;
      }
    }
  }
  std::map<std::string, std::string, std::less<>> by_label;
  for (std::size_t i = 0; i < n; ++i) by_label[value::to_upper(market.outcomes[i])] = market.clob_token_ids[i];
  auto it = by_label.find(alert.outcome.value());
  return it == by_label.end() ? std::string() : it->second;
}

}  // namespace

Task<Json> razezozide::_place_with_fak_retry(std::function<Task<Json>(std::string)> place, std::string first_type,
                                             std::string slug, std::string retry_warning, platform::Logger& log) {
  auto placing_first = settle(place(std::move(first_type)));
  auto first = co_await std::move(placing_first);
  if (first.value) co_return std::move(*first.value);
  const std::string first_text = error_text(first.error);
  if (!contains(first_text, "fully filled") && !contains(first_text, "FOK")) std::rethrow_exception(first.error);

  log.warning("{}", retry_warning);
  co_await platform::sleep_seconds(FAK_RETRY_DELAY);
  auto placing_fak = settle(place(clob_client::OrderType::FAK));
  auto fak = co_await std::move(placing_fak);
  if (fak.value) co_return std::move(*fak.value);
  log.error("Market order retry (FAK) also failed for {}: {}", slug, error_text(fak.error));
  rethrow_with_cause(fak.error, first.error);
}

Task<ParsedMarket> RazezozideExecutor::resolve_market(QuillmoorAlert alert) {
  if (!alert.market_slug || alert.market_slug->empty())
    throw std::invalid_argument("market_slug is required. Forward the Razezozide slug with the alert.");
  auto looking_up = get_market_by_slug(*alert.market_slug);
  std::shared_ptr<MetaMarket> market = co_await std::move(looking_up);

  std::string token_id = token_override(alert.metadata);
  if (token_id.empty()) token_id = match_token(*market, alert);
  if (token_id.empty())
    throw std::invalid_argument("Outcome token not found for " + *alert.market_slug +
                                " outcome=" + alert.outcome.value() +
                                " outcome_name=" + alert.outcome_name.value_or("None") + ".");

  ParsedMarket parsed{.slug = market->slug,
                      .event_slug = market->event_slug(),
                      .question = market->question,
                      .token_id = std::move(token_id),
                      .condition_id = market->condition_id,
                      .end_date = market->end_date,
                      .outcome = alert.outcome,
                      .outcome_name = alert.outcome_name,
                      .neg_risk = market->neg_risk};
  co_return parsed;
}

double RazezozideExecutor::_market_order_amount(const QuillmoorAlert& alert) const {
  if (alert.trade_side == TradeSide::buy)
    return alert.spent_usd_size(settings.default_usd_size);
  if (!alert.share_size || *alert.share_size <= 0)
    throw std::invalid_argument("share_size must be positive when trade_side=SELL.");
  return *alert.share_size;
}

Task<Json> RazezozideExecutor::_post_market_order(std::shared_ptr<clob_client::ClobClient> client,
                                                  const ParsedMarket& market, bool buy, double amount,
                                                  std::string o_type) {
  const std::string side = buy ? clob_client::order_utils::model::SideString::BUY
                               : clob_client::order_utils::model::SideString::SELL;
  clob_client::MarketOrderArgs order_args{.token_id = market.token_id, .amount = amount, .side = side};
  order_args.order_type = o_type;
  clob_client::PartialCreateOrderOptions options;
  options.tick_size = market.tick_size && !market.tick_size->empty() ? *market.tick_size : "0.01";
  options.neg_risk = market.neg_risk;
  auto posting = _call_client_with_retry(
      [client = std::move(client), order_args, options, o_type = std::move(o_type)]() mutable {
        return client->create_and_post_market_order(order_args, options, o_type);
      },
      3, true);
  std::exception_ptr failure;
  try {
    co_return co_await std::move(posting);
  } catch (...) {
    failure = std::current_exception();
    if (platform::is_cancellation(failure)) throw;
  }
  if (platform::net::answer_lost(failure)) throw OrderOutcomeUnknown(error_text(failure), failure);
  std::rethrow_exception(failure);
}

Task<Json> RazezozideExecutor::execute(QuillmoorAlert alert, ParsedMarket& market) {
  auto getting = _get_client();
  std::shared_ptr<clob_client::ClobClient> client = co_await std::move(getting);

  const bool buy = alert.trade_side == TradeSide::buy;
  const double amount = _market_order_amount(alert);

  auto reading = _get_orderbook_constraints(market.token_id);
  auto [tick_size, min_order_size] = co_await std::move(reading);
  if (!market.tick_size) market.tick_size = tick_size;
  if (!market.min_order_size) market.min_order_size = min_order_size;

  // One placing with an order type, through the retry wrapper: only a post
  // that certainly never reached the service is repeated.
  auto place_order = [this, client, &market, buy, amount](std::string o_type) {
    return _post_market_order(client, market, buy, amount, std::move(o_type));
  };

  auto placing = razezozide::_place_with_fak_retry(
      std::move(place_order), clob_client::OrderType::FOK, market.slug,
      "Market order (FOK) failed for " + market.slug + " due to liquidity. Retrying with FAK fallback...",
      gateway_log());
  co_return co_await std::move(placing);
}

}  // namespace quillmoor::app
