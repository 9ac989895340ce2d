// CopyTradingStrategy: one wallet's trade count and its open, closed and
// redeemable positions; the request step every wallet-data query shares.
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/config.hpp"
#include "app/dependencies.hpp"
#include "app/service_interfaces.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/utils/utils.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/number.hpp"
#include "platform/value/printf.hpp"

namespace quillmoor::app::strategies {

namespace net = platform::net;
namespace value = platform::value;
using platform::Task;
using dependencies::_error_text;
using copy_internal::copy_log;
using copy_internal::failure_of;
using copy_internal::Failure;
using copy_internal::fetch_json;
using copy_internal::Query;
using copy_internal::status_of;

namespace copy_internal {

// Performs the one GET that the wallet queries here share. The parameters are taken by value so
// that the coroutine frame holds them across suspension. `timeout` only matters when `client` is
// null: a client passed in keeps the limits it was opened with.
Task<Json> fetch_json(net::HttpClient* client, std::string url, Query query, double timeout) {
  // Lives in the coroutine frame, so a client opened here outlasts the awaited request and is
  // closed when the coroutine ends.
  std::unique_ptr<net::HttpClient> own;
  if (!client) {
    own = CopyTradingStrategy::_open_client(timeout);
    client = own.get();
  }
  net::HttpRequest request;
  request.url = std::move(url);
  request.query = std::move(query);
  auto sending = client->request(std::move(request));
  const net::HttpResponse response = co_await std::move(sending);
  // Must come before the JSON is read: an error status then surfaces as HTTPStatusError, which the
  // retry rules depend on, and not as a parse failure of an error page.
  response.raise_for_status();
  co_return response.json();
}

// Sorts a stored exception by rethrowing it and seeing which handler takes it. `error` must not be
// null. Bad JSON or a WrongShapeError ends up as `other`.
Failure failure_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::HTTPStatusError&) {
    return Failure::status;
  } catch (const net::TransportError&) {
    return Failure::network;
  } catch (...) {
    return Failure::other;
  }
}

// Gives 0 for anything but a status error, so a comparison with 408 is simply false for those.
int status_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::HTTPStatusError& e) {
    return e.status();
  } catch (...) {
    return 0;
  }
}

}  // namespace copy_internal

namespace {

constexpr int QUERY_ATTEMPTS = 3;
// These limits reach a request only when the caller passes no client of its own.
constexpr double TRADED_TIMEOUT = 15.0;
constexpr double POSITIONS_TIMEOUT = 30.0;
constexpr double REDEEMABLE_TIMEOUT = 12.0;
// Seconds. The warnings in _get_wallet_redeemable_positions spell both back-offs out as 5 and 2
// minutes, so the texts must change along with these values.
constexpr double REDEEMABLE_BACKOFF_AFTER_408 = 300.0;
constexpr double REDEEMABLE_BACKOFF_AFTER_NETWORK = 120.0;

std::string whole_seconds(double seconds) { return value::c_format("%.0f", seconds); }

// Up to three attempts of one GET: `read` makes the value of a decoded
// answer (its failure counts as the attempt's). After a failed attempt
// `wait_after(n, error)` answers the seconds to wait before the next one, or
// none to stop (it may log, or raise to hand the error on); then
// `give_up(error, used_up)` makes the value: used_up is true when the third
// attempt failed and its wait was made. A cancellation passes at once.
template <class T, class Read, class WaitAfter, class GiveUp>
Task<T> retried_query(CopyTradingStrategy::HttpClient* client, std::string url, Query query, double timeout, Read read,
                      WaitAfter wait_after, GiveUp give_up) {
  // Kept outside the try because co_await is not allowed inside a handler: the handler only stores
  // the error, and the wait happens after it.
  std::exception_ptr error;
  for (int n = 1; n <= QUERY_ATTEMPTS; ++n) {
    try {
      // `url` and `query` are copied, not moved, since a later attempt needs them again.
      auto fetching = fetch_json(client, url, query, timeout);
      const Json answer = co_await std::move(fetching);
      co_return read(answer);
    } catch (...) {
      error = std::current_exception();
      if (platform::is_cancellation(error)) throw;
    }
    // Called outside the try, so an exception thrown by `wait_after` leaves the whole query
    // instead of counting as another failed attempt.
    const std::optional<double> wait = wait_after(n, error);
    if (!wait) co_return give_up(error, false);
    auto waiting = platform::sleep_seconds(*wait);
    // The wait also follows the last attempt. With waits of 5, 10 and 15 seconds, a caller spends
    // 30 seconds waiting, besides the requests, before `give_up` answers.
    co_await std::move(waiting);
  }
  co_return give_up(error, true);
}

}  // namespace

// Sets the same limit on each of the four phases and leaves the separate `timeout` option empty.
std::unique_ptr<net::HttpClient> CopyTradingStrategy::_open_client(double timeout_seconds) {
  net::HttpClientOptions options;
  options.connect_timeout = options.read_timeout = options.write_timeout = options.pool_timeout = timeout_seconds;
  options.timeout.reset();
  options.thread_name = "wallet_data";
  return std::make_unique<net::HttpClient>(std::move(options));
}

// Accepts a bare array or an object holding the array under "data". An empty array is a valid
// answer and gives an empty vector.
std::vector<Json> CopyTradingStrategy::_positions_of(const Json& answer) {
  // An object without rows says nothing about the wallet: it is no answer
  // of "no positions".
  const Json* rows = answer.is_object() ? copy_internal::member(answer, "data") : &answer;
  // When "data" is missing, the message names the type of the answer itself; for {"data": "x"} it
  // names the inner type, string.
  if (!rows || !rows->is_array())
    throw ai_confluence::WrongShapeError(std::string("Expected a JSON list of positions, got ") +
                                         (rows ? rows : &answer)->type_name());
  return std::vector<Json>(rows->begin(), rows->end());
}

// Reads the count from a string or a number: "42" gives 42, while a missing field or unreadable
// text gives 0.
std::int64_t CopyTradingStrategy::_traded_of(const Json& answer) {
  const Json* traded = copy_internal::member(answer, "traded");
  if (!traded) return 0;
  if (traded->is_string()) return value::parse_int(traded->get_ref<const std::string&>()).value_or(0);
  return copy_internal::whole_from(*traded).value_or(0);
}

// Answers 0 on failure too and logs nothing here, so a caller can't tell a failed query from a
// wallet without trades. A 408 is followed by waits of 3, 6 and 9 seconds, a network error by 2, 4
// and 6; anything else ends the query at once.
Task<std::int64_t> CopyTradingStrategy::_get_wallet_trade_count(std::string wallet, HttpClient* client) {
  auto wait_after = [](int n, const std::exception_ptr& error) -> std::optional<double> {
    switch (failure_of(error)) {
      case Failure::status:
        if (status_of(error) == 408) return 3.0 * n;
        return std::nullopt;
      case Failure::network:
        return 2.0 * n;
      case Failure::other:
        break;
    }
    return std::nullopt;
  };
  auto counting = retried_query<std::int64_t>(
      client, settings.ziva_data_host + "/traded", {{"user", wallet}}, TRADED_TIMEOUT, _traded_of, wait_after,
      [](const std::exception_ptr&, bool) -> std::int64_t { return 0; });
  co_return co_await std::move(counting);
}

// A status other than 408 is raised to the caller. Every other failure except cancellation ends in
// an empty list, so empty does not prove that the wallet holds nothing.
Task<std::vector<Json>> CopyTradingStrategy::_get_wallet_positions(std::string wallet, std::int64_t limit,
                                                                   HttpClient* client,
                                                                   std::optional<double> size_threshold,
                                                                   std::string sort_by, std::string sort_direction) {
  Query query{{"user", wallet},         {"limit", std::to_string(limit)}, {"sortBy", sort_by},
              {"sortDirection", sort_direction}, {"redeemable", "false"},          {"mergeable", "false"}};
  // Without a threshold the parameter is left out altogether, which leaves the choice to the
  // server.
  if (size_threshold) query.emplace_back("sizeThreshold", value::format_number(*size_threshold));
  const std::string shown = safe_log_message(wallet);
  // Capturing `shown` by reference is sound because this coroutine's frame holds it until the
  // awaited query has finished.
  auto wait_after = [&shown](int n, const std::exception_ptr& error) -> std::optional<double> {
    switch (failure_of(error)) {
      case Failure::status: {
        // Leaves retried_query directly, with no further attempt and without reaching `give_up`.
        if (status_of(error) != 408) std::rethrow_exception(error);
        const double wait = 5.0 * n;
        copy_log().warning("408 timeout fetching positions for {}, retry {} in {}s", shown, n, whole_seconds(wait));
        return wait;
      }
      case Failure::network: {
        const double wait = 3.0 * n;
        copy_log().warning("Request error fetching positions for {}, retry {} in {}s: {}", shown, n,
                           whole_seconds(wait), _error_text(error));
        return wait;
      }
      case Failure::other:
        break;
    }
    copy_log().error("Failed to fetch positions for {}: {}", shown, _error_text(error));
    return std::nullopt;
  };
  auto give_up = [&shown](const std::exception_ptr& last_error, bool used_up) {
    // When `used_up` is false, `wait_after` has already logged the error, so logging here would
    // report it twice.
    if (used_up) copy_log().error("Failed to fetch positions for {} after 3 retries: {}", shown, _error_text(last_error));
    return std::vector<Json>{};
  };
  auto reading = retried_query<std::vector<Json>>(client, settings.ziva_data_host + "/positions", std::move(query),
                                                  POSITIONS_TIMEOUT, _positions_of, wait_after, give_up);
  co_return co_await std::move(reading);
}

// Makes a single call with no retry here, and turns each failure except cancellation into an empty
// list.
Task<std::vector<Json>> CopyTradingStrategy::_get_wallet_closed_positions(std::string wallet, std::int64_t limit,
                                                                          HttpClient* client) {
  (void)client;  // the gateway reads through its own shared client
  std::exception_ptr error;
  try {
    auto reading = service.market_gateway().get_user_closed_positions(wallet, limit, "TIMESTAMP", "DESC");
    co_return co_await std::move(reading);
  } catch (const WalletDataUnavailable&) {
    // A 408 or a network error (logged by the gateway) or its back-off.
    co_return std::vector<Json>{};
  } catch (...) {
    error = std::current_exception();
    // Without this, a cancelled task would carry on and return an empty list as if the query had
    // merely failed.
    if (platform::is_cancellation(error)) throw;
  }
  copy_log().error("Failed to fetch closed positions for {}: {}", safe_log_message(wallet), _error_text(error));
  co_return std::vector<Json>{};
}

// Tries once and, after a 408 or a network error, answers empty for that wallet without a request
// until its back-off ends. A caller sees the same empty list for a back-off, a failure and a
// wallet with nothing to redeem.
Task<std::vector<Json>> CopyTradingStrategy::_get_wallet_redeemable_positions(std::string wallet, std::int64_t limit,
                                                                              HttpClient* client) {
  // Read before the request, so a back-off counts from its start: a 408 arriving after 12 seconds
  // leaves 288 of the 300.
  const double now = platform::now();
  // Expired entries stay in the map but no longer match; a later failure overwrites them.
  if (auto it = _redeemable_fetch_backoff_until.find(wallet);
      it != _redeemable_fetch_backoff_until.end() && it->second > now)
    co_return std::vector<Json>{};
  const std::string url = settings.ziva_data_host + "/positions";
  const Query query{{"user", wallet}, {"limit", std::to_string(limit)}, {"redeemable", "true"}};
  std::exception_ptr error;
  try {
    auto fetching = fetch_json(client, url, query, REDEEMABLE_TIMEOUT);
    const Json answer = co_await std::move(fetching);
    co_return _positions_of(answer);
  } catch (...) {
    error = std::current_exception();
    if (platform::is_cancellation(error)) throw;
  }
  const Failure failure = failure_of(error);
  if (failure == Failure::status && status_of(error) == 408) {
    _redeemable_fetch_backoff_until[wallet] = now + REDEEMABLE_BACKOFF_AFTER_408;
    copy_log().warning("Redeemable position fetch timed out for {}; backing off for 5 minutes.",
                       safe_log_message(wallet));
  } else if (failure == Failure::network) {
    _redeemable_fetch_backoff_until[wallet] = now + REDEEMABLE_BACKOFF_AFTER_NETWORK;
    copy_log().warning("Redeemable position fetch network error for {}; backing off for 2 minutes: {}",
                       safe_log_message(wallet), _error_text(error));
  } else {
    // No back-off is set for other failures, so the next call sends a request again unless an
    // earlier back-off still applies.
    copy_log().error("Failed to fetch redeemable positions for {}: {}", safe_log_message(wallet), _error_text(error));
  }
  co_return std::vector<Json>{};
}

}  // namespace quillmoor::app::strategies
