// ClobClient: the caller's orders and trades, with cursor paging.
#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"

namespace quillmoor::clob_client {

namespace {

using endpoints::PathId;

// An empty string counts as unset, so a market of "" adds no key at all instead of an empty
// filter. Keys are appended, so the order of the calls is the order of the query.
void add_if_set(QueryParams& q, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) q.emplace_back(key, *v);
}
// Zero counts as unset here, so after = 0 sends no bound, while a negative number is still sent.
void add_if_set(QueryParams& q, const char* key, const std::optional<std::int64_t>& v) {
  if (v && *v != 0) q.emplace_back(key, *v);
}

// An absent and an empty cursor both start from INITIAL_CURSOR; other text passes through
// unchecked, which lets a caller resume from a cursor of an earlier answer.
std::string first_cursor(const std::optional<std::string>& next_cursor) {
  return next_cursor && !next_cursor->empty() ? *next_cursor : std::string(INITIAL_CURSOR);
}

// Shared by get_trades and get_trades_paginated, so both filter alike. The cursor goes in last and
// without a check, even when no filter is set.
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
  // A missing member and an answer that is no object both read as null, so the result has its four
  // keys whatever came back.
  auto member = [&](const char* key) -> Json {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it == answer.end() ? Json(nullptr) : *it;
  };
  Json trades = Json::array();
  // Null or absent data leaves trades an empty array, so callers can loop over it without a null
  // check.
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
  // One string serves both the signature and the URL: the signature covers the path, so the two
  // must not differ.
  const std::string path = endpoints::path_with_id(endpoints::GET_ORDER, PathId::order_id, order_id);
  HeaderList h = _l2_headers(http_helpers::GET, path);
  return _get(url(path), std::move(h));
}

Json ClobClient::get_open_orders(const std::optional<OpenOrderParams>& params, bool only_first_page,
                                 const std::optional<std::string>& next_cursor) {
  // Signed once, before paging, over the path without its query. The cursor can therefore change
  // from page to page under the same headers, and missing credentials raise before a page is read.
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::ORDERS);
  return read_pages(
      endpoints::ORDERS, h,
      [&](const std::string& cursor) {
        // Built anew for each cursor; params is captured by reference and must outlive the paging.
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
      [](const std::string& cursor) {
        return QueryParams{{"next_cursor", cursor}};
      },
      first_cursor(next_cursor), only_first_page);
}

Json ClobClient::get_trades(const std::optional<TradeParams>& params, bool only_first_page,
                            const std::optional<std::string>& next_cursor) {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::TRADES);
  return read_pages(
      endpoints::TRADES, h, [&](const std::string& cursor) { return trade_query(params, cursor); },
      first_cursor(next_cursor), only_first_page);
}

// Sends exactly one request and keeps the page's own next_cursor, limit and count, which
// get_trades drops by joining pages. The cursor is not compared with the end marker.
Json ClobClient::get_trades_paginated(const std::optional<TradeParams>& params,
                                      const std::optional<std::string>& next_cursor) {
  HeaderList h = _l2_headers(http_helpers::GET, endpoints::TRADES);
  return single_page(_get(url(endpoints::TRADES), std::move(h), trade_query(params, first_cursor(next_cursor))));
}

Json ClobClient::get_builder_trades(const BuilderTradeParams& params, const std::optional<std::string>& next_cursor) {
  // Checked before anything is sent, so a missing code costs no request.
  if (params.builder_code.empty() || params.builder_code == BYTES32_ZERO)
    throw ZivaException("builder_code is required and cannot be zero");
  QueryParams q{{"builder_code", params.builder_code.get()}};
  add_if_set(q, "id", params.id);
  add_if_set(q, "maker_address", params.maker_address);
  add_if_set(q, "market", params.market);
  add_if_set(q, "asset_id", params.asset_id);
  // These bounds are text, unlike those of TradeParams: "0" is sent, and only an empty string is
  // left out.
  add_if_set(q, "before", params.before);
  add_if_set(q, "after", params.after);
  q.emplace_back("next_cursor", first_cursor(next_cursor));
  // No headers are passed, so this call works without a key or credentials.
  return single_page(_get(url(endpoints::GET_BUILDER_TRADES), std::nullopt, q));
}

}  // namespace quillmoor::clob_client
