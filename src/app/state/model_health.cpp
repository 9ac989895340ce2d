// The model-health store: rolling windows of model-vote outcomes per model.
#include <cmath>
#include <limits>

#include "app/state/state.hpp"
#include "app/state/internal.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = state_internal;

namespace {

// Keeps a list of sample objects per model, cut to a window size stored in the same document.
// _normalize rebuilds a raw document in the expected shape, and _window_from turns whatever window
// value it finds into a count of at least 10. append_sample edits _state in place, drops the
// oldest samples beyond the window and schedules a save, while the getters return copies.
constexpr long long kDefaultWindow = 100;
constexpr long long kMinWindow = 10;

// Truncates toward zero and saturates, since casting a double outside the long long range is
// undefined. 12.9 gives 12 and 1e19 gives the largest long long. NaN passes both comparisons, so
// callers must rule it out first.
long long clamp_double(double d) {
  d = std::trunc(d);
  if (d >= 9.2e18) return std::numeric_limits<long long>::max();
  if (d <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

}  // namespace

std::shared_ptr<AIModelHealthStore> AIModelHealthStore::open(const std::filesystem::path& path) {
  auto s = _construct(
      path, []() -> std::shared_ptr<StateStore> { return std::shared_ptr<StateStore>(new AIModelHealthStore()); },
      [](const StateStore& st) { return dynamic_cast<const AIModelHealthStore*>(&st) != nullptr; }, "model health");
  // This cast checks nothing itself; it relies on the store having the type that the factory makes
  // and the predicate tests for.
  return std::static_pointer_cast<AIModelHealthStore>(s);
}

Json AIModelHealthStore::_empty_state() const {
  return Json::object({{"window_size", kDefaultWindow}, {"updated_at", nullptr}, {"models", Json::object()}});
}

// An unusable value gives the default, while a usable but small one is raised to the minimum: the
// string "1.5" gives 100, true becomes 1 and then 10, and 250.7 gives 250.
long long AIModelHealthStore::_window_from(const Json& value) {
  if (!platform::value::truthy(value)) return kDefaultWindow;
  long long n = kDefaultWindow;
  if (value.is_boolean()) {
    n = 1;
  } else if (platform::value::is_bigint(value)) {
    n = clamp_double(*platform::value::as_double(value));
  } else if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // Saturates, because a plain conversion of a larger value would turn negative and end up as
    // the minimum window.
    n = u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? std::numeric_limits<long long>::max()
                                                                             : static_cast<long long>(u);
  } else if (value.is_number_integer()) {
    n = value.get<long long>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN and the infinities have no integer value.
    if (!std::isfinite(d)) return kDefaultWindow;
    n = clamp_double(d);
  } else if (value.is_string()) {
    // A whole number: sign, digits and blanks around it ("1.5" is refused).
    auto parsed = platform::value::parse_int(value.get_ref<const std::string&>());
    if (!parsed) return kDefaultWindow;
    n = *parsed;
  } else {
    return kDefaultWindow;
  }
  return std::max(kMinWindow, n);
}

// Starts from the empty state and copies over known fields only, so other members of the document
// or of a model entry are dropped. Samples are not cut to the window here; that happens on the
// next append. raw is taken by value, so its parts can be moved out.
Json AIModelHealthStore::_normalize(Json raw) const {
  Json doc = _empty_state();
  if (!raw.is_object()) return doc;
  auto ws = raw.find("window_size");
  doc["window_size"] = _window_from(ws == raw.end() ? Json() : *ws);
  auto models = raw.find("models");
  if (models != raw.end() && models->is_object()) {
    Json& out = doc["models"];
    for (auto it = models->begin(); it != models->end(); ++it) {
      // Names are kept exactly as read; only blank ones are dropped.
      if (platform::value::strip(it.key()).empty() || !it.value().is_object()) continue;
      Json& entry = it.value();
      auto samples = entry.find("samples");
      auto updated = entry.find("updated_at");
      Json kept = Json::object();
      kept["samples"] = (samples != entry.end() && samples->is_array()) ? std::move(*samples) : Json::array();
      kept["updated_at"] = updated != entry.end() ? std::move(*updated) : Json();
      out[it.key()] = std::move(kept);
    }
  }
  auto updated = raw.find("updated_at");
  doc["updated_at"] = updated != raw.end() ? std::move(*updated) : Json();
  return doc;
}

Json AIModelHealthStore::get_models() const {
  const Json* models = _section_ptr("models");
  return (models && models->is_object()) ? *models : Json::object();
}

Json AIModelHealthStore::get_samples(const std::string& model) const {
  const Json* models = _section_ptr("models");
  if (!models || !models->is_object()) return Json::array();
  auto entry = models->find(model);
  if (entry == models->end() || !entry->is_object()) return Json::array();
  auto samples = entry->find("samples");
  if (samples == entry->end() || !samples->is_array()) return Json::array();
  return *samples;
}

void AIModelHealthStore::append_sample(const std::string& model, const Json& sample) {
  if (!sample.is_object()) return;
  // Runs before _state is touched, so a throw here leaves the document as it was.
  _require_finite(sample, "models." + model);
  // Stands in when the document has no usable models object; what is written to it is discarded on
  // return.
  Json detached = Json::object();
  Json* models = &detached;
  if (_state.is_object()) {
    auto it = _state.find("models");
    if (it != _state.end() && it->is_object()) models = &*it;
  }
  // A new model gets a null entry here, which the next line replaces with an empty record.
  Json& entry = (*models)[model];
  if (!entry.is_object()) entry = Json::object({{"samples", Json::array()}, {"updated_at", nullptr}});
  Json& samples = entry["samples"];
  if (!samples.is_array()) samples = Json::array();
  samples.push_back(sample);
  const Json* ws = _section_ptr("window_size");
  const auto window = static_cast<std::size_t>(std::max(kMinWindow, _window_from(ws ? *ws : Json())));
  // Samples are appended at the end, so the oldest go first: 103 samples with a window of 100 lose
  // the first 3. A window made smaller takes effect here in one cut.
  if (samples.size() > window) samples.erase(samples.begin(), samples.begin() + static_cast<long>(samples.size() - window));
  auto ts = sample.find("timestamp");
  // A sample without a timestamp sets both updated_at fields to null, even if they held a time
  // before.
  const Json stamp = ts != sample.end() ? *ts : Json();
  entry["updated_at"] = stamp;
  // Last, since adding a member to the document may move the members above.
  if (_state.is_object()) _state["updated_at"] = stamp;
  _schedule_save();
}

}  // namespace quillmoor::app
