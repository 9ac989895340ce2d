// AlertService: decision log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/json.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// The stored logs whose retired gate names are rewritten at start.
constexpr const char* MIGRATED_LOGS[] = {"decision_log", "decision_log:whale-trading", "decision_log:wallet-copy",
                                         "decision_log:manual-close", "decision_log:risk-monitor"};

// The sources the program itself produces each keep a list of their own;
// every other source text shares one list, so that outside texts cannot add
// lists without end.
constexpr const char* OWN_LOG_SOURCES[] = {"webhook",      "telegram",    "wallet-copy",  "whale-trading", "risk-monitor",
                                           "manual",       "manual-close", "dust-cleanup", "top_news"};
constexpr const char* SHARED_SOURCE_LOG = "decision_log:other";

// The key of the source's own list (the source given trimmed and not empty).
std::string source_log_key(const std::string& source) {
  for (const char* known : OWN_LOG_SOURCES)
    if (source == known) return "decision_log:" + source;
  return SHARED_SOURCE_LOG;
}

// A stored item's time for the age filter: a number, or text holding one;
// anything else (missing, null, zero, empty, unreadable text) counts as 0.
double item_time(const Json& item) {
  const Json& t = si::member_or_null(item, "timestamp");
  if (!value::truthy(t)) return 0.0;
  return si::number_or_none(t).value_or(0.0);
}

}  // namespace

void AlertService::_migrate_decision_log_gates() {
  long long changed_total = 0;
  for (const char* key : MIGRATED_LOGS) {
    Json log = state->get_meta(key);
    if (!log.is_array()) continue;
    long long changed = 0;
    for (auto& item : log) {
      if (!item.is_object()) continue;  // a hand-edited item is passed over
      const Json& gate = si::member_or_null(item, "gate");
      if (!gate.is_string() || gate.get_ref<const std::string&>() != "balance") continue;
      const std::string reason = si::member_text(item, "reason");
      const char* renamed = nullptr;
      if (reason.find("Unable to verify") != std::string::npos)
        renamed = "balance_verify_failed";
      else if (reason.find("Insufficient balance") != std::string::npos)
        renamed = "balance_insufficient";
      if (!renamed) continue;
      item["gate"] = renamed;
      ++changed;
    }
    if (changed > 0) state->set_meta(key, std::move(log));
    changed_total += changed;
  }
  if (changed_total != 0)
    si::log().info("Migrated {} decision log entries: gate='balance' -> 'balance_insufficient'/'balance_verify_failed'",
                   changed_total);
}

Json AlertService::_extract_labels_for_decision(const Json& entry, const Json& details) {
  // The first candidate that is text and not blank, trimmed.
  auto _coalesce = [](std::initializer_list<std::reference_wrapper<const Json>> candidates) -> std::string {
    for (const Json& c : candidates) {
      if (!c.is_string()) continue;
      auto text = value::strip(c.get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
    return {};
  };
  auto e = [&](const char* key) -> const Json& { return si::member_or_null(entry, key); };
  auto d = [&](const char* key) -> const Json& { return si::member_or_null(details, key); };

  std::string question_label = _coalesce({e("question"), d("question"), d("title")});
  std::string market_label =
      _coalesce({e("market_slug"), e("event_slug"), d("market_slug"), d("event_slug"), d("slug")});
  if (market_label.empty()) market_label = "Unknown market";
  std::string display_label = question_label.empty() ? market_label : question_label;
  if (question_label.empty() && market_label == "Unknown market" && value::truthy(e("gate"))) {
    const std::string gate = value::to_text(e("gate"));
    const Json& source = e("source");
    if (source.is_string() && source.get_ref<const std::string&>() == "wallet-copy")
      display_label = "Copy scan (" + gate + ")";
    else if (source.is_string() && source.get_ref<const std::string&>() == "whale-trading")
      display_label = "Whale scan (" + gate + ")";
  }
  std::string wallet_label = _coalesce({e("wallet"), d("wallet"), d("source_wallet"), d("wallet_addr")});

  Json labels = Json::object();
  labels["question_label"] = std::move(question_label);
  labels["market_label"] = std::move(market_label);
  labels["display_label"] = std::move(display_label);
  labels["wallet_label"] = std::move(wallet_label);
  return labels;
}

bool AlertService::_should_throttle_decision(const std::string& source, const std::string& gate,
                                             const std::string& market_slug, const std::string& wallet) {
  if (source != "whale-trading" || (gate != "duplicate" && gate != "duplicate_concurrent") || market_slug.empty())
    return false;
  const std::string key = source + ":" + gate + ":" + market_slug + ":" + wallet;
  const double now = platform::now();
  auto it = _decision_log_last_seen.find(key);
  const double last = it == _decision_log_last_seen.end() ? 0.0 : it->second;
  if (now - last < _decision_log_throttle_seconds) return true;
  _decision_log_last_seen[key] = now;
  return false;
}

void AlertService::record_decision(Json entry) {
  if (!entry.is_object()) throw std::invalid_argument("A decision entry must be an object.");
  Json labels;
  {
    const Json& given_details = si::member_or_null(entry, "details");
    static const Json no_details = Json::object();
    labels = _extract_labels_for_decision(entry, given_details.is_object() ? given_details : no_details);
  }
  const std::string source = si::member_text(entry, "source", true);
  const std::string gate = si::member_text(entry, "gate", true);
  if (_should_throttle_decision(source, gate, labels["market_label"].get<std::string>(),
                                labels["wallet_label"].get<std::string>()))
    return;

  // One reading of the clock stamps the entry and sets the cutoff of both logs.
  // The stored entry takes the given one's members (they are moved, not
  // copied): first the time and the labels, then the entry's own keys, where a
  // key of the entry that is already there keeps its slot.
  const double now = platform::now();
  Json stored = Json::object();
  auto& members = stored.get_ref<Json::object_t&>();
  members.reserve(2 + labels.size() + entry.size());
  members.emplace_back("timestamp", static_cast<std::int64_t>(now));
  members.emplace_back("iso_timestamp",
                       value::format_iso_utc(value::instant_from_seconds(now), value::TimeSpec::Auto));
  for (auto& [key, label] : labels.get_ref<Json::object_t&>()) members.emplace_back(key, std::move(label));
  for (auto& [key, item] : entry.get_ref<Json::object_t&>()) stored[key] = std::move(item);
  // The store refuses a number that is not finite: one here (a market
  // record's, an order answer's) is logged as null.
  value::null_non_finite(stored);
  const double cutoff = now - RETENTION_SECONDS;

  // The entry goes in front of each log, which keeps the items that are
  // objects and not older than the cutoff, at most `limit` of them (a stored
  // value that is no list is replaced).
  const auto limit = static_cast<std::size_t>(std::max(_decision_log_limit, 0));
  std::vector<std::string> logs{"decision_log"};
  if (!source.empty()) logs.push_back(source_log_key(source));
  state->prepend_to_lists(logs, std::move(stored), StateStore::ListCut{limit, cutoff, item_time});
}

}  // namespace quillmoor::app
