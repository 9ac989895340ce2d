#pragma once
// The vocabulary of the order-book protocol: plain records that callers fill
// to ask for something and records that carry the service's answers, with
// the named text constants of order types, asset types and price-history
// intervals.
//
// Every record is a plain mutable value: fields in protocol order, fields
// without a default of type Required<T> (a record built without them does not
// compile), optional fields absent by default, equality by fields. Build them
// by name (`OrderArgs{.token_id = "1", .price = 0.5, .size = 10, .side = "BUY"}`)
// or in field order. No record checks its values: each consumer checks what it
// needs.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clob_client/constants.hpp"
#include "clob_client/order_utils/model/order_data_v1.hpp"
#include "clob_client/order_utils/model/order_data_v2.hpp"
#include "clob_client/required.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client {

using Json = platform::value::Json;

// ---- Named text constants --------------------------------------------------

struct OrderType {
  static constexpr char GTC[] = "GTC";  // good till cancelled
  static constexpr char FOK[] = "FOK";  // fill or kill
  static constexpr char GTD[] = "GTD";  // good till date
  static constexpr char FAK[] = "FAK";  // fill and kill
};

struct AssetType {
  static constexpr char COLLATERAL[] = "COLLATERAL";
  static constexpr char CONDITIONAL[] = "CONDITIONAL";
};

struct PriceHistoryInterval {
  static constexpr char MAX[] = "max";
  static constexpr char ONE_WEEK[] = "1w";
  static constexpr char ONE_DAY[] = "1d";
  static constexpr char SIX_HOURS[] = "6h";
  static constexpr char ONE_HOUR[] = "1h";
};

// A market's minimum price increment: one of "0.1", "0.01", "0.001",
// "0.0001". Held as text and not checked here.
using TickSize = std::string;

// ---- Credentials and signed requests ---------------------------------------

// Level-2 credentials of the order-book service.
struct ApiCreds {
  Required<std::string> api_key;
  Required<std::string> api_secret;
  Required<std::string> api_passphrase;
  bool operator==(const ApiCreds&) const = default;
};

// The input of one level-2 signed request. `request_path` is the endpoint path
// (with an appended identifier where the endpoint takes one), without host
// and query. When `serialized_body` is present the signature covers it rather
// than `body`.
struct RequestArgs {
  Required<std::string> method;
  Required<std::string> request_path;
  std::optional<Json> body{};
  std::optional<std::string> serialized_body{};
  bool operator==(const RequestArgs&) const = default;
};

// ---- Order inputs ----------------------------------------------------------

// A version-2 limit order.
struct OrderArgsV2 {
  Required<std::string> token_id;
  Required<double> price;
  Required<double> size;
  Required<std::string> side;  // "BUY" or "SELL"
  std::int64_t expiration = 0;
  std::string builder_code = BYTES32_ZERO;
  std::string metadata = BYTES32_ZERO;
  std::optional<double> user_usdc_balance{};  // absent: not given (0 is a balance)
  bool operator==(const OrderArgsV2&) const = default;
};
using OrderArgs = OrderArgsV2;

// A version-1 (legacy) limit order.
struct OrderArgsV1 {
  Required<std::string> token_id;
  Required<double> price;
  Required<double> size;
  Required<std::string> side;
  std::int64_t expiration = 0;
  std::int64_t fee_rate_bps = 0;
  std::int64_t nonce = 0;
  std::string taker = ZERO_ADDRESS;
  std::string builder_code = BYTES32_ZERO;
  bool operator==(const OrderArgsV1&) const = default;
};

// A version-2 market order. `amount` is the collateral to spend for a buy and
// the shares to sell for a sell; a price of 0 means "take it from the book".
struct MarketOrderArgsV2 {
  Required<std::string> token_id;
  Required<double> amount;
  Required<std::string> side;
  double price = 0;
  std::string order_type = OrderType::FOK;
  double user_usdc_balance = 0;  // 0: not given
  std::string builder_code = BYTES32_ZERO;
  std::string metadata = BYTES32_ZERO;
  bool operator==(const MarketOrderArgsV2&) const = default;
};
using MarketOrderArgs = MarketOrderArgsV2;

// A version-1 (legacy) market order.
struct MarketOrderArgsV1 {
  Required<std::string> token_id;
  Required<double> amount;
  Required<std::string> side;
  double price = 0;
  std::string order_type = OrderType::FOK;
  std::int64_t fee_rate_bps = 0;
  std::int64_t nonce = 0;
  std::string taker = ZERO_ADDRESS;
  std::string builder_code = BYTES32_ZERO;
  bool operator==(const MarketOrderArgsV1&) const = default;
};

// The resolved options of one order.
struct CreateOrderOptions {
  Required<TickSize> tick_size;
  Required<bool> neg_risk;
  bool operator==(const CreateOrderOptions&) const = default;
};

// The options a caller may give with an order.
struct PartialCreateOrderOptions {
  std::optional<TickSize> tick_size{};
  std::optional<bool> neg_risk{};
  bool operator==(const PartialCreateOrderOptions&) const = default;
};

// Decimal places used when an order's numbers are rounded (whole numbers).
struct RoundConfig {
  Required<int> price;
  Required<int> size;
  Required<int> amount;
  bool operator==(const RoundConfig&) const = default;
};

// The exchange's contract addresses on one chain (see config.hpp).
struct ContractConfig {
  Required<std::string> exchange;
  Required<std::string> neg_risk_adapter;
  Required<std::string> neg_risk_exchange;
  Required<std::string> collateral;
  Required<std::string> conditional_tokens;
  Required<std::string> exchange_v2;
  Required<std::string> neg_risk_exchange_v2;
  bool operator==(const ContractConfig&) const = default;
};

// Builder fee attribution given to the REST client.
struct BuilderConfig {
  std::string builder_address{};
  std::string builder_code = BYTES32_ZERO;
  bool operator==(const BuilderConfig&) const = default;
};

// ---- Book snapshots ----------------------------------------------------------
// The members of a book keep the JSON type in which the service sent them
// (texts and a boolean in practice); null is absent. The book hash writes
// them back in that type.

// One price level of a book.
struct OrderSummary {
  Json price{};
  Json size{};
  bool operator==(const OrderSummary&) const = default;

  // Field name to value, in field order; a fresh value on each call.
  Json as_dict() const;
  // `as_dict` as JSON text with ", " and ": " separators, non-ASCII escaped.
  std::string json() const;
};

// One snapshot of a token's book.
struct OrderBookSummary {
  Json market{};
  Json asset_id{};
  Json timestamp{};
  std::optional<std::vector<OrderSummary>> bids{};
  std::optional<std::vector<OrderSummary>> asks{};
  Json min_order_size{};
  Json neg_risk{};
  Json tick_size{};
  Json last_trade_price{};
  Json hash{};
  bool operator==(const OrderBookSummary&) const = default;

  // Field name to value, in field order, the levels as {price, size} maps.
  Json as_dict() const;
  // `as_dict` as compact JSON text ("," and ":"), non-ASCII escaped.
  std::string json() const;
};

// ---- Query parameters --------------------------------------------------------

// One token of a batch book or price query. The side is kept as given when it
// is text; an integer side (the order side enumeration included) becomes
// "BUY" for 0 and "SELL" for any other integer.
struct BookParams {
  std::string token_id;
  std::string side;

  BookParams(std::string token_id_, std::string side_ = {}) : token_id(std::move(token_id_)), side(std::move(side_)) {}
  template <class Int>
    requires(std::is_integral_v<Int> || std::is_enum_v<Int>)
  BookParams(std::string token_id_, Int side_)
      : token_id(std::move(token_id_)), side(static_cast<long long>(side_) == 0 ? "BUY" : "SELL") {}
  bool operator==(const BookParams&) const = default;
};

// Filters of the caller's trade listing.
struct TradeParams {
  std::optional<std::string> id{};
  std::optional<std::string> maker_address{};
  std::optional<std::string> market{};
  std::optional<std::string> asset_id{};
  std::optional<std::int64_t> before{};
  std::optional<std::int64_t> after{};
  bool operator==(const TradeParams&) const = default;
};

// Filters of the caller's open-order listing.
struct OpenOrderParams {
  std::optional<std::string> id{};
  std::optional<std::string> market{};
  std::optional<std::string> asset_id{};
  bool operator==(const OpenOrderParams&) const = default;
};

// The notifications to drop.
struct DropNotificationParams {
  std::optional<std::vector<std::string>> ids{};
  bool operator==(const DropNotificationParams&) const = default;
};

// The subject of a balance-and-allowance query; signature type -1: not given.
struct BalanceAllowanceParams {
  std::optional<std::string> asset_type{};  // an AssetType text
  std::optional<std::string> token_id{};
  int signature_type = -1;
  bool operator==(const BalanceAllowanceParams&) const = default;
};

struct OrderScoringParams {
  Required<std::string> orderId;
  bool operator==(const OrderScoringParams&) const = default;
};

struct OrdersScoringParams {
  Required<std::vector<std::string>> orderIds;
  bool operator==(const OrdersScoringParams&) const = default;
};

// The order to cancel.
struct OrderPayload {
  Required<std::string> orderID;
  bool operator==(const OrderPayload&) const = default;
};

// The scope of cancelling all of the caller's orders in a market or token.
struct OrderMarketCancelParams {
  std::optional<std::string> market{};
  std::optional<std::string> asset_id{};
  bool operator==(const OrderMarketCancelParams&) const = default;
};

// Filters of a builder's trade listing (`before` and `after` are texts here).
struct BuilderTradeParams {
  Required<std::string> builder_code;
  std::optional<std::string> id{};
  std::optional<std::string> maker_address{};
  std::optional<std::string> market{};
  std::optional<std::string> asset_id{};
  std::optional<std::string> before{};
  std::optional<std::string> after{};
  bool operator==(const BuilderTradeParams&) const = default;
};

// A signed order of either version (only version 2 has a timestamp).
using SignedOrder = std::variant<order_utils::model::SignedOrderV1, order_utils::model::SignedOrderV2>;

// One entry of a batch of signed orders to post. The batch post writes each
// order's wire form by the order's own version, whichever record holds it.

struct PostOrdersV1Args {
  Required<SignedOrder> order;
  std::string orderType = OrderType::GTC;
  bool deferExec = false;
  bool operator==(const PostOrdersV1Args&) const = default;
};

struct PostOrdersV2Args {
  Required<SignedOrder> order;
  std::string orderType = OrderType::GTC;
  bool deferExec = false;
  bool operator==(const PostOrdersV2Args&) const = default;
};

using PostOrdersArgs = std::variant<PostOrdersV1Args, PostOrdersV2Args>;

// The price history to fetch.
struct PricesHistoryParams {
  std::optional<std::string> market{};
  std::optional<std::int64_t> start_ts{};
  std::optional<std::int64_t> end_ts{};
  std::optional<std::int64_t> fidelity{};
  std::optional<std::string> interval{};  // a PriceHistoryInterval text
  bool operator==(const PricesHistoryParams&) const = default;
};

struct EarningsParams {
  std::optional<std::string> date{};
  std::optional<std::string> market{};
  bool operator==(const EarningsParams&) const = default;
};

struct RewardsMarketsParams {
  std::optional<std::string> condition_id{};
  std::optional<std::string> next_cursor{};
  bool operator==(const RewardsMarketsParams&) const = default;
};

// ---- Markets, fees and builder keys --------------------------------------------

// A token's market fee parameters, as the REST client caches them.
struct FeeInfo {
  double rate = 0.0;
  double exponent = 0.0;
  bool operator==(const FeeInfo&) const = default;
};

// A builder's fee rates as fractions (basis points / BUILDER_FEES_BPS).
struct BuilderFeeRate {
  double maker = 0.0;
  double taker = 0.0;
  bool operator==(const BuilderFeeRate&) const = default;
};

struct FeeDetails {
  double fee_rate = 0.0;
  std::int64_t exponent = 0;
  bool taker_only = false;
  bool operator==(const FeeDetails&) const = default;
};

struct ClobRewards {
  std::optional<double> min_size{};
  std::optional<double> max_spread{};
  std::optional<bool> enabled{};
  std::optional<bool> skip_min_order_age{};
  std::optional<std::int64_t> min_order_age_seconds{};
  bool operator==(const ClobRewards&) const = default;
};

struct ClobToken {
  Required<std::string> token_id;
  Required<std::string> outcome;
  bool operator==(const ClobToken&) const = default;
};

struct MarketDetails {
  Required<std::string> condition_id;
  std::optional<std::vector<ClobToken>> tokens{};
  std::optional<double> min_tick_size{};
  std::optional<bool> neg_risk{};
  std::optional<FeeDetails> fee_details{};
  std::optional<std::int64_t> maker_base_fee{};
  std::optional<std::int64_t> taker_base_fee{};
  std::optional<ClobRewards> rewards{};
  std::optional<bool> accepting_orders{};
  std::optional<double> min_order_size{};
  std::optional<std::int64_t> seconds_delay{};
  std::optional<std::string> game_start_time{};
  std::optional<bool> clear_book_on_start{};
  std::optional<std::string> accepting_orders_timestamp{};
  std::optional<bool> rfq_enabled{};
  std::optional<bool> taker_order_delay_enabled{};
  std::optional<bool> blockaid_check_enabled{};
  bool operator==(const MarketDetails&) const = default;
};

// The caller's closed-only status.
struct BanStatus {
  bool closed_only = false;
  bool operator==(const BanStatus&) const = default;
};

struct OrderScoring {
  bool scoring = false;
  bool operator==(const OrderScoring&) const = default;
};

struct BuilderApiKey {
  Required<std::string> key;
  Required<std::string> secret;
  Required<std::string> passphrase;
  bool operator==(const BuilderApiKey&) const = default;
};

struct BuilderApiKeyResponse {
  Required<std::string> key;
  std::optional<std::string> created_at{};
  std::optional<std::string> revoked_at{};
  bool operator==(const BuilderApiKeyResponse&) const = default;
};

}  // namespace quillmoor::clob_client
