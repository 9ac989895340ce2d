#pragma once
// A fake order-book service for tests and benchmarks: plain HTTP/1.1 on
// 127.0.0.1, on a thread of its own (blocking clients call it from theirs).
//
// It checks what the real service checks:
//   - level-1 requests: the EIP-712 attestation in ZIVA_SIGNATURE recovers to
//     ZIVA_ADDRESS on the peer's chain, and ZIVA_TIMESTAMP is within five
//     minutes of the peer's clock;
//   - level-2 requests: ZIVA_API_KEY is one the peer issued, to the address in
//     ZIVA_ADDRESS, with that passphrase, and ZIVA_SIGNATURE is the HMAC with
//     the key's secret over the timestamp, the method, the path and exactly
//     the body received; the timestamp is recent;
//   - posted orders: the owner is the caller's API key, the order's version is
//     the peer's current one, its EIP-712 digest (the exchange contract of its
//     version and market) recovers to its signer (and for EOA orders the
//     signer is the maker; for wallet-contract orders the nested signature
//     recovers to the key's owner), the amounts keep the tick and size rules
//     of the market, a buy fits the balance with its fees, and a FOK order
//     fills completely from the book (FAK: at least partly);
//   - request-for-quote executions (accepting, approving a quote): the owner
//     is the caller's API key and the version-1 order at the body's top level
//     recovers to its signer, the caller, under the exchange of its token's
//     market; the route's data answer (set_answer) follows those checks.
// Failed checks answer as the service does: 401 for authentication, 400 with
// {"error": ...} for orders ("not enough balance / allowance", "order
// couldn't be fully filled. FOK orders are fully filled or killed.", ...),
// and a version mismatch with {"error": "order_version_mismatch"} (status
// 200 unless set otherwise). Any route's next answers can be scripted (429,
// 500, a dropped connection, a request handled whose answer is lost or
// replaced, the route's own answer late).
//
// The book is not consumed by fills, so repeated orders meet the same book.
// Every request is recorded with the answer it got.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clob_client/clob_types.hpp"
#include "clob_client/constants.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::testing {

using Json = platform::value::Json;

struct FakeClobRequest {
  std::string method;
  std::string target;                                        // as received: path and query
  std::string path;                                          // the target before "?"
  std::vector<std::pair<std::string, std::string>> query;    // percent-decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int status = 0;      // the answer's status (0: connection dropped)
  std::string answer;  // the answer's body
  // When the peer had read the request (the steady clock, which no test
  // clock moves).
  std::chrono::steady_clock::time_point received;

  // The first header of that name (any case), or the first query value.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
  // The query's names in order.
  std::vector<std::string> query_names() const;
};

// A scripted answer that takes the place of the route's own (or, for the
// handled kinds, follows the route's own handling).
struct FakeAnswer {
  int status = 200;
  std::string body;
  bool drop = false;  // close the connection after reading the request, without answering
  std::string content_type = "application/json";
  // The route's own logic handles the request (an order is placed), then
  // the connection is closed without the answer.
  bool handle_then_drop = false;
  // The route's own logic handles the request (an order is placed), then
  // this answer's status and body take the place of the route's answer.
  bool handle_then_answer = false;
  // The route's own logic handles the request and answers as it does.
  bool handle = false;
  double delay = 0;  // seconds before the answer leaves

  static FakeAnswer json(const Json& body, int status = 200);
  static FakeAnswer dropped();
  static FakeAnswer handled_then_dropped();
  static FakeAnswer handled_then_answered(const Json& body, int status);
  // The route's own answer, sent `seconds` after the request was read.
  static FakeAnswer handled_after(double seconds);
};

// One market as the peer knows it: a condition and its outcome tokens.
struct FakeMarket {
  std::string condition_id;            // "0x" and 64 hexadecimal digits
  std::vector<std::string> token_ids;  // decimal digits
  Json tick_size = "0.01";             // as "/clob-markets/" reports it ("mts"): a text or a number
  bool neg_risk = false;
  Json fee_details = nullptr;  // "fd", e.g. {"r": 0.02, "e": 1}; null leaves it out
  double min_order_size = 5;   // shares, for resting orders
  std::int64_t base_fee = 0;   // "/fee-rate"
};

// One price level of a book, as the service writes it (texts).
struct FakeLevel {
  std::string price;
  std::string size;
};

class FakeClob {
 public:
  explicit FakeClob(std::int64_t chain_id = POLYGON);
  ~FakeClob();
  FakeClob(const FakeClob&) = delete;
  FakeClob& operator=(const FakeClob&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  std::uint16_t port() const;

  // Closes the listener and every open connection (requests in flight get no
  // answer): new connections are refused until accept_connections() listens
  // again, on the same port. Both return once done.
  void refuse_connections();
  void accept_connections();

  // ---- Scripted state ---------------------------------------------------------------

  void add_market(FakeMarket market);
  // Levels in the service's order: bids from the lowest price up, asks from
  // the highest down (the best level last).
  void set_book(const std::string& token_id, std::vector<FakeLevel> bids, std::vector<FakeLevel> asks);
  // The order version the peer accepts and "/version" reports (2 at first).
  void set_version(int version);
  // The status of a version-mismatch answer (200 at first).
  void set_version_mismatch_status(int status);
  // A builder code's fee rates in basis points ("/fees/builder-fees/").
  void set_builder_fee(const std::string& builder_code, double maker_bps, double taker_bps);
  // Collateral of every account, in whole units (1000 at first).
  void set_balance(double collateral);
  // The peer's clock in seconds; absent: the platform clock.
  void set_clock(std::optional<std::int64_t> now);

  // The 200 answer of a data route without logic of its own (market lists,
  // prices, notifications, rewards, key lists, ...). An unscripted one
  // answers 404.
  void set_answer(const std::string& method, const std::string& path, Json answer);
  // A paged listing: page i holds pages[i] as "data"; its "next_cursor" is
  // the next page's cursor, "LTE=" after the last. The first page answers
  // "MA==", unknown cursors 400.
  void set_pages(const std::string& method, const std::string& path, std::vector<Json> pages);
  // The next answers of (method, path), one per request, before any check;
  // the route's own logic answers once they are used up.
  void script(const std::string& method, const std::string& path, std::vector<FakeAnswer> answers);

  // Every order lookup ("/data/order/<id>") answers `answer` from now on,
  // before any check (a handled answer: the order's own record, after the
  // answer's delay); none: the order's record again (null for an order the
  // peer does not know), as at first.
  void answer_order_lookups(std::optional<FakeAnswer> answer);

  // Credentials for `address` (checksummed) and `nonce`, as create would issue them.
  ApiCreds issue_creds(const std::string& address, std::int64_t nonce = 0);

  // ---- Observation ------------------------------------------------------------------

  std::vector<FakeClobRequest> requests() const;
  std::vector<FakeClobRequest> requests_to(const std::string& method, const std::string& path) const;
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();
  // The orders the peer accepted, as posted (the "order" objects).
  std::vector<Json> accepted_orders() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmoor::clob_client::testing
