#pragma once
// What the benchmarks of the assembled application share: a working folder of
// their own with the installation's static folder, the user-data folder
// inside it, and settings whose every service address is a closed loopback
// port, so that nothing goes out; and the state files' system that counts
// their writes.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "app/config.hpp"
#include "app/main/main.hpp"
#include "app/state/state.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::bench {

// Counts the renames that complete a write.
class CountingFs : public app::StateFileSystem {
 public:
  std::atomic<long> renames{0};
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    StateFileSystem::rename(from, to);
    ++renames;
  }
};

// Makes a new folder from `pattern` (ending in XXXXXX) under the temporary
// folder, enters it and points `settings` at it and at closed ports; answers it.
inline std::filesystem::path enter_closed_app_folder(app::Settings& settings, const std::string& pattern) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / pattern).string();
  const fs::path folder = fs::path(::mkdtemp(tmpl.data()));
  fs::current_path(folder);
  fs::create_directories(folder / "app" / "static");
  ::setenv("QUILLMOOR_USER_DATA_DIR", (folder / "userdata").c_str(), 1);
  ::setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);
  const std::string closed = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
  settings.ziva_host = settings.ziva_meta_host = settings.ziva_data_host = settings.ziva_relayer_host = closed;
  settings.ziva_ws_host = "ws://127.0.0.1:" + std::to_string(platform::testing::closed_port()) + "/ws/market";
  settings.pusd_rpc_endpoints = {closed};
  settings.openrouter_base_url = settings.telegram_api_base_url = settings.news_aggregator_base_url = closed;
  settings.release_feed_url = closed;
  settings.state_path = folder / "data" / "state.json";
  settings.trading_history_path = folder / "data" / "trading_history.json";
  return folder;
}

// The application assembled over `settings` with `folder` as its
// installation, without the model catalog's refresh.
inline std::unique_ptr<app::Application> load_closed_app(app::Settings& settings, const std::filesystem::path& folder) {
  app::AssemblyOptions options = app::default_assembly_options();
  options.installation_root = folder;
  options.refresh_model_catalog = {};
  return app::load_application(settings, std::move(options));
}

// Ends the application, closes its stores, goes back to `previous` and
// removes `folder`.
inline void leave_app_folder(std::unique_ptr<app::Application>& application, const std::filesystem::path& folder,
                             const std::filesystem::path& previous) {
  application.reset();
  platform::run_until_complete(app::StateStore::close_all());
  std::filesystem::current_path(previous);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace quillmoor::bench
