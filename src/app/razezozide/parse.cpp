// Market and event objects of the market-metadata service into records, and
// the two tests on a market's metadata.
#include <cmath>
#include <stdexcept>
#include <string>

#include "app/razezozide/razezozide.hpp"
#include "platform/clock.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
using namespace razezozide;

namespace {

// Reading the service's JSON: a value is "set" when it is truthy (not null,
// false, 0, "", [] or {}); its text form is the text itself, or the number in
// decimal.

const Json& null_json() {
  static const Json null;
  return null;
}

// The value under `key`, null when missing. Looking a key up in anything but
// an object fails.
const Json& at(const Json& obj, const char* key) {
  if (!obj.is_object()) {
    throw platform::ValueError(std::string("cannot look up '") + key + "' in a value that is not an object");
  }
  auto it = obj.find(key);
  return it == obj.end() ? null_json() : *it;
}

bool present(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// The text form when set, else none.
std::optional<std::string> set_text(const Json& v) {
  if (!value::truthy(v)) return std::nullopt;
  return value::to_text(v);
}

// The trimmed text form when set, none when it trims to nothing.
std::optional<std::string> set_text_trimmed(const Json& v) {
  if (!value::truthy(v)) return std::nullopt;
  std::string s(value::strip(value::to_text(v)));
  if (s.empty()) return std::nullopt;
  return s;
}

// The truth value when present and not null, else none.
std::optional<bool> flag_of(const Json& obj, const char* key) {
  const Json& v = at(obj, key);
  if (v.is_null()) return std::nullopt;
  return value::truthy(v);
}

// A text field taken over as sent; a value of another kind by its text form.
std::optional<std::string> plain_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return value::to_text(v);
}

const Json& object_or_empty(const Json& v) {
  static const Json empty = Json::object();
  return v.is_object() ? v : empty;
}

// A "tags", "markets" or similar value walked element by element: a list
// gives its elements; a text or an object gives nothing usable (their
// characters and keys are no objects); an empty value gives nothing; any
// other set value cannot be walked.
const Json& walkable(const Json& v, const char* what) {
  static const Json none = Json::array();
  if (!value::truthy(v) || v.is_string() || v.is_object()) return none;
  if (v.is_array()) return v;
  throw platform::ValueError(std::string("'") + what + "' cannot be walked: " + value::to_text(v));
}

std::vector<std::string> json_list(const Json& obj, const char* key) { return _coerce_json_list(at(obj, key)); }

// The fields a market and an event's child market both start from, computed
// one by one in table order (slug, question, outcomes, token ids, prices,
// negative-risk flag), so that of several bad lists the first is reported.
MetaMarket market_head(const Json& m) {
  std::string slug = set_text(at(m, "slug")).value_or("");
  std::string question = set_text(at(m, "question")).value_or("");
  std::vector<std::string> outcomes = json_list(m, "outcomes");
  std::vector<std::string> token_ids = json_list(m, "clobTokenIds");
  std::vector<std::string> prices = json_list(m, "outcomePrices");
  const bool neg_risk = value::truthy(at(m, "negRisk"));
  return MetaMarket(std::move(slug), std::move(question), std::move(outcomes), std::move(token_ids),
                    std::move(prices), neg_risk);
}

}  // namespace

namespace razezozide::detail {

Event build_event(const Json& e, const Json* market_obj) {
  const Json& em = object_or_empty(at(e, "eventMetadata"));
  const Json& mm = market_obj ? object_or_empty(at(*market_obj, "eventMetadata")) : object_or_empty(null_json());

  // The context text: the metadata objects ask "context_description" first,
  // the event itself "contextDescription" first.
  std::string context;
  {
    std::vector<const Json*> chain = {&at(em, "context_description"), &at(em, "contextDescription")};
    if (market_obj) {
      chain.push_back(&at(mm, "context_description"));
      chain.push_back(&at(mm, "contextDescription"));
    }
    chain.push_back(&at(e, "contextDescription"));
    chain.push_back(&at(e, "context_description"));
    chain.push_back(&at(e, "description"));
    for (const Json* v : chain) {
      if (value::truthy(*v)) {
        context = value::to_text(*v);
        break;
      }
    }
  }

  bool requires_regen = false;
  if (present(em, "context_requires_regen")) {
    requires_regen = value::truthy(at(em, "context_requires_regen"));
  } else if (market_obj && present(mm, "context_requires_regen")) {
    requires_regen = value::truthy(at(mm, "context_requires_regen"));
  }

  std::optional<std::string> updated_at;
  if (!at(em, "context_updated_at").is_null()) {
    updated_at = value::to_text(at(em, "context_updated_at"));
  } else if (market_obj && !at(mm, "context_updated_at").is_null()) {
    updated_at = value::to_text(at(mm, "context_updated_at"));
  }

  std::optional<std::string> category;
  if (const Json& c = at(e, "category"); c.is_object()) category = plain_text(at(c, "label"));

  std::optional<std::string> series_title;
  if (const Json& s = at(e, "series"); s.is_array() && !s.empty() && s.front().is_object()) {
    const Json& title = at(s.front(), "title");
    series_title = value::truthy(title) ? std::string(value::strip(value::to_text(title))) : std::string();
  }

  Event ev;
  const Json& id = at(e, "id");
  if (!id.is_null()) ev.id = id;
  ev.title = plain_text(at(e, "title"));
  ev.slug = plain_text(at(e, "slug"));
  ev.description = plain_text(at(e, "description"));
  ev.context_description = std::move(context);
  ev.context_requires_regen = requires_regen;
  ev.context_updated_at = std::move(updated_at);
  ev.category = std::move(category);
  ev.sport = _coerce_sport_label(at(e, "sport"));
  ev.event_date = set_text_trimmed(at(e, "eventDate"));
  ev.start_time = set_text_trimmed(at(e, "startTime"));
  ev.open_interest = _coerce_float(at(e, "openInterest"));
  ev.series_slug = set_text_trimmed(at(e, "seriesSlug"));
  ev.series_title = std::move(series_title);
  std::vector<std::string> labels;
  for (const auto& tag : walkable(at(e, "tags"), "tags")) {
    if (!tag.is_object()) continue;
    const Json& label = at(tag, "label");
    if (value::truthy(label)) labels.push_back(value::to_text(label));
  }
  ev.tag_labels = std::move(labels);
  ev.tag_ids = _extract_tag_ids(at(e, "tags"));
  return ev;
}

std::shared_ptr<Event> build_event_with_markets(const Json& e) {
  auto ev = std::make_shared<Event>(build_event(e, nullptr));
  std::vector<MetaMarket> children;
  for (const auto& m : walkable(at(e, "markets"), "markets")) {
    if (!m.is_object()) continue;
    MetaMarket child = market_head(m);
    child.condition_id = set_text(at(m, "conditionId"));
    child.event = EventLink::back_reference(ev);
    child.active = flag_of(m, "active");
    child.closed = flag_of(m, "closed");
    child.accepting_orders = flag_of(m, "acceptingOrders");
    child.description = set_text(at(m, "description")).value_or("");
    child.end_date = set_text(at(m, "endDate"));
    child.start_date = set_text(at(m, "startDate"));
    if (!child.start_date) child.start_date = set_text(at(e, "startDate"));
    children.push_back(std::move(child));
  }
  ev->markets = std::move(children);
  return ev;
}

}  // namespace razezozide::detail

MetaMarket RazezozideExecutor::_parse_meta_market(const Json& item) {
  // The parent event object is the first element of "events"; later ones
  // are never looked at.
  Json raw_event = Json::object();
  const Json& events = at(item, "events");
  if (value::truthy(events)) {
    if (events.is_array()) {
      raw_event = events.front();
    } else if (events.is_string()) {
      // Indexing a text gives its first character, which is no event.
      const auto& s = events.get_ref<const std::string&>();
      raw_event = s.substr(0, value::decode_utf8(s, 0).len);
    } else {
      throw platform::ValueError("market object's 'events' cannot be indexed: " + value::to_text(events));
    }
  }
  const Json& tags = at(item, "tags");
  std::vector<std::string> tag_values = _coerce_tag_list(tags);
  std::vector<std::string> tag_ids = _extract_tag_ids(tags);
  EventLink event_obj;
  if (raw_event.is_object() && !raw_event.empty()) event_obj = razezozide::detail::build_event(raw_event, &item);

  MetaMarket m = market_head(item);
  m.condition_id = set_text(at(item, "conditionId"));
  m.event = std::move(event_obj);
  m.best_bid = _coerce_float(at(item, "bestBid"));
  m.best_ask = _coerce_float(at(item, "bestAsk"));
  m.last_trade_price = _coerce_float(at(item, "lastTradePrice"));
  m.end_date = set_text(at(item, "endDate"));
  m.start_date = set_text(at(item, "startDate"));

  // Creation time: the market's own, else the parent event's, else the
  // parent event's start date (the market's own start date is no fallback).
  const Json* created = &at(item, "createdAt");
  if (!value::truthy(*created)) created = &at(raw_event, "createdAt");
  if (!value::truthy(*created)) created = &at(raw_event, "startDate");
  m.created_at = _coerce_timestamp(*created);

  m.volume = _coerce_float(at(item, "volume"));
  m.liquidity = _coerce_float(at(item, "liquidity"));
  m.tags = std::move(tag_values);
  m.tag_ids = std::move(tag_ids);

  // The 24-hour change is the only one read as a fraction to be turned into
  // a percentage; "priceChange" is the last resort and taken even when 0.
  const Json* change = &at(item, "priceChange");
  for (const char* key : {"priceChange24h", "price_change_24h", "oneDayPriceChange", "one_day_price_change"}) {
    if (value::truthy(at(item, key))) {
      change = &at(item, key);
      break;
    }
  }
  m.price_change_pct_24h = _coerce_percent(*change);
  m.one_hour_price_change = _coerce_float(at(item, "oneHourPriceChange"));
  m.one_week_price_change = _coerce_float(at(item, "oneWeekPriceChange"));
  m.one_month_price_change = _coerce_float(at(item, "oneMonthPriceChange"));
  m.one_year_price_change = _coerce_float(at(item, "oneYearPriceChange"));
  m.spread = _coerce_float(at(item, "spread"));
  m.order_min_size = _coerce_float(at(item, "orderMinSize"));
  m.order_price_min_tick_size = _coerce_float(at(item, "orderPriceMinTickSize"));
  m.sports_market_type = set_text_trimmed(at(item, "sportsMarketType"));
  m.competitive = _coerce_float(at(item, "competitive"));
  if (const Json& md = at(item, "marketMetadata"); md.is_object()) m.market_metadata = md;
  m.resolved = flag_of(item, "resolved");
  m.closed = flag_of(item, "closed");
  m.accepting_orders = flag_of(item, "acceptingOrders");
  m.active = flag_of(item, "active");
  if (const Json& st = at(item, "umaResolutionStatus"); !st.is_null()) {
    m.uma_resolution_status = value::to_lower(value::strip(value::to_text(st)));
  }
  m.resolved_by = set_text_trimmed(at(item, "resolvedBy"));
  m.uma_end_date = set_text(at(item, "umaEndDate"));
  m.description = set_text(at(item, "description")).value_or("");
  return m;
}

bool RazezozideExecutor::_market_is_breaking(const MetaMarket& market, const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    if (tag.find("breaking") != std::string::npos) return true;
  }
  std::string text = market.question;
  text += ' ';
  text += market.event_title().value_or("");
  text += ' ';
  text += market.event_slug().value_or("");
  text = value::to_lower(text);
  for (const char* keyword : {"breaking", "urgent", "just in", "live update", "ceasefire", "attack", "earthquake"}) {
    if (text.find(keyword) != std::string::npos) return true;
  }
  return false;
}

bool RazezozideExecutor::_is_recent_listing(std::optional<std::int64_t> created_at, std::int64_t hours) {
  if (!created_at) return false;
  auto now_ts = static_cast<__int128>(std::trunc(platform::now()));
  __int128 age = now_ts - *created_at;
  if (age < 0) age = 0;
  return age <= static_cast<__int128>(hours) * 3600;
}

}  // namespace quillmoor::app
