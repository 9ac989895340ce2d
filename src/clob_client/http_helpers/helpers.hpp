#pragma once
// The order-book client's transport: one process-wide synchronous HTTP client
// (HTTP/2 over TLS where the server agrees, connections reused across calls,
// threads and clients), the standard request headers, one exchange turned
// into a decoded answer or a ZivaApiException, the single POST retry, and the
// query-string builders of the protocol's parameter records.
//
// Every call blocks its thread until the answer is read; run it on the worker
// pool, never on the event loop. Calls may come from several threads at once.
//
// Outcomes of one exchange:
//   status 200          the body decoded as JSON, or its text when it is no
//                       JSON (an empty body gives "")
//   any other status    ZivaApiException(status, decoded body); its cause is
//                       the network layer's HTTPStatusError (the request
//                       reached the service)
//   transport failure   ZivaApiException without status, "Request
//                       exception!"; its cause is the network layer's error,
//                       which tells whether the request may have reached the
//                       service (platform::net::may_have_reached_server)
//   anything else       passes unchanged (e.g. a body with NaN refused)
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clob_client/clob_types.hpp"
#include "clob_client/headers/headers.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::http_helpers {

using Json = platform::value::Json;
using HeaderList = headers::HeaderList;

inline constexpr char GET[] = "GET";
inline constexpr char POST[] = "POST";
inline constexpr char DELETE[] = "DELETE";
inline constexpr char PUT[] = "PUT";

// Query parameters, name to value, in the order they are sent. A text is sent
// as it is, an integer in decimal, a double in its shortest form, a boolean
// as true or false, null as an empty value; names and values are
// percent-encoded on the way.
using QueryParams = std::vector<std::pair<std::string, Json>>;

// The body of a request: absent (no body), a JSON text value (its UTF-8
// bytes are sent exactly as they are: the form every signed body takes), or
// any other JSON value (sent as compact JSON, non-ASCII as UTF-8, NaN and
// infinities refused with std::invalid_argument before anything is sent).
using Data = std::optional<Json>;

// One exchange. `endpoint` is the complete address without query. The
// standard headers (User-Agent clob_client, Accept */*, Connection
// keep-alive, Content-Type application/json, and Accept-Encoding gzip for a
// GET) replace the caller's headers of the same names. Time-outs: 5 s each
// for connecting, reading and writing. Redirects are not followed.
Json request(const std::string& endpoint, const std::string& method, std::optional<HeaderList> headers = std::nullopt,
             const Data& data = std::nullopt, const std::optional<QueryParams>& params = std::nullopt);

Json get(const std::string& endpoint, std::optional<HeaderList> headers = std::nullopt, const Data& data = std::nullopt,
         const std::optional<QueryParams>& params = std::nullopt);

// With `retry_on_error`, a failure that shows the request never reached the
// service (no connection could be made, no free connection in time) is
// logged ("transient error, retrying once after 30 ms"), and the identical
// request (same headers, signature and body) is sent once more after 30 ms;
// the second attempt's error propagates. Nothing else is repeated: an answer
// of any status, or a failure after the request may have been sent, could
// mean the service acted on it (an order placed twice).
Json post(const std::string& endpoint, std::optional<HeaderList> headers = std::nullopt,
          const Data& data = std::nullopt, const std::optional<QueryParams>& params = std::nullopt,
          bool retry_on_error = false);

// DELETE ("delete" is a C++ keyword).
Json delete_(const std::string& endpoint, std::optional<HeaderList> headers = std::nullopt,
             const Data& data = std::nullopt, const std::optional<QueryParams>& params = std::nullopt);

Json put(const std::string& endpoint, std::optional<HeaderList> headers = std::nullopt, const Data& data = std::nullopt,
         const std::optional<QueryParams>& params = std::nullopt);

// ---- Query strings ------------------------------------------------------------
// These builders write names and values as they are, without percent-encoding
// (the client's own requests pass QueryParams to the transport instead, which
// encodes them). A field counts as set when present and not empty, a number
// when not 0.

// `url` and "param=val", joined by nothing when `url` ends in "?", else by
// "&". A text value stands as it is, any other in its text form (integers in
// decimal).
std::string build_query_params(const std::string& url, const std::string& param, const Json& val);

// "market", "asset_id", "after", "before", "maker_address", "id" (when set),
// then "next_cursor" (when not empty).
std::string add_query_trade_params(const std::string& base_url, const std::optional<TradeParams>& params = std::nullopt,
                                   const std::string& next_cursor = INITIAL_CURSOR);

// "market", "asset_id", "id" (when set), then "next_cursor" (when not empty).
std::string add_query_open_orders_params(const std::string& base_url,
                                         const std::optional<OpenOrderParams>& params = std::nullopt,
                                         const std::string& next_cursor = INITIAL_CURSOR);

// "ids": the ids joined with ",", when there are any.
std::string drop_notifications_query_params(const std::string& base_url,
                                            const std::optional<DropNotificationParams>& params = std::nullopt);

// With a record "?" always, then "asset_type" and "token_id" (when set) and
// "signature_type" (always, -1 included).
std::string add_balance_allowance_params_to_url(const std::string& base_url,
                                                const std::optional<BalanceAllowanceParams>& params = std::nullopt);

// "order_id" when the record's orderId is not empty.
std::string add_order_scoring_params_to_url(const std::string& base_url,
                                            const std::optional<OrderScoringParams>& params = std::nullopt);

// "order_ids": the ids joined with ",", when there are any.
std::string add_orders_scoring_params_to_url(const std::string& base_url,
                                             const std::optional<OrdersScoringParams>& params = std::nullopt);

// {"order_ids": ids joined with ","}, or empty without ids.
QueryParams parse_orders_scoring_params(const std::optional<OrdersScoringParams>& params = std::nullopt);

// {"ids": ids joined with ","}, or empty without ids.
QueryParams parse_drop_notification_params(const std::optional<DropNotificationParams>& params = std::nullopt);

}  // namespace quillmoor::clob_client::http_helpers
