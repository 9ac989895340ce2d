// A getUpdates answer of the Telegram Bot API: any bytes, read as the poller
// reads an answer (one JSON value, then its batch of updates), each update
// through the intake and, for a slash command, the command handling. The
// batch moves the offset past every update it reads, in order; an update is
// handled or ignored, or ends its own handling with an error; only allowed
// chats are recorded or reach the pipeline; no patch sent to the runtime
// configuration holds a number that is not finite or not above zero.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/models.hpp"
#include "app/state/state.hpp"
#include "app/telegram/telegram.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/loop.hpp"
#include "platform/net/json_text.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/json.hpp"

using namespace quillmoor::app;
namespace value = quillmoor::platform::value;

namespace {

constexpr const char* ALLOWED_CHAT = "42";

class RecordingService : public TelegramServiceView {
 public:
  explicit RecordingService(std::shared_ptr<StateStore> store) : store_(std::move(store)) {}
  StateStore& state() override { return *store_; }
  quillmoor::platform::Task<ExecutionResult> process(AlertEnvelope envelope) override {
    FUZZ_CHECK(envelope.raw_text && !envelope.raw_text->empty() && !envelope.alert);
    ++alerts;
    co_return ExecutionResult{};
  }
  quillmoor::platform::Task<Json> portfolio_status() override { co_return Json::object(); }
  int alerts = 0;

 private:
  std::shared_ptr<StateStore> store_;
};

bool finite_and_positive_numbers(const Json& patch) {
  for (const auto& [key, v] : patch.items()) {
    if (v.is_boolean()) continue;
    if (!v.is_number_float()) return false;
    const double x = v.get<double>();
    if (!std::isfinite(x) || x <= 0) return false;
  }
  return true;
}

class RecordingRunner : public TelegramRunnerView {
 public:
  Json status() override { return Json::object(); }
  Json update_runtime_config(const Json& patch) override {
    FUZZ_CHECK(patch.is_object() && !patch.empty());
    FUZZ_CHECK(finite_and_positive_numbers(patch));
    return Json::object();
  }
  quillmoor::platform::Task<Json> trigger_wallet_discovery_scan() override { co_return Json::object(); }
  quillmoor::platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string>) override {
    co_return Json::object();
  }
};

// The update_id the batch reading takes, when it takes one.
std::optional<std::int64_t> update_id_of(const Json& update) {
  if (!update.is_object()) return std::nullopt;
  auto it = update.find("update_id");
  if (it == update.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() >= static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  const std::int64_t id = it->get<std::int64_t>();
  if (id == INT64_MAX) return std::nullopt;
  return id;
}

struct TelegramFixture {
  quillmoor::platform::testing::TempDir dir{"quillmoor-fuzz-telegram-"};
  Settings settings;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<RecordingService> service;
  std::shared_ptr<TelegramPoller> poller;

  TelegramFixture() {
    settings.telegram_allowed_chat_ids = {ALLOWED_CHAT};
    settings.telegram_bot_token.reset();  // replies are skipped: no request leaves
    store = StateStore::open(dir.path() / "data" / "state.json");
    service = std::make_shared<RecordingService>(store);
    poller = std::make_shared<TelegramPoller>(settings, service, std::make_shared<RecordingRunner>());
  }
};

}  // namespace

FUZZ_TARGET(telegram_update) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  static TelegramFixture fixture;
  TelegramPoller& poller = *fixture.poller;

  Json answer;
  try {
    answer = quillmoor::platform::net::parse_body_json(quillmoor::fuzz::as_text(data, size));
  } catch (const std::exception&) {
    return 0;
  }

  fixture.store->set_meta("telegram_seen_chat_ids", Json());
  poller._seen_chat_ids.clear();
  poller.offset = 0;
  const int alerts_before = fixture.service->alerts;

  std::vector<Json> taken;
  bool refused = false;
  try {
    poller._take_batch(answer, [&](const Json& update) {
      const auto id = update_id_of(update);
      FUZZ_CHECK(id && poller.offset == *id + 1);  // past this update, whatever came before
      taken.push_back(update);
    });
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  // A refusal is of the answer's form or of the first update it could not take.
  if (refused) {
    const bool object = answer.is_object();
    const auto result = object ? answer.find("result") : answer.end();
    FUZZ_CHECK(!object || (result != answer.end() && (!result->is_array() || taken.size() < result->size())));
  }

  for (const auto& update : taken) {
    try {
      quillmoor::platform::run_until_complete(poller._handle_update(update));
    } catch (const std::exception&) {
      // A malformed update ends its own handling.
    }
  }
  const Json seen = fixture.store->get_meta("telegram_seen_chat_ids");
  FUZZ_CHECK(seen.is_null() || seen == Json::array({ALLOWED_CHAT}));
  FUZZ_CHECK(fixture.service->alerts - alerts_before <= static_cast<int>(taken.size()));
  if (fixture.service->alerts > alerts_before) FUZZ_CHECK(!seen.is_null());
  return 0;
}
