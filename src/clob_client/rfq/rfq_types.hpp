#pragma once
// The records of the request-for-quote exchange: a requester asks for a price
// on an amount of one outcome token, quoters answer with quotes, the
// requester accepts one quote with a signed order and the quoter approves it
// with a signed order of its own.
//
// Plain value records, fields in the protocol's order: a field without a
// default is Required<T> (a record built without it does not compile), an
// optional field is absent unless given (absent, not empty). Nothing checks a
// value when a record is built: a text outside a declared set goes to the
// service unchanged (the client itself refuses a side other than "BUY" and
// "SELL" before it sends anything).
//
// A side is "BUY" or "SELL". "0" as an asset stands for the collateral; any
// other asset is an outcome token id. Amounts are in smallest units (6
// decimals) as decimal digits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clob_client/required.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::rfq {

using Json = platform::value::Json;

// ---- What users fill in ------------------------------------------------------------

// A request to open: the client turns it into the body of CreateRfqRequestParams.
struct RfqUserRequest {
  Required<std::string> token_id;  // outcome token asked for
  Required<double> price;          // per share, in collateral
  Required<std::string> side;      // "BUY" or "SELL"
  Required<double> size;           // shares
  bool operator==(const RfqUserRequest&) const = default;
};

// A quote on a request: the client turns it into the body of CreateRfqQuoteParams.
struct RfqUserQuote {
  Required<std::string> request_id;
  Required<std::string> token_id;
  Required<double> price;
  Required<std::string> side;  // the quoter's own side
  Required<double> size;
  bool operator==(const RfqUserQuote&) const = default;
};

// ---- Server payloads ---------------------------------------------------------------

// The body that creates a request ("assetIn", "assetOut", "amountIn",
// "amountOut", "userType").
struct CreateRfqRequestParams {
  Required<std::string> asset_in;    // what the requester receives
  Required<std::string> asset_out;   // what the requester gives
  Required<std::string> amount_in;   // smallest units, decimal digits
  Required<std::string> amount_out;  // smallest units, decimal digits
  Required<std::int64_t> user_type;  // the requester's wallet signature type
  bool operator==(const CreateRfqRequestParams&) const = default;
};

// The body that creates a quote, seen from the quoter (the body sent also
// carries "userType").
struct CreateRfqQuoteParams {
  Required<std::string> request_id;
  Required<std::string> asset_in;
  Required<std::string> asset_out;
  Required<std::string> amount_in;
  Required<std::string> amount_out;
  bool operator==(const CreateRfqQuoteParams&) const = default;
};

struct CancelRfqRequestParams {
  Required<std::string> request_id;
  bool operator==(const CancelRfqRequestParams&) const = default;
};

struct CancelRfqQuoteParams {
  Required<std::string> quote_id;
  bool operator==(const CancelRfqQuoteParams&) const = default;
};

// The requester accepts a quote with a signed order of this expiration.
struct AcceptQuoteParams {
  Required<std::string> request_id;
  Required<std::string> quote_id;
  Required<std::int64_t> expiration;
  bool operator==(const AcceptQuoteParams&) const = default;
};

// The quoter whose quote was accepted approves with a signed order of this
// expiration.
struct ApproveOrderParams {
  Required<std::string> request_id;
  Required<std::string> quote_id;
  Required<std::int64_t> expiration;
  bool operator==(const ApproveOrderParams&) const = default;
};

// ---- List filters ------------------------------------------------------------------
// Every field optional; the query keys are the camelCase names ("sizeUsdcMin").
// state: "active", "inactive"; sort_by: "price", "expiry", "size" (requests
// only), "created"; sort_dir: "asc", "desc".

struct GetRfqRequestsParams {
  std::optional<std::vector<std::string>> request_ids{};
  std::optional<std::string> state{};
  std::optional<std::vector<std::string>> markets{};
  std::optional<double> size_min{};
  std::optional<double> size_max{};
  std::optional<double> size_usdc_min{};
  std::optional<double> size_usdc_max{};
  std::optional<double> price_min{};
  std::optional<double> price_max{};
  std::optional<std::string> sort_by{};
  std::optional<std::string> sort_dir{};
  std::optional<std::int64_t> limit{};
  std::optional<std::string> offset{};
  bool operator==(const GetRfqRequestsParams&) const = default;
};

struct GetRfqQuotesParams {
  std::optional<std::vector<std::string>> quote_ids{};
  std::optional<std::vector<std::string>> request_ids{};
  std::optional<std::string> state{};
  std::optional<std::vector<std::string>> markets{};
  std::optional<double> size_min{};
  std::optional<double> size_max{};
  std::optional<double> size_usdc_min{};
  std::optional<double> size_usdc_max{};
  std::optional<double> price_min{};
  std::optional<double> price_max{};
  std::optional<std::string> sort_by{};
  std::optional<std::string> sort_dir{};
  std::optional<std::int64_t> limit{};
  std::optional<std::string> offset{};
  bool operator==(const GetRfqQuotesParams&) const = default;
};

struct GetRfqBestQuoteParams {
  std::optional<std::string> request_id{};
  bool operator==(const GetRfqBestQuoteParams&) const = default;
};

// ---- The service's objects and answers -------------------------------------------------

struct RfqRequest {
  Required<std::string> request_id;
  Required<std::string> user_address;
  std::optional<std::string> proxy_address{};
  std::optional<std::string> token{};
  std::optional<std::string> complement{};
  std::optional<std::string> condition{};
  std::optional<std::string> side{};
  std::optional<std::string> size_in{};
  std::optional<std::string> size_out{};
  std::optional<double> price{};
  std::optional<std::string> accepted_quote_id{};
  std::optional<std::string> state{};
  std::optional<std::string> expiry{};
  std::optional<std::string> created_at{};
  std::optional<std::string> updated_at{};
  bool operator==(const RfqRequest&) const = default;
};

// Unlike RfqRequest: no accepted_quote_id, and `token` after `condition`.
struct RfqQuote {
  Required<std::string> quote_id;
  Required<std::string> request_id;
  Required<std::string> user_address;
  std::optional<std::string> proxy_address{};
  std::optional<std::string> complement{};
  std::optional<std::string> condition{};
  std::optional<std::string> token{};
  std::optional<std::string> side{};
  std::optional<std::string> size_in{};
  std::optional<std::string> size_out{};
  std::optional<double> price{};
  std::optional<std::string> state{};
  std::optional<std::string> expiry{};
  std::optional<std::string> created_at{};
  std::optional<std::string> updated_at{};
  bool operator==(const RfqQuote&) const = default;
};

struct RfqRequestResponse {
  std::optional<std::string> request_id{};
  std::optional<std::string> error{};
  bool operator==(const RfqRequestResponse&) const = default;
};

struct RfqQuoteResponse {
  std::optional<std::string> quote_id{};
  std::optional<std::string> error{};
  bool operator==(const RfqQuoteResponse&) const = default;
};

// One page of a list query; every record has a list of its own.
struct RfqPaginatedResponse {
  std::vector<Json> data{};
  std::optional<std::string> next_cursor{};
  std::optional<std::int64_t> limit{};
  std::optional<std::int64_t> count{};
  std::optional<std::int64_t> total_count{};
  bool operator==(const RfqPaginatedResponse&) const = default;
};

// ---- Match type ------------------------------------------------------------------------
// Offered by this module alone (not by the package's entry, rfq.hpp).
namespace rfq_types {

// How the service pairs a request with a quote; each member's text is its name.
enum class MatchType { COMPLEMENTARY, MINT, MERGE };

// "COMPLEMENTARY", "MINT", "MERGE".
std::string_view to_string(MatchType type);
// The member whose text is exactly `text`; any other text throws
// std::invalid_argument ("'mint' is not a valid MatchType").
MatchType match_type_from_text(std::string_view text);

inline bool operator==(MatchType type, std::string_view text) { return to_string(type) == text; }

}  // namespace rfq_types

}  // namespace quillmoor::clob_client::rfq
