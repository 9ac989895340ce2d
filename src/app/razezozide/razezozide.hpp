#pragma once
// The market gateway and its records.
//
// Records: `MetaMarket`, `Event` and `Outcome` carry what the market-metadata
// service says of a market and its event; `Position`, `WalletActivity` and
// `EventTrade` what the wallet-data service says of a wallet. They are plain
// mutable records: the constructor takes the required fields in order, the
// optional ones default to no value, and nothing is checked or converted (the
// builders convert the service's JSON field by field).
//
// Field helpers: the service sends lists as JSON arrays or as text holding
// one, numbers as numbers or decimal text, tags as texts, maps or lists; the
// `_coerce_*` functions below absorb that variety in one place.
//
// Gateway: `RazezozideExecutor`, built from the settings. Its metadata side
// fetches market and event objects from the market-metadata service
// (`ziva_meta_host`, read at every request), parses them and keeps parsed
// markets for 10 s and failed event lookups for 60 s. Its order-book side
// keeps one order-book client (built on first need, credentials derived when
// the settings hold none), runs the client's blocking calls on the shared
// worker pool with retries, resolves alerts to outcome tokens, reads prices
// (the live feed first, then the order book), places market orders and reads
// the collateral balance (order book and chain). Everything runs on the event
// loop; only the blocking client calls go to the pool, and only the client's
// build takes a lock.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/constants.hpp"
#include "app/executor.hpp"
#include "app/models.hpp"
#include "app/service_interfaces.hpp"
#include "clob_client/order_utils/model/side.hpp"
#include "platform/async_mutex.hpp"
#include "platform/error.hpp"
#include "platform/loop.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::platform {
class Logger;
}
namespace quillmoor::platform::net {
class HttpClient;
}
namespace quillmoor::clob_client {
class ClobClient;
}
namespace quillmoor::relayer_client {
class ClientRelayerTransactionResponse;
}

namespace quillmoor::app {

using Json = platform::value::Json;
using platform::Task;

struct Event;
struct MetaMarket;

// ---------------------------------------------------------------------------
// Market records

// One outcome of a market.
struct Outcome {
  Outcome(std::string name, std::string token_id, double price = 0.0)
      : name(std::move(name)), token_id(std::move(token_id)), price(price) {}

  std::string name;      // as the market lists it
  std::string token_id;  // empty when the market lists no token for it
  double price = 0.0;
};

// A market's parent event. Either owned by the market (the parse of a market
// object, where the event travels inside it), or a back reference to the
// event that lists the market among its children (event details), which does
// not keep that event alive and reads as no event once it is gone. Copying
// an owning link copies the event; copying a back reference refers to the
// same event.
class EventLink {
 public:
  EventLink() noexcept;
  EventLink(std::nullopt_t) noexcept;
  // Owns `event`.
  EventLink(Event event);
  // Refers to `event` without owning it.
  static EventLink back_reference(const std::shared_ptr<Event>& event);

  EventLink(const EventLink& other);
  EventLink(EventLink&& other) noexcept;
  EventLink& operator=(const EventLink& other);
  EventLink& operator=(EventLink&& other) noexcept;
  ~EventLink();

  // The event, or nullptr when there is none.
  Event* get() const noexcept;
  bool has_value() const noexcept { return get() != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  Event& operator*() const noexcept { return *get(); }
  Event* operator->() const noexcept { return get(); }
  bool owns() const noexcept { return owned_ != nullptr; }

 private:
  std::unique_ptr<Event> owned_;
  std::weak_ptr<Event> ref_;
};

// One market (the child of an event). Six required fields, then 31 optional.
struct MetaMarket {
  MetaMarket(std::string slug, std::string question, std::vector<std::string> outcomes,
             std::vector<std::string> clob_token_ids, std::vector<std::string> outcome_prices, bool neg_risk);

  std::string slug;
  std::string question;
  std::vector<std::string> outcomes;        // outcome names, in the market's order
  std::vector<std::string> clob_token_ids;  // order-book token id of each outcome
  std::vector<std::string> outcome_prices;  // price of each outcome, decimal text
  bool neg_risk;
  std::optional<std::string> condition_id;
  EventLink event;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::optional<double> last_trade_price;
  std::optional<std::string> end_date;
  std::optional<std::string> start_date;
  std::optional<std::int64_t> created_at;  // Unix seconds
  std::optional<double> volume;
  std::optional<double> liquidity;
  std::optional<std::vector<std::string>> tags;     // tag labels
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<double> price_change_pct_24h;  // percent
  std::optional<double> one_hour_price_change;
  std::optional<double> one_week_price_change;
  std::optional<double> one_month_price_change;
  std::optional<double> one_year_price_change;
  std::optional<double> spread;
  std::optional<double> order_min_size;
  std::optional<double> order_price_min_tick_size;
  std::optional<std::string> sports_market_type;
  std::optional<double> competitive;
  std::optional<Json> market_metadata;  // a JSON object
  std::optional<bool> resolved;
  std::optional<bool> closed;
  std::optional<bool> accepting_orders;
  std::optional<bool> active;
  std::optional<std::string> uma_resolution_status;
  std::optional<std::string> resolved_by;
  std::optional<std::string> uma_end_date;
  std::optional<std::string> description;

  // The parent event's id (as stored), title and slug; none without event.
  std::optional<Json> event_id() const;
  std::optional<std::string> event_title() const;
  std::optional<std::string> event_slug() const;

  // One outcome per index up to the longest of the three lists; a missing
  // name reads "outcome_<i>", a missing token id "", a missing or empty price
  // 0.0. Throws std::invalid_argument for a price text that is no number.
  std::vector<Outcome> get_outcome_objects() const;
  // The first outcome whose upper-cased name equals the upper-cased `name`.
  std::optional<Outcome> get_outcome_by_name(std::string_view name) const;
  std::optional<std::string> get_outcome_token_id(std::string_view outcome_name) const;
};

// A real-world event, the parent of one or more markets. Every field optional.
struct Event {
  std::optional<Json> id;  // integer or text, as the service sends it
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> context_description;
  std::optional<bool> context_requires_regen;
  std::optional<std::string> context_updated_at;
  std::optional<std::string> category;
  std::optional<std::string> sport;
  std::optional<std::string> event_date;
  std::optional<std::string> start_time;
  std::optional<double> open_interest;
  std::optional<std::string> series_slug;
  std::optional<std::string> series_title;
  std::optional<std::vector<std::string>> tag_labels;
  std::optional<std::vector<std::string>> tag_ids;
  // The child markets; only the event-details lookup fills it, and each
  // child's `event` is then a back reference to this event.
  std::optional<std::vector<MetaMarket>> markets;
};

// ---------------------------------------------------------------------------
// Wallet records

// One open position of a wallet.
struct Position {
  Position(std::string proxy_wallet, double size, double avg_price, double initial_value, double current_value,
           double cash_pnl, double percent_pnl, double cur_price, std::string title, std::string slug,
           std::string event_id, std::string event_slug, std::string outcome, std::optional<std::string> token_id,
           std::optional<std::string> condition_id = std::nullopt, bool redeemable = false, bool mergeable = false,
           std::optional<std::string> end_date = std::nullopt);

  std::string proxy_wallet;
  double size;
  double avg_price;
  double initial_value;
  double current_value;
  double cash_pnl;
  double percent_pnl;
  double cur_price;
  std::string title;
  std::string slug;
  std::string event_id;
  std::string event_slug;
  std::string outcome;
  std::optional<std::string> token_id;  // required, may be no value
  std::optional<std::string> condition_id;
  bool redeemable = false;
  bool mergeable = false;
  std::optional<std::string> end_date;
  // Where the alert service's exit-price lookup found the current price
  // ("websocket", "clob_book", "positions_api"); none until it finds one.
  std::optional<std::string> current_price_source;
};

// One entry of a wallet's activity feed. Every field required.
struct WalletActivity {
  WalletActivity(std::string proxy_wallet, std::string name, std::string transaction_hash, std::int64_t timestamp,
                 std::string slug, std::string title, std::string outcome, std::string side, double usdc_size,
                 std::optional<double> price, std::optional<std::string> type);

  std::string proxy_wallet;
  std::string name;
  std::string transaction_hash;
  std::int64_t timestamp;
  std::string slug;
  std::string title;
  std::string outcome;
  std::string side;
  double usdc_size;
  std::optional<double> price;
  std::optional<std::string> type;
};

// One trade in an event's market. Every field required.
struct EventTrade {
  EventTrade(std::string proxy_wallet, std::string name, std::string side, std::string slug, std::string title,
             std::string outcome, std::optional<double> price, double size, std::optional<std::int64_t> timestamp);

  std::string proxy_wallet;
  std::string name;
  std::string side;
  std::string slug;
  std::string title;
  std::string outcome;
  std::optional<double> price;
  double size;
  std::optional<std::int64_t> timestamp;
};

// ---------------------------------------------------------------------------
// Constants of the Polygon chain

// Base units per collateral dollar: in the order-book service's balance
// answer, and in the collateral token's on-chain balance.
inline constexpr std::int64_t USDC_DECIMALS = 1000000;
inline constexpr std::int64_t PUSD_DECIMALS = 1000000;
// Public JSON-RPC endpoints of the Polygon main network, tried in order.
// Built in as the defaults of the setting `pusd_rpc_endpoints`.
inline constexpr const char* PUSD_RPC_ENDPOINTS[] = {DEFAULT_PUSD_RPC_ENDPOINT_1, DEFAULT_PUSD_RPC_ENDPOINT_2};
// The conditional-token contract and the collateral token (pUSD).
inline constexpr const char* CTF_ADDRESS = "0x4D97DCd97eC945f40cF65F87097ACe5EA0476045";
inline constexpr const char* PUSD_ADDRESS = "0xC011a7E12a19f7B1f670d46F03B03f3342E82DFB";

// ---------------------------------------------------------------------------
// Free functions of the gateway module. They live in their own namespace, apart
// from the helpers of the same names in app/utils.
namespace razezozide {

// Field helpers. A JSON null stands for a missing value. Text forms: a text as
// itself, an integer in decimal, a fraction by its shortest round-trip digits.

// Null gives an empty list; a list gives its elements' text forms; a text is
// read as JSON and must hold a list. Throws std::invalid_argument for text
// that is no JSON (the reader's error), for JSON that is no list ("Expected
// JSON list, got: " and the argument's text form) and for any other kind.
std::vector<std::string> _coerce_json_list(const Json& value);
// Null or "" give none; a number or decimal text gives a double. Throws
// std::invalid_argument for text that is no number, a list or a map.
std::optional<double> _coerce_float(const Json& value);
// _coerce_float, with a value from -1.0 to 1.0 multiplied by 100.
std::optional<double> _coerce_percent(const Json& value);
// Epoch seconds: a number truncated toward zero (std::overflow_error when not
// finite or out of range); other values by their trimmed text form read as an
// ISO-8601 date or date-time (local time without offset); none for null, ""
// and text that is no such time.
std::optional<std::int64_t> _coerce_timestamp(const Json& value);
// Tag labels from a list (maps by their "slug", "name" or "label"), or from
// text holding one; plain text that is no JSON is one label. Never throws.
std::vector<std::string> _coerce_tag_list(const Json& value);
// Tag ids from a list (maps by their "id"), a single integer or text, or text
// holding either; plain text that is no JSON counts only when all digits.
// Never throws.
std::vector<std::string> _extract_tag_ids(const Json& value);
// An event's sport label: a map by the first of "sport", "label", "name",
// "slug", "id" whose trimmed text form is not empty; anything else by its own
// trimmed text form; none when empty.
std::optional<std::string> _coerce_sport_label(const Json& value);

// The best price of one side of an order book: the smallest for side "ask"
// (exactly), the largest for any other side; none when no level has a price.
// Levels that are no object, or whose "price" is absent, null, of another kind
// or text that is no number, are skipped; sizes are not read. An object or a
// text stands for levels without prices; any other value that is no list
// throws std::invalid_argument.
std::optional<double> _best_book_price(const Json& levels, std::string_view side);

// One "/positions" page of the wallet-data service: its items, the list
// itself or an object's list under "data", every item an object. Any other
// page (a document of another kind, an object without a list under "data",
// an item that is no object) throws std::invalid_argument: it says nothing
// about the wallet's holdings and is never read as "no positions".
Json _positions_page_items(const Json& body);
// One item of such a page as the open position of `user` (its wallet when
// the item names none). Empty values give "" or 0.0; a number that cannot be
// read throws std::invalid_argument.
Position _position_of(const Json& item, const std::string& user);

// The connection-error test of the order-book retries: the error's text,
// lower-cased, contains "h2" or "connection", or the error is a failed
// connect, a connect time-out, a read error or a write error of the HTTP
// layer. Only the error itself is looked at, not its cause: the order-book
// client's "Request exception!" is none.
bool _is_connection_error(const std::exception_ptr& error);

// The order id of an order post's answer: "orderID" when truthy, else "id"
// when truthy, as text without surrounding white space; "" when neither
// gives one (or the answer is no object).
std::string _order_id_of_answer(const Json& answer);
// Whether an order post's answer is an explicit refusal: an object whose
// "success" is false and which carries a non-empty error message ("errorMsg",
// else "error").
bool _is_order_refusal(const Json& answer);
// The error message of a refusal ("errorMsg", else "error"), as text; "" when
// it carries none.
std::string _order_refusal_text(const Json& answer);
// An order id as a log line shows it: an id of more than 16 digits (after an
// "0x") by its first and last eight ("0x1234abcd...90abcdef"), so that the
// log's masking of addresses, which a whole order hash would meet, leaves it
// readable enough to find the order; a shorter one whole.
std::string _shown_order_id(const std::string& order_id);

// Whether a failed order call certainly placed nothing: no post was sent
// (OrderNotSent), the service refused it with an answer (a 4xx status), the
// request certainly never reached it, or the error was raised before any
// request (no transport error in its chain). An unknown outcome
// (OrderOutcomeUnknown), a time-out, a connection lost after sending, a 5xx,
// an odd success status and a cancellation leave the order's fate open:
// false. Every road that sends an order again on its own (the fill-and-kill
// retry, the order-version retry, a resend of the signal) asks this first.
bool _order_placed_nothing(const std::exception_ptr& error);
// Whether an order call's failure is the service's answered refusal of an
// order it could not fill in full: it placed nothing (above), came with a
// 4xx and its text holds "fully filled" or "FOK" (case-sensitive).
bool _refused_as_not_fillable(const std::exception_ptr& error);
// The same for an answer: {"success": false} with a refusal text holding
// "fully filled" or "FOK", naming no order.
bool _answer_refused_as_not_fillable(const Json& answer);

// One market order with its fill-and-kill fallback, shared by the gateway's
// direct orders and the order executor. `place` posts the order once with the
// order type given and answers the service's answer. The first post uses
// `first_type`; when the service refuses it as not fillable in full
// (_refused_as_not_fillable, _answer_refused_as_not_fillable), `retry_warning`
// is logged at warning level on `log`, and after 0.5 s the order is posted
// once more as fill-and-kill. Any outcome that may have placed the first
// order is never followed by a second. When that fails
// too, "Market order retry (FAK) also failed for <slug>: <error>" is logged at
// error level and the second error is thrown with the first as its cause.
// Any other failure of the first post is thrown unchanged; cancellation
// passes at once.
Task<Json> _place_with_fak_retry(std::function<Task<Json>(std::string)> place, std::string first_type,
                                 std::string slug, std::string retry_warning, platform::Logger& log);

// ---------------------------------------------------------------------------
// Event objects of the metadata service, shared by the market parse and the
// event-details lookup.
namespace detail {
// The `Event` of an event object, without markets. `market_obj` is the market
// object the event travels in (market parse), or nullptr (lookup); it is a
// second source of the context text, the regeneration flag and the update
// time. Throws for an "openInterest" that is no number and for "tags" that
// cannot be walked.
Event build_event(const Json& event_obj, const Json* market_obj);
// The event of the event-details lookup: build_event, plus one child market
// per object in "markets", each referring back to the event.
std::shared_ptr<Event> build_event_with_markets(const Json& event_obj);
}  // namespace detail

}  // namespace razezozide

// ---------------------------------------------------------------------------
// Errors with a cause

// An invalid argument that keeps the error it came from as its cause (the
// balance read's "Invalid Razezozide API credentials").
class InvalidArgumentError : public platform::Error {
 public:
  using platform::Error::Error;
  const char* kind_name() const noexcept override { return "InvalidArgumentError"; }
};

// What the posting of one live order tells as it goes, shared by the loop
// and the worker thread that posts: the hash of each order signed, handed
// over right before its post is sent, so that the order is known by its own
// id (the one the book answers with and cancels by) from that moment on,
// whether or not an answer ever comes. The last one names the order the
// answer is about (a fill-and-kill retry or a rebuild for a new order
// version signs a new order).
class OrderPost {
 public:
  // The worker, right before the post of the order of `order_hash` is sent.
  void sending(std::string order_hash);
  // The hash of the order last sent; none while nothing was sent.
  std::optional<std::string> order_id() const;
  // How many posts were sent so far.
  std::uint64_t posts() const;
  // The worker, once the order is priced: the shares it can move (a sell's
  // amount, a buy's dollars at the price it is signed at).
  void priced(double shares);
  // Those shares, once priced.
  std::optional<double> order_shares() const;

 private:
  mutable std::mutex mutex_;
  std::optional<double> shares_;
  std::optional<std::string> order_id_;
  std::uint64_t posts_ = 0;
};

// An order that failed before its post was sent (the book, tick-size, fee or
// version reads, the pricing, the signing, the client): it certainly placed
// nothing. Carries the failure's text unchanged and the failure as its cause.
class OrderNotSent : public platform::Error {
 public:
  using platform::Error::Error;
  const char* kind_name() const noexcept override { return "OrderNotSent"; }
};

// An order post whose outcome cannot be known: it was sent and its answer was
// lost after the request may have reached the exchange (a read or write
// failure or time-out, a connection closed before the answer), or came with
// a status that may have placed it (a 5xx of the exchange or a gateway in
// front of it, a success status the client does not take: 201, 204), or with
// a 200 that cannot be read (no JSON object, or neither an order id nor an
// explicit refusal): the order may have been placed, filled even. Carries
// the post's error text unchanged (or the unreadable answer's description)
// and the post's error as its cause (for a fill-and-kill retry, the
// fill-or-kill failure, as for any other error of that retry), the order's
// own id (the hash of the order sent) and the shares the order could have
// moved: a sell's amount, a buy's dollars at the price it was signed at.
class OrderOutcomeUnknown : public platform::Error {
 public:
  OrderOutcomeUnknown(const std::string& message, std::exception_ptr cause = nullptr,
                      std::optional<double> shares = std::nullopt, std::optional<std::string> id = std::nullopt)
      : platform::Error(message, std::move(cause)), order_shares(shares), order_id(std::move(id)) {}
  const char* kind_name() const noexcept override { return "OrderOutcomeUnknown"; }
  std::optional<double> order_shares;
  std::optional<std::string> order_id;
};

// Throws `error` again as an error of the same kind and text whose cause is
// `cause` (a fill-and-kill failure that carries the fill-or-kill failure).
// The order-book client's errors, OrderOutcomeUnknown (its id and shares
// too) and OrderNotSent keep their class, status and message; an
// invalid argument becomes an InvalidArgumentError; any other error a
// platform::Error of the same text. The error's own earlier cause is
// replaced. Cancellation is thrown unchanged.
[[noreturn]] void rethrow_with_cause(const std::exception_ptr& error, const std::exception_ptr& cause);

// Errors of the wallet-data reads and of the relayer submissions

// A paged wallet-data read that failed in a way the back-off answers (a 408
// or a transport failure), that the wallet's back-off held back without a
// request, or that could not be read to its end. The text names the wallet and the cause; an empty list never
// stands for "unknown". The transport error, when there is one, is the cause.
class WalletDataUnavailable : public platform::Error {
 public:
  WalletDataUnavailable(const std::string& wallet, const std::string& reason, std::exception_ptr cause = nullptr)
      : platform::Error("Wallet data unavailable for " + wallet + ": " + reason, std::move(cause)) {}
  const char* kind_name() const noexcept override { return "WalletDataUnavailable"; }
};

// The relayer submission did not end within its 30 s bound. Empty text: the
// attempt messages show nothing after "for <condition id>: ".
class RelayerSubmissionTimeout : public platform::Error {
 public:
  RelayerSubmissionTimeout() : platform::Error("") {}
  const char* kind_name() const noexcept override { return "TimeoutError"; }
};

// ---------------------------------------------------------------------------
// The market gateway

class PriceProvider;  // the market feed's price read (app/ws_manager.hpp)

using clob_client::order_utils::model::Side;

// The tick size (text) and minimum order size of a token's market.
using OrderbookConstraints = std::pair<std::string, std::optional<double>>;

class RazezozideExecutor : public MarketGateway {
 public:
  // Holds `settings` by reference and reads it at the moment of use. Makes no
  // request.
  explicit RazezozideExecutor(Settings& settings);
  ~RazezozideExecutor();
  RazezozideExecutor(const RazezozideExecutor&) = delete;
  RazezozideExecutor& operator=(const RazezozideExecutor&) = delete;

  // Releases the shared HTTP client; its requests fail afterwards. The
  // order-book client is not touched.
  Task<void> close();

  // The live price source asked before the order book (the market feed).
  void attach_ws_price_provider(std::shared_ptr<PriceProvider> provider);

  // ---- The order-book client ---------------------------------------------------

  // Drops the kept order-book client; the next _get_client builds a new one.
  // A client already handed out stays usable by whoever holds it.
  void reset_client();

  // The kept order-book client, built on first need from the settings (host,
  // chain id, wallet key, funder, signature type) and the API credentials:
  // the three settings when all are non-empty, else derived from the wallet
  // key on the worker pool (at most 3 attempts; a connection error before
  // the third is logged "API key derivation connection error (attempt n/3):
  // <error>. Retrying in <1|2>s..." and waited out). The derived credentials
  // live only in the client. One caller builds at a time, so the slot is
  // filled once; a failed build keeps nothing. The client is kept only while
  // the wallet settings it was built from stand: once the wallet key,
  // funder, signature type or API credentials change (a wallet saved or
  // cleared, credentials derived anew), it is dropped and the next one is
  // built from the current settings. Throws std::invalid_argument
  // "ZIVA_PRIVATE_KEY is required when DRY_RUN=false." without a wallet key
  // (only when a client must be built); other errors pass unchanged.
  Task<std::shared_ptr<clob_client::ClobClient>> _get_client();

  // Runs `func` (a blocking call that owns what it uses: the client's shared
  // pointer and copies of its arguments) on the shared worker pool and
  // answers its value, in at most `max_retries` attempts. A repeated failure
  // is logged "ClobClient connection error (attempt n/max): <error>. Retrying
  // in <2^(n-1)>s...", the kept client is reset and the wait runs before the
  // next attempt. Which failures are repeated:
  //  - changes_state false (reads, balance syncs): connection errors
  //    (_is_connection_error);
  //  - changes_state true (order posts): only failures that certainly never
  //    reached the service (platform::net::may_have_reached_server answers
  //    false down the error's cause chain), so an order is never sent twice.
  // Any other failure, and that of the last attempt, is thrown unchanged. A
  // cancellation ends the wait at once, without another attempt. Throws
  // std::invalid_argument when max_retries is below 1.
  template <class F>
  Task<std::invoke_result_t<F&>> _call_client_with_retry(F func, int max_retries = 3, bool changes_state = false);

  // ---- Market resolution -------------------------------------------------------

  // The alert's outcome token in its market (looked up by slug through the
  // metadata cache): the metadata's "token_id" when truthy (trimmed, used as
  // given), else the first outcome label equal to the outcome name (both
  // upper-cased, then trimmed), else the last label equal (upper-cased, not
  // trimmed) to the outcome. Tick size and minimum order size stay unset.
  // Throws std::invalid_argument "market_slug is required. Forward the
  // Razezozide slug with the alert." and "Outcome token not found for <slug>
  // outcome=<outcome> outcome_name=<name or None>."; lookup failures pass.
  Task<ParsedMarket> resolve_market(QuillmoorAlert alert);

  // ---- Prices and constraints --------------------------------------------------
  // None of these throws: failures are logged once as a warning and answer
  // no value (or the constraints as far as they were read). Requests go to
  // `ziva_host` with a time-out of 10 s per phase.

  // The best ask (BUY) or best bid (any other side): the live feed's price
  // when it answers one above 0 for a book at most 10 s old, else the
  // order book ("/book").
  Task<std::optional<double>> get_price(std::string token_id, Side side);
  // The token's sell price: none for an empty id; the live feed's bid, else
  // "/price" (side "buy"), else, when that answers no 200, the book's best
  // bid.
  Task<std::optional<double>> get_token_price(std::string token_id);
  // The market's tick size (default "0.01") and minimum order size (default
  // none) from the token's book.
  Task<OrderbookConstraints> _get_orderbook_constraints(std::string token_id);

  // ---- Direct market orders ----------------------------------------------------

  // Places one market order for the alert on its resolved market: dollars
  // (usd_size, else default_usd_size) for a buy, shares (share_size, which
  // must be positive: std::invalid_argument "share_size must be positive when
  // trade_side=SELL.") for a sell. Fills the market's missing tick size and
  // minimum order size from the book, in place. Posts fill-or-kill; when that
  // fails with "fully filled" or "FOK" in its text, posts fill-and-kill once
  // after 0.5 s, whose failure is thrown with the first as its cause. Answers
  // the service's answer unchanged. `market` must outlive the call.
  Task<Json> execute(QuillmoorAlert alert, ParsedMarket& market);
  // The amount of a market order for the alert: dollars (usd_size when
  // non-zero, else default_usd_size) for a buy, shares (share_size) for a
  // sell. Throws std::invalid_argument "share_size must be positive when
  // trade_side=SELL." for a sell without a positive share size.
  double _market_order_amount(const QuillmoorAlert& alert) const;
  // One post of a market order of `amount` for `market`'s token with order
  // type `o_type`, the market's tick size (else "0.01") and neg-risk flag,
  // through the retry wrapper as a state-changing call (at most 3 attempts,
  // repeated only when the post certainly never left). The order is priced
  // from the book (the client's market price for the amount) in the same
  // job, so that the shares it could move are known, and `post` is told the
  // signed order's hash right before each post is sent. A failure before any
  // post of this call was sent is OrderNotSent. After a post was sent:
  // OrderOutcomeUnknown, with the order's hash and the shares, when the
  // post's answer was lost after it may have reached the exchange, when the
  // service answered a 5xx or a success status the client does not take
  // (201, 204), and when the answer is no object or carries neither an order
  // id nor an explicit refusal; any other failure (a refusal, a post that
  // never left) unchanged. Shared by execute and the order executor; the
  // arguments are read at the call.
  Task<Json> _post_market_order(std::shared_ptr<clob_client::ClobClient> client, const ParsedMarket& market,
                                bool buy, double amount, std::string o_type, std::shared_ptr<OrderPost> post);
  // The book's record of an order ("/data/order/<id>" through the retry
  // wrapper): the record when the book knows the order, none when it answers
  // that it does not (null, or no object). Failures (no client, a status, a
  // transport error) reach the caller.
  // Virtual: the simulated exchange of the tests answers it.
  virtual Task<std::optional<Json>> get_order(std::string order_id);

  // ---- Collateral balance ------------------------------------------------------

  // The spendable collateral in whole units: the order book's balance
  // (after a balance sync) and, with a funder, the larger of that and the
  // funder's on-chain pUSD balance. A failed order-book read falls back to
  // the on-chain balance, then re-derives the API credentials once after a
  // "401"/"Unauthorized", else reads once more (a second 401 throws
  // InvalidArgumentError "Invalid Razezozide API credentials" with the read's
  // error as cause). Every call builds its own order-book client.
  Task<double> get_available_balance_usdc();
  // A wallet's pUSD balance in whole units from the JSON-RPC endpoints; 0.0
  // for an empty wallet (no request). Throws std::invalid_argument unless the
  // wallet is 40 hexadecimal digits, with or without "0x"/"0X", before any
  // request.
  Task<double> _get_onchain_pusd_balance(std::string wallet);
  // One JSON-RPC call, tried on each of `pusd_rpc_endpoints` in order (a new
  // connection each, 15 s per phase) until one answers; the reply's "result",
  // or none when it has none. A failed endpoint (status, transport, no JSON,
  // no object, a truthy "error") is skipped silently; when all fail, the last
  // one's error is thrown; with no endpoint, std::runtime_error "RPC call
  // failed for <method>".
  Task<std::optional<Json>> _rpc_call(std::string method, Json params);

  // Event details by id or slug, with the event's child markets; nullptr when
  // the event is unknown, the service fails or its object cannot be read
  // (the last logged as a warning). A failed key is not asked again for
  // `_event_failure_ttl_seconds`.
  Task<std::shared_ptr<Event>> get_event_details(Json event_id);
  // {"slug", "question", "tag_labels", "tag_ids", "event_slug", "event_id"}
  // of the market, or an empty object (with a warning) when the lookup fails.
  Task<Json> get_market_details(std::string slug, bool enrich_tags = true);

  // The market of `slug`, from the cache when its entry for this slug and
  // flag is younger than 10 s. Throws std::invalid_argument "Market with slug
  // '<slug>' was not found on Razezozide." when the service has none; a
  // parse failure passes through.
  Task<std::shared_ptr<MetaMarket>> get_market_by_slug(std::string slug, bool enrich_tags = true) override;
  // Drop cached market metadata so the next resolve uses fresh data.
  void invalidate_market_cache(std::string_view slug);
  // The service's raw market object of a slug (trimmed), or none: the search
  // "/markets?slug=" when it answers an object with exactly that slug, else
  // "/markets/slug/<slug>". Failures of the service answer none; nothing is
  // logged.
  Task<std::optional<Json>> _fetch_meta_market_payload_by_slug(std::string slug);
  // The service's raw event object of an id or slug (its trimmed text form),
  // or none: the search "/events?slug=" when it answers an object with
  // exactly that slug, else "/events/<id>" for digits and
  // "/events/slug/<slug>" (then "/events/<slug>" on 404) for a slug.
  Task<std::optional<Json>> _fetch_meta_event_payload(Json event_key);
  // Builds the market and its parent event from a market object. Pure;
  // throws for values that cannot be read.
  static MetaMarket _parse_meta_market(const Json& item);
  // Breaking news: a tag containing "breaking", or a keyword in the market's
  // lower-cased question, event title and event slug.
  static bool _market_is_breaking(const MetaMarket& market, const std::vector<std::string>& tags);
  // Created no more than `hours` hours ago (a future time counts as now).
  static bool _is_recent_listing(std::optional<std::int64_t> created_at, std::int64_t hours);

  // -------------------------------------------------------------------------
  // Wallet data: any wallet's positions, activity, trades and profit, read
  // from the wallet-data service (`ziva_data_host`, read at every request).
  // Nothing is retried or cached. Failures reach the caller: a status
  // outside 200-299 as platform::net::HTTPStatusError, a transport failure as
  // its platform::net kind, a body that is no JSON as its decoding error, a
  // value that cannot be converted as std::invalid_argument. A "/positions"
  // page is the list itself or an object's list under "data", every item an
  // object; any other page is a value that cannot be converted, logged as a
  // warning naming the wallet and the offset.
  //
  // The three paged readers (get_user_positions, get_wallet_position_payloads,
  // get_user_closed_positions) share one back-off per wallet text, exactly as
  // given: after a 408 or a transport failure the wallet's deadline is set
  // from the call's start (30 s / 15 s for the position and closed-position
  // readers, 300 s / 120 s for the payload reader) and the call raises
  // WalletDataUnavailable; until the deadline every call of the three for that
  // wallet raises it too, without a request. Other failures set no deadline.
  // An empty wallet or a limit of 0 or less answers an empty list without a
  // request. Results are not cut to `limit`.

  // The funder wallet's (`ziva_funder`) open positions, up to
  // DEFAULT_POSITIONS_LIMIT (or `limit`); an empty list without a funder.
  Task<std::vector<Position>> get_positions() override;
  Task<std::vector<Position>> get_positions(std::int64_t limit);
  // A wallet's open positions, pages of up to 500 sorted by initial value,
  // only the redeemable ones when `redeemable` is exactly true.
  Task<std::vector<Position>> get_user_positions(std::string user, std::int64_t limit = DEFAULT_POSITIONS_LIMIT,
                                                 std::optional<bool> redeemable = std::nullopt) override;
  // The funder wallet's (`ziva_funder`) shares of one token, read in one
  // "/positions" request for the token's market (`condition_id`) bounded by
  // `timeout_seconds`: the sizes of its positions of that token summed, 0.0
  // when it holds none. None without a funder or a condition id, while the
  // wallet's back-off lasts (no request), and on any failure (logged as a
  // warning); a failure here starts no back-off.
  // Virtual: the simulated exchange of the tests answers it.
  virtual Task<std::optional<double>> get_token_holding(std::string condition_id, std::string token_id,
                                                        double timeout_seconds);
  // The total current value of a wallet's open positions ("/value"); 0.0 for
  // an empty wallet or an answer without a value.
  Task<double> get_user_position_value(std::string user);
  // A wallet's active (neither redeemable nor mergeable) positions as the
  // service's objects, unconverted; without `limit`, every page to the end.
  // With a non-empty `market`, one page of that market's positions. A read
  // to the end that meets the page bound (100 pages) or a page repeating the
  // one before cannot be completed and raises WalletDataUnavailable.
  Task<std::vector<Json>> get_wallet_position_payloads(
      std::string user, std::optional<std::int64_t> limit = DEFAULT_POSITIONS_LIMIT,
      std::optional<std::string> market = std::nullopt) override;
  // A wallet's closed positions in pages of 50 (all of them without
  // `limit`), as the service's elements, with a zero "realizedPnl" of a
  // resolved market (current price 1 or 0) filled from the amount bought and
  // the average price, rounded to 6 places.
  Task<std::vector<Json>> get_user_closed_positions(std::string user,
                                                    std::optional<std::int64_t> limit = DEFAULT_POSITIONS_LIMIT,
                                                    std::string sort_by = "TIMESTAMP",
                                                    std::string sort_direction = "DESC") override;
  // A wallet's recent activity, newest first; `side` filters when non-empty.
  Task<std::vector<WalletActivity>> get_wallet_activity(std::string wallet, std::int64_t limit = 20,
                                                        std::optional<std::string> side = std::nullopt);
  // Whether the service lists a closed position of the wallet with `title`.
  Task<bool> is_market_in_closed_history(std::string user, std::string title, std::int64_t limit = 1);
  // An event's recent trades, takers and makers.
  Task<std::vector<EventTrade>> get_event_trades(std::int64_t event_id, std::int64_t limit = 200);
  // A wallet's number of trades; 0 for an empty wallet or an unreadable count.
  Task<std::int64_t> get_user_trade_count(std::string user);
  // A wallet's all-time profit by the leaderboard's first row; none for an
  // empty wallet, no row or an unreadable figure.
  Task<std::optional<double>> get_user_all_time_pnl(std::string user);

  // wallet text -> wall time until which its paged reads are held back.
  std::unordered_map<std::string, double> _user_positions_backoff_until;

  // -------------------------------------------------------------------------
  // Redemption and merging: one call of the conditional-token contract,
  // submitted gas-lessly through the relayer (`ziva_relayer_host`) as a
  // transaction of the user's Safe wallet, then followed until mined.
  //
  // Dry run: logs and answers {"status": "dry_run", "condition_id", ["amount"]}
  // with nothing checked or sent. Live: std::invalid_argument without wallet
  // key, for an empty condition id, for a condition id that is not 64
  // hexadecimal digits after an optional "0x", and (merge) for an amount
  // whose base units are not a finite number of at least zero. Up to three
  // submissions, 1 s and 2 s apart, but only while the relayer certainly did
  // not receive one; a submission it may have received (an answer of any
  // status, a failure after sending, the 30 s bound) ends the call with that
  // error. The answer is the relayer's transaction record once mined or
  // confirmed; a failed, still pending or unidentified transaction raises
  // std::runtime_error. Never submitted again once submitted.
  Task<Json> redeem(std::string condition_id) override;
  Task<Json> merge(std::string condition_id, double amount) override;
  // One submission of `data` (call data of the conditional-token contract)
  // with `description` as its metadata, on the worker pool, bounded by 30 s
  // (RelayerSubmissionTimeout); the relayer's answer up to its transaction id.
  // The job owns copies of the settings it uses; an abandoned one runs on and
  // its outcome is dropped.
  Task<relayer_client::ClientRelayerTransactionResponse> _call_relayer_with_retry(std::string data,
                                                                                  std::string description);

  Settings& settings;
  std::unique_ptr<platform::net::HttpClient> _http;
  // "<slug>|enrich=<0|1>" -> (stored-at wall time, market).
  std::unordered_map<std::string, std::pair<double, std::shared_ptr<MetaMarket>>> _market_cache;
  // event key -> wall time of its last failed lookup.
  std::unordered_map<std::string, double> _event_failure_cache;
  double _event_failure_ttl_seconds = 60.0;
  std::shared_ptr<PriceProvider> _ws_price_provider;
  // The kept order-book client, or null.
  std::shared_ptr<clob_client::ClobClient> _client;
  // A digest of the settings `_client` was built from (_wallet_digest);
  // empty for a client put there from outside, which the next _get_client
  // replaces.
  std::string _client_wallet;
  // SHA-256 of the wallet settings an order-book client is built from:
  // wallet key, funder, the three API credentials and the signature type.
  // Holds no secret in readable form.
  static std::string _wallet_digest(const Settings& settings);

 private:
  // After failed attempt `attempt` of _call_client_with_retry: throws `error`
  // when it is not to be repeated or the attempt was the last; otherwise
  // logs, resets the client and waits.
  Task<void> _before_client_retry(std::exception_ptr error, int attempt, int max_retries, bool changes_state);
  // One balance-allowance sync and read on `client`; with refresh_creds the
  // API credentials are derived anew first and a new client is built from
  // the settings.
  Task<Json> _fetch_balance(std::shared_ptr<clob_client::ClobClient> client, bool refresh_creds);

  // Builds the order-book client once at a time.
  platform::AsyncMutex _client_lock;
};

template <class F>
Task<std::invoke_result_t<F&>> RazezozideExecutor::_call_client_with_retry(F func, int max_retries,
                                                                           bool changes_state) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "order-book calls answer a value");
  // The job owns the call (and through it the client and the arguments), so
  // an abandoned attempt can run to its end on the pool.
  auto call = std::make_shared<F>(std::move(func));
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    std::exception_ptr error;
    try {
      std::function<R()> job = [call] { return (*call)(); };
      auto running = app::run_blocking(std::move(job));
      co_return co_await std::move(running);
    } catch (...) {
      error = std::current_exception();
      if (platform::is_cancellation(error)) throw;
    }
    auto pausing = _before_client_retry(std::move(error), attempt, max_retries, changes_state);
    co_await std::move(pausing);
  }
  throw std::invalid_argument("max_retries must be at least 1");
}

}  // namespace quillmoor::app
