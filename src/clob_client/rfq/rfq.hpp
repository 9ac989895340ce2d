#pragma once
// The request-for-quote package: RfqClient, the records of requests, quotes,
// filters and answers, parse_units, to_camel_case, the two filter-query
// builders and the two decimals constants. The match type (MatchType) is
// offered by rfq_types.hpp alone, in rfq::rfq_types.
#include "clob_client/rfq/rfq_client.hpp"
#include "clob_client/rfq/rfq_helpers.hpp"
#include "clob_client/rfq/rfq_types.hpp"
