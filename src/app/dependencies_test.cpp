// The management-key check, the accessors and the body readers.
#include "app/dependencies.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/state/state.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/temp_dir.hpp"

namespace quillmoor::app {
namespace {

namespace net = platform::net;
using dependencies::verify_management_api_key;

// The status and detail the check answers, or 0 when it passes.
std::pair<int, std::string> check(const AppState& state, const std::vector<std::pair<std::string, std::string>>& headers) {
  net::Request request;
  for (const auto& [k, v] : headers) request.headers.add(k, v);
  try {
    // The header is looked up under a lower-case name, so this also covers the case-blind lookup.
    // Should the check pass without a header, the "?" makes the comparison fail unless that very
    // text was returned. When the check throws, the exception leaves the macro and reaches the
    // catch below.
    EXPECT_EQ(verify_management_api_key(state, request), request.header("x-api-key").value_or("?"));
    return {0, ""};
  } catch (const net::HttpException& e) {
    // Both refusals of the key check carry plain text as their detail, which get<std::string>
    // relies on.
    return {e.status(), e.detail().get<std::string>()};
  }
}

TEST(ManagementKeyCheck, UnsetKeyIs500WhateverTheHeaderAndAWrongOrMissingHeaderIs401) {
  Settings settings;
  AppState state;
  state.settings = &settings;
  const std::pair<int, std::string> unset{500, "MANAGEMENT_API_KEY must be set for dashboard access."};
  const std::pair<int, std::string> refused{401, "Invalid X-API-Key header."};
  const std::pair<int, std::string> passes{0, ""};

  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::vector<std::pair<std::string, std::string>> headers;
    std::pair<int, std::string> expected;
  };
  // The empty key with an empty header would compare equal, so its 500 shows that the unset test
  // comes before the comparison. The prefix and the longer header show that the whole value
  // counts, and that a trailing blank in the header is not trimmed.
  const std::vector<Case> cases = {
      {"no key, no header", std::nullopt, {}, unset},
      {"no key, any header", std::nullopt, {{"X-API-Key", "anything"}}, unset},
      {"empty key, empty header", "", {{"X-API-Key", ""}}, unset},
      {"key, no header", "s3cret-Key", {}, refused},
      {"key, header differs in one letter's case", "s3cret-Key", {{"X-API-Key", "s3cret-key"}}, refused},
      {"key, header a prefix of it", "s3cret-Key", {{"X-API-Key", "s3cret-Ke"}}, refused},
      {"key, header longer", "s3cret-Key", {{"X-API-Key", "s3cret-Key "}}, refused},
      {"key, other header", "s3cret-Key", {{"X-Alert-Secret", "s3cret-Key"}}, refused},
      {"key, header equal", "s3cret-Key", {{"X-API-Key", "s3cret-Key"}}, passes},
      {"key, header name in other case", "s3cret-Key", {{"x-api-KEY", "s3cret-Key"}}, passes},
      {"non-ASCII key compared by bytes", "clé-✓", {{"X-API-Key", "clé-✓"}}, passes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state points at this Settings object, so each assignment reaches the check without
    // building the state again.
    settings.management_api_key = c.key;
    EXPECT_EQ(check(state, c.headers), c.expected);
  }

  // The setting is read at every check: the old key is refused from the next request on.
  settings.management_api_key = "first";
  EXPECT_EQ(check(state, {{"X-API-Key", "first"}}), passes);
  settings.management_api_key = "second";
  EXPECT_EQ(check(state, {{"X-API-Key", "first"}}), refused);
}

// A key set by hand with blanks around it (quoted in the settings file, or
// with a tab in the environment) passes its length check once trimmed, and
// is compared so: a client's header never carries the blanks.
TEST(ManagementKeyCheck, AHandSetKeyWithBlanksAroundItIsComparedAsItsLengthWasCounted) {
  platform::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "settings.env";
  // The temporary stream is closed at the end of this statement, so the whole line is in the file
  // before the load below.
  std::ofstream(file) << "MANAGEMENT_API_KEY=\"  abcdefghijklmnopqrst  \"\n";
  platform::testing::EnvGuard env;
  // A value inherited from the environment of the test run must not take part in the first load,
  // which is about the file alone.
  env.unset("MANAGEMENT_API_KEY");
  Settings settings = Settings::load(file);
  AppState state;
  state.settings = &settings;
  // The key between the blanks has 20 characters, the quoted text 24. The header carries only the
  // 20, so this passes only if the loaded key was trimmed.
  EXPECT_EQ(check(state, {{"X-API-Key", "abcdefghijklmnopqrst"}}), (std::pair<int, std::string>{0, ""}));

  env.set("MANAGEMENT_API_KEY", "\tabcdefghijklmnopqrst\t");
  // Assigning into the same object keeps the pointer in the state valid.
  settings = Settings::load(file);
  EXPECT_EQ(check(state, {{"X-API-Key", "abcdefghijklmnopqrst"}}), (std::pair<int, std::string>{0, ""}));
}

TEST(Accessors, AnswerTheSameMemberEachTimeAndAMissingOneFails) {
  Settings settings;
  // A fresh state has empty shared pointers and null settings, so every accessor has something
  // missing to report.
  AppState state;
  EXPECT_THROW(dependencies::get_settings(state), std::runtime_error);
  EXPECT_THROW(dependencies::get_service(state), std::runtime_error);
  EXPECT_THROW(dependencies::get_strategy_runner(state), std::runtime_error);
  EXPECT_THROW(dependencies::get_state_store(state), std::runtime_error);
  EXPECT_THROW(dependencies::get_risk_controller(state), std::runtime_error);
  EXPECT_THROW(dependencies::get_model_vote(state), std::runtime_error);
  state.settings = &settings;
  // Addresses are compared, not values, to show that the accessor hands out the caller's own
  // object and no copy.
  EXPECT_EQ(&dependencies::get_settings(state), &settings);
  EXPECT_EQ(&dependencies::get_settings(state), &dependencies::get_settings(state));
}

// A small record with one required and one optional field, enough to drive both body reader
// templates through from_json.
struct Named {
  std::string name;
  std::optional<std::string> note;
  static Named from_json(const Json& j) {
    platform::value::RecordReader r(j, "Named");
    Named out;
    out.name = r.required<std::string>("name");
    out.note = r.optional<std::string>("note");
    // Has to follow the field reads: the test with two wrong fields expects both in one answer, so
    // a failed read must not end the parse early.
    r.finish();
    return out;
  }
};

// The status and detail text of reading the body, or 0 and the name read.
std::pair<int, std::string> read(const std::string& body, bool optional = false) {
  net::Request request;
  request.body = body;
  try {
    if (optional) {
      auto named = dependencies::read_optional_record<Named>(request);
      // The marker tells an absent body from a record that was read, as both give status 0.
      return {0, named ? named->name : "(none)"};
    }
    return {0, dependencies::read_record<Named>(request).name};
  } catch (const net::HttpException& e) {
    // The detail of a refused record is a JSON array, so it is compared as its dumped text, order
    // of failures included.
    return {e.status(), platform::value::dump_json(e.detail())};
  }
}

TEST(BodyReaders, RefusalsAre422NamingEachFailedField) {
  // The unknown field "other" is ignored, not refused.
  EXPECT_EQ(read(R"({"name": "a", "other": 1})"), (std::pair<int, std::string>{0, "a"}));
  EXPECT_EQ(read(R"({"name": 5, "note": 7})"),
            (std::pair<int, std::string>{422, R"([{"loc": ["body", "name"], "msg": "expected text"}, )"
                                              R"({"loc": ["body", "note"], "msg": "expected text"}])"}));
  EXPECT_EQ(read("{}"), (std::pair<int, std::string>{422, R"([{"loc": ["body", "name"], "msg": "field required"}])"}));
  for (const char* missing : {"", "null"})
    EXPECT_EQ(read(missing), (std::pair<int, std::string>{422, R"([{"loc": ["body"], "msg": "field required"}])"}));
  // Only the status is compared here; the exact text of these refusals is left open.
  EXPECT_EQ(read("[1]").first, 422);
  EXPECT_EQ(read("{bad json").first, 422);

  // An optional body may be missing or null, but not malformed or wrong.
  EXPECT_EQ(read("", true), (std::pair<int, std::string>{0, "(none)"}));
  EXPECT_EQ(read("null", true), (std::pair<int, std::string>{0, "(none)"}));
  EXPECT_EQ(read(R"({"name": "b"})", true), (std::pair<int, std::string>{0, "b"}));
  EXPECT_EQ(read(R"({"name": 1})", true).first, 422);
  EXPECT_EQ(read("{", true).first, 422);
}

// A body is read at most as deep as a store can keep what it carries and
// still read it back: one level deeper is refused by every body reader.
TEST(BodyReaders, ABodyDeeperThanTheStoreCanReadBackIsRefused) {
  static_assert(dependencies::BODY_MAX_DEPTH + StateStore::META_VALUE_LEVELS <= StateStore::LOAD_MAX_DEPTH);
  // The object is the first level, so depth 3 gives two nested lists: {"name": "a", "extra":
  // [[]]}. The depth must be at least 2, since with no list the field "extra" would have no value
  // and the JSON would be malformed.
  auto body_of_depth = [](int depth) {
    const auto lists = static_cast<std::size_t>(depth - 1);
    return R"({"name": "a", "extra": )" + std::string(lists, '[') + std::string(lists, ']') + "}";
  };
  // At the limit of 998 the body holds 997 nested lists inside the object and is still read; one
  // list more is refused.
  EXPECT_EQ(read(body_of_depth(dependencies::BODY_MAX_DEPTH)), (std::pair<int, std::string>{0, "a"}));
  EXPECT_EQ(read(body_of_depth(dependencies::BODY_MAX_DEPTH + 1)).first, 422);

  net::Request raw;
  raw.body = body_of_depth(dependencies::BODY_MAX_DEPTH);
  EXPECT_EQ(dependencies::read_json_body(raw)["name"], "a");
  // One level deeper, the raw reader refuses it as the record readers do.
  const auto raw_refusal = [&raw](std::string body) -> std::pair<int, std::string> {
    // The request is captured by reference and its body replaced, so each call starts from its own
    // text.
    raw.body = std::move(body);
    try {
      dependencies::read_json_body(raw);
    } catch (const net::HttpException& e) {
      return {e.status(), platform::value::dump_json(e.detail())};
    }
    // Reached only when nothing was thrown; status 0 then fails the comparisons with 422.
    return {0, "accepted"};
  };
  EXPECT_EQ(raw_refusal(body_of_depth(dependencies::BODY_MAX_DEPTH + 1)),
            read(body_of_depth(dependencies::BODY_MAX_DEPTH + 1)));
  // And so it does every body that is no JSON object.
  for (const char* body : {"", "null", "{bad json", R"({"a": 1,})", "[]", R"("text")", "5"}) {
    SCOPED_TRACE(body);
    const auto refused = raw_refusal(body);
    // Asserted apart from the equality below, which alone would also hold if both readers gave the
    // same wrong status.
    EXPECT_EQ(refused.first, 422);
    EXPECT_EQ(refused, read(body));
  }
}

TEST(TextFiles, StrictUtf8WithLineEndsMadeLf) {
  platform::testing::TempDir dir;
  // The byte-order mark stays, CR LF after "one" and the lone CR after "two" each become one LF,
  // and the closing LF, CR LF become two.
  EXPECT_EQ(dependencies::read_text_file(dir.write("a.md", "\xEF\xBB\xBFone\r\ntwo\rthree\n\r\n")),
            "\xEF\xBB\xBFone\ntwo\nthree\n\n");
  // The byte E9 opens a three-byte UTF-8 sequence, but the file ends there, so the text is
  // invalid.
  EXPECT_THROW(dependencies::read_text_file(dir.write("b.md", "caf\xE9")), std::runtime_error);
  EXPECT_THROW(dependencies::read_text_file(dir / "missing.md"), std::runtime_error);
}

TEST(SecretKeys, EverySecretSuffixAndNoOtherKey) {
  for (const char* key : {"ziva_private_key", "ziva_api_key", "ziva_api_secret", "alert_secret", "ziva_api_passphrase",
                          "telegram_bot_token", "management_api_key", "ai_openrouter_api_key", "x_token"})
    EXPECT_TRUE(is_secret_config_key(key)) << key;
  // The near misses: a secret word followed by more text, as in "api_key_hint" or "_token_x", and
  // "token" without the underscore before it.
  for (const char* key : {"ai_openrouter_api_key_configured", "token", "secret_count", "api_key_hint",
                          "telegram_allowed_chat_ids", "_token_x", "ziva_funder"})
    EXPECT_FALSE(is_secret_config_key(key)) << key;
  // Filtering covers the top level only: "b_secret" is dropped, while "d_token" inside "c" stays.
  EXPECT_EQ(platform::value::dump_json(without_secret_keys(Json{{"a", 1}, {"b_secret", 2}, {"c", Json{{"d_token", 3}}}})),
            R"({"a": 1, "c": {"d_token": 3}})");
}

}  // namespace
}  // namespace quillmoor::app
