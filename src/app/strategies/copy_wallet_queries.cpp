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
using copy_internal::copy_log;
using copy_internal::failure_of;
using copy_internal::Failure;
using copy_internal::fetch_json;
using copy_internal::Query;
using copy_internal::status_of;
using copy_internal::text_of;

namespace copy_internal {

Task<Json> fetch_json(net::HttpClient* client, std::string url, Query query, double timeout) {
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
  response.raise_for_status();
  co_return response.json();
}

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

int status_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::HTTPStatusError& e) {
    return e.status();
  } catch (...) {
    return 0;
  }
}

std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace copy_internal

namespace {

constexpr int QUERY_ATTEMPTS = 3;
constexpr double TRADED_TIMEOUT = 15.0;
constexpr double POSITIONS_TIMEOUT = 30.0;
constexpr double REDEEMABLE_TIMEOUT = 12.0;
constexpr double REDEEMABLE_BACKOFF_AFTER_408 = 300.0;
constexpr double REDEEMABLE_BACKOFF_AFTER_NETWORK = 120.0;

std::string whole_seconds(double seconds) { return value::c_format("%.0f", seconds); }

}  // namespace

std::unique_ptr<net::HttpClient> CopyTradingStrategy::_open_client(double timeout_seconds) {
  net::HttpClientOptions options;
  options.connect_timeout = options.read_timeout = options.write_timeout = options.pool_timeout = timeout_seconds;
  options.timeout.reset();
  options.thread_name = "wallet_data";
  return std::make_unique<net::HttpClient>(std::move(options));
}

std::vector<Json> CopyTradingStrategy::_positions_of(const Json& answer) {
  const Json* rows = &answer;
  if (answer.is_object()) {
    rows = copy_internal::member(answer, "data");
    if (!rows) return {};
  }
  if (!rows->is_array())
    throw ai_confluence::WrongShapeError(std::string("Expected a JSON list of positions, got ") + rows->type_name());
  return std::vector<Json>(rows->begin(), rows->end());
}

std::int64_t CopyTradingStrategy::_traded_of(const Json& answer) {
  const Json* traded = copy_internal::member(answer, "traded");
  if (!traded) return 0;
  if (traded->is_number_integer()) return value::as_int64(*traded).value_or(0);
  if (traded->is_number_float()) {
    const double t = std::trunc(traded->get<double>());
    if (std::isfinite(t) && t >= -9223372036854775808.0 && t < 9223372036854775808.0)
      return static_cast<std::int64_t>(t);
    return 0;
  }
  if (traded->is_string()) return value::parse_int(traded->get_ref<const std::string&>()).value_or(0);
  return 0;
}

Task<std::int64_t> CopyTradingStrategy::_get_wallet_trade_count(std::string wallet, HttpClient* client) {
  const std::string url = settings.ziva_data_host + "/traded";
  const Query query{{"user", wallet}};
  for (int n = 1; n <= QUERY_ATTEMPTS; ++n) {
    std::exception_ptr error;
    try {
      auto fetching = fetch_json(client, url, query, TRADED_TIMEOUT);
      const Json answer = co_await std::move(fetching);
      co_return _traded_of(answer);
    } catch (...) {
      error = std::current_exception();
      if (platform::is_cancellation(error)) throw;
    }
    double wait = 0.0;
    switch (failure_of(error)) {
      case Failure::status:
        if (status_of(error) != 408) co_return 0;
        wait = 3.0 * n;
        break;
      case Failure::network:
        wait = 2.0 * n;
        break;
      case Failure::other:
        co_return 0;
    }
    auto waiting = platform::sleep_seconds(wait);
    co_await std::move(waiting);
  }
  co_return 0;
}

Task<std::vector<Json>> CopyTradingStrategy::_get_wallet_positions(std::string wallet, std::int64_t limit,
                                                                   HttpClient* client,
                                                                   std::optional<double> size_threshold,
                                                                   std::string sort_by, std::string sort_direction) {
  const std::string url = settings.ziva_data_host + "/positions";
  Query query{{"user", wallet},         {"limit", std::to_string(limit)}, {"sortBy", sort_by},
              {"sortDirection", sort_direction}, {"redeemable", "false"},          {"mergeable", "false"}};
  if (size_threshold) query.emplace_back("sizeThreshold", value::format_number(*size_threshold));
  std::exception_ptr last_error;
  for (int n = 1; n <= QUERY_ATTEMPTS; ++n) {
    std::exception_ptr error;
    try {
      auto fetching = fetch_json(client, url, query, POSITIONS_TIMEOUT);
      const Json answer = co_await std::move(fetching);
      co_return _positions_of(answer);
    } catch (...) {
      error = std::current_exception();
      if (platform::is_cancellation(error)) throw;
    }
    double wait = 0.0;
    switch (failure_of(error)) {
      case Failure::status:
        if (status_of(error) != 408) std::rethrow_exception(error);
        last_error = error;
        wait = 5.0 * n;
        copy_log().warning("408 timeout fetching positions for {}, retry {} in {}s", safe_log_message(wallet), n,
                           whole_seconds(wait));
        break;
      case Failure::network:
        last_error = error;
        wait = 3.0 * n;
        copy_log().warning("Request error fetching positions for {}, retry {} in {}s: {}", safe_log_message(wallet),
                           n, whole_seconds(wait), text_of(error));
        break;
      case Failure::other:
        copy_log().error("Failed to fetch positions for {}: {}", safe_log_message(wallet), text_of(error));
        co_return std::vector<Json>{};
    }
    auto waiting = platform::sleep_seconds(wait);
    co_await std::move(waiting);
  }
  copy_log().error("Failed to fetch positions for {} after 3 retries: {}", safe_log_message(wallet),
                   text_of(last_error));
  co_return std::vector<Json>{};
}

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
    if (platform::is_cancellation(error)) throw;
  }
  copy_log().error("Failed to fetch closed positions for {}: {}", safe_log_message(wallet), text_of(error));
  co_return std::vector<Json>{};
}

Task<std::vector<Json>> CopyTradingStrategy::_get_wallet_redeemable_positions(std::string wallet, std::int64_t limit,
                                                                              HttpClient* client) {
  const double now = platform::now();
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
                       safe_log_message(wallet), text_of(error));
  } else {
    copy_log().error("Failed to fetch redeemable positions for {}: {}", safe_log_message(wallet), text_of(error));
  }
  co_return std::vector<Json>{};
}

}  // namespace quillmoor::app::strategies
