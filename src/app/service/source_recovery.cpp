// AlertService: recovering which strategy opened a position.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

constexpr const char* RECOVERED_COPY = "wallet-copy";
constexpr const char* RECOVERED_WHALE = "whale-trading";

// The stored decision lists searched for an opening, in this order.
constexpr const char* OPENING_LOGS[] = {"decision_log:wallet-copy", "decision_log:whale-trading", "decision_log"};

bool is_exact_bot_source(std::string_view source) { return source == RECOVERED_COPY || source == RECOVERED_WHALE; }

// A value's text ("" for a false-like one), trimmed.
std::string trimmed_text(const Json& v) { return si::text_or_empty(v, true); }
std::string folded_text(const Json& v) { return value::to_upper(trimmed_text(v)); }

// What the lookups compare of a position.
struct PositionIdentity {
  std::string slug;       // trimmed
  std::string outcome;    // trimmed, upper-cased
  std::string token;      // trimmed
  std::string condition;  // trimmed
  std::string wallet;     // trimmed, lower-cased
};

PositionIdentity identity_of(const Position& position) {
  PositionIdentity id;
  id.slug = std::string(value::strip(position.slug));
  id.outcome = value::to_upper(value::strip(position.outcome));
  id.token = std::string(value::strip(position.token_id.value_or("")));
  id.condition = std::string(value::strip(position.condition_id.value_or("")));
  id.wallet = value::to_lower(value::strip(position.proxy_wallet));
  return id;
}

// The wallet a tracked-wallet record stands for: its proxy_wallet, else its
// wallet, trimmed and lower-cased.
std::string candidate_wallet(const Json& item) {
  const Json& v = si::first_present({si::member_or_null(item, "proxy_wallet"), si::member_or_null(item, "wallet")});
  return value::to_lower(trimmed_text(v));
}

// A decision's time for ordering: a number with its fraction dropped, or
// text holding a whole number; anything else (missing, null, unreadable
// text, a number that is not finite) counts as 0.
double opening_time(const Json& entry) {
  const Json& t = si::member_or_null(entry, "timestamp");
  if (t.is_number()) {
    const double d = t.get<double>();
    return std::isfinite(d) ? std::trunc(d) : 0.0;
  }
  if (t.is_string()) {
    const std::optional<std::int64_t> whole = value::parse_int(t.get_ref<const std::string&>());
    return whole ? static_cast<double>(*whole) : 0.0;
  }
  return 0.0;
}

// Whether a decision is an opening by a bot strategy of this position, made
// in the current trading mode (a decision without a mode counts for both).
bool is_qualifying_opening(const Json& entry, const PositionIdentity& id, bool dry_run) {
  const Json& given_details = si::member_or_null(entry, "details");
  static const Json no_details = Json::object();
  const Json& details = given_details.is_object() ? given_details : no_details;
  auto e = [&](const char* key) -> const Json& { return si::member_or_null(entry, key); };
  auto d = [&](const char* key) -> const Json& { return si::member_or_null(details, key); };

  const Json& mode = d("dry_run");
  if (mode.is_boolean() && mode.get<bool>() != dry_run) return false;
  if (!si::is_bot_source(e("source"))) return false;
  if (value::to_lower(trimmed_text(e("action"))) != "open") return false;
  if (trimmed_text(si::first_present({e("market_slug"), d("market_slug"), d("slug")})) != id.slug) return false;

  const std::string token = trimmed_text(si::first_present({d("token_id"), d("tokenId")}));
  if (!id.token.empty() && !token.empty() && token == id.token) return true;
  if (id.outcome.empty()) return false;
  for (const Json* v : {&e("outcome"), &e("outcome_name"), &d("outcome"), &d("outcome_name")})
    if (folded_text(*v) == id.outcome) return true;
  return false;
}

// The slug a decision is filed under for the opening search.
std::string opening_slug(const Json& entry) {
  const Json& details = si::member_or_null(entry, "details");
  return trimmed_text(si::first_present({si::member_or_null(entry, "market_slug"),
                                         si::member_or_null(details, "market_slug"),
                                         si::member_or_null(details, "slug")}));
}

}  // namespace

// What the source recovery reads from the stores, copied and indexed by
// slug, token or wallet on first need. Outside a risk-monitor pass each
// lookup makes its own (so it reads the stores as they are); a pass keeps
// one for all its records (so it reads them as they were when the pass
// first asked).
struct AlertService::RecoverySources {
  // The decision lists' entries by their slug, each group newest first.
  std::optional<std::unordered_map<std::string, std::vector<Json>>> openings;
  // The model-vote results by trimmed slug, oldest kept first.
  std::optional<std::unordered_map<std::string, std::vector<Json>>> votes;
  // The copy strategy's wallet lists, in the order they are asked.
  std::optional<std::vector<std::pair<std::string, std::unordered_set<std::string>>>> tracked;
  // The whale trackers by trimmed slug, in their stored order.
  std::optional<std::unordered_map<std::string, std::vector<Json>>> trackers;
  // The bot-opened records' exact sources by token and by condition, with
  // the record's place in the section (the first one wins).
  struct Found {
    std::size_t place;
    std::string source;
  };
  std::optional<std::pair<std::unordered_map<std::string, Found>, std::unordered_map<std::string, Found>>> records;
};

namespace {

// The newest qualifying opening among the three decision lists, joined in
// their order and sorted by whole second, newest first (stable, so a tie
// keeps the join order); none for a blank slug or no qualifying entry.
std::optional<Json> newest_opening(AlertService::RecoverySources& sources, const StateStore& state,
                                   const Position& position, bool dry_run) {
  const PositionIdentity id = identity_of(position);
  if (id.slug.empty()) return std::nullopt;
  if (!sources.openings) {
    std::vector<std::pair<double, Json>> joined;
    for (const char* key : OPENING_LOGS) {
      Json list = state.get_meta(key);
      if (!list.is_array()) continue;
      for (Json& entry : list)
        if (entry.is_object()) joined.emplace_back(opening_time(entry), std::move(entry));
    }
    std::stable_sort(joined.begin(), joined.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    auto& by_slug = sources.openings.emplace();
    for (auto& [time, entry] : joined) {
      std::string slug = opening_slug(entry);
      by_slug[std::move(slug)].push_back(std::move(entry));
    }
  }
  auto group = sources.openings->find(id.slug);
  if (group == sources.openings->end()) return std::nullopt;
  for (const Json& entry : group->second)
    if (is_qualifying_opening(entry, id, dry_run)) return entry;
  return std::nullopt;
}

// A position figure as stored: 0.0 for an empty (zero) one.
double present_or_zero(double v) { return v != 0.0 ? v : 0.0; }

}  // namespace

// ---------------------------------------------------------------------------
// Store handles

std::shared_ptr<StrategyStateStore> AlertService::_get_copy_state_store() {
  if (!_copy_state_store) _copy_state_store = StrategyStateStore::open("copy_trading");
  return _copy_state_store;
}

std::shared_ptr<StrategyStateStore> AlertService::_get_whale_state_store() {
  if (!_whale_state_store) _whale_state_store = StrategyStateStore::open("whale_trading");
  return _whale_state_store;
}

// ---------------------------------------------------------------------------
// Lookups in the strategies' stores, the model votes and the records

namespace {

// The wallets a tracked-wallet value names (a list of wallet texts or
// records, or a mapping keyed by wallet), trimmed and lower-cased.
std::unordered_set<std::string> tracked_wallets(const Json& payload) {
  std::unordered_set<std::string> out;
  if (payload.is_array()) {
    for (const Json& item : payload) {
      if (item.is_string()) out.insert(value::to_lower(value::strip(item.get_ref<const std::string&>())));
      if (item.is_object()) out.insert(candidate_wallet(item));
    }
  } else if (payload.is_object()) {
    for (const auto& [key, v] : payload.items()) {
      out.insert(value::to_lower(value::strip(key)));
      if (v.is_object()) out.insert(candidate_wallet(v));
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<AlertService::RecoverySources> AlertService::_sources_for_lookup() const {
  return _recovery_sources ? _recovery_sources : std::make_shared<RecoverySources>();
}

void AlertService::_begin_recovery_pass() {
  if (_recovery_pass_depth++ == 0) _recovery_sources = std::make_shared<RecoverySources>();
}

void AlertService::_end_recovery_pass() {
  if (--_recovery_pass_depth == 0) _recovery_sources.reset();
}

bool AlertService::_wallet_is_tracked_for_copy(const Json& wallet, const Json& payload) {
  const std::string wanted = value::to_lower(trimmed_text(wallet));
  return !wanted.empty() && tracked_wallets(payload).contains(wanted);
}

std::string AlertService::_find_source_in_strategy_state(const Position& position) {
  const PositionIdentity id = identity_of(position);
  if (id.slug.empty()) return "";
  const auto sources = _sources_for_lookup();

  if (!id.wallet.empty()) {
    if (!sources->tracked) {
      const std::shared_ptr<StrategyStateStore> copy_store = _get_copy_state_store();
      auto& lists = sources->tracked.emplace();
      for (const char* key : {"tracked_wallets_manual_stats", "tracked_wallets_manual", "tracked_wallets_auto",
                              "tracked_wallets_whale_monitor"})
        lists.emplace_back(key, tracked_wallets(copy_store->get_meta(key)));
    }
    for (const auto& [key, wallets] : *sources->tracked) {
      if (!wallets.contains(id.wallet)) continue;
      return key == "tracked_wallets_whale_monitor" ? RECOVERED_WHALE : RECOVERED_COPY;
    }
  }

  if (!sources->trackers) {
    auto& by_slug = sources->trackers.emplace();
    Json trackers = _get_whale_state_store()->get_meta("whale_positions");
    if (trackers.is_object())
      for (auto& [tracker_key, tracker] : trackers.items())
        if (tracker.is_object()) {
          std::string slug = trimmed_text(si::member_or_null(tracker, "market_slug"));
          by_slug[std::move(slug)].push_back(std::move(tracker));
        }
  }
  auto group = sources->trackers->find(id.slug);
  if (group == sources->trackers->end()) return "";
  for (const Json& tracker : group->second) {
    auto t = [&](const char* key) -> const Json& { return si::member_or_null(tracker, key); };
    if (si::normalized_source(si::first_present({t("bot_opened_source"), t("source_origin"), t("source")})) !=
        RECOVERED_WHALE)
      continue;
    const std::string token = trimmed_text(t("token_id"));
    const std::string outcome = folded_text(si::first_present({t("outcome"), t("outcome_name")}));
    if ((!id.token.empty() && token == id.token) || (!id.outcome.empty() && outcome == id.outcome))
      return RECOVERED_WHALE;
  }
  return "";
}

std::string AlertService::_find_source_in_ai_confluence(const Position& position, std::string_view) const {
  const PositionIdentity id = identity_of(position);
  if (id.slug.empty()) return "";
  const auto sources = _sources_for_lookup();
  if (!sources->votes) {
    auto& by_slug = sources->votes.emplace();
    Json history = state->get_meta("ai_confluence_decisions");
    // Missing, empty or of another shape: nothing. Stored newest first: the
    // oldest kept result is asked first.
    if (history.is_array())
      for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->is_object()) {
          std::string slug = trimmed_text(si::member_or_null(*it, "market_slug"));
          by_slug[std::move(slug)].push_back(std::move(*it));
        }
  }
  auto group = sources->votes->find(id.slug);
  if (group == sources->votes->end()) return "";
  for (const Json& entry : group->second) {
    auto e = [&](const char* key) -> const Json& { return si::member_or_null(entry, key); };
    if (value::to_lower(trimmed_text(e("action"))) != "open") continue;
    if (!si::is_bot_source(e("source"))) continue;
    // The outcome as it is (no outcome matches no outcome), or the token of
    // a result that carries one; never the condition alone, which stands for
    // both outcomes of the market.
    const Json& details = e("details");
    const std::string token =
        trimmed_text(si::first_present({si::member_or_null(details, "token_id"), si::member_or_null(details, "tokenId")}));
    const bool outcome_match = folded_text(e("outcome")) == id.outcome;
    const bool token_match = !id.token.empty() && token == id.token;
    if (outcome_match || token_match) return si::normalized_source(e("source"));
  }
  return "";
}

std::string AlertService::_find_source_by_token_id(const Position& position) const {
  const PositionIdentity id = identity_of(position);
  if (id.token.empty() && id.condition.empty()) return "";
  const auto sources = _sources_for_lookup();
  if (!sources->records) {
    // Named references: clang 14 refuses structured bindings captured by a lambda.
    auto& indexes = sources->records.emplace();
    auto& by_token = indexes.first;
    auto& by_condition = indexes.second;
    state->view_managed_positions([&](const Json& records) {
      std::size_t place = 0;
      for (const auto& [key, record] : records.items()) {
        ++place;
        if (!record.is_object() || !value::truthy(si::member_or_null(record, "bot_opened"))) continue;
        const std::string source = trimmed_text(si::first_present(
            {si::member_or_null(record, "bot_opened_source"), si::member_or_null(record, "source")}));
        if (!is_exact_bot_source(source)) continue;
        by_token.try_emplace(trimmed_text(si::member_or_null(record, "token_id")),
                             RecoverySources::Found{place, source});
        by_condition.try_emplace(trimmed_text(si::member_or_null(record, "condition_id")),
                                 RecoverySources::Found{place, source});
      }
    });
  }
  const auto& [by_token, by_condition] = *sources->records;
  const RecoverySources::Found* first = nullptr;
  if (!id.token.empty())
    if (auto it = by_token.find(id.token); it != by_token.end()) first = &it->second;
  if (!id.condition.empty())
    if (auto it = by_condition.find(id.condition); it != by_condition.end() && (!first || it->second.place < first->place))
      first = &it->second;
  return first ? first->source : "";
}

// ---------------------------------------------------------------------------
// Recovery order, whale preference, decision-log search and rebuild

std::string AlertService::_recover_bot_opened_source(const Position& position, std::string_view key) {
  // Each answer is compared as returned: a bot source in another spelling
  // counts as nothing.
  if (const std::optional<std::string> logged = _infer_managed_source_from_decision_log(position, key);
      logged && is_exact_bot_source(*logged))
    return *logged;
  if (std::string voted = _find_source_in_ai_confluence(position, key); is_exact_bot_source(voted)) return voted;
  if (std::string tracked = _find_source_in_strategy_state(position); is_exact_bot_source(tracked)) return tracked;
  if (std::string by_token = _find_source_by_token_id(position); is_exact_bot_source(by_token)) return by_token;
  return "";
}

std::string AlertService::_prefer_whale_source(const Position& position, std::string_view current_source) {
  if (si::normalized_source(Json(current_source)) == RECOVERED_WHALE) return RECOVERED_WHALE;
  if (_find_source_in_strategy_state(position) == RECOVERED_WHALE) return RECOVERED_WHALE;
  if (_recover_bot_opened_source(position, _position_key(position.slug, position.outcome)) == RECOVERED_WHALE)
    return RECOVERED_WHALE;
  return std::string(current_source);
}

std::optional<std::string> AlertService::_infer_managed_source_from_decision_log(const Position& position,
                                                                                  std::string_view) const {
  const std::optional<Json> entry = newest_opening(*_sources_for_lookup(), *state, position, is_dry_run());
  if (!entry) return std::nullopt;
  return si::normalized_source(si::member_or_null(*entry, "source"));
}

std::optional<Json> AlertService::_recover_managed_position_from_decision_log(const Position& position,
                                                                            const std::string& key) {
  const std::optional<Json> found = newest_opening(*_sources_for_lookup(), *state, position, is_dry_run());
  if (!found) return std::nullopt;
  const Json& entry = *found;
  const Json& given_details = si::member_or_null(entry, "details");
  const Json details = given_details.is_object() ? given_details : Json::object();
  auto e = [&](const char* k) -> const Json& { return si::member_or_null(entry, k); };
  auto d = [&](const char* k) -> const Json& { return si::member_or_null(details, k); };
  // Values taken as stored (null when absent).
  auto stored = [](const Json& object, const char* k) -> const Json& { return si::member_or_null(object, k); };

  const std::string slug(value::strip(position.slug));
  const Json position_slug(slug);
  const Json position_outcome(position.outcome);
  const std::string source = si::normalized_source(e("source"));
  const double current_price = present_or_zero(position.cur_price != 0.0 ? position.cur_price : position.avg_price);
  const double price = position.avg_price != 0.0 ? position.avg_price : current_price;
  const std::string title =
      si::text_or_empty(si::first_present({e("question"), d("question"), d("title"), position_slug}), false);

  Json record = Json::object();
  record["title"] = title;
  record["question"] = title;
  record["wallet"] =
      si::text_or_empty(si::first_present({e("wallet"), d("source_wallet"), d("wallet")}), false);
  record["market_slug"] = slug;
  record["outcome"] = si::text_or_empty(si::first_present({d("outcome"), e("outcome"), position_outcome}), false);
  record["outcome_name"] =
      si::text_or_empty(si::first_present({d("outcome_name"), e("outcome_name"), position_outcome}), false);
  record["source"] = source;
  record["source_origin"] = source;
  record["bot_opened"] = true;
  record["bot_opened_source"] = source;
  record["share_size"] = present_or_zero(position.size);
  record["usd_size"] = stored(details, "usd_size");
  record["price"] = present_or_zero(price);
  record["source_id"] = stored(entry, "source_id");
  record["condition_id"] = si::is_set(position.condition_id) ? Json(*position.condition_id) : stored(details, "condition_id");
  record["token_id"] = si::is_set(position.token_id) ? Json(*position.token_id) : stored(details, "token_id");
  record["updated_at"] = stored(entry, "iso_timestamp");
  record["entry_price"] = record["price"];
  record["extreme_price"] = current_price != 0.0 ? current_price : present_or_zero(position.avg_price);
  record["extreme_price_updated_at"] = platform::now();
  record["trailing_stop_activated"] = false;

  state->set_copied_position_with_pnl(key, record, current_price);
  std::optional<Json> read_back = state->get_copied_position(key);
  si::log().info("Recovered {} managed position metadata for {} from decision log.", source, slug);
  return read_back ? std::move(*read_back) : std::move(record);
}

}  // namespace quillmoor::app
