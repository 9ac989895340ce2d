// Runtime-configuration patches: any body, read as the route reads it, is
// refused clearly (a value error naming what is wrong, or another error for a
// patch that is no object) or taken whole: the checked patch then applies to
// the settings in one step, each setting taking exactly the value the patch
// holds and no other changing. A patch the runner takes is stored so that
// the next start reads it back: every file the stores wrote is read by the
// loader, and the stored configuration and manual wallets read back equal.
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "app/config.hpp"
#include "app/dependencies.hpp"
#include "app/service/service.hpp"
#include "app/settings_test_util.hpp"
#include "app/state/state.hpp"
#include "app/strategy/strategy.hpp"
#include "app/utils/utils.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/net/json_text.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/json.hpp"

namespace fs = std::filesystem;
namespace value = quillmoor::platform::value;
namespace net = quillmoor::platform::net;
namespace fuzz_testing = quillmoor::platform::testing;
using quillmoor::app::AlertService;
using quillmoor::app::Settings;
using quillmoor::app::SettingsError;
using quillmoor::app::StateStore;
using quillmoor::app::StrategyRunner;
using quillmoor::app::StrategyStateStore;
using value::Json;

namespace {

constexpr const char* COPY_STORE = "copy_trading";

// A paper-mode service and a runner without strategies over stores in a
// folder of their own; every outside address is a closed port.
struct StoredPatchFixture {
  fuzz_testing::TempDir dir{"quillmoor-fuzz-runtime-patch-"};
  Settings settings;
  std::shared_ptr<StateStore> store;
  std::unique_ptr<AlertService> service;
  std::unique_ptr<StrategyRunner> runner;

  StoredPatchFixture() {
    ::setenv("QUILLMOOR_USER_DATA_DIR", (dir.path() / "userdata").c_str(), 1);
    ::setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);
    quillmoor::app::service_testing::point_services_at(
        settings, "http://127.0.0.1:" + std::to_string(fuzz_testing::closed_port()),
        "ws://127.0.0.1:" + std::to_string(fuzz_testing::closed_port()));
    settings.trading_history_path = (dir.path() / "data" / "trading_history.json").string();
    store = StateStore::open(dir.path() / "data" / "state.json");
    // The strategy stores lie below the working folder: the runner is only
    // ever used inside the temporary one.
    fuzz_testing::CwdGuard in(dir.path());
    service = std::make_unique<AlertService>(settings, store);
    runner = std::make_unique<StrategyRunner>(settings, *service);
  }
};

// A file as the next start reads it; the fuzz check fails when it cannot.
Json read_back(const fs::path& file) {
  try {
    return StateStore::_load_json_file(file);
  } catch (const std::exception&) {
    FUZZ_CHECK(false);  // a stored file the loader refuses
  }
  return nullptr;
}

// The patch through the whole update; what it stored must read back.
void check_stored_patch_reads_back(const Json& patch) {
  static StoredPatchFixture fixture;
  fuzz_testing::CwdGuard in(fixture.dir.path());
  try {
    fixture.runner->update_runtime_config(patch);
  } catch (const std::invalid_argument&) {
    return;  // 400: nothing changed
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(!patch.is_object());
    return;
  }
  for (const auto& entry : fs::directory_iterator(fixture.dir.path() / "data"))
    if (entry.path().extension() == ".json") read_back(entry.path());
  const Json runtime = read_back(fixture.dir.path() / "data" / "state.runtime.json");
  FUZZ_CHECK(runtime.is_object() && runtime["runtime_config"] == fixture.store->get_meta("runtime_config"));
  // The manual wallets, in the copy strategy's store, once a patch has carried them.
  const fs::path copy_file = fixture.dir.path() / StrategyStateStore::path_for(COPY_STORE);
  if (fs::exists(copy_file)) {
    const Json copy = read_back(copy_file);
    const Json manual = StrategyStateStore::open(COPY_STORE)->get_meta("tracked_wallets_manual");
    FUZZ_CHECK(copy.is_object() && copy["meta"].value("tracked_wallets_manual", Json()) == manual);
  }
}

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
  // The vote's mode is one of its two words, as the vote reads them.
  if (sanitized.contains("ai_confluence_mode"))
    FUZZ_CHECK(sanitized["ai_confluence_mode"] == "log_only" || sanitized["ai_confluence_mode"] == "enforce");
  if (sanitized.contains("hard_stop_loss_pct")) {
    const double pct = sanitized["hard_stop_loss_pct"].get<double>();
    FUZZ_CHECK(pct > 0 && pct < 100);
  }
  // A list key's list is flat: nothing nested is ever stored.
  for (const auto& [key, v] : sanitized.items())
    if (StrategyRunner::LIST_CONFIG_KEYS().count(key) || key == "tracked_wallets")
      if (v.is_array())
        for (const auto& item : v) FUZZ_CHECK(!item.is_structured());
  if (sanitized.contains("tracked_wallets_manual")) {
    FUZZ_CHECK(sanitized["tracked_wallets_manual"].size() <= StrategyRunner::MAX_MANUAL_WALLETS);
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
    patch = net::parse_body_json(quillmoor::fuzz::as_text(data, size), quillmoor::app::dependencies::BODY_MAX_DEPTH);
  } catch (const net::JsonDecodeError&) {
    return 0;  // the route's 500 (no JSON) or 400 (nested too deep)
  }
  if (value::find_non_finite(patch)) return 0;  // the route's 400
  check_patch_against(patch, defaults);
  check_patch_against(patch, exits_on);
  check_stored_patch_reads_back(patch);
  return 0;
}
