#pragma once
// Test support for the alert service: a fresh working folder with the global
// state store, the user data folder in it, settings whose service addresses
// all point at a closed loopback port, and the service built on demand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/service/service.hpp"
#include "app/settings_test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::service_testing {

class ServiceTest : public state_testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    env.set("QUILLMOOR_USER_DATA_DIR", (dir() / "userdata").string());
    env.set("QUILLMOOR_USE_USER_DATA_DIR", "1");
    const std::string closed = "127.0.0.1:" + std::to_string(platform::testing::closed_port());
    point_services_at(settings, "http://" + closed, "ws://" + closed);
    store = StateStore::open("data/state.json");
  }
  void TearDown() override {
    service.reset();
    store.reset();
    StateTest::TearDown();
  }

  AlertService& make_service(AlertService::UserFeedFactory factory = {}) {
    service = std::make_unique<AlertService>(settings, store, std::move(factory));
    return *service;
  }

  void set_api_credentials(const char* key, const char* secret, const char* passphrase) {
    settings.ziva_api_key = key;
    settings.ziva_api_secret = secret;
    settings.ziva_api_passphrase = passphrase;
  }

  platform::testing::EnvGuard env;
  Settings settings;
  std::shared_ptr<StateStore> store;
  std::unique_ptr<AlertService> service;
};

// The keys of an object, in order.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, v] : object.items()) out.push_back(key);
  return out;
}

// One section of the global store as its split file holds it on disk.
inline Json section_on_disk(const StateStore& store, const std::string& section) {
  std::filesystem::path file;
  for (const auto& [name, path] : store.section_paths())
    if (name == section) file = path;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return platform::value::parse_json(text.str());
}

// A user-feed factory that always fails with `message`.
inline AlertService::UserFeedFactory failing_user_feed(std::string message) {
  return [message](const std::string&, const std::string&, const std::string&,
                   const std::string&) -> std::shared_ptr<UserWSManager> { throw std::runtime_error(message); };
}

}  // namespace quillmoor::app::service_testing
