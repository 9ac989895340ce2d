// The market gateway: market resolution and direct market orders.
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "clob_client/client.hpp"
#include "clob_client/exceptions.hpp"
#include "platform/net/errors.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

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

// A status with which the service refused the request. Any other (a 5xx of a
// gateway in front of the exchange, a success status the client does not
// take) leaves open whether the order was taken.
bool refusal_status(int status) { return status >= 400 && status < 500; }

// The status of the service's answer carried by an order call's error, or none.
std::optional<int> answered_status(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const clob_client::ZivaApiException& e) {
    return e.status_code;
  } catch (const platform::net::HTTPStatusError& e) {
    return e.status();
  } catch (...) {
    return std::nullopt;
  }
}

// An answer whose status leaves open whether the order was taken: a
// success status the client does not read (201, 204, ...: the service took
// the request) or a 5xx (of the exchange, or of a gateway in front of it,
// which may have passed the order on).
bool status_may_have_placed(const std::exception_ptr& failure) {
  const std::optional<int> status = answered_status(failure);
  return status && ((*status >= 200 && *status < 300) || *status >= 500);
}

bool names_a_partial_fill(const std::string& text) {
  return contains(text, "fully filled") || contains(text, "FOK");
}

}  // namespace

bool razezozide::_order_placed_nothing(const std::exception_ptr& error) {
  if (!error || platform::is_cancellation(error)) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OrderNotSent&) {
    return true;  // no post left
  } catch (const OrderOutcomeUnknown&) {
    return false;
  } catch (const clob_client::ZivaApiException& e) {
    if (e.status_code) return refusal_status(*e.status_code);
    // No answer: its own cause is the transport's failure, which tells
    // whether the request left. Any other cause (a fill-and-kill failure
    // carries the fill-or-kill one) leaves it open.
    const std::exception_ptr cause = e.cause();
    if (!cause) return false;
    try {
      std::rethrow_exception(cause);
    } catch (const platform::net::HttpError& transport) {
      return !transport.may_have_reached_server();
    } catch (...) {
      return false;
    }
  } catch (const platform::net::HTTPStatusError& e) {
    return refusal_status(e.status());
  } catch (const platform::net::HttpError& e) {
    return !e.may_have_reached_server();
  } catch (const platform::Error& e) {
    // An error of our own raised before any request, unless it wraps one
    // whose request may have been taken.
    return !e.cause() || _order_placed_nothing(e.cause());
  } catch (const std::exception&) {
    // Raised before any request: a missing wallet key, a refused amount, a
    // signature that could not be made.
    return true;
  } catch (...) {
    return false;
  }
}

bool razezozide::_refused_as_not_fillable(const std::exception_ptr& error) {
  const std::optional<int> status = answered_status(error);
  return status && refusal_status(*status) && names_a_partial_fill(error_text(error));
}

bool razezozide::_answer_refused_as_not_fillable(const Json& answer) {
  return _is_order_refusal(answer) && _order_id_of_answer(answer).empty() &&
         names_a_partial_fill(_order_refusal_text(answer));
}

Task<Json> razezozide::_place_with_fak_retry(std::function<Task<Json>(std::string)> place, std::string first_type,
                                             std::string slug, std::string retry_warning, platform::Logger& log) {
  auto placing_first = settle(place(std::move(first_type)));
  auto first = co_await std::move(placing_first);
  // The retry is a second order: it follows only the service's answered
  // word that the first could not be filled and placed nothing. A lost
  // answer, a 5xx, an odd success status or an answer naming an order may
  // stand for an order taken, whatever its text says.
  if (first.value && !_answer_refused_as_not_fillable(*first.value)) co_return std::move(*first.value);
  if (!first.value && !_refused_as_not_fillable(first.error)) std::rethrow_exception(first.error);

  log.warning("{}", retry_warning);
  co_await platform::sleep_seconds(FAK_RETRY_DELAY);
  auto placing_fak = settle(place(clob_client::OrderType::FAK));
  auto fak = co_await std::move(placing_fak);
  if (fak.value) co_return std::move(*fak.value);
  log.error("Market order retry (FAK) also failed for {}: {}", slug, error_text(fak.error));
  if (first.value) std::rethrow_exception(fak.error);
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
    throw platform::ValueError("Outcome token not found for " + *alert.market_slug +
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

std::string razezozide::_order_id_of_answer(const Json& answer) {
  if (!answer.is_object()) return {};
  for (const char* key : {"orderID", "id"}) {
    auto it = answer.find(key);
    if (it != answer.end() && value::truthy(*it)) return std::string(value::strip(value::to_text(*it)));
  }
  return {};
}

bool razezozide::_is_order_refusal(const Json& answer) {
  if (!answer.is_object()) return false;
  auto success = answer.find("success");
  if (success == answer.end() || !success->is_boolean() || success->get<bool>()) return false;
  return !_order_refusal_text(answer).empty();
}

std::string razezozide::_order_refusal_text(const Json& answer) {
  if (!answer.is_object()) return {};
  for (const char* key : {"errorMsg", "error"}) {
    auto it = answer.find(key);
    if (it != answer.end() && value::truthy(*it)) return value::to_text(*it);
  }
  return {};
}

std::string razezozide::_shown_order_id(const std::string& order_id) {
  const bool prefixed = order_id.rfind("0x", 0) == 0;
  const std::string_view digits = std::string_view(order_id).substr(prefixed ? 2 : 0);
  if (digits.size() <= 16) return order_id;
  return std::string(prefixed ? "0x" : "") + std::string(digits.substr(0, 8)) + "..." +
         std::string(digits.substr(digits.size() - 8));
}

namespace {

// Why an answer of the order post cannot be read, or none when it can.
std::optional<std::string> unreadable_answer(const Json& answer) {
  if (!answer.is_object()) return "the order's answer is no JSON object";
  if (razezozide::_order_id_of_answer(answer).empty() && !razezozide::_is_order_refusal(answer))
    return "the order's answer carries neither an order id nor a refusal";
  return std::nullopt;
}

}  // namespace

void OrderPost::sending(std::string order_hash) {
  std::lock_guard lock(mutex_);
  order_id_ = std::move(order_hash);
  ++posts_;
}

std::optional<std::string> OrderPost::order_id() const {
  std::lock_guard lock(mutex_);
  return order_id_;
}

std::uint64_t OrderPost::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

void OrderPost::priced(double shares) {
  std::lock_guard lock(mutex_);
  shares_ = shares;
}

std::optional<double> OrderPost::order_shares() const {
  std::lock_guard lock(mutex_);
  return shares_;
}

Task<Json> RazezozideExecutor::_post_market_order(std::shared_ptr<clob_client::ClobClient> client,
                                                  const ParsedMarket& market, bool buy, double amount,
                                                  std::string o_type, std::shared_ptr<OrderPost> post) {
  if (!post) post = std::make_shared<OrderPost>();
  const std::uint64_t posts_before = post->posts();
  const std::string side = buy ? clob_client::order_utils::model::SideString::BUY
                               : clob_client::order_utils::model::SideString::SELL;
  clob_client::MarketOrderArgs order_args{.token_id = market.token_id, .amount = amount, .side = side};
  order_args.order_type = o_type;
  clob_client::PartialCreateOrderOptions options;
  options.tick_size = market.tick_size && !market.tick_size->empty() ? *market.tick_size : "0.01";
  options.neg_risk = market.neg_risk;
  auto posting = _call_client_with_retry(
      [client = std::move(client), order_args, options, o_type = std::move(o_type), post, buy]() {
        clob_client::MarketOrderArgs args = order_args;
        args.price = client->calculate_market_price(args.token_id, args.side, args.amount, args.order_type);
        if (!buy)
          post->priced(args.amount);
        else if (args.price > 0.0)
          post->priced(args.amount / args.price);
        return client->create_and_post_market_order(args, options, o_type, false,
                                                    [post](const std::string& hash) { post->sending(hash); });
      },
      3, true);
  // The shares the order could move: a sell's amount, a buy's dollars at its price.
  const auto shares = [&]() -> std::optional<double> { return buy ? post->order_shares() : amount; };
  std::exception_ptr failure;
  Json answer;
  try {
    answer = co_await std::move(posting);
  } catch (...) {
    failure = std::current_exception();
    if (platform::is_cancellation(failure)) throw;
  }
  if (failure) {
    // Nothing left: a refusal, whatever its kind.
    if (post->posts() == posts_before) throw OrderNotSent(error_text(failure), failure);
    if (platform::net::answer_lost(failure) || status_may_have_placed(failure))
      throw OrderOutcomeUnknown(error_text(failure), failure, shares(), post->order_id());
    std::rethrow_exception(failure);
  }
  if (std::optional<std::string> why = unreadable_answer(answer))
    throw OrderOutcomeUnknown(*why, nullptr, shares(), post->order_id());
  co_return answer;
}

Task<std::optional<Json>> RazezozideExecutor::get_order(std::string order_id) {
  auto getting = _get_client();
  std::shared_ptr<clob_client::ClobClient> client = co_await std::move(getting);
  auto asking = _call_client_with_retry([client, order_id]() { return client->get_order(order_id); });
  Json record = co_await std::move(asking);
  if (!record.is_object() || record.empty()) co_return std::nullopt;
  co_return record;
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
  auto post = std::make_shared<OrderPost>();
  auto place_order = [this, client, &market, buy, amount, post](std::string o_type) {
    return _post_market_order(client, market, buy, amount, std::move(o_type), post);
  };

  auto placing = razezozide::_place_with_fak_retry(
      std::move(place_order), clob_client::OrderType::FOK, market.slug,
      "Market order (FOK) failed for " + market.slug + " due to liquidity. Retrying with FAK fallback...",
      gateway_log());
  co_return co_await std::move(placing);
}

}  // namespace quillmoor::app
