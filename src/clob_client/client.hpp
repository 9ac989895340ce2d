#pragma once
// ClobClient: the program's client of the order-book REST service. One object
// is bound to one base address, one chain, at most one wallet key and at most
// one set of API credentials, which give its authentication level:
//
//   L0  no wallet key                 public requests only
//   L1  a wallet key, no credentials  also level-1 requests (API keys) and
//                                     building orders
//   L2  a wallet key and credentials  also level-2 requests (orders, cancels,
//                                     balances, listings, rewards)
//
// An operation that needs a level the client lacks throws ZivaException
// (L1_AUTH_UNAVAILABLE or L2_AUTH_UNAVAILABLE) before anything is sent.
//
// Every call is synchronous and blocks its thread (run it on the worker pool);
// one client may serve several threads at once. Its per-token caches (tick
// size, negative-risk flag, fee rate and fee parameters, condition id), the
// builder fee rates and the cached order version are guarded by one lock,
// held for single map operations and never across a request; the
// credentials are guarded the same way.
//
// Requests go to `host` followed directly by an endpoint path. Identifiers
// from callers or answers are checked before they enter a path
// (endpoints::path_with_id). Level-2 requests are signed over the timestamp,
// the method, the path alone and the body; a body is serialised once as
// compact JSON and exactly that text is signed and sent. Transport failures
// and answers other than 200 surface as ZivaApiException (http_helpers).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clob_client/clob_types.hpp"
#include "clob_client/headers/headers.hpp"
#include "clob_client/http_helpers/helpers.hpp"
#include "clob_client/order_builder/builder.hpp"
#include "clob_client/signer.hpp"

namespace quillmoor::clob_client {

namespace rfq {
class RfqClient;
}

using HeaderList = headers::HeaderList;
using QueryParams = http_helpers::QueryParams;
using order_builder::OrderBuilder;

// One element of a batch market-data query: a BookParams record, or a JSON
// object of entry name to value.
using BookParamsItem = std::variant<BookParams, Json>;

// The body of a batch market-data query: one object per element, in order,
// without the entries whose value is null or "", an integer "side" written
// as "BUY" (0) or "SELL" (any other integer). An element that is neither a
// record nor an object throws std::invalid_argument.
Json _book_params_to_json(const std::vector<BookParamsItem>& params);

// Whether a signed order is of version 2 (only those carry a timestamp).
bool _is_v2_order(const SignedOrder& order);

class ClobClient {
 public:
  // `host` loses every trailing "/". `fee_slippage` must be 0 or from 1 to
  // 100 (std::invalid_argument, checked before the key). A non-empty `key`
  // makes the signer (its own errors for an invalid key). `signature_type`
  // and `funder` go to the order builder. No request is sent.
  ClobClient(std::string host, std::int64_t chain_id, std::optional<std::string> key = std::nullopt,
             std::optional<ApiCreds> creds = std::nullopt, std::optional<int> signature_type = std::nullopt,
             std::optional<std::string> funder = std::nullopt,
             std::optional<BuilderConfig> builder_config = std::nullopt, bool use_server_time = false,
             bool retry_on_error = false, double fee_slippage = 0);
  ~ClobClient();
  ClobClient(const ClobClient&) = delete;
  ClobClient& operator=(const ClobClient&) = delete;

  const std::string host;
  const std::int64_t chain_id;
  // Take authentication timestamps from the service's clock ("/time").
  const bool use_server_time;
  // Handed to every POST: one repeat when the request certainly did not
  // reach the service.
  const bool retry_on_error;
  const std::optional<BuilderConfig> builder_config;
  const double fee_slippage;
  // Absent without a wallet key.
  const std::shared_ptr<const Signer> signer;
  // Every client has one, also without a key; it holds the signature type
  // and the funder.
  const OrderBuilder builder;
  // The request-for-quote client, with this client as its parent.
  const std::unique_ptr<rfq::RfqClient> rfq;

  // The level-2 credentials, if any (a copy).
  std::optional<ApiCreds> creds() const;
  // The authentication level when last computed (construction, set_api_creds).
  int mode() const;

  // ---- Construction, levels and requests -------------------------------------

  // L0 without a signer, else L1 without credentials, else L2.
  int _get_client_mode() const;
  void assert_level_1_auth() const;
  void assert_level_2_auth() const;
  // The wallet's checksummed address (level 1).
  std::string get_address() const;
  // Replaces the credentials (absent clears them) and recomputes the level.
  void set_api_creds(std::optional<ApiCreds> creds);

  // With use_server_time: the service's clock (one request each call): an
  // object's truthy "time", else its "timestamp" (absent when missing or
  // null), a bare number with its fraction cut, or the digits of a text.
  // Without: absent, no request. Other answers throw std::invalid_argument.
  std::optional<std::int64_t> _get_timestamp() const;
  // Level check first, then the timestamp, then the header map.
  HeaderList _l1_headers(std::optional<std::int64_t> nonce = std::nullopt) const;
  HeaderList _l2_headers(const std::string& method, const std::string& endpoint,
                         const std::optional<Json>& body = std::nullopt,
                         const std::optional<std::string>& serialized_body = std::nullopt) const;

  // `endpoint` is the complete address. A text body is sent as it is.
  Json _get(const std::string& endpoint, std::optional<HeaderList> headers = std::nullopt,
            const std::optional<QueryParams>& params = std::nullopt) const;
  Json _post(const std::string& endpoint, std::optional<HeaderList> headers = std::nullopt,
             const http_helpers::Data& data = std::nullopt,
             const std::optional<QueryParams>& params = std::nullopt) const;
  Json _delete(const std::string& endpoint, std::optional<HeaderList> headers = std::nullopt,
               const http_helpers::Data& data = std::nullopt,
               const std::optional<QueryParams>& params = std::nullopt) const;

  // ---- Market facts, fees and the order version --------------------------------
  // Public requests. Once a market is loaded its facts come from memory.

  // Loads the market (condition id) into the caches of all its tokens and
  // returns the answer unchanged. An empty answer or one without tokens
  // throws ZivaException "failed to fetch market info for condition id <id>".
  Json get_clob_market_info(const std::string& condition_id);
  TickSize get_tick_size(const std::string& token_id);
  bool get_neg_risk(const std::string& token_id);
  // Base fee in basis points (0 when the service reports none).
  std::int64_t get_fee_rate_bps(const std::string& token_id);
  double get_fee_exponent(const std::string& token_id);
  // The service's order version; 2 when it says none or the read fails.
  int get_version() const;

  // The tick size to build with: the market's when none is given, else the
  // given one unless it is finer than the market's (ZivaException "invalid
  // tick size (<t>), minimum for the market is <m>"). The market's tick size
  // is fetched first in every case.
  TickSize resolve_tick_size(const std::string& token_id, const std::optional<TickSize>& tick_size = std::nullopt);
  // The market's base fee; a positive one that differs from a given user
  // rate throws ZivaException "invalid user provided fee rate: <u>, fee rate
  // for the market must be <m>".
  std::int64_t resolve_fee_rate_bps(const std::string& token_id,
                                    std::optional<std::int64_t> user_fee_rate_bps = std::nullopt);
  // The cached order version, fetched when absent or when forced.
  int resolve_version(bool force_update = false);
  // Loads the token's market unless its fee parameters are cached (the
  // condition id comes from "/markets-by-token/" when unknown; ZivaException
  // "failed to resolve condition id for token <id>" without one).
  void ensure_market_info_cached(const std::string& token_id);
  // Fetches a builder code's fee rates once; a failure is logged ("failed to
  // fetch builder fee rate for <code>, will retry on next order") and leaves
  // no entry.
  void ensure_builder_fee_rate_cached(const std::optional<std::string>& builder_code);
  // The builder's taker fee as a fraction; 0 without a builder (absent, empty
  // or zero code) or when its rates could not be fetched.
  double _get_builder_taker_fee_rate(const std::optional<std::string>& builder_code = std::nullopt);
  // An object answer whose "error" (a text, or any other value as compact
  // JSON) contains "order_version_mismatch".
  static bool _is_order_version_mismatch(const Json& resp);
  // Runs `func`, and once more when the cached order version moved during
  // the run; returns the last run's result. Errors of `func` propagate.
  Json _retry_on_version_update(const std::function<Json()>& func);

  // ---- Orders ---------------------------------------------------------------------
  // The create methods need level 1; posting needs level 2. The builder-code
  // default (the configuration's code when the record has none) is written
  // into the caller's record.

  // A signed limit order: tick size resolved, price checked ("invalid price
  // (<p>), min: <t> - max: <1-t>") and rounded to the tick, version resolved,
  // a version-2 buy with a balance sized to fit it after fees, negative-risk
  // flag and (version 1) fee rate resolved.
  SignedOrder create_order(OrderArgsV2& order_args,
                           const std::optional<PartialCreateOrderOptions>& options = std::nullopt);
  SignedOrder create_order(OrderArgsV1& order_args,
                           const std::optional<PartialCreateOrderOptions>& options = std::nullopt);
  // A signed market order: the token's market loaded, the price from the
  // record or walked from the book, checked; a buy with a non-zero balance
  // sized to fit it after fees.
  SignedOrder create_market_order(MarketOrderArgsV2& order_args,
                                  const std::optional<PartialCreateOrderOptions>& options = std::nullopt);
  SignedOrder create_market_order(MarketOrderArgsV1& order_args,
                                  const std::optional<PartialCreateOrderOptions>& options = std::nullopt);
  // The price at which `amount` fills from the book (asks for "BUY", bids
  // otherwise). ZivaException "no orderbook" / "no match"; for FOK the
  // book walk's "no match" when the book is too thin.
  double calculate_market_price(const std::string& token_id, const std::string& side, double amount,
                                const std::string& order_type = OrderType::FOK);
  // Posts one signed order; post_only with FOK/FAK throws
  // std::invalid_argument "post_only is not supported for FOK/FAK orders".
  // A 200 answer reporting an order-version mismatch refreshes the cached
  // version. Returns the answer.
  Json post_order(const SignedOrder& order, const std::string& order_type = OrderType::GTC, bool post_only = false,
                  bool defer_exec = false);
  // Posts a batch of signed orders; each entry goes out as post_order would
  // send its order (the wire form of the order's own version) with the
  // entry's order type. The batch's post_only and defer_exec apply to every
  // entry; an entry's own deferExec is not read.
  Json post_orders(const std::vector<PostOrdersArgs>& args, bool post_only = false, bool defer_exec = false);
  // Create and post, once more (built anew) when the post's answer moved the
  // order version; at most two posts.
  Json create_and_post_order(OrderArgsV2& order_args,
                             const std::optional<PartialCreateOrderOptions>& options = std::nullopt,
                             const std::string& order_type = OrderType::GTC, bool post_only = false,
                             bool defer_exec = false);
  Json create_and_post_order(OrderArgsV1& order_args,
                             const std::optional<PartialCreateOrderOptions>& options = std::nullopt,
                             const std::string& order_type = OrderType::GTC, bool post_only = false,
                             bool defer_exec = false);
  // Told the hash of each signed market order (OrderBuilder::build_order_hash)
  // right before its post is sent: nothing was sent before the first call,
  // and the last call names the order the answer is about. Runs on the
  // posting thread.
  using BeforePost = std::function<void(const std::string& order_hash)>;
  Json create_and_post_market_order(MarketOrderArgsV2& order_args,
                                    const std::optional<PartialCreateOrderOptions>& options = std::nullopt,
                                    const std::string& order_type = OrderType::FOK, bool defer_exec = false,
                                    const BeforePost& before_post = {});
  Json create_and_post_market_order(MarketOrderArgsV1& order_args,
                                    const std::optional<PartialCreateOrderOptions>& options = std::nullopt,
                                    const std::string& order_type = OrderType::FOK, bool defer_exec = false,
                                    const BeforePost& before_post = {});
  // The collateral to spend so that amount and fees (the market's, from the
  // cached fee parameters, and the builder's) fit the balance.
  double _adjust_buy_amount_for_balance(const std::string& token_id, double amount, double price,
                                        double user_usdc_balance,
                                        const std::optional<std::string>& builder_code = std::nullopt);

  // ---- The caller's orders and trades (level 2 unless noted) -------------------------
  // Listings read page after page from "MA==" (or the given cursor) until
  // "LTE=" and join the pages' "data"; every page carries the same headers.

  Json get_order(const std::string& order_id);
  Json get_open_orders(const std::optional<OpenOrderParams>& params = std::nullopt, bool only_first_page = false,
                       const std::optional<std::string>& next_cursor = std::nullopt);
  Json get_pre_migration_orders(bool only_first_page = false,
                                const std::optional<std::string>& next_cursor = std::nullopt);
  Json get_trades(const std::optional<TradeParams>& params = std::nullopt, bool only_first_page = false,
                  const std::optional<std::string>& next_cursor = std::nullopt);
  // One page: {"trades", "next_cursor", "limit", "count"} (null when absent).
  Json get_trades_paginated(const std::optional<TradeParams>& params = std::nullopt,
                            const std::optional<std::string>& next_cursor = std::nullopt);
  // Public; ZivaException "builder_code is required and cannot be zero".
  Json get_builder_trades(const BuilderTradeParams& params,
                          const std::optional<std::string>& next_cursor = std::nullopt);

  // ---- Cancels, heartbeat, notifications, balance (level 2) ---------------------------

  Json cancel_order(const OrderPayload& payload);
  Json cancel_orders(const std::vector<std::string>& order_hashes);
  Json cancel_all();
  Json cancel_market_orders(const OrderMarketCancelParams& payload);
  Json post_heartbeat(const std::string& heartbeat_id = "");
  Json get_notifications();
  Json drop_notifications(const std::optional<DropNotificationParams>& params = std::nullopt);
  // Query: the order builder's signature type, then the record's asset type
  // and token id when set.
  Json get_balance_allowance(const std::optional<BalanceAllowanceParams>& params = std::nullopt);
  Json update_balance_allowance(const std::optional<BalanceAllowanceParams>& params = std::nullopt);

  // ---- Public market data -----------------------------------------------------------

  Json get_ok() const;
  Json get_server_time() const;
  Json get_sampling_simplified_markets(const std::string& next_cursor = INITIAL_CURSOR) const;
  Json get_sampling_markets(const std::string& next_cursor = INITIAL_CURSOR) const;
  Json get_simplified_markets(const std::string& next_cursor = INITIAL_CURSOR) const;
  Json get_markets(const std::string& next_cursor = INITIAL_CURSOR) const;
  Json get_market(const std::string& condition_id) const;
  Json get_market_trades_events(const std::string& condition_id) const;
  // The raw book object.
  Json get_order_book(const std::string& token_id) const;
  Json get_order_books(const std::vector<BookParamsItem>& params) const;
  Json get_midpoint(const std::string& token_id) const;
  Json get_midpoints(const std::vector<BookParamsItem>& params) const;
  Json get_price(const std::string& token_id, const std::string& side) const;
  // An integer side: "BUY" for 0, "SELL" otherwise.
  Json get_price(const std::string& token_id, int side) const;
  Json get_prices(const std::vector<BookParamsItem>& params) const;
  Json get_spread(const std::string& token_id) const;
  Json get_spreads(const std::vector<BookParamsItem>& params) const;
  Json get_last_trade_price(const std::string& token_id) const;
  Json get_last_trades_prices(const std::vector<BookParamsItem>& params) const;
  // Needs an interval or both timestamps (std::invalid_argument "get_prices_history
  // requires either interval or both start_ts and end_ts").
  Json get_prices_history(const PricesHistoryParams& params) const;
  // The book's hash; no request. The summary's `hash` is replaced by it.
  std::string get_order_book_hash(OrderBookSummary& orderbook) const;
  std::string get_order_book_hash(const Json& orderbook) const;

  // ---- API keys -------------------------------------------------------------------------

  // Level 1. The credentials of the answer's "apiKey", "secret", "passphrase".
  ApiCreds create_api_key(std::optional<std::int64_t> nonce = std::nullopt);
  ApiCreds derive_api_key(std::optional<std::int64_t> nonce = std::nullopt);
  // create_api_key; on any failure or an empty key, derive_api_key (whose
  // errors propagate).
  ApiCreds create_or_derive_api_key(std::optional<std::int64_t> nonce = std::nullopt);
  // Level 2; the answers unchanged.
  Json get_api_keys();
  Json get_closed_only_mode();
  Json delete_api_key();
  Json create_builder_api_key();
  Json get_builder_api_keys();
  Json revoke_builder_api_key();
  Json create_readonly_api_key();
  Json get_readonly_api_keys();
  Json delete_readonly_api_key(const std::string& key);

  // ---- Rewards ----------------------------------------------------------------------------

  // Public, every page joined.
  Json get_current_rewards();
  Json get_raw_rewards_for_market(const std::string& condition_id);
  // Level 2.
  Json is_order_scoring(const std::optional<OrderScoringParams>& params = std::nullopt);
  Json are_orders_scoring(const std::optional<OrdersScoringParams>& params = std::nullopt);
  Json get_earnings_for_user_for_day(const std::string& date);
  Json get_total_earnings_for_user_for_day(const std::string& date);
  Json get_user_earnings_and_markets_config(const std::string& date, const std::string& order_by = "",
                                            const std::string& position = "", bool no_competition = false);
  Json get_reward_percentages();

 private:
  std::string url(std::string_view path) const { return host + std::string(path); }
  // Every page of a listing joined; `query` builds a page's query for a cursor.
  // An answer whose cursor is empty or was already seen in this call ends the
  // call with ZivaException ("... the cursor does not advance").
  Json read_pages(const std::string& path, const std::optional<HeaderList>& headers,
                  const std::function<QueryParams(const std::string&)>& query, const std::string& first_cursor,
                  bool only_first_page) const;
  // A level-2 request with a compact JSON body that is signed and sent as one text.
  Json send_signed_body(const std::string& method, const std::string& path, const Json& body);

  template <class Args>
  SignedOrder create_order_impl(Args& order_args, const std::optional<PartialCreateOrderOptions>& options);
  template <class Args>
  SignedOrder create_market_order_impl(Args& order_args, const std::optional<PartialCreateOrderOptions>& options);
  template <class Args>
  void apply_builder_code_default(Args& order_args) const;
  template <class Args>
  Json create_and_post_market_order_impl(Args& order_args, const std::optional<PartialCreateOrderOptions>& options,
                                         const std::string& order_type, bool defer_exec,
                                         const BeforePost& before_post);
  // The options' negative-risk flag when given, else the token's.
  bool order_neg_risk(const std::string& token_id, const std::optional<PartialCreateOrderOptions>& options);
  void refresh_version_after(const Json& answer);

  mutable std::mutex mutex_;  // guards the members below, one operation at a time
  std::optional<ApiCreds> creds_;
  int mode_ = L0;
  std::map<std::string, TickSize, std::less<>> tick_sizes;
  std::map<std::string, bool, std::less<>> neg_risk;
  std::map<std::string, std::int64_t, std::less<>> fee_rates;
  std::map<std::string, FeeInfo, std::less<>> fee_infos;
  std::map<std::string, BuilderFeeRate, std::less<>> builder_fee_rates;
  std::map<std::string, std::string, std::less<>> token_condition_map;
  std::optional<int> cached_version;
};

}  // namespace quillmoor::clob_client
