/*
 * Turns JSON into the records that services exchange and back again, and brings outcome names,
 * market slugs and enumeration texts to one canonical form. Each from_json works in the same
 * order: a RecordReader takes the fields by key, finish() closes the validation, and only then is
 * the record put together. Each to_json runs a RecordWriter chain over the same keys, with
 * enumerations written as their text. A field therefore lives in up to four places that must
 * agree: the struct, the read, the construction and the write. Nothing here keeps state between
 * calls apart from constants.
 */
#include "app/models.hpp"

#include "platform/value/record.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
using value::Map;
using value::RecordReader;
using value::RecordWriter;

namespace {

// Linear search by member, which is enough for lists of two to seven entries. The view returned
// points into the text the list refers to, so for the constant arrays of the header it stays valid
// for the whole run. A number cast to the enumeration that is no member gives an empty view, not
// an exception.
template <class E, std::size_t N>
std::string_view value_in(const std::array<std::pair<E, std::string_view>, N>& members, E e) {
  for (const auto& m : members)
    if (m.first == e) return m.second;
  return {};
}

// The reverse search, by exact text: "BUY" gives TradeSide::buy, while "buy" or " BUY" matches
// nothing and throws. `name` serves only the message, where the rejected text appears as a quoted
// literal in front of it.
template <class E, std::size_t N>
E member_of(const std::array<std::pair<E, std::string_view>, N>& members, std::string_view v, const char* name) {
  for (const auto& m : members)
    if (m.second == v) return m.first;
  throw platform::ValueError(value::literal(Json(std::string(v))) + " is not a valid " + name);
}

// Member lists in the form the record reader takes.
#define QM_SEVERITY_MEMBERS \
  {{AlertSeverity::critical, "critical"}, {AlertSeverity::high, "high"}, {AlertSeverity::medium, "medium"}, \
   {AlertSeverity::low, "low"}}
// A macro because a bare braced list has no type of its own: it has to stand directly in the call,
// where the parameter gives it one. The pairs repeat TRADE_SIDE_VALUES, so a change to one needs
// the same change to the other.
#define QM_TRADE_SIDE_MEMBERS {{TradeSide::buy, "BUY"}, {TradeSide::sell, "SELL"}}
// Must hold the same seven pairs as ORDER_STATUS_VALUES. to_json writes from that array and
// from_json reads with this list, so a status found only in the array would be written and then
// refused on reading.
#define QM_ORDER_STATUS_MEMBERS                                                                                 \
  {{OrderStatus::pending, "pending"}, {OrderStatus::placed, "placed"}, {OrderStatus::filled, "filled"},         \
   {OrderStatus::partial_fill, "partial_fill"}, {OrderStatus::failed, "failed"}, {OrderStatus::timeout, "timeout"}, \
   {OrderStatus::rejected, "rejected"}}

}  // namespace

// The arrays list every declared member, so a proper member never gives an empty text. A member
// added to an enumeration needs its array entry too, or it would be written as "".
std::string_view value_of(AlertSeverity e) { return value_in(ALERT_SEVERITY_VALUES, e); }
std::string_view value_of(TradeSide e) { return value_in(TRADE_SIDE_VALUES, e); }
std::string_view value_of(OrderStatus e) { return value_in(ORDER_STATUS_VALUES, e); }

// These three invert value_of: alert_severity_from(value_of(e)) gives e back for each declared
// member. They take text directly, while the from_json functions go through the record reader's
// own enumeration check.
AlertSeverity alert_severity_from(std::string_view v) { return member_of(ALERT_SEVERITY_VALUES, v, "AlertSeverity"); }
TradeSide trade_side_from(std::string_view v) { return member_of(TRADE_SIDE_VALUES, v, "TradeSide"); }
OrderStatus order_status_from(std::string_view v) { return member_of(ORDER_STATUS_VALUES, v, "OrderStatus"); }

// ---- outcome ---------------------------------------------------------------------------

OutcomeSide::OutcomeSide(std::string_view text) : text_(value::to_upper(value::strip(text))) {}
// The text made by to_text may be a temporary. It lives until the delegated constructor has
// returned, and that constructor copies what it needs into text_, so no view outlives it. Keeping
// this view in a variable first would break that.
OutcomeSide::OutcomeSide(const Json& v)
    : OutcomeSide(value::truthy(v) ? std::string_view(value::to_text(v)) : std::string_view()) {}

// Built at run time during static initialisation, so a static object in another source file must
// not count on them being ready in its own constructor. Since outcomes compare by canonical text,
// OutcomeSide(" yes ") equals this one.
const OutcomeSide OutcomeSide::yes{"YES"};
const OutcomeSide OutcomeSide::no{"NO"};

// ---- alert records -----------------------------------------------------------------

std::optional<std::string> QuillmoorAlert::_normalize_slug(const std::optional<std::string>& slug) {
  // No slug stays no slug, but a slug with nothing left, such as "?x=1", becomes an empty string.
  // Traced: " /abc/?x=1 " is stripped to "/abc/?x=1", cut to "/abc/", and the first pass leaves
  // "abc". The sizes 5 and 3 differ, so a second pass runs, finds 3 and 3, and ends.
  if (!slug) return std::nullopt;
  std::string_view s = value::strip(*slug);
  // Query and fragment go before the slashes are trimmed, so that a link with
  // a slash before its query keeps no slash.
  s = s.substr(0, s.find_first_of("?#"));
  static const std::string base = "https://" + std::string(EXCHANGE_SITE_HOST);
  static const std::string event_prefix = base + "/event/", market_prefix = base + "/market/";
  // Trimming and the prefixes repeat until nothing changes, so a normalised
  // slug normalises to itself: what is stored reads back the same.
  for (std::size_t before = std::string_view::npos; before != s.size();) {
    // Comparing sizes is enough to detect a change, because each step in the loop only removes
    // characters. For the same reason the loop must end. The start value npos forces the first
    // pass, even for an empty text.
    before = s.size();
    // Stripping belongs inside the loop because removing slashes can expose white space: "/ abc /"
    // becomes " abc " in the first pass and "abc" in the second.
    s = value::strip(s);
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    // What follows a prefix may begin with a slash again. With "//abc" after the event prefix,
    // this pass leaves "/abc" and the next one "abc".
    if (s.starts_with(event_prefix)) s.remove_prefix(event_prefix.size());
    if (s.starts_with(market_prefix)) s.remove_prefix(market_prefix.size());
  }
  // The copy is needed: until here `s` is a view into the caller's string.
  return std::string(s);
}

// Works on its own copy of the record and touches the slug alone. The outcome needs nothing here,
// since OutcomeSide normalises itself when constructed.
QuillmoorAlert QuillmoorAlert::build(QuillmoorAlert fields) {
  fields.market_slug = _normalize_slug(fields.market_slug);
  return fields;
}

// Values go into locals first because OutcomeSide has no default constructor, so an empty alert
// cannot be made and then filled. The defaults given here repeat the member initialisers of the
// struct. If they drifted apart, an alert built in code and one read from JSON would differ.
QuillmoorAlert QuillmoorAlert::from_json(const Json& j) {
  RecordReader r(j, "QuillmoorAlert");
  auto source = r.get<std::string>("source", "webhook");
  auto source_id = r.optional<std::string>("source_id");
  auto severity = r.enumeration<AlertSeverity>("severity", QM_SEVERITY_MEMBERS, AlertSeverity::critical);
  auto question = r.optional<std::string>("question");
  // Read as it came; the normaliser runs only when the record is built below.
  auto market_slug = r.optional<std::string>("market_slug");
  auto outcome = r.required<std::string>("outcome");
  auto outcome_name = r.optional<std::string>("outcome_name");
  auto trade_side = r.enumeration<TradeSide>("trade_side", QM_TRADE_SIDE_MEMBERS, TradeSide::buy);
  auto usd_size = r.optional<double>("usd_size");
  auto share_size = r.optional<double>("share_size");
  auto max_price = r.optional<double>("max_price");
  auto raw_text = r.optional<std::string>("raw_text");
  auto metadata = r.get<Map>("metadata", Json::object());
  // Has to come before the values are used: the error that names the failing fields is raised by
  // this point, so the construction below sees valid values only.
  r.finish();
  // Designated initialisers must follow the declaration order of the struct, so moving a field
  // there means moving it here. A field left out compiles and silently keeps its default.
  return QuillmoorAlert{
      .source = std::move(source),
      .source_id = std::move(source_id),
      .severity = severity,
      .question = std::move(question),
      .market_slug = _normalize_slug(market_slug),
      .outcome = OutcomeSide(outcome),
      .outcome_name = std::move(outcome_name),
      .trade_side = trade_side,
      .usd_size = usd_size,
      .share_size = share_size,
      .max_price = max_price,
      .raw_text = std::move(raw_text),
      .metadata = std::move(metadata),
  };
}

// The calls follow the declaration order, which sets the order of the keys. The slug and outcome
// written are already canonical when they came through from_json or build, so reading the result
// back leaves them unchanged.
Json QuillmoorAlert::to_json() const {
  return RecordWriter()
      .field("source", source)
      .field("source_id", source_id)
      .field("severity", value_of(severity))
      .field("question", question)
      .field("market_slug", market_slug)
      .field("outcome", outcome.value())
      .field("outcome_name", outcome_name)
      .field("trade_side", value_of(trade_side))
      .field("usd_size", usd_size)
      .field("share_size", share_size)
      .field("max_price", max_price)
      .field("raw_text", raw_text)
      .field("metadata", metadata)
      .take();
}

// Neither field is required, so {} gives an envelope without text or alert, and code that uses the
// alert has to test for it. Every member has a default state, so this record can be filled in
// place.
AlertEnvelope AlertEnvelope::from_json(const Json& j) {
  RecordReader r(j, "AlertEnvelope");
  AlertEnvelope e;
  e.raw_text = r.optional<std::string>("raw_text");
  e.alert = r.record<QuillmoorAlert>("alert", false);
  r.finish();
  return e;
}

Json AlertEnvelope::to_json() const { return RecordWriter().field("raw_text", raw_text).field("alert", alert).take(); }

// Each field is optional, and unset is different from false, 0 or an empty list: it says that the
// request names no override. No range or cross-field rule is applied here, so the list of models
// and the list of web search flags may differ in length.
AIConfluenceProbeOverrides AIConfluenceProbeOverrides::from_json(const Json& j) {
  RecordReader r(j, "AIConfluenceProbeOverrides");
  AIConfluenceProbeOverrides o;
  o.ai_confluence_enabled = r.optional<bool>("ai_confluence_enabled");
  o.ai_confluence_mode = r.optional<std::string>("ai_confluence_mode");
  o.ai_confluence_models = r.optional<std::vector<std::string>>("ai_confluence_models");
  o.ai_web_search_enabled_models = r.optional<std::vector<bool>>("ai_web_search_enabled_models");
  o.ai_web_search_engine = r.optional<std::string>("ai_web_search_engine");
  o.ai_web_search_max_results = r.optional<std::int64_t>("ai_web_search_max_results");
  o.ai_web_search_max_total_results = r.optional<std::int64_t>("ai_web_search_max_total_results");
  o.ai_web_search_search_context_size = r.optional<std::string>("ai_web_search_search_context_size");
  o.ai_web_search_max_characters = r.optional<std::int64_t>("ai_web_search_max_characters");
  o.ai_web_search_allowed_domains = r.optional<std::vector<std::string>>("ai_web_search_allowed_domains");
  o.ai_web_search_excluded_domains = r.optional<std::vector<std::string>>("ai_web_search_excluded_domains");
  o.ai_web_search_user_location_city = r.optional<std::string>("ai_web_search_user_location_city");
  o.ai_web_search_user_location_region = r.optional<std::string>("ai_web_search_user_location_region");
  o.ai_web_search_user_location_country = r.optional<std::string>("ai_web_search_user_location_country");
  o.ai_web_search_user_location_timezone = r.optional<std::string>("ai_web_search_user_location_timezone");
  o.ai_provider_order = r.optional<std::vector<std::string>>("ai_provider_order");
  o.ai_min_allow_votes = r.optional<std::int64_t>("ai_min_allow_votes");
  o.ai_min_confidence = r.optional<double>("ai_min_confidence");
  o.ai_timeout_seconds = r.optional<double>("ai_timeout_seconds");
  o.ai_stale_context_confidence_cap = r.optional<double>("ai_stale_context_confidence_cap");
  r.finish();
  return o;
}

// Writes the unset overrides too, so the keys are the same whatever was given.
Json AIConfluenceProbeOverrides::to_json() const {
  return RecordWriter()
      .field("ai_confluence_enabled", ai_confluence_enabled)
      .field("ai_confluence_mode", ai_confluence_mode)
      .field("ai_confluence_models", ai_confluence_models)
      .field("ai_web_search_enabled_models", ai_web_search_enabled_models)
      .field("ai_web_search_engine", ai_web_search_engine)
      .field("ai_web_search_max_results", ai_web_search_max_results)
      .field("ai_web_search_max_total_results", ai_web_search_max_total_results)
      .field("ai_web_search_search_context_size", ai_web_search_search_context_size)
      .field("ai_web_search_max_characters", ai_web_search_max_characters)
      .field("ai_web_search_allowed_domains", ai_web_search_allowed_domains)
      .field("ai_web_search_excluded_domains", ai_web_search_excluded_domains)
      .field("ai_web_search_user_location_city", ai_web_search_user_location_city)
      .field("ai_web_search_user_location_region", ai_web_search_user_location_region)
      .field("ai_web_search_user_location_country", ai_web_search_user_location_country)
      .field("ai_web_search_user_location_timezone", ai_web_search_user_location_timezone)
      .field("ai_provider_order", ai_provider_order)
      .field("ai_min_allow_votes", ai_min_allow_votes)
      .field("ai_min_confidence", ai_min_confidence)
      .field("ai_timeout_seconds", ai_timeout_seconds)
      .field("ai_stale_context_confidence_cap", ai_stale_context_confidence_cap)
      .take();
}

// The envelope is required, the overrides are not. Leaving the overrides out has the same result
// as sending {}: a record with every override unset.
AIConfluenceProbeRequest AIConfluenceProbeRequest::from_json(const Json& j) {
  RecordReader r(j, "AIConfluenceProbeRequest");
  auto envelope = r.record<AlertEnvelope>("envelope");
  auto overrides = r.record<AIConfluenceProbeOverrides>("overrides", false);
  r.finish();
  // Both reads give something that may be empty. Dereferencing the envelope without a test relies
  // on finish() having thrown if it was absent or invalid; the overrides are tested because their
  // absence is allowed.
  return AIConfluenceProbeRequest{.envelope = std::move(*envelope),
                                  .overrides = overrides ? std::move(*overrides) : AIConfluenceProbeOverrides{}};
}

Json AIConfluenceProbeRequest::to_json() const {
  return RecordWriter().field("envelope", envelope).field("overrides", overrides).take();
}

// ---- order records -------------------------------------------------------------------

ParsedMarket ParsedMarket::from_json(const Json& j) {
  // Here slug, question, token_id and outcome are required. The slug is kept as given, without the
  // alert's normaliser. tick_size is text, so a value such as "0.010" keeps its digits, while
  // min_order_size becomes a double.
  RecordReader r(j, "ParsedMarket");
  auto slug = r.required<std::string>("slug");
  auto event_slug = r.optional<std::string>("event_slug");
  auto question = r.required<std::string>("question");
  auto token_id = r.required<std::string>("token_id");
  auto condition_id = r.optional<std::string>("condition_id");
  auto end_date = r.optional<std::string>("end_date");
  auto outcome = r.required<std::string>("outcome");
  auto outcome_name = r.optional<std::string>("outcome_name");
  // Absent means false, but an explicit null is an error, because null is accepted only for
  // optional fields.
  auto neg_risk = r.get<bool>("neg_risk", false);
  auto tick_size = r.optional<std::string>("tick_size");
  auto min_order_size = r.optional<double>("min_order_size");
  r.finish();
  return ParsedMarket{.slug = std::move(slug),
                      .event_slug = std::move(event_slug),
                      .question = std::move(question),
                      .token_id = std::move(token_id),
                      .condition_id = std::move(condition_id),
                      .end_date = std::move(end_date),
                      .outcome = OutcomeSide(outcome),
                      .outcome_name = std::move(outcome_name),
                      .neg_risk = neg_risk,
                      .tick_size = std::move(tick_size),
                      .min_order_size = min_order_size};
}

Json ParsedMarket::to_json() const {
  return RecordWriter()
      .field("slug", slug)
      .field("event_slug", event_slug)
      .field("question", question)
      .field("token_id", token_id)
      .field("condition_id", condition_id)
      .field("end_date", end_date)
      .field("outcome", outcome.value())
      .field("outcome_name", outcome_name)
      .field("neg_risk", neg_risk)
      .field("tick_size", tick_size)
      .field("min_order_size", min_order_size)
      .take();
}

// Neither size is required and the two are not checked against each other, so a request may carry
// one, both or none. The market slug is stored as given.
OrderRequest OrderRequest::from_json(const Json& j) {
  RecordReader r(j, "OrderRequest");
  auto market_slug = r.required<std::string>("market_slug");
  auto outcome = r.required<std::string>("outcome");
  auto outcome_name = r.optional<std::string>("outcome_name");
  // No default is passed, so a missing side is an error. An alert differs: its trade_side falls
  // back to buy.
  auto side = r.enumeration<TradeSide>("side", QM_TRADE_SIDE_MEMBERS);
  auto usd_size = r.optional<double>("usd_size");
  auto share_size = r.optional<double>("share_size");
  auto order_type = r.get<std::string>("order_type", "FOK");
  auto source = r.get<std::string>("source", "unknown");
  auto source_id = r.optional<std::string>("source_id");
  auto metadata = r.get<Map>("metadata", Json::object());
  // Like "FOK" and "unknown" above, this default and the 60.0 below repeat the struct's
  // initialisers and must change together with them.
  auto wait_for_fill = r.get<bool>("wait_for_fill", true);
  auto fill_timeout_seconds = r.get<double>("fill_timeout_seconds", 60.0);
  auto question = r.optional<std::string>("question");
  auto token_id = r.optional<std::string>("token_id");
  auto condition_id = r.optional<std::string>("condition_id");
  r.finish();
  return OrderRequest{.market_slug = std::move(market_slug),
                      .outcome = OutcomeSide(outcome),
                      .outcome_name = std::move(outcome_name),
                      .side = side,
                      .usd_size = usd_size,
                      .share_size = share_size,
                      .order_type = std::move(order_type),
                      .source = std::move(source),
                      .source_id = std::move(source_id),
                      .metadata = std::move(metadata),
                      .wait_for_fill = wait_for_fill,
                      .fill_timeout_seconds = fill_timeout_seconds,
                      .question = std::move(question),
                      .token_id = std::move(token_id),
                      .condition_id = std::move(condition_id)};
}

Json OrderRequest::to_json() const {
  return RecordWriter()
      .field("market_slug", market_slug)
      .field("outcome", outcome.value())
      .field("outcome_name", outcome_name)
      .field("side", value_of(side))
      .field("usd_size", usd_size)
      .field("share_size", share_size)
      .field("order_type", order_type)
      .field("source", source)
      .field("source_id", source_id)
      .field("metadata", metadata)
      .field("wait_for_fill", wait_for_fill)
      .field("fill_timeout_seconds", fill_timeout_seconds)
      .field("question", question)
      .field("token_id", token_id)
      .field("condition_id", condition_id)
      .take();
}

// With 10 requested and 4 filled the result is 6; with 10 requested and 10.5 filled it is 0, never
// negative. A requested size of 0 counts as present and gives 0, not an empty result.
std::optional<double> OrderResult::remaining_size() const {
  if (!requested_size) return std::nullopt;
  double rest = *requested_size - filled_size;
  // Written as "above zero" so that a NaN difference, for which the comparison is false, also
  // gives 0.0.
  return rest > 0.0 ? rest : 0.0;
}

// status and side have no default in the struct and none here, so both must be present. An absent
// filled_size reads as 0.0, whereas an absent requested_size or avg_fill_price stays unset.
OrderResult OrderResult::from_json(const Json& j) {
  RecordReader r(j, "OrderResult");
  auto status = r.enumeration<OrderStatus>("status", QM_ORDER_STATUS_MEMBERS);
  auto order_id = r.optional<std::string>("order_id");
  auto market_slug = r.required<std::string>("market_slug");
  // Stays a plain string and does not pass through OutcomeSide, so " yes" is kept with its blank
  // and its case.
  auto outcome = r.required<std::string>("outcome");
  auto side = r.enumeration<TradeSide>("side", QM_TRADE_SIDE_MEMBERS);
  auto requested_size = r.optional<double>("requested_size");
  auto filled_size = r.get<double>("filled_size", 0.0);
  auto avg_fill_price = r.optional<double>("avg_fill_price");
  auto order_type = r.optional<std::string>("order_type");
  auto error = r.optional<std::string>("error");
  auto raw_response = r.get<Map>("raw_response", Json::object());
  auto ws_confirmed = r.get<bool>("ws_confirmed", false);
  auto ws_fill_events = r.get<std::vector<Map>>("ws_fill_events", {});
  r.finish();
  return OrderResult{.status = status,
                     .order_id = std::move(order_id),
                     .market_slug = std::move(market_slug),
                     .outcome = std::move(outcome),
                     .side = side,
                     .requested_size = requested_size,
                     .filled_size = filled_size,
                     .avg_fill_price = avg_fill_price,
                     .order_type = std::move(order_type),
                     .error = std::move(error),
                     .raw_response = std::move(raw_response),
                     .ws_confirmed = ws_confirmed,
                     .ws_fill_events = std::move(ws_fill_events)};
}

// The outcome is written directly, being plain text already; status and side go through value_of
// to give the texts that from_json accepts.
Json OrderResult::to_json() const {
  return RecordWriter()
      .field("status", value_of(status))
      .field("order_id", order_id)
      .field("market_slug", market_slug)
      .field("outcome", outcome)
      .field("side", value_of(side))
      .field("requested_size", requested_size)
      .field("filled_size", filled_size)
      .field("avg_fill_price", avg_fill_price)
      .field("order_type", order_type)
      .field("error", error)
      .field("raw_response", raw_response)
      .field("ws_confirmed", ws_confirmed)
      .field("ws_fill_events", ws_fill_events)
      .take();
}

// Every field has a default, so {} reads as accepted with an empty reason. A sender that means a
// refusal must therefore write accepted as false.
ExecutionResult ExecutionResult::from_json(const Json& j) {
  RecordReader r(j, "ExecutionResult");
  ExecutionResult e;
  e.accepted = r.get<bool>("accepted", true);
  e.reason = r.get<std::string>("reason", "");
  e.order_id = r.optional<std::string>("order_id");
  e.details = r.get<Map>("details", Json::object());
  r.finish();
  return e;
}

// Writes `accepted` in both cases, so a refusal survives being read back and does not fall to the
// default of true.
Json ExecutionResult::to_json() const {
  return RecordWriter()
      .field("accepted", accepted)
      .field("reason", reason)
      .field("order_id", order_id)
      .field("details", details)
      .take();
}

}  // namespace quillmoor::app
