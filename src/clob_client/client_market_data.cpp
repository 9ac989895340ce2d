// ClobClient: public market data, the book hash, API keys and rewards.
#include <stdexcept>

#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/utilities.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::clob_client {

namespace value = platform::value;
using endpoints::PathId;

Json _book_params_to_json(const std::vector<BookParamsItem>& params) {
  Json out = Json::array();
  for (const auto& item : params) {
    Json entry = Json::object();
    if (const auto* record = std::get_if<BookParams>(&item)) {
      entry["token_id"] = record->token_id;
      entry["side"] = record->side;
    } else {
      const Json& map = std::get<Json>(item);
      if (!map.is_object()) throw std::invalid_argument("a book parameter is neither BookParams nor an object");
      entry = map;
    }
    if (auto side = entry.find("side"); side != entry.end() && side->is_number_integer())
      *side = value::as_int64(*side) == 0 ? "BUY" : "SELL";
    Json kept = Json::object();
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) continue;
      kept[it.key()] = *it;
    }
    out.push_back(std::move(kept));
  }
  return out;
}

Json ClobClient::get_ok() const { return _get(url(endpoints::OK)); }

Json ClobClient::get_server_time() const { return _get(url(endpoints::TIME)); }

Json ClobClient::get_sampling_simplified_markets(const std::string& next_cursor) const {
  return _get(url(endpoints::GET_SAMPLING_SIMPLIFIED_MARKETS), std::nullopt, QueryParams{{"next_cursor", next_cursor}});
}

Json ClobClient::get_sampling_markets(const std::string& next_cursor) const {
  return _get(url(endpoints::GET_SAMPLING_MARKETS), std::nullopt, QueryParams{{"next_cursor", next_cursor}});
}

Json ClobClient::get_simplified_markets(const std::string& next_cursor) const {
  return _get(url(endpoints::GET_SIMPLIFIED_MARKETS), std::nullopt, QueryParams{{"next_cursor", next_cursor}});
}

Json ClobClient::get_markets(const std::string& next_cursor) const {
  return _get(url(endpoints::GET_MARKETS), std::nullopt, QueryParams{{"next_cursor", next_cursor}});
}

Json ClobClient::get_market(const std::string& condition_id) const {
  return _get(url(endpoints::path_with_id(endpoints::GET_MARKET, PathId::condition_id, condition_id)));
}

Json ClobClient::get_market_trades_events(const std::string& condition_id) const {
  return _get(url(endpoints::path_with_id(endpoints::GET_MARKET_TRADES_EVENTS, PathId::condition_id, condition_id)));
}

Json ClobClient::get_order_book(const std::string& token_id) const {
  return _get(url(endpoints::GET_ORDER_BOOK), std::nullopt, QueryParams{{"token_id", token_id}});
}

Json ClobClient::get_order_books(const std::vector<BookParamsItem>& params) const {
  return _post(url(endpoints::GET_ORDER_BOOKS), std::nullopt, _book_params_to_json(params));
}

Json ClobClient::get_midpoint(const std::string& token_id) const {
  return _get(url(endpoints::GET_MIDPOINT), std::nullopt, QueryParams{{"token_id", token_id}});
}

Json ClobClient::get_midpoints(const std::vector<BookParamsItem>& params) const {
  return _post(url(endpoints::GET_MIDPOINTS), std::nullopt, _book_params_to_json(params));
}

Json ClobClient::get_price(const std::string& token_id, const std::string& side) const {
  return _get(url(endpoints::GET_PRICE), std::nullopt, QueryParams{{"token_id", token_id}, {"side", side}});
}

Json ClobClient::get_price(const std::string& token_id, int side) const {
  return get_price(token_id, std::string(side == 0 ? "BUY" : "SELL"));
}

Json ClobClient::get_prices(const std::vector<BookParamsItem>& params) const {
  return _post(url(endpoints::GET_PRICES), std::nullopt, _book_params_to_json(params));
}

Json ClobClient::get_spread(const std::string& token_id) const {
  return _get(url(endpoints::GET_SPREAD), std::nullopt, QueryParams{{"token_id", token_id}});
}

Json ClobClient::get_spreads(const std::vector<BookParamsItem>& params) const {
  return _post(url(endpoints::GET_SPREADS), std::nullopt, _book_params_to_json(params));
}

Json ClobClient::get_last_trade_price(const std::string& token_id) const {
  return _get(url(endpoints::GET_LAST_TRADE_PRICE), std::nullopt, QueryParams{{"token_id", token_id}});
}

Json ClobClient::get_last_trades_prices(const std::vector<BookParamsItem>& params) const {
  return _post(url(endpoints::GET_LAST_TRADES_PRICES), std::nullopt, _book_params_to_json(params));
}

Json ClobClient::get_prices_history(const PricesHistoryParams& params) const {
  if (!params.interval && (!params.start_ts || !params.end_ts))
    throw std::invalid_argument("get_prices_history requires either interval or both start_ts and end_ts");
  QueryParams q;
  if (params.market && !params.market->empty()) q.emplace_back("market", *params.market);
  if (params.start_ts) q.emplace_back("startTs", *params.start_ts);
  if (params.end_ts) q.emplace_back("endTs", *params.end_ts);
  if (params.fidelity) q.emplace_back("fidelity", *params.fidelity);
  if (params.interval) q.emplace_back("interval", *params.interval);
  return _get(url(endpoints::GET_PRICES_HISTORY), std::nullopt, q);
}

std::string ClobClient::get_order_book_hash(OrderBookSummary& orderbook) const {
  return generate_orderbook_summary_hash(orderbook);
}

std::string ClobClient::get_order_book_hash(const Json& orderbook) const {
  OrderBookSummary summary = parse_raw_orderbook_summary(orderbook);
  return generate_orderbook_summary_hash(summary);
}

// ---- API keys ----------------------------------------------------------------------------

namespace {

ApiCreds creds_of(const Json& answer) {
  auto text = [&](const char* key) {
    if (!answer.is_object()) throw std::invalid_argument("credentials answer is no object");
    auto it = answer.find(key);
    if (it == answer.end()) throw std::out_of_range(std::string("credentials answer has no \"") + key + "\"");
    if (!it->is_string()) throw std::invalid_argument(std::string("credentials answer \"") + key + "\" is no text");
    return it->get<std::string>();
  };
  std::string key = text("apiKey");
  std::string secret = text("secret");
  std::string passphrase = text("passphrase");
  return ApiCreds{.api_key = std::move(key), .api_secret = std::move(secret), .api_passphrase = std::move(passphrase)};
}

}  // namespace

ApiCreds ClobClient::create_api_key(std::optional<std::int64_t> nonce) {
  HeaderList h = _l1_headers(nonce);
  return creds_of(_post(url(endpoints::CREATE_API_KEY), std::move(h)));
}

ApiCreds ClobClient::derive_api_key(std::optional<std::int64_t> nonce) {
  HeaderList h = _l1_headers(nonce);
  return creds_of(_get(url(endpoints::DERIVE_API_KEY), std::move(h)));
}

ApiCreds ClobClient::create_or_derive_api_key(std::optional<std::int64_t> nonce) {
  try {
    ApiCreds created = create_api_key(nonce);
    if (!created.api_key.empty()) return created;
  } catch (const std::exception&) {
    // Dropped: the derive below decides.
  }
  return derive_api_key(nonce);
}

Json ClobClient::get_api_keys() {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_API_KEYS);
  return _get(url(endpoints::GET_API_KEYS), std::move(h));
}

Json ClobClient::get_closed_only_mode() {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::CLOSED_ONLY);
  return _get(url(endpoints::CLOSED_ONLY), std::move(h));
}

Json ClobClient::delete_api_key() {
  HeaderList h = _l2_headers(http_helpers::DELETE, endpoints::DELETE_API_KEY);
  return _delete(url(endpoints::DELETE_API_KEY), std::move(h));
}

Json ClobClient::create_builder_api_key() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::POST, endpoints::CREATE_BUILDER_API_KEY);
  return _post(url(endpoints::CREATE_BUILDER_API_KEY), std::move(h));
}

Json ClobClient::get_builder_api_keys() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_BUILDER_API_KEYS);
  return _get(url(endpoints::GET_BUILDER_API_KEYS), std::move(h));
}

Json ClobClient::revoke_builder_api_key() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::DELETE, endpoints::REVOKE_BUILDER_API_KEY);
  return _delete(url(endpoints::REVOKE_BUILDER_API_KEY), std::move(h));
}

Json ClobClient::create_readonly_api_key() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::POST, endpoints::CREATE_READONLY_API_KEY);
  return _post(url(endpoints::CREATE_READONLY_API_KEY), std::move(h));
}

Json ClobClient::get_readonly_api_keys() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_READONLY_API_KEYS);
  return _get(url(endpoints::GET_READONLY_API_KEYS), std::move(h));
}

Json ClobClient::delete_readonly_api_key(const std::string& key) {
  assert_level_2_auth();
  Json body = Json::object();
  body["key"] = key;
  return send_signed_body(http_helpers::DELETE, endpoints::DELETE_READONLY_API_KEY, body);
}

// ---- Rewards -----------------------------------------------------------------------------

Json ClobClient::get_current_rewards() {
  return read_pages(
      endpoints::GET_REWARDS_MARKETS_CURRENT, std::nullopt,
      [](const std::string& cursor) { return QueryParams{{"next_cursor", cursor}}; }, INITIAL_CURSOR, false);
}

Json ClobClient::get_raw_rewards_for_market(const std::string& condition_id) {
  const std::string path = endpoints::path_with_id(endpoints::GET_REWARDS_MARKETS, PathId::condition_id, condition_id);
  return read_pages(
      path, std::nullopt, [](const std::string& cursor) { return QueryParams{{"next_cursor", cursor}}; },
      INITIAL_CURSOR, false);
}

Json ClobClient::is_order_scoring(const std::optional<OrderScoringParams>& params) {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::IS_ORDER_SCORING);
  std::optional<QueryParams> q;
  if (params && !params->orderId.empty()) q = QueryParams{{"order_id", params->orderId.get()}};
  return _get(url(endpoints::IS_ORDER_SCORING), std::move(h), q);
}

Json ClobClient::are_orders_scoring(const std::optional<OrdersScoringParams>& params) {
  assert_level_2_auth();
  Json body = Json::array();
  if (params)
    for (const auto& id : params->orderIds) body.push_back(id);
  return send_signed_body(http_helpers::POST, endpoints::ARE_ORDERS_SCORING, body);
}

Json ClobClient::get_earnings_for_user_for_day(const std::string& date) {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_EARNINGS_FOR_USER_FOR_DAY);
  const int sig = builder.signature_type;
  return read_pages(
      endpoints::GET_EARNINGS_FOR_USER_FOR_DAY, h,
      [&](const std::string& cursor) {
        return QueryParams{{"date", date}, {"signature_type", sig}, {"next_cursor", cursor}};
      },
      INITIAL_CURSOR, false);
}

Json ClobClient::get_total_earnings_for_user_for_day(const std::string& date) {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_TOTAL_EARNINGS_FOR_USER_FOR_DAY);
  return _get(url(endpoints::GET_TOTAL_EARNINGS_FOR_USER_FOR_DAY), std::move(h),
              QueryParams{{"date", date}, {"signature_type", builder.signature_type}});
}

Json ClobClient::get_user_earnings_and_markets_config(const std::string& date, const std::string& order_by,
                                                      const std::string& position, bool no_competition) {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_REWARDS_EARNINGS_PERCENTAGES);
  const int sig = builder.signature_type;
  return read_pages(
      endpoints::GET_REWARDS_EARNINGS_PERCENTAGES, h,
      [&](const std::string& cursor) {
        return QueryParams{{"date", date},         {"signature_type", sig},   {"next_cursor", cursor},
                           {"order_by", order_by}, {"position", position}, {"no_competition", no_competition}};
      },
      INITIAL_CURSOR, false);
}

Json ClobClient::get_reward_percentages() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_LIQUIDITY_REWARD_PERCENTAGES);
  return _get(url(endpoints::GET_LIQUIDITY_REWARD_PERCENTAGES), std::move(h),
              QueryParams{{"signature_type", builder.signature_type}});
}

}  // namespace quillmoor::clob_client
