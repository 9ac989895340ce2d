// ClobClient: liquidity rewards, order scoring and earnings.
#include <stdexcept>

#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"

namespace quillmoor::clob_client {

using endpoints::PathId;

// Public listing: no headers are passed, so no key is needed. It reads from the first cursor, and
// the final false asks for all pages instead of just the first.
Json ClobClient::get_current_rewards() {
  return read_pages(
      endpoints::GET_REWARDS_MARKETS_CURRENT, std::nullopt,
      [](const std::string& cursor) {
        return QueryParams{{"next_cursor", cursor}};
      },
      INITIAL_CURSOR, false);
}

// The condition id is part of the path, not of the query, so the path is built once and only the
// cursor changes between pages.
Json ClobClient::get_raw_rewards_for_market(const std::string& condition_id) {
  const std::string path = endpoints::path_with_id(endpoints::GET_REWARDS_MARKETS, PathId::condition_id, condition_id);
  return read_pages(
      path, std::nullopt,
      [](const std::string& cursor) {
        return QueryParams{{"next_cursor", cursor}};
      },
      INITIAL_CURSOR, false);
}

Json ClobClient::is_order_scoring(const std::optional<OrderScoringParams>& params) {
  // The level check comes before any header is built, so a client without credentials fails
  // without sending the request.
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::IS_ORDER_SCORING);
  std::optional<QueryParams> q;
  // With no params or an empty id the query stays unset and the request still goes out, just
  // without order_id.
  if (params && !params->orderId.empty()) q = QueryParams{{"order_id", params->orderId.get()}};
  return _get(url(endpoints::IS_ORDER_SCORING), std::move(h), q);
}

Json ClobClient::are_orders_scoring(const std::optional<OrdersScoringParams>& params) {
  assert_level_2_auth();
  // Starts as an array, so absent params send [] and not null.
  Json body = Json::array();
  if (params)
    for (const auto& id : params->orderIds) body.push_back(id);
  return send_signed_body(http_helpers::POST, endpoints::ARE_ORDERS_SCORING, body);
}

Json ClobClient::get_earnings_for_user_for_day(const std::string& date) {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_EARNINGS_FOR_USER_FOR_DAY);
  // The type is read once, so all pages of the call carry the same value.
  const int sig = builder.signature_type;
  // The headers were signed over the path alone, so one set serves every page although the cursor
  // in the query changes.
  return read_pages(
      endpoints::GET_EARNINGS_FOR_USER_FOR_DAY, h,
      [&](const std::string& cursor) {
        return QueryParams{{"date", date}, {"signature_type", sig}, {"next_cursor", cursor}};
      },
      INITIAL_CURSOR, false);
}

// The totals come as one answer, so this is a single signed request with no cursor.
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
        // Nothing is filtered out here: empty order_by and position values are sent as they are,
        // and no_competition is sent when false too.
        return QueryParams{{"date", date},         {"signature_type", sig}, {"next_cursor", cursor},
                           {"order_by", order_by}, {"position", position},  {"no_competition", no_competition}};
      },
      INITIAL_CURSOR, false);
}

Json ClobClient::get_reward_percentages() {
  assert_level_2_auth();
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::GET_LIQUIDITY_REWARD_PERCENTAGES);
  // The query carries only the client's signature type; no date is taken or sent.
  return _get(url(endpoints::GET_LIQUIDITY_REWARD_PERCENTAGES), std::move(h),
              QueryParams{{"signature_type", builder.signature_type}});
}

}  // namespace quillmoor::clob_client
