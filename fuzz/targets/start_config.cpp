// What a start reads of its configuration: a few settings-file lines, a
// stored runtime configuration (any JSON: keys of every kind, values of every
// type, out of range, rules between keys broken) and a stored manual wallet
// list, as three parts of one input separated by lines "%%". The settings
// load either refuses the file (the start's exit 1) or the start's sync runs,
// followed by one read of the configuration route. Never a crash; every value
// in force holds its range and the rules between keys; a stored value that a
// change takes as it is stays in force unless a rule between keys gives way on
// its key, and the keys a rule holds to (a cap, a switch, the upper bound of
// a window) never give way; only a stored false starts live trading; each
// stored key whose value in force is not the one stored is named once, and
// the store holds the value in force for every setting a change sets; the
// route shows the value in force for every setting, and a manual list that a
// change takes back.
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/main/main.hpp"
#include "app/service/service.hpp"
#include "app/settings_test_util.hpp"
#include "app/state/state.hpp"
#include "app/strategy/strategy.hpp"
#include "app/utils/utils.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/json.hpp"

namespace fs = std::filesystem;
namespace fuzz_testing = quillmoor::platform::testing;
using quillmoor::app::AlertService;
using quillmoor::app::Settings;
using quillmoor::app::SettingsError;
using quillmoor::app::SettingKind;
using quillmoor::app::StateStore;
using quillmoor::app::StrategyRunner;
using quillmoor::platform::value::Json;

namespace {

// A service over stores in a folder of its own; every outside address is a
// closed port, whatever the settings-file lines say.
struct StartConfigFixture {
  fuzz_testing::TempDir dir{"quillmoor-fuzz-start-config-"};
  fs::path env_file = dir.path() / "settings.env";
  std::string closed = "http://127.0.0.1:" + std::to_string(fuzz_testing::closed_port());
  int closed_ws = fuzz_testing::closed_port();
  Settings settings;
  std::shared_ptr<StateStore> store;
  std::unique_ptr<AlertService> service;

  StartConfigFixture() {
    ::setenv("QUILLMOOR_USER_DATA_DIR", (dir.path() / "userdata").c_str(), 1);
    ::setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);
    confine(settings);
    store = StateStore::open(settings.state_path);
    fuzz_testing::CwdGuard in(dir.path());
    service = std::make_unique<AlertService>(settings, store);
  }
  // The loaded record kept to this folder and to closed ports.
  void confine(Settings& s) const {
    quillmoor::app::service_testing::point_services_at(s, closed, "ws://127.0.0.1:" + std::to_string(closed_ws));
    s.state_path = dir.path() / "data" / "state.json";
    s.trading_history_path = dir.path() / "data" / "trading_history.json";
  }
};

// The three parts of an input; a part that is missing is empty.
std::array<std::string_view, 3> start_config_parts(std::string_view text) {
  std::array<std::string_view, 3> parts{};
  std::size_t i = 0;
  for (; i < 2; ++i) {
    const auto at = text.find("\n%%\n");
    if (at == std::string_view::npos) break;
    parts[i] = text.substr(0, at);
    text.remove_prefix(at + 4);
  }
  parts[i] = text;
  return parts;
}

// A part as the start finds it inside its state file: read by the state
// files' loader, a number that is not finite as null (as inside any stored
// document); none when the loader refuses it (the start then keeps the file
// aside and starts empty).
std::optional<Json> start_config_json(const fs::path& file, std::string_view text) {
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  try {
    Json inside = Json::array({StateStore::_load_json_file(file)});
    quillmoor::platform::value::null_non_finite(inside);
    return std::move(inside[0]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the start's clean-up removes the stored key before the sync (a
// secret-looking, deprecated or version key).
// The keys that give way when a rule between keys breaks (a size, a level,
// the lower bound of a window, an entry-price cap held by its own rule).
bool gives_way(const std::string& key) {
  static const std::set<std::string> keys = {
      "default_usd_size",          "copy_order_usd_size",        "whale_order_usd_size",
      "copy_min_resolution_hours", "whale_min_resolution_hours", "discovery_wallet_fast_interval_hours",
      "ai_web_search_max_results", "trailing_stop_trigger_pct",  "hard_take_profit_price",
      "copy_max_position_price",   "whale_max_position_price"};
  return keys.count(key) > 0;
}

bool cleaned_up_at_start(const std::string& key) {
  if (quillmoor::app::is_secret_config_key(key) || key.starts_with("ziva_")) return true;
  for (const auto* list : {&quillmoor::app::deprecated_runtime_keys(), &quillmoor::app::version_keys()})
    for (const auto& k : *list)
      if (k == key) return true;
  return false;
}

// Every value in force, converted and held to its range and to the rules
// between keys as a change would be: nothing the start kept is refused.
void check_in_force(const Settings& s) {
  Json all = Json::object();
  for (const auto& key : Settings::keys()) all[std::string(key.name)] = s.get(key.name).value();
  Settings probe = s;
  try {
    probe.apply_patch(all);
  } catch (const SettingsError&) {
    FUZZ_CHECK(false);
  }
}

}  // namespace

FUZZ_TARGET(start_config) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  static StartConfigFixture fixture;
  // The strategy stores lie below the working folder.
  fuzz_testing::CwdGuard in(fixture.dir.path());
  const auto parts = start_config_parts(quillmoor::fuzz::as_text(data, size));
  const std::optional<Json> stored = start_config_json(fixture.dir.path() / "stored.json", parts[1]);
  const std::optional<Json> manual = start_config_json(fixture.dir.path() / "manual.json", parts[2]);
  if (!stored) return 0;  // no state file the loader takes

  { std::ofstream(fixture.env_file, std::ios::binary | std::ios::trunc) << parts[0]; }
  Settings loaded;
  try {
    loaded = Settings::load(fixture.env_file);
  } catch (const SettingsError&) {
    return 0;  // the start stops with exit 1, naming the key
  }
  fixture.confine(loaded);
  fixture.settings = loaded;
  Settings& settings = fixture.settings;
  check_in_force(settings);

  fixture.store->set_meta("runtime_config", *stored);
  fixture.service->copy_state->set_meta("tracked_wallets_manual", manual ? *manual : Json::array());

  quillmoor::app::testing::NamedLogCapture logs({"app.main"});
  quillmoor::app::_sync_persisted_runtime_config(*fixture.store, settings,
                                                 quillmoor::app::_initial_runtime_config(settings));
  check_in_force(settings);

  // Each key named once; a stored value a change takes as it is stays in
  // force unless a rule gives way on its key; the store holds what runs.
  const std::string refusal = "Failed to sync persisted setting ";
  std::map<std::string, int> named;
  for (const auto& message : logs.messages(30))
    if (message.starts_with(refusal)) {
      const auto end = message.find(": ", refusal.size());
      FUZZ_CHECK(end != std::string::npos);
      ++named[message.substr(refusal.size(), end - refusal.size())];
    }
  for (const auto& [key, times] : named) FUZZ_CHECK(times == 1);
  const Json after = fixture.store->get_meta("runtime_config");
  const auto& run_time_keys = StrategyRunner::VALID_CONFIG_KEYS();
  if (stored->is_object() && !stored->empty()) {
    FUZZ_CHECK(after.is_object());
    for (const auto& [key, v] : stored->items()) {
      if (!run_time_keys.count(key) || !Settings::find_key(key) || cleaned_up_at_start(key)) continue;
      const Json in_force = settings.get(key).value();
      FUZZ_CHECK(after.contains(key) && after[key] == in_force);
      std::optional<Json> taken;
      bool refused = key == "dry_run" && !v.is_boolean();
      try {
        if (!refused) taken = StrategyRunner::_sanitize_config_value(key, v);
      } catch (const SettingsError&) {
        refused = true;
      }
      if (taken && !gives_way(key)) FUZZ_CHECK(*taken == in_force);
      if (refused || (taken && *taken != in_force)) FUZZ_CHECK(named.count(key));
      if (!refused && !taken) FUZZ_CHECK(in_force == loaded.get(key) || named.count(key));  // null or "": as read
    }
    // Only a stored false starts live trading.
    if (!settings.dry_run) FUZZ_CHECK(!stored->contains("dry_run") ? !loaded.dry_run : (*stored)["dry_run"] == false);
  }
  for (const auto& [key, times] : named)
    if (Settings::find_key(key)) FUZZ_CHECK(after.is_object() && after.contains(key));

  // The route shows what runs: for a key a change sets, its stored copy is
  // the value in force; for every other setting, the setting's value.
  const Json shown = fixture.service->get_runtime_config();
  FUZZ_CHECK(shown.is_object());
  for (const auto& [key, v] : shown.items()) {
    const auto* setting = Settings::find_key(key);
    if (!setting || setting->kind == SettingKind::path) continue;
    FUZZ_CHECK(v == settings.get(key).value());
  }
  FUZZ_CHECK(fixture.service->is_dry_run() == settings.dry_run);

  // The manual list shown is wallets, once each, and a change takes it back.
  const Json& wallets = shown["tracked_wallets_manual"];
  FUZZ_CHECK(wallets.is_array());
  std::set<std::string> seen;
  for (const auto& wallet : wallets) {
    FUZZ_CHECK(wallet.is_string() && quillmoor::app::_is_valid_wallet(wallet));
    FUZZ_CHECK(seen.insert(wallet.get<std::string>()).second);
  }
  if (wallets.size() <= StrategyRunner::MAX_MANUAL_WALLETS) {
    try {
      StrategyRunner::_sanitize_config_patch(Json{{"tracked_wallets_manual", wallets}}, settings);
    } catch (const std::exception&) {
      FUZZ_CHECK(false);
    }
  }
  return 0;
}
