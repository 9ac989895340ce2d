// StrategyRunner: checking, storing and applying runtime-configuration patches.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategy/internal.hpp"
#include "app/strategy/strategy.hpp"
#include "app/utils/utils.hpp"
#include "platform/value/number.hpp"
#include "platform/value/record.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = strategy_internal;
namespace value = platform::value;

namespace {

// Wallet lists the stored configuration never holds (the copy store keeps them).
constexpr const char* WALLET_LIST_KEYS[] = {"tracked_wallets_combined", "tracked_wallets_auto",
                                            "tracked_wallets_whale_monitor"};

// The refusal of a patch: each failing key with its reason, in patch order,
// then a failing rule by its message alone.
std::string refusal_text(const Json& patch, const std::vector<SettingsError::Failure>& failures) {
  std::map<std::string, std::vector<const std::string*>> by_key;
  std::vector<const std::string*> rules;
  for (const auto& f : failures) (f.key.empty() ? rules : by_key[f.key]).push_back(&f.message);
  std::string text;
  auto add = [&text](const std::string& line) { text += (text.empty() ? "" : "; ") + line; };
  for (const auto& [key, v] : patch.items())
    if (auto it = by_key.find(key); it != by_key.end())
      for (const std::string* message : it->second) add(key + ": " + *message);
  for (const std::string* message : rules) add(*message);
  return text;
}

bool is_empty_text(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

bool is_number_setting(const std::string& key) {
  const SettingKey* setting = Settings::find_key(key);
  return setting && (setting->kind == SettingKind::decimal || setting->kind == SettingKind::whole_number ||
                     setting->kind == SettingKind::optional_decimal);
}

// hard_stop_loss_pct, checked before anything else with its own two messages.
// A flag is no number.
void check_hard_stop_loss_pct(const Json& given) {
  const std::optional<double> pct = value::read_as<double>(given);
  if (!pct || !std::isfinite(*pct)) throw std::invalid_argument("hard_stop_loss_pct must be a number.");
  if (!(*pct > 0.0 && *pct < 100.0))
    throw std::invalid_argument("hard_stop_loss_pct must be greater than 0 and less than 100.");
}

[[noreturn]] void refuse_key(const std::string& key, std::string reason) {
  throw SettingsError({{key, std::move(reason)}});
}

// The manual wallets of a patch: the flat list's items as the wallets they
// name (trimmed, lower-cased, a mapping by its proxy_wallet), each kept once
// (the first wins). An item that names no wallet is refused, and so is more
// than the list holds: the stored list never loses a wallet to a mistyped one.
Json manual_wallets(const Json& given) {
  Json wallets = Json::array();
  std::set<std::string> kept;
  std::size_t place = 0;
  for (const auto& item : convert_text_list_key("tracked_wallets_manual", given)) {
    ++place;
    std::optional<std::string> wallet = _manual_wallet(item);
    if (!wallet)
      refuse_key("tracked_wallets_manual", "item " + std::to_string(place) + " (" + _shown_wallet_entry(item) +
                                               ") is not a wallet address (\"0x\" and 40 hexadecimal digits)");
    if (kept.insert(*wallet).second) wallets.push_back(std::move(*wallet));
  }
  if (wallets.size() > StrategyRunner::MAX_MANUAL_WALLETS)
    refuse_key("tracked_wallets_manual", std::to_string(wallets.size()) + " wallets are more than the " +
                                             std::to_string(StrategyRunner::MAX_MANUAL_WALLETS) +
                                             " a manual list holds");
  return wallets;
}

// The unknown keys' names, as a set literal.
std::string key_set_text(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + value::quote_literal(name);
  return "{" + text + "}";
}

}  // namespace

std::optional<Json> StrategyRunner::_sanitize_config_value(const std::string& key, const Json& given) {
  // A number key sent as null or "" is left as it is (copy_min_percent_pnl,
  // a number setting the numeric set does not list, too).
  if ((NUMERIC_CONFIG_KEYS().count(key) || is_number_setting(key)) && (given.is_null() || is_empty_text(given)))
    return std::nullopt;
  if (key == "tracked_wallets_manual") return manual_wallets(given);
  if (!Settings::find_key(key)) {
    // whale_min_profit_pct as a decimal in its range; tracked_wallets as sent
    // once it is a flat list of texts within its size (what is stored is
    // never nested deeper than the list itself).
    if (NUMERIC_CONFIG_KEYS().count(key)) return convert_decimal_key(key, given);
    convert_text_list_key(key, given);
    return given;
  }
  // A list's numbers count as their text.
  return Settings::convert(key, LIST_CONFIG_KEYS().count(key) ? numbers_as_text(given) : given);
}

Json StrategyRunner::_sanitize_config_patch(const Json& patch, const Settings& settings) {
  if (!patch.is_object()) throw std::runtime_error("A runtime-configuration patch must be a JSON object.");
  const auto& valid = VALID_CONFIG_KEYS();

  std::vector<std::string> unknown;
  for (const auto& [key, v] : patch.items())
    if (!valid.count(key)) unknown.push_back(key);
  if (!unknown.empty()) si::log().warning("Ignoring unknown config keys: {}", safe_log_message(key_set_text(unknown)));

  if (auto it = patch.find("hard_stop_loss_pct"); it != patch.end() && !it->is_null() && !is_empty_text(*it))
    check_hard_stop_loss_pct(*it);

  // Each key converted and held to its own limits, then the settings keys
  // held to the rules between keys together, on a copy merged with them.
  Json sanitized = Json::object();
  Json settings_patch = Json::object();
  std::vector<SettingsError::Failure> failures;
  bool setting_refused = false;
  for (const auto& [key, given] : patch.items()) {
    if (!valid.count(key)) continue;
    try {
      std::optional<Json> taken = _sanitize_config_value(key, given);
      if (!taken) continue;
      if (Settings::find_key(key)) settings_patch[key] = *taken;
      sanitized[key] = std::move(*taken);
    } catch (const SettingsError& e) {
      setting_refused = setting_refused || Settings::find_key(key);
      failures.insert(failures.end(), e.failures().begin(), e.failures().end());
    }
  }
  if (!setting_refused) {
    Settings merged = settings;
    try {
      merged.apply_patch(settings_patch);
    } catch (const SettingsError& e) {
      failures.insert(failures.end(), e.failures().begin(), e.failures().end());
    }
  }
  if (!failures.empty()) throw platform::ValueError(refusal_text(patch, failures));
  return sanitized;
}

Json StrategyRunner::update_runtime_config(const Json& patch) {
  // 1.-4. (The change road has refused it already while a state file's last
  // write has failed.)
  Json sanitized = _sanitize_config_patch(patch, settings);
  // 11. The model-routing key first: its key file may refuse the change, and
  // then nothing has changed.
  if (auto it = sanitized.find("ai_openrouter_api_key"); it != sanitized.end()) {
    const Json key = *it;
    sanitized.erase(it);
    save_ai_openrouter_credentials(service.state_store(), settings,
                                   value::truthy(key) ? value::to_text(key) : std::string());
  }
  const Json current_config = service.get_runtime_config();
  auto stored_dry_run = current_config.find("dry_run");
  const bool previous_dry_run = stored_dry_run != current_config.end() ? value::truthy(*stored_dry_run) : settings.dry_run;
  Json updated_config = current_config;
  for (const auto& [key, v] : sanitized.items()) updated_config[key] = v;

  // What the strategies empty in memory (the mirror switches, the paper/live
  // reset) is taken again from their stores if the change is put back.
  if (StateChange* change = StateChange::recording())
    change->on_put_back([copy = _copy, whale = _whale] {
      if (copy) copy->reload_from_stores();
      if (whale) whale->reload_from_stores();
    });
  // 5. Paper balance.
  if (sanitized.contains("paper_trading_initial_balance")) {
    // Its range keeps it at 0 or more; sanitized and updated_config hold it already.
    service.set_unused_paper_balance(sanitized["paper_trading_initial_balance"].get<double>());
  }
  // 6.-7. Mirror switches.
  using strategies::StrategyOperation;
  if (sanitized.contains("mirror_copy_closes") && !value::truthy(sanitized["mirror_copy_closes"]) && _copy &&
      _copy->offers(StrategyOperation::clear_mirror_exit_tracking))
    _copy->clear_mirror_exit_tracking();
  if (sanitized.contains("whale_mirror_exit_trades") && !value::truthy(sanitized["whale_mirror_exit_trades"]) &&
      _whale && _whale->offers(StrategyOperation::clear_mirror_exit_tracking))
    _whale->clear_mirror_exit_tracking();
  // 8.
  const bool dry_run_changed = sanitized.contains("dry_run") && value::truthy(sanitized["dry_run"]) != previous_dry_run;
  // 9. Copy switch.
  if (sanitized.contains("copy_enabled") && sanitized["copy_enabled"] == Json(false)) {
    _copy_state().set_meta("tracked_wallets_auto", Json::array());
    _copy_state().set_meta("tracked_wallets_whale_monitor", Json::array());
    si::log().info("Cleared copy trading state (tracked_wallets_auto)");
  }
  // 10. Manual wallets: stored only when the patch carries them, so that a
  // list the service could not read is never written back as empty.
  updated_config.erase("tracked_wallets_manual");
  if (sanitized.contains("tracked_wallets_manual"))
    _copy_state().set_meta("tracked_wallets_manual", sanitized["tracked_wallets_manual"]);
  // 12.-13. (the model-routing key among them)
  updated_config.erase("ai_openrouter_api_key");
  for (const char* key : WALLET_LIST_KEYS) updated_config.erase(key);
  updated_config = without_secret_keys(updated_config);
  // 14.
  service.state_store().set_meta("runtime_config", updated_config);
  // 15. The reset runs while the settings still hold the previous mode.
  if (dry_run_changed) _reset_state_on_mode_switch();
  // 16. The settings take every value at once (checked already).
  Json settings_patch = Json::object();
  for (const auto& [key, v] : sanitized.items())
    if (Settings::find_key(key)) settings_patch[key] = v;
  try {
    settings.apply_patch(settings_patch);
  } catch (const SettingsError& e) {
    for (const auto& f : e.failures())
      si::log().warning("Failed to update setting {} dynamically: {}", f.key.empty() ? std::string("(rule)") : f.key,
                        f.message);
  }
  // 17.-18.
  si::log().info("Runtime config updated and settings synced: {}", value::literal(sanitized));
  return status();
}

}  // namespace quillmoor::app
