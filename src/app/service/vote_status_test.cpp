// The model vote's dashboard status and the model-service key check,
// against a loopback model-routing peer with a manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/credentials/credentials.hpp"
#include "app/service/vote_test_util.hpp"

namespace quillmoor::app {
namespace {

using namespace vote_testing;
using Texts = std::vector<std::string>;
// The service's own constant lies in an unnamed namespace and cannot be used here. The peer's
// routes and the request count both depend on this path being the same.
constexpr const char* CREDITS = "/api/v1/credits";

class KeyCheck : public VoteFixture {
 protected:
  // Runs the task to its end, so the stored answer and the request count are settled when the next
  // line looks at them.
  Json check() { return platform::run_until_complete(service->_get_ai_openrouter_connection_status()); }
  // Counts over the whole test, which is why the expected numbers below only grow.
  std::size_t credit_requests() const { return requests_to(CREDITS); }
};

TEST_F(KeyCheck, AnswersOfTheService) {
  struct Case {
    const char* name;
    FakeResponse answer;
    const char* expected;
  };
  // The common end of each expected text. The clock does not move in this test, so the time is the
  // same in all rows.
  const std::string at = R"(,"checked_at":1750000000})";
  // A credits value holding a number that is not finite is not used.
  const char* refused = R"({"state":"error","verified":false,"message":"OpenRouter status check failed: ValueError.")";
  // A 200 is enough for "verified", even when the page is not JSON. JSON that is not an object is
  // an error, and so is a number that is not finite, also deep inside a list. The NaN row shows
  // that the parser accepts that word: a parse failure would have given "verified". The text "nan"
  // is no number and is shown as it is.
  const Case cases[] = {
      {"credits", FakeResponse::json(R"({"total_credits":12.5})"),
       R"({"state":"verified","verified":true,"message":"OpenRouter key verified. Credits: 12.5")"},
      {"whole credits", FakeResponse::json(R"({"total_credits":100})"),
       R"({"state":"verified","verified":true,"message":"OpenRouter key verified. Credits: 100")"},
      {"fraction credits", FakeResponse::json(R"({"total_credits":100.0})"),
       R"({"state":"verified","verified":true,"message":"OpenRouter key verified. Credits: 100.0")"},
      {"null credits", FakeResponse::json(R"({"total_credits":null})"),
       R"({"state":"verified","verified":true,"message":"OpenRouter key verified.")"},
      {"not JSON", FakeResponse::text("<html>ok</html>"),
       R"({"state":"verified","verified":true,"message":"OpenRouter key verified.")"},
      {"array", FakeResponse::json("[1]"),
       R"({"state":"error","verified":false,"message":"OpenRouter status check failed: TypeError.")"},
      {"NaN credits", FakeResponse::json(R"({"total_credits":NaN})"), refused},
      {"credits past the double range", FakeResponse::json(R"({"total_credits":1e999})"), refused},
      {"infinite credits inside a list", FakeResponse::json(R"({"total_credits":[1, -Infinity]})"), refused},
      {"credits as the text nan, shown as text", FakeResponse::json(R"({"total_credits":"nan"})"),
       R"({"state":"verified","verified":true,"message":"OpenRouter key verified. Credits: nan")"},
      {"401", FakeResponse::json("{}", 401),
       R"({"state":"invalid","verified":false,"message":"OpenRouter rejected this API key.")"},
      {"403", FakeResponse::json("{}", 403),
       R"({"state":"invalid","verified":false,"message":"OpenRouter rejected this API key.")"},
      {"429", FakeResponse::json("{}", 429),
       R"({"state":"error","verified":false,"message":"OpenRouter status check failed (429).")"},
      {"500", FakeResponse::text("boom", 500),
       R"({"state":"error","verified":false,"message":"OpenRouter status check failed (500).")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key and the time stay the same between the rows, so without this each row after the
    // first would get the stored answer "Credits: 12.5".
    store->set_meta("ai_openrouter_connection_status", nullptr);
    peer.route("GET", CREDITS, c.answer);
    EXPECT_EQ(compact(check()), c.expected + at);
  }
  const auto requests = peer.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.get("Authorization"), "Bearer sk-or-test");
  EXPECT_EQ(requests.back().headers.get("Content-Type"), "application/json");
  // The stored answer names the key only by a fingerprint.
  const std::string stored = compact(store->get_meta("ai_openrouter_connection_status"));
  EXPECT_EQ(stored.find("sk-or-test"), std::string::npos);
}

TEST_F(KeyCheck, TransportFailures) {
  // The stalled peer does not answer, so this limit decides how long the test really waits. The
  // manual clock stands still meanwhile, and checked_at remains 1750000000.
  service->_ai_openrouter_status_timeout_seconds = 0.3;
  FakeResponse stall;
  stall.stall = true;
  peer.route("GET", CREDITS, stall);
  EXPECT_EQ(compact(check()), R"({"state":"network_error","verified":false,)"
                              R"("message":"OpenRouter status check timed out.","checked_at":1750000000})");
  // The timeout was stored like any other answer and would be given again here, without a try at
  // the closed port.
  store->set_meta("ai_openrouter_connection_status", nullptr);
  settings.openrouter_base_url = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
  EXPECT_EQ(compact(check()), R"({"state":"network_error","verified":false,)"
                              R"("message":"OpenRouter status check failed: ConnectError.","checked_at":1750000000})");
}

TEST_F(KeyCheck, KeptForFiveMinutesForTheSameKey) {
  peer.route("GET", CREDITS, FakeResponse::json(R"({"total_credits":1})"));
  check();
  clock.advance(299);
  // The old time shows that the stored answer came back: its age is 299 seconds, one below the
  // limit.
  EXPECT_EQ(check()["checked_at"], 1750000000);
  EXPECT_EQ(credit_requests(), 1u);
  clock.advance(1);  // 300 s: asked again
  EXPECT_EQ(check()["checked_at"], 1750000300);
  EXPECT_EQ(credit_requests(), 2u);

  // A changed key is checked again at once.
  peer.route("GET", CREDITS, FakeResponse::json("{}", 401));
  // The stored check is 0 seconds old at this point, so only the changed fingerprint can cause the
  // third request.
  settings.ai_openrouter_api_key = "sk-or-new";
  EXPECT_EQ(check()["state"], "invalid");
  EXPECT_EQ(credit_requests(), 3u);

  // Stored answers that are not reused: no time, or zero.
  for (const Json& bad : {Json(nullptr), Json(0), Json("x")}) {
    // Takes the answer stored by the check before and spoils nothing but its time. All three
    // values are read as 0, so each round sends one request: 3 + 3 = 6.
    Json stored = store->get_meta("ai_openrouter_connection_status");
    stored["checked_at"] = bad;
    store->set_meta("ai_openrouter_connection_status", stored);
    check();
  }
  EXPECT_EQ(credit_requests(), 6u);
  // One from a clock ahead is reused.
  Json ahead = store->get_meta("ai_openrouter_connection_status");
  // The clock stands at 1750000300, so the age is -600, which is below the limit of 300.
  ahead["checked_at"] = 1750000900;
  store->set_meta("ai_openrouter_connection_status", ahead);
  EXPECT_EQ(check()["checked_at"], 1750000900);
  EXPECT_EQ(credit_requests(), 6u);
}

TEST_F(KeyCheck, MissingKeyAsksNothingAndAStoredKeyIsLoaded) {
  // A key of blanks is trimmed to nothing. The stored credentials are tried next, and there are
  // none yet.
  settings.ai_openrouter_api_key = "   ";
  EXPECT_EQ(compact(check()), R"({"state":"missing","verified":false,"message":"No OpenRouter API key saved.",)"
                              R"("checked_at":null})");
  EXPECT_EQ(credit_requests(), 0u);
  // The "missing" answer is not stored, unlike the answers and failures of real requests.
  EXPECT_TRUE(store->get_meta("ai_openrouter_connection_status").is_null());

  settings.ai_openrouter_api_key.reset();
  save_ai_openrouter_credentials(*store, settings, "sk-or-saved");
  // Leaves the store as the only place that holds the key, so the header checked below proves that
  // it was loaded from there.
  settings.ai_openrouter_api_key.reset();
  peer.route("GET", CREDITS, FakeResponse::json("{}"));
  // An empty object has no credits, and the key still counts as verified.
  EXPECT_EQ(check()["state"], "verified");
  ASSERT_EQ(credit_requests(), 1u);
  EXPECT_EQ(peer.requests().back().headers.get("Authorization"), "Bearer sk-or-saved");
}

// The full status includes the connection check, so this fixture needs a credits route in each
// test. It is set after the base SetUp, and a test can still replace it.
class VoteStatus : public KeyCheck {
 protected:
  Json status() { return platform::run_until_complete(service->get_ai_confluence_status()); }
  void SetUp() override {
    KeyCheck::SetUp();
    peer.route("GET", CREDITS, FakeResponse::json(R"({"total_credits":3})"));
  }
};

TEST_F(VoteStatus, TwentyKeysFromTheConfiguration) {
  // The blank name holds position 1 and "m/d" is the sixth. Only the first five positions become
  // slots, so "m/d" appears in "models" but not among the active ones.
  settings.ai_confluence_models = {"m/a", " ", "m/unknown", "m/b", "m/c", "m/d"};
  settings.ai_web_search_enabled_models = {true, true, true};
  // The mode is passed on as configured: neither the blank nor the capital letter is changed.
  settings.ai_confluence_mode = " Enforce";
  const Json s = status();
  // The lists are compared in order, so moving a key in the status fails this test as much as
  // adding or dropping one.
  EXPECT_EQ(service_testing::keys_of(s),
            (Texts{"enabled", "mode", "models", "active_models", "excluded_models", "fallback_models",
                   "effective_web_search_enabled_models", "model_health", "api_key_configured", "api_connection",
                   "min_allow_votes", "min_confidence", "timeout_seconds", "last_error", "last_result",
                   "last_result_stale", "recent_decisions", "model_capabilities", "model_capabilities_meta",
                   "model_catalog"}));
  EXPECT_EQ(s["mode"], " Enforce");
  EXPECT_EQ(s["models"], Json::array({"m/a", "m/unknown", "m/b", "m/c", "m/d"}));
  // "openrouter/free" stands in the place of "m/unknown", which is the one excluded model. The
  // others keep their order.
  EXPECT_EQ(s["active_models"], Json::array({"m/a", "openrouter/free", "m/b", "m/c"}));
  EXPECT_EQ(s["effective_web_search_enabled_models"], Json::array({true, true, false, false, false}));
  EXPECT_EQ(s["excluded_models"].size(), 1u);
  EXPECT_EQ(s["api_key_configured"], true);
  EXPECT_EQ(s["api_connection"]["message"], "OpenRouter key verified. Credits: 3");
  EXPECT_EQ(s["min_allow_votes"], 4);
  ASSERT_TRUE(s["model_catalog"].is_object());
  EXPECT_TRUE(s["model_catalog"].contains("normal"));
}

TEST_F(VoteStatus, LastResultUnderOtherSettingsIsStale) {
  // Taken from the running configuration in the same way as the status does it, so the stored
  // result counts as current.
  const std::string hash = AlertService::_ai_confluence_config_hash(service->get_runtime_config());
  Json decisions = Json::array({1, Json{{"config_hash", hash}, {"timestamp", 5}}});
  store->set_meta("ai_confluence_decisions", decisions);
  store->set_meta("ai_confluence_last_result", Json{{"config_hash", hash}, {"timestamp", 5}});
  Json s = status();
  EXPECT_EQ(s["last_result_stale"], false);
  EXPECT_EQ(s["last_result"]["timestamp"], 5);
  EXPECT_EQ(s["recent_decisions"].size(), 1u);  // the non-object is dropped

  // The stored result is not touched. The setting is part of the hashed "ai_" keys, so the hash of
  // the configuration moves away from the one in the result.
  settings.ai_min_confidence = 0.4;  // another configuration
  s = status();
  EXPECT_EQ(s["last_result_stale"], true);
  EXPECT_TRUE(s["last_result"].is_null());
}

TEST_F(VoteStatus, NotConfiguredErrorHiddenOnceConfigured) {
  // It carries no config_hash, so the status treats it as stale from the start.
  const Json unconfigured = {{"enabled", true}, {"mode", "log_only"}, {"blocked", false},
                             {"reason", "AI confluence is enabled but OpenRouter key or models are missing."},
                             {"error", "not_configured"}, {"timestamp", 1}};
  settings.ai_openrouter_api_key.reset();
  // Recording stores the result and also sets the last error to the text in "reason", which the
  // first status then shows.
  service->_record_ai_confluence_decision(unconfigured);
  Json s = status();
  EXPECT_EQ(s["api_key_configured"], false);
  EXPECT_EQ(s["api_connection"]["state"], "missing");
  EXPECT_EQ(s["last_error"], "AI confluence is enabled but OpenRouter key or models are missing.");
  // Nothing is recorded in between, so the stored error is still there. The status alone hides it,
  // now that a key and models are present.
  settings.ai_openrouter_api_key = "sk-or-test";
  s = status();
  EXPECT_TRUE(s["last_error"].is_null());
  EXPECT_TRUE(s["last_result"].is_null());
  // The flag tells the dashboard that a result exists but was left out, which a null last_result
  // alone would not say.
  EXPECT_EQ(s["last_result_stale"], true);
}

// A stored key that cannot be read (its credentials.key lost) is no key, as
// the credential status says.
TEST_F(VoteStatus, AStoredKeyThatCannotBeReadIsNotConfigured) {
  settings.ai_openrouter_api_key.reset();
  save_ai_openrouter_credentials(*store, settings, "sk-or-saved");
  settings.ai_openrouter_api_key.reset();
  // The saved value stays in the store, but the file needed to read it is gone, and the settings
  // hold no key either.
  std::filesystem::remove(_linux_secret_key_path());
  const Json s = status();
  // The credentials status and the connection check look for the key separately, and the two must
  // agree.
  EXPECT_EQ(s["api_key_configured"], false);
  EXPECT_EQ(s["api_connection"]["state"], "missing");
}

}  // namespace
}  // namespace quillmoor::app
