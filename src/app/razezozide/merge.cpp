// RazezozideExecutor: merging complete sets back into collateral.
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/razezozide/relay_internal.hpp"
#include "platform/log/log.hpp"
#include "platform/value/number.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace eth = platform::eth;
namespace value = platform::value;
using razezozide::detail::gateway_log;

namespace {

constexpr const char* MERGE_SELECTOR = "0x9e7212ad";
constexpr relay_internal::Words MERGE_WORDS{"Merge", "Merge ", "merge"};

// Shares in base units: the double product with 1,000,000, truncated toward
// zero. A product that is not finite, or whose base units fall below zero,
// cannot be sent; zero is sent as zero.
eth::AbiValue base_units(double amount) {
  const double product = amount * 1000000.0;
  if (!std::isfinite(product))
    throw platform::ValueError("amount must be a finite number: " + value::format_number(amount));
  const double units = std::trunc(product);
  if (units < 0) throw platform::ValueError("amount must not be negative: " + value::format_number(amount));
  return eth::AbiValue(eth::AbiValue::Integer(units));
}

}  // namespace

Task<Json> RazezozideExecutor::merge(std::string condition_id, double amount) {
  const std::string amount_text = value::format_number(amount);
  if (settings.dry_run) {
    gateway_log().info("[DRY RUN] Would merge pairs for market {}, amount: {}", condition_id, amount_text);
    Json answer = {{"status", "dry_run"}, {"condition_id", condition_id}, {"amount", amount}};
    co_return answer;
  }
  relay_internal::check_live_call(settings, MERGE_WORDS, condition_id);
  gateway_log().info("Attempting gasless merge for market {}, amount: {}", condition_id, amount_text);
  std::string data = relay_internal::call_data(
      MERGE_SELECTOR, {"address", "bytes32", "bytes32", "uint256[]", "uint256"}, condition_id, {base_units(amount)});
  auto relaying = relay_internal::submit_and_confirm(*this, MERGE_WORDS, std::move(condition_id), std::move(data));
  co_return co_await std::move(relaying);
}

}  // namespace quillmoor::app
