// ClobClient: cancels, heartbeat, notifications and balance allowance.
#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"

namespace quillmoor::clob_client {

namespace {

// Sends the level-2 requests that cancel orders, keep the heartbeat, handle notifications and read
// or update the balance allowance. Calls with a JSON body hand it to send_signed_body, which signs
// and sends one text. The others first get headers from _l2_headers for a method and a bare path,
// then send with that same method and path. Their query is added afterwards and is not part of
// what is signed.
void add_if_set(QueryParams& q, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) q.emplace_back(key, *v);
}

}  // namespace

Json ClobClient::cancel_order(const OrderPayload& payload) {
  assert_level_2_auth();
  Json body = Json::object();
  body["orderID"] = payload.orderID.get();
  return send_signed_body(http_helpers::DELETE, endpoints::CANCEL, body);
}

Json ClobClient::cancel_orders(const std::vector<std::string>& order_hashes) {
  assert_level_2_auth();
  Json body = Json::array();
  // The body is a bare array in the caller's order, duplicates included. An empty list still sends
  // a request, with [] as its body.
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
  // An absent or empty filter is left out of the body. With neither set the request still goes
  // out, with {} as its body.
  if (payload.market && !payload.market->empty()) body["market"] = *payload.market;
  if (payload.asset_id && !payload.asset_id->empty()) body["asset_id"] = *payload.asset_id;
  return send_signed_body(http_helpers::DELETE, endpoints::CANCEL_MARKET_ORDERS, body);
}

Json ClobClient::post_heartbeat(const std::string& heartbeat_id) {
  Json body = Json::object();
  // Written even when empty, unlike the filters above, so the body always has this entry.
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
  // With no parameters to send, the query is passed as absent rather than as an empty list.
  return _delete(url(endpoints::DROP_NOTIFICATIONS), std::move(h), std::nullopt,
                 q.empty() ? std::nullopt : std::optional<QueryParams>(std::move(q)));
}

namespace {

// The signature type goes out even without a record. For type 1, an empty asset type and token
// "5", the query is signature_type=1, token_id=5.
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
  // The update is a GET as well, so GET is the method to sign here.
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::UPDATE_BALANCE_ALLOWANCE);
  return _get(url(endpoints::UPDATE_BALANCE_ALLOWANCE), std::move(h), balance_query(builder.signature_type, params));
}

}  // namespace quillmoor::clob_client
