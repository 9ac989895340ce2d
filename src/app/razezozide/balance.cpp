// The market gateway: the collateral balance, from the order book and on
// chain (the pUSD token's balance through JSON-RPC).
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/credentials/credentials.hpp"
#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "clob_client/client.hpp"
#include "platform/eth/uint256.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
namespace net = platform::net;
using clob_client::AssetType;
using clob_client::BalanceAllowanceParams;
using clob_client::ClobClient;
using razezozide::detail::contains;
using razezozide::detail::creds_from_settings;
using razezozide::detail::error_text;
using razezozide::detail::gateway_log;
using razezozide::detail::is_empty;
using razezozide::detail::open_http;
using razezozide::detail::settle;
using razezozide::detail::timed_request;
using razezozide::detail::to_number;

namespace {

constexpr double RPC_REQUEST_TIMEOUT = 15.0;
// The first four bytes of the Keccak-256 hash of `balanceOf(address)`, by which a token contract
// picks the function to run.
constexpr const char* BALANCE_OF_SELECTOR = "0x70a08231";

// A plain, case-sensitive search of the error text, since the status is not available here as a
// number. It decides whether credentials are derived again.
bool names_rejected_key(const std::string& text) { return contains(text, "401") || contains(text, "Unauthorized"); }

// A client of its own for one balance read, with the API credentials when
// the settings hold all three. Sends nothing.
std::shared_ptr<ClobClient> balance_client(const Settings& s) {
  return std::make_shared<ClobClient>(s.ziva_host, s.ziva_chain_id, s.ziva_private_key, creds_from_settings(s),
                                      static_cast<int>(s.ziva_signature_type), s.ziva_funder);
}

BalanceAllowanceParams collateral(std::optional<int> signature_type) {
  BalanceAllowanceParams p;
  p.asset_type = AssetType::COLLATERAL;
  // Without a signature type the field keeps the default of `BalanceAllowanceParams`.
  if (signature_type) p.signature_type = *signature_type;
  return p;
}

// The order book's figure: the answer's "balance" (a number or a decimal
// text) in whole units.
double clob_figure(const Json& answer) {
  const Json* balance = nullptr;
  // A null balance is treated like a missing one and raises the error below, so it is never read
  // as zero.
  if (answer.is_object())
    if (auto it = answer.find("balance"); it != answer.end() && !it->is_null()) balance = &*it;
  if (!balance)
    throw platform::ValueError("Razezozide balance response did not include 'balance': " + value::to_text(answer));
  // The constant is divided by directly, so it must hold the smallest units per whole token, not a
  // count of digits.
  return to_number(*balance) / static_cast<double>(USDC_DECIMALS);
}

// The call data of the token's balance query for a wallet: the selector and
// the address as one 32-byte word. The address must be 40 hexadecimal
// digits, with or without "0x"; anything else would query another wallet.
std::string balance_of_call(const std::string& wallet) {
  std::string_view digits = wallet;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  // The length is tested after the prefix is removed: "0x" and 40 digits pass, as do 40 digits
  // alone, while a shorter address fails here and is not padded.
  bool hex = digits.size() == 40;
  for (char c : digits) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) throw std::invalid_argument("Wallet address must be 40 hexadecimal digits after \"0x\".");
  // 24 zeros and 40 digits make the 64 digits of one 32-byte word. With the ten characters of the
  // selector, the call data is 74 characters long.
  return std::string(BALANCE_OF_SELECTOR) + std::string(24, '0') + value::to_lower(digits);
}

// A JSON-RPC quantity ("0x" and hexadecimal digits, or the digits alone) as
// a whole number below 2^256.
platform::eth::Uint256 rpc_quantity(const Json& result) {
  if (!result.is_string()) throw platform::ValueError("JSON-RPC result is no hexadecimal text: " + value::literal(result));
  const std::string& text = result.get_ref<const std::string&>();
  const bool prefixed = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // The prefix is added when missing, so "ff" and "0xff" both reach the parser as "0xff", which is
  // 255.
  return platform::eth::parse_uint256(prefixed ? text : "0x" + text);
}

net::HttpRequest rpc_request(const std::string& endpoint, const std::string& method, const Json& params) {
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  // A constant id is enough because each HTTP request carries a single call, so there are no
  // replies to tell apart.
  body["id"] = 1;
  body["method"] = method;
  body["params"] = params;
  net::HttpRequest r = timed_request("POST", endpoint, RPC_REQUEST_TIMEOUT);
  r.headers.set("Content-Type", "application/json");
  r.body = value::dump_json(body);
  r.fresh_connection = true;
  return r;
}

}  // namespace

// Asks the endpoints in their configured order and returns the first usable reply. A transport
// failure, an HTTP error status, a reply that is no object or a reported RPC error moves on to the
// next endpoint.
Task<std::optional<Json>> RazezozideExecutor::_rpc_call(std::string method, Json params) {
  // A copy, so the loop's references stay valid if the settings change while the coroutine is
  // suspended.
  const std::vector<std::string> endpoints = settings.pusd_rpc_endpoints;
  std::exception_ptr last_error;
  for (const auto& endpoint : endpoints) {
    try {
      auto posting = open_http(_http).request(rpc_request(endpoint, method, params));
      net::HttpResponse resp = co_await std::move(posting);
      resp.raise_for_status();
      Json reply = resp.json();
      if (!reply.is_object()) throw std::runtime_error("JSON-RPC reply is not an object");
      // The member counts only when it is truthy; its mere presence does not discard a result.
      if (auto it = reply.find("error"); it != reply.end() && value::truthy(*it))
        throw std::runtime_error(value::to_text(*it));
      auto it = reply.find("result");
      // A reply with neither error nor result ends the search without trying the remaining
      // endpoints. The balance lookup reads the empty answer as zero.
      if (it == reply.end()) co_return std::nullopt;
      co_return *it;
    } catch (...) {
      last_error = std::current_exception();
      // Cancellation has to leave at once; treated as an endpoint failure, it would start the next
      // request.
      if (platform::is_cancellation(last_error)) throw;
    }
  }
  // Earlier errors have been overwritten, so the caller sees the last endpoint's. The throw after
  // this is reached only when the endpoint list is empty.
  if (last_error) std::rethrow_exception(last_error);
  throw std::runtime_error("RPC call failed for " + method);
}

Task<double> RazezozideExecutor::_get_onchain_pusd_balance(std::string wallet) {
  if (wallet.empty()) co_return 0.0;
  Json call = Json::object();
  call["to"] = PUSD_ADDRESS;
  // A malformed address throws here, before any request is sent.
  call["data"] = balance_of_call(wallet);
  // "latest" asks for the state at the newest block.
  Json params = Json::array({std::move(call), "latest"});
  auto calling = _rpc_call("eth_call", std::move(params));
  std::optional<Json> result = co_await std::move(calling);
  if (!result || !value::truthy(*result)) co_return 0.0;
  // Converted before dividing, because whole-number division would drop the fraction. Raw amounts
  // above 2^53 are rounded to the nearest double.
  co_return rpc_quantity(*result).convert_to<double>() / static_cast<double>(PUSD_DECIMALS);
}

Task<Json> RazezozideExecutor::_fetch_balance(std::shared_ptr<clob_client::ClobClient> client, bool refresh_creds) {
  if (refresh_creds) {
    // The order matters: a client receives its credentials when it is built, so the derivation
    // must finish first and the client passed in is then replaced.
    auto deriving = ensure_clob_api_credentials(settings, true);
    co_await std::move(deriving);
    client = balance_client(settings);
  }
  const int signature_type = static_cast<int>(settings.ziva_signature_type);

  try {
    // The order book is asked to refresh its own figure before it is read. The lambda owns the
    // client and the parameters, so they outlive the suspension and any retry.
    auto syncing = _call_client_with_retry(
        [client, params = collateral(signature_type)] { return client->update_balance_allowance(params); });
    co_await std::move(syncing);
  } catch (const std::exception& e) {
    // Other failures of the refresh are only logged, and the read below still runs. A failure of
    // that read goes to the caller.
    if (platform::is_cancellation(e)) throw;
    gateway_log().warning("Collateral balance sync (update_balance_allowance) failed: {}", platform::error_text(e));
  }
  auto reading = _call_client_with_retry(
      [client, params = collateral(signature_type)] { return client->get_balance_allowance(params); });
  co_return co_await std::move(reading);
}

// Prefers the order book and the chain together, returning the larger figure. If the order book
// fails, the chain's figure alone is enough; failing that, it makes one more order book attempt,
// chosen by the kind of error.
Task<double> RazezozideExecutor::get_available_balance_usdc() {
  // Built before the first fetch so that a client that cannot be built (a
  // malformed key) fails the call at once.
  auto client = balance_client(settings);

  // `settle` hands the failure back as a value, since co_await is not allowed inside a catch
  // handler and the fallbacks below must wait on further requests.
  auto fetching = settle(_fetch_balance(client, false));
  auto fetched = co_await std::move(fetching);
  std::optional<Json> answer = std::move(fetched.value);

  if (!answer) {
    if (!is_empty(settings.ziva_funder)) {
      auto reading = settle(_get_onchain_pusd_balance(*settings.ziva_funder));
      auto onchain = co_await std::move(reading);
      if (onchain.value) {
        gateway_log().debug("On-chain pUSD balance fallback: {}", value::format_fixed(*onchain.value, 6));
        // Returning here also skips the credential renewal, so rejected credentials are derived
        // again only when no funder is set or the chain lookup failed.
        co_return *onchain.value;
      }
      gateway_log().debug("On-chain pUSD balance lookup failed after CLOB balance error: {}",
                          error_text(onchain.error));
    }

    if (names_rejected_key(error_text(fetched.error))) {
      gateway_log().warning("Razezozide API credentials are invalid or expired. Re-deriving and retrying once.");
      // Not settled, so a second failure goes straight to the caller and the renewal happens at
      // most once per call.
      auto refetching = _fetch_balance(client, true);
      answer = co_await std::move(refetching);
    } else {
      // For other errors the read is tried without a signature type and without the refresh step
      // that `_fetch_balance` makes first.
      auto reading = settle(_call_client_with_retry(
          [client, params = collateral(std::nullopt)] { return client->get_balance_allowance(params); }));
      auto read = co_await std::move(reading);
      if (read.error) {
        // Unrelated errors pass through unchanged; a rejected key becomes an
        // `InvalidArgumentError` that carries the original as its cause.
        if (!names_rejected_key(error_text(read.error))) std::rethrow_exception(read.error);
        gateway_log().warning("Razezozide API credentials are invalid or expired. Unable to check balance.");
        throw InvalidArgumentError("Invalid Razezozide API credentials", read.error);
      }
      answer = std::move(read.value);
    }
  }

  // `answer` is filled on every path that gets here: the branches above either set it, returned or
  // threw.
  const double clob = clob_figure(*answer);
  if (is_empty(settings.ziva_funder)) {
    gateway_log().debug("CLOB balance: {} USDC", value::format_fixed(clob, 6));
    co_return clob;
  }
  auto reading = settle(_get_onchain_pusd_balance(*settings.ziva_funder));
  auto onchain = co_await std::move(reading);
  if (!onchain.value) {
    gateway_log().debug("On-chain pUSD balance lookup failed after CLOB balance: {}", error_text(onchain.error));
    co_return clob;
  }
  // Both are readings of the same collateral, so they are compared and not added: 12.5 from the
  // order book and 40 on chain give 40.
  const double result = std::max(clob, *onchain.value);
  gateway_log().debug("Live collateral balance: {} USDC (clob={}, onchain={})", value::format_fixed(result, 6),
                      value::format_fixed(clob, 6), value::format_fixed(*onchain.value, 6));
  co_return result;
}

}  // namespace quillmoor::app
