// RazezozideExecutor: redemption, and the relayer submission and attempt loop
// that merging shares.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "app/executor.hpp"
#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/razezozide/relay_internal.hpp"
#include "builder_signing/config.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/text.hpp"
#include "relayer_client/client.hpp"
#include "relayer_client/exceptions.hpp"
#include "relayer_client/response.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace eth = platform::eth;
namespace crypto = platform::crypto;
namespace value = platform::value;
using razezozide::detail::error_text;
using razezozide::detail::gateway_log;
using razezozide::detail::is_empty;
using razezozide::detail::settle;
using razezozide::detail::Settled;
using relayer_client::ClientRelayerTransactionResponse;
using relayer_client::WaitOutcome;
using relayer_client::WaitResult;

namespace {

constexpr std::int64_t RELAYER_CHAIN_ID = 137;
constexpr double SUBMISSION_BOUND_SECONDS = 30.0;
constexpr int ATTEMPTS = 3;
constexpr const char* REDEEM_SELECTOR = "0x01b7037c";

constexpr relay_internal::Words REDEEM_WORDS{"Redemption", "Redeem ", "redemption"};

// What one submission needs, copied from the settings on the loop: the job
// on the pool never reads the settings.
struct SubmitInput {
  std::string relayer_url;
  std::optional<std::string> private_key;
  std::optional<std::string> api_key;
  std::optional<std::string> api_secret;
  std::optional<std::string> api_passphrase;
  std::string data;
  std::string description;
};

// Blocking, on a worker thread: builder configuration (absent without key
// and secret, or when the credentials are refused), client, one transaction,
// submitted up to the relayer's answer.
ClientRelayerTransactionResponse submit(const SubmitInput& in) {
  std::shared_ptr<const builder_signing::BuilderConfig> builder;
  if (!is_empty(in.api_key) && !is_empty(in.api_secret)) {
    try {
      builder = std::make_shared<const builder_signing::BuilderConfig>(
          std::nullopt,
          builder_signing::BuilderApiKeyCreds{*in.api_key, *in.api_secret, in.api_passphrase.value_or("")});
    } catch (const std::exception&) {
      // Refused credentials leave the configuration absent; execute then
      // says that builder credentials are required.
    }
  }
  const relayer_client::RelayClient client(in.relayer_url, RELAYER_CHAIN_ID, in.private_key, std::move(builder));
  const relayer_client::SafeTransaction call{CTF_ADDRESS, relayer_client::OperationType::Call, in.data, "0"};
  return client.execute({call}, in.description);
}

// Runs the submission on the worker pool and answers the relayer's answer or
// the error. The job owns its input; when the awaiting task is cancelled (the
// bound passed first), the job runs on to its own end and its outcome is
// dropped.
Task<Settled<ClientRelayerTransactionResponse>> submit_on_pool(SubmitInput input) {
  std::function<ClientRelayerTransactionResponse()> job = [input = std::move(input)] { return submit(input); };
  return settle(app::run_blocking(std::move(job)));
}

// False only when the relayer certainly received no submission: a failure
// before the post (its reads, the signing, a missing configuration) or a post
// that no connection carried. The 30 s bound may have cut off a post.
bool may_have_reached_relayer(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const relayer_client::RelayerClientException& e) {
    return e.may_have_reached_server();
  } catch (const RelayerSubmissionTimeout&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Follows a submitted transaction on the worker pool (30 polls 2 s apart,
// outside the submission's bound) and answers its record once mined or
// confirmed; every other end is logged and raised, and nothing is submitted
// again.
Task<Json> confirm(relay_internal::Words words, const std::string& condition_id,
                   ClientRelayerTransactionResponse response) {
  auto& log = gateway_log();
  const std::string id = response.transaction_id.value_or("");
  std::function<WaitResult()> job = [response] { return response.wait(); };
  auto waiting = settle(app::run_blocking(std::move(job)));
  Settled<WaitResult> waited = co_await std::move(waiting);
  if (waited.error) {
    log.error("{} failed for {}: submission outcome unknown: {}", words.noun, condition_id, error_text(waited.error));
    std::rethrow_exception(waited.error);
  }
  WaitResult& result = *waited.value;

  std::string failure;
  switch (result.outcome) {
    case WaitOutcome::reached:
      log.info("{} successful for {}: {}", words.noun, condition_id, value::literal(*result.transaction));
      co_return std::move(*result.transaction);
    case WaitOutcome::failed:
      failure = "transaction " + id + " failed on chain";
      break;
    case WaitOutcome::timed_out:
      failure = "transaction " + id + " still pending";
      break;
    case WaitOutcome::no_transaction_id:
      failure = "submission outcome unknown: no transaction id";
      break;
  }
  log.error("{} failed for {}: {}", words.noun, condition_id, failure);
  throw std::runtime_error(failure);
}

}  // namespace

namespace relay_internal {

void check_live_call(const Settings& settings, const Words& words, const std::string& condition_id) {
  if (is_empty(settings.ziva_private_key))
    throw platform::ValueError(std::string("Private key not configured for ") + words.lower + ".");
  if (condition_id.empty())
    throw platform::ValueError(std::string("condition_id is required for ") + words.lower + ".");
}

eth::Bytes condition_bytes(std::string_view condition_id) {
  const std::string_view digits = crypto::strip_hex_prefix(condition_id);
  bool ok = digits.size() == 64;
  for (char c : digits) ok = ok && crypto::hex_digit_value(c) >= 0;
  if (!ok)
    throw platform::ValueError("condition_id must be 64 hexadecimal digits after 0x: " + std::string(condition_id));
  return crypto::hex_decode(digits);
}

std::string call_data(std::string_view selector, const std::vector<std::string_view>& types,
                      std::string_view condition_id, std::vector<eth::AbiValue> extra) {
  std::vector<eth::AbiValue> values{eth::AbiValue(PUSD_ADDRESS), eth::AbiValue(eth::Bytes(32, 0)),
                                    eth::AbiValue(condition_bytes(condition_id)), eth::AbiValue(eth::AbiList{1, 2})};
  for (auto& v : extra) values.push_back(std::move(v));
  return std::string(selector) + crypto::hex_encode(eth::abi_encode(types, values));
}

Task<Json> submit_and_confirm(RazezozideExecutor& gateway, Words words, std::string condition_id, std::string data) {
  auto& log = gateway_log();
  const std::string description = words.description + condition_id;
  std::exception_ptr last_error;
  for (int n = 1; n <= ATTEMPTS; ++n) {
    auto submitting = settle(gateway._call_relayer_with_retry(data, description));
    Settled<ClientRelayerTransactionResponse> submitted = co_await std::move(submitting);
    if (submitted.value) {
      auto confirming = confirm(words, condition_id, std::move(*submitted.value));
      co_return co_await std::move(confirming);
    }
    const std::exception_ptr error = submitted.error;
    if (may_have_reached_relayer(error)) {
      // Submitting again could put a second transaction on chain.
      log.error("{} failed for {}: submission outcome unknown: {}", words.noun, condition_id, error_text(error));
      std::rethrow_exception(error);
    }
    last_error = error;
    if (n < ATTEMPTS) {
      const int wait = 1 << (n - 1);
      log.warning("{} attempt {}/{} failed for {}: {}. Retrying in {}s...", words.noun, n, ATTEMPTS, condition_id,
                  error_text(error), wait);
      auto pausing = platform::sleep_seconds(wait);
      co_await std::move(pausing);
    }
  }
  log.error("{} failed for {} after {} attempts: {}", words.noun, condition_id, ATTEMPTS, error_text(last_error));
  std::rethrow_exception(last_error);
}

}  // namespace relay_internal

Task<ClientRelayerTransactionResponse> RazezozideExecutor::_call_relayer_with_retry(std::string data,
                                                                                    std::string description) {
  using namespace boost::asio::experimental::awaitable_operators;
  SubmitInput input{settings.ziva_relayer_host, settings.ziva_private_key,    settings.ziva_api_key,
                    settings.ziva_api_secret,   settings.ziva_api_passphrase, std::move(data),
                    std::move(description)};
  // The race ends at the first of the two to complete: the submission's
  // failure comes back as a value, so that it is not held until the bound.
  auto submitting = submit_on_pool(std::move(input));
  auto bound = platform::sleep_seconds(SUBMISSION_BOUND_SECONDS);
  auto racing = std::move(submitting) || std::move(bound);
  auto outcome = co_await std::move(racing);
  if (outcome.index() != 0) throw RelayerSubmissionTimeout();
  auto& submitted = std::get<0>(outcome);
  if (submitted.error) std::rethrow_exception(submitted.error);
  co_return std::move(*submitted.value);
}

Task<Json> RazezozideExecutor::redeem(std::string condition_id) {
  if (settings.dry_run) {
    gateway_log().info("[DRY RUN] Would redeem resolved position for market {}", condition_id);
    Json answer = {{"status", "dry_run"}, {"condition_id", condition_id}};
    co_return answer;
  }
  relay_internal::check_live_call(settings, REDEEM_WORDS, condition_id);
  gateway_log().info("Attempting gasless redemption for market {}", condition_id);
  std::string data =
      relay_internal::call_data(REDEEM_SELECTOR, {"address", "bytes32", "bytes32", "uint256[]"}, condition_id);
  auto relaying = relay_internal::submit_and_confirm(*this, REDEEM_WORDS, std::move(condition_id), std::move(data));
  co_return co_await std::move(relaying);
}

}  // namespace quillmoor::app
