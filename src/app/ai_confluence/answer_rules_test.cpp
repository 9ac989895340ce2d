// Model vote: grounding evidence, the marker tests on answer texts, the
// betting-source mix and the grounded-evidence rule with its softening.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

using platform::value::parse_json;

// Both functions read the same message, and their results differ on purpose. The count takes in
// citation traces even when they carry no url or repeat one. The source list holds trimmed,
// distinct urls, so it can be shorter than the count. A row therefore fixes both results, and a
// change to one function must not pull the other along.
TEST(GroundingEvidence, CountsTracesAndExtractsTheirSources) {
  // The prefix has 18 characters, so long_a and long_b share their first 500: 18 plus 482 times x.
  // They differ from character 501 on, where long_b turns to y. Cutting before comparing makes
  // them one source; comparing first would leave two equal entries after the cut.
  const std::string long_a = "https://a.example/" + std::string(600, 'x');
  const std::string long_b = "https://a.example/" + std::string(482, 'x') + std::string(100, 'y');
  // Twenty distinct urls separate the two limits: the count must reach 20 while the source list
  // stops after the first twelve, in the order given.
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back("https://s" + std::to_string(i) + ".example");
  std::vector<std::string> first_twelve;
  for (int i = 0; i < 12; ++i) first_twelve.push_back("https://s" + std::to_string(i) + ".example");

  struct Case {
    const char* name;
    Json message;
    // Traces found, repeats and entries without a url included.
    std::int64_t count;
    // Expected urls in order of first appearance, those of annotations ahead of those of
    // citations.
    std::vector<std::string> sources;
  };
  // Annotations are filtered by the exact type url_citation, while entries of a citations list
  // count whatever their kind. In the row with numbers and lists, the six entries 5, ["x"], two
  // objects with url and href, {} and "" give a count of 6 but one source. The empty url falls
  // through to href; the url of three blanks is taken as present, then trims to nothing, so its
  // href is not used.
  const std::vector<Case> cases = {
      {"neither key", parse_json("{}"), 0, {}},
      {"both keys null", parse_json(R"({"annotations":null,"citations":null})"), 0, {}},
      {"nested url_citation with blanks around its url",
       parse_json(R"({"annotations":[{"type":"url_citation","url_citation":{"url":"  https://a.example  "}}]})"), 1,
       {"https://a.example"}},
      {"url on the annotation itself, or url_citation that is a text",
       parse_json(R"({"annotations":[{"type":"url_citation","url":"https://b.example"},)"
                  R"({"type":"url_citation","url_citation":"x","url":"https://c.example"}]})"),
       2, {"https://b.example", "https://c.example"}},
      {"a citation annotation without url counts and adds no source; href is not read there",
       parse_json(R"({"annotations":[{"type":"url_citation"},{"type":"url_citation","href":"https://h.example"}]})"),
       2, {}},
      {"other types, capitals and non-objects neither count nor extract",
       parse_json(R"({"annotations":[{"type":"file","url":"u1"},{"type":"URL_CITATION","url":"u2"},"url_citation",)"
                  R"(7,{"url":"u3"}]})"),
       0, {}},
      {"one citation thrice", parse_json(R"({"citations":["https://d.example","https://d.example",)"
                                         R"(" https://d.example "]})"),
       3, {"https://d.example"}},
      {"twenty citations give the first twelve", Json{{"citations", twenty}}, 20, first_twelve},
      {"an annotation and a citation of one url, at the annotation's place",
       parse_json(R"({"annotations":[{"type":"url_citation","url":"https://e.example"}],)"
                  R"("citations":["https://f.example","https://e.example"]})"),
       3, {"https://e.example", "https://f.example"}},
      {"cut to 500 code points before de-duplication", Json{{"citations", {long_a, long_b}}}, 2,
       {long_a.substr(0, 500)}},
      {"numbers and lists count without a source; href when url is empty; a blank url wins over href",
       parse_json(R"({"citations":[5,["x"],{"url":"","href":" https://g.example "},)"
                  R"({"url":"   ","href":"https://never.example"},{},""]})"),
       6, {"https://g.example"}},
      {"citations as an object add nothing", parse_json(R"({"citations":{"url":"https://h.example"}})"), 0, {}},
      {"a number as url gives its decimal text", parse_json(R"({"citations":[{"url":42}]})"), 1, {"42"}},
  };
  // The sources are compared as ordered vectors, so a change of order fails as well as a missing
  // url.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_count_grounding_evidence(c.message), c.count);
    EXPECT_EQ(_extract_grounding_sources(c.message), c.sources);
  }
}

// Here the evidence is what the answer lists about itself under web_verification_sources, not what
// the reply's message carries. A payload that is no object, or a member that is no list, gives 0
// instead of an error.
TEST(GroundingEvidence, CountsTheAnswersOwnUsableSources) {
  struct Case {
    const char* payload;
    std::int64_t count;
  };
  // Repeats are counted singly, so three times "a" gives 3, unlike the extracted source list,
  // which drops them. A url of blanks decides for its whole entry: href "h" and source "s" beside
  // it do not rescue it, and the count is 0. A number as url is usable, so 7 counts as one.
  const Case cases[] = {
      {"null", 0},
      {"[]", 0},
      {R"({"web_verification_sources":"https://a.example"})", 0},
      {R"({"web_verification_sources":["a","  ",{"url":""},{"href":"h"},{"source":"Agency"},5]})", 3},
      {R"({"web_verification_sources":[{"url":"  ","href":"h","source":"s"}]})", 0},
      {R"({"web_verification_sources":["a","a","a"]})", 3},
      {R"({"web_verification_sources":[{"url":7}]})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(_count_structured_web_verification_sources(parse_json(c.payload)), c.count)
                                  << c.payload;
}

// Numbers, booleans and number texts are converted; other values yield the caller's fallback.
// Texts may have blanks around them and underscores between digits, so "1_000.5" reads as 1000.5,
// but a trailing letter as in "1.5x" spoils the whole text rather than giving 1.5.
TEST(AnswerText, CoerceFloatReadsNumbersAndNumberTexts) {
  struct Case {
    const char* value;
    double expected;
  };
  // The fallback passed below is 9.0, a value that none of the readable inputs produces. A row
  // expecting 9.0 thus proves that the fallback was used, and false giving 0.0 proves a real
  // conversion.
  const Case cases[] = {
      {R"(" 0.75 ")", 0.75}, {R"("1e-3")", 0.001}, {R"("-2")", -2.0}, {R"("1_000.5")", 1000.5},
      {"3", 3.0},            {"0.5", 0.5},         {"true", 1.0},     {"false", 0.0},
      {R"("abc")", 9.0},     {R"("")", 9.0},       {R"("1.5x")", 9.0}, {"null", 9.0},
      {"[1]", 9.0},          {R"({"a":1})", 9.0},  {R"("INF")", INFINITY},
  };
  for (const auto& c : cases) EXPECT_EQ(_coerce_float(parse_json(c.value), 9.0), c.expected) << c.value;
  // NaN is unequal to itself, so this text needs isnan and cannot stand in the table, which
  // compares with EXPECT_EQ. It also shows that "nan" is read as a number and does not lead to the
  // fallback.
  EXPECT_TRUE(std::isnan(_coerce_float(Json("nan"))));
  // Without a second argument the fallback is 0.0, here for a null value.
  EXPECT_EQ(_coerce_float(Json()), 0.0);
}

// A reason has low signal when it says little beyond a stock phrase. The size test fails as soon
// as a further remark follows, as with the tight spread. The context test goes by wording and by
// length: under 60 code points after trimming.
TEST(AnswerText, LowSignalReasonTests) {
  struct Case {
    const char* text;
    bool size, context;
  };
  // Letter case and outer blanks do not matter. Neither "fresh context" without support nor
  // "context supports" without "fresh" is enough for the context test. The row with accented
  // letters has 33 plain characters and 26 letters of two bytes, so 59 code points but 85 bytes;
  // measuring the length in bytes would turn its result to false.
  const Case cases[] = {
      {"", false, false},
      {"   ", false, false},
      {"Order meets minimum size.", true, false},
      {"Order meets minimum size; spread is tight.", false, false},
      {"$1 SIZE MEETS MINIMUM", true, false},
      {"Fresh context supports the trade.", false, true},
      {"  FRESH CONTEXT SUPPORTS THE TRADE  ", false, true},
      // 59 code points after trimming: still short.
      {"Fresh context supports the trade, nothing else to add here.", false, true},
      // 60 code points.
      {"Fresh context supports the trade, nothing else to add here!!", false, false},
      // Multi-byte characters count once each: 59 code points, more than 60 bytes.
      {"Fresh context supports the trade \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       false, true},
      {"Fresh context because of talks.", false, false},
      {"Context supports; pollution noted.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_has_low_signal_size_reason(c.text), c.size);
    EXPECT_EQ(_has_low_signal_context_reason(c.text), c.context);
  }
}

// One summary goes through three independent text tests. The first two report an absence, so an
// empty summary makes both true, while the third reports something found and is false for it.
TEST(AnswerText, WebVerificationSummaryTests) {
  struct Case {
    const char* text;
    // The two missing fields are true when the text lacks that element; convenience is true when
    // the narrative is present and not outweighed.
    bool missing_anchor, missing_delta, convenience;
  };
  // The phrase "mutually beneficial" sets the third result, yet the row that adds agreeing
  // bookmaker odds clears it. A market anchor alone does not clear it: the last row has
  // missing_anchor false and missing_delta true, and convenience stays true.
  const Case cases[] = {
      {"", true, true, false},
      {"The ODDS imply 60%; news adds nothing new.", false, false, false},
      {"Market price implies 0.6.", false, true, false},
      {"An analyst preview says the team is rested.", true, false, false},
      {"Other sources agree.", true, false, false},
      {"A draw is mutually beneficial.", true, true, true},
      {"A draw is mutually beneficial, and bookmaker odds agree.", false, false, false},
      {"The market wants a draw.", false, true, false},
      {"   MUTUALLY BENEFICIAL   ", true, true, true},
      {"Both sides want a deal; a trending topic.", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_web_verification_summary_missing_market_anchor(c.text), c.missing_anchor);
    EXPECT_EQ(_web_verification_summary_missing_outside_evidence_delta(c.text), c.missing_delta);
    EXPECT_EQ(_web_verification_relies_on_strategic_convenience_narrative(c.text), c.convenience);
  }
}

// Sources are sorted into betting and other by markers inside their text, and the three flags
// follow from the two counts. One of each is a tie, and a tie is not dominant; two against one is.
TEST(BettingSources, SourceMix) {
  struct Case {
    const char* sources;
    const char* expected;
  };
  // Blank texts and the values null, 0, false, [] and {} are left out of the total, while 5 and
  // true count as non-betting sources. Markers match inside words: "Alphabet quarterly report"
  // holds "bet" and is counted as betting, which is why that row has four of four. A bare text in
  // place of a list gives all zeros.
  const Case cases[] = {
      {"[]", R"({"total":0,"betting_count":0,"non_betting_count":0,"betting_only":false,"has_non_betting":false,)"
             R"("betting_dominant":false})"},
      {R"(["  ", "", null, 0, false, [], {}])",
       R"({"total":0,"betting_count":0,"non_betting_count":0,"betting_only":false,"has_non_betting":false,)"
       R"("betting_dominant":false})"},
      {R"(["Oddschecker preview", "Reuters report"])",
       R"({"total":2,"betting_count":1,"non_betting_count":1,"betting_only":false,"has_non_betting":true,)"
       R"("betting_dominant":false})"},
      {R"(["bookmaker A", "sportsbook B", "agency news"])",
       R"({"total":3,"betting_count":2,"non_betting_count":1,"betting_only":false,"has_non_betting":true,)"
       R"("betting_dominant":true})"},
      {R"(["ODDS TABLE", "Alphabet quarterly report", " https://www.fanduel.com/x ", "racingpost.com"])",
       R"({"total":4,"betting_count":4,"non_betting_count":0,"betting_only":true,"has_non_betting":false,)"
       R"("betting_dominant":true})"},
      {R"([5, true, "league site"])",
       R"({"total":3,"betting_count":0,"non_betting_count":3,"betting_only":false,"has_non_betting":true,)"
       R"("betting_dominant":false})"},
      {R"("bet")", R"({"total":0,"betting_count":0,"non_betting_count":0,"betting_only":false,)"
                   R"("has_non_betting":false,"betting_dominant":false})"},
  };
  // The result is compared as compact text, so the names of the members and their order are fixed
  // along with the values.
  for (const auto& c : cases)
    EXPECT_EQ(platform::value::dump_json(_classify_source_mix(parse_json(c.sources)).to_dict(),
                                         platform::value::DumpOptions::compact(true)),
              c.expected)
        << c.sources;
}

// Two ways lead to true: a phrase that is enough by itself, or a weaker word of doubt together
// with a trade word. Blank text has neither and is false.
TEST(BettingSources, ExplicitBetContradiction) {
  struct Case {
    const char* text;
    bool contradiction;
  };
  // "The trade looks unsupported" needs the second way, with "unsupported" and "trade";
  // "Unsupported claims only" lacks a trade word and is false. In "A contrarian view, better
  // priced" the trade word is the "bet" inside "better". "The 'No' bet is weak" matches a complete
  // phrase once it is in lower case.
  const Case cases[] = {
      {"The trade looks unsupported", true},
      {"Unsupported claims only", false},
      {"A contrarian view, better priced", true},
      {"The market is betting against this outcome", true},
      {"DIRECTLY CONTRADICTED by injuries", true},
      {"The 'No' bet is weak", true},
      {"A mismatch between buy yes and the book", true},
      {"Solid support from news", false},
      {"", false},
      {"   \t ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_signals_explicit_bet_contradiction(c.text), c.contradiction) << c.text;
}

// A valid vote whose search fields differ from the record's defaults, so that a test notices when
// they are reset. The designated initialisers must follow the order in which the record declares
// its members; error fields are not named here and keep their defaults.
AIModelVote verified_vote() {
  return AIModelVote{.model = "m",
                     .action = "allow",
                     .model_recommendation = "allow",
                     .confidence = 0.9,
                     .risk_level = "medium",
                     .risk_flags = {"own_flag"},
                     .position_size_multiplier = 1.0,
                     .reason = "r",
                     .valid = true,
                     .web_search_requested = true,
                     .web_search_path = "tool",
                     .web_search_evidence = true,
                     .web_search_evidence_count = 2,
                     .web_verification_verdict = "support",
                     .web_verification_summary = "s",
                     .web_verification_sources = {"https://a.example"},
                     .contract_mapping = "pass",
                     .data_sufficiency = "limited",
                     .market_alignment = "support",
                     .execution_quality = "caution",
                     .evidence_quality = "medium"};
}

// First come the votes that must pass through untouched, then the counts that amount to no
// evidence. Whole records are compared through to_dict, so an accidental change to an unrelated
// field shows up too.
TEST(GroundedEvidence, EnforcingInvalidatesOnlyAnUngroundedVerifiedVote) {
  const AIModelVote vote = verified_vote();
  // This vote already has its own error. The rule must not overwrite it, or the first cause of the
  // failure would be lost.
  AIModelVote invalid = vote;
  invalid.valid = false;
  invalid.error = "invalid_action";
  // The vote is held by reference, which works because both votes are declared before the array
  // and outlive it.
  struct Unchanged {
    const char* name;
    const AIModelVote& vote;
    bool required;
    std::optional<double> count;
  };
  // The count is cut to a whole number before it is judged, so 1.5 becomes 1 and still passes.
  const Unchanged unchanged[] = {
      {"not required", vote, false, 0.0}, {"invalid vote", invalid, true, 0.0}, {"one item", vote, true, 1.0},
      {"a fraction above 1", vote, true, 1.5}};
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enforce_grounded_web_evidence(c.vote, c.required, c.count).to_dict(), c.vote.to_dict());
  }

  // All five lead to the same failure: a missing count and NaN are taken as 0, 0.9 is cut to 0,
  // and -3 is not above zero.
  for (std::optional<double> count : {std::optional<double>(0.0), std::optional<double>(), std::optional<double>(-3.0),
                                      std::optional<double>(0.9), std::optional<double>(NAN)}) {
    SCOPED_TRACE(count ? std::to_string(*count) : "none");
    const AIModelVote out = enforce_grounded_web_evidence(vote, true, count);
    // The expectation starts from the input and lists the differences, so the fields not named
    // below must be carried over unchanged.
    Json expected = vote.to_dict();
    expected["valid"] = false;
    expected["error"] = "missing_grounded_web_evidence";
    expected["web_verification_error"] = "missing_grounded_web_evidence";
    expected["web_verification_error_type"] = "bad_output";
    // The web-search fields are the record's defaults until the vote is finished.
    expected["web_search_requested"] = false;
    expected["web_search_path"] = "snapshot_only";
    expected["web_search_evidence"] = false;
    expected["web_search_evidence_count"] = 0;
    EXPECT_EQ(out.to_dict(), expected);
  }
  EXPECT_TRUE(vote.valid);  // the given vote is never changed
}

// Softening takes the output of the enforcing step as its input, so the test builds its vote that
// way instead of setting the error by hand.
TEST(GroundedEvidence, SofteningRevalidatesAtThreeQuartersWithFlags) {
  AIModelVote ungrounded = enforce_grounded_web_evidence(verified_vote(), true, 0.0);
  // Enforcing has put the search fields back to defaults. Setting two of them here shows that
  // softening copies them, whereas enforcing drops them.
  ungrounded.web_search_path = "native";
  ungrounded.web_search_requested = true;

  const AIModelVote soft = soften_missing_grounded_web_evidence(ungrounded);
  Json expected = ungrounded.to_dict();
  // 0.9 times 0.75 is 0.675, which needs no rounding at four places.
  expected["confidence"] = 0.675;
  expected["risk_flags"] = {"own_flag", "partial_grounding", "grounding_penalty_75"};
  expected["valid"] = true;
  expected["error"] = nullptr;
  // The type changes from bad_output to grounding. The web_verification_error itself stays set, so
  // it is not among the differences, and an accepted vote still shows that its evidence was
  // missing.
  expected["web_verification_error_type"] = "grounding";
  EXPECT_EQ(soft.to_dict(), expected);
  EXPECT_FALSE(ungrounded.valid);

  struct ConfidenceCase {
    double given, expected;
  };
  // 1.6 gives 1.2 and is held at 1.0, -0.2 gives -0.15 and is held at 0.0, and 0.123456 gives
  // 0.092592, rounded to 0.0926. The limits apply after the multiplication: limiting 1.6 first
  // would give 0.75.
  for (const auto& c : {ConfidenceCase{1.6, 1.0}, ConfidenceCase{-0.2, 0.0}, ConfidenceCase{0.123456, 0.0926}}) {
    AIModelVote v = ungrounded;
    v.confidence = c.given;
    EXPECT_EQ(soften_missing_grounded_web_evidence(v).confidence, c.expected) << c.given;
  }

  struct FlagCase {
    const char* name;
    std::vector<std::string> given, expected;
  };
  std::vector<std::string> eleven, twelve;
  // The loop puts f0 to f10 into eleven and f11 into twelve; the next line inserts the eleven in
  // front, so twelve holds f0 to f11 in order.
  for (int i = 0; i < 12; ++i) (i < 11 ? eleven : twelve).push_back("f" + std::to_string(i));
  twelve.insert(twelve.begin(), eleven.begin(), eleven.end());
  std::vector<std::string> eleven_then_partial = eleven;
  eleven_then_partial.push_back("partial_grounding");
  // The vote's own flags have first claim on the twelve places. With eleven of them one place is
  // left, which partial_grounding takes; with twelve there is none. A vote that already has
  // partial_grounding keeps it at its old place and gains just the penalty flag.
  const FlagCase flags[] = {
      {"an empty entry dropped, a repeat kept once",
       {"own", "", "partial_grounding"},
       {"own", "partial_grounding", "grounding_penalty_75"}},
      {"eleven flags: the penalty flag is cut", eleven, eleven_then_partial},
      {"twelve flags: neither is added", twelve, twelve},
  };
  for (const auto& c : flags) {
    SCOPED_TRACE(c.name);
    AIModelVote v = ungrounded;
    v.risk_flags = c.given;
    EXPECT_EQ(soften_missing_grounded_web_evidence(v).risk_flags, c.expected);
  }

  // Left as given: a valid vote, another error, or a missing verdict, summary or source list.
  AIModelVote other_error = ungrounded;
  other_error.error = "invalid_action";
  AIModelVote no_verdict = ungrounded, no_summary = ungrounded, no_sources = ungrounded;
  no_verdict.web_verification_verdict.clear();
  no_summary.web_verification_summary.clear();
  no_sources.web_verification_sources.clear();
  // The list's type is written out because soft is const and the others are not, so their
  // addresses have different types and could not be deduced as one. Having soft among them shows
  // that a second softening does nothing: the confidence of 0.675 is not reduced again.
  for (const AIModelVote* v : std::initializer_list<const AIModelVote*>{&soft, &other_error, &no_verdict, &no_summary, &no_sources})
    EXPECT_EQ(soften_missing_grounded_web_evidence(*v).to_dict(), v->to_dict());
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
