// The whale strategy's readers of position payloads and leaderboard rows:
// one JSON document read three ways. As a leaderboard answer it gives a
// quality of three finite figures (the wallet's, or neutral); as a list its
// elements are tracker entries, bot positions and whale payloads, matched
// against each other by the three rules, which agree where they must; as an
// object it is a map of managed records, from which hydration builds the
// eight-key entry (the whale's source_notional as its notional when the record
// has one) or refuses a figure with a value error. Nothing else is ever
// raised.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/strategies/whale_trading.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/json_input.hpp"
#include "platform/value/json.hpp"
#include "platform/value/text.hpp"

namespace value = quillmoor::platform::value;
using quillmoor::app::Position;
using quillmoor::app::strategies::WhaleTradingStrategy;
using value::Json;
using W = WhaleTradingStrategy;

namespace {

std::string member_text(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !value::truthy(j[key])) return "";
  return j[key].is_string() ? j[key].get<std::string>() : value::to_text(j[key]);
}

// A bot position made of a document element, as the gateway would list it.
Position position_of(const Json& j) {
  double size = 0.0;
  if (j.is_object() && j.contains("size"))
    if (auto d = value::as_double(j["size"]); d && std::isfinite(*d)) size = *d;
  const std::string token = member_text(j, "asset"), condition = member_text(j, "conditionId");
  return Position("0xf", size, 0, 0, 0, 0, 0, 0, "", member_text(j, "slug"), "", "", member_text(j, "outcome"),
                  token.empty() ? std::nullopt : std::optional(token),
                  condition.empty() ? std::nullopt : std::optional(condition));
}

void check_quality(const Json& answer, const std::string& wallet) {
  Json quality;
  try {
    quality = W::_wallet_quality_from_answer(answer, wallet);
  } catch (const std::exception&) {
    FUZZ_CHECK(!"the leaderboard reader raised");
  }
  FUZZ_CHECK(quality.size() == 3);
  const double pnl = quality.at("pnl").get<double>();
  const double volume = quality.at("volume").get<double>();
  const double efficiency = quality.at("capital_efficiency").get<double>();
  FUZZ_CHECK(std::isfinite(pnl) && std::isfinite(volume) && std::isfinite(efficiency));
  FUZZ_CHECK(efficiency == (volume > 0 ? pnl / volume : 0.0));
}

void check_matching(const Json& list) {
  std::vector<const Json*> items;
  for (const Json& item : list) {
    if (items.size() >= 16) break;
    items.push_back(&item);
  }
  for (const Json* entry : items) {
    std::string name = member_text(*entry, "outcome_name");
    if (name.empty()) name = member_text(*entry, "outcome");
    const W::TrackedView tracked = W::_tracked_view(*entry, member_text(*entry, "market_slug"), name);
    FUZZ_CHECK(!tracked.outcome.empty());
    for (const Json* other : items) {
      const W::PositionView position = W::_held_view(position_of(*other));
      const W::PositionView payload = W::_payload_view(*other);
      const bool held = W::_held_match(tracked, position);
      const bool local = W::_local_match(tracked, position);
      // What the bot still holds is always found again for its close.
      FUZZ_CHECK(!held || local);
      // A shared token decides every column.
      if (!tracked.token.empty() && tracked.token == position.token) FUZZ_CHECK(held && local);
      if (!tracked.token.empty() && tracked.token == payload.token) FUZZ_CHECK(W::_active_match(tracked, payload));
    }
  }
}

void check_hydration(const Json& records) {
  for (const auto& [key, record] : records.items()) {
    if (!W::_is_whale_record(record)) continue;
    const std::string slug = member_text(record, "market_slug");
    if (slug.empty()) continue;
    Json entry;
    try {
      entry = W::_hydrated_entry(record, slug);
    } catch (const std::invalid_argument&) {
      continue;  // a figure that is no finite number
    }
    FUZZ_CHECK(entry.size() == 8);
    FUZZ_CHECK(entry.begin().key() == "market_slug" && entry["market_slug"] == slug);
    FUZZ_CHECK(entry["wallet"].is_string());
    FUZZ_CHECK(std::isfinite(entry["notional"].get<double>()) && std::isfinite(entry["timestamp"].get<double>()));
    if (record.contains("source_notional"))
      if (const auto whale = value::as_double(record["source_notional"]); whale && *whale != 0.0)
        FUZZ_CHECK(entry["notional"].get<double>() == *whale);
  }
}

}  // namespace

FUZZ_TARGET(whale_positions) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  const std::optional<Json> input = quillmoor::fuzz::json_input(data, size);
  if (!input) return 0;
  const Json& doc = *input;
  check_quality(doc, "");
  const Json& rows = doc.is_object() && doc.contains("data") ? doc["data"] : doc;
  if (rows.is_array())
    for (const Json& row : rows) {
      const std::string wallet = member_text(row, "proxyWallet");
      if (!wallet.empty()) check_quality(doc, wallet);
      break;
    }
  if (doc.is_array()) check_matching(doc);
  if (doc.is_object()) check_hydration(doc);
  return 0;
}
