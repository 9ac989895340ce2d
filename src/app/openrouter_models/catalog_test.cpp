// Capability records, the capability index and the catalog snapshot.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/openrouter_models/openrouter_models.hpp"
#include "app/openrouter_models/test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::openrouter_models {
namespace {

using platform::value::dump_json;
using platform::value::parse_json;
using testing::text;
using testing::Texts;

// Runs the catalog's pure functions on small JSON literals and compares the outcome as exact
// values or as one-line JSON text, where member order counts as well as content. The cases build
// on each other: first what one record derives from its entry, then the index that files such
// records under ids and slugs, either from a model list or from a stored index, and last the
// grouped snapshot made from an index. Each test builds its own input and shares no state, so they
// can run in any order. Key order is checked through the entry list, since a look-up by key cannot
// show it.
Texts keys_of(const CapabilityIndex& index) {
  Texts out;
  for (const auto& [key, record] : index.entries()) out.push_back(key);
  return out;
}

// The text is pasted in unescaped as the value of `data`, so it must be a complete JSON value,
// normally an array.
Json list_of(const char* entries) { return parse_json(std::string(R"({"data": )") + entries + "}"); }

TEST(ModelCapability, RecordHoldsTheFourteenFieldsInOrder) {
  const auto r = _normalize_model_capability(parse_json(R"({
    "id": " openai/gpt-5 ", "canonical_slug": "openai/gpt-5-2025", "name": " GPT-5 ",
    "supported_parameters": ["tools", "web_search_options"],
    "pricing": {"prompt": "0.1", "web_search": "0.01", "extra": [1, {"a": null}]},
    "context_length": 400000, "architecture": {"modality": "text"}})"));
  // The id loses its outer blanks while the name keeps them. `context_length` and `architecture`
  // have no field and vanish, but pricing is carried whole, down to the nested null.
  EXPECT_EQ(text(r.to_json()),
            R"({"id": "openai/gpt-5", "canonical_slug": "openai/gpt-5-2025", "name": " GPT-5 ", "is_free": false, )"
            R"("catalog_group": "native", "supported_parameters": ["tools", "web_search_options"], )"
            R"("tool_calling_supported": true, "web_search_supported": true, "native_web_search_supported": true, )"
            R"("has_web_search_parameter": true, "has_web_search_pricing": true, "search_route_policy": "native", )"
            R"("web_search_signal": "native", "pricing": {"prompt": "0.1", "web_search": "0.01", )"
            R"("extra": [1, {"a": null}]}})");
}

TEST(ModelCapability, FreeTestReadsTheIdAlone) {
  // Trimming comes before the suffix test: without it the trailing blank and tab would hide
  // ":FREE".
  EXPECT_TRUE(_is_free_model("  Meta-Llama/Llama-X:FREE \t"));
  // The marker has to end the id; here ":free" is followed by "-trial".
  EXPECT_FALSE(_is_free_model("vendor/model:free-trial"));
  EXPECT_FALSE(_is_free_model(""));
  // A slug or a name never makes a model free.
  const auto slug_only = _normalize_model_capability(parse_json(R"({"canonical_slug": "vendor/m:free"})"));
  EXPECT_FALSE(slug_only.is_free);
  EXPECT_EQ(slug_only.catalog_group, "normal");
  // Free and native are independent: free wins the group, native the route.
  const auto both = _normalize_model_capability(parse_json(R"({"id": "openai/gpt-5:free"})"));
  EXPECT_TRUE(both.is_free);
  EXPECT_TRUE(both.native_web_search_supported);
  // The group and the signal can hold one word only, so "free" hides the native search there. Code
  // that needs the route must read `search_route_policy` or the native flag, not the group.
  EXPECT_EQ(both.catalog_group, "free");
  EXPECT_EQ(both.web_search_signal, "free");
  EXPECT_EQ(both.search_route_policy, "native");
}

TEST(ModelCapability, NativeSearchFollowsTheProviderTable) {
  struct Case {
    const char* id;
    const char* slug;
    const char* name;
    bool native;
  };
  // Blank parts are dropped before joining, so an empty id lets the slug or the name supply the
  // provider: "  ", " " and " perplexity/x " join to "perplexity/x". With "vendor/router" and
  // "OpenAI: GPT-5" the joined text starts with "vendor/", so the gpt-5 in it counts for nothing.
  const Case cases[] = {
      {"openai/gpt-4o", "", "", false},
      {"openai/o4-mini-high", "", "", true},
      {"openai/gpt-4.1-nano", "", "", true},
      {"OpenAI/GPT-5", "", "", true},
      {"anthropic/claude-3.7-sonnet", "", "", true},
      {"anthropic/claude-3-opus", "", "", false},
      {"google/gemma-3-27b", "", "", false},
      // "gemma-" anywhere rules a google model out, a gemini marker too.
      {"google/gemini-3-pro", "google/gemma-3-pro", "", false},
      {"google/gemini-3-pro-preview", "", "", true},
      {"google/gemini-3.1-lite", "", "", true},
      {"google/gemini-2.5-flash", "", "", false},
      {"x-ai/grok-4-fast", "", "", true},
      {"xai/grok-4", "", "", true},
      {"x-ai/grok-3", "", "", false},
      {"perplexity/sonar", "", "", true},
      {"mistral/any", "", "", false},
      // The provider comes from the joined text's start only...
      {"vendor/router", "", "OpenAI: GPT-5", false},
      {"", "openai/gpt-5-preview", "", true},
      {"  ", " ", " perplexity/x ", true},
      // ...while a marker counts in any part.
      {"anthropic/model-a", "anthropic/claude-4-model-a", "", true},
      {"openai/model", "", "My GPT-5 build", true},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one assertion.
    SCOPED_TRACE(std::string(c.id) + " | " + c.slug + " | " + c.name);
    EXPECT_EQ(_is_native_web_search_model(c.id, c.slug, c.name), c.native);
  }
}

TEST(ModelCapability, ParametersArePickedTrimmedAndTested) {
  const auto r = _normalize_model_capability(
      parse_json(R"({"id": "v/m", "supported_parameters": ["Tools", "  web_search_options ", "", "   ", "Tools"]})"));
  // Five entries become three: the empty and the blank one go, the padded one is trimmed, and the
  // repeated "Tools" stays, as does its capital letter.
  EXPECT_EQ(r.supported_parameters, (Texts{"Tools", "web_search_options", "Tools"}));
  // The stored spelling is "Tools", so the test for tool calling has to ignore case.
  EXPECT_TRUE(r.tool_calling_supported);
  EXPECT_TRUE(r.has_web_search_parameter);
  // An absent, a null and an empty list all mean no parameters, and none of them is an error.
  for (const char* missing : {R"({"id": "v/m"})", R"({"id": "v/m", "supported_parameters": null})",
                              R"({"id": "v/m", "supported_parameters": []})"}) {
    SCOPED_TRACE(missing);
    const auto m = _normalize_model_capability(parse_json(missing));
    EXPECT_TRUE(m.supported_parameters.empty());
    EXPECT_FALSE(m.tool_calling_supported);
    EXPECT_FALSE(m.has_web_search_parameter);
    // Nothing but a marker decides the route; web search is always offered.
    EXPECT_TRUE(m.web_search_supported);
    EXPECT_EQ(m.search_route_policy, "tool");
    EXPECT_EQ(m.catalog_group, "normal");
  }
  // Values that are not text stand in their literal form.
  const auto odd = _normalize_model_capability(parse_json(R"({"id": 7, "supported_parameters": [null, 5, true]})"));
  EXPECT_EQ(odd.id, "7");
  // A null inside the list becomes the text "None" and is kept, unlike a null in place of the
  // list, which counts as empty.
  EXPECT_EQ(odd.supported_parameters, (Texts{"None", "5", "True"}));
  // A list is expected; anything else that is not empty is refused.
  for (const char* bad : {"5", "true", R"("tools")", R"({"tools": 1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(_normalize_model_capability(parse_json(std::string(R"({"id": "v/m", "supported_parameters": )") +
                                                        bad + "}")),
                 std::invalid_argument);
  }
}

TEST(ModelCapability, WebSearchPriceIsTestedForPresence) {
  struct Case {
    const char* pricing;
    bool priced;
    const char* kept;
  };
  // Zero and false count as a price, in contrast to an ordinary truth test; only an absent member,
  // null and the empty string do not. Pricing that is no object is replaced by {}, so the array
  // holding the word "web_search" gives no price.
  const Case cases[] = {
      {R"({"web_search": "0"})", true, R"({"web_search": "0"})"},
      {R"({"web_search": 0})", true, R"({"web_search": 0})"},
      {R"({"web_search": false})", true, R"({"web_search": false})"},
      {R"({"web_search": ""})", false, R"({"web_search": ""})"},
      {R"({"web_search": null})", false, R"({"web_search": null})"},
      {R"({"prompt": "1"})", false, R"({"prompt": "1"})"},
      {R"(["web_search"])", false, "{}"},
      {R"("web_search")", false, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pricing);
    const auto r = _normalize_model_capability(parse_json(std::string(R"({"id": "v/m", "pricing": )") + c.pricing + "}"));
    EXPECT_EQ(r.has_web_search_pricing, c.priced);
    // The pricing object is kept as it came even when it does not count as a web search price.
    EXPECT_EQ(text(r.pricing), c.kept);
  }
}

TEST(ModelCapability, MissingFieldsFallBackWithoutTrimmingTheName) {
  struct Case {
    const char* entry;
    const char* id;
    const char* slug;
    const char* name;
  };
  // The fallback looks at the raw value and trimming follows, so "   " passes as a slug and ends
  // up empty. A name of 0 counts as empty and gives way to the id.
  const Case cases[] = {
      {R"({"id": " v/m "})", "v/m", "v/m", "v/m"},
      {R"({"canonical_slug": " v/s "})", "", "v/s", "v/s"},
      // A slug of blanks is not empty before trimming: no fallback to the id.
      {R"({"id": "v/m", "canonical_slug": "   "})", "v/m", "", "v/m"},
      {R"({"id": "v/m", "canonical_slug": null, "name": "  Model  "})", "v/m", "v/m", "  Model  "},
      {R"({"id": "v/m", "name": 0})", "v/m", "v/m", "v/m"},
      {R"({})", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto r = _normalize_model_capability(parse_json(c.entry));
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.canonical_slug, c.slug);
    EXPECT_EQ(r.name, c.name);
    EXPECT_FALSE(r.is_free);
  }
}

TEST(CapabilityIndex, IdKeysReplaceAndSlugKeysOnlyFillAbsentKeys) {
  const auto index = _build_capability_index(list_of(R"([
    {"id": "m", "canonical_slug": "m-1", "name": "A"},
    {"id": "m", "canonical_slug": "m-2", "name": "B"},
    {"id": "d", "canonical_slug": "s", "name": "D"},
    {"id": "s", "name": "C"},
    {"id": "x", "canonical_slug": "t", "name": "X"},
    {"id": "y", "canonical_slug": "t", "name": "Y"},
    {"id": "same", "canonical_slug": "same", "name": "Same"},
    {"name": "nameless"},
    {"canonical_slug": "only-slug", "name": "Slug"},
    "not an object", 7, null])"));
  // The second "m" takes over the first one's place and adds only "m-2". Record C likewise
  // replaces D at "s" without moving the key, "t" is not added again for "y", and an id equal to
  // its slug gives one key.
  EXPECT_EQ(keys_of(index), (Texts{"m", "m-1", "m-2", "d", "s", "x", "t", "y", "same", "only-slug"}));
  // Dereferences the look-up without a null test, so ask it only for keys the index holds.
  const auto name_at = [&](const std::string& key) { return index.find(key)->name; };
  EXPECT_EQ(name_at("m"), "B");
  // Replacing the record under an id leaves the older record's slug key alone: "m" now leads to B
  // while "m-1" still leads to A.
  EXPECT_EQ(name_at("m-1"), "A");
  EXPECT_EQ(name_at("m-2"), "B");
  EXPECT_EQ(name_at("s"), "C");  // the id key wins over the earlier slug
  EXPECT_EQ(name_at("t"), "X");  // the first slug stays
  EXPECT_EQ(name_at("only-slug"), "Slug");
  // One record under both of its keys.
  EXPECT_EQ(index.find("m"), index.find("m-2"));
  // A record with neither id nor slug gets no key; its name is not used as one.
  EXPECT_EQ(index.find("nameless"), nullptr);
}

TEST(CapabilityIndex, PayloadShapes) {
  EXPECT_TRUE(_build_capability_index(parse_json(R"({"data": "text"})")).empty());
  EXPECT_TRUE(_build_capability_index(parse_json(R"({"object": "list"})")).empty());
  // A bare array is refused even though its entry is valid, whereas an object with missing or
  // unusable `data` gives an empty index.
  EXPECT_THROW(_build_capability_index(parse_json(R"([{"id": "v/m"}])")), std::invalid_argument);
  // An entry whose record cannot be built costs that model alone.
  const auto index = _build_capability_index(
      list_of(R"([{"id": "bad", "supported_parameters": 5}, {"id": "good", "supported_parameters": ["tools"]}])"));
  // The exception for "bad" is caught per entry, so the loop goes on to "good".
  EXPECT_EQ(keys_of(index), (Texts{"good"}));
}

TEST(CapabilityIndex, StoredIndexIsNormalisedAgainUnderItsKeys) {
  const auto index = _normalize_cached_index(parse_json(R"({
    "m": {"id": "m", "is_free": true, "found": true, "support_status": "supported", "catalog_group": "free"},
    "slug-key": {"id": "v/x", "canonical_slug": "slug-key", "name": "X"},
    "blank-slug": {"id": "v/b", "canonical_slug": ""},
    "text": "dropped",
    "list": [1]})"));
  // Records stay under their stored keys and gain no others: "v/x" is not added beside "slug-key".
  EXPECT_EQ(keys_of(index), (Texts{"m", "slug-key", "blank-slug"}));
  const Json m = index.find("m")->to_json();
  // Stored derived fields are not taken over: `is_free` was true in the input, but the id "m"
  // lacks the suffix, so it is worked out again as false and the group follows.
  EXPECT_EQ(m["is_free"], false);
  EXPECT_EQ(m["catalog_group"], "normal");
  EXPECT_FALSE(m.contains("found"));
  EXPECT_FALSE(m.contains("support_status"));
  EXPECT_EQ(index.find("slug-key")->id, "v/x");
  EXPECT_EQ(index.find("blank-slug")->canonical_slug, "v/b");
  // A record normalises to an equal record.
  const auto record = _normalize_model_capability(parse_json(R"({"id": "openai/gpt-5", "pricing": {"web_search": 1}})"));
  // The cache depends on this: a record written out and read back must not drift, however often it
  // makes the trip.
  EXPECT_EQ(text(_normalize_model_capability(record.to_json()).to_json()), text(record.to_json()));
}

TEST(CatalogSnapshot, EmptyIndexGivesThreeEmptyGroups) {
  // The three group keys are present even without models.
  EXPECT_EQ(text(_build_catalog_snapshot(CapabilityIndex())), R"({"free": [], "native": [], "normal": []})");
}

TEST(CatalogSnapshot, EachModelOnceSortedByNameThenIdWithinItsGroup) {
  const auto index = _build_capability_index(list_of(R"([
    {"id": "b", "canonical_slug": "b-slug", "name": "beta"},
    {"id": "z", "name": "Alpha"},
    {"id": "a", "name": "alpha"},
    {"id": "blank", "name": "   "},
    {"id": "X", "name": "twin"},
    {"id": "x", "name": "twin"},
    {"id": "u", "name": "Ünder"},
    {"id": "v", "name": "zeta"},
    {"canonical_slug": "slug-only", "name": "aaa"},
    {"id": "c/m:free", "name": "Free one"},
    {"id": "perplexity/sonar", "name": " Sonar "},
    {"id": "openai/gpt-5:free", "name": "Free native"}])"));
  // "b" stands under two keys but is listed once, and "slug-only" is left out for want of an id.
  // Names are trimmed here, so "blank" shows "" and sorts first instead of by its id, which would
  // follow "beta". "alpha" and "Alpha" tie when lower-cased, so id "a" precedes "z"; "X" and "x"
  // tie on both keys and keep their index order. "Ünder" sorts after "zeta" because letters
  // compare by code, not alphabetically, and the raw string holds its escape literally.
  EXPECT_EQ(text(_build_catalog_snapshot(index)),
            R"({"free": [{"id": "openai/gpt-5:free", "name": "Free native"}, {"id": "c/m:free", "name": "Free one"}], )"
            R"("native": [{"id": "perplexity/sonar", "name": "Sonar"}], )"
            R"("normal": [{"id": "blank", "name": ""}, {"id": "a", "name": "alpha"}, {"id": "z", "name": "Alpha"}, )"
            R"({"id": "b", "name": "beta"}, {"id": "X", "name": "twin"}, {"id": "x", "name": "twin"}, )"
            R"({"id": "v", "name": "zeta"}, {"id": "u", "name": "\u00dcnder"}]})");
}

}  // namespace
}  // namespace quillmoor::app::openrouter_models
