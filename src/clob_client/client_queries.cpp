// ClobClient: the caller's orders and trades, with cursor paging.
#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"

namespace quillmoor::clob_client {

namespace {

using endpoints::PathId;

void add_if_set(QueryParams& q, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) q.emplace_back(key, *v);
}
void add_if_set(QueryParams& q, const char* key, const std::optional<std::int64_t>& v) {
  if (v && *v != 0) q.emplace_back(key, *v);
}

std::string first_cursor(const std::optional<std::string>& next_cursor) {
  return next_cursor && !next_cursor->empty() ? *next_cursor : std::string(INITIAL_CURSOR);
}

QueryParams trade_query(const std::optional<TradeParams>& params, const std::string& cursor) {
  QueryParams q;
  if (params) {
    add_if_set(q, "market", params->market);
    add_if_set(q, "asset_id", params->asset_id);
    add_if_set(q, "after", params->after);
    add_if_set(q, "before", params->before);
    add_if_set(q, "maker_address", params->maker_address);
    add_if_set(q, "id", params->id);
  }
  q.emplace_back("next_cursor", cursor);
  return q;
}

// {"trades", "next_cursor", "limit", "count"} of one page answer.
Json single_page(const Json& answer) {
  auto member = [&](const char* key) -> Json {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it == answer.end() ? Json(nullptr) : *it;
  };
  Json trades = Json::array();
  const Json data = member("data");
  if (data.is_array())
    for (const auto& item : data) trades.push_back(item);
  Json out = Json::object();
  out["trades"] = std::move(trades);
  out["next_cursor"] = member("next_cursor");
  out["limit"] = member("limit");
  out["count"] = member("count");
  return out;
}

}  // namespace

Json ClobClient::get_order(const std::string& order_id) {
  const std::string path = endpoints::path_with_id(endpoints::GET_ORDER, PathId::order_id, order_id);
  HeaderList h = _l2_headers(http_helpers::GET, path);
  return _get(url(path), std::move(h));
}

Json ClobClient::get_open_orders(const std::optional<OpenOrderParams>& params, bool only_first_page,
                                 const std::optional<std::string>& next_cursor) {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::ORDERS);
  return read_pages(
      endpoints::ORDERS, h,
      [&](const std::string& cursor) {
        QueryParams q;
        if (params) {
          add_if_set(q, "market", params->market);
          add_if_set(q, "asset_id", params->asset_id);
          add_if_set(q, "id", params->id);
        }
        q.emplace_back("next_cursor", cursor);
        return q;
      },
      first_cursor(next_cursor), only_first_page);
}

Json ClobClient::get_pre_migration_orders(bool only_first_page, const std::optional<std::string>& next_cursor) {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::PRE_MIGRATION_ORDERS);
  return read_pages(
      endpoints::PRE_MIGRATION_ORDERS, h,
      [](const std::string& cursor) { return QueryParams{{"next_cursor", cursor}}; }, first_cursor(next_cursor),
      only_first_page);
}

Json ClobClient::get_trades(const std::optional<TradeParams>& params, bool only_first_page,
                            const std::optional<std::string>& next_cursor) {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::TRADES);
  return read_pages(
      endpoints::TRADES, h, [&](const std::string& cursor) { return trade_query(params, cursor); },
      first_cursor(next_cursor), only_first_page);
}

Json ClobClient::get_trades_paginated(const std::optional<TradeParams>& params,
                                      const std::optional<std::string>& next_cursor) {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::TRADES);
  return single_page(_get(url(endpoints::TRADES), std::move(h), trade_query(params, first_cursor(next_cursor))));
}

Json ClobClient::get_builder_trades(const BuilderTradeParams& params, const std::optional<std::string>& next_cursor) {
  if (params.builder_code.empty() || params.builder_code == BYTES32_ZERO)
    throw ZivaException("builder_code is required and cannot be zero");
  QueryParams q{{"builder_code", params.builder_code.get()}};
  add_if_set(q, "id", params.id);
  add_if_set(q, "maker_address", params.maker_address);
  add_if_set(q, "market", params.market);
  add_if_set(q, "asset_id", params.asset_id);
  add_if_set(q, "before", params.before);
  add_if_set(q, "after", params.after);
  q.emplace_back("next_cursor", first_cursor(next_cursor));
  return single_page(_get(url(endpoints::GET_BUILDER_TRADES), std::nullopt, q));
}

// ---- Cancels, heartbeat, notifications, balance ----------------------------------------

Json ClobClient::cancel_order(const OrderPayload& payload) {
  assert_level_2_auth();
  Json body = Json::object();
  body["orderID"] = payload.orderID.get();
  return send_signed_body(http_helpers::DELETE, endpoints::CANCEL, body);
}

Json ClobClient::cancel_orders(const std::vector<std::string>& order_hashes) {
  assert_level_2_auth();
  Json body = Json::array();
  for (const auto& h : order_hashes) body.push_back(h);
  return send_signed_body(http_helpers::DELETE, endpoints::CANCEL_ORDERS, body);
}

Json ClobClient::cancel_all() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::DELETE, endpoints::CANCEL_ALL);
  return _delete(url(endpoints::CANCEL_ALL), std::move(h));
}

Json ClobClient::cancel_market_orders(const OrderMarketCancelParams& payload) {
  assert_level_2_auth();
  Json body = Json::object();
  if (payload.market && !payload.market->empty()) body["market"] = *payload.market;
  if (payload.asset_id && !payload.asset_id->empty()) body["asset_id"] = *payload.asset_id;
  return send_signed_body(http_helpers::DELETE, endpoints::CANCEL_MARKET_ORDERS, body);
}

Json ClobClient::post_heartbeat(const std::string& heartbeat_id) {
  Json body = Json::object();
  body["heartbeat_id"] = heartbeat_id;
  return send_signed_body(http_helpers::POST, endpoints::POST_HEARTBEAT, body);
}

Json ClobClient::get_notifications() {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_NOTIFICATIONS);
  return _get(url(endpoints::GET_NOTIFICATIONS), std::move(h), QueryParams{{"signature_type", builder.signature_type}});
}

Json ClobClient::drop_notifications(const std::optional<DropNotificationParams>& params) {
  HeaderList h = _l2_headers(http_helpers::DELETE, endpoints::DROP_NOTIFICATIONS);
  QueryParams q = http_helpers::parse_drop_notification_params(params);
  return _delete(url(endpoints::DROP_NOTIFICATIONS), std::move(h), std::nullopt,
                 q.empty() ? std::nullopt : std::optional<QueryParams>(std::move(q)));
}

namespace {

QueryParams balance_query(int signature_type, const std::optional<BalanceAllowanceParams>& params) {
  QueryParams q{{"signature_type", signature_type}};
  if (params) {
    add_if_set(q, "asset_type", params->asset_type);
    add_if_set(q, "token_id", params->token_id);
  }
  return q;
}

}  // namespace

Json ClobClient::get_balance_allowance(const std::optional<BalanceAllowanceParams>& params) {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_BALANCE_ALLOWANCE);
  return _get(url(endpoints::GET_BALANCE_ALLOWANCE), std::move(h), balance_query(builder.signature_type, params));
}

Json ClobClient::update_balance_allowance(const std::optional<BalanceAllowanceParams>& params) {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::UPDATE_BALANCE_ALLOWANCE);
  return _get(url(endpoints::UPDATE_BALANCE_ALLOWANCE), std::move(h), balance_query(builder.signature_type, params));
}

}  // namespace quillmoor::clob_client
