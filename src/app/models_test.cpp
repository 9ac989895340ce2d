// Shared records: defaults, validation, enumerations, outcome conversion and
// slug normalisation, JSON form.
#include "app/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "app/utils/utils.hpp"
#include "platform/value/json.hpp"
#include "platform/value/record.hpp"

using namespace quillmoor::app;
using quillmoor::platform::value::ValidationError;

namespace {

std::string compact(const Json& j) {
  return quillmoor::platform::value::dump_json(j, quillmoor::platform::value::DumpOptions::compact(false));
}

// The names of the fields a ValidationError reports.
template <class R>
std::vector<std::string> failing_fields(const Json& j) {
  // An empty list means the record was accepted. Exceptions of another type are not caught here,
  // so they fail the calling test instead of looking like a validation result.
  try {
    R::from_json(j);
  } catch (const ValidationError& e) {
    std::vector<std::string> out;
    // Only the first part of each location is kept, so an error at alert, outcome would be listed
    // as "alert". An error without a location becomes an empty string, because front() on an empty
    // vector is undefined.
    for (const auto& fe : e.errors()) out.push_back(fe.loc.empty() ? "" : fe.loc.front());
    return out;
  }
  return {};
}

TEST(QuillmoorAlert, DefaultsAndJsonForm) {
  auto a = QuillmoorAlert::from_json(Json{{"outcome", "yes"}});
  // The text is compared instead of the parsed value, so the order of the keys is pinned as well,
  // along with unset optional fields being written as null and not left out.
  EXPECT_EQ(compact(a.to_json()),
            R"({"source":"webhook","source_id":null,"severity":"critical","question":null,"market_slug":null,)"
            R"("outcome":"YES","outcome_name":null,"trade_side":"BUY","usd_size":null,"share_size":null,)"
            R"("max_price":null,"raw_text":null,"metadata":{}})");
  EXPECT_EQ(failing_fields<QuillmoorAlert>(Json::object()), std::vector<std::string>{"outcome"});

  // Round trip of a full record; unknown keys are dropped; 25 reads as 25.0.
  Json full = {{"source", "telegram"}, {"source_id", "abc"}, {"severity", "low"},       {"question", "Q?"},
               {"market_slug", "m"},   {"outcome", " no "},  {"outcome_name", "No"},   {"trade_side", "SELL"},
               {"usd_size", 25},       {"share_size", 3.5},  {"max_price", 0.4},       {"raw_text", "t"},
               {"metadata", {{"token_id", "1"}}},            {"extra", 1}};
  auto b = QuillmoorAlert::from_json(full);
  // The outcome is trimmed and upper-cased while it is read, so " no " is stored as "NO".
  EXPECT_EQ(b.outcome, "NO");
  EXPECT_EQ(b.severity, AlertSeverity::low);
  EXPECT_EQ(b.trade_side, TradeSide::sell);
  EXPECT_EQ(b.usd_size, 25.0);
  Json back = b.to_json();
  EXPECT_FALSE(back.contains("extra"));
  EXPECT_EQ(back["outcome"], "NO");
  // The input held the integer 25. The field stores a double, so the number goes out as a float
  // and its JSON type differs from what came in.
  EXPECT_TRUE(back["usd_size"].is_number_float());
  // The comparison starts from the record's own output, not from the input, since reading has
  // already changed the outcome, the number type and the set of keys.
  EXPECT_EQ(QuillmoorAlert::from_json(back).to_json(), back);
}

// Each case breaks one field and leaves the rest valid. Enumeration values must match exactly in
// case, and null is refused for a field that has a default but is not optional, such as severity
// or source.
TEST(QuillmoorAlert, ValidationFailures) {
  struct Case {
    Json j;
    std::string field;
  } cases[] = {
      {{{"outcome", 1}}, "outcome"},
      {{{"outcome", nullptr}}, "outcome"},
      {{{"outcome", true}}, "outcome"},
      {{{"outcome", "yes"}, {"trade_side", "buy"}}, "trade_side"},
      {{{"outcome", "yes"}, {"severity", "CRITICAL"}}, "severity"},
      {{{"outcome", "yes"}, {"severity", nullptr}}, "severity"},
      {{{"outcome", "yes"}, {"source", nullptr}}, "source"},
      {{{"outcome", "yes"}, {"usd_size", "lots"}}, "usd_size"},
      {{{"outcome", "yes"}, {"metadata", Json::array()}}, "metadata"},
      {{{"outcome", "yes"}, {"question", 5}}, "question"},
  };
  // The whole list is compared, so a case also fails if a second field is reported beside the
  // expected one.
  for (const auto& c : cases) EXPECT_EQ(failing_fields<QuillmoorAlert>(c.j), std::vector<std::string>{c.field}) << compact(c.j);
  // Null is a valid value for an optional field, unlike for severity above.
  EXPECT_TRUE(failing_fields<QuillmoorAlert>(Json{{"outcome", "yes"}, {"usd_size", nullptr}}).empty());
  // An array at the top level is refused with the same exception type, so callers need only one
  // handler for malformed input.
  EXPECT_THROW(QuillmoorAlert::from_json(Json::array()), ValidationError);
}

TEST(OutcomeSide, Conversion) {
  // The literal with the sharp s is split before its last letter because a hex escape takes in
  // every hex digit that follows, and "e" is one. Upper-casing follows Unicode: the sharp s turns
  // into "SS", so six characters become seven. Trimming also removes the no-break space.
  struct Case {
    std::string in, out;
  } cases[] = {
      {" yes\n", "YES"}, {"Yes", "YES"}, {"YES", "YES"}, {"Over 2.5", "OVER 2.5"},
      {" \t\u00a0", ""}, {"stra\xc3\x9f" "e", "STRASSE"}, {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutcomeSide(c.in).value(), c.out) << c.in;
  // A JSON value: empty when it is not truthy (never "NONE" for null),
  // otherwise its text form, trimmed and upper-cased.
  const std::pair<Json, std::string> json_cases[] = {
      {Json(), ""},        {Json(false), ""},        {Json(0), ""},     {Json(""), ""},
      {Json::array(), ""}, {Json::object(), ""},     {Json(7), "7"},    {Json(2.5), "2.5"},
      {Json(true), "TRUE"}, {Json(" yes "), "YES"},
  };
  for (const auto& [in, out] : json_cases) EXPECT_EQ(OutcomeSide(in).value(), out) << in.dump();
  // An empty outcome still leaves the colon in the key, so the slug part stays separated.
  EXPECT_EQ(_position_key("slug", OutcomeSide(Json())), "slug:");
  EXPECT_EQ(OutcomeSide::yes, "YES");
  EXPECT_EQ(OutcomeSide::no.value(), "NO");
  EXPECT_EQ(OutcomeSide("no"), OutcomeSide::no);
  // Both spellings normalise to "YES", so the hash and the equality must agree for the set to hold
  // a single element.
  std::unordered_set<OutcomeSide> set{OutcomeSide("yes"), OutcomeSide::yes};
  EXPECT_EQ(set.size(), 1u);
}

TEST(Enumerations, ValuesAreExact) {
  EXPECT_EQ(trade_side_from("BUY"), TradeSide::buy);
  EXPECT_EQ(alert_severity_from("medium"), AlertSeverity::medium);
  EXPECT_EQ(order_status_from("partial_fill"), OrderStatus::partial_fill);
  EXPECT_THROW(trade_side_from("buy"), std::invalid_argument);
  EXPECT_THROW(order_status_from("FILLED"), std::invalid_argument);
  EXPECT_TRUE(TradeSide::sell == "SELL");
  EXPECT_FALSE(AlertSeverity::high == "HIGH");
  std::vector<std::string_view> statuses;
  // Walking the table checks two things: value_of gives back the text listed beside each
  // enumerator, and the collected texts appear in the order expected below.
  for (auto [e, v] : ORDER_STATUS_VALUES) {
    statuses.push_back(v);
    EXPECT_EQ(value_of(e), v);
  }
  EXPECT_EQ(statuses, (std::vector<std::string_view>{"pending", "placed", "filled", "partial_fill", "failed",
                                                     "timeout", "rejected"}));
}

TEST(QuillmoorAlert, SlugNormaliser) {
  const std::string ev = "https://razezozide.com/event/", mk = "https://razezozide.com/market/";
  // Both sides are Json so that null can be a case: a null slug stays null, while input that
  // normalises to nothing, such as "/", gives an empty string. Prefixes are matched exactly,
  // including scheme and letter case, so the http link keeps its host and loses only its query.
  // With a prefix, a space and a second prefix before "x/", removing the first prefix and the
  // space exposes the second, and the result is "x".
  struct Case {
    Json in;
    Json out;
  } cases[] = {
      {" /will-it-rain/ ", "will-it-rain"},
      {"//will-it-rain///", "will-it-rain"},
      {"Will-It-Rain", "Will-It-Rain"},
      {ev + "will-it-rain?tid=1", "will-it-rain"},
      {mk + "will-it-rain", "will-it-rain"},
      {ev + "the-event/the-market", "the-event/the-market"},
      {ev + mk + "x", "x"},
      // Query and fragment are cut before the slashes are trimmed.
      {ev + "will-it-rain/?tid=123", "will-it-rain"},
      {ev + "will-it-rain//#top", "will-it-rain"},
      {"will-it-rain/#a?b", "will-it-rain"},
      {"will-it-rain #x", "will-it-rain"},
      {"#frag", ""},
      // Trimming repeats until nothing changes.
      {"/ will-it-rain /", "will-it-rain"},
      {ev + "/x", "x"},
      {ev + " " + ev + "x/", "x"},
      {ev + mk + ev + "x", "x"},
      {"http://razezozide.com/event/x?y=1", "http://razezozide.com/event/x"},
      {"https://RAZEZOZIDE.com/event/x", "https://RAZEZOZIDE.com/event/x"},
      {"https://other.com/event/x", "https://other.com/event/x"},
      {"/", ""},
      {"?anything", ""},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto a = QuillmoorAlert::from_json(Json{{"outcome", "yes"}, {"market_slug", c.in}});
    // The slug is read from the JSON form so that null and the empty string stay distinguishable
    // in the comparison.
    EXPECT_EQ(a.to_json()["market_slug"], c.out) << compact(c.in);
    // The stored form reads back unchanged.
    EXPECT_EQ(QuillmoorAlert::from_json(a.to_json()).market_slug, a.market_slug) << compact(c.in);
  }
  // Built in code through build(): normalised; assigned later: kept as given.
  auto b = QuillmoorAlert::build({.market_slug = mk + "abc?x", .outcome = OutcomeSide::yes});
  EXPECT_EQ(b.market_slug, std::optional<std::string>("abc"));
  b.market_slug = " /raw? ";
  EXPECT_EQ(b.market_slug, std::optional<std::string>(" /raw? "));
}

TEST(QuillmoorAlert, DefaultMapsAreNotShared) {
  auto a = QuillmoorAlert::from_json(Json{{"outcome", "yes"}});
  auto b = QuillmoorAlert::from_json(Json{{"outcome", "yes"}});
  a.metadata["k"] = 1;
  EXPECT_TRUE(b.metadata.empty());
  OrderRequest r1{.market_slug = "m", .outcome = OutcomeSide::yes, .side = TradeSide::buy};
  OrderRequest r2 = r1;
  // The copy was taken before this change, so r2 must own its own map for the next check to hold.
  r1.metadata["k"] = 1;
  EXPECT_TRUE(r2.metadata.empty());
}

TEST(AlertEnvelope, OptionalFieldsAndNestedAlert) {
  auto empty = AlertEnvelope::from_json(Json::object());
  EXPECT_FALSE(empty.raw_text.has_value());
  EXPECT_FALSE(empty.alert.has_value());
  EXPECT_EQ(compact(empty.to_json()), R"({"raw_text":null,"alert":null})");

  auto e = AlertEnvelope::from_json(
      Json{{"alert", {{"outcome", "yes"}, {"market_slug", "https://razezozide.com/market/m?x"}}}});
  ASSERT_TRUE(e.alert.has_value());
  // The nested alert passes through the same normalisation as one read alone: the market prefix
  // and the "?x" query are gone.
  EXPECT_EQ(e.alert->market_slug, std::optional<std::string>("m"));
  try {
    AlertEnvelope::from_json(Json{{"alert", {{"outcome", 3}}}});
    // Reached only if the bad outcome was accepted. The macro records a failure and returns, so
    // the handler below cannot hide it.
    FAIL();
  } catch (const ValidationError& err) {
    // The location runs from the outer field to the inner one. failing_fields would show only
    // "alert", so the error is examined directly.
    EXPECT_EQ(err.errors().at(0).loc, (std::vector<std::string>{"alert", "outcome"}));
  }
}

TEST(AIConfluenceProbeRequest, OverridesDefaultToEmpty) {
  auto r = AIConfluenceProbeRequest::from_json(Json{{"envelope", {{"raw_text", "side: yes"}}}});
  Json o = r.overrides.to_json();
  // A fatal check, because the code below takes the first and last members, which is invalid on an
  // empty object.
  ASSERT_EQ(o.size(), 20u);
  for (auto& [k, v] : o.items()) EXPECT_TRUE(v.is_null()) << k;
  EXPECT_EQ(o.begin().key(), "ai_confluence_enabled");
  EXPECT_EQ(std::prev(o.end()).key(), "ai_stale_context_confidence_cap");
  // The overrides may be left out, as above, but the envelope may not.
  EXPECT_EQ(failing_fields<AIConfluenceProbeRequest>(Json{{"overrides", Json::object()}}),
            std::vector<std::string>{"envelope"});

  auto full = AIConfluenceProbeRequest::from_json(
      Json{{"envelope", Json::object()},
           {"overrides",
            {{"ai_confluence_enabled", true},
             {"ai_web_search_enabled_models", {true, false}},
             {"ai_min_allow_votes", 3},
             {"ai_min_confidence", 0.5},
             {"ai_provider_order", {"a", "b"}}}}});
  EXPECT_EQ(full.overrides.ai_confluence_enabled, true);
  EXPECT_EQ(full.overrides.ai_web_search_enabled_models, (std::vector<bool>{true, false}));
  EXPECT_EQ(full.overrides.ai_min_allow_votes, 3);
  EXPECT_EQ(full.overrides.ai_provider_order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(AIConfluenceProbeRequest::from_json(full.to_json()).to_json(), full.to_json());
}

TEST(OrderRequest, DefaultsAndOutcome) {
  auto r = OrderRequest::from_json(Json{{"market_slug", "m"}, {"outcome", " no "}, {"side", "BUY"}});
  EXPECT_EQ(r.outcome, "NO");
  EXPECT_EQ(compact(r.to_json()),
            R"({"market_slug":"m","outcome":"NO","outcome_name":null,"side":"BUY","usd_size":null,)"
            R"("share_size":null,"order_type":"FOK","source":"unknown","source_id":null,"metadata":{},)"
            R"("wait_for_fill":true,"fill_timeout_seconds":60.0,"question":null,"token_id":null,)"
            R"("condition_id":null})");
  // Validation does not stop at the first problem: both missing fields are reported, in the order
  // in which the record writes them.
  EXPECT_EQ(failing_fields<OrderRequest>(Json{{"outcome", "yes"}}), (std::vector<std::string>{"market_slug", "side"}));
}

TEST(OrderResult, DerivedTests) {
  // The status is left out on purpose; each case below adds its own to a copy.
  auto base = Json{{"market_slug", "m"}, {"outcome", " no "}, {"side", "SELL"}};
  struct Case {
    const char* status;
    bool filled, partial, terminal;
  } cases[] = {
      {"pending", false, false, false}, {"placed", false, false, false}, {"filled", true, false, true},
      {"partial_fill", false, true, false}, {"failed", false, false, true}, {"timeout", false, false, false},
      {"rejected", false, false, true},
  };
  for (const auto& c : cases) {
    Json j = base;
    j["status"] = c.status;
    auto r = OrderResult::from_json(j);
    EXPECT_EQ(r.is_filled(), c.filled) << c.status;
    EXPECT_EQ(r.is_partial(), c.partial) << c.status;
    // Only filled, failed and rejected are terminal. A timeout is not, and neither is a partial
    // fill, so code that waits for a terminal status must not count on either to end the wait.
    EXPECT_EQ(r.is_terminal(), c.terminal) << c.status;
    EXPECT_EQ(r.outcome, " no ");  // plain text, kept as given
  }
  Json upper = base;
  upper["status"] = "FILLED";
  EXPECT_EQ(failing_fields<OrderResult>(upper), std::vector<std::string>{"status"});

  auto r = OrderResult::from_json(Json{{"status", "placed"}, {"market_slug", "m"}, {"outcome", "YES"}, {"side", "BUY"},
                                       {"requested_size", 10.0}});
  EXPECT_EQ(r.filled_size, 0.0);
  EXPECT_EQ(r.remaining_size(), 10.0);
  r.filled_size = 4.0;
  EXPECT_EQ(r.remaining_size(), 6.0);
  r.filled_size = 12.5;
  // 10 minus 12.5 would be -2.5; an overfill is reported as nothing remaining, never as a negative
  // size.
  EXPECT_EQ(r.remaining_size(), 0.0);
  r.filled_size = std::nan("");
  // The difference is NaN here, yet the result must be 0. With std::max the operand order decides
  // this: max(0.0, NaN) gives 0.0, while max(NaN, 0.0) gives NaN.
  EXPECT_EQ(r.remaining_size(), 0.0);
  r.requested_size.reset();
  // Without a requested size the remainder is unknown, which is kept distinct from 0.
  EXPECT_EQ(r.remaining_size(), std::nullopt);
  Json out = r.to_json();
  // Values derived from the status are computed on demand and stay out of the JSON form.
  EXPECT_FALSE(out.contains("is_filled"));
  EXPECT_EQ(out.size(), 13u);
}

TEST(OrderResult, FillEventsAreObjects) {
  Json j = {{"status", "filled"}, {"market_slug", "m"}, {"outcome", "YES"}, {"side", "BUY"},
            {"ws_fill_events", {{{"price", 0.5}}, {{"size", 2}}}}};
  auto r = OrderResult::from_json(j);
  ASSERT_EQ(r.ws_fill_events.size(), 2u);
  EXPECT_EQ(r.to_json()["ws_fill_events"], j["ws_fill_events"]);
  j["ws_fill_events"] = {1};
  // One event that is not an object rejects the whole result, and the error is listed under the
  // list's own name.
  EXPECT_EQ(failing_fields<OrderResult>(j), std::vector<std::string>{"ws_fill_events"});
}

TEST(ExecutionResult, Defaults) {
  auto e = ExecutionResult::from_json(Json::object());
  // An empty object is a valid result and counts as accepted, so a refusal has to be stated
  // explicitly.
  EXPECT_EQ(compact(e.to_json()), R"({"accepted":true,"reason":"","order_id":null,"details":{}})");
}

TEST(ParsedMarket, RequiredFieldsAndDefaults) {
  Json j = {{"slug", "s"}, {"question", "Q"}, {"token_id", "1"}, {"outcome", "yes"}};
  auto m = ParsedMarket::from_json(j);
  EXPECT_FALSE(m.neg_risk);
  EXPECT_EQ(m.outcome, OutcomeSide::yes);
  EXPECT_EQ(compact(m.to_json()),
            R"({"slug":"s","event_slug":null,"question":"Q","token_id":"1","condition_id":null,"end_date":null,)"
            R"("outcome":"YES","outcome_name":null,"neg_risk":false,"tick_size":null,"min_order_size":null})");
  // The record was valid before this, so the error that follows can come only from the removed
  // key.
  j.erase("token_id");
  EXPECT_EQ(failing_fields<ParsedMarket>(j), std::vector<std::string>{"token_id"});
}

}  // namespace
