/*
 * Plays the exchange's HTTP service inside a test and keeps its whole state in Impl. A request
 * arrives at serve(), which takes the mutex, lets route() choose the reply and logs the exchange.
 * route() tries scripted answers first, then authentication, then the built-in endpoints, and last
 * the pages and fixed answers a test has set. Posted orders go through place_order(), which checks
 * version, signature, amounts, balance and book and records what it accepts. The FakeClob methods
 * at the end change or read this state under the same mutex, so a test can call them while
 * requests are being served.
 */
#include "clob_client/testing/fake_clob.hpp"

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "clob_client/config.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/order_utils/model/ctf_exchange_v1_typed_data.hpp"
#include "clob_client/order_utils/model/ctf_exchange_v2_typed_data.hpp"
#include "clob_client/order_utils/model/eip712_domain.hpp"
#include "clob_client/signing/eip712.hpp"
#include "clob_client/signing/hmac.hpp"
#include "platform/clock.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/eip712.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/net/headers.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::clob_client::testing {

namespace eth = platform::eth;
namespace crypto = platform::crypto;
namespace value = platform::value;

// ---- Records --------------------------------------------------------------------

std::optional<std::string> FakeClobRequest::header(std::string_view name) const {
  // Header names compare without regard to case, as HTTP requires; of a repeated header the first
  // one counts.
  for (const auto& [k, v] : headers)
    if (platform::net::iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> FakeClobRequest::query_value(std::string_view name) const {
  // Names compare exactly here, unlike header names, and the first of several equal ones counts.
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> FakeClobRequest::query_names() const {
  // Request order and repeats are kept, so a test can tell that a parameter was sent twice.
  std::vector<std::string> out;
  for (const auto& [k, v] : query) out.push_back(k);
  return out;
}

namespace {

std::string dump(const Json& j) { return value::dump_json(j, value::DumpOptions::compact(false)); }

}  // namespace

FakeAnswer FakeAnswer::json(const Json& body, int status) { return FakeAnswer{status, dump(body)}; }
FakeAnswer FakeAnswer::dropped() { return FakeAnswer{0, {}, true}; }
FakeAnswer FakeAnswer::handled_then_dropped() {
  // The request takes effect, for example an order is placed, but the client sees a dropped
  // connection and can't know the outcome.
  FakeAnswer a;
  a.handle_then_drop = true;
  return a;
}
FakeAnswer FakeAnswer::handled_after(double seconds) {
  // No status or body is set, because the route's own reply is sent once the wait is over.
  FakeAnswer a;
  a.handle = true;
  a.delay = seconds;
  return a;
}
FakeAnswer FakeAnswer::handled_then_answered(const Json& body, int status) {
  // The given status and body go out in place of the route's reply after the request has taken
  // effect, so a test can report an error for an order that was in fact accepted.
  FakeAnswer a = json(body, status);
  a.handle_then_answer = true;
  return a;
}

// ---- The peer ---------------------------------------------------------------------

namespace {

using Key = std::pair<std::string, std::string>;  // method, path

// A set of credentials with the address and nonce it was issued for; that pair lets a later derive
// request find the same set.
struct IssuedCreds {
  std::string address;  // checksummed
  std::int64_t nonce;
  ApiCreds creds;
};

// What serve() turns into an HTTP response. Members are filled by position in several places, so
// their order (status, body, drop, content type, delay) must stay in step with those initialisers.
struct Outcome {
  int status = 200;
  std::string body;
  bool drop = false;
  std::string content_type = "application/json";
  double delay = 0;
};

// A scripted answer as it is sent.
Outcome outcome_of(const FakeAnswer& a) { return Outcome{a.status, a.body, a.drop, a.content_type}; }

Outcome json_outcome(const Json& j, int status = 200) { return Outcome{status, dump(j)}; }
Outcome error_outcome(int status, const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  return json_outcome(j, status);
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// substr() stops at the end of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The decimals of a tick size text ("0.01" → 2).
int tick_decimals(const std::string& tick) {
  auto dot = tick.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(tick.size() - dot - 1);
}

std::string tick_text(const Json& tick) {
  // A market may give its tick as text or as a number. Text is used unchanged, and tick_decimals()
  // counts its digits, trailing zeros included. A value with no numeric reading counts as 0.01.
  if (tick.is_string()) return tick.get<std::string>();
  return value::format_number(value::as_double(tick).value_or(0.01));
}

std::int64_t pow10(int n) {
  // Integer arithmetic keeps the divisibility tests in place_order() exact. Zero or a negative n
  // gives 1.
  std::int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// The authentication level of a request by the protocol's table.
int route_level(const std::string& method, const std::string& path) {
  // Exact entries are tried first, so a path listed in its own right gets its own level and not
  // that of a shorter path it begins with.
  for (const auto& e : endpoints::ENDPOINTS)
    if (e.method == method && e.path == path) return e.level;
  // Entries marked as appended expect more text, such as an id, after their path; the length test
  // keeps the bare prefix from matching here.
  for (const auto& e : endpoints::ENDPOINTS)
    if (e.method == method && e.appended && starts_with(path, e.path) && path.size() > e.path.size()) return e.level;
  // A path that the table lacks needs no authentication, so a test can script an answer for it;
  // otherwise route() ends in 404.
  return 0;
}

}  // namespace

// The state behind FakeClob. mu guards it: the public FakeClob methods and serve() take the lock,
// and the methods here run with it already held. None of them may lock again, because std::mutex
// is not recursive.
struct FakeClob::Impl {
  mutable std::mutex mu;
  std::int64_t chain_id;
  std::map<std::string, FakeMarket> markets;        // by condition id
  std::map<std::string, std::string> token_market;  // token id → condition id
  // Token id to (bids, asks). Both sides run from the worst price to the best, so the best level
  // is the last element.
  std::map<std::string, std::pair<std::vector<FakeLevel>, std::vector<FakeLevel>>> books;
  // The order version the peer takes; place_order() refuses the other one with mismatch_status.
  int version = 2;
  int mismatch_status = 200;
  // Builder code to (maker, taker) fee in basis points.
  std::map<std::string, std::pair<double, double>> builder_fees;
  // Collateral in whole units, not millionths. Purchases are checked against it but don't reduce
  // it, so a test can place several orders without topping it up.
  double balance = 1000;
  // When set, it replaces the real time in now(), and the window for signed timestamps moves with
  // it.
  std::optional<std::int64_t> clock;
  // Standing answers: unlike scripts they aren't used up, and the route still checks
  // authentication before it returns one.
  std::map<Key, Json> answers;
  std::map<Key, std::vector<Json>> pages;
  // One-time answers per route, consumed from the front; when the queue is empty the route behaves
  // normally again.
  std::map<Key, std::deque<FakeAnswer>> scripts;
  std::map<std::string, IssuedCreds> creds_by_key;
  std::map<std::pair<std::string, std::int64_t>, std::string> key_by_owner;  // (lower address, nonce) → api key
  // The order objects as the client posted them, in order of acceptance.
  std::vector<Json> accepted;
  bool lose_answer = false;  // the request being served gets no answer
  // The answer that replaces the route's own for the request being served,
  // and the wait before it leaves.
  std::optional<FakeAnswer> replaced_answer;
  double answer_delay = 0;
  // Applies to each order lookup while it is set, with no queue to run out, which suits a client
  // that asks repeatedly.
  std::optional<FakeAnswer> order_lookup_answer;
  // Records by order id. Cancelling changes the status in place and keeps the record, so a later
  // lookup still finds the order.
  std::map<std::string, Json> orders_by_id;
  std::vector<FakeClobRequest> log;

  // The wire: requests reach serve() on the peer's thread. Declared last, so
  // that its thread stops before the state above goes.
  platform::testing::FakeHttpServer peer;

  explicit Impl(std::int64_t chain) : chain_id(chain) {
    // The handler captures this, so an Impl must stay at one address while the server runs;
    // FakeClob keeps it on the heap for that. It is installed after the other members are
    // constructed, as a request may arrive at once.
    peer.set_handler([this](const platform::testing::RecordedRequest& r) { return serve(r); });
  }

  std::int64_t now() const { return clock ? *clock : static_cast<std::int64_t>(std::trunc(platform::now())); }

  IssuedCreds issue(const std::string& address, std::int64_t nonce) {
    // Sixteen random bytes give 32 hexadecimal digits, cut into groups of 8, 4, 4, 4 and 12, the
    // shape of a UUID.
    const crypto::Bytes id = crypto::random_bytes(16);
    const std::string hex = crypto::hex_encode(id);
    std::string api_key = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                          hex.substr(16, 4) + "-" + hex.substr(20, 12);
    IssuedCreds c{eth::to_checksum_address(address), nonce,
                  ApiCreds{.api_key = api_key,
                           .api_secret = crypto::base64url_encode(crypto::random_bytes(32), true),
                           .api_passphrase = crypto::hex_encode(crypto::random_bytes(32))}};
    creds_by_key.insert_or_assign(api_key, c);
    // The owner index holds the address in lower case, so lookups must lower theirs too;
    // checksummed and plain spellings then lead to the same key.
    key_by_owner.insert_or_assign({lower(c.address), nonce}, api_key);
    return c;
  }

  // ---- Authentication --------------------------------------------------------------

  bool recent(const std::optional<std::string>& ts) const {
    if (!ts) return false;
    auto t = value::parse_int(*ts);
    // Up to 300 seconds either way is accepted. With the clock at 1000, timestamps 700 and 1300
    // pass and 1301 fails; text that isn't a whole number fails as well.
    return t && std::llabs(*t - now()) <= 300;
  }

  // The address whose attestation the level-1 headers carry, or nothing.
  std::optional<std::string> level_1_address(const FakeClobRequest& r) const {
    auto address = r.header("ZIVA_ADDRESS");
    auto signature = r.header("ZIVA_SIGNATURE");
    auto ts = r.header("ZIVA_TIMESTAMP");
    auto nonce = r.header("ZIVA_NONCE");
    if (!address || !signature || !ts || !nonce || !recent(ts)) return std::nullopt;
    try {
      // The document is written out here and not taken from ClobAuth, so the client's hashing is
      // checked against a second description. A change to the members, their order or the domain
      // has to be made in both places, or level-1 requests get 401.
      Json doc = Json::object();
      doc["primaryType"] = "ClobAuth";
      doc["types"] = Json::object();
      doc["types"]["EIP712Domain"] = Json::array({{{"name", "name"}, {"type", "string"}},
                                                  {{"name", "version"}, {"type", "string"}},
                                                  {{"name", "chainId"}, {"type", "uint256"}}});
      doc["types"]["ClobAuth"] = Json::array({{{"name", "address"}, {"type", "address"}},
                                              {{"name", "timestamp"}, {"type", "string"}},
                                              {{"name", "nonce"}, {"type", "uint256"}},
                                              {{"name", "message"}, {"type", "string"}}});
      doc["domain"] = {{"name", signing::CLOB_DOMAIN_NAME}, {"version", signing::CLOB_VERSION}, {"chainId", chain_id}};
      doc["message"] = {
          {"address", *address}, {"timestamp", *ts}, {"nonce", *nonce}, {"message", signing::MSG_TO_SIGN}};
      const eth::Hash32 digest = eth::typed_data_digest(doc);
      const auto sig = eth::Signature::from_bytes(crypto::hex_decode(*signature));
      // A well-formed signature isn't enough: the recovered signer must be the very address the
      // header claims.
      if (eth::recover_address(digest, sig) != eth::parse_address_any_case(*address)) return std::nullopt;
      return eth::to_checksum_address(*address);
    } catch (const std::exception&) {
      // A decoding error in the signature or address counts as a failed login, giving 401; if it
      // escaped, serve() would answer 500.
      return std::nullopt;
    }
  }

  // The credentials that signed the level-2 headers, or nothing.
  std::optional<IssuedCreds> level_2_creds(const FakeClobRequest& r) const {
    auto address = r.header("ZIVA_ADDRESS");
    auto signature = r.header("ZIVA_SIGNATURE");
    auto ts = r.header("ZIVA_TIMESTAMP");
    auto key = r.header("ZIVA_API_KEY");
    auto passphrase = r.header("ZIVA_PASSPHRASE");
    if (!address || !signature || !ts || !key || !passphrase || !recent(ts)) return std::nullopt;
    auto it = creds_by_key.find(*key);
    if (it == creds_by_key.end()) return std::nullopt;
    const IssuedCreds& c = it->second;
    // The key, address and passphrase must come from the same issued set. The case of the address
    // doesn't matter, but the passphrase must match exactly.
    if (lower(c.address) != lower(*address) || c.creds.api_passphrase != *passphrase) return std::nullopt;
    try {
      // The HMAC is recomputed from the timestamp header as received, the method, the path and the
      // body. It takes r.path and not r.target, so query parameters aren't part of the signed
      // text.
      const std::string expected =
          signing::build_hmac_signature(c.creds.api_secret, *ts, r.method, r.path,
                                        r.body.empty() ? std::nullopt : std::optional<std::string_view>(r.body));
      if (!crypto::constant_time_equal(expected, *signature)) return std::nullopt;
    } catch (const std::exception&) {
      // An error while building the HMAC, such as std::invalid_argument for a malformed secret,
      // counts as no match.
      return std::nullopt;
    }
    return c;
  }

  // ---- Orders ------------------------------------------------------------------------

  // The EIP-712 document of a posted order under its exchange's domain.
  Json order_typed_data(const Json& order, bool v2, bool neg_risk) const {
    // The exchange address is part of the signed domain, so an order signed for the neg-risk
    // exchange doesn't verify in an ordinary market, and the two order versions don't verify for
    // each other.
    const ContractConfig contracts = get_contract_config(chain_id);
    std::string exchange;
    if (v2)
      exchange = neg_risk ? contracts.neg_risk_exchange_v2.get() : contracts.exchange_v2.get();
    else
      exchange = neg_risk ? contracts.neg_risk_exchange.get() : contracts.exchange.get();
    Json message = Json::object();
    for (const auto& field :
         (v2 ? order_utils::model::CTF_EXCHANGE_V2_ORDER_STRUCT : order_utils::model::CTF_EXCHANGE_V1_ORDER_STRUCT)) {
      // Copying just the struct's fields leaves out extras such as the signature, which can't be
      // part of what was signed. at() throws on an absent field, and the callers turn that into a
      // 400.
      const std::string name = field.at("name").get<std::string>();
      Json v = order.at(name);
      // Posted orders carry the side as text, while the signed struct holds a number: "BUY" is 0
      // and other text is 1.
      if (name == "side") v = (v == "BUY") ? 0 : 1;
      message[name] = v;
    }
    Json doc = Json::object();
    doc["primaryType"] = "Order";
    doc["types"] = {{"EIP712Domain", order_utils::model::EIP712_DOMAIN},
                    {"Order", v2 ? order_utils::model::CTF_EXCHANGE_V2_ORDER_STRUCT
                                 : order_utils::model::CTF_EXCHANGE_V1_ORDER_STRUCT}};
    doc["domain"] = {{"name", v2 ? order_utils::model::CTF_EXCHANGE_V2_DOMAIN_NAME
                                 : order_utils::model::CTF_EXCHANGE_V1_DOMAIN_NAME},
                     {"version", v2 ? order_utils::model::CTF_EXCHANGE_V2_DOMAIN_VERSION
                                    : order_utils::model::CTF_EXCHANGE_V1_DOMAIN_VERSION},
                     {"chainId", chain_id},
                     {"verifyingContract", exchange}};
    doc["message"] = std::move(message);
    return doc;
  }

  // Whether the order's signature is the one its signature type asks for.
  bool signature_ok(const Json& order, const Json& doc, const IssuedCreds& who) const {
    // Type 3 takes the wrapped form below; types 0 to 2 take a plain 65-byte signature. Absent
    // fields throw and reach the caller's catch.
    const int type = order.at("signatureType").get<int>();
    const std::string signer = order.at("signer").get<std::string>();
    const std::string maker = order.at("maker").get<std::string>();
    const crypto::Bytes sig = crypto::hex_decode(order.at("signature").get<std::string>());
    const eth::Hash32 digest = eth::typed_data_digest(doc);
    if (type == 3) {
      // A wallet contract's order: the key's owner signs the order as
      // TypedDataSign contents under the exchange's domain; the signature
      // carries that domain, the order's struct hash and its type string.
      if (sig.size() < 65 + 64 + 2) return false;
      // Both types are needed, because TypedDataSign refers to Order, and the EIP-712 type hash of
      // a struct covers the structs it refers to.
      const eth::Eip712Types types = eth::eip712_types_from_json(
          Json{{"Order", doc.at("types").at("Order")},
               {"TypedDataSign", Json::array({{{"name", "contents"}, {"type", "Order"}},
                                              {{"name", "name"}, {"type", "string"}},
                                              {{"name", "version"}, {"type", "string"}},
                                              {{"name", "chainId"}, {"type", "uint256"}},
                                              {{"name", "verifyingContract"}, {"type", "address"}},
                                              {{"name", "salt"}, {"type", "bytes32"}}})}});
      const eth::Hash32 contents = eth::hash_struct(types, "Order", doc.at("message"));
      const Json& d = doc.at("domain");
      // This is the same domain as in doc, rebuilt as a struct so that its separator can be hashed
      // into the digest and also compared with the copy inside the signature.
      const eth::Hash32 app_domain = eth::domain_separator(eth::Eip712Domain{
          .name = d.at("name").get<std::string>(),
          .version = d.at("version").get<std::string>(),
          .chain_id = eth::Uint256(chain_id),
          .verifying_contract = eth::parse_address_any_case(d.at("verifyingContract").get<std::string>())});
      // The wrapper's verifyingContract is the wallet contract, which is the order's signer, while
      // the digest is taken under the exchange's domain. Swapping the two would give a different
      // digest.
      Json tds = Json::object();
      tds["contents"] = doc.at("message");
      tds["name"] = "DepositWallet";
      tds["version"] = "1";
      tds["chainId"] = chain_id;
      tds["verifyingContract"] = signer;
      tds["salt"] = "0x" + std::string(64, '0');
      const eth::Hash32 outer = eth::eip712_digest(app_domain, eth::hash_struct(types, "TypedDataSign", tds));
      // Bytes 0 to 64 hold the inner signature, 65 to 96 the domain separator, 97 to 128 the
      // contents hash, and the rest follows from 129. The minimum length checked above, 65 + 64 +
      // 2 = 131, keeps these reads inside the buffer.
      if (!std::equal(app_domain.begin(), app_domain.end(), sig.begin() + 65)) return false;
      if (!std::equal(contents.begin(), contents.end(), sig.begin() + 97)) return false;
      const auto inner = eth::Signature::from_bytes(crypto::ByteView(sig.data(), 65));
      // The wallet contract is both signer and maker, but a contract has no key, so the recovered
      // address is compared with the owner of the API credentials.
      return eth::recover_address(outer, inner) == eth::parse_address_any_case(who.address) &&
             lower(signer) == lower(maker);
    }
    if (sig.size() != 65) return false;
    const eth::Address recovered = eth::recover_address(digest, eth::Signature::from_bytes(sig));
    if (recovered != eth::parse_address_any_case(signer)) return false;
    // The signing key must also be the one the API credentials were issued to, so one wallet's
    // credentials can't post an order signed by another.
    if (lower(signer) != lower(who.address)) return false;
    // With type 0 the key trades for itself and must be the maker; types 1 and 2 allow the maker
    // to be a different address.
    if (type == 0 && lower(signer) != lower(maker)) return false;
    return type >= 0 && type <= 2;
  }

  // One posted order: its answer and status.
  std::pair<int, Json> place_order(const Json& posted, const IssuedCreds& who) {
    // The status is returned beside the body because a batch request answers 200 as a whole and
    // uses just the bodies.
    auto fail = [](int status, const std::string& message) {
      Json j = Json::object();
      j["error"] = message;
      j["success"] = false;
      return std::pair<int, Json>{status, j};
    };
    if (!posted.is_object() || !posted.contains("order") || !posted.contains("orderType"))
      return fail(400, "Invalid order payload");
    // The owner is the API key, not the wallet address; an absent owner reads as null and is
    // refused too.
    if (posted.value("owner", Json()) != who.creds.api_key.get())
      return fail(400, "the order owner has to be the owner of the API KEY");
    const Json& order = posted.at("order");
    // A timestamp member marks a version-2 order. The version is compared before the signature, so
    // a client that built the wrong version gets the mismatch error and not "invalid signature".
    const bool v2 = order.contains("timestamp");
    if ((v2 ? 2 : 1) != version) {
      Json j = Json::object();
      j["error"] = ORDER_VERSION_MISMATCH_ERROR;
      j["errorMsg"] = ORDER_VERSION_MISMATCH_ERROR;
      j["success"] = false;
      // The status is 200 unless the test changes it, so a client has to read the body to notice
      // this refusal.
      return {mismatch_status, j};
    }
    const std::string order_type = posted.at("orderType").get<std::string>();
    const std::string token = order.value("tokenId", "");
    auto market_it = token_market.find(token);
    if (market_it == token_market.end()) return fail(400, "market not found for token " + token);
    const FakeMarket& market = markets.at(market_it->second);

    Json doc;
    // Absent or malformed order fields throw inside these calls; here they become a 400 with the
    // reason, where serve() would answer 500.
    try {
      doc = order_typed_data(order, v2, market.neg_risk);
      if (!signature_ok(order, doc, who)) return fail(400, "invalid signature");
    } catch (const std::exception& e) {
      return fail(400, std::string("invalid order: ") + e.what());
    }
    // The id is the hash of the signed content, so posting the same order again gives the same id
    // and is refused as a duplicate, even after it was cancelled.
    const std::string order_id = crypto::hex_encode(eth::typed_data_digest(doc), true);
    if (orders_by_id.count(order_id)) return fail(400, "order " + order_id + " is invalid. Duplicated.");

    // Amounts in millionths.
    auto maker_amount = value::parse_int(order.value("makerAmount", ""));
    auto taker_amount = value::parse_int(order.value("takerAmount", ""));
    if (!maker_amount || !taker_amount || *maker_amount <= 0 || *taker_amount <= 0) return fail(400, "invalid amounts");
    const bool buy = order.value("side", "") == "BUY";
    // A buyer gives collateral and takes shares, a seller the reverse. From here on the arithmetic
    // uses these two and needs the side less often.
    const std::int64_t collateral = buy ? *maker_amount : *taker_amount;
    const std::int64_t shares = buy ? *taker_amount : *maker_amount;
    const std::string tick = tick_text(market.tick_size);
    const int d = tick_decimals(tick);
    // Example: tick "0.01" has d = 2, so the step is 10^(6 - 4) = 100 millionths, which allows 4
    // decimals. min() keeps the exponent from going negative when the tick has more than 4
    // decimals; the step is then 1.
    const std::int64_t amount_step = pow10(6 - std::min(6, d + 2));  // the derived quantity's decimals
    const std::int64_t size_step = pow10(4);                         // two decimals
    const double price = static_cast<double>(collateral) / static_cast<double>(shares);
    const bool market_order = order_type == OrderType::FOK || order_type == OrderType::FAK;
    if (market_order) {
      // The amount the caller chose has two decimals, the derived one d + 2.
      const std::int64_t chosen = buy ? collateral : shares;
      const std::int64_t derived = buy ? shares : collateral;
      if (chosen % size_step != 0 || derived % amount_step != 0)
        return fail(400,
                    "invalid amounts, the market order's chosen amount supports a max accuracy of 2 decimals, "
                    "the other a max of " +
                        std::to_string(d + 2) + " decimals");
      // A market order's price follows from its two rounded amounts, so it needn't fall on a tick
      // and just has to lie strictly between 0 and 1.
      if (!(price > 0 && price < 1)) return fail(400, "invalid price (" + value::format_number(price) + ")");
    } else {
      if (shares % size_step != 0 || collateral % amount_step != 0) return fail(400, "invalid amounts");
      // The price is tested in whole ticks to avoid floating-point error. Buying 100 shares at
      // 0.55 gives 55,000,000 × 100 / 100,000,000 = 55 ticks with no remainder, so it passes; at
      // 0.555 a remainder is left. The 128-bit type keeps the product from overflowing.
      const __int128 scaled = static_cast<__int128>(collateral) * pow10(d);
      if (scaled % shares != 0)
        return fail(400, "invalid price (" + value::format_number(price) + "), the tick size is " + tick);
      const __int128 ticks = scaled / shares;
      // With d = 2 the allowed range is 1 to 99 ticks, that is 0.01 to 0.99; prices 0 and 1 are
      // both refused.
      if (ticks < 1 || ticks > pow10(d) - 1)
        return fail(400, "invalid price (" + value::format_number(price) + "), min: " + tick +
                             " - max: " + value::format_number(1 - value::to_float(tick)));
      if (static_cast<double>(shares) / 1e6 < market.min_order_size)
        return fail(400, "order " + order_id + " is invalid. Size (" + value::format_number(shares / 1e6) +
                             ") lower than the minimum: " + value::format_number(market.min_order_size));
    }

    if (buy) {
      // Both stay zero when the market has no fee details, so the fee term below vanishes.
      double rate = 0, exponent = 0;
      if (market.fee_details.is_object()) {
        rate = value::as_double(market.fee_details.value("r", Json(0))).value_or(0);
        exponent = value::as_double(market.fee_details.value("e", Json(0))).value_or(0);
      }
      double builder_taker = 0;
      // An order without a builder code, or with one the test hasn't registered, pays no builder
      // fee.
      if (auto b = builder_fees.find(order.value("builder", "")); b != builder_fees.end())
        builder_taker = b->second.second / BUILDER_FEES_BPS;
      const double c = collateral / 1e6;
      const double s = shares / 1e6;
      // The market fee grows with the shares and the builder fee with the collateral. Example: 100
      // shares at 0.50 with rate 0.02 and exponent 1 cost 50 + 100 × 0.02 × 0.25 = 50.50 before
      // any builder fee.
      const double cost = c + s * rate * std::pow(price * (1 - price), exponent) + c * builder_taker;
      // The small tolerance lets an order that uses exactly the whole balance pass despite
      // rounding in the sum.
      if (cost > balance + 1e-9) return fail(400, "not enough balance / allowance");
    }

    // Orders other than FOK and FAK stay live and unfilled, even when their price crosses the
    // book.
    double filled = 0;  // shares
    std::string status = "live";
    if (market_order) {
      // Indexing creates an empty book for a token that has none; such an order finds nothing
      // available and is refused below.
      const auto& [bids, asks] = books[token];
      const auto& side = buy ? asks : bids;
      double available = 0;
      // The walk starts at the best price, the last element, and stops at the first level beyond
      // the order's price. A buy at 0.55 against asks 0.60 × 1000, 0.55 × 200 and 0.50 × 100 finds
      // 100 + 200 = 300 shares.
      for (auto it = side.rbegin(); it != side.rend(); ++it) {
        const double p = value::to_float(it->price);
        if (buy ? p > price + 1e-9 : p < price - 1e-9) break;
        available += value::to_float(it->size);
      }
      const double wanted = shares / 1e6;
      // FOK needs the full size within its price, whereas FAK is content with any part of it.
      if (order_type == OrderType::FOK && available + 1e-9 < wanted)
        return fail(400, "order couldn't be fully filled. FOK orders are fully filled or killed.");
      if (order_type == OrderType::FAK && available <= 0)
        return fail(400,
                    "no orders found to match with FAK order. FAK orders are partially filled or killed if no "
                    "match is found.");
      // A FAK order for 500 shares with 300 available fills 300 and drops the rest. The book keeps
      // its levels, so the next order meets the same liquidity until the test sets another book.
      filled = std::min(available, wanted);
      status = "matched";
    }

    // No order or log of orders has changed before this point, so a refused order leaves no record
    // and may be corrected and posted again.
    accepted.push_back(order);
    Json record = Json::object();
    record["id"] = order_id;
    record["status"] = status == "matched" ? "MATCHED" : "LIVE";
    record["owner"] = who.creds.api_key.get();
    record["maker_address"] = order.value("maker", "");
    record["asset_id"] = token;
    record["side"] = buy ? "BUY" : "SELL";
    record["original_size"] = value::format_number(shares / 1e6);
    record["size_matched"] = value::format_number(filled);
    record["price"] = value::format_number(price);
    record["order_type"] = order_type;
    orders_by_id[order_id] = record;

    Json answer = Json::object();
    answer["errorMsg"] = "";
    answer["orderID"] = order_id;
    // Both amounts are in whole units, from the order's own point of view: a buy that fills 200
    // shares at 0.55 takes 200 and makes 110. For a live order both are zero.
    answer["takingAmount"] = value::format_number(buy ? filled : filled * price);
    answer["makingAmount"] = value::format_number(buy ? filled * price : filled);
    answer["status"] = status;
    answer["transactionsHashes"] = Json::array();
    if (filled > 0) answer["transactionsHashes"].push_back(crypto::hex_encode(crypto::random_bytes(32), true));
    answer["success"] = true;
    return {200, answer};
  }

  // The refusal of a request-for-quote execution body (accepting or
  // approving), or nothing: the owner must be the caller's API key, and the
  // version-1 order at its top level must be signed by its signer, the
  // caller, for the exchange of the token's market.
  std::optional<Outcome> refuse_rfq_execution(const std::string& text, const IssuedCreds& who) const {
    Json body;
    try {
      body = value::parse_json(text);
    } catch (const std::exception&) {
      return error_outcome(400, "Invalid payload");
    }
    if (!body.is_object()) return error_outcome(400, "Invalid payload");
    if (body.value("owner", Json()) != who.creds.api_key.get())
      return error_outcome(400, "the order owner has to be the owner of the API KEY");
    auto market_it = token_market.find(body.value("tokenId", ""));
    if (market_it == token_market.end()) return error_outcome(400, "market not found for token");
    try {
      // false selects the version-1 structure and exchange, whatever order version the test has
      // set for ordinary orders.
      const Json doc = order_typed_data(body, false, markets.at(market_it->second).neg_risk);
      if (!signature_ok(body, doc, who)) return error_outcome(400, "invalid signature");
    } catch (const std::exception& e) {
      return error_outcome(400, std::string("invalid order: ") + e.what());
    }
    // No refusal means that route() goes on to the pages or the fixed answer the test has set for
    // this path.
    return std::nullopt;
  }

  // ---- Routing -----------------------------------------------------------------------

  Outcome paged(const Key& key, const FakeClobRequest& r) {
    auto it = pages.find(key);
    if (it == pages.end()) return error_outcome(404, "no data scripted for " + key.second);
    const auto& list = it->second;
    // A cursor is the base64 form of a page index in decimal; a request without one starts from
    // INITIAL_CURSOR.
    const std::string cursor = r.query_value("next_cursor").value_or(INITIAL_CURSOR);
    std::size_t index = 0;
    try {
      const crypto::Bytes raw = crypto::base64_decode(cursor);
      // A negative index becomes a huge unsigned number in the cast, so the range check below
      // refuses it as well.
      index = static_cast<std::size_t>(value::to_int(std::string(raw.begin(), raw.end())));
    } catch (const std::exception&) {
      return error_outcome(400, "invalid cursor");
    }
    if (index >= list.size()) return error_outcome(400, "invalid cursor");
    Json page = Json::object();
    page["data"] = list[index];
    // With two pages the first answer carries "MQ==", base64 for "1", and the second carries
    // END_CURSOR, which tells the client to stop.
    page["next_cursor"] = index + 1 < list.size() ? crypto::base64_encode(crypto::bytes_of(std::to_string(index + 1)))
                                                  : std::string(END_CURSOR);
    page["limit"] = 100;
    page["count"] = list[index].is_array() ? list[index].size() : 0;
    return json_outcome(page);
  }

  Json market_info(const FakeMarket& m) const {
    Json j = Json::object();
    j["t"] = Json::array();
    // The first token is named "Yes" and later ones "No", so the order of token_ids matters when a
    // test adds a market.
    for (std::size_t i = 0; i < m.token_ids.size(); ++i)
      j["t"].push_back({{"t", m.token_ids[i]}, {"o", i == 0 ? "Yes" : "No"}});
    j["mts"] = m.tick_size;
    j["nr"] = m.neg_risk;
    // The member is left out when the market has no fee details, so a client must cope with its
    // absence.
    if (!m.fee_details.is_null()) j["fd"] = m.fee_details;
    j["mos"] = m.min_order_size;
    return j;
  }

  Outcome route(const FakeClobRequest& r) {
    const Key key{r.method, r.path};
    // Scripts come before authentication, so a plain scripted answer is sent whatever the headers
    // hold. The handled kinds carry on through the rest of the route, including the authentication
    // check, and a 401 there means the request has no effect.
    if (auto s = scripts.find(key); s != scripts.end() && !s->second.empty()) {
      FakeAnswer a = s->second.front();
      s->second.pop_front();
      // Stored apart from the reply because the reply may come from any later branch; serve() adds
      // the wait at the end.
      answer_delay = a.delay;
      if (a.handle_then_answer)
        replaced_answer = a;  // handled below as usual; serve() answers this instead
      else if (a.handle_then_drop)
        lose_answer = true;  // handled below as usual; serve() drops the answer
      else if (!a.handle)
        return outcome_of(a);
    }
    // Checked after the queue, so a script queued for one lookup still takes precedence, unless it
    // is of a handled kind. With handle set, just the delay applies and the real record is
    // returned.
    if (order_lookup_answer && r.method == "GET" && starts_with(r.path, endpoints::GET_ORDER)) {
      answer_delay = order_lookup_answer->delay;
      if (!order_lookup_answer->handle) return outcome_of(*order_lookup_answer);
    }

    // Past this block, l1_address is set for level-1 routes and who for level-2 routes. The
    // branches below dereference them without a check, so they depend on the endpoint table giving
    // their path the right level.
    const int level = route_level(r.method, r.path);
    std::optional<IssuedCreds> who;
    std::optional<std::string> l1_address;
    if (level == 1) {
      l1_address = level_1_address(r);
      if (!l1_address) return error_outcome(401, "Unauthorized/Invalid api key");
    } else if (level == 2) {
      who = level_2_creds(r);
      if (!who) return error_outcome(401, "Unauthorized/Invalid api key");
    }

    const std::string& p = r.path;
    const std::string& m = r.method;
    auto token_param = r.query_value("token_id").value_or("");

    if (m == "GET" && p == endpoints::TIME) return json_outcome(now());
    if (m == "GET" && p == endpoints::OK) return json_outcome("OK");
    if (m == "GET" && p == endpoints::VERSION) return json_outcome(Json{{"version", version}});
    if (m == "GET" && starts_with(p, endpoints::GET_CLOB_MARKET)) {
      auto it = markets.find(p.substr(std::string_view(endpoints::GET_CLOB_MARKET).size()));
      if (it == markets.end()) return error_outcome(404, "market not found");
      return json_outcome(market_info(it->second));
    }
    if (m == "GET" && starts_with(p, endpoints::GET_MARKET_BY_TOKEN)) {
      auto it = token_market.find(p.substr(std::string_view(endpoints::GET_MARKET_BY_TOKEN).size()));
      if (it == token_market.end()) return error_outcome(404, "market not found");
      return json_outcome(Json{{"condition_id", it->second}});
    }
    if (m == "GET" && (p == endpoints::GET_TICK_SIZE || p == endpoints::GET_NEG_RISK || p == endpoints::GET_FEE_RATE)) {
      auto it = token_market.find(token_param);
      if (it == token_market.end()) return error_outcome(404, "market not found");
      // at() finds the market because add_market() fills both maps under one lock.
      const FakeMarket& mk = markets.at(it->second);
      if (p == endpoints::GET_TICK_SIZE)
        return json_outcome(Json{{"minimum_tick_size", value::to_float(tick_text(mk.tick_size))}});
      if (p == endpoints::GET_NEG_RISK) return json_outcome(Json{{"neg_risk", mk.neg_risk}});
      return json_outcome(Json{{"base_fee", mk.base_fee}});
    }
    if (m == "GET" && starts_with(p, endpoints::GET_BUILDER_FEE_RATE)) {
      auto it = builder_fees.find(p.substr(std::string_view(endpoints::GET_BUILDER_FEE_RATE).size()));
      if (it == builder_fees.end()) return error_outcome(404, "builder not found");
      return json_outcome(
          Json{{"builder_maker_fee_rate_bps", it->second.first}, {"builder_taker_fee_rate_bps", it->second.second}});
    }
    // The built-in book gives way when the test has set a fixed answer for this path; the request
    // then falls through to the lookup at the end. Cancels, heartbeats and balances follow the
    // same rule.
    if (m == "GET" && p == endpoints::GET_ORDER_BOOK && !answers.count(key)) {
      auto it = token_market.find(token_param);
      if (it == token_market.end()) return error_outcome(404, "No orderbook exists for the requested token id");
      const FakeMarket& mk = markets.at(it->second);
      // A known token whose book was never set gets an empty one here, so the answer has empty
      // sides and not a 404.
      const auto& [bids, asks] = books[token_param];
      auto levels = [](const std::vector<FakeLevel>& side) {
        Json a = Json::array();
        for (const auto& l : side) a.push_back({{"price", l.price}, {"size", l.size}});
        return a;
      };
      Json book = Json::object();
      book["market"] = mk.condition_id;
      book["asset_id"] = token_param;
      // now() counts seconds, while the book's timestamp is in milliseconds.
      book["timestamp"] = std::to_string(now() * 1000);
      book["hash"] = "";
      book["bids"] = levels(bids);
      book["asks"] = levels(asks);
      book["min_order_size"] = value::format_number(mk.min_order_size);
      book["tick_size"] = tick_text(mk.tick_size);
      book["neg_risk"] = mk.neg_risk;
      book["last_trade_price"] = "0.5";
      return json_outcome(book);
    }

    // Keys.
    if (p == endpoints::CREATE_API_KEY && m == "POST") {
      const std::int64_t nonce = value::parse_int(r.header("ZIVA_NONCE").value_or("0")).value_or(0);
      // One key exists per address and nonce. A second create is refused, and a client gets the
      // existing set through the derive route or picks another nonce.
      if (key_by_owner.count({lower(*l1_address), nonce})) return error_outcome(400, "Could not create api key");
      IssuedCreds c = issue(*l1_address, nonce);
      return json_outcome(Json{{"apiKey", c.creds.api_key.get()},
                               {"secret", c.creds.api_secret.get()},
                               {"passphrase", c.creds.api_passphrase.get()}});
    }
    if (p == endpoints::DERIVE_API_KEY && m == "GET") {
      const std::int64_t nonce = value::parse_int(r.header("ZIVA_NONCE").value_or("0")).value_or(0);
      // Finds the set that was created under the same address and nonce and returns the same
      // secrets, so it never issues new ones.
      auto it = key_by_owner.find({lower(*l1_address), nonce});
      if (it == key_by_owner.end()) return error_outcome(400, "Could not derive api key!");
      const IssuedCreds& c = creds_by_key.at(it->second);
      return json_outcome(Json{{"apiKey", c.creds.api_key.get()},
                               {"secret", c.creds.api_secret.get()},
                               {"passphrase", c.creds.api_passphrase.get()}});
    }

    // Orders.
    if (m == "POST" && p == endpoints::POST_ORDER) {
      Json posted;
      try {
        posted = value::parse_json(r.body);
      } catch (const std::exception&) {
        return error_outcome(400, "Invalid order payload");
      }
      auto [status, answer] = place_order(posted, *who);
      return json_outcome(answer, status);
    }
    if (m == "POST" && p == endpoints::POST_ORDERS) {
      Json posted;
      try {
        posted = value::parse_json(r.body);
      } catch (const std::exception&) {
        return error_outcome(400, "Invalid order payload");
      }
      if (!posted.is_array()) return error_outcome(400, "Invalid order payload");
      Json results = Json::array();
      // Entries are placed one after another and judged separately, so an order accepted early in
      // the batch stays accepted when a later one is refused. The batch itself answers 200.
      for (const auto& entry : posted) {
        auto [status, answer] = place_order(entry, *who);
        // Batch clients read errorMsg, so a refusal that has just an error text gets it copied; a
        // version mismatch already carries both.
        if (status != 200 && !answer.contains("errorMsg")) answer["errorMsg"] = answer.value("error", "");
        results.push_back(answer);
      }
      return json_outcome(results);
    }
    if (m == "GET" && starts_with(p, endpoints::GET_ORDER)) {
      auto it = orders_by_id.find(p.substr(std::string_view(endpoints::GET_ORDER).size()));
      // An unknown order id gives a JSON null with status 200, not a 404.
      if (it == orders_by_id.end()) return json_outcome(nullptr);
      return json_outcome(it->second);
    }
    if (m == "DELETE" &&
        (p == endpoints::CANCEL || p == endpoints::CANCEL_ORDERS || p == endpoints::CANCEL_ALL ||
         p == endpoints::CANCEL_MARKET_ORDERS) &&
        !answers.count(key)) {
      // A single cancel names its order in an object and a list cancel sends an array of ids.
      // Otherwise the ids are gathered from the caller's own LIVE records.
      std::vector<std::string> ids;
      if (p == endpoints::CANCEL || p == endpoints::CANCEL_ORDERS) {
        Json body;
        try {
          body = value::parse_json(r.body);
        } catch (const std::exception&) {
          return error_outcome(400, "Invalid payload");
        }
        if (p == endpoints::CANCEL) {
          if (!body.is_object() || !body.contains("orderID")) return error_outcome(400, "Invalid payload");
          ids.push_back(body.at("orderID").get<std::string>());
        } else {
          if (!body.is_array()) return error_outcome(400, "Invalid payload");
          for (const auto& id : body) ids.push_back(id.get<std::string>());
        }
      } else {
        for (const auto& [id, rec] : orders_by_id)
          if (rec.value("owner", "") == who->creds.api_key.get() && rec.value("status", "") == "LIVE")
            ids.push_back(id);
      }
      Json answer = {{"canceled", Json::array()}, {"not_canceled", Json::object()}};
      for (const auto& id : ids) {
        auto it = orders_by_id.find(id);
        if (it != orders_by_id.end() && it->second.value("status", "") == "LIVE") {
          // Changing the status right away means that an id listed twice in one request is
          // cancelled once and then reported under not_canceled.
          it->second["status"] = "CANCELED";
          answer["canceled"].push_back(id);
        } else {
          answer["not_canceled"][id] = "order can't be found - already canceled or matched";
        }
      }
      return json_outcome(answer);
    }
    if (m == "POST" && p == endpoints::POST_HEARTBEAT && !answers.count(key)) {
      Json body = value::parse_json(r.body);
      std::string id = body.value("heartbeat_id", "");
      // A first heartbeat comes without an id and gets a random one of 16 digits; later ones have
      // theirs echoed back.
      if (id.empty()) id = crypto::hex_encode(crypto::random_bytes(8));
      return json_outcome(Json{{"heartbeat_id", id}});
    }
    if (m == "GET" && p == endpoints::GET_BALANCE_ALLOWANCE && !answers.count(key)) {
      const std::string asset = r.query_value("asset_type").value_or(AssetType::COLLATERAL);
      const double amount = asset == AssetType::COLLATERAL ? balance : 0;
      // The balance is sent as text in millionths, so the default of 1000 becomes "1000000000".
      // Asset types other than collateral report 0.
      return json_outcome(Json{{"balance", std::to_string(static_cast<std::int64_t>(std::llround(amount * 1e6)))},
                               {"allowances", Json::object()}});
    }

    // Only refusals are decided here; an execution that passes still needs an answer set by the
    // test, or it ends in the 404 below.
    if (m == "POST" && (p == endpoints::RFQ_REQUESTS_ACCEPT || p == endpoints::RFQ_QUOTE_APPROVE))
      if (auto refusal = refuse_rfq_execution(r.body, *who)) return *refusal;

    // Pages take precedence over a fixed answer set for the same method and path.
    if (pages.count(key)) return paged(key, r);
    if (auto it = answers.find(key); it != answers.end()) return json_outcome(it->second);
    return error_outcome(404, "no data scripted for " + m + " " + p);
  }

  // ---- The server --------------------------------------------------------------------

  platform::testing::FakeResponse serve(const platform::testing::RecordedRequest& r) {
    FakeClobRequest rec;
    rec.received = std::chrono::steady_clock::now();
    rec.method = r.method;
    rec.target = r.target;
    rec.path = r.path;
    rec.query = r.query_params;
    rec.headers = r.headers.fields();
    rec.body = r.body;
    Outcome out;
    {
      // Held for the whole of route(), so requests take effect one at a time and the per-request
      // fields below can't mix. They are reset first, because the previous request may have left
      // them set.
      std::lock_guard lock(mu);
      lose_answer = false;
      replaced_answer.reset();
      answer_delay = 0;
      try {
        out = route(rec);
      } catch (const std::exception& e) {
        // An error in the fake itself, or a body it can't read, reaches the client as a 500 with
        // the reason, and the request is still logged.
        out = error_outcome(500, std::string("fake peer: ") + e.what());
      }
      // Applied after route() has run, so the order or cancel behind the lost answer has already
      // taken effect.
      if (lose_answer) out.drop = true;
      if (replaced_answer)
        out = Outcome{replaced_answer->status, replaced_answer->body, false, replaced_answer->content_type};
      out.delay = answer_delay;
      // A dropped answer is logged as status 0, though its body is still recorded. The copy of the
      // body has to be made here, before the response below moves it away.
      rec.status = out.drop ? 0 : out.status;
      rec.answer = out.body;
      log.push_back(std::move(rec));
    }
    // Built after the lock is released. The delay is handed to the HTTP server, so a slow answer
    // doesn't block the test from reading the log in the meantime.
    platform::testing::FakeResponse answer;
    answer.status = out.status;
    answer.drop = out.drop;
    answer.delay = out.delay;
    if (!out.content_type.empty()) answer.headers.emplace_back("Content-Type", out.content_type);
    answer.body = std::move(out.body);
    return answer;
  }
};

FakeClob::FakeClob(std::int64_t chain_id) : impl_(std::make_shared<Impl>(chain_id)) {}

FakeClob::~FakeClob() = default;

std::string FakeClob::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::uint16_t FakeClob::port() const { return impl_->peer.port(); }

void FakeClob::refuse_connections() { impl_->peer.refuse_connections(); }
void FakeClob::accept_connections() { impl_->peer.accept_connections(); }

void FakeClob::add_market(FakeMarket market) {
  std::lock_guard lock(impl_->mu);
  // Has to run before the market is moved from on the next line, as its token ids are gone
  // afterwards.
  for (const auto& t : market.token_ids) impl_->token_market[t] = market.condition_id;
  impl_->markets.insert_or_assign(market.condition_id, std::move(market));
}

void FakeClob::set_book(const std::string& token_id, std::vector<FakeLevel> bids, std::vector<FakeLevel> asks) {
  std::lock_guard lock(impl_->mu);
  // Replaces the whole book of the token. Callers must give both sides from worst to best, since
  // matching trusts that order and doesn't sort.
  impl_->books[token_id] = {std::move(bids), std::move(asks)};
}

void FakeClob::set_version(int version) {
  std::lock_guard lock(impl_->mu);
  impl_->version = version;
}

void FakeClob::set_version_mismatch_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->mismatch_status = status;
}

void FakeClob::set_builder_fee(const std::string& builder_code, double maker_bps, double taker_bps) {
  std::lock_guard lock(impl_->mu);
  impl_->builder_fees[builder_code] = {maker_bps, taker_bps};
}

void FakeClob::set_balance(double collateral) {
  std::lock_guard lock(impl_->mu);
  impl_->balance = collateral;
}

void FakeClob::set_clock(std::optional<std::int64_t> now) {
  std::lock_guard lock(impl_->mu);
  impl_->clock = now;
}

void FakeClob::set_answer(const std::string& method, const std::string& path, Json answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[{method, path}] = std::move(answer);
}

void FakeClob::set_pages(const std::string& method, const std::string& path, std::vector<Json> pages) {
  std::lock_guard lock(impl_->mu);
  impl_->pages[{method, path}] = std::move(pages);
}

void FakeClob::script(const std::string& method, const std::string& path, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->scripts[{method, path}];
  // New answers join the end of the queue, so repeated calls add to what is still waiting and
  // don't replace it.
  for (auto& a : answers) q.push_back(std::move(a));
}

void FakeClob::answer_order_lookups(std::optional<FakeAnswer> answer) {
  std::lock_guard lock(impl_->mu);
  // Passing std::nullopt restores the normal lookup of stored orders.
  impl_->order_lookup_answer = std::move(answer);
}

ApiCreds FakeClob::issue_creds(const std::string& address, std::int64_t nonce) {
  std::lock_guard lock(impl_->mu);
  // Asking again with the same address and nonce returns the existing set; replacing it would
  // leave clients made earlier with a different API key from later ones.
  auto it = impl_->key_by_owner.find({lower(address), nonce});
  if (it != impl_->key_by_owner.end()) return impl_->creds_by_key.at(it->second).creds;
  return impl_->issue(address, nonce).creds;
}

std::vector<FakeClobRequest> FakeClob::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can go through it while further requests are being logged.
  return impl_->log;
}

std::vector<FakeClobRequest> FakeClob::requests_to(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeClobRequest> out;
  for (const auto& r : impl_->log)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeClob::count(const std::string& method, const std::string& path) const {
  // Takes no lock itself, because requests_to() does, and locking the same std::mutex twice in one
  // thread is undefined.
  return requests_to(method, path).size();
}

void FakeClob::clear_requests() {
  std::lock_guard lock(impl_->mu);
  // Clears just the request log; accepted orders, credentials and queued scripts stay.
  impl_->log.clear();
}

std::vector<Json> FakeClob::accepted_orders() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace quillmoor::clob_client::testing
