#pragma once
// Test support for the strategy runner: a fresh working folder (the strategy
// stores live in its data folder), the two fake strategies sharing one
// journal, and a runner over them and the fake alert service or the real one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/test_util.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "app/strategies/test_util.hpp"
#include "app/strategy/strategy.hpp"

namespace quillmoor::app::strategy_testing {

using strategies::testing::FakeCopyStrategy;
using strategies::testing::FakeWhaleStrategy;
using strategies::testing::Journal;

// The keys of an object, in order.
inline std::vector<std::string> key_list(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, v] : object.items()) out.push_back(key);
  return out;
}

inline std::shared_ptr<StrategyStateStore> store_of(const char* name) { return StrategyStateStore::open(name); }

// The two fake strategies sharing one journal and the runner over them,
// beside the fixture `Base` (which sets up the working folder and the service).
template <class Base>
class WithRunner : public Base {
 protected:
  void build_runner(Settings& settings, AlertServiceInterface& service) {
    copy = std::make_shared<FakeCopyStrategy>(settings, service, journal);
    whale = std::make_shared<FakeWhaleStrategy>(settings, service, journal);
    runner = std::make_unique<StrategyRunner>(settings, service, copy, whale);
  }
  // Before the service and the stores go.
  void drop_runner() {
    runner.reset();
    copy.reset();
    whale.reset();
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeCopyStrategy> copy;
  std::shared_ptr<FakeWhaleStrategy> whale;
  std::unique_ptr<StrategyRunner> runner;
  app::testing::NamedLogCapture logs{{"app.strategy"}};
};

// The runner over the fake alert service, with the global store of the
// working folder.
class FakeServiceRunnerTest : public WithRunner<state_testing::StateTest> {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    store = StateStore::open("data/state.json");
    service = std::make_unique<app::testing::FakeAlertService>(store);
    build_runner(settings, *service);
  }
  void TearDown() override {
    drop_runner();
    service.reset();
    store.reset();
    StateTest::TearDown();
  }
  // A runner over the same service holding no strategy.
  std::unique_ptr<StrategyRunner> bare_runner() { return std::make_unique<StrategyRunner>(settings, *service); }

  Settings settings;
  std::shared_ptr<StateStore> store;
  std::unique_ptr<app::testing::FakeAlertService> service;
};

// The runner over the real alert service.
class ServiceRunnerTest : public WithRunner<service_testing::ServiceTest> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    build_runner(settings, make_service());
  }
  void TearDown() override {
    drop_runner();
    ServiceTest::TearDown();
  }
};

}  // namespace quillmoor::app::strategy_testing
