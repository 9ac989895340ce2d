// RfqClient: the frame (authentication, headers, addresses, sending), creating
// and cancelling requests and quotes, and the lists.
#include "clob_client/rfq/rfq_client.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/http_helpers/helpers.hpp"
#include "clob_client/order_builder/builder.hpp"
#include "clob_client/order_builder/constants.hpp"
#include "clob_client/order_builder/helpers.hpp"
#include "clob_client/rfq/internal.hpp"
#include "clob_client/rfq/rfq_helpers.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client::rfq {

namespace value = platform::value;
namespace hh = http_helpers;

namespace {

// The query text of one value: texts as they are, numbers in their shortest
// form; a number that is not finite is refused.
std::string rfq_query_text(const Json& v) {
  // Only floating-point values can be infinite or NaN, so integers and texts skip the test.
  if (v.is_number_float() && !std::isfinite(v.get<double>()))
    throw platform::ValueError("query value is not a finite number: " + value::to_text(v));
  return value::to_text(v);
}

// Form encoding: letters, digits and "_.-~" stay, a blank becomes "+", any
// other byte "%XX".
std::string rfq_form_encode(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    // The text is cut at blanks so that each can be written as a bare "+", while a real "+" inside
    // a piece goes through percent_encode and becomes "%2B". For "a b/c" the pieces are "a" and
    // "b/c", giving "a+b%2Fc".
    const std::size_t blank = text.find(' ', start);
    out += platform::net::percent_encode(text.substr(start, blank == std::string_view::npos ? blank : blank - start));
    // Without a further blank the piece just added was the last one; an empty text leaves here on
    // the first round.
    if (blank == std::string_view::npos) return out;
    out += '+';
    start = blank + 1;
  }
}

// "k=v&k=v..." of a query map, a list giving one pair per element.
std::string rfq_query_string(const Json& query) {
  std::string out;
  auto pair = [&out](const std::string& key, const Json& v) {
    // The "=" of the first pair makes the text non-empty, so this test separates later pairs
    // correctly even if a key were empty.
    if (!out.empty()) out += '&';
    out += rfq_form_encode(key);
    out += '=';
    out += rfq_form_encode(rfq_query_text(v));
  };
  for (const auto& [key, v] : query.items()) {
    // The key is repeated for each element in list order: "markets" with m1 and m2 gives
    // "markets=m1&markets=m2". An empty list adds nothing.
    if (v.is_array())
      for (const auto& item : v) pair(key, item);
    else
      pair(key, v);
  }
  return out;
}

}  // namespace

namespace detail {

std::string checked_side(const Json& side) {
  if (side.is_string()) {
    const std::string& text = side.get_ref<const std::string&>();
    if (text == order_builder::BUY || text == order_builder::SELL) return text;
  }
  // Values that are no text, null among them, end here too, which is why the parameter is JSON and
  // not a string.
  throw RfqError("invalid side: " + value::to_text(side));
}

}  // namespace detail

// The parent is held by reference and read at each call, so it must outlive this object.
RfqClient::RfqClient(ClobClient& parent) : _parent(parent), logger(platform::get_logger("RfqClient")) {}

// ---- Frame ---------------------------------------------------------------------------

void RfqClient::_ensure_l2_auth() const { _parent.assert_level_2_auth(); }

HeaderList RfqClient::_get_l2_headers(const std::string& method, const std::string& endpoint,
                                      const std::optional<Json>& body,
                                      const std::optional<std::string>& serialized_body) const {
  return _parent._l2_headers(method, endpoint, body, serialized_body);
}

std::string RfqClient::_build_url(const std::string& endpoint) const { return _parent.host + endpoint; }

Json RfqClient::send_body(const std::string& method, const std::string& path, const Json& body) const {
  value::DumpOptions options = value::DumpOptions::compact(false);
  options.allow_nan = false;
  // Serialised once: this same string is signed and then handed to the transport as a JSON text
  // value. Passing `body` instead would leave the sent bytes to a second serialisation, and any
  // difference would break the signature.
  const std::string text = value::dump_json(body, options);
  HeaderList h = _get_l2_headers(method, path, body, text);
  // Whatever is not POST is sent as DELETE, so a further method needs a branch of its own here.
  if (method == hh::POST) return hh::post(_build_url(path), std::move(h), Json(text), std::nullopt, false);
  return hh::delete_(_build_url(path), std::move(h), Json(text));
}

Json RfqClient::send_query(const std::string& path, const Json& query) const {
  // The headers are made from the bare path; the query joins the address only below. Signing the
  // longer address would change the signature with every filter.
  HeaderList h = _get_l2_headers(hh::GET, path);
  std::string url = _build_url(path);
  if (!query.empty()) url += "?" + rfq_query_string(query);
  return hh::get(url, std::move(h));
}

// ---- Requests and quotes -----------------------------------------------------------------

Json RfqClient::create_body(const std::optional<std::string>& request_id, const std::string& token_id, double price,
                            const std::string& side_text, double size,
                            const std::optional<PartialCreateOrderOptions>& options) const {
  // The side comes first because it needs no request; a bad one fails before the tick size is
  // looked up.
  const std::string side = detail::checked_side(Json(side_text));
  // Options without a tick size count the same as no options: the parent then settles the tick.
  // This step can send a GET of its own.
  const TickSize tick = _parent.resolve_tick_size(token_id, options ? options->tick_size : std::nullopt);
  const auto config = order_builder::ROUNDING_CONFIG.find(tick);
  // The parent can accept a tick that has no rounding rule, such as "0.05" in a market whose
  // minimum is 0.01, so the lookup has to be checked.
  if (config == order_builder::ROUNDING_CONFIG.end()) throw std::out_of_range("unknown tick size '" + tick + "'");
  const RoundConfig& round = config->second;

  // Price and size are fixed as texts first, and all amounts derive from these texts. With tick
  // 0.01, a price of 0.37 stays 0.37 and a size of 12.509 is cut to 12.50.
  const std::string price_text = value::format_fixed(order_builder::round_normal(price, round.price), round.price);
  const std::string size_text = value::format_fixed(order_builder::round_down(size, round.size), round.size);
  // Read back from the texts so that the collateral is the product of the rounded figures: 12.5 ×
  // 0.37 = 4.625, not 12.509 × 0.37.
  const double size_number = value::to_float(size_text);
  const double price_number = value::to_float(price_text);
  const int user_type = _parent.builder.signature_type;
  const std::string collateral_text = value::format_fixed(size_number * price_number, round.amount);
  // Shares and collateral are scaled by the same number of decimals: 12.50 becomes 12500000 and
  // 4.625 becomes 4625000.
  const Units shares = parse_units(size_text, COLLATERAL_TOKEN_DECIMALS);
  const Units collateral = parse_units(collateral_text, COLLATERAL_TOKEN_DECIMALS);
  const bool buy = side == order_builder::BUY;

  // Stands after the tick lookup, so a caller without credentials may already have caused a
  // tick-size request when this throws.
  _ensure_l2_auth();
  Json body = Json::object();
  // Inserted before the other keys because the text lists keys in insertion order, and a quote's
  // body starts with its request id.
  if (request_id) body["requestId"] = *request_id;
  body["assetIn"] = buy ? token_id : "0";
  body["assetOut"] = buy ? "0" : token_id;
  // Amounts go out as decimal texts, while "userType" below stays a JSON number. For the example
  // above a buy has "12500000" in and "4625000" out; a sale swaps the two.
  body["amountIn"] = (buy ? shares : collateral).str();
  body["amountOut"] = (buy ? collateral : shares).str();
  body["userType"] = user_type;
  return body;
}

Json RfqClient::create_rfq_request(const RfqUserRequest& user_request,
                                   const std::optional<PartialCreateOrderOptions>& options) const {
  const Json body = create_body(std::nullopt, user_request.token_id, user_request.price, user_request.side,
                                user_request.size, options);
  return send_body(hh::POST, endpoints::CREATE_RFQ_REQUEST, body);
}

Json RfqClient::create_rfq_quote(const RfqUserQuote& user_quote,
                                 const std::optional<PartialCreateOrderOptions>& options) const {
  // get() unwraps the Required field to the plain string that the optional parameter takes; its
  // presence is what makes this body a quote's.
  const Json body = create_body(user_quote.request_id.get(), user_quote.token_id, user_quote.price, user_quote.side,
                                user_quote.size, options);
  return send_body(hh::POST, endpoints::CREATE_RFQ_QUOTE, body);
}

Json RfqClient::cancel_rfq_request(const CancelRfqRequestParams& params) const {
  _ensure_l2_auth();
  Json body = Json::object();
  body["requestId"] = params.request_id.get();
  return send_body(hh::DELETE, endpoints::CANCEL_RFQ_REQUEST, body);
}

Json RfqClient::cancel_rfq_quote(const CancelRfqQuoteParams& params) const {
  _ensure_l2_auth();
  Json body = Json::object();
  body["quoteId"] = params.quote_id.get();
  return send_body(hh::DELETE, endpoints::CANCEL_RFQ_QUOTE, body);
}

// ---- Lists ---------------------------------------------------------------------------------

Json RfqClient::get_rfq_requests(const std::optional<GetRfqRequestsParams>& params) const {
  _ensure_l2_auth();
  return send_query(endpoints::GET_RFQ_REQUESTS, parse_rfq_requests_params(params));
}

Json RfqClient::get_rfq_requester_quotes(const std::optional<GetRfqQuotesParams>& params) const {
  _ensure_l2_auth();
  return send_query(endpoints::GET_RFQ_REQUESTER_QUOTES, parse_rfq_quotes_params(params));
}

Json RfqClient::get_rfq_quoter_quotes(const std::optional<GetRfqQuotesParams>& params) const {
  _ensure_l2_auth();
  return send_query(endpoints::GET_RFQ_QUOTER_QUOTES, parse_rfq_quotes_params(params));
}

Json RfqClient::get_rfq_best_quote(const std::optional<GetRfqBestQuoteParams>& params) const {
  _ensure_l2_auth();
  Json query = Json::object();
  // A missing id and an empty one are treated alike: the query stays empty and send_query adds no
  // "?".
  if (params && params->request_id && !params->request_id->empty()) query["requestId"] = *params->request_id;
  return send_query(endpoints::GET_RFQ_BEST_QUOTE, query);
}

Json RfqClient::rfq_config() const {
  _ensure_l2_auth();
  return send_query(endpoints::RFQ_CONFIG, Json::object());
}

}  // namespace quillmoor::clob_client::rfq
