#include "app/order_executor.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/user_ws_manager.hpp"
#include "clob_client/client.hpp"
#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/printf.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
using platform::Task;

namespace {

platform::Logger& order_log() { return platform::get_logger("app.order_executor"); }

constexpr double MIN_FILL_WAIT_SECONDS = 0.5;
constexpr double FILL_POLL_SECONDS = 0.2;

// A member of a summary map; null when absent.
const Json& member(const Json& map, const char* key) {
  static const Json none;
  if (!map.is_object()) return none;
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// The shares of the trades, each trade once; a missing or unreadable size counts 0.
double total_size(const std::vector<Json>& trades) { return UserWSManager::_traded_shares(trades); }

}  // namespace

OrderExecutor::OrderExecutor(std::shared_ptr<RazezozideExecutor> razezozide_exec,
                             std::shared_ptr<UserWSManager> user_ws_manager)
    : _exec(std::move(razezozide_exec)), _user_ws(std::move(user_ws_manager)) {}

QuillmoorAlert OrderExecutor::_build_alert(const OrderRequest& request) {
  const bool buy = request.side == TradeSide::buy;
  return QuillmoorAlert::build(QuillmoorAlert{
      .source = request.source,
      .source_id = request.source_id,
      .severity = AlertSeverity::critical,
      .question = request.question && !request.question->empty() ? request.question : request.market_slug,
      .market_slug = request.market_slug,
      .outcome = request.outcome,
      .outcome_name = request.outcome_name,
      .trade_side = request.side,
      .usd_size = buy ? request.usd_size : std::nullopt,
      .share_size = buy ? std::nullopt : request.share_size,
      .metadata = request.metadata,
  });
}

Task<OrderResult> OrderExecutor::execute(OrderRequest request, std::shared_ptr<OrderPost> post) {
  if (!post) post = std::make_shared<OrderPost>();
  QuillmoorAlert alert = _build_alert(request);
  OrderResult result{.status = OrderStatus::failed,
                     .market_slug = request.market_slug,
                     .outcome = request.outcome.value(),
                     .side = request.side};

  std::optional<ParsedMarket> market;
  std::optional<std::string> resolution_error;
  try {
    auto resolving = _exec->resolve_market(alert);
    market.emplace(co_await std::move(resolving));
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    resolution_error = platform::error_text(e);
  }
  if (resolution_error) {
    order_log().error("Failed to resolve market {}: {}", request.market_slug, *resolution_error);
    result.error = "Market resolution failed: " + *resolution_error;
    co_return result;
  }

  auto placing = _place_order(alert, *market, request.order_type, post);
  Json answer = co_await std::move(placing);

  const std::string order_id = razezozide::_order_id_of_answer(answer);
  if (const std::optional<std::string> own = post->order_id(); own && !order_id.empty() && order_id != *own)
    order_log().warning("The answer to order {} names order {}; the answer's id holds",
                        razezozide::_shown_order_id(*own), razezozide::_shown_order_id(order_id));
  if (order_id.empty()) {
    result.error = "No order ID returned from CLOB";
    result.raw_response = std::move(answer);
    co_return result;
  }
  if (razezozide::_is_order_refusal(answer)) {
    // Refused in so many words, though it names an order: nothing was placed.
    result.order_id = order_id;
    result.error = "Order refused by CLOB: " + razezozide::_order_refusal_text(answer);
    result.raw_response = std::move(answer);
    co_return result;
  }

  result.status = OrderStatus::placed;
  result.order_id = order_id;
  result.requested_size = request.side == TradeSide::sell ? request.share_size : std::nullopt;
  result.order_type = request.order_type;
  result.raw_response = std::move(answer);
  if (request.wait_for_fill && _user_ws) {
    auto waiting = _wait_for_fill(std::move(result), request.fill_timeout_seconds);
    co_return co_await std::move(waiting);
  }
  co_return result;
}

Task<Json> OrderExecutor::_place_order(QuillmoorAlert alert, ParsedMarket& market, std::string order_type_str,
                                       std::shared_ptr<OrderPost> post) {
  const bool buy = alert.trade_side == TradeSide::buy;
  const double amount = _exec->_market_order_amount(alert);
  // The client first: without a wallet key (or with one that cannot sign)
  // the order is refused before any request to the order book.
  auto checking = _exec->_get_client();
  co_await std::move(checking);

  auto reading = _exec->_get_orderbook_constraints(market.token_id);
  OrderbookConstraints constraints = co_await std::move(reading);
  if (!market.tick_size) market.tick_size = constraints.first;

  const std::string first_type = order_type_str == "FOK" ? clob_client::OrderType::FOK : clob_client::OrderType::FAK;

  // One attempt: the client (built on first need) and one post through the
  // gateway's wrapper, which repeats only a post that never left.
  auto place = [exec = _exec, &market, buy, amount, post](std::string o_type) -> Task<Json> {
    auto getting = exec->_get_client();
    std::shared_ptr<clob_client::ClobClient> client = co_await std::move(getting);
    auto posting = exec->_post_market_order(std::move(client), market, buy, amount, std::move(o_type), post);
    co_return co_await std::move(posting);
  };

  auto placing = razezozide::_place_with_fak_retry(
      std::move(place), first_type, market.slug,
      "Market order (" + order_type_str + ") failed for " + market.slug + " due to liquidity. Retrying with FAK...",
      order_log());
  co_return co_await std::move(placing);
}

Task<OrderResult> OrderExecutor::_wait_for_fill(OrderResult result, double timeout_seconds) {
  // The feed this wait starts with, held for its whole life: a wallet change
  // meanwhile hands the executor another feed (or none) and stops this one,
  // but never takes it from under the wait.
  const std::shared_ptr<const UserWSManager> feed = _user_ws;
  if (!feed || !result.order_id) co_return result;
  const std::string order_id = *result.order_id;
  const double deadline = platform::now() + std::max(MIN_FILL_WAIT_SECONDS, timeout_seconds);

  std::optional<double> price;  // the price of the order's latest summary
  // The order's trades on the feed as its partial fill, or none when they
  // sum to nothing.
  const auto traded = [&]() -> std::optional<OrderResult> {
    std::vector<Json> trades = feed->get_trade_summaries_for_order(order_id);
    const double total = total_size(trades);
    if (!(total > 0)) return std::nullopt;
    OrderResult out = result;
    out.status = OrderStatus::partial_fill;
    out.filled_size = total;
    out.avg_fill_price = price ? price : UserWSManager::_traded_average_price(trades);
    out.ws_confirmed = true;
    out.ws_fill_events = std::move(trades);
    return out;
  };
  while (!(platform::now() > deadline)) {
    std::optional<Json> summary = feed->get_order_summary(order_id);
    if (summary && !summary->is_null() && !summary->empty()) {
      const Json& status_value = member(*summary, "status");
      const std::string status =
          value::to_upper(status_value.is_null() ? std::string() : value::to_text(status_value));
      const std::optional<double> filled = _parse_float(member(*summary, "filled_size"));
      price = _parse_float(member(*summary, "price"));

      if (status == "MATCHED") {
        OrderResult out = result;
        out.status = OrderStatus::filled;
        if (filled && *filled != 0)
          out.filled_size = *filled;
        else if (result.requested_size && *result.requested_size != 0)
          out.filled_size = *result.requested_size;
        else
          out.filled_size = 0.0;
        out.avg_fill_price = price;
        out.ws_confirmed = true;
        co_return out;
      }
      if (status == "CANCELED") {
        // A fill-and-kill order that bought part of its amount ends
        // cancelled: what it filled is a partial fill, not a refusal.
        std::vector<Json> trades = feed->get_trade_summaries_for_order(order_id);
        const double done = filled && *filled > 0 ? *filled : total_size(trades);
        OrderResult out = result;
        out.ws_confirmed = true;
        if (done > 0) {
          out.status = OrderStatus::partial_fill;
          out.filled_size = done;
          out.avg_fill_price = price ? price : UserWSManager::_traded_average_price(trades);
          out.ws_fill_events = std::move(trades);
        } else {
          out.status = OrderStatus::rejected;
          out.error = "Order was canceled";
        }
        co_return out;
      }
      if (status == "LIVE")
        if (std::optional<OrderResult> out = traded()) co_return std::move(*out);
    }
    co_await platform::sleep_seconds(FILL_POLL_SECONDS);
  }

  // No final word on the order: the trades the feed matched to it are its
  // fill, whether or not an order event came.
  if (std::optional<OrderResult> out = traded()) co_return std::move(*out);
  order_log().warning("Order {} fill confirmation timed out after {}s", razezozide::_shown_order_id(order_id),
                      value::c_format("%.1f", timeout_seconds));
  OrderResult out = std::move(result);
  out.status = OrderStatus::timeout;
  out.error = "Fill confirmation timeout after " + value::format_number(timeout_seconds) + "s";
  out.ws_confirmed = false;
  co_return out;
}

std::optional<double> OrderExecutor::_parse_float(const Json& value) {
  return UserWSManager::_normalize_float(value);
}

Task<Json> OrderExecutor::redeem(std::string condition_id) {
  auto redeeming = _exec->redeem(std::move(condition_id));
  co_return co_await std::move(redeeming);
}

Task<Json> OrderExecutor::merge(std::string condition_id, double size) {
  auto merging = _exec->merge(std::move(condition_id), size);
  co_return co_await std::move(merging);
}

}  // namespace quillmoor::app
