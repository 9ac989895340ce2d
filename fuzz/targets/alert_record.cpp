// The alert record readers: any JSON text gives an alert and an envelope, or
// the reader's error; a record read back from its own JSON is the same
// record (normalising the slug twice changes nothing).
#include "app/models.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/value/json.hpp"
#include "platform/value/record.hpp"

using namespace quillmoor::app;
namespace value = quillmoor::platform::value;

namespace {

// NaN compares unequal to itself: compare the canonical texts.
std::string canonical(const Json& j) { return value::dump_json(j, value::DumpOptions::canonical()); }

}  // namespace

FUZZ_TARGET(alert_record) {
  Json doc;
  try {
    doc = value::parse_json(quillmoor::fuzz::as_text(data, size));
  } catch (const value::JsonParseError&) {
    return 0;
  }
  try {
    auto a = QuillmoorAlert::from_json(doc);
    FUZZ_CHECK(QuillmoorAlert::_normalize_slug(a.market_slug) == a.market_slug);
    const Json j = a.to_json();
    FUZZ_CHECK(canonical(QuillmoorAlert::from_json(j).to_json()) == canonical(j));
  } catch (const value::ValidationError&) {
  }
  try {
    auto e = AlertEnvelope::from_json(doc);
    const Json j = e.to_json();
    FUZZ_CHECK(canonical(AlertEnvelope::from_json(j).to_json()) == canonical(j));
    if (e.alert) FUZZ_CHECK(QuillmoorAlert::_normalize_slug(e.alert->market_slug) == e.alert->market_slug);
  } catch (const value::ValidationError&) {
  }
  return 0;
}
