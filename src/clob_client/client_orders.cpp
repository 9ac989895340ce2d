// ClobClient: order creation, market prices, balance-aware sizing and posting.
#include <stdexcept>

#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/fees.hpp"
#include "clob_client/order_builder/helpers.hpp"
#include "clob_client/order_utils/model/order_data_v1.hpp"
#include "clob_client/order_utils/model/order_data_v2.hpp"
#include "clob_client/utilities.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::clob_client {

namespace value = platform::value;

namespace {

// Turns order arguments into signed orders and posts them to the service. Creation checks the auth
// level, settles tick size, price, negative-risk flag, protocol version and, for version 1, the
// fee rate, then hands a copy of the record to the builder. Posting converts signed orders to
// JSON, serialises that once, and signs and sends the same text. The create-and-post calls run
// both halves inside one retry, so a version change leads to a newly built and signed order. Fee
// data is shared between threads and is read here under the mutex.
bool is_buy(const std::string& side) { return side == "BUY"; }

// The price check: tick ≤ price ≤ 1 − tick.
void check_price(double price, const TickSize& tick_size) {
  if (price_valid(price, tick_size)) return;
  const double t = value::to_float(tick_size);
  // With a tick of 0.01, a price of 1.0 is refused with "invalid price (1.0), min: 0.01 - max:
  // 0.99".
  throw ZivaException("invalid price (" + value::format_number(price) + "), min: " + value::format_number(t) +
                      " - max: " + value::format_number(1 - t));
}

bool is_fok_or_fak(const std::string& order_type) {
  return order_type == OrderType::FOK || order_type == OrderType::FAK;
}

std::string compact(const Json& body) {
  value::DumpOptions options = value::DumpOptions::compact(false);
  // NaN and infinity have no form in JSON, so they must not reach the body.
  options.allow_nan = false;
  return value::dump_json(body, options);
}

// The posted object of one signed order: the wire form of the order's own
// version with the owner, order type and flags.
Json posted_object(const SignedOrder& order, const std::string& owner, const std::string& order_type, bool post_only,
                   bool defer_exec) {
  // The variant held by the order decides, not the client's current version, so an order signed
  // earlier keeps the layout it was signed for.
  if (_is_v2_order(order))
    return order_utils::model::order_to_json_v2(std::get<order_builder::SignedOrderV2>(order), owner, order_type,
                                                post_only, defer_exec);
  return order_utils::model::order_to_json_v1(std::get<order_builder::SignedOrderV1>(order), owner, order_type,
                                              post_only, defer_exec);
}

}  // namespace

bool _is_v2_order(const SignedOrder& order) { return std::holds_alternative<order_builder::SignedOrderV2>(order); }

// ---- Creation ---------------------------------------------------------------------

template <class Args>
void ClobClient::apply_builder_code_default(Args& order_args) const {
  // A code set by the caller is kept; an empty one or BYTES32_ZERO counts as unset. The record is
  // taken by reference, so the default stays in it after the call.
  if (!builder_config || builder_config->builder_code.empty()) return;
  if (order_args.builder_code.empty() || order_args.builder_code == BYTES32_ZERO)
    order_args.builder_code = builder_config->builder_code;
}

template <class Args>
SignedOrder ClobClient::create_order_impl(Args& order_args, const std::optional<PartialCreateOrderOptions>& options) {
  // Comes first so that a client without the needed level fails before any request is made.
  assert_level_1_auth();
  apply_builder_code_default(order_args);
  const std::string token_id = order_args.token_id;
  const TickSize tick_size = resolve_tick_size(token_id, options ? options->tick_size : std::nullopt);
  check_price(order_args.price, tick_size);
  // The price is checked as given and only then rounded: 0.123 at tick 0.01 passes and becomes
  // 0.12, so 10 shares cost 1.2. A tick that the rounding table lacks, such as 0.05, throws
  // std::out_of_range here.
  const double price =
      order_builder::round_normal(order_args.price, order_builder::ROUNDING_CONFIG.at(tick_size).price);
  const int version = resolve_version();
  double size = order_args.size;
  if constexpr (requires { order_args.user_usdc_balance; }) {
    // The balance is optional here, so 0.0 is a real balance and sizes the order down to nothing,
    // while an unset one skips sizing. The limit size is in shares and the adjustment works on
    // money: 10 shares at 0.50 go in as 5, and the result is divided by the same rounded price.
    if (version == 2 && is_buy(order_args.side) && order_args.user_usdc_balance) {
      std::optional<std::string> code;
      if (!order_args.builder_code.empty()) code = order_args.builder_code;
      const double adjusted =
          _adjust_buy_amount_for_balance(token_id, size * price, price, *order_args.user_usdc_balance, code);
      size = adjusted / price;
    }
  }
  const bool neg = order_neg_risk(token_id, options);
  std::optional<std::int64_t> fee_rate;
  // Only version 1 orders get a fee rate; otherwise it stays unset. A rate of 0 in the record
  // counts as not given and is left to the lookup.
  if (version == 1) {
    std::optional<std::int64_t> user_fee;
    if constexpr (requires { order_args.fee_rate_bps; }) {
      if (order_args.fee_rate_bps != 0) user_fee = order_args.fee_rate_bps;
    }
    fee_rate = resolve_fee_rate_bps(token_id, user_fee);
  }
  // Price and size change only in the copy. The caller's record keeps its own values, so a retry
  // starts from the same input and does not size an already sized order.
  Args copy = order_args;
  copy.price = price;
  copy.size = size;
  return builder.build_order(copy, CreateOrderOptions{.tick_size = tick_size, .neg_risk = neg}, version, fee_rate);
}

template <class Args>
SignedOrder ClobClient::create_market_order_impl(Args& order_args,
                                                 const std::optional<PartialCreateOrderOptions>& options) {
  assert_level_1_auth();
  const std::string token_id = order_args.token_id;
  // Loading the market first lets the tick size and negative-risk lookups below be answered from
  // the cache; a cold market order then needs no separate request for either.
  ensure_market_info_cached(token_id);
  const TickSize tick_size = resolve_tick_size(token_id, options ? options->tick_size : std::nullopt);
  double price = order_args.price;
  // A price of 0 means none was given, and the order book supplies one. The walk uses the record's
  // order type, which may differ from the type later passed for posting.
  if (price == 0) price = calculate_market_price(token_id, order_args.side, order_args.amount, order_args.order_type);
  check_price(price, tick_size);
  apply_builder_code_default(order_args);
  const std::string fee_builder_code = order_args.builder_code;
  double amount = order_args.amount;
  if constexpr (requires { order_args.user_usdc_balance; }) {
    // Unlike the limit path, a balance of 0 means none was given. Sell amounts are shares, so they
    // are not sized. The builder code default has to be applied before this, because the code
    // determines part of the fee.
    if (is_buy(order_args.side) && order_args.user_usdc_balance != 0)
      amount = _adjust_buy_amount_for_balance(token_id, amount, price, order_args.user_usdc_balance, fee_builder_code);
  }
  const bool neg = order_neg_risk(token_id, options);
  const int version = resolve_version();
  std::optional<std::int64_t> fee_rate;
  if (version == 1) {
    std::optional<std::int64_t> user_fee;
    if constexpr (requires { order_args.fee_rate_bps; }) {
      if (order_args.fee_rate_bps != 0) user_fee = order_args.fee_rate_bps;
    }
    fee_rate = resolve_fee_rate_bps(token_id, user_fee);
  }
  Args copy = order_args;
  copy.price = price;
  copy.amount = amount;
  return builder.build_market_order(copy, CreateOrderOptions{.tick_size = tick_size, .neg_risk = neg}, version,
                                    fee_rate);
}

// These overloads instantiate the templates, whose bodies can therefore stay in this source file.
// The record type does not fix the result: a V2 record yields a SignedOrderV1 when the service
// runs version 1.
SignedOrder ClobClient::create_order(OrderArgsV2& order_args, const std::optional<PartialCreateOrderOptions>& options) {
  return create_order_impl(order_args, options);
}

SignedOrder ClobClient::create_order(OrderArgsV1& order_args, const std::optional<PartialCreateOrderOptions>& options) {
  return create_order_impl(order_args, options);
}

SignedOrder ClobClient::create_market_order(MarketOrderArgsV2& order_args,
                                            const std::optional<PartialCreateOrderOptions>& options) {
  return create_market_order_impl(order_args, options);
}

SignedOrder ClobClient::create_market_order(MarketOrderArgsV1& order_args,
                                            const std::optional<PartialCreateOrderOptions>& options) {
  return create_market_order_impl(order_args, options);
}

double ClobClient::calculate_market_price(const std::string& token_id, const std::string& side, double amount,
                                          const std::string& order_type) {
  const Json book = get_order_book(token_id);
  // An empty object counts as no book at all, while a book whose needed side is absent or empty
  // gives "no match" below.
  if (!value::truthy(book) || !book.is_object()) throw ZivaException("no orderbook");
  const char* key = is_buy(side) ? "asks" : "bids";
  auto it = book.find(key);
  if (it == book.end() || !value::truthy(*it)) throw ZivaException("no match");
  // Buys take from the asks and sells from the bids. If the side is too shallow, the order type
  // decides: a FOK walk throws its own "no match", while a FAK walk still returns a price.
  if (is_buy(side)) return OrderBuilder::calculate_buy_market_price(*it, amount, order_type);
  return OrderBuilder::calculate_sell_market_price(*it, amount, order_type);
}

double ClobClient::_adjust_buy_amount_for_balance(const std::string& token_id, double amount, double price,
                                                  double user_usdc_balance,
                                                  const std::optional<std::string>& builder_code) {
  ensure_market_info_cached(token_id);
  const double builder_taker_fee_rate = _get_builder_taker_fee_rate(builder_code);
  FeeInfo info;
  {
    // The lock covers only the copy of the entry, so the lookups above and the arithmetic below
    // run without it. A token with no entry keeps the default FeeInfo.
    std::lock_guard lock(mutex_);
    if (auto it = fee_infos.find(token_id); it != fee_infos.end()) info = it->second;
  }
  // Spending 100 at 0.50 with a balance of 100, rate 0.02, exponent 1 and a builder rate of 10
  // basis points: 200 shares cost a platform fee of 200 × 0.02 × 0.25 = 1.0 and a builder fee of
  // 0.1, leaving 98.9. An amount of 50 fits with its fees and stays as it is.
  return adjust_buy_amount_for_fees(amount, price, user_usdc_balance, info.rate, info.exponent, builder_taker_fee_rate,
                                    fee_slippage);
}

// A flag in the options wins, even when false, and saves the request. It selects the exchange the
// order is signed for, so a wrong value makes the service refuse the signature.
bool ClobClient::order_neg_risk(const std::string& token_id, const std::optional<PartialCreateOrderOptions>& options) {
  return options && options->neg_risk ? *options->neg_risk : get_neg_risk(token_id);
}

// ---- Posting ----------------------------------------------------------------------

void ClobClient::refresh_version_after(const Json& answer) {
  // Forces a fresh version lookup, so that the next order is built for the new version. Answers
  // that make the post throw never get here and leave the cached version alone.
  if (_is_order_version_mismatch(answer)) resolve_version(true);
}

Json ClobClient::post_order(const SignedOrder& order, const std::string& order_type, bool post_only, bool defer_exec) {
  assert_level_2_auth();
  // Refused locally, before anything is sent.
  if (post_only && is_fok_or_fak(order_type))
    throw std::invalid_argument("post_only is not supported for FOK/FAK orders");
  const std::optional<ApiCreds> c = creds();
  const std::string owner = c ? c->api_key.get() : std::string();
  const Json body = posted_object(order, owner, order_type, post_only, defer_exec);
  // The signature covers these exact bytes, so the text is produced once and used for both the
  // headers and the request. Serialising again with other options would break the signature.
  const std::string text = compact(body);
  HeaderList h = _l2_headers(http_helpers::POST, endpoints::POST_ORDER, body, text);
  Json answer = _post(url(endpoints::POST_ORDER), std::move(h), Json(text));
  refresh_version_after(answer);
  return answer;
}

Json ClobClient::post_orders(const std::vector<PostOrdersArgs>& args, bool post_only, bool defer_exec) {
  assert_level_2_auth();
  // All entries are checked before any is converted, so one FOK or FAK entry refuses the whole
  // batch.
  if (post_only) {
    for (const auto& entry : args) {
      const std::string& type = std::visit([](const auto& e) -> const std::string& { return e.orderType; }, entry);
      if (is_fok_or_fak(type)) throw std::invalid_argument("post_only is not supported for FOK/FAK orders");
    }
  }
  const std::optional<ApiCreds> c = creds();
  const std::string owner = c ? c->api_key.get() : std::string();
  // Starts as an array so that an empty batch is posted as [] and not as null.
  Json body = Json::array();
  for (const auto& entry : args) {
    std::visit(
        [&](const auto& e) { body.push_back(posted_object(e.order.get(), owner, e.orderType, post_only, defer_exec)); },
        entry);
  }
  const std::string text = compact(body);
  HeaderList h = _l2_headers(http_helpers::POST, endpoints::POST_ORDERS, body, text);
  Json answer = _post(url(endpoints::POST_ORDERS), std::move(h), Json(text));
  refresh_version_after(answer);
  return answer;
}

Json ClobClient::create_and_post_order(OrderArgsV2& order_args, const std::optional<PartialCreateOrderOptions>& options,
                                       const std::string& order_type, bool post_only, bool defer_exec) {
  // Creation sits inside the retried call because a signed order is tied to its version: posting
  // the old one again would only repeat the mismatch.
  return _retry_on_version_update(
      [&] { return post_order(create_order(order_args, options), order_type, post_only, defer_exec); });
}

Json ClobClient::create_and_post_order(OrderArgsV1& order_args, const std::optional<PartialCreateOrderOptions>& options,
                                       const std::string& order_type, bool post_only, bool defer_exec) {
  return _retry_on_version_update(
      [&] { return post_order(create_order(order_args, options), order_type, post_only, defer_exec); });
}

template <class Args>
Json ClobClient::create_and_post_market_order_impl(Args& order_args,
                                                   const std::optional<PartialCreateOrderOptions>& options,
                                                   const std::string& order_type, bool defer_exec,
                                                   const BeforePost& before_post) {
  return _retry_on_version_update([&] {
    const SignedOrder order = create_market_order(order_args, options);
    // Called once per attempt, after signing and right before the post, so after a version change
    // the last hash names the order that counts. The negative-risk flag must be the one used in
    // creation, or the hash would belong to another exchange. If creation throws, no hash is
    // reported; if the callback throws, nothing is posted.
    if (before_post) before_post(builder.build_order_hash(order, order_neg_risk(order_args.token_id, options)));
    return post_order(order, order_type, false, defer_exec);
  });
}

Json ClobClient::create_and_post_market_order(MarketOrderArgsV2& order_args,
                                              const std::optional<PartialCreateOrderOptions>& options,
                                              const std::string& order_type, bool defer_exec,
                                              const BeforePost& before_post) {
  return create_and_post_market_order_impl(order_args, options, order_type, defer_exec, before_post);
}

Json ClobClient::create_and_post_market_order(MarketOrderArgsV1& order_args,
                                              const std::optional<PartialCreateOrderOptions>& options,
                                              const std::string& order_type, bool defer_exec,
                                              const BeforePost& before_post) {
  return create_and_post_market_order_impl(order_args, options, order_type, defer_exec, before_post);
}

}  // namespace quillmoor::clob_client
