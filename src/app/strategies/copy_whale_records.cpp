// CopyTradingStrategy: the whale monitor's records: reading and writing the
// map, admission of a large trade's wallet with the cap, the status counts,
// clearing the monitor and deleting one wallet.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/state/state.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/utils/utils.hpp"
#include "platform/value/keyed_object.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
using copy_internal::member;
using copy_internal::now_seconds;

// A status that is missing or falsy counts as "monitoring", so older or partial records are
// treated like newly admitted ones by both the counts and the cap.
std::string copy_internal::record_status(const Json& record) {
  const Json* v = member(record, "status");
  return v && value::truthy(*v) ? value::to_text(*v) : std::string("monitoring");
}

namespace {

// A trade's text member: its text form when truthy, else "".
std::string records_trade_text(const Json& trade, const char* key) {
  const Json* v = member(trade, key);
  return v && value::truthy(*v) ? value::to_text(*v) : std::string();
}

// A trade's notional, size times price: a size or price that does not
// convert, or a product past the range of a number, raises
// std::invalid_argument.
double records_trade_notional(const Json& trade) {
  const double notional =
      CopyTradingStrategy::_member_number(trade, "size") * CopyTradingStrategy::_member_number(trade, "price");
  // Two finite factors can still overflow, as 1e200 times 1e200 does. A NaN must be stopped here
  // too: it compares false with the minimum and would pass the admission check.
  if (!std::isfinite(notional)) throw std::invalid_argument("notional is not a finite number");
  return notional;
}

// A record's last_seen_at as whole seconds; missing, zero or unreadable: 0.
double records_last_seen(const Json& record) {
  const Json* v = member(record, "last_seen_at");
  if (!v) return 0.0;
  const std::optional<double> d = copy_internal::number_from(*v);
  return d ? std::trunc(*d) : 0.0;
}

}  // namespace

// Starts from a copy of the existing record, so members not named here survive. With a null trade
// only the wallet, the defaults and the last-seen time are touched.
Json CopyTradingStrategy::_build_whale_monitor_record(const std::string& wallet, const Json& trade,
                                                      const Json& existing) {
  const std::int64_t now = now_seconds();
  Json record = existing.is_object() && !existing.empty() ? existing : Json::object();
  record["proxy_wallet"] = wallet;
  if (!record.contains("tracking_source")) record["tracking_source"] = "whale_monitor";
  // Set only when missing, so a graduated record stays graduated when its wallet trades again.
  if (!record.contains("status")) record["status"] = "monitoring";
  if (!record.contains("first_seen_at")) record["first_seen_at"] = now;
  record["last_seen_at"] = now;
  if (!trade.is_null()) {
    const double notional = records_trade_notional(trade);
    const double price = _member_number(trade, "price");
    const double stamp = std::trunc(_member_number(trade, "timestamp"));
    // The fraction is already cut, so 1700000000.9 arrives as 1700000000. A value that doesn't fit
    // an integer raises, and since only the local copy has been changed, nothing is lost.
    const std::optional<std::int64_t> whole = copy_internal::whole_from(Json(stamp));
    if (!whole) throw std::invalid_argument("could not convert timestamp to an integer");
    Json summary = Json::object();
    summary["market_slug"] = records_trade_text(trade, "slug");
    summary["title"] = records_trade_text(trade, "title");
    summary["outcome"] = records_trade_text(trade, "outcome");
    summary["notional"] = notional;
    summary["price"] = price;
    // A timestamp of 0 stands for none and is replaced by the current time.
    summary["timestamp"] = *whole != 0 ? *whole : now;
    summary["transaction_hash"] = records_trade_text(trade, "transactionHash");
    const Json* first = member(record, "first_seen_trade");
    // Filled once and kept from then on. The summary is copied here because the next line moves it
    // away.
    if (!first || !value::truthy(*first)) record["first_seen_trade"] = summary;
    record["latest_trade"] = std::move(summary);
  }
  return record;
}

// Loads the whole map, changes one record, applies the cap and writes the map back. An exception
// on the way leaves the stored records untouched.
void CopyTradingStrategy::register_whale_monitor_candidate(const Json& trade, const Json& config) {
  if (!copy_internal::config_flag(config, "whale_monitor_enabled", false)) return;
  const Json* proxy = member(trade, "proxyWallet");
  const std::string wallet = proxy && value::truthy(*proxy) ? _wallet_norm(value::to_text(*proxy)) : std::string();
  // Computed before the wallet is checked, so an unreadable size or price raises even for a trade
  // without a usable wallet.
  const double notional = records_trade_notional(trade);
  if (wallet.empty() || !_is_valid_wallet(wallet)) return;
  // The minimum itself is enough: 500000 at a price of 0.5 is exactly 250000 and is admitted.
  if (notional < copy_internal::config_float(config, "whale_monitor_min_notional_usd", 250000.0)) return;

  value::KeyedObject records = _records_from_meta(_monitor_state->get_meta("records"));
  const Json* existing = records.find(wallet);
  Json record = _build_whale_monitor_record(wallet, trade, existing ? *existing : Json());
  records.set(wallet, std::move(record));
  // Runs after the insertion, so the new wallet can be the one dropped: with a cap of 100 and 100
  // graduated records, a new monitored wallet is the only removable one.
  _cap_whale_monitor_records(records, copy_internal::config_int(config, "whale_monitor_max_tracked_wallets", 100));
  _save_whale_monitor_records(std::move(records).take());
}

value::KeyedObject CopyTradingStrategy::_records_from_meta(const Json& stored) {
  value::KeyedObject records;
  if (!stored.is_object()) return records;
  // Keys are normalised on reading, so lookups must use the normalised wallet. Entries that aren't
  // objects are skipped and disappear at the next save.
  for (const auto& [key, record] : stored.items())
    if (record.is_object()) records.set(_wallet_norm(key), record);
  return records;
}

Json CopyTradingStrategy::_get_whale_monitor_records() const {
  return _records_from_meta(_monitor_state->get_meta("records")).take();
}

void CopyTradingStrategy::_save_whale_monitor_records(Json records) {
  _monitor_state->set_meta("records", std::move(records));
}

Json CopyTradingStrategy::_summarize_whale_monitor_records(const Json& records) {
  std::int64_t monitoring = 0, graduated = 0, error = 0;
  if (records.is_object()) {
    for (const auto& [wallet, record] : records.items()) {
      const std::string status = copy_internal::record_status(record);
      if (status == "graduated") {
        ++graduated;
      } else if (status == "error") {
        ++error;
      } else {
        // Unknown statuses land here too, so the three counts add up to the number of records.
        ++monitoring;
      }
    }
  }
  Json counts = Json::object();
  counts["monitoring_count"] = monitoring;
  counts["graduated_count"] = graduated;
  counts["error_count"] = error;
  return counts;
}

// Removes the records seen longest ago, but never graduated ones, so the map can stay above the
// cap: with a cap of 3, four graduated and one monitored leave four.
void CopyTradingStrategy::_cap_whale_monitor_records(value::KeyedObject& records, std::int64_t cap) {
  if (static_cast<std::int64_t>(records.size()) <= cap) return;
  // Wallets are copied out first because erasing while iterating over the map would disturb the
  // loop.
  std::vector<std::pair<double, std::string>> removable;
  for (const auto& [wallet, record] : records.json().items())
    if (copy_internal::record_status(record) != "graduated") removable.emplace_back(records_last_seen(record), wallet);
  // Records without a readable time sort as 0 and go first; equal times keep the map's order.
  std::stable_sort(removable.begin(), removable.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [last_seen, wallet] : removable) {
    if (static_cast<std::int64_t>(records.size()) <= cap) break;
    records.erase(wallet);
  }
}

platform::Task<Json> CopyTradingStrategy::clear_whale_monitor() {
  // The time of the last scan is taken again from the store if the clearing
  // is put back.
  if (StateChange* change = StateChange::recording()) change->on_put_back([this] { reload_from_stores(); });
  _monitor_state->clear_timestamps();
  _monitor_state->clear_managed_positions();
  _monitor_state->set_meta("records", Json::object());
  _monitor_state->set_meta("last_scan_at", Json());
  // The list of followed whale wallets lives in the strategy's main store, not the monitor's, and
  // has to be emptied separately.
  _state->set_meta("tracked_wallets_whale_monitor", Json::array());
  _last_whale_monitor_scan_at.reset();
  co_return get_status();
}

// The wallet is taken by value so that the coroutine owns it. It is removed from the monitor's
// records and from the followed list, whether or not both hold it.
platform::Task<Json> CopyTradingStrategy::delete_whale_monitor_record(std::string wallet) {
  const std::string target = _wallet_norm(wallet);
  value::KeyedObject records = _records_from_meta(_monitor_state->get_meta("records"));
  if (records.erase(target)) _save_whale_monitor_records(std::move(records).take());

  Json followed = _state->get_meta("tracked_wallets_whale_monitor");
  if (!value::truthy(followed)) followed = Json::array();
  // A stored value that is neither falsy nor an array is left as it is.
  if (followed.is_array()) {
    Json kept = Json::array();
    for (auto& item : followed) {
      if (item.is_object()) {
        const Json* proxy = member(item, "proxy_wallet");
        // An entry without a proxy_wallet compares as empty text, so a real target never matches
        // it.
        if ((proxy ? _wallet_norm(*proxy) : std::string()) == target) continue;
      }
      kept.push_back(std::move(item));
    }
    _state->set_meta("tracked_wallets_whale_monitor", std::move(kept));
  }
  co_return get_status();
}

}  // namespace quillmoor::app::strategies
