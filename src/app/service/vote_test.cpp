// The model vote's review: when it runs, its slots, the votes asked at once
// and taken in slot order, enforcement, re-use of an earlier decision, and
// what a failing review does, against a loopback peer for every service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/ai_model_health.hpp"
#include "app/credentials/credentials.hpp"
#include "app/service/vote_test_util.hpp"

namespace quillmoor::app {
namespace {

using namespace vote_testing;
using Texts = std::vector<std::string>;

class VoteReview : public VoteFixture {
 protected:
  Json history() const { return store->get_meta("ai_confluence_decisions"); }
};

TEST_F(VoteReview, NoReviewForASellOrWithTheSwitchOff) {
  EXPECT_FALSE(review(alert(10.0, "SELL"), config()));
  EXPECT_FALSE(review(alert(), config({{"ai_confluence_enabled", false}})));
  EXPECT_FALSE(review(alert(), Json::object()));  // an empty override is the whole configuration
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(history().is_null());
  EXPECT_TRUE(store->get_meta("ai_confluence_last_result").is_null());
}

// Without an override the switch in force decides: the stored runtime value
// over the setting, both ways.
TEST_F(VoteReview, WithoutAnOverrideTheSwitchInForceDecides) {
  const auto run = [&] {
    const Json details = service->_build_alert_details(alert(), market(), true);
    return platform::run_until_complete(
        service->_maybe_run_ai_confluence(alert(), market(), details, /*record_result=*/false));
  };
  struct Case {
    const char* name;
    bool setting;
    Json stored;  // the stored runtime configuration
    bool reviewed;
  };
  const Case cases[] = {
      {"setting on", true, nullptr, true},
      {"setting on, stored off", true, {{"ai_confluence_enabled", false}}, false},
      {"setting off, stored on", false, {{"ai_confluence_enabled", true}}, true},
      {"setting off", false, Json::object(), false},
  };
  service->settings.ai_confluence_models.clear();  // a review that runs answers "not configured"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->settings.ai_confluence_enabled = c.setting;
    store->set_meta("runtime_config", c.stored);
    const auto result = run();
    ASSERT_EQ(result.has_value(), c.reviewed);
    if (result) {
      EXPECT_EQ((*result)["error"], "not_configured");
    }
  }
}

TEST_F(VoteReview, NotConfiguredAnswerIsWrittenOnlyWhenRecording) {
  const Json blanks = Json::array({"", " ", "", "", "", "m/a"});  // the sixth entry never counts
  struct Case {
    const char* name;
    Json patch;
    bool record;
    bool blocked;
    std::string mode;
  };
  const Case cases[] = {
      {"enforce, written", {{"ai_confluence_models", blanks}, {"ai_confluence_mode", "  ENFORCE "}}, true, true,
       "enforce"},
      {"log_only, written", {{"ai_confluence_models", blanks}, {"ai_confluence_mode", ""}}, true, false, "log_only"},
      {"probe: not written", {{"ai_confluence_models", Json::array()}, {"ai_confluence_mode", "Other"}}, false, false,
       "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->set_meta("ai_confluence_decisions", nullptr);
    const auto result = review(alert(), config(c.patch), c.record);
    ASSERT_TRUE(result);
    EXPECT_EQ(compact(*result), R"({"enabled":true,"mode":")" + c.mode + R"(","blocked":)" +
                                    (c.blocked ? "true" : "false") +
                                    R"(,"reason":"AI confluence is enabled but OpenRouter key or models are )"
                                    R"(missing.","error":"not_configured","timestamp":1750000000})");
    EXPECT_EQ(history().is_array(), c.record);
  }
  EXPECT_EQ(store->get_meta("ai_confluence_last_error"),
            "AI confluence is enabled but OpenRouter key or models are missing.");
  // No key at all: the same answer, with a model configured.
  settings.ai_openrouter_api_key.reset();
  const auto keyless = review(alert(), config(), false);
  ASSERT_TRUE(keyless);
  EXPECT_EQ((*keyless)["error"], "not_configured");
  EXPECT_TRUE(peer.requests().empty());

  // A key stored encrypted is loaded into the settings, and the review runs.
  save_ai_openrouter_credentials(*store, settings, "sk-or-saved");
  settings.ai_openrouter_api_key.reset();
  const auto loaded = review(alert(), config(), false, false);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->contains("votes"));
  EXPECT_EQ(settings.ai_openrouter_api_key, std::optional<std::string>("sk-or-saved"));
}

TEST_F(VoteReview, VotesAskedAtOnceAreTakenInSlotOrder) {
  // Slots 1 and 3 name models; both requests are held and answered in
  // reverse order.
  peer.set_handler([](const RecordedRequest& r) {
    return r.path == CHAT_PATH ? FakeResponse::hold() : FakeResponse::text("unscripted", 404);
  });
  std::thread answering([&] {
    ASSERT_TRUE(peer.wait_for_held(2));
    const auto held = peer.held();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      const std::string model = parse_json(peer.requests()[*it].body).value("model", "");
      peer.release(*it, chat_reply(model_answer(model == "m/b" ? "reduce_size" : "allow", 0.9)));
    }
  });
  const auto result =
      review(alert(), config({{"ai_confluence_models", Json::array({"", "m/a", "  ", "m/b"})},
                              {"ai_min_allow_votes", 2.9},
                              {"ai_min_confidence", 0},
                              {"ai_timeout_seconds", 0}}));
  answering.join();
  ASSERT_TRUE(result);
  const Json& r = *result;
  EXPECT_EQ(service_testing::keys_of(r),
            (Texts{"enabled", "mode", "timestamp", "source", "action", "market_slug", "outcome", "outcome_name",
                   "trade_side", "snapshot", "aggregate", "votes", "model_health", "configured_models",
                   "active_models", "excluded_models", "fallback_models", "configured_min_allow_votes",
                   "effective_min_allow_votes", "blocked", "reason", "config_hash", "snapshot_hash", "decision_key",
                   "dedupe_eligible"}));
  EXPECT_EQ(r["configured_models"], Json::array({"m/a", "m/b"}));
  EXPECT_EQ(r["active_models"], Json::array({"m/a", "m/b"}));
  ASSERT_EQ(r["votes"].size(), 2u);
  EXPECT_EQ(r["votes"][0]["model"], "m/a");
  EXPECT_EQ(r["votes"][1]["model"], "m/b");
  EXPECT_EQ(r["configured_min_allow_votes"], 2);  // 2.9 cut to 2
  EXPECT_EQ(r["effective_min_allow_votes"], 2);
  EXPECT_EQ(r["decision_key"], std::string(SLUG) + "|YES|BUY");
  EXPECT_EQ(r["snapshot_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(r["mode"], "log_only");
  EXPECT_EQ(r["blocked"], false);
  // One health sample per vote, after the votes; the history holds the result.
  ASSERT_TRUE(r["model_health"].contains("m/b"));
  EXPECT_EQ(r["model_health"]["m/b"]["attempts"], 1);
  ASSERT_TRUE(history().is_array());
  EXPECT_EQ(history()[0], r);
  EXPECT_EQ(store->get_meta("ai_confluence_last_result"), r);
  EXPECT_TRUE(store->get_meta("ai_confluence_last_error").is_null());
}

TEST_F(VoteReview, EnforceBlocksASkipAndCutsAReducedSize) {
  struct Case {
    const char* name;
    std::string action;
    std::string mode;
    double usd_size;
    bool blocked;
    std::optional<double> final_size;
  };
  const Case cases[] = {
      {"enforced skip blocks", "skip", "enforce", 10.0, true, std::nullopt},
      {"logged skip does not", "skip", "log_only", 10.0, false, std::nullopt},
      {"enforced cut by half", "reduce_size", "enforce", 10.0, false, 5.0},
      {"no size: the default", "reduce_size", "enforce", 0.0, false, 1.0},
      {"logged cut changes nothing", "reduce_size", "log_only", 10.0, false, std::nullopt},
  };
  settings.default_usd_size = 2.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with("m/a", c.action);
    answer_with("m/b", c.action);
    const auto result = review(alert(c.usd_size), config({{"ai_confluence_mode", c.mode}}), false, false);
    ASSERT_TRUE(result);
    const Json& r = *result;
    ASSERT_TRUE(r["aggregate"].is_object());
    EXPECT_EQ(r["aggregate"]["action"], c.action);
    EXPECT_EQ(r["blocked"], c.blocked);
    if (c.blocked) {
      EXPECT_EQ(r["reason"], "AI confluence skip: " + r["aggregate"]["reason"].get<std::string>());
    }
    EXPECT_EQ(r.contains("final_usd_size"), c.final_size.has_value());
    if (c.final_size) {
      EXPECT_EQ(r["final_usd_size"], *c.final_size);
      EXPECT_EQ(r["reason"], "market_order_usd_sizing");
      EXPECT_EQ(r["size_floor_applied"], r["floor_applied"]);
    } else if (!c.blocked) {
      EXPECT_EQ(r["reason"], r["aggregate"]["reason"]);
    }
  }
}

TEST_F(VoteReview, ReusedDecisionSizesTheCurrentAlert) {
  answer_with("m/a", "reduce_size");
  answer_with("m/b", "reduce_size");
  const Json cfg = config({{"ai_confluence_mode", "enforce"}});
  const auto first = review(alert(1000.0), cfg);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->contains("final_usd_size"));
  EXPECT_EQ((*first)["final_usd_size"], 500.0);
  const std::size_t asked = chat_models().size();

  clock.advance(3600);
  const auto second = review(alert(2.0), cfg);
  ASSERT_TRUE(second);
  const Json& r = *second;
  EXPECT_EQ(chat_models().size(), asked);  // no model asked again
  EXPECT_EQ(r["deduped"], true);
  EXPECT_EQ(r["deduped_from_timestamp"], (*first)["timestamp"]);
  EXPECT_EQ(r["timestamp"], (*first)["timestamp"]);
  EXPECT_EQ(r["dedupe_key"], std::string(SLUG) + "|YES|BUY");
  EXPECT_EQ(r["original_usd_size"], 2.0);
  EXPECT_EQ(r["final_usd_size"], 1.0);
  EXPECT_EQ(history().size(), 1u);  // the re-used copy is not written
  EXPECT_EQ(service->ai_model_health_state->get_samples("m/a").size(), 1u);

  // A test run never re-uses.
  const auto probe = review(alert(2.0), cfg, false, false);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->contains("deduped"));
  EXPECT_GT(chat_models().size(), asked);
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(VoteReview, AReviewWithoutQuorumIsNotReused) {
  answer_with("m/a", FakeResponse::text("overloaded", 503));
  answer_with("m/b", FakeResponse::text("overloaded", 503));
  const Json cfg = config({{"ai_confluence_mode", "enforce"}});
  const auto first = review(alert(), cfg);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["dedupe_eligible"], false);
  EXPECT_EQ((*first)["blocked"], true);
  answer_with("m/a", "allow");
  answer_with("m/b", "allow");
  const auto second = review(alert(), cfg);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->contains("deduped"));
  EXPECT_EQ((*second)["blocked"], false);
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(VoteReview, UnknownModelIsAskedAsTheFallback) {
  const auto result = review(alert(), config({{"ai_confluence_models", Json::array({"m/a", "m/unknown"})},
                                              {"ai_web_search_enabled_models", Json::array({true, true})}}),
                             false, false);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["active_models"], Json::array({"m/a", "openrouter/free"}));
  EXPECT_EQ(compact((*result)["excluded_models"]),
            R"([{"slot":1,"model":"m/unknown","reason":"model_not_found","support_status":"unknown"}])");
  EXPECT_EQ((*result)["fallback_models"].size(), 1u);
  // The fallback slot searches no web; slot 0 keeps its switch.
  ASSERT_EQ((*result)["votes"].size(), 2u);
  EXPECT_EQ((*result)["votes"][0]["web_search_requested"], true);
  EXPECT_EQ((*result)["votes"][1]["web_search_requested"], false);
  const Texts asked = chat_models();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "openrouter/free"), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "m/unknown"), 0);
}

// Numbers from outside that are not finite: a model's infinite confidence
// counts as none, and a market record's infinite liquidity reaches the
// history as null.
TEST_F(VoteReview, NumbersThatAreNotFiniteAreClampedOrNeverStored) {
  Json listed = market_object();
  listed["liquidity"] = HUGE_VAL;
  peer.route("GET", "/markets", FakeResponse::json(compact(Json::array({listed}))));
  answer_with("m/a", chat_reply(model_answer("allow", HUGE_VAL)));
  const auto result = review(alert(), config());
  ASSERT_TRUE(result);
  ASSERT_EQ((*result)["votes"].size(), 2u);
  // An infinite confidence is clamped to full, as the answer rules clamp every confidence.
  EXPECT_EQ((*result)["votes"][0]["confidence"], 1.0);
  EXPECT_EQ((*result)["votes"][1]["confidence"], 0.8);
  const Json& liquidity = (*result)["snapshot"]["market"]["liquidity"];
  ASSERT_TRUE(liquidity.is_number());
  EXPECT_TRUE(std::isinf(liquidity.get<double>()));
  ASSERT_TRUE(history().is_array());
  EXPECT_TRUE(history()[0]["snapshot"]["market"]["liquidity"].is_null());
  EXPECT_FALSE(platform::value::find_non_finite(store->_read()));
}

TEST_F(VoteReview, AQuorumPastAnyCountIsNeverReached) {
  const auto result = review(alert(), config({{"ai_min_allow_votes", 1e300}, {"ai_confluence_mode", "enforce"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["configured_min_allow_votes"], 1'000'000'000'000'000);
  EXPECT_EQ((*result)["aggregate"]["reason"], "insufficient_quorum");
  EXPECT_EQ((*result)["blocked"], true);
}

TEST_F(VoteReview, AFailingReviewStopsTheAlertOnlyUnderEnforce) {
  peer.route("GET", "/markets", FakeResponse::text("down", 503));
  // log_only: the alert goes on as with the vote off; the failure is shown.
  EXPECT_FALSE(review(alert(), config()));
  const Json last_error = store->get_meta("ai_confluence_last_error");
  ASSERT_TRUE(last_error.is_string());
  EXPECT_EQ(last_error.get<std::string>().rfind("AI confluence review failed: ", 0), 0u);
  EXPECT_TRUE(history().is_null());
  // enforce, and a run that records nothing: the error reaches the caller.
  EXPECT_ANY_THROW(review(alert(), config({{"ai_confluence_mode", "enforce"}})));
  EXPECT_ANY_THROW(review(alert(), config(), false, false));
  EXPECT_TRUE(chat_models().empty());
}

// The buy road with the vote on in "enforce", as the runtime settings set it.
class VoteOnTheBuyRoad : public VoteReview {
 protected:
  void SetUp() override {
    VoteReview::SetUp();
    settings.ai_confluence_enabled = true;
    settings.ai_confluence_mode = "enforce";
    settings.ai_confluence_models = {"m/a", "m/b"};
    settings.ai_min_allow_votes = 2;
    settings.ai_min_confidence = 0.5;
  }
  ExecutionResult buy(const std::string& source_id) {
    QuillmoorAlert a = alert();
    a.source_id = source_id;
    return platform::run_until_complete(service->process_alert(std::move(a)));
  }
  // The decision-log entries of placed buys, oldest first (the log is newest first).
  std::vector<Json> openings() const {
    std::vector<Json> out;
    const Json log = store->get_meta("decision_log");
    if (log.is_array())
      for (const Json& entry : log)
        if (entry.value("action", "") == "open") out.insert(out.begin(), entry);
    return out;
  }
};

// A trickling peer never pauses long enough for a per-phase time-out; the
// book and the catalog each have a deadline of their own, so the buy is
// answered once they have run out (and the models, down as well, have
// failed), as a review that blocks the buy.
TEST_F(VoteOnTheBuyRoad, TricklingReadsEndAtTheirDeadlineAndTheBuyIsBlocked) {
  // Without a deadline, either answer would take some 20 s and then be read whole.
  const std::string long_book = R"({"bids":[{"price":"0.43","size":"310"}],"asks":[{"price":"0.45","size":"150"}],)"
                                R"("padding":")" + std::string(2000, ' ') + R"("})";
  const std::string long_list = R"({"data":[{"id":"m/a"},{"id":"m/b"}],"padding":")" + std::string(2000, ' ') + "\"}";
  struct Case {
    const char* name;
    const char* path;
    FakeResponse trickled;
  };
  const Case cases[] = {
      {"book", "/book", FakeResponse::json(long_book).trickled(0.01)},
      {"catalog", "/api/v1/models", FakeResponse::json(long_list).trickled(0.01)},
  };
  service->_ai_orderbook_timeout_seconds = 0.3;
  service->_ai_catalog_timeout_seconds = 0.3;
  answer_with("m/a", FakeResponse::text("overloaded", 503));
  answer_with("m/b", FakeResponse::text("overloaded", 503));
  answer_with("openrouter/free", FakeResponse::text("overloaded", 503));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.route("GET", "/book", FakeResponse::json(BOOK));
    peer.route("GET", "/api/v1/models", FakeResponse::json(R"({"data":[{"id":"m/a"},{"id":"m/b"}]})"));
    peer.route("GET", c.path, c.trickled);
    std::filesystem::remove(dir() / "data" / "openrouter_models_catalog.json");

    const ExecutionResult answer = buy("t" + std::to_string(n++));
    EXPECT_FALSE(answer.accepted);
    const Json& review = answer.details["ai_confluence"];
    ASSERT_TRUE(review.is_object());
    EXPECT_EQ(review["blocked"], true);
    EXPECT_EQ(answer.reason, "AI confluence skip: insufficient_quorum");
    const Json& book = review["snapshot"]["market"]["orderbook"];
    if (std::string(c.path) == "/book") {
      EXPECT_EQ(book, (Json{{"available", false}, {"error", "ReadTimeout"}}));
      EXPECT_EQ(review["active_models"], Json::array({"m/a", "m/b"}));
    } else {
      EXPECT_EQ(book["available"], true);
      // The list never arrived: both models are unknown and the fallback is asked.
      EXPECT_EQ(review["active_models"], Json::array({"openrouter/free", "openrouter/free"}));
      EXPECT_FALSE(std::filesystem::exists(dir() / "data" / "openrouter_models_catalog.json"));
    }
  }
}

// Each buy's answer, its decision-log entry and the history entry of the
// decision carry that buy's own order, also when the decision is re-used.
TEST_F(VoteOnTheBuyRoad, EachBuyReportsItsOwnOrderThroughAReusedDecision) {
  const ExecutionResult first = buy("e1");
  clock.advance(60);
  const ExecutionResult second = buy("e2");
  ASSERT_TRUE(first.accepted) << first.reason;
  ASSERT_TRUE(second.accepted) << second.reason;
  ASSERT_TRUE(first.details.contains("ai_confluence")) << platform::value::dump_json(first.details);
  ASSERT_TRUE(second.details.contains("ai_confluence"));
  ASSERT_TRUE(first.order_id && second.order_id);
  ASSERT_NE(*first.order_id, *second.order_id);
  EXPECT_FALSE(first.details["ai_confluence"].contains("deduped"));
  EXPECT_EQ(second.details["ai_confluence"]["deduped"], true);
  for (const ExecutionResult* answer : {&first, &second}) {
    SCOPED_TRACE(*answer->order_id);
    ASSERT_TRUE(answer->details["ai_confluence"].contains("execution"));
    EXPECT_EQ(answer->details["ai_confluence"]["execution"]["order_id"], *answer->order_id);
  }
  const std::vector<Json> entries = openings();
  ASSERT_EQ(entries.size(), 2u);
  for (const Json& entry : entries) {
    SCOPED_TRACE(platform::value::dump_json(entry.at("order_id")));
    ASSERT_TRUE(entry.at("details").at("ai_confluence").contains("execution"));
    EXPECT_EQ(entry["details"]["ai_confluence"]["execution"]["order_id"], entry["order_id"]);
  }
  EXPECT_EQ(entries[0]["order_id"], *first.order_id);
  // One decision in the history: it names the order placed on it last.
  ASSERT_EQ(history().size(), 1u);
  ASSERT_TRUE(history()[0].contains("execution"));
  EXPECT_EQ(history()[0]["execution"]["order_id"], *second.order_id);

  // A re-used copy names no order before its own is placed.
  const auto reused = review(alert(), service->get_runtime_config());
  ASSERT_TRUE(reused && reused->contains("deduped"));
  EXPECT_FALSE(reused->contains("execution"));
}

}  // namespace
}  // namespace quillmoor::app
