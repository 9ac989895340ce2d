// The alert webhook's body: any bytes, read as the route reads them (one JSON
// value, then the envelope record); an envelope that reads goes through the
// pipeline of a paper-mode service whose position limit stops every buy just
// after its mark and whose metadata service knows no market (so a sell's
// resolution fails). An alert the validation refuses leaves no mark; one it
// lets through has every stored text field within its length, and so has what
// the pipeline stored of it: its duplicate key and its decision entry.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/config.hpp"
#include "app/models.hpp"
#include "app/service/service.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/paper_service.hpp"
#include "platform/loop.hpp"
#include "platform/net/json_text.hpp"
#include "platform/value/json.hpp"
#include "platform/value/record.hpp"
#include "platform/value/unicode.hpp"

using namespace quillmoor::app;
namespace value = quillmoor::platform::value;

namespace {

// The limits the webhook promises, in characters.
constexpr std::size_t WEBHOOK_ID_LIMIT = 256;
constexpr std::size_t WEBHOOK_TEXT_LIMIT = 512;

bool fits_limit(const std::string& text, std::size_t limit) { return value::cp_length(text) <= limit; }
bool fits_limit(const std::optional<std::string>& text, std::size_t limit) { return !text || fits_limit(*text, limit); }
// A stored member: absent, null or text within the limit.
bool fits_limit(const Json& entry, const char* key, std::size_t limit) {
  auto it = entry.find(key);
  return it == entry.end() || it->is_null() || (it->is_string() && fits_limit(it->get<std::string>(), limit));
}

class RefuseEveryPosition : public PositionLimiter {
 public:
  bool can_open_position(const std::string&) override { return false; }
};

// The paper service whose position limit stops every buy just after its mark.
struct WebhookFixture : quillmoor::fuzz::PaperService {
  WebhookFixture() : PaperService("quillmoor-fuzz-webhook-") {
    settings.only_critical = false;
    service->set_risk_controller(std::make_shared<RefuseEveryPosition>());
  }
};

}  // namespace

FUZZ_TARGET(webhook) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  static WebhookFixture fixture;
  AlertService& service = *fixture.service;

  AlertEnvelope envelope;
  try {
    envelope = AlertEnvelope::from_json(quillmoor::platform::net::parse_body_json(quillmoor::fuzz::as_text(data, size)));
  } catch (const quillmoor::platform::net::JsonDecodeError&) {
    return 0;  // 422
  } catch (const value::ValidationError&) {
    return 0;  // 422
  }
  // The alert the pipeline takes, as process finds it.
  std::optional<QuillmoorAlert> alert = envelope.alert;
  if (!alert) {
    try {
      alert = service._parse_envelope(envelope);
    } catch (const std::invalid_argument&) {
      return 0;  // 400, before any alert
    }
  }
  bool valid = true;
  try {
    service._validate(*alert);
  } catch (const std::invalid_argument&) {
    valid = false;
  }
  if (valid) {
    FUZZ_CHECK(fits_limit(alert->market_slug, WEBHOOK_ID_LIMIT));
    FUZZ_CHECK(fits_limit(alert->outcome.value(), WEBHOOK_TEXT_LIMIT));
    FUZZ_CHECK(fits_limit(alert->outcome_name, WEBHOOK_TEXT_LIMIT));
    FUZZ_CHECK(fits_limit(alert->question, WEBHOOK_TEXT_LIMIT));
    FUZZ_CHECK(fits_limit(alert->source, WEBHOOK_ID_LIMIT));
    FUZZ_CHECK(fits_limit(alert->source_id, WEBHOOK_ID_LIMIT));
  }

  // On the loop, as the route runs it: the store saves in the background.
  quillmoor::platform::run_until_complete([](WebhookFixture& f, AlertEnvelope e) -> quillmoor::platform::Task<void> {
    f.store->clear_timestamps();
    f.store->set_meta("decision_log", Json::array());
    try {
      auto processing = f.service->process(std::move(e));
      co_await std::move(processing);
    } catch (const std::invalid_argument&) {
      // 400: a refusal of the validation, or a market that does not resolve.
    }
  }(fixture, std::move(envelope)));

  // What the pipeline stored of the alert: its mark and its decision entry.
  const Json document = fixture.store->_read();
  const Json& marks = document["timestamps"];
  if (!valid) FUZZ_CHECK(marks.empty());
  for (const auto& [key, time] : marks.items())
    FUZZ_CHECK(fits_limit(key, WEBHOOK_ID_LIMIT + WEBHOOK_TEXT_LIMIT + WEBHOOK_TEXT_LIMIT + WEBHOOK_ID_LIMIT + 3));
  const Json& log = document["meta"]["decision_log"];
  if (!valid) FUZZ_CHECK(log.empty());
  for (const Json& entry : log) {
    FUZZ_CHECK(fits_limit(entry, "market_slug", WEBHOOK_ID_LIMIT));
    FUZZ_CHECK(fits_limit(entry, "outcome", WEBHOOK_TEXT_LIMIT));
    FUZZ_CHECK(fits_limit(entry, "outcome_name", WEBHOOK_TEXT_LIMIT));
    FUZZ_CHECK(fits_limit(entry, "source", WEBHOOK_ID_LIMIT));
  }
  return 0;
}
