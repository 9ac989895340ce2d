// RfqClient: accepting and approving quotes (the quote chosen, the order's
// terms derived from it, the version-1 order signed and submitted).
#include <cmath>
#include <stdexcept>
#include <variant>

#include "clob_client/client.hpp"
#include "clob_client/constants.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/order_builder/constants.hpp"
#include "clob_client/rfq/internal.hpp"
#include "clob_client/rfq/rfq_client.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::clob_client::rfq {

namespace value = platform::value;
using order_builder::BUY;
using order_builder::SELL;
using rfq_types::MatchType;

namespace {

// A member of an object, or nothing (also when `obj` is no object).
const Json* rfq_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer aims into `obj` and is valid only while `obj` lives unchanged. A member holding
  // JSON null still gives a non-null pointer, so callers can tell it from an absent key.
  return it == obj.end() ? nullptr : &*it;
}

// Treats an absent member and a JSON null alike, unlike the side and match type, where a present
// null is an error.
bool rfq_missing(const Json* v) { return v == nullptr || v->is_null(); }

// A quote's number: a finite JSON number, or a text that reads as one.
double rfq_number(const Json* v) {
  // An absent member is read as JSON null, so it fails below with the same "invalid number: None"
  // as an explicit null.
  const Json& j = v ? *v : Json(nullptr);
  std::optional<double> d;
  if (j.is_string())
    d = value::parse_float(j.get_ref<const std::string&>());
  else if (value::is_number_value(j))
    d = value::as_double(j);
  // `d` is still empty for a null, a boolean, an object or an unreadable text; the finite test
  // also stops "nan". The literal form keeps quotes around a text, so an empty one shows as ''.
  if (!d || !std::isfinite(*d)) throw RfqError("invalid number: " + value::literal(j));
  return *d;
}

// A quote's token id: a text.
std::string rfq_token(const Json* v) {
  if (v == nullptr || !v->is_string()) throw RfqError("invalid token: " + value::to_text(v ? *v : Json(nullptr)));
  return v->get<std::string>();
}

// The quote's side: "BUY" when absent.
std::string rfq_quote_side(const Json& quote) {
  // Only an absent key falls back to BUY; a null or lower-case side goes to checked_side and is
  // refused.
  const Json* side = rfq_member(quote, "side");
  return side ? detail::checked_side(*side) : std::string(BUY);
}

}  // namespace

// Returns a reference into `answer`, which must outlive it. The first entry with an equal text id
// wins; entries that are no object, or whose id is a number, are passed over.
const Json& RfqClient::_find_quote(const Json& answer, const std::string& quote_id) {
  if (const Json* data = rfq_member(answer, "data"); data && data->is_array()) {
    for (const Json& quote : *data) {
      const Json* id = rfq_member(quote, "quoteId");
      if (id && id->is_string() && id->get_ref<const std::string&>() == quote_id) return quote;
    }
  }
  throw RfqError("RFQ quote not found");
}

// Turns a quote into the terms of the order that accepts it. Presence checks come first and
// conversions last, so the order of statements decides which error a quote with several faults
// reports.
Json RfqClient::_get_request_order_creation_payload(const Json& quote) {
  MatchType match = MatchType::COMPLEMENTARY;
  if (const Json* raw = rfq_member(quote, "matchType")) {
    try {
      // Thrown only to reach the catch below, so a number, a null and an unknown word all end in
      // the same RfqError.
      if (!raw->is_string()) throw std::invalid_argument("not a text");
      match = rfq_types::match_type_from_text(raw->get_ref<const std::string&>());
    } catch (const std::invalid_argument&) {
      throw RfqError("invalid match type: " + value::to_text(*raw));
    }
  }
  const std::string side = rfq_quote_side(quote);

  // COMPLEMENTARY: the other side of the quote on its token at its price;
  // MINT, MERGE: the same side on the complementary token at 1 - price.
  // Either way the size is the quote's token amount: "sizeIn" when the
  // quoter buys, else "sizeOut".
  const bool complementary = match == MatchType::COMPLEMENTARY;
  const std::string label = complementary ? "COMPLEMENTARY" : "MINT/MERGE";
  const Json* token = rfq_member(quote, complementary ? "token" : "complement");
  if (rfq_missing(token) || (token->is_string() && token->get_ref<const std::string&>().empty()))
    throw RfqError(std::string("missing ") + (complementary ? "token" : "complement token") + " for " + label +
                   " match");
  // A complementary order takes the opposite side, so a BUY quote gives a SELL order; for MINT and
  // MERGE the quote's side is kept.
  const std::string order_side = !complementary ? side : side == BUY ? SELL : BUY;
  // Chosen by the quote's side, not by `order_side`: a BUY quote with sizeIn 10 and sizeOut 4
  // gives a SELL of 10.
  const Json* size = rfq_member(quote, side == BUY ? "sizeIn" : "sizeOut");
  // Tests presence only, so a size of 0 passes.
  if (rfq_missing(size)) throw RfqError("missing sizeIn/sizeOut for " + label + " match");
  const Json* price = rfq_member(quote, "price");
  if (rfq_missing(price)) throw RfqError("missing price for " + label + " match");

  Json payload = Json::object();
  payload["token"] = rfq_token(token);
  payload["side"] = order_side;
  // Copied unconverted, so a text "4.5" stays a text here; _accept_order_args makes it a number.
  payload["size"] = *size;
  // A MINT quote at 0.3 gives an order at 0.7 on the complement.
  payload["price"] = complementary ? rfq_number(price) : 1 - rfq_number(price);
  return payload;
}

OrderArgsV1 RfqClient::_accept_order_args(const Json& quote, std::int64_t expiration) {
  const Json payload = _get_request_order_creation_payload(quote);
  // The payload has already converted the token and price, so an unreadable size is reported only
  // after those two.
  return OrderArgsV1{.token_id = payload.at("token").get<std::string>(),
                     .price = payload.at("price").get<double>(),
                     .size = rfq_number(&payload.at("size")),
                     .side = payload.at("side").get<std::string>(),
                     .expiration = expiration};
}

OrderArgsV1 RfqClient::_approve_order_args(const Json& quote, std::int64_t expiration) {
  const std::string side = rfq_quote_side(quote);
  // Price, size and token are read in this order, and the first bad one sets the error. There is
  // no separate missing check: an absent price is reported as "invalid number: None".
  const double price = rfq_number(rfq_member(quote, "price"));
  const double size = rfq_number(rfq_member(quote, side == BUY ? "sizeIn" : "sizeOut"));
  return OrderArgsV1{.token_id = rfq_token(rfq_member(quote, "token")),
                     .price = price,
                     .size = size,
                     .side = side,
                     .expiration = expiration};
}

SignedOrderV1 RfqClient::_build_v1_order(const OrderArgsV1& order_args) const {
  // Both facts belong to the token being ordered, which for a MINT or MERGE acceptance is the
  // complement.
  const TickSize tick_size = _parent.resolve_tick_size(order_args.token_id);
  const bool neg_risk = _parent.get_neg_risk(order_args.token_id);
  // The last argument asks for order version 1; the result is a variant, so the alternative it
  // holds is checked before use.
  const SignedOrder order =
      _parent.builder.build_order(order_args, CreateOrderOptions{.tick_size = tick_size, .neg_risk = neg_risk}, 1);
  if (const auto* v1 = std::get_if<SignedOrderV1>(&order)) return *v1;
  throw RfqError("Error creating order");
}

Json RfqClient::_execution_body(const std::string& request_id, const std::string& quote_id, const std::string& owner,
                                const SignedOrderV1& order, const std::string& side) {
  // The order's own wire form gives the values ("salt" and "signatureType"
  // as integers); the body lays them out flat, in its own order.
  const Json wire = order_utils::model::order_to_json_v1(order, owner, "").at("order");
  Json body = Json::object();
  body["requestId"] = request_id;
  body["quoteId"] = quote_id;
  body["owner"] = owner;
  for (const char* key : {"salt", "maker", "signer", "taker", "tokenId", "makerAmount", "takerAmount"})
    body[key] = wire.at(key);
  // Taken from the order and written as an integer, while the nonce and fee rate keep their wire
  // form as texts.
  body["expiration"] = value::make_integer(order.expiration.get());
  body["nonce"] = wire.at("nonce");
  body["feeRateBps"] = wire.at("feeRateBps");
  body["side"] = side;
  body["signatureType"] = wire.at("signatureType");
  body["signature"] = wire.at("signature");
  return body;
}

Json RfqClient::execute(const std::string& request_id, const std::string& quote_id, std::int64_t expiration,
                        bool accepting, const std::string& path) const {
  // Comes first, so a failure here stops the call before any lookup or signing.
  _ensure_l2_auth();
  const GetRfqQuotesParams lookup{.quote_ids = std::vector<std::string>{quote_id}};
  // Accepting is the requester's step and approving the quoter's, so each looks in its own list.
  // `answer` must stay a named local because `quote` below refers into it.
  const Json answer = accepting ? get_rfq_requester_quotes(lookup) : get_rfq_quoter_quotes(lookup);
  const Json& quote = _find_quote(answer, quote_id);
  const OrderArgsV1 order_args =
      accepting ? _accept_order_args(quote, expiration) : _approve_order_args(quote, expiration);
  const SignedOrderV1 order = _build_v1_order(order_args);
  // Read again after the lookup and signing, since the check at the start does not cover a change
  // made in between.
  const std::optional<ApiCreds> creds = _parent.creds();
  if (!creds) throw ZivaException(L2_AUTH_UNAVAILABLE);  // cleared by another thread meanwhile
  // Sends the order's side, which for a complementary acceptance is the opposite of the quote's.
  return send_body("POST", path, _execution_body(request_id, quote_id, creds->api_key, order, order_args.side));
}

Json RfqClient::accept_rfq_quote(const AcceptQuoteParams& params) const {
  return execute(params.request_id, params.quote_id, params.expiration, true, endpoints::RFQ_REQUESTS_ACCEPT);
}

Json RfqClient::approve_rfq_order(const ApproveOrderParams& params) const {
  return execute(params.request_id, params.quote_id, params.expiration, false, endpoints::RFQ_QUOTE_APPROVE);
}

}  // namespace quillmoor::clob_client::rfq
