// A quote-list answer of the order-book service, as accepting and approving a
// quote read it: the quote is the one whose "quoteId" was asked for, and what
// is read of it (match type, side, token, sizes, price) becomes an order's
// arguments with a side of exactly "BUY" or "SELL" and finite numbers, or the
// client's own error (RfqError) before anything would be signed. No other
// error escapes.
#include <cmath>
#include <string>

#include "clob_client/rfq/rfq_client.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/value/json.hpp"

namespace rfq = quillmoor::clob_client::rfq;
namespace value = quillmoor::platform::value;
using value::Json;

namespace {

constexpr char kQuoteId[] = "q1";
constexpr std::int64_t kExpiration = 1800000000;

const Json* member(const Json& quote, const char* key) {
  auto it = quote.find(key);
  return it == quote.end() ? nullptr : &*it;
}

// The quote's side as read: "BUY" when absent.
std::string quote_side(const Json& quote) {
  const Json* side = member(quote, "side");
  return side ? side->get<std::string>() : std::string("BUY");
}

void check_args(const quillmoor::clob_client::OrderArgsV1& args) {
  FUZZ_CHECK(args.side == "BUY" || args.side == "SELL");
  FUZZ_CHECK(std::isfinite(args.price.get()));
  FUZZ_CHECK(std::isfinite(args.size.get()));
  FUZZ_CHECK(args.expiration == kExpiration);
  FUZZ_CHECK(args.fee_rate_bps == 0 && args.nonce == 0);
}

}  // namespace

FUZZ_TARGET(rfq_answer) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  Json answer;
  try {
    answer = value::parse_json(quillmoor::fuzz::as_text(data, size));
  } catch (const std::exception&) {
    return 0;
  }

  const Json* quote = nullptr;
  try {
    quote = &rfq::RfqClient::_find_quote(answer, kQuoteId);
  } catch (const rfq::RfqError& e) {
    FUZZ_CHECK(std::string(e.what()) == "RFQ quote not found");
    return 0;
  }
  FUZZ_CHECK(quote->is_object());
  FUZZ_CHECK(quote->at("quoteId") == kQuoteId);

  try {
    const auto args = rfq::RfqClient::_accept_order_args(*quote, kExpiration);
    check_args(args);
    const Json* match = member(*quote, "matchType");
    const bool complementary = !match || *match == "COMPLEMENTARY";
    const std::string side = quote_side(*quote);
    if (complementary) {
      // The other side of the quote, on its token.
      FUZZ_CHECK(args.side != side);
      FUZZ_CHECK(quote->at("token") == args.token_id.get());
      FUZZ_CHECK(!args.token_id.empty());
    } else {
      FUZZ_CHECK(*match == "MINT" || *match == "MERGE");
      FUZZ_CHECK(args.side == side);
      FUZZ_CHECK(quote->at("complement") == args.token_id.get());
      FUZZ_CHECK(!args.token_id.empty());
    }
  } catch (const rfq::RfqError&) {
  }

  try {
    const auto args = rfq::RfqClient::_approve_order_args(*quote, kExpiration);
    check_args(args);
    FUZZ_CHECK(args.side == quote_side(*quote));
    FUZZ_CHECK(quote->at("token") == args.token_id.get());
  } catch (const rfq::RfqError&) {
  }
  return 0;
}
