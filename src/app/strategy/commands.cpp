// StrategyRunner: the wallet and whale-monitor commands.
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/config.hpp"
#include "app/state/state.hpp"
#include "app/strategy/internal.hpp"
#include "app/strategy/strategy.hpp"
#include "app/utils/utils.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = strategy_internal;
namespace value = platform::value;
using strategies::StrategyOperation;

namespace {

// The answer of a scan the copy strategy cannot run: a new object each time.
Json not_implemented() {
  // Built afresh on each call, so a caller may change its answer without affecting a later one.
  Json out = Json::object();
  out["ok"] = false;
  // The command tests compare this text exactly. It is also the answer when the runner holds no
  // copy strategy at all.
  out["reason"] = "Not implemented in CopyTradingStrategy";
  return out;
}

}  // namespace

// Null means either no copy strategy or one that does not offer the operation, so callers need one
// check for both. The pointer is borrowed: _copy keeps the ownership.
strategies::CopyTradingStrategyInterface* StrategyRunner::_copy_offering(StrategyOperation operation) const {
  return _copy && _copy->offers(operation) ? _copy.get() : nullptr;
}

platform::Task<Json> StrategyRunner::trigger_wallet_discovery_scan() {
  auto* copy = _copy_offering(StrategyOperation::trigger_wallet_discovery_scan);
  if (!copy) co_return not_implemented();
  auto scanning = copy->trigger_wallet_discovery_scan();
  co_return co_await std::move(scanning);
}

// Works on the store alone, so it needs no copy strategy. The manual list stays, and no scan is
// started here; a caller that wants fresh lists triggers one afterwards.
void StrategyRunner::clear_tracked_wallets() {
  StateStore& store = _copy_state();
  store.set_meta("tracked_wallets_auto", Json::array());
  store.set_meta("tracked_wallets_whale_monitor", Json::array());
  // The statistics are a mapping keyed by wallet, unlike the two lists above, so their empty value
  // is an object.
  store.set_meta("tracked_wallets_manual_stats", Json::object());
  si::log().info("Auto-tracked wallets cleared.");
}

// Completes without doing anything when the operation is not offered, so it can be awaited after
// every add_manual_wallet.
platform::Task<void> StrategyRunner::refresh_manual_wallet_stats() {
  if (auto* copy = _copy_offering(StrategyOperation::refresh_manual_wallet_stats)) {
    auto refreshing = copy->refresh_manual_wallet_stats();
    co_await std::move(refreshing);
  }
}

void StrategyRunner::add_manual_wallet(const std::string& wallet) {
  // Each entry counts as the wallet it names (trimmed, lower-cased, a mapping
  // by its proxy_wallet), as the configuration and a change's list count them.
  const std::optional<std::string> normalized = _manual_wallet(Json(wallet));
  // The message carries the text as it was passed in, blanks and case included, not the normalized
  // form.
  if (!normalized) throw platform::ValueError("Invalid wallet address: " + wallet);
  StateStore& store = _copy_state();
  Json manual = store.get_meta("tracked_wallets_manual");
  // A falsy value starts a new list, while any other value that is not an array is refused before
  // something is overwritten.
  if (!value::truthy(manual)) manual = Json::array();
  if (!manual.is_array()) throw std::runtime_error("tracked_wallets_manual is not a list");
  // Normalized names only: two spellings of a wallet collapse into one, and entries that name no
  // wallet are left out. The set can therefore be smaller than the stored list.
  std::set<std::string> wallets;
  for (const auto& entry : manual)
    if (std::optional<std::string> known = _manual_wallet(entry)) wallets.insert(std::move(*known));
  // Checked before the bound, so a known wallet is accepted quietly even when the list is full.
  if (!wallets.count(*normalized)) {
    if (wallets.size() >= MAX_MANUAL_WALLETS)
      throw platform::ValueError("The manual wallet list is full: it holds at most " +
                                  std::to_string(MAX_MANUAL_WALLETS) + " wallets.");
    // Appended to the list as it was read: older entries keep their order, spelling and mapping
    // form.
    manual.push_back(*normalized);
    store.set_meta("tracked_wallets_manual", std::move(manual));
    si::log().info("Added wallet {} to tracked_wallets_manual", safe_log_message(wallet));
  }
}

// The wallet is taken by value because a coroutine keeps its parameters in its frame, where they
// outlive the caller's argument across a suspension.
platform::Task<Json> StrategyRunner::trigger_whale_monitor_scan(std::optional<std::string> wallet) {
  auto* copy = _copy_offering(StrategyOperation::trigger_whale_monitor_scan);
  if (!copy) co_return not_implemented();
  auto scanning = copy->trigger_whale_monitor_scan(std::move(wallet));
  co_return co_await std::move(scanning);
}

// The fallback here is the runner's status, not the refusal object that the scans give.
platform::Task<Json> StrategyRunner::clear_whale_monitor() {
  auto* copy = _copy_offering(StrategyOperation::clear_whale_monitor);
  if (!copy) co_return status();
  auto clearing = copy->clear_whale_monitor();
  co_return co_await std::move(clearing);
}

// The wallet goes to the strategy unchanged: " 0xABC " arrives with its blanks.
platform::Task<Json> StrategyRunner::delete_whale_monitor_wallet(std::string wallet) {
  auto* copy = _copy_offering(StrategyOperation::delete_whale_monitor_record);
  if (!copy) co_return status();
  auto deleting = copy->delete_whale_monitor_record(std::move(wallet));
  co_return co_await std::move(deleting);
}

}  // namespace quillmoor::app
