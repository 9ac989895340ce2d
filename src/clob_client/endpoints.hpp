/*
 * Gives the request paths as compile-time text and, in ENDPOINTS, pairs them with the method,
 * signature level and identifier kind their calls use. A path without an identifier is used as it
 * stands; one with an identifier is built by path_with_id, which refuses a malformed identifier
 * with the same exception as check_path_id. The result is what a level-2 signature needs, so sign
 * it before url_for puts the base address in front. The data is constant, so calls share no
 * mutable state and need no set-up.
 */
#pragma once
// The paths of the order-book service's REST protocol. A request's address is
// the service's base address (without trailing "/") followed directly by a
// path; a path ending in "/" takes an identifier directly after the slash.
// The path with its identifier, without base address and query, is what the
// level-2 signature covers.
//
// Identifiers from callers or from the service's answers are checked before
// they are appended (`path_with_id`), so that no outside text can change the
// path that is requested and signed.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::clob_client::endpoints {

// The constants are inline arrays, so every source that includes the header sees the same storage,
// and the views in ENDPOINTS stay valid for the whole program. Comparing two of the arrays
// directly compares addresses, not text; wrap them in std::string_view first.
inline constexpr char OK[] = "/ok";
inline constexpr char TIME[] = "/time";
inline constexpr char VERSION[] = "/version";
// Only this call and DERIVE_API_KEY have level 1 in the table: a wallet can sign before any API
// key exists. DELETE_API_KEY has the same text but needs level 2.
inline constexpr char CREATE_API_KEY[] = "/auth/api-key";
inline constexpr char GET_API_KEYS[] = "/auth/api-keys";
inline constexpr char DELETE_API_KEY[] = "/auth/api-key";
inline constexpr char DERIVE_API_KEY[] = "/auth/derive-api-key";
inline constexpr char CLOSED_ONLY[] = "/auth/ban-status/closed-only";
inline constexpr char CREATE_READONLY_API_KEY[] = "/auth/readonly-api-key";
inline constexpr char GET_READONLY_API_KEYS[] = "/auth/readonly-api-keys";
inline constexpr char DELETE_READONLY_API_KEY[] = "/auth/readonly-api-key";
inline constexpr char CREATE_BUILDER_API_KEY[] = "/auth/builder-api-key";
// Singular, unlike the listing paths GET_API_KEYS and GET_READONLY_API_KEYS, so POST, GET and
// DELETE all meet on this one path. Adding an "s" for symmetry would request a different path.
inline constexpr char GET_BUILDER_API_KEYS[] = "/auth/builder-api-key";
inline constexpr char REVOKE_BUILDER_API_KEY[] = "/auth/builder-api-key";
// Lies below GET_MARKET's "/markets/". The form check on condition ids keeps the two apart:
// "live-activity/…" is refused as an identifier, so GET_MARKET cannot be steered to this path.
inline constexpr char GET_MARKET_TRADES_EVENTS[] = "/markets/live-activity/";
inline constexpr char GET_SAMPLING_SIMPLIFIED_MARKETS[] = "/sampling-simplified-markets";
inline constexpr char GET_SAMPLING_MARKETS[] = "/sampling-markets";
inline constexpr char GET_SIMPLIFIED_MARKETS[] = "/simplified-markets";
inline constexpr char GET_MARKETS[] = "/markets";
// Differs from GET_MARKETS by the final slash alone. The slash must stay, because the identifier
// follows directly: without it, "0xab…" would give "/markets0xab…".
inline constexpr char GET_MARKET[] = "/markets/";
inline constexpr char GET_MARKET_BY_TOKEN[] = "/markets-by-token/";
inline constexpr char GET_CLOB_MARKET[] = "/clob-markets/";
inline constexpr char GET_ORDER_BOOK[] = "/book";
// A read sent with POST, as are the plural midpoint, price, spread and last-trade paths, while
// their singular forms use GET. They are public like the singular forms, so the POST method does
// not imply a signature.
inline constexpr char GET_ORDER_BOOKS[] = "/books";
inline constexpr char GET_MIDPOINT[] = "/midpoint";
inline constexpr char GET_MIDPOINTS[] = "/midpoints";
inline constexpr char GET_PRICE[] = "/price";
inline constexpr char GET_PRICES[] = "/prices";
inline constexpr char GET_SPREAD[] = "/spread";
inline constexpr char GET_SPREADS[] = "/spreads";
inline constexpr char GET_LAST_TRADE_PRICE[] = "/last-trade-price";
inline constexpr char GET_LAST_TRADES_PRICES[] = "/last-trades-prices";
inline constexpr char GET_TICK_SIZE[] = "/tick-size";
inline constexpr char GET_NEG_RISK[] = "/neg-risk";
inline constexpr char GET_FEE_RATE[] = "/fee-rate";
inline constexpr char GET_PRICES_HISTORY[] = "/prices-history";
// The same text as CANCEL, and POST_ORDERS the same as CANCEL_ORDERS. The method alone decides
// between placing and cancelling, so it must be passed on correctly both to the request and to the
// signature.
inline constexpr char POST_ORDER[] = "/order";
inline constexpr char POST_ORDERS[] = "/orders";
inline constexpr char CANCEL[] = "/order";
inline constexpr char CANCEL_ORDERS[] = "/orders";
// Reading an order goes through "/data/order/" plus its identifier, not through the "/order" used
// for placing and cancelling. The plural "/data/orders" takes no identifier.
inline constexpr char GET_ORDER[] = "/data/order/";
inline constexpr char CANCEL_ALL[] = "/cancel-all";
inline constexpr char CANCEL_MARKET_ORDERS[] = "/cancel-market-orders";
inline constexpr char ORDERS[] = "/data/orders";
inline constexpr char PRE_MIGRATION_ORDERS[] = "/data/pre-migration-orders";
inline constexpr char TRADES[] = "/data/trades";
inline constexpr char IS_ORDER_SCORING[] = "/order-scoring";
// The plural form is sent with POST while IS_ORDER_SCORING uses GET; both need the API-key
// signature.
inline constexpr char ARE_ORDERS_SCORING[] = "/orders-scoring";
inline constexpr char GET_NOTIFICATIONS[] = "/notifications";
inline constexpr char DROP_NOTIFICATIONS[] = "/notifications";
inline constexpr char GET_BALANCE_ALLOWANCE[] = "/balance-allowance";
// Called with GET in spite of its name, so the path and not the method sets it apart from
// GET_BALANCE_ALLOWANCE.
inline constexpr char UPDATE_BALANCE_ALLOWANCE[] = "/balance-allowance/update";
// Reward paths below "/rewards/user" need level 2, while those below "/rewards/markets" are
// public.
inline constexpr char GET_EARNINGS_FOR_USER_FOR_DAY[] = "/rewards/user";
inline constexpr char GET_TOTAL_EARNINGS_FOR_USER_FOR_DAY[] = "/rewards/user/total";
inline constexpr char GET_LIQUIDITY_REWARD_PERCENTAGES[] = "/rewards/user/percentages";
inline constexpr char GET_REWARDS_MARKETS_CURRENT[] = "/rewards/markets/current";
// Appending "current" here would produce GET_REWARDS_MARKETS_CURRENT. It is not a valid condition
// id, so path_with_id refuses it.
inline constexpr char GET_REWARDS_MARKETS[] = "/rewards/markets/";
inline constexpr char GET_REWARDS_EARNINGS_PERCENTAGES[] = "/rewards/user/markets";
// The version prefix belongs to this path alone. Moving it into the base address would put it in
// front of the other paths as well.
inline constexpr char POST_HEARTBEAT[] = "/v1/heartbeats";
// Public in the table, whereas TRADES needs the API-key signature.
inline constexpr char GET_BUILDER_TRADES[] = "/builder/trades";
inline constexpr char GET_BUILDER_FEE_RATE[] = "/fees/builder-fees/";
// Shared with CANCEL_RFQ_REQUEST, which sends DELETE; "/rfq/quote" is shared in the same way.
inline constexpr char CREATE_RFQ_REQUEST[] = "/rfq/request";
inline constexpr char CANCEL_RFQ_REQUEST[] = "/rfq/request";
inline constexpr char GET_RFQ_REQUESTS[] = "/rfq/data/requests";
inline constexpr char CREATE_RFQ_QUOTE[] = "/rfq/quote";
inline constexpr char CANCEL_RFQ_QUOTE[] = "/rfq/quote";
inline constexpr char GET_RFQ_REQUESTER_QUOTES[] = "/rfq/data/requester/quotes";
inline constexpr char GET_RFQ_QUOTER_QUOTES[] = "/rfq/data/quoter/quotes";
inline constexpr char GET_RFQ_BEST_QUOTE[] = "/rfq/data/best-quote";
inline constexpr char RFQ_REQUESTS_ACCEPT[] = "/rfq/request/accept";
inline constexpr char RFQ_QUOTE_APPROVE[] = "/rfq/quote/approve";
inline constexpr char RFQ_CONFIG[] = "/rfq/config";

// The kind of identifier a path takes after its final "/".
enum class PathId {
  // 66 characters in all. The prefix must have a small "x", but the digits may be in either case.
  condition_id,  // "0x" and 64 hexadecimal digits
  // At least one digit, with no sign or space. Token ids can have 77 digits, far beyond a 64-bit
  // integer, so they are handled as text throughout.
  token_id,      // decimal digits
  // The length is not fixed, but at least one digit must follow the prefix: "0xAb12" passes and
  // "0x" alone does not.
  order_id,      // "0x" and hexadecimal digits
  // Has the same form as condition_id but is a kind of its own, so that a refusal can name the
  // identifier the caller got wrong.
  builder_code,  // "0x" and 64 hexadecimal digits
};

// One row of the protocol: the constant's name, its path, the HTTP method and
// authentication level (0 public, 1 wallet signature, 2 API-key signature) the
// clients call it with, and the identifier appended to it, if any. Several
// constants share a path; the method tells them apart.
struct Endpoint {
  // Written by hand to match the constant and unique in the table. It identifies a row where the
  // path cannot, since "/order" belongs to two rows.
  std::string_view name;
  // A view of the constant's text, not a copy. Only text that lives as long as the program may be
  // put here.
  std::string_view path;
  // Upper case, one of GET, POST and DELETE.
  std::string_view method;
  // Levels 1 and 2 correspond to the headers made by create_level_1_headers and
  // create_level_2_headers.
  int level;
  // Set exactly when `path` ends in "/". A new row must keep both in step: GET_ORDER ends in a
  // slash and has order_id, ORDERS has neither.
  std::optional<PathId> appended;
};

// A new constant needs a row here and a size one higher. Too many rows do not compile, but too few
// do: the remaining entries are then filled with empty names and paths, which breaks the rule that
// a path starts with "/".
inline constexpr std::array<Endpoint, 72> ENDPOINTS = {{
    {"OK", OK, "GET", 0, std::nullopt},
    {"TIME", TIME, "GET", 0, std::nullopt},
    {"VERSION", VERSION, "GET", 0, std::nullopt},
    {"CREATE_API_KEY", CREATE_API_KEY, "POST", 1, std::nullopt},
    {"GET_API_KEYS", GET_API_KEYS, "GET", 2, std::nullopt},
    {"DELETE_API_KEY", DELETE_API_KEY, "DELETE", 2, std::nullopt},
    {"DERIVE_API_KEY", DERIVE_API_KEY, "GET", 1, std::nullopt},
    {"CLOSED_ONLY", CLOSED_ONLY, "GET", 2, std::nullopt},
    {"CREATE_READONLY_API_KEY", CREATE_READONLY_API_KEY, "POST", 2, std::nullopt},
    {"GET_READONLY_API_KEYS", GET_READONLY_API_KEYS, "GET", 2, std::nullopt},
    {"DELETE_READONLY_API_KEY", DELETE_READONLY_API_KEY, "DELETE", 2, std::nullopt},
    {"CREATE_BUILDER_API_KEY", CREATE_BUILDER_API_KEY, "POST", 2, std::nullopt},
    {"GET_BUILDER_API_KEYS", GET_BUILDER_API_KEYS, "GET", 2, std::nullopt},
    {"REVOKE_BUILDER_API_KEY", REVOKE_BUILDER_API_KEY, "DELETE", 2, std::nullopt},
    {"GET_MARKET_TRADES_EVENTS", GET_MARKET_TRADES_EVENTS, "GET", 0, PathId::condition_id},
    {"GET_SAMPLING_SIMPLIFIED_MARKETS", GET_SAMPLING_SIMPLIFIED_MARKETS, "GET", 0, std::nullopt},
    {"GET_SAMPLING_MARKETS", GET_SAMPLING_MARKETS, "GET", 0, std::nullopt},
    {"GET_SIMPLIFIED_MARKETS", GET_SIMPLIFIED_MARKETS, "GET", 0, std::nullopt},
    {"GET_MARKETS", GET_MARKETS, "GET", 0, std::nullopt},
    {"GET_MARKET", GET_MARKET, "GET", 0, PathId::condition_id},
    {"GET_MARKET_BY_TOKEN", GET_MARKET_BY_TOKEN, "GET", 0, PathId::token_id},
    {"GET_CLOB_MARKET", GET_CLOB_MARKET, "GET", 0, PathId::condition_id},
    {"GET_ORDER_BOOK", GET_ORDER_BOOK, "GET", 0, std::nullopt},
    {"GET_ORDER_BOOKS", GET_ORDER_BOOKS, "POST", 0, std::nullopt},
    {"GET_MIDPOINT", GET_MIDPOINT, "GET", 0, std::nullopt},
    {"GET_MIDPOINTS", GET_MIDPOINTS, "POST", 0, std::nullopt},
    {"GET_PRICE", GET_PRICE, "GET", 0, std::nullopt},
    {"GET_PRICES", GET_PRICES, "POST", 0, std::nullopt},
    {"GET_SPREAD", GET_SPREAD, "GET", 0, std::nullopt},
    {"GET_SPREADS", GET_SPREADS, "POST", 0, std::nullopt},
    {"GET_LAST_TRADE_PRICE", GET_LAST_TRADE_PRICE, "GET", 0, std::nullopt},
    {"GET_LAST_TRADES_PRICES", GET_LAST_TRADES_PRICES, "POST", 0, std::nullopt},
    {"GET_TICK_SIZE", GET_TICK_SIZE, "GET", 0, std::nullopt},
    {"GET_NEG_RISK", GET_NEG_RISK, "GET", 0, std::nullopt},
    {"GET_FEE_RATE", GET_FEE_RATE, "GET", 0, std::nullopt},
    {"GET_PRICES_HISTORY", GET_PRICES_HISTORY, "GET", 0, std::nullopt},
    {"POST_ORDER", POST_ORDER, "POST", 2, std::nullopt},
    {"POST_ORDERS", POST_ORDERS, "POST", 2, std::nullopt},
    {"CANCEL", CANCEL, "DELETE", 2, std::nullopt},
    {"CANCEL_ORDERS", CANCEL_ORDERS, "DELETE", 2, std::nullopt},
    {"GET_ORDER", GET_ORDER, "GET", 2, PathId::order_id},
    {"CANCEL_ALL", CANCEL_ALL, "DELETE", 2, std::nullopt},
    {"CANCEL_MARKET_ORDERS", CANCEL_MARKET_ORDERS, "DELETE", 2, std::nullopt},
    {"ORDERS", ORDERS, "GET", 2, std::nullopt},
    {"PRE_MIGRATION_ORDERS", PRE_MIGRATION_ORDERS, "GET", 2, std::nullopt},
    {"TRADES", TRADES, "GET", 2, std::nullopt},
    {"IS_ORDER_SCORING", IS_ORDER_SCORING, "GET", 2, std::nullopt},
    {"ARE_ORDERS_SCORING", ARE_ORDERS_SCORING, "POST", 2, std::nullopt},
    {"GET_NOTIFICATIONS", GET_NOTIFICATIONS, "GET", 2, std::nullopt},
    {"DROP_NOTIFICATIONS", DROP_NOTIFICATIONS, "DELETE", 2, std::nullopt},
    {"GET_BALANCE_ALLOWANCE", GET_BALANCE_ALLOWANCE, "GET", 2, std::nullopt},
    {"UPDATE_BALANCE_ALLOWANCE", UPDATE_BALANCE_ALLOWANCE, "GET", 2, std::nullopt},
    {"GET_EARNINGS_FOR_USER_FOR_DAY", GET_EARNINGS_FOR_USER_FOR_DAY, "GET", 2, std::nullopt},
    {"GET_TOTAL_EARNINGS_FOR_USER_FOR_DAY", GET_TOTAL_EARNINGS_FOR_USER_FOR_DAY, "GET", 2, std::nullopt},
    {"GET_LIQUIDITY_REWARD_PERCENTAGES", GET_LIQUIDITY_REWARD_PERCENTAGES, "GET", 2, std::nullopt},
    {"GET_REWARDS_MARKETS_CURRENT", GET_REWARDS_MARKETS_CURRENT, "GET", 0, std::nullopt},
    {"GET_REWARDS_MARKETS", GET_REWARDS_MARKETS, "GET", 0, PathId::condition_id},
    {"GET_REWARDS_EARNINGS_PERCENTAGES", GET_REWARDS_EARNINGS_PERCENTAGES, "GET", 2, std::nullopt},
    {"POST_HEARTBEAT", POST_HEARTBEAT, "POST", 2, std::nullopt},
    {"GET_BUILDER_TRADES", GET_BUILDER_TRADES, "GET", 0, std::nullopt},
    {"GET_BUILDER_FEE_RATE", GET_BUILDER_FEE_RATE, "GET", 0, PathId::builder_code},
    {"CREATE_RFQ_REQUEST", CREATE_RFQ_REQUEST, "POST", 2, std::nullopt},
    {"CANCEL_RFQ_REQUEST", CANCEL_RFQ_REQUEST, "DELETE", 2, std::nullopt},
    {"GET_RFQ_REQUESTS", GET_RFQ_REQUESTS, "GET", 2, std::nullopt},
    {"CREATE_RFQ_QUOTE", CREATE_RFQ_QUOTE, "POST", 2, std::nullopt},
    {"CANCEL_RFQ_QUOTE", CANCEL_RFQ_QUOTE, "DELETE", 2, std::nullopt},
    {"GET_RFQ_REQUESTER_QUOTES", GET_RFQ_REQUESTER_QUOTES, "GET", 2, std::nullopt},
    {"GET_RFQ_QUOTER_QUOTES", GET_RFQ_QUOTER_QUOTES, "GET", 2, std::nullopt},
    {"GET_RFQ_BEST_QUOTE", GET_RFQ_BEST_QUOTE, "GET", 2, std::nullopt},
    {"RFQ_REQUESTS_ACCEPT", RFQ_REQUESTS_ACCEPT, "POST", 2, std::nullopt},
    {"RFQ_QUOTE_APPROVE", RFQ_QUOTE_APPROVE, "POST", 2, std::nullopt},
    {"RFQ_CONFIG", RFQ_CONFIG, "GET", 2, std::nullopt},
}};

// True when `id` has the form of its kind (see PathId).
bool is_valid_path_id(PathId kind, std::string_view id);

// Throws ZivaException naming the kind and the expected form when `id` is not
// valid for `kind`.
void check_path_id(PathId kind, std::string_view id);

// `path` followed by the checked `id`: path_with_id(GET_MARKET,
// PathId::condition_id, "0xab…") is "/markets/0xab…". Throws as check_path_id.
std::string path_with_id(std::string_view path, PathId kind, std::string_view id);

// The base address without any trailing "/".
std::string strip_trailing_slashes(std::string_view host);

// The request address: the base address without trailing "/", then the path.
std::string url_for(std::string_view host, std::string_view path);

}  // namespace quillmoor::clob_client::endpoints
