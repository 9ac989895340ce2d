#pragma once
// Conversions of the request-for-quote client: decimal text to smallest
// units, snake_case to camelCase, and the query maps of the list filters.
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "clob_client/constants.hpp"
#include "clob_client/rfq/rfq_types.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::rfq {

// The decimals of the collateral and of the outcome tokens (6 each), the
// protocol's own constants.
using clob_client::COLLATERAL_TOKEN_DECIMALS;
using clob_client::CONDITIONAL_TOKEN_DECIMALS;

// An exact signed integer of any size.
using Units = boost::multiprecision::cpp_int;

// A decimal text in smallest units: `value` × 10^decimals, exact. The fraction
// keeps its first `decimals` digits (the rest is cut, not rounded); the
// integer part may be empty (".5"), and so may the fraction ("5."); a leading
// "+" or "-" applies to the whole value. std::invalid_argument for two or
// more points, for anything but an optionally signed run of ASCII digits
// once the point is taken out, and for negative `decimals`.
// ("1.5", 6) → 1500000; ("0.0000019", 6) → 1; ("-1.5", 2) → -150.
Units parse_units(std::string_view value, int decimals);

// "size_usdc_min" → "sizeUsdcMin": the first piece as it is, every later
// piece title-cased (an ASCII letter after a non-letter upper case, any
// other lower case; other bytes stay). Empty pieces stay: "a__b" → "aB",
// "_a" → "A".
std::string to_camel_case(std::string_view snake_str);

// The query map of a filter (an ordered JSON object): the fields that are
// present, in the order "state", "sizeMin", "sizeMax", "sizeUsdcMin",
// "sizeUsdcMax", "priceMin", "priceMax", "sortBy", "sortDir", "limit",
// "offset" (0 and "" count as present), then the non-empty lists "quoteIds"
// (quotes only), "requestIds" and "markets", lists kept as lists. Values keep
// their kind. An absent filter gives an empty object.
Json parse_rfq_requests_params(const std::optional<GetRfqRequestsParams>& params = std::nullopt);
Json parse_rfq_quotes_params(const std::optional<GetRfqQuotesParams>& params = std::nullopt);

}  // namespace quillmoor::clob_client::rfq
