// The market gateway's core: construction and closing, the kept order-book
// client, the retry wrapper of its blocking calls, and errors with a cause.
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/ws_manager.hpp"
#include "clob_client/client.hpp"
#include "clob_client/exceptions.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/error.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/json.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace net = platform::net;
using razezozide::detail::creds_from_settings;
using razezozide::detail::error_text;
using razezozide::detail::gateway_log;
using razezozide::detail::is_empty;

namespace {

// The shared client: 30 s for each phase of a request unless the request
// brings its own; redirects are not followed.
net::HttpClientOptions gateway_http_options() {
  net::HttpClientOptions o;
  o.connect_timeout = o.read_timeout = o.write_timeout = o.pool_timeout = 30.0;
  return o;
}

constexpr int DERIVATION_ATTEMPTS = 3;

// 2 to the power of `attempt`, in seconds.
double backoff_seconds(int attempt) { return std::ldexp(1.0, attempt); }

// A whole number of seconds as the retry messages write it ("1", "2", "4").
std::string whole_seconds(double seconds) { return fmt::format("{:.0f}", seconds); }

}  // namespace

namespace razezozide::detail {

// The reference holds while the unique_ptr keeps its client; close() ends that, so fetch it anew
// for a request.
net::HttpClient& open_http(const std::unique_ptr<net::HttpClient>& http) {
  if (!http) throw std::runtime_error("The gateway's HTTP client is closed.");
  return *http;
}

std::string error_text(const std::exception_ptr& error) { return platform::error_message(error); }

std::optional<clob_client::ApiCreds> creds_from_settings(const Settings& s) {
  // An unset part and an empty one count alike. This test must stay ahead of the dereferences
  // below.
  if (is_empty(s.ziva_api_key) || is_empty(s.ziva_api_secret) || is_empty(s.ziva_api_passphrase)) return std::nullopt;
  return clob_client::ApiCreds{*s.ziva_api_key, *s.ziva_api_secret, *s.ziva_api_passphrase};
}

double to_number(const Json& v) {
  if (auto d = platform::value::as_double(v)) return *d;
  if (v.is_string()) return platform::value::to_float(v.get_ref<const std::string&>());
  throw platform::ValueError("could not convert to float: " + platform::value::literal(v));
}

}  // namespace razezozide::detail

// Decides by type first, since a text such as "refused" names no connection, then by the words of
// the outer error. A cause is not looked at: "Request exception!" over a ConnectError answers
// false.
bool razezozide::_is_connection_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::ConnectError&) {
    return true;
  } catch (const net::ConnectTimeout&) {
    return true;
  } catch (const net::ReadError&) {
    return true;
  } catch (const net::WriteError&) {
    return true;
  } catch (const std::exception& e) {
    // Lower case lets "H2 link" and "ConnectionTerminated" match; a service answer matches too
    // when its message names a connection.
    const std::string text = platform::value::to_lower(platform::error_text(e));
    return text.find("h2") != std::string::npos || text.find("connection") != std::string::npos;
  } catch (...) {
    return false;
  }
}

// Throws an error of the matching kind that carries `cause`, and does not return. Handlers are
// tried from top to bottom, so a derived type must stand above its base. A thrown int matches none
// and leaves as it came.
void rethrow_with_cause(const std::exception_ptr& error, const std::exception_ptr& cause) {
  using clob_client::ZivaApiException;
  using clob_client::ZivaException;
  try {
    std::rethrow_exception(error);
  } catch (const OrderOutcomeUnknown& e) {
    throw OrderOutcomeUnknown(platform::error_text(e), cause, e.order_shares, e.order_id);
  } catch (const OrderNotSent& e) {
    throw OrderNotSent(platform::error_text(e), cause);
  } catch (const ZivaApiException& e) {
    // Rebuilt from its parts: the message as JSON text decodes back to
    // exactly the message the error holds.
    std::optional<clob_client::HttpAnswer> answer;
    if (e.status_code) answer = clob_client::HttpAnswer{*e.status_code, platform::value::dump_json(e.error_msg)};
    std::optional<std::string> message;
    // With no status the bare message is passed on, here "Request exception!". The full text
    // already has the "ZivaApiException[...]" frame and would be framed twice.
    if (!e.status_code) message = e.error_msg.is_string() ? e.error_msg.get<std::string>() : platform::error_text(e);
    throw ZivaApiException(answer, message, cause);
  } catch (const ZivaException& e) {
    throw ZivaException(e.msg, cause);
  } catch (const std::invalid_argument& e) {
    throw InvalidArgumentError(platform::error_text(e), cause);
  } catch (const InvalidArgumentError& e) {
    throw InvalidArgumentError(platform::error_text(e), cause);
  } catch (const std::exception& e) {
    // A cancellation must stay recognisable to the code that awaits it, so it goes on unwrapped
    // and without the cause.
    if (platform::is_cancellation(e)) throw;
    throw platform::Error(platform::error_text(e), cause);
  }
}

RazezozideExecutor::RazezozideExecutor(Settings& settings_)
    : settings(settings_), _http(std::make_unique<net::HttpClient>(gateway_http_options())) {}

RazezozideExecutor::~RazezozideExecutor() = default;

void RazezozideExecutor::attach_ws_price_provider(std::shared_ptr<PriceProvider> provider) {
  _ws_price_provider = std::move(provider);
}

Task<void> RazezozideExecutor::close() {
  _http.reset();
  co_return;
}

// Both fields go together, as the digest describes the kept client. Callers that hold the client
// keep their share of it.
void RazezozideExecutor::reset_client() {
  _client.reset();
  _client_wallet.clear();
}

// Identifies the wallet settings a client was built with. A key "ab" with funder "c" joins as
// "2:ab1:c", while "a" with "bc" gives "1:a2:bc"; an unset part reads as "0:".
std::string RazezozideExecutor::_wallet_digest(const Settings& s) {
  // Each part with its length first, so that no two settings read alike.
  std::string joined;
  auto add = [&joined](std::string_view part) {
    joined += std::to_string(part.size());
    joined += ':';
    joined += part;
  };
  for (const auto* part : {&s.ziva_private_key, &s.ziva_funder, &s.ziva_api_key, &s.ziva_api_secret,
                           &s.ziva_api_passphrase})
    add(part->value_or(""));
  add(std::to_string(s.ziva_signature_type));
  const platform::crypto::Hash32 digest = platform::crypto::sha256(joined);
  return std::string(digest.begin(), digest.end());
}

Task<std::shared_ptr<clob_client::ClobClient>> RazezozideExecutor::_get_client() {
  if (_client && _client_wallet == _wallet_digest(settings)) co_return _client;
  // Held until this coroutine ends, through the derivation and its pauses, so that callers
  // arriving together share one derivation.
  auto guard = co_await _client_lock.scoped_lock();
  // Another caller may have built it while this one waited.
  const std::string wallet = _wallet_digest(settings);
  if (_client && _client_wallet == wallet) co_return _client;
  if (_client) {
    gateway_log().info("The wallet settings changed: the order-book client is built anew.");
    // Dropped before the key is checked: if the wallet key was cleared, the call fails and no
    // client of the old wallet stays behind.
    reset_client();
  }

  if (is_empty(settings.ziva_private_key))
    throw std::invalid_argument("ZIVA_PRIVATE_KEY is required when DRY_RUN=false.");
  // One reading of the settings serves the derivation and the build.
  const std::string host = settings.ziva_host;
  const std::int64_t chain_id = settings.ziva_chain_id;
  const std::string key = *settings.ziva_private_key;
  const std::optional<std::string> funder = settings.ziva_funder;
  const int signature_type = static_cast<int>(settings.ziva_signature_type);

  std::optional<clob_client::ApiCreds> creds = creds_from_settings(settings);
  if (!creds) {
    // Built here, so that its own errors (a malformed key) reach the caller
    // unchanged and unrepeated.
    auto level_1 = std::make_shared<clob_client::ClobClient>(host, chain_id, key, std::nullopt, signature_type, funder);
    for (int attempt = 0;; ++attempt) {
      // Carried out of the handler because co_await is not allowed inside a catch block, and the
      // pause below needs it.
      std::exception_ptr error;
      try {
        // The job owns a share of level_1, so the object outlives this coroutine if that ends
        // while the blocking call still runs.
        std::function<clob_client::ApiCreds()> job = [level_1] { return level_1->create_or_derive_api_key(); };
        auto deriving = app::run_blocking(std::move(job));
        creds = co_await std::move(deriving);
        break;
      } catch (...) {
        error = std::current_exception();
        // Checked before the retry rule, so that a cancelled caller is not kept through another
        // pause.
        if (platform::is_cancellation(error)) throw;
      }
      // With three attempts, connection errors at attempt 0 and 1 are repeated, after 1 s and 2 s;
      // at attempt 2 the sum 3 >= 3 ends the loop with the last error.
      if (attempt + 1 >= DERIVATION_ATTEMPTS || !razezozide::_is_connection_error(error))
        std::rethrow_exception(error);
      const double wait = backoff_seconds(attempt);
      gateway_log().warning("API key derivation connection error (attempt {}/{}): {}. Retrying in {}s...",
                            attempt + 1, DERIVATION_ATTEMPTS, error_text(error), whole_seconds(wait));
      co_await platform::sleep_seconds(wait);
    }
  }

  auto client = std::make_shared<clob_client::ClobClient>(host, chain_id, key, creds, signature_type, funder);
  _client = client;
  // The settings as read above: a change during the derivation is seen by
  // the next call.
  _client_wallet = wallet;
  co_return client;
}

// Takes the error of a failed attempt and either returns, when the call may be made again, or
// throws that error unchanged. `attempt` counts from 0.
Task<void> RazezozideExecutor::_before_client_retry(std::exception_ptr error, int attempt, int max_retries,
                                                    bool changes_state) {
  // A state change asks the stricter question, whether its request may have reached the server,
  // since repeating a post that was read could place an order twice.
  const bool repeatable =
      changes_state ? !net::may_have_reached_server(error) : razezozide::_is_connection_error(error);
  // max_retries counts attempts: with 3, attempt 2 throws; with 1, attempt 0 already does.
  if (!repeatable || attempt >= max_retries - 1) std::rethrow_exception(error);
  const double wait = backoff_seconds(attempt);
  gateway_log().warning("ClobClient connection error (attempt {}/{}): {}. Retrying in {}s...", attempt + 1,
                        max_retries, error_text(error), whole_seconds(wait));
  // Reset before the pause, so that the next _get_client builds anew even if the wait is
  // cancelled.
  reset_client();
  co_await platform::sleep_seconds(wait);
}

}  // namespace quillmoor::app
