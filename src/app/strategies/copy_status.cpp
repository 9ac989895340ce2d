// CopyTradingStrategy: the merged list of followed wallets, the manual list's
// addresses and the dashboard's status.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/utils/utils.hpp"
#include "platform/value/keyed_object.hpp"

namespace quillmoor::app::strategies {

using copy_internal::member;

namespace {

// A stored discovery or whale-monitor item as a followed entry: a text item
// its address, a map with proxy_wallet a copy; none for anything else.
std::optional<Json> status_list_entry(const Json& item, const char* source) {
  Json entry;
  if (item.is_string()) {
    entry = Json::object();
    // A text item is normalised here, while a map keeps its address exactly as stored; in both
    // cases the merge normalises the key it files the entry under.
    entry["proxy_wallet"] = _wallet_norm(item);
  } else if (item.is_object() && item.contains("proxy_wallet")) {
    entry = item;
  } else {
    // An object without proxy_wallet ends up here too, since nothing in it could serve as the key.
    return std::nullopt;
  }
  // Written after the copy, so a tracking_source stored in the item gives way to the list the item
  // was read from.
  entry["tracking_source"] = source;
  return entry;
}

}  // namespace

// Addresses collect in a std::set, which gives both the ascending order and the single mention: an
// address in upper case and the same in lower case come out once. The strict flag changes only
// what happens to wrong types; an item of the right type that names no wallet is skipped either
// way.
std::vector<std::string> CopyTradingStrategy::_manual_wallets(const Json& config, bool strict) {
  const Json* manual = member(config, "tracked_wallets_manual");
  std::set<std::string> wallets;
  if (manual && manual->is_array()) {
    for (const auto& item : *manual) {
      if (!item.is_string() && !item.is_object()) {
        if (strict)
          throw ai_confluence::WrongShapeError(std::string("Expected a manual wallet text or object, got ") +
                                               item.type_name());
        continue;
      }
      // The wallet an item names, as the configuration counts it; an item
      // that names none is passed over.
      if (std::optional<std::string> wallet = _manual_wallet(item)) wallets.insert(std::move(*wallet));
    }
  } else if (manual && strict && !manual->is_null()) {
    // A missing or null list means no manual wallets even when strict; only a value of another
    // type raises.
    throw ai_confluence::WrongShapeError(std::string("Expected a list of manual wallets, got ") + manual->type_name());
  }
  return std::vector<std::string>(wallets.begin(), wallets.end());
}

// The order of the puts is the precedence: discovery first, whale monitor second, manual last.
// KeyedObject keeps a key at its first place when it is set again, so discovery [A, B] with manual
// [C, A] gives A (now manual), B, C.
Json CopyTradingStrategy::_merge_tracked_wallets(const Json& manual, const Json& manual_stats,
                                                 const Json& auto_wallets, const Json& whale_wallets) {
  platform::value::KeyedObject merged;
  auto put = [&merged](Json entry) {
    const Json* wallet = member(entry, "proxy_wallet");
    // The key is a string of its own, taken before the entry is moved into the map. Only the key
    // is normalised; the entry's proxy_wallet stays as it came.
    const std::string key = wallet ? _wallet_norm(*wallet) : std::string();
    if (!key.empty()) merged.set(key, std::move(entry));
  };
  for (const auto* list : {&auto_wallets, &whale_wallets}) {
    if (!list->is_array()) continue;
    // The label comes from comparing the list's address, so it follows the parameter and not the
    // order of the loop.
    const char* source = list == &auto_wallets ? "discovery" : "whale_monitor";
    for (const auto& item : *list)
      if (auto entry = status_list_entry(item, source)) put(std::move(*entry));
  }
  if (manual.is_array()) {
    const platform::value::KeyedObject stats(manual_stats);
    for (const auto& item : manual) {
      const std::optional<std::string> wallet = _manual_wallet(item);
      // Without a wallet there is no address to look up in the statistics, so the item adds no
      // entry.
      if (!wallet) continue;
      Json entry = Json::object();
      entry["proxy_wallet"] = *wallet;
      entry["tracking_source"] = "manual";
      entry["tracking_note"] = "Manually added";
      // Copied last, so a record's keys win over the three set above. That includes proxy_wallet,
      // from which put takes the key.
      if (const Json* record = stats.find(*wallet); record && record->is_object())
        for (const auto& [key, v] : record->items()) entry[key] = v;
      put(std::move(entry));
    }
  }
  // The keys have done their work once the merge is over; only the entries go out, in the map's
  // order.
  Json object = std::move(merged).take();
  Json out = Json::array();
  for (auto& [key, entry] : object.items()) out.push_back(std::move(entry));
  return out;
}

Json CopyTradingStrategy::_get_tracked_wallets(const Json& config) const {
  const Json* manual = member(config, "tracked_wallets_manual");
  // A manual value that is no list passes through here and is ignored by the merge, so a wrong
  // configuration value shows no manual wallets instead of failing the status.
  return _merge_tracked_wallets(manual ? *manual : Json::array(), _meta_map(*_state, "tracked_wallets_manual_stats"),
                                _meta_list(*_state, "tracked_wallets_auto"),
                                _meta_list(*_state, "tracked_wallets_whale_monitor"));
}

// The configuration and the whale-monitor records are each read once, so the interval and the
// wallet list come from the same configuration, and the counts from the same records that are
// shown. It only reads: no scan is started and no field changes.
Json CopyTradingStrategy::get_status() {
  const Json config = service.get_runtime_config();
  const double interval = _effective_discovery_interval_hours(config);
  Json tracked_combined = _get_tracked_wallets(config);
  const Json records = _get_whale_monitor_records();
  // Shown as stored, without the merge's filter: an item such as 7 stays here but is absent from
  // the combined list.
  Json whale_monitor_wallets = _meta_list(*_state, "tracked_wallets_whale_monitor");
  const Json counts = _summarize_whale_monitor_records(records);

  using copy_internal::time_json;
  Json whale_monitor = Json::object();
  whale_monitor["last_scan_at"] = time_json(_last_whale_monitor_scan_at);
  Json record_list = Json::array();
  // The wallet keys are dropped, so a record shows its address only if it holds one itself.
  for (const auto& [wallet, record] : records.items()) record_list.push_back(record);
  whale_monitor["records"] = std::move(record_list);
  // The counts become members beside records, not an object of their own.
  for (const auto& [key, count] : counts.items()) whale_monitor[key] = count;

  Json status = Json::object();
  // The tracked-wallet scan time goes out under two keys; both must keep the same value.
  status["last_scan_at"] = time_json(_last_wallet_scan_at);
  status["last_wallet_scan_at"] = time_json(_last_wallet_scan_at);
  status["last_copy_signal"] = _last_copy_signal;
  status["last_close_signal"] = _last_close_signal;
  status["last_copy_scan_result"] = _last_scan_result;
  status["open_copy_positions"] = _last_open_copy_positions;
  status["tracked_wallets_combined"] = std::move(tracked_combined);
  status["tracked_wallets_whale_monitor"] = std::move(whale_monitor_wallets);
  status["last_discovery_wallet_scan_at"] = time_json(_last_discovery_wallet_scan_at);
  status["effective_discovery_wallet_interval_hours"] = interval;
  status["discovery_idle_scan_count"] = _discovery_idle_scan_count;
  status["whale_monitor"] = std::move(whale_monitor);
  return status;
}

}  // namespace quillmoor::app::strategies
