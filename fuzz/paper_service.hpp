#pragma once
// The alert service in paper mode for the fuzz targets that run it: its
// stores in a temporary folder of their own, every outside address at a
// closed port but the metadata service, a fake peer on 127.0.0.1 that knows
// no market.
#include <stdlib.h>

#include <memory>
#include <string>

#include "app/config.hpp"
#include "app/service/service.hpp"
#include "app/settings_test_util.hpp"
#include "app/state/state.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/temp_dir.hpp"

namespace quillmoor::fuzz {

struct PaperService {
  platform::testing::TempDir dir;
  platform::testing::FakeHttpServer meta;
  app::Settings settings;
  std::shared_ptr<app::StateStore> store;
  std::unique_ptr<app::AlertService> service;

  explicit PaperService(const std::string& prefix) : dir(prefix) {
    ::setenv("QUILLMOOR_USER_DATA_DIR", (dir.path() / "userdata").c_str(), 1);
    ::setenv("QUILLMOOR_USE_USER_DATA_DIR", "1", 1);
    meta.route("GET", "/markets", platform::testing::FakeResponse::json("[]"));
    const std::string closed = "127.0.0.1:" + std::to_string(platform::testing::closed_port());
    app::service_testing::point_services_at(settings, "http://" + closed, "ws://" + closed);
    settings.ziva_meta_host = meta.url("");
    settings.dry_run = true;
    settings.trading_history_path = (dir.path() / "data" / "trading_history.json").string();
    store = app::StateStore::open(dir.path() / "data" / "state.json");
    // The strategy store the service opens lies below the working folder: the
    // service is built in the temporary one (the inputs' paths stay relative
    // to the caller's, and nothing writes to that store here).
    platform::testing::CwdGuard in(dir.path());
    service = std::make_unique<app::AlertService>(settings, store);
  }
};

}  // namespace quillmoor::fuzz
