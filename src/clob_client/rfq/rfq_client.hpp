#pragma once
// RfqClient: the request-for-quote client of the order-book service, the
// member `rfq` of ClobClient. It creates, lists and cancels requests for
// quote and quotes, and accepts (the requester) or approves (the quoter) a
// quote with a signed version-1 order.
//
// It keeps no state of its own: at every call it reads the parent's host,
// signer, credentials, order builder and timestamp, so credentials given to
// the parent later take effect at the next call. Every operation needs
// level-2 authentication and blocks its caller for its requests (run it on
// the worker pool, app::run_blocking); nothing is retried.
//
// Requests: the level-2 headers sign the timestamp, the method and the bare
// endpoint path, plus the body text where there is one; a query string is
// added to the address only after the headers are made, so the signature
// never covers it. Bodies are compact JSON (no blanks, keys in order,
// non-ASCII as UTF-8; NaN refused) and the text signed is the text sent.
// Answers come back as the transport decodes them (JSON, or the text);
// answers other than 200 and transport failures surface as ZivaApiException.
//
// A side, of a user request or quote and of a quote read from the service,
// must be exactly "BUY" or "SELL"; any other value (lower case, null) fails
// with RfqError "invalid side: <value>" before anything is sent or signed. A
// quote without "side" counts as "BUY".
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "clob_client/clob_types.hpp"
#include "clob_client/headers/headers.hpp"
#include "clob_client/order_utils/model/order_data_v1.hpp"
#include "clob_client/rfq/rfq_types.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::platform {
class Logger;
}

namespace quillmoor::clob_client {
class ClobClient;
}

namespace quillmoor::clob_client::rfq {

using HeaderList = headers::HeaderList;
using order_utils::model::SignedOrderV1;

// The client's own errors (a quote not found, a match type, side or quote
// field it cannot use); they carry a message only.
class RfqError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RfqClient {
 public:
  // Keeps a reference to the order-book client that owns this object; sends
  // nothing.
  explicit RfqClient(ClobClient& parent);
  RfqClient(const RfqClient&) = delete;
  RfqClient& operator=(const RfqClient&) = delete;

  ClobClient& _parent;
  // "RfqClient"; nothing is written to it.
  platform::Logger& logger;

  // ---- Frame ---------------------------------------------------------------------

  // The parent's level-2 check: ZivaException L1_AUTH_UNAVAILABLE without a
  // wallet key, else L2_AUTH_UNAVAILABLE without credentials.
  void _ensure_l2_auth() const;
  // The five level-2 headers for the method and the bare path (the body text
  // signed when given), with the parent's timestamp.
  HeaderList _get_l2_headers(const std::string& method, const std::string& endpoint,
                             const std::optional<Json>& body = std::nullopt,
                             const std::optional<std::string>& serialized_body = std::nullopt) const;
  // The parent's host followed by the path.
  std::string _build_url(const std::string& endpoint) const;

  // ---- Requests and quotes -------------------------------------------------------
  // Create: the side checked, the tick size resolved (the options' when
  // given, else the market's; the parent may ask the service), the price
  // rounded to nearest (ties to even) at the tick's price decimals and the
  // size down to 2 decimals, the collateral (size × price) written with the
  // tick's amount decimals, all three as fixed-point texts turned into
  // 6-decimal units; a buy receives the token ("assetIn") for collateral
  // ("assetOut" "0"), a sale the other way round. The authentication check
  // comes only after the tick size. "userType" is the parent builder's
  // signature type. Amounts are not range-checked (a size that rounds to 0
  // gives "0" and is sent).

  // POST "/rfq/request" {"assetIn","assetOut","amountIn","amountOut","userType"}.
  Json create_rfq_request(const RfqUserRequest& user_request,
                          const std::optional<PartialCreateOrderOptions>& options = std::nullopt) const;
  // POST "/rfq/quote", "requestId" first, then the five keys above.
  Json create_rfq_quote(const RfqUserQuote& user_quote,
                        const std::optional<PartialCreateOrderOptions>& options = std::nullopt) const;
  // DELETE "/rfq/request" with {"requestId"}.
  Json cancel_rfq_request(const CancelRfqRequestParams& params) const;
  // DELETE "/rfq/quote" with {"quoteId"}.
  Json cancel_rfq_quote(const CancelRfqQuoteParams& params) const;

  // Lists: GET of the path with the filter's query (parse_rfq_*_params),
  // form-encoded: keys in order, one pair per list element, letters, digits
  // and "_.-~" kept, a blank as "+", other bytes as "%XX"; numbers in their
  // shortest text (an integer without point, 0.5, 1.0, 1e-05; a non-finite
  // one is refused). No "?" without a query.
  Json get_rfq_requests(const std::optional<GetRfqRequestsParams>& params = std::nullopt) const;
  Json get_rfq_requester_quotes(const std::optional<GetRfqQuotesParams>& params = std::nullopt) const;
  Json get_rfq_quoter_quotes(const std::optional<GetRfqQuotesParams>& params = std::nullopt) const;
  // GET "/rfq/data/best-quote", with "requestId" when it is given and not empty.
  Json get_rfq_best_quote(const std::optional<GetRfqBestQuoteParams>& params = std::nullopt) const;
  // GET "/rfq/config".
  Json rfq_config() const;

  // ---- Accepting and approving -----------------------------------------------------
  // The quote is looked up by id (the requester's or the quoter's quote
  // list, "quoteIds" the one id) and chosen by its "quoteId" among the
  // answer's "data"; the order's terms are derived from it, the parent signs
  // a version-1 order (the market's tick size and negative-risk flag), and
  // the flat 16-key execution body goes out: "requestId", "quoteId", "owner"
  // (the API key), "salt", "maker", "signer", "taker", "tokenId",
  // "makerAmount", "takerAmount", "expiration", "nonce", "feeRateBps", "side"
  // ("BUY"/"SELL"), "signatureType", "signature" ("salt", "expiration" and
  // "signatureType" as JSON integers).

  // The requester's side: POST "/rfq/request/accept".
  Json accept_rfq_quote(const AcceptQuoteParams& params) const;
  // The quoter's side: POST "/rfq/quote/approve".
  Json approve_rfq_order(const ApproveOrderParams& params) const;

  // The element of a quote-list answer's "data" whose "quoteId" is
  // `quote_id`; RfqError "RFQ quote not found" when there is none (no
  // "data", an empty one, only other quotes, an answer that is no object).
  static const Json& _find_quote(const Json& answer, const std::string& quote_id);

  // The requester's order terms for a quote: {"token", "side", "size" (as
  // read), "price" (a number)}. Checked in this order, the first failure
  // deciding: "matchType" (absent: COMPLEMENTARY; "invalid match type: <v>"),
  // "side" (absent: "BUY"; "invalid side: <v>"), then per match type:
  //   COMPLEMENTARY  the quote's "token" ("missing token for COMPLEMENTARY
  //                  match" when absent, null or ""), the side flipped, the
  //                  "sizeOut" for a flipped BUY else the "sizeIn" ("missing
  //                  sizeIn/sizeOut for COMPLEMENTARY match" when absent or
  //                  null), the "price" ("missing price for COMPLEMENTARY
  //                  match");
  //   MINT, MERGE    the "complement" ("missing complement token for
  //                  MINT/MERGE match"), the same side, the "sizeIn" for a
  //                  BUY else the "sizeOut", 1 − the "price" (the MINT/MERGE
  //                  texts).
  // A token that is no text and a price that is no finite number (a JSON
  // number, or a text that reads as one) fail with RfqError.
  static Json _get_request_order_creation_payload(const Json& quote);

  // The order arguments of accepting and of approving a quote. Accepting:
  // the creation payload's terms, the size read as a number. Approving: the
  // quote's own side ("BUY" when absent), token and price, its "sizeIn" for a
  // BUY else its "sizeOut"; the match type is not read. Both: `expiration`,
  // the other fields at their defaults; RfqError for a value they cannot use.
  static OrderArgsV1 _accept_order_args(const Json& quote, std::int64_t expiration);
  static OrderArgsV1 _approve_order_args(const Json& quote, std::int64_t expiration);

  // The parent's builder signs a version-1 order with the market's tick size
  // and negative-risk flag for the token (from the parent's caches, else
  // asked). The builder's errors pass through.
  SignedOrderV1 _build_v1_order(const OrderArgsV1& order_args) const;

  // The 16-key execution body of a signed order.
  static Json _execution_body(const std::string& request_id, const std::string& quote_id, const std::string& owner,
                              const SignedOrderV1& order, const std::string& side);

 private:
  // The body of a request or a quote (with `request_id` first when given).
  Json create_body(const std::optional<std::string>& request_id, const std::string& token_id, double price,
                   const std::string& side, double size,
                   const std::optional<PartialCreateOrderOptions>& options) const;
  // A signed body sent as one compact JSON text (POST or DELETE).
  Json send_body(const std::string& method, const std::string& path, const Json& body) const;
  // A signed GET of the bare path, with the form-encoded query appended.
  Json send_query(const std::string& path, const Json& query) const;
  // Looks the quote up, derives the order, signs and submits it.
  Json execute(const std::string& request_id, const std::string& quote_id, std::int64_t expiration, bool accepting,
               const std::string& path) const;
};

}  // namespace quillmoor::clob_client::rfq
