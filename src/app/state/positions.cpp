// Managed positions with their provenance, wallet alpha and shadow trades.
#include <fmt/format.h>

#include <stdexcept>

#include "app/state/state.hpp"
#include "app/state/internal.hpp"
#include "platform/value/text.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = state_internal;

namespace {

// Reads and writes managed positions, wallet scores and shadow trades as parts of one JSON
// document, `_state`. A position written on its own is prepared (date and source filled in),
// merged with the stored record if a bot opened that one, given its figures where asked, and
// handed to `_store_position`. The managed section and its lookup index `_managed_index` have to
// change together, so a writer either sets through the index or drops it. Position and shadow
// trade writers announce a change before touching the document, and mark it dirty and schedule the
// save last.
constexpr const char* kCopyTag = "wallet-copy";
constexpr const char* kWhaleTag = "whale-trading";

// Expects the form `tag_form` gives: a raw "Wallet_Copy" does not match, "wallet-copy" does.
bool is_bot_tag(const std::string& s) { return s == kCopyTag || s == kWhaleTag; }

// The normalised form of a tag field: its text, stripped, lower-cased, with
// "_" turned into "-" (kept for tracking_source).
std::string tag_form(const Json& payload, const char* field, bool keep_underscore = false) {
  if (!payload.is_object()) return "";
  auto it = payload.find(field);
  // A falsy value such as null or empty text counts as absent, so callers have one "no tag" answer
  // to handle.
  if (it == payload.end() || !platform::value::truthy(*it)) return "";
  std::string s = si::tag_text(*it);
  // "whale_trading" has to become "whale-trading" to match its constant, while "whale_monitor" is
  // compared with the underscore in place, so that field skips this step.
  if (!keep_underscore)
    for (auto& c : s)
      if (c == '_') c = '-';
  return s;
}

// The pointer leads into `obj` and may go stale once members are added or removed. Null means
// absent; a member holding JSON null still gives a pointer.
const Json* find_member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// An absent figure, or an answer that is no object, reads as 0.0. A member that is present is
// converted even when it is null, and that raises.
double api_field(const Json& api_position, const char* name) {
  if (!api_position.is_object()) return 0.0;
  const Json* v = find_member(api_position, name);
  return v ? si::to_float(*v) : 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Provenance

std::optional<std::string> StateStore::_normalize_managed_position_source(const Json& payload) {
  const std::string source = tag_form(payload, "source");
  const std::string bot_opened = tag_form(payload, "bot_opened_source");
  const std::string origin = tag_form(payload, "source_origin");
  const std::string tracking = tag_form(payload, "tracking_source", true);
  // Bot tags win over anything manual, in the order source, bot_opened_source, source_origin. With
  // source "whale-trading" and bot_opened_source "wallet-copy" the answer is "whale-trading".
  if (is_bot_tag(source)) return source;
  if (is_bot_tag(bot_opened)) return bot_opened;
  if (is_bot_tag(origin)) return origin;
  // A manual origin is still credited to the whale side when the tracking field names the monitor.
  if (origin == "manual") return tracking == "whale_monitor" ? std::string(kWhaleTag) : std::string("manual");
  if (tracking == "whale_monitor") return std::string(kWhaleTag);
  // A source of "manual" without an origin or tracking field also ends here; the caller then
  // leaves the source as written.
  return std::nullopt;
}

// Asks bot_opened_source first and source last, so a source edited later does not hide which bot
// opened the position. Empty text means that none of the three holds a bot tag; "manual" is not
// reported.
std::string StateStore::_canonical_bot_position_source(const Json& payload) {
  for (const char* field : {"bot_opened_source", "source_origin", "source"}) {
    std::string s = tag_form(payload, field);
    if (is_bot_tag(s)) return s;
  }
  return "";
}

Json StateStore::_prepare_position_payload(const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("A position record must be an object");
  Json copy = payload;
  // Tests presence, so an added_at given as null is kept.
  if (!copy.contains("added_at")) copy["added_at"] = platform::now();
  // A source that already names a bot keeps its spelling: "Wallet_Copy" is stored as given, and
  // readers normalise it.
  if (is_bot_tag(tag_form(copy, "source"))) return copy;
  auto answer = _normalize_managed_position_source(copy);
  // Here a source of "manual" beside a bot_opened_source of "whale_trading" turns into
  // "whale-trading".
  if (answer && !answer->empty()) copy["source"] = *answer;
  return copy;
}

// Merges the new data over the stored record if that one carries a bot tag; otherwise the new data
// comes back unchanged and will replace the record entirely. It reads the record about to be
// overwritten, so it has to run before the section changes.
Json StateStore::_preserve_existing_position_provenance(const std::string& key, Json position_data) const {
  const Json* section = _section_ptr("managed_positions");
  if (!section) throw _document_error("the document has no section 'managed_positions'");
  if (!section->is_object()) throw _document_error("the managed_positions section is not an object");
  const Json* found = _managed_index->find(*section, key);
  if (!found || !found->is_object()) return position_data;
  const Json& existing = *found;
  const std::string existing_source = _canonical_bot_position_source(existing);
  if (existing_source.empty()) return position_data;
  // Starting from the stored record keeps members the new data lacks, such as a wallet; where both
  // have a member, the new value wins.
  Json merged = existing;
  if (position_data.is_object())
    for (auto m = position_data.begin(); m != position_data.end(); ++m) merged[m.key()] = std::move(m.value());
  // Set after the merge, or a payload with source "manual" would strip the position of its bot
  // origin.
  merged["source"] = existing_source;
  merged["source_origin"] = existing_source;
  merged["bot_opened_source"] = existing_source;
  merged["bot_opened"] = true;
  // The first dates stand: a stored added_at of 100 beats a new 200. This matters even when the
  // caller gave no date, because `_prepare_position_payload` has filled in the current time by
  // now. A stored null gives way to the new value.
  for (const char* field : {"added_at", "bot_opened_at"}) {
    const Json* v = find_member(existing, field);
    if (v && !v->is_null()) merged[field] = *v;
  }
  return merged;
}

// ---------------------------------------------------------------------------
// Managed positions

namespace {
// Steps shared by the position writers: prepare, keep provenance, default
// the origin to the source.
Json prepared_record(const StateStore& store, const std::string& key, const Json& payload) {
  Json prepared = StateStore::_prepare_position_payload(payload);
  prepared = store._preserve_existing_position_provenance(key, std::move(prepared));
  // Presence decides, so an origin given as null stays null. A record with no source either gets a
  // null origin.
  if (!prepared.contains("source_origin")) {
    const Json* src = find_member(prepared, "source");
    // Copied before the insertion below, which may move the members and leave `src` dangling.
    Json origin = src ? *src : Json();
    prepared["source_origin"] = std::move(origin);
  }
  return prepared;
}
}  // namespace

void StateStore::_store_position(const std::string& key, Json record) {
  _before_section_change("managed_positions");
  // Checked ahead of the write, so a refused record leaves the stored one as it was.
  _require_finite(record, "managed_positions." + key);
  Json& section = _section_ref("managed_positions");
  if (!section.is_object()) throw _document_error("the managed_positions section is not an object");
  // Set through the index instead of directly in the section, so that the two stay in step for
  // later lookups.
  _managed_index->set(section, key, std::move(record));
  _mark_section_dirty("managed_positions");
  _schedule_save();
}

// Replaces the record under `key`, unless a bot opened the stored one: then the payload is merged
// into it.
void StateStore::set_copied_position(const std::string& key, const Json& payload) {
  _store_position(key, prepared_record(*this, key, payload));
}

void StateStore::update_managed_position_from_api(const std::string& key, const Json& payload,
                                                  const Json& api_position) {
  Json prepared = prepared_record(*this, key, payload);
  // The service's figures override members of the same name in the payload. They are converted
  // before anything is stored, so a failed conversion leaves the old record in place.
  prepared["percent_pnl"] = api_field(api_position, "percent_pnl");
  prepared["cash_pnl"] = api_field(api_position, "cash_pnl");
  prepared["current_value"] = api_field(api_position, "current_value");
  prepared["price"] = api_field(api_position, "cur_price");
  // The average price is a fallback: an entry price from the payload, or one carried over from a
  // stored bot position, stays.
  if (!prepared.contains("entry_price")) prepared["entry_price"] = api_field(api_position, "avg_price");
  _store_position(key, std::move(prepared));
}

// With an entry of 0.40, a current price of 0.50 and 10 shares, the gain is 1.00 in cash and 25
// percent, and the value is 5.00. If the entry or the current price is unknown, the record is
// stored without new figures.
void StateStore::set_copied_position_with_pnl(const std::string& key, const Json& payload,
                                              std::optional<double> current_price) {
  Json prepared = prepared_record(*this, key, payload);
  std::optional<Json> entry;
  // An entry price of 0 counts as unset and gives way to the price member, whereas a price of 0 is
  // accepted because it is tested for null alone. Entry 0 with price 0.5 therefore counts as an
  // entry of 0.5.
  if (const Json* e = find_member(prepared, "entry_price"); e && platform::value::truthy(*e))
    entry = *e;
  else if (const Json* p = find_member(prepared, "price"); p && !p->is_null())
    entry = *p;
  std::optional<Json> shares;
  // For a stored bot position the size may come from the old record when the payload omits it.
  if (const Json* s = find_member(prepared, "share_size"); s && !s->is_null()) shares = *s;
  if (entry && current_price) {
    const double e = si::to_float(*entry);
    const double cp = *current_price;
    // Written back as a number, so the text "0.25" is stored as 0.25 and an entry taken from price
    // becomes the record's own.
    prepared["entry_price"] = e;
    const double unit_pnl = cp - e;
    if (shares) {
      const double s = si::to_float(*shares);
      prepared["cash_pnl"] = unit_pnl * s;
      prepared["current_value"] = cp * s;
    } else {
      // Without a size this is the gain on a single share, and current_value is left alone.
      prepared["cash_pnl"] = unit_pnl;
    }
    // A zero entry has no meaningful percentage and would divide by zero, so it reports 0.0.
    prepared["percent_pnl"] = e != 0.0 ? unit_pnl / e * 100.0 : 0.0;
  }
  _store_position(key, std::move(prepared));
}

// Marks the section and schedules a save even when `key` is absent.
void StateStore::remove_copied_position(const std::string& key) {
  _before_section_change("managed_positions");
  Json& section = _section_ref("managed_positions");
  if (!section.is_object()) throw _document_error("the managed_positions section is not an object");
  // Erasing can move the remaining records, which would leave the index pointing at wrong places.
  if (section.erase(key) != 0) _managed_index->drop();
  _mark_section_dirty("managed_positions");
  _schedule_save();
}

// The record under `key` when it is an object; none when absent or not an object.
const Json* StateStore::_copied_position_ptr(const std::string& key) const {
  const Json* section = _section_ptr("managed_positions");
  if (!section) throw _document_error("the document has no section 'managed_positions'");
  if (!section->is_object()) throw _document_error("the managed_positions section is not an object");
  // The result points into the live section, so callers use it at once or copy it, as
  // `get_copied_position` does.
  const Json* found = _managed_index->find(*section, key);
  return found && found->is_object() ? found : nullptr;
}

std::optional<Json> StateStore::get_copied_position(const std::string& key) const {
  const Json* found = _copied_position_ptr(key);
  if (!found) return std::nullopt;
  return *found;
}

// A key holding something other than an object counts as absent; a missing or damaged section
// raises.
bool StateStore::has_copied_position(const std::string& key) const { return _copied_position_ptr(key) != nullptr; }

// Unlike the lookups by key, this reads a missing or damaged section as empty instead of raising.
// The result is a copy that later writes do not touch.
Json StateStore::get_all_managed_positions() const {
  const Json* section = _section_ptr("managed_positions");
  return (section && section->is_object()) ? *section : Json::object();
}

// Hands over the live section without copying it, so `read` must not keep the reference after it
// returns.
void StateStore::view_managed_positions(const std::function<void(const Json&)>& read) const {
  static const Json empty = Json::object();
  const Json* section = _section_ptr("managed_positions");
  read(section && section->is_object() ? *section : empty);
}

// Does not look at the old content, so it also replaces a damaged section.
void StateStore::clear_managed_positions() {
  _before_section_change("managed_positions");
  if (!_state.is_object()) throw _document_error("the document is not an object");
  _state["managed_positions"] = Json::object();
  _managed_index->drop();
  _mark_section_dirty("managed_positions");
  _schedule_save();
}

void StateStore::set_all_managed_positions(const Json& payload) {
  _before_section_change("managed_positions");
  if (!_state.is_object()) throw _document_error("the document is not an object");
  // Built aside because the provenance lookup below still needs the old section; clearing that
  // first would lose the bot tags. A payload that is no object leaves this empty and so empties
  // the section.
  Json fresh = Json::object();
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      // A value such as the number 7 is kept as it stands. Object entries are prepared and merged,
      // but get no default source_origin here.
      if (!it.value().is_object())
        fresh[it.key()] = it.value();
      else
        fresh[it.key()] = _preserve_existing_position_provenance(it.key(), _prepare_position_payload(it.value()));
    }
  }
  _require_finite(fresh, "managed_positions");
  _state["managed_positions"] = std::move(fresh);
  _managed_index->drop();
  _mark_section_dirty("managed_positions");
  _schedule_save();
}

// ---------------------------------------------------------------------------
// Wallet alpha

void StateStore::update_wallet_alpha(const std::string& wallet, long long points) {
  // The change is made on a copy and written back at the end, so the raise below leaves the stored
  // scores as they were.
  Json alphas = get_meta("wallet_alpha");
  if (!platform::value::truthy(alphas) || !alphas.is_object()) alphas = Json::object();
  Json score;
  auto it = alphas.find(wallet);
  if (it == alphas.end()) {
    // Scores never go below 0, so a first entry with negative points starts at 0.
    score = points > 0 ? Json(points) : Json(0);
  } else if (it->is_number_float()) {
    // A fractional score stays fractional: 1.5 plus 1 gives 2.5.
    const double sum = it->get<double>() + static_cast<double>(points);
    score = sum > 0 ? Json(sum) : Json(0);
  } else if (it->is_number_integer() || it->is_boolean()) {
    // A stored true counts as 1 and false as 0. With a score of 3 and points of -5 the sum is -2,
    // stored as 0.
    const long long current = it->is_boolean() ? (it->get<bool>() ? 1 : 0) : it->get<long long>();
    const long long sum = current + points;
    score = sum > 0 ? Json(sum) : Json(0);
  } else {
    throw platform::ValueError(fmt::format("Wallet alpha of {} is not a number: {}", wallet, it->dump()));
  }
  alphas[wallet] = std::move(score);
  set_meta("wallet_alpha", std::move(alphas));
}

// ---------------------------------------------------------------------------
// Shadow trades

namespace {
// The document's meta section, made when missing; `state` is an object.
Json& meta_created(Json& state) {
  if (!state.contains("meta")) state["meta"] = Json::object();
  return state["meta"];
}
}  // namespace

// Adding a slug that is already there replaces its trade.
void StateStore::add_shadow_trade(const std::string& slug, const Json& payload) {
  _before_meta_change("shadow_trades");
  if (!_state.is_object()) throw _document_error("the document is not an object");
  Json& meta = meta_created(_state);
  if (!meta.is_object()) throw _document_error("the meta section is not an object");
  if (!meta.contains("shadow_trades")) meta["shadow_trades"] = Json::object();
  Json& trades = meta["shadow_trades"];
  if (!trades.is_object()) throw _document_error("the stored shadow_trades is not an object");
  if (!payload.is_object()) throw std::invalid_argument("A shadow trade must be an object");
  _require_finite(payload, "meta.shadow_trades." + slug);
  Json record = payload;
  // Set after the copy, so a timestamp or resolved flag in the payload is overridden and a new
  // trade starts out unresolved.
  record["timestamp"] = platform::now();
  record["resolved"] = false;
  trades[slug] = std::move(record);
  _mark_meta_key_dirty("shadow_trades");
  _schedule_save();
}

// Not a plain read: it brings older records into the present shape inside the store, then returns
// a copy.
Json StateStore::get_all_shadow_trades() {
  _before_meta_change("shadow_trades");
  if (!_state.is_object()) throw _document_error("the document is not an object");
  // Asked beforehand because `_state["meta"]` would create the member, and reading should not add
  // it.
  const bool has_meta = _state.contains("meta");
  Json detached_meta = Json::object();
  Json detached_trades = Json::object();
  // Positions move when members are added or removed, so the members are
  // looked up again after each such change instead of being held.
  auto meta_ptr = [&]() -> Json* { return has_meta ? &_state["meta"] : &detached_meta; };
  auto trades_ptr = [&]() -> Json* {
    Json* m = meta_ptr();
    if (m->is_object()) {
      auto it = m->find("shadow_trades");
      if (it != m->end()) return &*it;
    }
    return &detached_trades;
  };

  // An empty object is falsy too, so trades at the former top-level place move in whether meta
  // lacks the key or holds it empty. Trades already in meta win, and the top-level ones then stay
  // put.
  if (!platform::value::truthy(*trades_ptr())) {
    auto top = _state.find("shadow_trades");
    if (top != _state.end() && top->is_object()) {
      // Taken out first, since the erase ends the life of the member `top` points to.
      Json moved = std::move(*top);
      _state.erase("shadow_trades");
      Json* m = meta_ptr();
      if (m->is_object()) {
        (*m)["shadow_trades"] = std::move(moved);
        _mark_meta_key_dirty("shadow_trades");
      } else {
        detached_trades = std::move(moved);
      }
    }
  }

  Json* trades = trades_ptr();
  if (!trades->is_object()) throw _document_error("the stored shadow_trades is not an object");
  _forget_meta_text("shadow_trades");  // its records may be completed below
  for (auto it = trades->begin(); it != trades->end(); ++it) {
    Json& record = it.value();
    if (!record.is_object()) throw _document_error(fmt::format("the shadow trade {} is not an object", it.key()));
    if (!record.contains("market_slug")) {
      record["market_slug"] = it.key();
      _schedule_save();
    }
    if (!record.contains("tag_ids")) {
      record["tag_ids"] = Json::array();
      _schedule_save();
    }
    if (!record.contains("tag_labels")) {
      record["tag_labels"] = Json::array();
      _schedule_save();
    }
    // Renames the older field unless a timestamp exists. Under the key "old", {"recorded_at": 5}
    // ends as market_slug "old", two empty tag lists and timestamp 5.
    if (!record.contains("timestamp") && record.contains("recorded_at")) {
      Json t = std::move(record["recorded_at"]);
      record.erase("recorded_at");
      record["timestamp"] = std::move(t);
      _schedule_save();
    }
  }
  return *trades;
}

// An unknown slug, or no trades at all, returns quietly without a save and without checking
// `updates`.
void StateStore::update_shadow_trade(const std::string& slug, const Json& updates) {
  _before_meta_change("shadow_trades");
  if (!_state.is_object()) throw _document_error("the document is not an object");
  Json& meta = meta_created(_state);
  if (!meta.is_object()) return;
  auto trades = meta.find("shadow_trades");
  if (trades == meta.end() || !trades->is_object()) return;
  auto rec = trades->find(slug);
  if (rec == trades->end()) return;
  if (!rec->is_object()) throw _document_error(fmt::format("the shadow trade {} is not an object", slug));
  _require_finite(updates, "meta.shadow_trades." + slug);
  // The merge is shallow: a nested object is replaced whole, and members not named in `updates`
  // stay.
  if (updates.is_object())
    for (auto u = updates.begin(); u != updates.end(); ++u) (*rec)[u.key()] = u.value();
  _mark_meta_key_dirty("shadow_trades");
  _schedule_save();
}

// Once shadow trades exist this saves even if `slug` is not among them; without them it returns
// with no save.
void StateStore::remove_shadow_trade(const std::string& slug) {
  _before_meta_change("shadow_trades");
  if (!_state.is_object()) throw _document_error("the document is not an object");
  Json& meta = meta_created(_state);
  if (!meta.is_object()) return;
  auto trades = meta.find("shadow_trades");
  if (trades == meta.end() || !trades->is_object()) return;
  trades->erase(slug);
  _mark_meta_key_dirty("shadow_trades");
  _schedule_save();
}

void StateStore::clear_all_shadow_trades() {
  _before_meta_change("shadow_trades");
  if (!_state.is_object()) throw _document_error("the document is not an object");
  Json& meta = meta_created(_state);
  if (!meta.is_object()) throw _document_error("the meta section is not an object");
  // Overwrites whatever was stored, so this also recovers from a shadow_trades value that is no
  // object.
  meta["shadow_trades"] = Json::object();
  _mark_meta_key_dirty("shadow_trades");
  _schedule_save();
}

}  // namespace quillmoor::app
