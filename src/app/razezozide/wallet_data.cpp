// RazezozideExecutor: any wallet's positions, closed positions, activity,
// trades and profit from the wallet-data service.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace net = platform::net;
namespace value = platform::value;
using razezozide::detail::gateway_log;
using razezozide::detail::get_request;
using razezozide::detail::is_empty;
using razezozide::detail::open_http;
using razezozide::detail::to_number;

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Timeouts in seconds, chosen per reader rather than per path: "/positions" is read with
// POSITIONS_TIMEOUT or PAYLOADS_TIMEOUT, or with the caller's own bound in get_token_holding.
// POSITIONS_TIMEOUT also covers "/value" and the paged "/closed-positions" read.
constexpr double POSITIONS_TIMEOUT = 30.0;
constexpr double PAYLOADS_TIMEOUT = 12.0;
constexpr double ACTIVITY_TIMEOUT = 20.0;
constexpr double CLOSED_HISTORY_TIMEOUT = 20.0;
constexpr double TRADES_TIMEOUT = 30.0;
constexpr double TRADED_TIMEOUT = 30.0;
constexpr double LEADERBOARD_TIMEOUT = 30.0;
// Upper bound of one page in get_user_positions. get_wallet_position_payloads pages by
// DEFAULT_POSITIONS_LIMIT instead.
constexpr std::int64_t POSITIONS_CHUNK = 500;
// Serves both as the page size asked for and, in a read without a limit, as the measure of a short
// and therefore last page. Both uses must agree, or paging stops early or runs on.
constexpr std::int64_t CLOSED_CHUNK = 50;
// The most pages one read to the end asks for: 5,000 closed positions, or
// 50,000 open ones.
constexpr int MAX_PAGES = 100;

// How long a wallet is held back after a failed paged read, and whether the
// reader says so in the log.
struct BackoffRule {
  // Both delays are seconds counted from the start of the read, not from the moment it failed.
  double after_timeout;    // a 408 answer
  double after_transport;  // the request could not be sent or its answer not received
  bool warn;
};
// The two rules write to the same map of deadlines, keyed by wallet. A 408 met by
// get_wallet_position_payloads in a read begun at 1000 therefore also keeps get_user_positions,
// get_user_closed_positions and get_token_holding away from that wallet until 1300.
constexpr BackoffRule POSITIONS_BACKOFF{30.0, 15.0, true};
constexpr BackoffRule PAYLOADS_BACKOFF{300.0, 120.0, false};

// The decoded body of a 2xx answer to a GET of `path` on the wallet-data
// service.
Task<Json> fetch_json(const std::unique_ptr<net::HttpClient>& http, std::string host, const char* path,
                      double timeout, Query query) {
  // A task runs no code until it is awaited, which here happens in a later statement than the
  // call. That is why host and query are taken by value: references to the caller's temporaries
  // would dangle by then. The client reference is fine because it names a member of the executor.
  auto sending = open_http(http).request(get_request(host + path, timeout, std::move(query)));
  auto resp = co_await std::move(sending);
  // Raises on an error status before the body is decoded, so an error page is not taken for data.
  // with_backoff looks for the status in this exception.
  resp.raise_for_status();
  co_return resp.json();
}

std::string decimal(std::int64_t n) { return std::to_string(n); }

// Null when obj is not an object or lacks the key; an explicit JSON null gives a pointer to that
// null. The pointer leads into obj, so obj must outlive it and stay unmodified while it is used.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
// Tells "not reported" from a reported zero: 0, false and "" are present, while a missing key and
// null are not.
bool present(const Json* v) { return v && !v->is_null(); }
// Stricter than present: 0, false, "", [] and {} count as missing too, so the caller's default
// replaces them.
bool filled(const Json* v) { return v && value::truthy(*v); }

// The offending value goes into the message in literal form: a page holding the number 1 gives
// "cannot read 1 as a position".
[[noreturn]] void unreadable(const Json& v, const char* as) {
  throw platform::ValueError(std::string("cannot read ") + value::literal(v) + " as " + as);
}

// --- Conversions of the service's values -------------------------------------

// Text: a JSON text as it is, anything else by its text form.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : value::to_text(v); }

// A number, or decimal text; true counts 1.0 where `true_is_one`.
double number_of(const Json& v, bool true_is_one) {
  // Positions ask for true_is_one; activity, trades and the leaderboard leave booleans to
  // to_number.
  if (v.is_boolean() && true_is_one) return v.get<bool>() ? 1.0 : 0.0;
  return to_number(v);
}

// A whole number: an integer as it is, a fraction truncated toward zero,
// text holding a whole decimal number.
std::int64_t integer_of(const Json& v) {
  // -2.7 gives -2. The lower bound, -2^63, is exact as a double and allowed. The upper bound,
  // 2^63, is excluded because the largest int64 has no exact double, and casting a value outside
  // the range is undefined. NaN and infinities fail the test and end in unreadable.
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  } else if (v.is_number_integer()) {
    // An integer that does not fit int64 falls through to the error instead of wrapping round.
    if (auto i = value::as_int64(v)) return *i;
  } else if (v.is_string()) {
    if (auto i = value::parse_int(v.get_ref<const std::string&>())) return *i;
  }
  // Booleans, null, lists and objects also arrive here, so callers with a default for missing
  // values must test for them first.
  unreadable(v, "an integer");
}

// The positions' conversions: an empty value (missing, null, "", 0, false,
// [] or {}) gives "" or 0.0.
std::string position_text(const Json* v) { return filled(v) ? text_of(*v) : std::string(); }
// Empty values are settled before the conversion, so null or "" gives 0.0 and does not reach
// number_of, while true gives 1.0.
double position_number(const Json* v) { return filled(v) ? number_of(*v, true) : 0.0; }

// Turns one item into a Position and fails as a whole if one value does not convert. `user` is the
// wallet the page was asked for; it stands in when the item names no proxyWallet.
Position read_position(const Json& item, const std::string& user) {
  if (!item.is_object()) unreadable(item, "a position");
  auto f = [&](const char* key) { return member(item, key); };
  std::optional<std::string> token_id;
  // The first filled key wins, in this order. An item with an empty "tokenId" and an "asset" of
  // "77" gets token "77"; with none filled the id stays unset, and get_token_holding passes over
  // the position.
  for (const char* key : {"tokenId", "clobTokenId", "asset"}) {
    if (filled(f(key))) {
      token_id = text_of(*f(key));
      break;
    }
  }
  std::optional<std::string> end_date;
  // Tested with present, not filled: an empty text is kept as "", and only a missing or null date
  // leaves the field unset.
  if (present(f("endDate"))) end_date = text_of(*f("endDate"));
  std::string wallet = position_text(f("proxyWallet"));
  return Position(wallet.empty() ? user : std::move(wallet), position_number(f("size")), position_number(f("avgPrice")),
                  position_number(f("initialValue")), position_number(f("currentValue")), position_number(f("cashPnl")),
                  position_number(f("percentPnl")), position_number(f("curPrice")), position_text(f("title")),
                  position_text(f("slug")), position_text(f("eventId")), position_text(f("eventSlug")),
                  position_text(f("outcome")), std::move(token_id), position_text(f("conditionId")),
                  filled(f("redeemable")), filled(f("mergeable")), std::move(end_date));
}

// Activity and trades: an empty value takes the field's default.
std::string text_or(const Json* v, std::string fallback = {}) { return filled(v) ? text_of(*v) : std::move(fallback); }
// Differs from position_number only in how it treats true.
double number_or_zero(const Json* v) { return filled(v) ? number_of(*v, false) : 0.0; }

WalletActivity activity_of(const Json& item, const std::string& wallet) {
  if (!item.is_object()) unreadable(item, "an activity");
  auto f = [&](const char* key) { return member(item, key); };
  // Stays unset when the service gives no price, so a reported price of 0 can still be told from a
  // missing one.
  std::optional<double> price;
  if (present(f("price"))) price = number_of(*f("price"), false);
  // A missing, null or zero timestamp becomes 0, whereas trade_of leaves a missing one unset. A
  // filled timestamp that is no whole number raises and fails the whole read.
  return WalletActivity(text_or(f("proxyWallet"), wallet), text_or(f("name")), text_or(f("transactionHash")),
                        filled(f("timestamp")) ? integer_of(*f("timestamp")) : 0, text_or(f("slug")),
                        text_or(f("title")), text_or(f("outcome")), text_or(f("side")), number_or_zero(f("usdcSize")),
                        price, text_or(f("type")));
}

EventTrade trade_of(const Json& item) {
  if (!item.is_object()) unreadable(item, "a trade");
  auto f = [&](const char* key) { return member(item, key); };
  // Unset means the service gave no time; a reported 0 is kept as 0.
  std::optional<std::int64_t> timestamp;
  if (present(f("timestamp"))) timestamp = integer_of(*f("timestamp"));
  return EventTrade(text_or(f("proxyWallet")), text_or(f("name")), text_or(f("side")), text_or(f("slug")),
                    text_or(f("title")), text_or(f("outcome")),
                    f("price") ? razezozide::_coerce_float(*f("price")) : std::nullopt, number_or_zero(f("size")),
                    timestamp);
}

// The elements of an answer that must be a list (an empty object reads as
// an empty one).
const Json& list_answer(const Json& body) {
  // Static, because the function returns a reference. In the other case the reference leads into
  // body, so callers keep body in a named local while they loop over the result.
  static const Json empty = Json::array();
  if (body.is_array()) return body;
  if (body.is_object() && body.empty()) return empty;
  unreadable(body, "a list");
}

// The items of a "/positions" page (see razezozide::_positions_page_items).
Json page_items(const Json& body) {
  // Accepts a bare list or an object with the list under "data". Unlike list_answer, {} is refused
  // here: it says nothing about the holdings and must not pass for an empty wallet.
  const Json* items = body.is_object() ? member(body, "data") : &body;
  if (!items || !items->is_array()) unreadable(body, "a page of positions");
  // The whole page is checked before it is handed on, so the readers behind it, including the one
  // that returns raw items, can rely on objects.
  for (const auto& item : *items)
    if (!item.is_object()) unreadable(item, "a position");
  // Returns a copy, since items points into body, which in positions_page is a temporary.
  return *items;
}

// One page of a "/positions" read for `user` at `offset`, made into `T` by
// `make` from the page's items. A 2xx answer that cannot be read (no JSON,
// not a page, a value that does not convert) fails the read after one
// warning naming it; a status or transport failure passes as it is.
template <class T, class Make>
Task<T> positions_page(const std::unique_ptr<net::HttpClient>& http, std::string host, double timeout, Query query,
                       std::string user, std::int64_t offset, Make make) {
  auto sending = open_http(http).request(get_request(host + "/positions", timeout, std::move(query)));
  auto resp = co_await std::move(sending);
  // Stands outside the try block so that a status error skips the "unreadable" warning and reaches
  // with_backoff, which decides whether to hold the wallet back.
  resp.raise_for_status();
  std::exception_ptr error;
  try {
    // Decoding, the page check and make share one try block, so bad JSON and a single bad field
    // are reported the same way.
    co_return make(page_items(resp.json()));
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  gateway_log().warning("Positions of {} unreadable at offset {}: {}", user, offset,
                        razezozide::detail::error_text(error));
  // with_backoff reacts only to status and transport errors, so the ValueError of an unreadable
  // page sets no deadline and the next call asks again.
  std::rethrow_exception(error);
}

// Makes a page's items into `user`'s positions (`user` outlives it).
auto positions_of(const std::string& user) {
  // Holds a reference to the caller's string, so that string must live in the awaiting coroutine's
  // frame until the page has been read.
  return [&user](const Json& items) {
    std::vector<Position> page;
    for (const auto& item : items) page.push_back(read_position(item, user));
    return page;
  };
}

// A closed position's realized profit, filled in when the service reports
// zero for a resolved market (current price 1: won, 0: lost).
void fill_realized_pnl(Json& position) {
  // The closed-position pages are not checked item by item, so an element that is no object is
  // passed over here and stays in the result as it came.
  if (!position.is_object()) return;
  // A value that cannot be converted becomes nullopt, so one odd field leaves the position
  // unchanged instead of failing the whole list.
  const auto number = [](const Json* v) -> std::optional<double> {
    try {
      return razezozide::_coerce_float(*v);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const Json* realized = member(position, "realizedPnl");
  // An unset optional compares unequal to 0.0, so an unreadable profit returns here as well. Only
  // a profit reported as zero is replaced; a missing or null one is left alone.
  if (!present(realized) || number(realized) != 0.0) return;
  const Json* cur = member(position, "curPrice");
  const Json* avg = member(position, "avgPrice");
  // A totalBought of zero or "" counts as missing, and the position's size is used in its place.
  const Json* bought =
      filled(member(position, "totalBought")) ? member(position, "totalBought") : member(position, "size");
  if (!present(cur) || !present(avg) || !present(bought)) return;
  const auto c = number(cur), a = number(avg), b = number(bought);
  if (!c || !a || !b) return;
  // Exact comparison is intended: a price such as 0.97 belongs to a market that has not settled at
  // 0 or 1, and no profit can be derived from it.
  if (*c != 1.0 && *c != 0.0) return;
  // 100 shares bought at 0.35 give 100 * (1 - 0.35) = 65.0 when won and 100 * (0 - 0.35) = -35.0
  // when lost, rounded to six decimals.
  position["realizedPnl"] = value::round_half_even(*b * (*c - *a), 6);
}

}  // namespace

// page_items and read_position have internal linkage, being in an unnamed namespace; these two
// forwarders make the same rules callable from other source files.
Json razezozide::_positions_page_items(const Json& body) { return page_items(body); }

Position razezozide::_position_of(const Json& item, const std::string& user) { return read_position(item, user); }

// --- Back-off ------------------------------------------------------------------

namespace {

// Runs one paged read, unless the wallet's deadline lies after now (then it
// raises WalletDataUnavailable at once); a 408 or a transport failure sets
// the wallet's deadline from the start and raises WalletDataUnavailable.
// Anything else passes through unchanged.
template <class Read>
auto with_backoff(std::unordered_map<std::string, double>& map, const std::string& user, const BackoffRule& rule,
                  Read read) -> decltype(read()) {
  // Taken once, before the read, and used both for the check and for the new deadline. A read
  // begun at 1000 that gets a 408 at 1020 under POSITIONS_BACKOFF is held back until 1030. A
  // deadline equal to start no longer blocks, and an expired entry just stays in the map.
  const double start = platform::now();
  if (auto it = map.find(user); it != map.end() && it->second > start)
    throw WalletDataUnavailable(user, "backing off after a failed read");
  // Filled in by the handlers so that both kinds of failure end in the one throw below, with the
  // original error attached as the cause.
  std::exception_ptr cause;
  std::string reason;
  try {
    // `read` is this coroutine's own copy of the caller's lambda. A lambda that is a coroutine
    // reaches its captures through the closure object, so the closure has to outlive the task it
    // returned; keeping it in this frame ensures that.
    auto reading = read();
    co_return co_await std::move(reading);
  } catch (const net::HTTPStatusError& e) {
    // Any other status goes to the caller as HTTPStatusError and sets no deadline.
    if (e.status() != 408) throw;
    map[user] = start + rule.after_timeout;
    if (rule.warn)
      gateway_log().warning("408 timeout for {} positions, backing off {}s", user,
                            static_cast<int>(rule.after_timeout));
    cause = std::current_exception();
    reason = "408 timeout";
  } catch (const net::TransportError& e) {
    map[user] = start + rule.after_transport;
    if (rule.warn)
      gateway_log().warning("Request error for {} positions: {}, backing off {}s", user, platform::error_text(e),
                            static_cast<int>(rule.after_transport));
    cause = std::current_exception();
    reason = platform::error_text(e);
  }
  // Reached only from the two handlers, since a successful read has already returned.
  throw WalletDataUnavailable(user, reason, cause);
}

}  // namespace

// --- Open positions ---------------------------------------------------------------

Task<std::vector<Position>> RazezozideExecutor::get_positions() {
  // The default limit caps the answer: a wallet with more open positions is cut off there, largest
  // initial value first as the query sorts them.
  auto reading = get_positions(DEFAULT_POSITIONS_LIMIT);
  co_return co_await std::move(reading);
}

Task<std::vector<Position>> RazezozideExecutor::get_positions(std::int64_t limit) {
  // Without a configured funder there is no wallet to ask about; the answer is an empty list and
  // no request is sent.
  const std::optional<std::string> funder = settings.ziva_funder;
  if (is_empty(funder)) co_return std::vector<Position>{};
  auto reading = get_user_positions(*funder, limit, std::nullopt);
  co_return co_await std::move(reading);
}

Task<std::vector<Position>> RazezozideExecutor::get_user_positions(std::string user, std::int64_t limit,
                                                                   std::optional<bool> redeemable) {
  if (user.empty()) co_return std::vector<Position>{};

  // Captures the parameters by reference, which holds because this coroutine awaits the read to
  // its end before its frame goes away.
  auto pages = [this, &user, limit, redeemable]() -> Task<std::vector<Position>> {
    std::vector<Position> out;
    const std::int64_t chunk = std::min(limit, POSITIONS_CHUNK);
    std::int64_t offset = 0;
    // A limit of zero or less never enters the loop and gives an empty list. The limit is also
    // what bounds the number of pages here; MAX_PAGES is not consulted.
    while (static_cast<std::int64_t>(out.size()) < limit) {
      // The last page asks only for what is still missing: a limit of 1200 reads 500, 500 and 200
      // at offsets 0, 500 and 1000.
      const std::int64_t fetch_limit = std::min(chunk, limit - static_cast<std::int64_t>(out.size()));
      Query query{{"user", user},
                  {"limit", decimal(fetch_limit)},
                  {"offset", decimal(offset)},
                  {"sortBy", "INITIAL"},
                  {"sortDirection", "DESC"}};
      // Only true adds the filter; false and an unset value send the same query.
      if (redeemable == true) query.emplace_back("redeemable", "true");
      auto fetching = positions_page<std::vector<Position>>(
          _http, settings.ziva_data_host, POSITIONS_TIMEOUT, std::move(query), user, offset, positions_of(user));
      std::vector<Position> page = co_await std::move(fetching);
      if (page.empty()) break;
      const auto n = static_cast<std::int64_t>(page.size());
      std::move(page.begin(), page.end(), std::back_inserter(out));
      // A page shorter than asked for is the last one, which spares a further request that would
      // come back empty.
      if (n < fetch_limit) break;
      offset += fetch_limit;
    }
    co_return out;
  };
  // Shares its deadlines with the other paged readers, so a failure in one of them can make this
  // raise WalletDataUnavailable without a request.
  auto reading = with_backoff(_user_positions_backoff_until, user, POSITIONS_BACKOFF, pages);
  co_return co_await std::move(reading);
}

Task<std::vector<Json>> RazezozideExecutor::get_wallet_position_payloads(std::string user,
                                                                         std::optional<std::int64_t> limit,
                                                                         std::optional<std::string> market) {
  if (user.empty()) co_return std::vector<Json>{};
  // Selects between two kinds of read: a single request for one market, or paging through the
  // whole wallet.
  const bool one_market = !is_empty(market);

  auto pages = [this, &user, &market, limit, one_market]() -> Task<std::vector<Json>> {
    std::vector<Json> out;
    std::int64_t offset = 0;
    Json previous;  // the last page read to the end
    for (int read = 0;; ++read) {
      std::int64_t fetch_limit = DEFAULT_POSITIONS_LIMIT;
      // With a limit, the remaining count ends the loop, and a limit of zero sends nothing.
      // Without one, the page count does.
      if (limit) {
        const std::int64_t remaining = *limit - static_cast<std::int64_t>(out.size());
        if (remaining <= 0) break;
        fetch_limit = std::min(fetch_limit, remaining);
      } else if (read == MAX_PAGES) {
        // Holdings read in part are not the holdings.
        gateway_log().warning("Positions of {} stopped after {} pages ({} positions); the rest is not read", user,
                              MAX_PAGES, out.size());
        throw WalletDataUnavailable(user, "more than " + decimal(MAX_PAGES) + " pages of positions");
      }
      Query query{{"user", user}};
      // The market query carries no limit or offset, so a second request would be identical; the
      // loop therefore ends after the first page.
      if (one_market) {
        query.emplace_back("market", *market);
      } else {
        // The whole-wallet read asks for positions that are neither redeemable nor mergeable; the
        // market read above sets no such filter.
        query.insert(query.end(), {{"limit", decimal(fetch_limit)},
                                   {"offset", decimal(offset)},
                                   {"sortBy", "INITIAL"},
                                   {"sortDirection", "DESC"},
                                   {"redeemable", "false"},
                                   {"mergeable", "false"}});
      }
      auto fetching = positions_page<Json>(_http, settings.ziva_data_host, PAYLOADS_TIMEOUT, std::move(query), user,
                                           offset, [](const Json& items) { return items; });
      Json page = co_await std::move(fetching);
      if (page.empty()) break;
      // A service that ignores the offset answers the same page again: the
      // rest of the wallet cannot be read.
      if (!limit && page == previous) {
        gateway_log().warning("Positions of {} stopped at offset {}: the page repeats the previous one", user,
                              offset);
        throw WalletDataUnavailable(user, "the page at offset " + decimal(offset) + " repeats the previous one");
      }
      const auto n = static_cast<std::int64_t>(page.size());
      // Copies the items rather than moving them, because page is kept below for comparison with
      // the next one.
      out.insert(out.end(), page.begin(), page.end());
      if (one_market || n < fetch_limit) break;
      offset += fetch_limit;
      if (!limit) previous = std::move(page);
    }
    co_return out;
  };
  auto reading = with_backoff(_user_positions_backoff_until, user, PAYLOADS_BACKOFF, pages);
  co_return co_await std::move(reading);
}

Task<std::optional<double>> RazezozideExecutor::get_token_holding(std::string condition_id, std::string token_id,
                                                                   double timeout_seconds) {
  // The two answers without a number to add up differ: nullopt means the holding is unknown, 0.0
  // means the service answered and listed none of the token. Callers must not treat nullopt as
  // zero.
  const std::optional<std::string> funder = settings.ziva_funder;
  if (is_empty(funder) || condition_id.empty()) co_return std::nullopt;
  const std::string user = *funder;
  // Looks at the deadline itself because this read does not go through with_backoff. It respects a
  // hold set by the paged readers, but its own failures set none.
  if (auto it = _user_positions_backoff_until.find(user); it != _user_positions_backoff_until.end() &&
                                                          it->second > platform::now())
    co_return std::nullopt;
  std::exception_ptr failure;
  try {
    auto fetching = positions_page<std::vector<Position>>(
        _http, settings.ziva_data_host, timeout_seconds, Query{{"user", user}, {"market", condition_id}}, user, 0,
        positions_of(user));
    const std::vector<Position> positions = co_await std::move(fetching);
    double held = 0.0;
    // Several entries for the token add up: sizes 3 and 4.5 give 7.5. Spaces around the service's
    // id are ignored, while the token_id argument is compared as given.
    for (const Position& position : positions)
      if (position.token_id && value::strip(*position.token_id) == token_id) held += position.size;
    co_return held;
  } catch (...) {
    // Cancellation must travel on; answering nullopt would let a cancelled task carry on as if the
    // read had merely failed.
    if (platform::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }
  gateway_log().warning("The holding of token {} could not be read: {}", token_id,
                        razezozide::detail::error_text(failure));
  co_return std::nullopt;
}

Task<double> RazezozideExecutor::get_user_position_value(std::string user) {
  if (user.empty()) co_return 0.0;
  auto fetching = fetch_json(_http, settings.ziva_data_host, "/value", POSITIONS_TIMEOUT, {{"user", user}});
  const Json body = co_await std::move(fetching);
  const Json* found = nullptr;
  if (body.is_array()) {
    // Both [{"value": 12.5}] and [12.5] give 12.5; only the first element counts.
    if (!body.empty()) found = body.front().is_object() ? member(body.front(), "value") : &body.front();
  } else if (body.is_object()) {
    found = member(body, "value");
    // A top-level value that is missing or null gives way to the first entry of "items"; a
    // reported 0 is present and is used.
    if (!present(found)) {
      found = nullptr;
      const Json* items = member(body, "items");
      if (items && items->is_array() && !items->empty() && items->front().is_object())
        found = member(items->front(), "value");
    }
  }
  // With nothing found, an empty list for instance, the pointer is null and the answer is 0.0.
  co_return position_number(found);
}

// --- Closed positions -------------------------------------------------------------

Task<std::vector<Json>> RazezozideExecutor::get_user_closed_positions(std::string user,
                                                                      std::optional<std::int64_t> limit,
                                                                      std::string sort_by, std::string sort_direction) {
  if (user.empty()) co_return std::vector<Json>{};

  auto pages = [this, &user, &sort_by, &sort_direction, limit]() -> Task<std::vector<Json>> {
    std::vector<Json> out;
    std::int64_t offset = 0;
    Json previous;  // the last page read
    for (int read = 0;; ++read) {
      // Applies with a limit too: a limit of 6000 yields at most 100 pages of 50, that is 5,000
      // positions. Unlike get_wallet_position_payloads, this reader returns what it has instead of
      // raising.
      if (read == MAX_PAGES) {
        gateway_log().warning("Closed positions of {} stopped after {} pages ({} positions); the rest is not read",
                              user, MAX_PAGES, out.size());
        break;
      }
      std::int64_t fetch_limit = CLOSED_CHUNK;
      if (limit) {
        const std::int64_t remaining = *limit - static_cast<std::int64_t>(out.size());
        if (remaining <= 0) break;
        fetch_limit = std::min(CLOSED_CHUNK, remaining);
      }
      Query query{{"user", user},
                  {"limit", decimal(fetch_limit)},
                  {"offset", decimal(offset)},
                  {"sortBy", sort_by},
                  {"sortDirection", sort_direction}};
      auto fetching =
          fetch_json(_http, settings.ziva_data_host, "/closed-positions", POSITIONS_TIMEOUT, std::move(query));
      Json page = co_await std::move(fetching);
      // An answer that is no list ends the read just as an empty page does, keeping the pages
      // gathered so far.
      if (!page.is_array() || page.empty()) break;
      // A service that ignores the offset answers the same page again.
      if (page == previous) {
        gateway_log().warning("Closed positions of {} stopped at offset {}: the page repeats the previous one",
                              user, offset);
        break;
      }
      out.insert(out.end(), page.begin(), page.end());
      const auto n = static_cast<std::int64_t>(page.size());
      // Compared with fetch_limit, because the last page of a limited read may rightly ask for
      // fewer than 50: with a limit of 70 the second page asks for 20, and 20 items are a full
      // page.
      if (limit && n < fetch_limit) break;
      // Moves on by the number of items received, so the next page starts right after the last one
      // held.
      offset += n;
      if (!limit && n < CLOSED_CHUNK) break;
      previous = std::move(page);
    }
    co_return out;
  };
  auto reading = with_backoff(_user_positions_backoff_until, user, POSITIONS_BACKOFF, pages);
  std::vector<Json> closed = co_await std::move(reading);
  // Runs once over the finished list, after paging, so the repeated-page check above compares the
  // service's own values.
  for (auto& position : closed) fill_realized_pnl(position);
  co_return closed;
}

// --- Activity, trades and profit ----------------------------------------------------

Task<std::vector<WalletActivity>> RazezozideExecutor::get_wallet_activity(std::string wallet, std::int64_t limit,
                                                                          std::optional<std::string> side) {
  // Not run through with_backoff: status and transport errors reach the caller unchanged, and no
  // deadline is read or set. The limit goes to the service in a single request.
  Query query{{"user", wallet}, {"limit", decimal(limit)}, {"sortBy", "TIMESTAMP"}, {"sortDirection", "DESC"}};
  if (!is_empty(side)) query.emplace_back("side", *side);
  auto fetching = fetch_json(_http, settings.ziva_data_host, "/activity", ACTIVITY_TIMEOUT, std::move(query));
  const Json body = co_await std::move(fetching);
  std::vector<WalletActivity> out;
  // One item that cannot be read fails the whole call; items that name no wallet get the one asked
  // for.
  for (const auto& item : list_answer(body)) out.push_back(activity_of(item, wallet));
  co_return out;
}

Task<bool> RazezozideExecutor::is_market_in_closed_history(std::string user, std::string title, std::int64_t limit) {
  auto fetching = fetch_json(_http, settings.ziva_data_host, "/closed-positions", CLOSED_HISTORY_TIMEOUT,
                             {{"user", user}, {"title", title}, {"limit", decimal(limit)}});
  const Json body = co_await std::move(fetching);
  // Null, numbers and booleans are refused, so that an answer without content is not read as "not
  // in the history".
  if (!(body.is_array() || body.is_object() || body.is_string())) unreadable(body, "a list");
  // Json's empty() is true for [] and {} but false for every text, even "", which is why the empty
  // text needs its own test.
  co_return !body.empty() && !(body.is_string() && body.get_ref<const std::string&>().empty());
}

Task<std::vector<EventTrade>> RazezozideExecutor::get_event_trades(std::int64_t event_id, std::int64_t limit) {
  auto fetching =
      fetch_json(_http, settings.ziva_data_host, "/trades", TRADES_TIMEOUT,
                 {{"eventId", decimal(event_id)}, {"limit", decimal(limit)}, {"takerOnly", "false"}});
  const Json body = co_await std::move(fetching);
  std::vector<EventTrade> out;
  for (const auto& item : list_answer(body)) out.push_back(trade_of(item));
  co_return out;
}

Task<std::int64_t> RazezozideExecutor::get_user_trade_count(std::string user) {
  if (user.empty()) co_return 0;
  auto fetching = fetch_json(_http, settings.ziva_data_host, "/traded", TRADED_TIMEOUT, {{"user", user}});
  const Json body = co_await std::move(fetching);
  // A body of the wrong shape raises, while an object without "traded", or with one whose
  // conversion raises std::invalid_argument, counts as 0.
  if (!body.is_object()) unreadable(body, "a trade count");
  const Json* traded = member(body, "traded");
  if (!traded) co_return 0;
  try {
    co_return integer_of(*traded);
  } catch (const std::invalid_argument&) {
    co_return 0;
  }
}

Task<std::optional<double>> RazezozideExecutor::get_user_all_time_pnl(std::string user) {
  if (user.empty()) co_return std::nullopt;
  auto fetching = fetch_json(_http, settings.ziva_data_host, "/v1/leaderboard", LEADERBOARD_TIMEOUT,
                             {{"user", user}, {"timePeriod", "ALL"}});
  const Json body = co_await std::move(fetching);
  Json rows = Json::array();
  if (body.is_array()) {
    rows = body;
  } else if (body.is_object()) {
    // The first filled key wins, in this order, and the rest are not tried even if its value turns
    // out not to be a list; the check below then answers nullopt.
    for (const char* key : {"data", "rows", "users"}) {
      if (filled(member(body, key))) {
        rows = *member(body, key);
        break;
      }
    }
  } else {
    unreadable(body, "leaderboard rows");
  }
  // Only the first row is used. No rows means the profit is unknown, which nullopt keeps apart
  // from a profit of 0.
  if (!rows.is_array() || rows.empty() || !rows.front().is_object()) co_return std::nullopt;
  const Json* pnl = member(rows.front(), "pnl");
  // Tested with present, so a reported profit of 0 is returned as 0.0 and only a missing or null
  // one gives nullopt.
  if (!present(pnl)) co_return std::nullopt;
  try {
    co_return number_of(*pnl, false);
  } catch (const std::invalid_argument&) {
    co_return std::nullopt;
  }
}

}  // namespace quillmoor::app
