// ClobClient: public market data and the book hash.
#include <stdexcept>

#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/utilities.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::clob_client {

namespace value = platform::value;
using endpoints::PathId;

// Reads public market data without authentication headers, so it works at every level, and returns
// the service's answers unparsed. Single lookups put their identifier in the query, or in the path
// after a check by path_with_id. Batch lookups post the array built by _book_params_to_json, which
// brings records and free-form objects into one shape. The book hash is the exception: it is
// computed locally from a summary.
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
      // A copy, so the changes below leave the caller's object alone. Entries with other names are
      // carried along too.
      entry = map;
    }
    // Runs for records and objects alike. Only integers are rewritten: 0 becomes "BUY" and 1
    // becomes "SELL", while a text or a fraction such as 1.0 stays as it is.
    if (auto side = entry.find("side"); side != entry.end() && side->is_number_integer())
      *side = value::as_int64(*side) == 0 ? "BUY" : "SELL";
    // Collected in a new object, so nothing is erased from the one being walked. An element
    // {"token_id": "7", "side": ""} becomes {"token_id": "7"}; one that loses all its entries
    // still adds {}, so the array keeps one object per element.
    Json kept = Json::object();
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      // The is_string test must come first, because get_ref throws on a value of another type.
      // Zero and false are kept.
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
  // Fetches one page for the given cursor, as do the three listings below; going on to the next
  // page is left to the caller.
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
  // The id becomes part of the address here, so path_with_id checks it before the request is made.
  return _get(url(endpoints::path_with_id(endpoints::GET_MARKET, PathId::condition_id, condition_id)));
}

Json ClobClient::get_market_trades_events(const std::string& condition_id) const {
  return _get(url(endpoints::path_with_id(endpoints::GET_MARKET_TRADES_EVENTS, PathId::condition_id, condition_id)));
}

Json ClobClient::get_order_book(const std::string& token_id) const {
  // The token id goes into the query, so it does not pass through path_with_id.
  return _get(url(endpoints::GET_ORDER_BOOK), std::nullopt, QueryParams{{"token_id", token_id}});
}

Json ClobClient::get_order_books(const std::vector<BookParamsItem>& params) const {
  // The body is built before the post, so a bad element throws std::invalid_argument and nothing
  // is sent. The other batch calls work the same way.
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
  // Hands over to the text overload. Any integer but 0, negative ones included, asks for "SELL".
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
  // Tests only whether the values are present. A start without an end throws unless an interval is
  // given; with an interval, either timestamp may be missing.
  if (!params.interval && (!params.start_ts || !params.end_ts))
    throw std::invalid_argument("get_prices_history requires either interval or both start_ts and end_ts");
  QueryParams q;
  // An empty market is dropped like an absent one, and the query then names no market. The fields
  // below are sent whenever they are set, so a timestamp of 0 goes out too.
  if (params.market && !params.market->empty()) q.emplace_back("market", *params.market);
  if (params.start_ts) q.emplace_back("startTs", *params.start_ts);
  if (params.end_ts) q.emplace_back("endTs", *params.end_ts);
  if (params.fidelity) q.emplace_back("fidelity", *params.fidelity);
  // Sent alongside any timestamps that were given; the interval does not replace them here.
  if (params.interval) q.emplace_back("interval", *params.interval);
  return _get(url(endpoints::GET_PRICES_HISTORY), std::nullopt, q);
}

std::string ClobClient::get_order_book_hash(OrderBookSummary& orderbook) const {
  return generate_orderbook_summary_hash(orderbook);
}

std::string ClobClient::get_order_book_hash(const Json& orderbook) const {
  // The hash is written into this local summary, so the caller's JSON keeps its own hash, unlike
  // the summary passed to the overload above.
  OrderBookSummary summary = parse_raw_orderbook_summary(orderbook);
  return generate_orderbook_summary_hash(summary);
}

}  // namespace quillmoor::clob_client
