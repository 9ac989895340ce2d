// Runtime-configuration patches: any JSON text is refused clearly (a value
// error naming what is wrong, or another error for a patch that is no object)
// or taken whole: the checked patch then applies to the settings in one step,
// each setting taking exactly the value the patch holds and no other changing.
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

#include "app/config.hpp"
#include "app/strategy/strategy.hpp"
#include "app/utils/utils.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/value/json.hpp"

namespace value = quillmoor::platform::value;
using quillmoor::app::Settings;
using quillmoor::app::SettingsError;
using quillmoor::app::StrategyRunner;
using value::Json;

namespace {

bool patch_values_finite(const Json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured())
    for (const auto& v : j)
      if (!patch_values_finite(v)) return false;
  return true;
}

// The record as JSON, key by key.
Json settings_as_json(const Settings& s) {
  Json out = Json::object();
  for (const auto& key : Settings::keys()) out[std::string(key.name)] = s.get(key.name).value();
  return out;
}

void check_patch_against(const Json& patch, const Settings& base) {
  Json sanitized;
  try {
    sanitized = StrategyRunner::_sanitize_config_patch(patch, base);
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(patch.is_object());
    FUZZ_CHECK(std::string(e.what()).size() > 0);
    return;
  } catch (const SettingsError&) {
    FUZZ_CHECK(false);  // every refusal of the settings becomes a value error
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(!patch.is_object());
    return;
  }
  FUZZ_CHECK(patch.is_object());
  FUZZ_CHECK(sanitized.is_object());

  Json settings_patch = Json::object();
  for (const auto& [key, v] : sanitized.items()) {
    FUZZ_CHECK(StrategyRunner::VALID_CONFIG_KEYS().count(key));
    FUZZ_CHECK(patch.contains(key));
    if (StrategyRunner::NUMERIC_CONFIG_KEYS().count(key)) FUZZ_CHECK(v.is_number() && patch_values_finite(v));
    if (Settings::find_key(key)) settings_patch[key] = v;
  }
  if (sanitized.contains("hard_stop_loss_pct")) {
    const double pct = sanitized["hard_stop_loss_pct"].get<double>();
    FUZZ_CHECK(pct > 0 && pct < 100);
  }
  if (sanitized.contains("tracked_wallets_manual")) {
    std::set<std::string> seen;
    for (const auto& wallet : sanitized["tracked_wallets_manual"]) {
      FUZZ_CHECK(wallet.is_string() && quillmoor::app::_is_valid_wallet(wallet));
      FUZZ_CHECK(seen.insert(wallet.get<std::string>()).second);
    }
  }

  // A whole change: every value taken as the patch holds it, nothing else moved.
  Settings applied = base;
  try {
    applied.apply_patch(settings_patch);
  } catch (const SettingsError&) {
    FUZZ_CHECK(false);
  }
  const Json before = settings_as_json(base), after = settings_as_json(applied);
  for (const auto& [key, v] : after.items())
    FUZZ_CHECK(settings_patch.contains(key) ? v == settings_patch[key] : v == before[key]);
}

}  // namespace

FUZZ_TARGET(runtime_patch) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  static const Settings defaults;
  static const Settings exits_on = [] {
    Settings s;
    s.hard_take_profit_enabled = true;
    s.trailing_stop_enabled = true;
    return s;
  }();
  Json patch;
  try {
    patch = value::parse_json(quillmoor::fuzz::as_text(data, size));
  } catch (const value::JsonParseError&) {
    return 0;
  }
  check_patch_against(patch, defaults);
  check_patch_against(patch, exits_on);
  return 0;
}
