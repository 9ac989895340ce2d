// AlertService: alert details and the model vote's review snapshot.
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "app/config.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/ws_manager.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/number.hpp"
#include "platform/value/printf.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;
namespace net = platform::net;

namespace {

// Age limit of the market feed's book summary (seconds).
constexpr double BOOK_FEED_MAX_AGE_SECONDS = 10.0;

// What the order-book summary says of the book's raw minimum order size.
constexpr const char* MIN_ORDER_SIZE_INTERPRETATION =
    "This is a raw exchange-book field. Do not treat it as the bot's market-order USD minimum or as the 5-share "
    "limit-order minimum.";

// Used by _build_domain_persona when neither the tags nor the category give a label. It ends on
// the same three concerns as the domain wording, so the focus does not change with the persona.
constexpr const char* GENERAL_PERSONA =
    "You are a general Razezozide prediction-market auditor focused on contract meaning, mapping integrity, and "
    "execution risk.";

// The opt overloads turn an absent value into JSON null, so a key stays in the snapshot and reads
// as unknown instead of disappearing.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(); }
// Here a held JSON null and an absent value come out the same.
Json opt(const std::optional<Json>& v) { return v ? *v : Json(); }

std::string trimmed(std::string_view s) { return std::string(value::strip(s)); }
std::string trimmed(const std::string& s) { return trimmed(std::string_view(s)); }
// An absent text counts as an empty one, so callers need just one empty() test.
std::string trimmed(const std::optional<std::string>& s) { return s ? trimmed(*s) : std::string(); }
std::string trimmed_lower(std::string_view s) { return value::to_lower(value::strip(s)); }
std::string trimmed_lower(const std::string& s) { return trimmed_lower(std::string_view(s)); }
std::string trimmed_lower(const std::optional<std::string>& s) { return s ? trimmed_lower(*s) : std::string(); }

// Plain substring search without word boundaries and case-sensitive: callers lower-case the text
// first and pass lower-case parts.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}
// Unlike contains_any, this compares whole items for equality, so a tag must be exactly one of the
// wanted words. Callers pass the output of lower_tags.
bool holds_any(const std::vector<std::string>& items, std::initializer_list<std::string_view> wanted) {
  return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
    return std::find(wanted.begin(), wanted.end(), item) != wanted.end();
  });
}

// The trimmed, lower-cased tag labels that are not empty, in order.
std::vector<std::string> lower_tags(const std::vector<std::string>& tag_labels) {
  // Duplicates are kept; this list serves matching and is not what the snapshot shows.
  std::vector<std::string> out;
  for (const auto& label : tag_labels)
    if (std::string t = trimmed_lower(label); !t.empty()) out.push_back(std::move(t));
  return out;
}

// A figure of the market read: a number, a flag or numeric text; anything
// else fails with the conversion error.
double figure(const Json& v) {
  // The message is fixed, whatever the value was. _build_market_read tests for null before it
  // calls this, so an unknown figure is left out there while unreadable text raises.
  if (auto d = razezozide::_coerce_float(v)) return *d;
  throw std::invalid_argument("could not convert string to float: ''");
}

// A market field as the trend ladder reads it.
Json five_changes(const MetaMarket& m) {
  // The keys must equal those in the RUNGS table of _build_trend_ladder. A key spelled differently
  // would read as null there and its horizon would drop out of the alignment without an error.
  return Json{{"price_change_pct_24h", opt(m.price_change_pct_24h)},
              {"one_hour_price_change", opt(m.one_hour_price_change)},
              {"one_week_price_change", opt(m.one_week_price_change)},
              {"one_month_price_change", opt(m.one_month_price_change)},
              {"one_year_price_change", opt(m.one_year_price_change)}};
}

// The available form of the book summary.
Json book_form(std::optional<double> best_bid, std::optional<double> best_ask, std::optional<double> spread,
               Json tick_size, Json min_order_size, const char* source) {
  // Both the feed path and the HTTP path answer through this form, so a reader finds the same keys
  // either way and tells them apart by "source". The feed path passes null for the tick size and
  // the minimum order size.
  return Json{{"available", true},
              {"best_bid", opt(best_bid)},
              {"best_ask", opt(best_ask)},
              {"spread", opt(spread)},
              {"tick_size", std::move(tick_size)},
              {"min_order_size_raw", std::move(min_order_size)},
              {"min_order_size_unit", "exchange_book_field"},
              {"min_order_size_interpretation", MIN_ORDER_SIZE_INTERPRETATION},
              {"source", source}};
}

// GET <host>/book?token_id=<id>, no headers of its own; the time-out bounds
// each phase (connecting, waiting for a connection, sending, each wait for
// data) and the whole exchange, since a review waits for it: a book that
// trickles in never pauses long enough for a phase to end it.
net::HttpRequest book_request(const std::string& host, const std::string& token_id, double timeout) {
  net::HttpRequest r;
  r.method = "GET";
  r.url = host + "/book";
  r.query = {{"token_id", token_id}};
  r.with_timeout(timeout);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Alert details

Json AlertService::_build_alert_details(const QuillmoorAlert& alert, const ParsedMarket& market, bool dry_run) const {
  // The result is the kind of details object that _build_ai_confluence_snapshot takes: it reads
  // usd_size, share_size and source_wallet back from it, so renaming one of these keys here would
  // turn it into null there.
  Json details = Json::object();
  details["market_slug"] = market.slug;
  details["event_slug"] = opt(market.event_slug);
  details["question"] = market.question;
  details["outcome"] = market.outcome.value();
  details["outcome_name"] = opt(market.outcome_name);
  details["token_id"] = market.token_id;
  details["condition_id"] = opt(market.condition_id);
  details["end_date"] = opt(market.end_date);
  details["trade_side"] = std::string(value_of(alert.trade_side));
  // The alert's own size, or null. It stands for a sell; for a buy it is overwritten below by the
  // amount that would be spent, which takes the default size into account.
  details["usd_size"] = opt(alert.usd_size);
  details["share_size"] = opt(alert.share_size);
  details["dry_run"] = dry_run;
  // The key is set just when there is a wallet text. Without it the review snapshot falls back to
  // the wallet in the alert's metadata.
  if (std::string wallet = si::member_text(alert.metadata, "wallet", true); !wallet.empty())
    details["source_wallet"] = std::move(wallet);
  // A buy's details say what it spends.
  if (alert.trade_side == TradeSide::buy) details["usd_size"] = alert.spent_usd_size(settings.default_usd_size);
  return details;
}

// ---------------------------------------------------------------------------
// Review snapshot

platform::Task<AIConfluenceSnapshot> AlertService::_build_ai_confluence_snapshot(QuillmoorAlert alert,
                                                                               ParsedMarket market, Json details,
                                                                               std::optional<double> read_bound) {
  // The alert, market and details are the coroutine's own copies, so they stay valid across the
  // suspensions below, whatever the caller does with its objects meanwhile.
  auto looking_up = executor->get_market_by_slug(market.slug);
  const std::shared_ptr<MetaMarket> meta_market = co_await std::move(looking_up);
  // A token that is not among the market's own would make the review judge one contract while the
  // order buys another. The check stands before the event lookup and the book read, so a mismatch
  // costs no further requests.
  const auto& token_ids = meta_market->clob_token_ids;
  if (std::find(token_ids.begin(), token_ids.end(), market.token_id) == token_ids.end())
    throw std::invalid_argument("Resolved token_id does not belong to the fetched Razezozide market.");

  // The embedded event serves when it has both a context text and tags;
  // otherwise the event is looked up, and the answer (even none) replaces it.
  std::shared_ptr<const Event> event;
  // The aliasing constructor points at the embedded event but shares ownership of the whole
  // market, so the event stays alive without a copy, and both sources of an event fit one pointer
  // type.
  if (const Event* embedded = meta_market->event.get()) event = std::shared_ptr<const Event>(meta_market, embedded);
  // A context of nothing but white space counts as missing and leads to the lookup.
  const bool has_context = event && !trimmed(event->context_description).empty();
  // Either ids or labels will do; an empty list counts as none.
  const bool has_tags = event && ((event->tag_ids && !event->tag_ids->empty()) ||
                                  (event->tag_labels && !event->tag_labels->empty()));
  if (!(event && has_context && has_tags)) {
    // The slug is preferred as lookup key, and the id serves when the slug is absent or empty.
    const std::optional<std::string> event_slug = meta_market->event_slug();
    const std::optional<Json> event_id = meta_market->event_id();
    std::optional<Json> key;
    if (event_slug && !event_slug->empty())
      key = Json(*event_slug);
    else if (event_id && !event_id->is_null())
      key = *event_id;
    // With neither slug nor id there is nothing to look up, and an incomplete embedded event, or
    // none, is kept as it is.
    if (key) {
      auto fetching = executor->get_event_details(std::move(*key));
      event = co_await std::move(fetching);
    }
  }

  // A failed read comes back as a form with "available" false instead of an exception, so the
  // review goes on without a book. Cancellation still passes through.
  auto reading_book = _fetch_ai_orderbook_snapshot(market.token_id, read_bound);
  const Json book = co_await std::move(reading_book);

  // From here on event may be null. Each use falls back to false, an empty list or null, so a
  // market without an event still yields a full snapshot.
  const bool requires_regen = event && event->context_requires_regen.value_or(false);
  const std::optional<std::string> updated_at = event ? event->context_updated_at : std::nullopt;
  const std::string exposure_label = ai_confluence::build_exposure_label(alert, market);
  const std::vector<std::string> tag_labels =
      event && event->tag_labels ? *event->tag_labels : std::vector<std::string>{};
  const std::optional<std::string> category = event ? event->category : std::nullopt;
  // The outcome's name is preferred and steers the contract type: a name such as "Lakers" can lead
  // to named_outcome, whereas an absent name with outcome YES can lead to binary_yes_no.
  const std::string& outcome_name =
      market.outcome_name && !market.outcome_name->empty() ? *market.outcome_name : market.outcome.value();
  const Json contract_summary = _classify_market_contract(market.question, outcome_name, category, tag_labels);
  const Json market_type = si::member_or_null(contract_summary, "market_type");
  // The text form is for the helpers that take a string; the JSON value above goes into the
  // snapshot unchanged.
  const std::string market_type_text = si::text_or_empty(market_type, false);
  const std::string persona = _build_domain_persona(category, tag_labels, market_type_text);
  const std::string persona_reason = _build_domain_persona_reason(category, tag_labels, market_type_text);
  // _build_market_read computes its ladder from the same five fields, so the alignment it reports
  // agrees with this one.
  const Json trend_ladder = _build_trend_ladder(five_changes(*meta_market));

  const Json& metadata = alert.metadata;
  // The price the source traded at comes first and the general price is the fallback. If both are
  // null, the copy edge below is reported as unavailable.
  Json source_trade_price = si::member_or_null(metadata, "trade_price");
  if (source_trade_price.is_null()) source_trade_price = si::member_or_null(metadata, "price");
  // Without a cap for this source the ceiling is 1.0, the top of the price range, so the snapshot
  // shows 1.0 and not null.
  const std::optional<double> price_cap = _max_position_price_for_source(alert.source, get_runtime_config());
  const double ceiling = price_cap.value_or(1.0);
  // An unavailable book has no "best_ask", which reads as null here and makes the signal
  // unavailable and the entry not eligible.
  const Json copy_edge = _build_copy_edge_signal(source_trade_price, si::member_or_null(book, "best_ask"), ceiling);
  const std::optional<std::string> sport = _humanize_sport_label(
      event ? event->sport : std::nullopt, event ? event->series_title : std::nullopt, tag_labels);
  // This can raise through figure() when a value is not numeric, which ends the whole snapshot.
  Json market_read = _build_market_read(*meta_market, book, contract_summary, tag_labels);

  // The same sentence is used as the trade's meaning and as the claim to verify, so the two parts
  // of the review cannot drift apart.
  const std::string bet_meaning = _describe_bet_meaning(alert, market);
  Json snapshot = Json::object();
  snapshot["schema_version"] = 1;
  snapshot["execution"] = Json{{"style", "market_fok"},
                               {"size_unit", "usd_notional"},
                               {"market_order_min_notional_usd", 1.0},
                               {"limit_order_min_shares", 5.0},
                               {"max_position_price", ceiling},
                               {"notes", Json::array({"This bot currently executes BUYs as USD-sized market orders.",
                                                      "The AI may reduce usd_size only; it must never reinterpret "
                                                      "that as shares.",
                                                      "The 5-share minimum applies only to future limit-order AI "
                                                      "flows."})}};

  Json trade = Json::object();
  trade["source"] = alert.source;
  trade["source_id"] = opt(alert.source_id);
  trade["trade_side"] = std::string(value_of(alert.trade_side));
  trade["outcome"] = market.outcome.value();
  trade["outcome_name"] = opt(market.outcome_name);
  // Taken from the details and not from the alert, because for a buy the details hold the amount
  // that would be spent.
  trade["usd_size"] = si::member_or_null(details, "usd_size");
  trade["share_size"] = si::member_or_null(details, "share_size");
  trade["exposure_label"] = exposure_label;
  trade["bet_meaning"] = bet_meaning;
  trade["market_contract"] = contract_summary;
  snapshot["trade"] = std::move(trade);

  Json verification = Json::object();
  verification["claim"] = bet_meaning;
  verification["question"] = market.question;
  verification["outcome"] = market.outcome.value();
  verification["market_type"] = market_type;
  verification["focus"] = _build_web_verification_focus(category, tag_labels, market_type_text);
  snapshot["web_verification"] = std::move(verification);

  snapshot["persona"] = Json{{"domain", persona},
                             {"reason", persona_reason},
                             {"market_type", market_type},
                             {"tag_labels", tag_labels},
                             {"category", opt(category)}};
  snapshot["market_read"] = std::move(market_read);

  const MetaMarket& m = *meta_market;
  Json mj = Json::object();
  mj["slug"] = m.slug;
  mj["question"] = m.question;
  mj["condition_id"] = opt(m.condition_id);
  mj["selected_token_id"] = market.token_id;
  mj["outcomes"] = m.outcomes;
  mj["clob_token_ids"] = m.clob_token_ids;
  mj["outcome_prices"] = m.outcome_prices;
  mj["neg_risk"] = m.neg_risk;
  mj["end_date"] = opt(m.end_date);
  mj["active"] = opt(m.active);
  mj["closed"] = opt(m.closed);
  mj["resolved"] = opt(m.resolved);
  mj["accepting_orders"] = opt(m.accepting_orders);
  mj["volume"] = opt(m.volume);
  mj["liquidity"] = opt(m.liquidity);
  // The snapshot's key for the 24-hour change differs from the one the trend ladder reads,
  // price_change_pct_24h. This object is therefore no substitute for five_changes().
  mj["price_change_24h_pct"] = opt(m.price_change_pct_24h);
  mj["one_hour_price_change"] = opt(m.one_hour_price_change);
  mj["one_week_price_change"] = opt(m.one_week_price_change);
  mj["one_month_price_change"] = opt(m.one_month_price_change);
  mj["one_year_price_change"] = opt(m.one_year_price_change);
  mj["last_trade_price"] = opt(m.last_trade_price);
  // These quotes come from the market record, and the book read separately stands under
  // "orderbook". The two can differ; the copy edge uses the book's ask.
  mj["best_bid"] = opt(m.best_bid);
  mj["best_ask"] = opt(m.best_ask);
  mj["market_spread"] = opt(m.spread);
  mj["sports_market_type"] = opt(m.sports_market_type);
  mj["competitive"] = opt(m.competitive);
  mj["order_min_size"] = opt(m.order_min_size);
  mj["order_price_min_tick_size"] = opt(m.order_price_min_tick_size);
  // A missing or empty value becomes an empty object, as missing tags below become empty arrays,
  // so these fields do not turn null when unset.
  mj["market_metadata"] =
      m.market_metadata && value::truthy(*m.market_metadata) ? *m.market_metadata : Json::object();
  mj["trend_ladder"] = trend_ladder;
  mj["tags"] = m.tags && !m.tags->empty() ? Json(*m.tags) : Json::array();
  mj["tag_ids"] = m.tag_ids && !m.tag_ids->empty() ? Json(*m.tag_ids) : Json::array();
  mj["tag_hints"] = tag_labels;
  mj["orderbook"] = book;
  snapshot["market"] = std::move(mj);

  Json ej = Json::object();
  // Without an event the keys stay and hold null.
  ej["id"] = event ? opt(event->id) : Json();
  ej["slug"] = event ? opt(event->slug) : Json();
  ej["title"] = event ? opt(event->title) : Json();
  ej["description"] = event ? opt(event->description) : Json();
  ej["sport"] = opt(sport);
  ej["event_date"] = event ? opt(event->event_date) : Json();
  ej["start_time"] = event ? opt(event->start_time) : Json();
  ej["open_interest"] = event ? opt(event->open_interest) : Json();
  ej["series_slug"] = event ? opt(event->series_slug) : Json();
  ej["series_title"] = event ? opt(event->series_title) : Json();
  ej["context_description"] = event ? opt(event->context_description) : Json();
  ej["context_updated_at"] = opt(updated_at);
  ej["context_requires_regen"] = requires_regen;
  // _snapshot_only_confidence_cap reads this value, together with the context text and the
  // regeneration flag, to decide how far confidence is limited.
  ej["context_freshness"] = ai_confluence::context_freshness(updated_at, requires_regen);
  ej["category"] = opt(category);
  ej["tag_labels"] = tag_labels;
  snapshot["event"] = std::move(ej);

  const Json& wallet_detail = si::member_or_null(details, "source_wallet");
  // The raw price and trade price are both kept beside the copy edge, so a reader can see which of
  // them it was computed from: trade_price if present, else price.
  snapshot["source_signal"] =
      Json{{"wallet", value::truthy(wallet_detail) ? wallet_detail : si::member_or_null(metadata, "wallet")},
           {"notional", si::member_or_null(metadata, "notional")},
           {"price", si::member_or_null(metadata, "price")},
           {"trade_price", si::member_or_null(metadata, "trade_price")},
           {"copy_edge", copy_edge}};
  // _build_alert_details does not set available_balance_usdc, so the balance is null unless the
  // details were extended before they came here.
  snapshot["bot_state"] = Json{{"dry_run", is_dry_run()},
                               {"available_balance_usdc", si::member_or_null(details, "available_balance_usdc")},
                               {"default_usd_size", settings.default_usd_size},
                               {"max_usd_size", settings.max_usd_size}};
  co_return snapshot;
}

platform::Task<Json> AlertService::_fetch_ai_orderbook_snapshot(std::string token_id,
                                                                std::optional<double> read_bound) {
  // A feed entry within the age limit answers at once and saves the HTTP request. It carries no
  // tick size or minimum order size, so these are null in that case.
  if (auto cached = ws_manager->get_book_snapshot(token_id, BOOK_FEED_MAX_AGE_SECONDS))
    co_return book_form(cached->best_bid, cached->best_ask, cached->spread, Json(), Json(), "websocket");

  // The two are kept apart on purpose of use: the full text goes to the log, the class name alone
  // into the snapshot.
  std::string failure;
  std::string error_class;
  try {
    // Raised inside the try block, so a closed gateway ends in the unavailable form like a failed
    // request.
    if (!executor->_http) throw std::runtime_error("the market gateway is closed");
    // The tighter bound wins. With an own limit of, say, 5 seconds, a read bound of 2 gives 2, a
    // bound of 8 gives 5, and no bound gives 5.
    const double timeout = std::min(_ai_orderbook_timeout_seconds, read_bound.value_or(_ai_orderbook_timeout_seconds));
    auto sending = executor->_http->request(book_request(settings.ziva_host, token_id, timeout));
    const net::HttpResponse response = co_await std::move(sending);
    // An answer with another status is reported by its code, without a log line and without
    // reading the body.
    if (response.status != 200) co_return Json{{"available", false}, {"status_code", response.status}};
    const Json body = response.json();
    // Checked before the sides are read, since a body that is no object would otherwise look like
    // an empty book that is available.
    if (!body.is_object()) throw ai_confluence::WrongShapeError("the book answer is no JSON object");
    const Json& bids = si::member_or_null(body, "bids");
    const Json& asks = si::member_or_null(body, "asks");
    // A missing side, or one that is no array, is read as an empty side, so the other side's price
    // still gets through.
    const auto best_bid = razezozide::_best_book_price(bids.is_array() ? bids : Json::array(), "bid");
    const auto best_ask = razezozide::_best_book_price(asks.is_array() ? asks : Json::array(), "ask");
    std::optional<double> spread;
    // Both sides are needed; a one-sided book keeps a null spread. Rounding drops binary residue:
    // 0.50 - 0.47 is shown as 0.03 and not as 0.030000000000000027.
    if (best_bid && best_ask) spread = value::round_half_even(*best_ask - *best_bid, 6);  // a crossed book: below 0
    co_return book_form(best_bid, best_ask, spread, si::member_or_null(body, "tick_size"),
                        si::member_or_null(body, "min_order_size"), "http_book");
  } catch (const std::exception& e) {
    // Must come first: a swallowed cancellation would look like a mere missing book, and the
    // cancelled review would carry on.
    if (platform::is_cancellation(e)) throw;
    failure = platform::error_text(e);
    // Has to be taken inside the handler, as std::current_exception() is null once it has ended.
    error_class = ai_confluence::error_class_name(std::current_exception());
  }
  si::log().warning("Failed to build AI orderbook snapshot for {}: {}", token_id, failure);
  co_return Json{{"available", false}, {"error", error_class}};
}

// ---------------------------------------------------------------------------
// Contract and domain context

std::string AlertService::_describe_bet_meaning(const QuillmoorAlert& alert, const ParsedMarket& market) {
  // Upper case makes the comparisons with YES and NO below independent of spelling. The alert's
  // outcome serves when the market's is empty.
  const std::string outcome =
      value::to_upper(!market.outcome.value().empty() ? market.outcome.value() : alert.outcome.value());
  // The market's question comes first, then the alert's, and the slug as the last resort.
  std::string question;
  if (!market.question.empty())
    question = market.question;
  else if (alert.question && !alert.question->empty())
    question = *alert.question;
  else
    question = market.slug;
  question = trimmed(question);

  // Spelled out because NO is easily read as a bet on the named side. An outcome other than YES or
  // NO gets the neutral wording at the end.
  if (outcome == "NO")
    return "BUY NO means betting that the event will NOT happen: the answer to '" + question + "' is NO";
  if (outcome == "YES")
    return "BUY YES means betting that the event WILL happen: the answer to '" + question + "' is YES";
  return "BUY " + outcome + " on '" + question + "'";
}

Json AlertService::_classify_market_contract(std::string_view question, std::string_view outcome_name,
                                             const std::optional<std::string>& event_category,
                                             const std::vector<std::string>& tag_labels) {
  // The question is kept in two forms: the original case for the text of the meaning, lower case
  // for matching.
  const std::string question_text = trimmed(question);
  const std::string question_lower = value::to_lower(question_text);
  const std::string outcome_text = trimmed(outcome_name);
  const std::string outcome_upper = value::to_upper(outcome_text);
  const std::vector<std::string> tags = lower_tags(tag_labels);
  const std::string category_lower = trimmed_lower(event_category);

  std::string market_type;
  std::string meaning;
  // The order decides when several tests match: spread, then total, then yes/no. "Total points
  // over/under 210.5" with outcome "Yes" becomes over_under, since the yes/no test is reached
  // last. A question that speaks of both a spread and a total is typed as a spread.
  if (contains_any(question_lower, {"spread", "handicap", "line"}) ||
      holds_any(tags, {"spread", "handicap", "asian handicap", "point spread"})) {
    market_type = "spread";
    meaning = "YES means the named side covers the spread in '" + question_text + "'.";
  } else if (contains_any(question_lower, {"over/under", "over under", "total", "totals"}) ||
             holds_any(tags, {"over/under", "over under", "total", "totals"})) {
    market_type = "over_under";
    meaning = "YES means the total clears the threshold described in '" + question_text + "'.";
  } else if (outcome_upper == "YES" || outcome_upper == "NO") {
    // The sentence explains what YES means even when the outcome held is NO; the side of the bet
    // itself is told by _describe_bet_meaning.
    market_type = "binary_yes_no";
    meaning = "YES means the event happens as described in '" + question_text + "'.";
  } else {
    market_type = "named_outcome";
    meaning = "YES means the named outcome '" + outcome_text + "' wins or occurs in '" + question_text + "'.";
  }
  // market_type is matched by text in _build_web_verification_focus, so "spread" and "over_under"
  // must stay the same in both places. The tag hints keep their original spelling.
  return Json{{"market_type", market_type},
              {"contract_meaning", meaning},
              {"contract_scope", category_lower.empty() ? Json() : Json(category_lower)},
              {"tag_hints", tag_labels}};
}

// Turns a tag into a label: "us-politics" becomes "Us Politics", "NBA" stays, and "BITCOIN"
// becomes "Bitcoin" because it has more than five letters.
std::string AlertService::_humanize_domain_token(std::string_view token) {
  std::string text = trimmed(token);
  std::replace(text.begin(), text.end(), '-', ' ');
  std::replace(text.begin(), text.end(), '_', ' ');

  // Words are joined again with one space each, so tags that differ just in separators end up
  // equal. A blank tag gives an empty text, which the caller drops.
  const std::vector<std::string> words = value::split_words(text);
  std::string out;
  for (const auto& w : words) {
    // All capitals: some letter has case and none is lower case.
    const bool all_capitals = value::to_upper(w) == w && value::to_lower(w) != w;
    if (!out.empty()) out += ' ';
    // Length and slices count code points and not bytes, so a first letter of several bytes is not
    // cut apart.
    if (all_capitals && value::cp_length(w) <= 5)
      out += w;
    else
      out += value::to_upper(value::cp_slice(w, 0, 1)) + value::to_lower(value::cp_slice(w, 1));
  }
  return out;
}

std::vector<std::string> AlertService::_humanize_domain_labels(const std::optional<std::string>& event_category,
                                                               const std::vector<std::string>& tag_labels,
                                                               std::optional<int> limit) {
  // The category goes last, so a limit cuts it before it cuts tags, and a category that repeats a
  // tag adds nothing.
  std::vector<std::string> candidates = tag_labels;
  candidates.push_back(event_category.value_or(""));
  std::vector<std::string> labels;
  for (const auto& candidate : candidates) {
    std::string label = _humanize_domain_token(candidate);
    // Duplicates are compared after the conversion: "world-cup" and "World Cup" give one label, at
    // the place of the first.
    if (label.empty() || std::find(labels.begin(), labels.end(), label) != labels.end()) continue;
    labels.push_back(std::move(label));
  }
  // No limit keeps all labels. A negative one counts as 0; the clamp comes before the cast, which
  // would otherwise turn it into a huge size.
  if (limit && static_cast<std::size_t>(std::max(*limit, 0)) < labels.size())
    labels.resize(static_cast<std::size_t>(std::max(*limit, 0)));
  return labels;
}

// One item stands alone, two are joined as "A and B", and three or more as "A, B, and C", with a
// comma before the "and".
std::string AlertService::_natural_join(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) out += items[i] + ", ";
  return out + "and " + items.back();
}

std::string AlertService::_build_domain_persona(const std::optional<std::string>& event_category,
                                                const std::vector<std::string>& tag_labels,
                                                std::string_view /*market_type*/) {
  // At most _MAX_PERSONA_DOMAINS labels, which keeps the sentence short however many tags the
  // event has.
  const auto labels = _humanize_domain_labels(event_category, tag_labels, _MAX_PERSONA_DOMAINS);
  if (labels.empty()) return GENERAL_PERSONA;
  return "You are an expert in " + _natural_join(labels) +
         " prediction markets, focused on contract meaning, mapping integrity, and execution risk.";
}

std::string AlertService::_build_domain_persona_reason(const std::optional<std::string>& event_category,
                                                       const std::vector<std::string>& tag_labels,
                                                       std::string_view market_type) {
  // No limit here, so the reason can list more labels than the persona names. Both take them from
  // the same helper in the same order.
  const auto labels = _humanize_domain_labels(event_category, tag_labels);
  // Reached under the same condition as the general persona, so the two texts agree that no domain
  // was found.
  if (labels.empty()) return "fallback market_type: " + (market_type.empty() ? "unknown" : std::string(market_type));
  std::string out = "domain inferred from tag_labels: ";
  for (std::size_t i = 0; i < labels.size(); ++i) out += (i ? ", " : "") + labels[i];
  return out;
}

// The first matching topic wins, and the contract type counts just when no topic word is found. A
// "Crypto" category with a "Politics" tag gives the politics text, because that group is tested
// earlier.
std::string AlertService::_build_web_verification_focus(const std::optional<std::string>& event_category,
                                                        const std::vector<std::string>& tag_labels,
                                                        std::string_view market_type) {
  // Category and tags form one text, with spaces between them so that two labels do not run
  // together into a false match.
  std::string joined = trimmed_lower(event_category);
  for (const auto& tag : lower_tags(tag_labels)) joined += " " + tag;

  if (contains_any(joined, {"soccer", "football", "epl", "world cup", "champions league", "ucl"}))
    return "Search current squad news, injuries, qualification status, bookmaker odds, and analyst forecasts that "
           "bear on whether the claimed outcome is supported or contradicted.";
  if (contains_any(joined, {"nba", "nfl", "ncaaf", "basketball"}))
    return "Search current injuries, depth chart changes, recent results, betting odds, and analyst coverage that "
           "bear on whether the claimed outcome is supported or contradicted.";
  if (contains_any(joined, {"politics", "election", "government", "senate", "house"}))
    return "Search current polls, endorsements, ballot access, deadlines, and major announcements that bear on "
           "whether the claimed outcome is supported or contradicted.";
  if (contains_any(joined, {"crypto", "bitcoin", "ethereum", "defi", "finance", "fed", "rates"}))
    return "Search current official releases, market expectations, headlines, and analyst commentary that bear on "
           "whether the claimed outcome is supported or contradicted.";
  if (market_type == "spread") return "Search current evidence that affects whether the named side covers the spread.";
  if (market_type == "over_under") return "Search current evidence that affects whether the total clears the threshold.";
  return "Search current facts, reporting, and analyst commentary that bear on whether the claim is supported or "
         "contradicted.";
}

// ---------------------------------------------------------------------------
// Trend ladder

Json AlertService::_build_trend_ladder(const Json& market_payload) {
  // Shortest horizon first; this order is also the order of "sequence" and "present_horizons".
  static constexpr std::pair<const char*, const char*> RUNGS[] = {{"1h", "one_hour_price_change"},
                                                                  {"24h", "price_change_pct_24h"},
                                                                  {"1w", "one_week_price_change"},
                                                                  {"1mo", "one_month_price_change"},
                                                                  {"1y", "one_year_price_change"}};
  Json sequence = Json::array();
  Json present = Json::array();
  int positive = 0;
  int negative = 0;
  for (const auto& [horizon, key] : RUNGS) {
    const Json& v = si::member_or_null(market_payload, key);
    // Each horizon enters the sequence, with null where nothing is known, so its length does not
    // depend on the data.
    sequence.push_back(Json{{"horizon", horizon}, {"value", v}});
    // Anything but a number is skipped, which also makes the dereference of as_double() below
    // valid.
    if (!value::is_number_value(v)) continue;
    const double d = *value::as_double(v);
    // A comparison adds 1 or 0. A change of exactly 0 counts for neither side but is still listed
    // as present, which separates "flat" from "missing".
    positive += d > 0.0;
    negative += d < 0.0;
    present.push_back(horizon);
  }
  // Order matters: "mixed" must be tested before "up" and "down". +2 and -1 give mixed, +2 and 0
  // give up, zeros alone give flat, and no numbers at all give missing.
  const char* alignment = present.empty()               ? "missing"
                          : positive > 0 && negative > 0 ? "mixed"
                          : positive > 0                 ? "up"
                          : negative > 0                 ? "down"
                                                         : "flat";
  return Json{{"sequence", std::move(sequence)}, {"alignment", alignment}, {"present_horizons", std::move(present)}};
}

// ---------------------------------------------------------------------------
// Market read, copy edge and confidence cap

std::optional<std::string> AlertService::_humanize_sport_label(const std::optional<std::string>& sport,
                                                               const std::optional<std::string>& series_title,
                                                               const std::vector<std::string>& tag_labels) {
  // The series title and the tags are asked before the sport code, so a world cup or soccer tag
  // decides even when the code is missing or says something else.
  if (contains(trimmed_lower(series_title), "world cup")) return "soccer";
  for (const auto& label : tag_labels)
    if (const std::string t = trimmed_lower(label); t == "soccer" || t == "football") return "soccer";
  std::string code = trimmed_lower(sport);
  if (code == "fifwc" || code == "soccer") return "soccer";
  // Becomes null in the snapshot's event.
  if (code.empty()) return std::nullopt;
  // Other codes are just made readable: "ice-hockey" becomes "ice hockey".
  std::replace(code.begin(), code.end(), '-', ' ');
  std::replace(code.begin(), code.end(), '_', ' ');
  return code;
}

Json AlertService::_build_market_read(const MetaMarket& meta_market, const Json& book, const Json& contract_summary,
                                      const std::vector<std::string>& event_tag_labels) {
  const Json ask = si::member_or_null(book, "best_ask");
  const Json bid = si::member_or_null(book, "best_bid");
  // The book's spread is preferred; the market record's fills in when the book is unavailable or
  // one-sided.
  Json spread = si::member_or_null(book, "spread");
  if (spread.is_null()) spread = opt(meta_market.spread);
  const Json liquidity = opt(meta_market.liquidity);
  const Json volume = opt(meta_market.volume);
  const Json change = opt(meta_market.price_change_pct_24h);
  const Json trend = _build_trend_ladder(five_changes(meta_market));

  const std::string market_type = si::member_text(contract_summary, "market_type", true);
  const std::string sports_type = trimmed(meta_market.sports_market_type);

  // The summary lists what is known and skips the rest, for example "type spread; ask 0.53; bid
  // 0.51; spread 0.02; 24h +1.5%; liq 1200". The fields beside it keep the unrounded values.
  std::vector<std::string> fragments;
  if (!market_type.empty()) fragments.push_back("type " + market_type);
  if (!sports_type.empty()) fragments.push_back("book " + sports_type);
  if (!ask.is_null()) fragments.push_back("ask " + value::format_fixed(figure(ask), 2));
  if (!bid.is_null()) fragments.push_back("bid " + value::format_fixed(figure(bid), 2));
  if (!spread.is_null()) fragments.push_back("spread " + value::format_fixed(figure(spread), 2));
  // Tested for being a number and not just for null, so this part is left out and does not raise.
  // The sign is printed for rises too.
  if (value::is_number_value(change)) fragments.push_back("24h " + value::c_format("%+.1f", figure(change)) + "%");
  if (!liquidity.is_null()) fragments.push_back("liq " + value::format_fixed(figure(liquidity), 0));
  if (!volume.is_null()) fragments.push_back("vol " + value::format_fixed(figure(volume), 0));
  if (!event_tag_labels.empty()) {
    std::string tags = "tags ";
    // Three tags at most, to keep the line short; the full list stands under "tag_hints".
    for (std::size_t i = 0; i < event_tag_labels.size() && i < 3; ++i) tags += (i ? ", " : "") + event_tag_labels[i];
    fragments.push_back(std::move(tags));
  }
  std::string summary;
  for (std::size_t i = 0; i < fragments.size(); ++i) summary += (i ? "; " : "") + fragments[i];

  const Json& horizons = trend["present_horizons"];
  return Json{{"summary", summary},
              {"market_type", market_type.empty() ? Json() : Json(market_type)},
              {"sports_market_type", sports_type.empty() ? Json() : Json(sports_type)},
              {"best_ask", ask},
              {"best_bid", bid},
              {"spread", spread},
              {"price_change_24h_pct", change},
              {"trend_alignment", trend["alignment"]},
              {"present_trend_horizons", value::truthy(horizons) ? horizons : Json::array()},
              {"liquidity", liquidity},
              {"volume", volume},
              {"competitive", opt(meta_market.competitive)},
              {"tag_hints", event_tag_labels}};
}

// Tells how much worse the entry is now than the source's own. With source 0.50, ask 0.56 and
// ceiling 0.90 the gap is 0.06: 12 percent of the source price, 600 in gap_bps, label
// late_but_eligible.
Json AlertService::_build_copy_edge_signal(const Json& source_trade_price, const Json& current_best_ask,
                                           double max_position_price) {
  const std::optional<double> source = si::number_or_none(source_trade_price);
  const std::optional<double> ask = si::number_or_none(current_best_ask);
  const double ceiling = std::clamp(max_position_price, 0.0, 1.0);
  // For display; the eligibility test uses the unrounded ceiling.
  const double shown_ceiling = value::round_half_even(ceiling, 6);
  // The comparison is strict: an ask equal to the ceiling is not eligible, and neither is a
  // missing ask.
  const bool eligible = ask && *ask < ceiling;

  // The source price is a divisor below, so zero and negative prices end here. Eligibility depends
  // on the ask alone and is still reported.
  if (!source || !ask || *source <= 0.0)
    return Json{{"available", false},
                {"soft_signal_only", true},
                {"max_position_price", shown_ceiling},
                {"price_ceiling", shown_ceiling},
                {"current_entry_eligible", eligible}};

  const double gap = *ask - *source;
  // Eligibility is tested first, so an ask at or over the ceiling reads as blocked even if it is
  // below the source's price. The bands include their upper edge and use the unrounded gap.
  const char* label = !eligible    ? "hard_gate_blocked"
                      : gap <= 0.0  ? "better_or_equal_now"
                      : gap <= 0.03 ? "still_reasonable"
                      : gap <= 0.08 ? "late_but_eligible"
                                    : "materially_late";
  // gap_bps is the price difference times 10000, not a share of the source price; relative_gap_pct
  // gives that.
  return Json{{"available", true},
              {"soft_signal_only", true},
              {"source_trade_price", value::round_half_even(*source, 6)},
              {"current_best_ask", value::round_half_even(*ask, 6)},
              {"absolute_gap", value::round_half_even(gap, 6)},
              {"relative_gap_pct", value::round_half_even(gap / *source * 100.0, 4)},
              {"gap_bps", value::round_half_even(gap * 10000.0, 2)},
              {"label", label},
              {"max_position_price", shown_ceiling},
              {"price_ceiling", shown_ceiling},
              {"current_entry_eligible", eligible}};
}

// Limits confidence when the votes rest on the snapshot alone. No result means no cap, which holds
// for empty votes and as soon as one vote asked for a web search.
std::optional<double> AlertService::_snapshot_only_confidence_cap(const Json& snapshot, const Json& config,
                                                                  const Json& votes) {
  if (!votes.is_array() || votes.empty()) return std::nullopt;
  for (const auto& vote : votes)
    if (value::truthy(si::member_or_null(vote, "web_search_requested"))) return std::nullopt;

  const Json& event = si::member_or_null(snapshot, "event");
  const std::string context = si::member_text(event, "context_description", true);
  const std::string freshness = value::to_lower(si::member_text(event, "context_freshness", true));
  const bool regen = value::truthy(si::member_or_null(event, "context_requires_regen"));

  // A missing or empty setting gives 0.65. Each cap below is at most this base, so a configured
  // 0.5 also lowers the fixed 0.55 and 0.6 to 0.5.
  const Json& configured = si::member_or_null(config, "ai_stale_context_confidence_cap");
  const double base = value::truthy(configured) ? figure(configured) : 0.65;

  std::optional<double> cap;
  // Keeps the lowest cap offered, so the order of the two checks below does not matter. A stale
  // context of 80 characters offers 0.65 and then 0.6, and 0.6 stands.
  auto take = [&](double c) { cap = cap ? std::min(*cap, c) : c; };
  // An unknown age weighs more than a known stale one, so it is tested first; the regeneration
  // flag counts as stale.
  if (freshness == "missing" || freshness == "unknown")
    take(std::min(base, 0.55));
  else if (freshness == "stale" || regen)
    take(base);
  // Judged apart from the age: even a fresh context is capped when it is empty or short. The
  // length is in code points, so 119 is capped and 120 is not.
  if (context.empty())
    take(std::min(base, 0.55));
  else if (value::cp_length(context) < 120)
    take(std::min(base, 0.6));
  // Still empty when the context is long enough and neither its age nor the flag spoke against it.
  return cap;
}

}  // namespace quillmoor::app
