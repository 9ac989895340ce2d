// Model vote: web-search routing and request options read from the
// configuration and the model catalog.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

using platform::value::parse_json;

// Turns a Json value into one compact text, so that a whole result can be compared with a single
// literal. Comparing text also pins what a member-by-member check could miss: the order of
// members, and the difference between the number 5 and the text "5".
std::string options_text(const Json& j) {
  return platform::value::dump_json(j, platform::value::DumpOptions::compact(true));
}

// Each row parses its settings, hands them to _build_web_search_parameters and compares the
// complete output, so an extra, missing or reordered member fails the row. Four members are
// expected in every row; max_characters, the two domain lists and user_location appear only when
// the settings give them a usable value.
TEST(WebSearchOptions, ParametersObjectFromSettings) {
  struct Case {
    const char* name;
    const char* settings;
    const char* expected;
  };
  // Rows that expect a full fallback share this text. The other rows spell out the same values
  // again, so changing a default such as 20 for max_total_results means editing those literals
  // too.
  const char* defaults = R"({"engine":"auto","max_results":5,"max_total_results":20,"search_context_size":"medium"})";
  // Numbers and texts follow different rules: the number 7.9 is cut to 7, while the text "5.5" is
  // not read as an integer and gives the default 20. Texts may carry blanks and digit separators,
  // so " 1_500 " gives 1500. One row holds a bare NaN, which standard JSON does not have, so
  // parse_json has to accept it. For the location, one non-blank member is enough: " US " alone
  // gives a user_location with its type and the country.
  const Case cases[] = {
      {"absent settings", "null", defaults},
      {"empty configuration", "{}", defaults},
      {"settings that are no object", "[1,2]", defaults},
      {"empty, blank, null and zero texts fall back",
       R"({"ai_web_search_engine":"  ","ai_web_search_search_context_size":null,"ai_web_search_max_results":null,)"
       R"("ai_web_search_max_total_results":"abc"})",
       defaults},
      {"a false-like engine falls back", R"({"ai_web_search_engine":0,"ai_web_search_search_context_size":""})",
       defaults},
      {"texts trimmed, numbers turned into text",
       R"({"ai_web_search_engine":" exa ","ai_web_search_search_context_size":5})",
       R"({"engine":"exa","max_results":5,"max_total_results":20,"search_context_size":"5"})"},
      {"counts below 1 become 1", R"({"ai_web_search_max_results":0,"ai_web_search_max_total_results":-4})",
       R"({"engine":"auto","max_results":1,"max_total_results":1,"search_context_size":"medium"})"},
      {"the text 0 becomes 1, a fraction text is the default",
       R"({"ai_web_search_max_results":"0","ai_web_search_max_total_results":"5.5"})",
       R"({"engine":"auto","max_results":1,"max_total_results":20,"search_context_size":"medium"})"},
      {"a float is cut toward zero, a flag counts 1, total may be below max",
       R"({"ai_web_search_max_results":7.9,"ai_web_search_max_total_results":true})",
       R"({"engine":"auto","max_results":7,"max_total_results":1,"search_context_size":"medium"})"},
      {"max_characters only when above 0",
       R"({"ai_web_search_max_characters":" 1_500 ","ai_web_search_max_results":" 8 "})",
       R"({"engine":"auto","max_results":8,"max_total_results":20,"search_context_size":"medium",)"
       R"("max_characters":1500})"},
      {"max_characters of 0, below 0 or unreadable left out", R"({"ai_web_search_max_characters":-1})", defaults},
      {"max_characters unreadable", R"({"ai_web_search_max_characters":"many"})", defaults},
      {"max_characters not a number", R"({"ai_web_search_max_characters":NaN})", defaults},
      {"domains from a text and a list; empty lists left out",
       R"({"ai_web_search_allowed_domains":" a.com , ,b.org,","ai_web_search_excluded_domains":[" x.com ","",3]})",
       R"({"engine":"auto","max_results":5,"max_total_results":20,"search_context_size":"medium",)"
       R"("allowed_domains":["a.com","b.org"],"excluded_domains":["x.com","3"]})"},
      {"empty domain settings", R"({"ai_web_search_allowed_domains":[],"ai_web_search_excluded_domains":", ,"})",
       defaults},
      {"only the country set", R"({"ai_web_search_user_location_country":" US "})",
       R"({"engine":"auto","max_results":5,"max_total_results":20,"search_context_size":"medium",)"
       R"("user_location":{"type":"approximate","country":"US"}})"},
      {"blank location members leave user_location out",
       R"({"ai_web_search_user_location_city":"  ","ai_web_search_user_location_region":"",)"
       R"("ai_web_search_user_location_country":null,"ai_web_search_user_location_timezone":false})",
       defaults},
      {"every member, in order, after the other optional members",
       R"({"ai_web_search_user_location_timezone":"Europe/Paris","ai_web_search_user_location_country":"FR",)"
       R"("ai_web_search_user_location_region":"IDF","ai_web_search_user_location_city":"Paris",)"
       R"("ai_web_search_excluded_domains":"bad.com","ai_web_search_max_characters":900})",
       R"({"engine":"auto","max_results":5,"max_total_results":20,"search_context_size":"medium",)"
       R"("max_characters":900,"excluded_domains":["bad.com"],"user_location":{"type":"approximate",)"
       R"("city":"Paris","region":"IDF","country":"FR","timezone":"Europe/Paris"}})"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; without it, every row would report the same source
    // line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(options_text(_build_web_search_parameters(parse_json(c.settings))), c.expected);
  }
}

// A slot's position carries meaning here, so a blank entry has to keep its place as false, whereas
// _csv_list drops blanks. The result has exactly the requested length: short input is padded with
// false and surplus entries are cut.
TEST(WebSearchOptions, SlotFlags) {
  struct Case {
    const char* value;
    std::size_t size;
    std::vector<bool> expected;
  };
  // In "1,0,y,n,1,1" with size 5, the sixth entry is cut and the fifth stays true. In the mixed
  // list, 1 counts as on but 1.0 does not. A bare 1 or an object switches on no slot, since
  // neither is a text or a list.
  const Case cases[] = {
      {"null", 5, {false, false, false, false, false}},
      {R"("true, ,YES")", 5, {true, false, true, false, false}},
      {R"(",on")", 5, {false, true, false, false, false}},
      {R"("1,0,y,n,1,1")", 5, {true, false, true, false, true}},
      {"[true,true,true,true,true,true,true]", 5, {true, true, true, true, true}},
      {"[true,0]", 5, {true, false, false, false, false}},
      {R"([1,1.0," Y ",null,"On","yes"])", 5, {true, false, true, false, true}},
      {R"([false,"",[],"True"])", 5, {false, false, false, true, false}},
      {"1", 5, {false, false, false, false, false}},
      {R"({"0":true})", 5, {false, false, false, false, false}},
      {"[true]", 2, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(_slot_bool_list(parse_json(c.value), c.size), c.expected);
  }
}

TEST(WebSearchOptions, TextListsIntegersAndSettingLookup) {
  // Entries are trimmed and blanks dropped, but duplicates and order are kept: "a" appears twice
  // in the result. Values that are not texts are turned into text, and a flag becomes "True" with
  // a capital letter.
  EXPECT_EQ(_csv_list(parse_json(R"([" a ","","b","a",2.5,true])")),
            (std::vector<std::string>{"a", "b", "a", "2.5", "True"}));
  EXPECT_EQ(_csv_list(parse_json(R"(" x, ,y,")")), (std::vector<std::string>{"x", "y"}));
  // Other kinds of value give an empty list instead of an error, so callers need no type check
  // first.
  for (const char* other : {"null", "5", R"({"a":"b"})"}) EXPECT_TRUE(_csv_list(parse_json(other)).empty()) << other;

  struct IntCase {
    const char* value;
    std::int64_t expected;
  };
  // The loop passes 42 as the fallback, a number that no convertible row produces, so a fallback
  // cannot be mistaken for a conversion. The last two rows exceed the range of a 64-bit integer
  // and must fall back too, because casting such a floating-point value would be undefined
  // behaviour.
  const IntCase ints[] = {{"-7.9", -7}, {"true", 1}, {"false", 0}, {R"(" 12 ")", 12}, {R"("1_000")", 1000},
                          {R"("-3")", -3}, {R"("5.5")", 42}, {R"("abc")", 42}, {"null", 42}, {"[]", 42},
                          {"NaN", 42}, {"Infinity", 42}, {"1e30", 42}, {"99999999999999999999999", 42}};
  for (const auto& c : ints) EXPECT_EQ(_coerce_int(parse_json(c.value), 42), c.expected) << c.value;

  const Json settings = parse_json(R"({"present_null":null,"present":"x"})");
  // Presence decides, not the value: a member stored as null comes back as null and the fallback
  // is not used. Code that reads settings this way has to handle null itself.
  EXPECT_EQ(_setting_value(settings, "present_null", "fallback"), Json());
  EXPECT_EQ(_setting_value(settings, "present", "fallback"), "x");
  EXPECT_EQ(_setting_value(settings, "missing", "fallback"), "fallback");
  EXPECT_EQ(_setting_value(Json(), "present", "fallback"), "fallback");
}

TEST(WebSearchOptions, ToolListProviderPreferencesAndResponseFormat) {
  const Json settings = parse_json(R"({"ai_web_search_engine":"exa"})");
  // Either the disabled flag or the route "none" is enough to suppress the tool list, even when
  // the other argument would permit it.
  EXPECT_FALSE(build_web_search_tools("openai/gpt-4o", false, settings, "tool"));
  EXPECT_FALSE(build_web_search_tools("openai/gpt-4o", true, settings, "none"));
  EXPECT_FALSE(build_web_search_tools("openai/gpt-4o", true, settings));
  const char* tool_list =
      R"([{"type":"openrouter:web_search","parameters":{"engine":"exa","max_results":5,"max_total_results":20,)"
      R"("search_context_size":"medium"}}])";
  // The "native" route gets the same tool list as "tool"; native search does not mean that the
  // tool is left out. ASSERT_TRUE ends the test before an empty optional is dereferenced.
  for (const char* route : {"tool", "native"}) {
    auto tools = build_web_search_tools("any/model", true, settings, route);
    ASSERT_TRUE(tools) << route;
    EXPECT_EQ(options_text(*tools), tool_list) << route;
  }
  auto other_model = build_web_search_tools("perplexity/sonar", true, settings, "tool");
  ASSERT_TRUE(other_model);
  EXPECT_EQ(options_text(*other_model), tool_list);

  // Without a usable provider name the result is empty, not an object with an empty order. That
  // holds for " , ", which has only blanks between commas, and for a number.
  for (const char* none : {"null", "{}", R"({"ai_provider_order":""})", R"({"ai_provider_order":[]})",
                           R"({"ai_provider_order":" , "})", R"({"ai_provider_order":7})"})
    EXPECT_FALSE(_build_provider_preferences(parse_json(none))) << none;
  for (const char* two : {R"({"ai_provider_order":["openai","azure"]})", R"({"ai_provider_order":"openai, azure"})"}) {
    auto preferences = _build_provider_preferences(parse_json(two));
    ASSERT_TRUE(preferences) << two;
    EXPECT_EQ(options_text(*preferences), R"({"order":["openai","azure"],"allow_fallbacks":true})");
  }

  // The identifier is trimmed and compared without regard to case, and the family counts only at
  // its start: "vendor/perplexity/x" still supports the format.
  EXPECT_FALSE(_supports_json_object_response_format(" Perplexity/Sonar-Pro "));
  EXPECT_TRUE(_supports_json_object_response_format(""));
  EXPECT_TRUE(_supports_json_object_response_format("openai/gpt-4o"));
  EXPECT_TRUE(_supports_json_object_response_format("vendor/perplexity/x"));
}

TEST(WebSearchRouting, NativeFamiliesByIdentifier) {
  struct Case {
    const char* model;
    bool native;
  };
  // Many rows sit in pairs on either side of a boundary: gpt-4.1-mini is native and gpt-4o is not,
  // claude-3.5 is and claude-3-opus is not, and a vertex-gemini identifier passes with 2.5 but not
  // with 1.5.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {" Perplexity/Sonar ", true},
      {"openai/gpt-4.1-mini", true},
      {"openai/gpt-5", true},
      {"OpenAI/O3-mini", true},
      {"openai/o4-mini", true},
      {"openai/gpt-4o", false},
      {"anthropic/claude-4-opus", true},
      {"anthropic/claude-3.7-sonnet", true},
      {"anthropic/claude-3.5-haiku", true},
      {"anthropic/claude-3-opus", false},
      // Every "google/gemini-" identifier is native here, the 2.5 family included.
      {"google/gemini-2.5-flash", true},
      {"google/gemini-1.5-pro", true},
      {"google/gemma-3-27b", false},
      {"google/gemini-gemma-2", false},
      {"google/palm-2", false},
      {"google/vertex-gemini-2.5-pro", true},
      {"google/vertex-gemini-1.5-pro", false},
      {"x-ai/grok-4", true},
      {"xai/grok-4-fast", true},
      {"x-ai/grok-3", false},
      {"meta-llama/llama-3-70b", false},
      {"openrouter/free", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_uses_native_search_without_tool(c.model), c.native) << c.model;
}

TEST(WebSearchRouting, RoutePolicyFromCatalogRecordThenIdentifier) {
  // The records cover each source of a decision: an explicit policy, a capability flag, a value
  // that is no object, and an empty record that leaves the choice to the identifier.
  const Json catalog = parse_json(R"({
    "perplexity/sonar": {"search_route_policy": "tool"},
    "perplexity/sonar-pro": {"search_route_policy": "none", "has_web_search_parameter": true},
    "openai/gpt-4o": {"search_route_policy": " NATIVE "},
    "meta/llama": {"search_route_policy": "none", "has_web_search_parameter": false},
    "vendor/priced": {"has_web_search_pricing": true},
    "vendor/native": {"native_web_search_supported": true},
    "Vendor/Cased": {"search_route_policy": "native"},
    "vendor/odd": "not a record",
    "google/gemini-3-pro": {}
  })");
  OpenRouterConfluenceClient client("key", {.model_capabilities = catalog});
  struct Case {
    const char* model;
    const char* route;
  };
  // A stored "none" still gives "tool" here, whatever has_web_search_parameter says; only blank
  // identifiers give "none". Lookup trims the identifier but keeps its case, so " Vendor/Cased "
  // finds its record and "vendor/cased" does not.
  const Case cases[] = {
      {"perplexity/sonar", "tool"},       {"perplexity/sonar-pro", "tool"}, {"openai/gpt-4o", "native"},
      {"meta/llama", "tool"},             {"vendor/priced", "native"},      {"vendor/native", "native"},
      {"vendor/cased", "tool"},           {" Vendor/Cased ", "native"},     {"vendor/odd", "tool"},
      {"google/gemini-3-pro", "native"},  {"perplexity/unknown", "native"}, {"openai/gpt-4.1", "native"},
      {"unknown/model", "tool"},          {"", "none"},                     {"  ", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(client._route_policy_for_model(c.model), c.route) << c.model;

  // Without a catalog the identifier alone decides, which reverses two results from the table
  // above: perplexity/sonar goes from "tool" to "native", and openai/gpt-4o from "native" to
  // "tool".
  OpenRouterConfluenceClient without_catalog("key");
  EXPECT_EQ(without_catalog.model_capabilities, Json::object());
  EXPECT_EQ(without_catalog._route_policy_for_model("perplexity/sonar"), "native");
  EXPECT_EQ(without_catalog._route_policy_for_model("openai/gpt-4o"), "tool");
}

TEST(ConfluenceClient, TimeoutDefaultsFloorAndRefusals) {
  struct Case {
    const char* value;
    double expected;
  };
  // Null, a numeric zero and an empty text count as unset and give 20. The text "0" counts as a
  // real value and is raised to the floor of 1, as are 0.5 and -3.
  const Case cases[] = {{"20.0", 20.0}, {"null", 20.0}, {"0", 20.0},   {"0.0", 20.0},   {R"("")", 20.0},
                        {"0.5", 1.0},   {"-3", 1.0},    {"45", 45.0},  {R"(" 7.5 ")", 7.5}, {R"("0")", 1.0}};
  for (const auto& c : cases)
    EXPECT_EQ(OpenRouterConfluenceClient("k", {.timeout_seconds = parse_json(c.value)}).timeout_seconds, c.expected)
        << c.value;
  // Values that cannot become a finite number are refused by the constructor instead of replaced
  // by the default, and trailing text as in "5 s" is not ignored.
  for (const char* refused : {R"("abc")", R"("5 s")", "[5]", R"({"s":5})", "NaN", "Infinity", R"("inf")"})
    EXPECT_THROW(OpenRouterConfluenceClient("k", {.timeout_seconds = parse_json(refused)}), std::invalid_argument)
        << refused;
}

TEST(ConfluenceClient, KeepsKeyAndSharesTheSettings) {
  auto settings = std::make_shared<Json>(parse_json(R"({"ai_provider_order":"a"})"));
  // The client gets the shared pointer, and the test then changes the settings through its own
  // pointer. The order ["b","c"] expected below shows that the client reads the live object; a
  // copy taken at construction would still give ["a"].
  OpenRouterConfluenceClient client(" key ", {.web_search_settings = settings});
  EXPECT_EQ(client.api_key, " key ");
  (*settings)["ai_provider_order"] = "b, c";
  auto preferences = _build_provider_preferences(client._web_search_settings());
  ASSERT_TRUE(preferences);
  EXPECT_EQ(options_text((*preferences)["order"]), R"(["b","c"])");

  OpenRouterConfluenceClient without_settings("k");
  EXPECT_TRUE(without_settings._web_search_settings().is_null());
  // Chains the helpers as a caller without settings would: the null settings yield the empty array
  // as fallback, and that becomes five slots that are all off.
  EXPECT_EQ(_slot_bool_list(_setting_value(without_settings._web_search_settings(), "ai_web_search_enabled_models",
                                           Json::array())),
            std::vector<bool>(5, false));
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
