// Paper account and paper fills: the stored account step by step, the
// refusals that change nothing, the fill price, and writers that overlap.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/service/paper_test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::Task;
using platform::value::dump_json;
using service_testing::json_text;
using service_testing::meta_market;
using service_testing::T0;

// An alert from its JSON form.
QuillmoorAlert alert(Json fields) {
  if (!fields.contains("outcome")) fields["outcome"] = "YES";
  return QuillmoorAlert::from_json(fields);
}

// The pipeline's details map for a market and outcome.
Json details(const std::string& slug, const std::string& outcome, Json usd_size, Json extra = Json::object()) {
  Json d = Json::object();
  d["market_slug"] = slug;
  d["outcome"] = outcome;
  d["usd_size"] = std::move(usd_size);
  for (auto& [key, v] : extra.items()) d[key] = v;
  return d;
}

// The details of market "m" as resolution would give them.
Json m_details(Json usd_size) {
  return details("m", "YES", std::move(usd_size),
                 Json{{"event_slug", "ev"},
                      {"question", "Will it?"},
                      {"outcome_name", "Yes"},
                      {"token_id", "t1"},
                      {"condition_id", "c1"},
                      {"end_date", "2026-01-01T00:00:00Z"}});
}

class PaperAccount : public service_testing::PaperTest {
 protected:
  Json fill(const QuillmoorAlert& a, const Json& d) { return run(service->_execute_paper_trade(a, d)); }
  double balance() { return service->_get_paper_account()["balance"].get<double>(); }

  // The refusal's type and message; fails the test when the fill goes through.
  template <class E>
  std::string refusal(const QuillmoorAlert& a, const Json& d) {
    try {
      fill(a, d);
    } catch (const E& e) {
      return e.what();
    }
    ADD_FAILURE() << "no refusal";
    return {};
  }
};

TEST_F(PaperAccount, UntouchedAccountsRead) {
  struct Case {
    const char* name;
    std::optional<Json> initial;  // runtime overlay; none: no key, the setting (100) applies
    Json stored;                  // "paper_trading"; null: not stored
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"fresh, configured 250", 250, nullptr,
       R"({"balance": 250.0, "initial_balance": 250.0, "positions": {}, "closed": []})"},
      {"the setting", std::nullopt, nullptr,
       R"({"balance": 100.0, "initial_balance": 100.0, "positions": {}, "closed": []})"},
      {"configured 0", 0, nullptr, R"({"balance": 1000.0, "initial_balance": 1000.0, "positions": {}, "closed": []})"},
      {"configured null", Json(), nullptr,
       R"({"balance": 1000.0, "initial_balance": 1000.0, "positions": {}, "closed": []})"},
      {"configured text", "75.5", nullptr,
       R"({"balance": 75.5, "initial_balance": 75.5, "positions": {}, "closed": []})"},
      {"stored array", 250, Json::array({1, 2}),
       R"({"balance": 250.0, "initial_balance": 250.0, "positions": {}, "closed": []})"},
      {"stored text", 250, "broken", R"({"balance": 250.0, "initial_balance": 250.0, "positions": {}, "closed": []})"},
      {"stored balance wins", 250, Json{{"balance", 42}, {"initial_balance", 55}, {"positions", "x"}},
       R"({"balance": 42.0, "initial_balance": 250.0, "positions": {}, "closed": []})"},
      {"stored initial balance", 250, Json{{"initial_balance", "55.1234567"}, {"closed", Json::object()}},
       R"({"balance": 55.123457, "initial_balance": 250.0, "positions": {}, "closed": []})"},
      {"untouched balance 0 stays", 250, Json{{"balance", 0}},
       R"({"balance": 0.0, "initial_balance": 250.0, "positions": {}, "closed": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->set_meta("runtime_config", Json::object());
    if (c.initial) set_initial_balance(*c.initial);
    store->set_meta("paper_trading", c.stored);
    EXPECT_EQ(dump_json(service->_get_paper_account()), json_text(c.expected));
  }

  // A stored balance that is no number makes the read fail, as a fault of
  // the stored state (never a refused request).
  for (const Json& bad : {Json(nullptr), Json(""), Json("abc")}) {
    store->set_meta("paper_trading", Json{{"balance", bad}});
    EXPECT_THROW(service->_get_paper_account(), StoredValueError) << dump_json(bad);
  }
}

// Fresh 100; two buys; a sell; an over-sell; a "telegram" buy on another
// market; each stored account compared whole.
TEST_F(PaperAccount, ScenarioAgainstTheStoredAccount) {
  serve_markets({meta_market("m", {"Yes", "No"}, {"0.4", "0.6"}, Json{{"image", "https://img/m.png"}})});
  struct Step {
    const char* name;
    Json alert;
    Json details;
    const char* fill;
    const char* account;
  };
  const std::vector<Step> steps = {
      {"buy 10 at 0.4", Json{{"max_price", 0.4}}, m_details(10.0),
       R"({"paper_order_id": "paper-1700000000000", "paper_balance_usdc": 90.0, "share_size": 25.0,
           "paper_trade": true})",
       R"({"balance": 90.0, "initial_balance": 100.0, "positions": {"m:YES": {
           "proxy_wallet": "paper", "size": 25.0, "avg_price": 0.4, "initial_value": 10.0, "current_value": 10.0,
           "cash_pnl": 0.0, "percent_pnl": 0.0, "cur_price": 0.4, "title": "Will it?", "slug": "m",
           "icon": "https://img/m.png", "event_id": "", "event_slug": "ev", "outcome": "YES", "outcome_name": "Yes",
           "token_id": "t1", "condition_id": "c1", "redeemable": false, "mergeable": false,
           "end_date": "2026-01-01T00:00:00Z", "source": "webhook", "source_origin": "webhook",
           "opened_at": 1700000000.0}}, "closed": []})"},
      {"buy 10 at 0.5", Json{{"max_price", 0.5}, {"source", "wallet-copy"}}, m_details(10.0),
       R"({"paper_order_id": "paper-1700000001250", "paper_balance_usdc": 80.0, "share_size": 20.0,
           "paper_trade": true})",
       R"({"balance": 80.0, "initial_balance": 100.0, "positions": {"m:YES": {
           "proxy_wallet": "paper", "size": 45.0, "avg_price": 0.444444, "initial_value": 20.0,
           "current_value": 22.5, "cash_pnl": 2.5, "percent_pnl": 12.5, "cur_price": 0.5, "title": "Will it?",
           "slug": "m", "icon": "https://img/m.png", "event_id": "", "event_slug": "ev", "outcome": "YES",
           "outcome_name": "Yes", "token_id": "t1", "condition_id": "c1", "redeemable": false, "mergeable": false,
           "end_date": "2026-01-01T00:00:00Z", "source": "wallet-copy", "source_origin": "wallet-copy",
           "opened_at": 1700000001.25}}, "closed": []})"},
      // The answer, and the stored balance, are the balance the account
      // derives next: 100 - 15.55554 + 1.55556 (the cost left at the rounded
      // average, plus the profit), not 80 + 6.
      {"sell 10 at 0.6", Json{{"max_price", "0.6"}, {"trade_side", "SELL"}, {"share_size", 10}}, m_details(nullptr),
       R"({"paper_order_id": "paper-1700000002500", "paper_balance_usdc": 86.00002, "usd_size": 6.0,
           "share_size": 10.0, "pnl": 1.55556, "paper_trade": true})",
       R"({"balance": 86.00002, "initial_balance": 100.0, "positions": {"m:YES": {
           "proxy_wallet": "paper", "size": 35.0, "avg_price": 0.444444, "initial_value": 15.55554,
           "current_value": 21.0, "cash_pnl": 5.44446, "percent_pnl": 35.000135, "cur_price": 0.6,
           "title": "Will it?", "slug": "m", "icon": "https://img/m.png", "event_id": "", "event_slug": "ev",
           "outcome": "YES", "outcome_name": "Yes", "token_id": "t1", "condition_id": "c1", "redeemable": false,
           "mergeable": false, "end_date": "2026-01-01T00:00:00Z", "source": "wallet-copy",
           "source_origin": "wallet-copy", "opened_at": 1700000001.25}},
           "closed": [{"timestamp": 1700000002, "market_slug": "m", "outcome": "YES", "share_size": 10.0,
           "exit_price": 0.6, "realized_pnl": 1.55556, "title": "Will it?", "icon": "https://img/m.png",
           "source": "webhook", "source_origin": "wallet-copy"}]})"},
      {"over-sell", Json{{"max_price", 0.5}, {"trade_side", "SELL"}, {"share_size", 100}, {"source", "manual"}},
       details("m", "YES", nullptr),
       R"({"paper_order_id": "paper-1700000003750", "paper_balance_usdc": 103.50002, "usd_size": 17.5,
           "share_size": 35.0, "pnl": 1.94446, "paper_trade": true})",
       R"({"balance": 103.50002, "initial_balance": 100.0, "positions": {},
           "closed": [{"timestamp": 1700000003, "market_slug": "m", "outcome": "YES", "share_size": 35.0,
           "exit_price": 0.5, "realized_pnl": 1.94446, "title": "Will it?", "icon": "https://img/m.png",
           "source": "manual", "source_origin": "wallet-copy"},
           {"timestamp": 1700000002, "market_slug": "m", "outcome": "YES", "share_size": 10.0,
           "exit_price": 0.6, "realized_pnl": 1.55556, "title": "Will it?", "icon": "https://img/m.png",
           "source": "webhook", "source_origin": "wallet-copy"}]})"},
      // Text alerts are filled like any other; no icon, question, event or
      // outcome name: the fallbacks.
      {"telegram buy", Json{{"max_price", 0.25}, {"source", "telegram"}, {"outcome", "No"}}, details("t", "NO", 10.0),
       R"({"paper_order_id": "paper-1700000005000", "paper_balance_usdc": 93.50002, "share_size": 40.0,
           "paper_trade": true})",
       R"({"balance": 93.50002, "initial_balance": 100.0, "positions": {"t:NO": {
           "proxy_wallet": "paper", "size": 40.0, "avg_price": 0.25, "initial_value": 10.0, "current_value": 10.0,
           "cash_pnl": 0.0, "percent_pnl": 0.0, "cur_price": 0.25, "title": "t", "slug": "t", "icon": null,
           "event_id": "", "event_slug": "t", "outcome": "NO", "outcome_name": "NO", "token_id": null,
           "condition_id": null, "redeemable": false, "mergeable": false, "end_date": null, "source": "telegram",
           "source_origin": "telegram", "opened_at": 1700000005.0}},
           "closed": [{"timestamp": 1700000003, "market_slug": "m", "outcome": "YES", "share_size": 35.0,
           "exit_price": 0.5, "realized_pnl": 1.94446, "title": "Will it?", "icon": "https://img/m.png",
           "source": "manual", "source_origin": "wallet-copy"},
           {"timestamp": 1700000002, "market_slug": "m", "outcome": "YES", "share_size": 10.0,
           "exit_price": 0.6, "realized_pnl": 1.55556, "title": "Will it?", "icon": "https://img/m.png",
           "source": "webhook", "source_origin": "wallet-copy"}]})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Json answer = fill(alert(step.alert), step.details);
    EXPECT_EQ(dump_json(answer), json_text(step.fill));
    EXPECT_EQ(stored_account(), json_text(step.account));
    ASSERT_TRUE(answer.contains("paper_balance_usdc"));
    EXPECT_EQ(answer["paper_balance_usdc"], Json(balance()));
    clock.advance(1.25);
  }
  EXPECT_EQ(requests_for("m"), 1u);  // the icon, once
  EXPECT_EQ(requests_for("t"), 2u);  // search and slug path, both without result

  // On a traded account a raised starting balance raises the balance read.
  set_initial_balance(200);
  EXPECT_DOUBLE_EQ(balance(), 193.50002);
}

// A buy spends dollars whatever share size it names; selling what it bought
// at the same price gives them back, and every answer is the balance read next.
TEST_F(PaperAccount, ABuysSharesAreItsDollarsAtTheFillPrice) {
  settings.default_usd_size = 1.0;
  const Json bought =
      fill(alert(Json{{"max_price", 0.4}, {"share_size", 1000}}), details("m", "YES", nullptr));
  EXPECT_EQ(dump_json(bought), json_text(R"({"paper_order_id": "paper-1700000000000", "paper_balance_usdc": 99.0,
      "share_size": 2.5, "paper_trade": true})"));
  Json position = store->get_meta("paper_trading")["positions"]["m:YES"];
  EXPECT_EQ(position["size"], Json(2.5));
  EXPECT_EQ(position["initial_value"], Json(1.0));
  EXPECT_EQ(position["current_value"], Json(1.0));

  const Json sold = fill(alert(Json{{"max_price", 0.4}, {"trade_side", "SELL"}}), details("m", "YES", nullptr));
  EXPECT_EQ(dump_json(sold), json_text(R"({"paper_order_id": "paper-1700000000000", "paper_balance_usdc": 100.0,
      "usd_size": 1.0, "share_size": 2.5, "pnl": 0.0, "paper_trade": true})"));
  EXPECT_EQ(balance(), 100.0);
}

// A buy changes an account stored in the fills' own form where it lies, and
// rebuilds any other form: both give the same stored account.
TEST_F(PaperAccount, ABuyGivesTheSameAccountInPlaceAndRebuilt) {
  const Json trade = Json{{"timestamp", 1600000000}, {"market_slug", "old"}, {"realized_pnl", 1.0}};
  const Json held = Json{{"size", 4}, {"avg_price", 0.5}, {"initial_value", 2.0}};
  struct Case {
    const char* name;
    Json stored;
  };
  const std::vector<Case> cases = {
      {"the fills' form", Json{{"balance", 0},
                               {"initial_balance", 100},
                               {"positions", {{"b:YES", held}}},
                               {"closed", {trade}},
                               {"realized_pnl_archived", 2}}},
      {"another order", Json{{"closed", {trade}},
                             {"realized_pnl_archived", 2},
                             {"positions", {{"b:YES", held}}},
                             {"balance", 0},
                             {"initial_balance", 100}}},
      {"a key of its own", Json{{"balance", 0},
                                {"initial_balance", 100},
                                {"positions", {{"b:YES", held}}},
                                {"closed", {trade}},
                                {"realized_pnl_archived", 2},
                                {"note", "kept by hand"}}},
  };
  const std::string expected = json_text(R"({"balance": 91.0, "initial_balance": 100.0, "positions": {"b:YES": {
      "proxy_wallet": "paper", "size": 24.0, "avg_price": 0.5, "initial_value": 12.0, "current_value": 12.0,
      "cash_pnl": 0.0, "percent_pnl": 0.0, "cur_price": 0.5, "title": "b", "slug": "b", "icon": null,
      "event_id": "", "event_slug": "b", "outcome": "YES", "outcome_name": "YES", "token_id": null,
      "condition_id": null, "redeemable": false, "mergeable": false, "end_date": null, "source": "webhook",
      "source_origin": "webhook", "opened_at": 1700000000.0}},
      "closed": [{"timestamp": 1600000000, "market_slug": "old", "realized_pnl": 1.0}],
      "realized_pnl_archived": 2.0})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->set_meta("paper_trading", c.stored);
    const Json answer = fill(alert(Json{{"max_price", 0.5}}), details("b", "YES", 10.0));
    ASSERT_TRUE(answer.contains("paper_balance_usdc"));
    EXPECT_EQ(answer["paper_balance_usdc"], Json(91.0));
    EXPECT_EQ(stored_account(), expected);
  }
}

// No fill is priced below what the market trades at: a price found below
// the market's tick size (here one that would buy infinitely many shares,
// and a listed price a hair above 0) fills at the tick, the market's own when
// its record gives one, else the smallest there is; a price at or above the
// largest tick needs no look-up.
TEST_F(PaperAccount, NoFillIsPricedBelowTheMarketsTick) {
  serve_markets({service_testing::meta_market("coarse", {"Yes", "No"}, {"0.00001", "0.99999"},
                                              Json{{"orderPriceMinTickSize", 0.01}})});
  const struct {
    const char* name;
    Json alert_fields;
    const char* slug;
    double price;
  } cases[] = {
      {"max_price, unknown market", Json{{"max_price", 5e-324}}, "b", 0.0001},
      {"trade price, unknown market", Json{{"metadata", {{"trade_price", 1e-300}}}}, "b", 0.0001},
      {"max_price, the market's tick", Json{{"max_price", 0.005}}, "coarse", 0.01},
      {"listed price", Json::object(), "coarse", 0.01},
      {"above every tick", Json{{"max_price", 0.5}}, "coarse", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pricing = service->_paper_execution_price(alert(c.alert_fields), details(c.slug, "YES", 10.0));
    EXPECT_EQ(run(std::move(pricing)), c.price);
  }
  const std::size_t looked_up = requests_for("coarse");
  auto pricing = service->_paper_execution_price(alert(Json{{"max_price", 0.1}}), details("coarse", "YES", 10.0));
  EXPECT_EQ(run(std::move(pricing)), 0.1);
  EXPECT_EQ(requests_for("coarse"), looked_up);

  // Filled at the tick, the figures stay finite.
  fill(alert(Json{{"max_price", 5e-324}}), details("b", "YES", 10.0));
  EXPECT_EQ(service->_get_paper_account()["positions"]["b:YES"]["size"], 100000.0);
}

TEST_F(PaperAccount, RefusalsLeaveTheAccountAsItWas) {
  set_initial_balance(3.25);
  store->set_meta("paper_trading", Json{{"balance", 3.25},
                                        {"initial_balance", 3.25},
                                        {"positions", {{"held:YES", {{"size", 0}, {"avg_price", 0.5}}}}},
                                        {"closed", Json::array()}});
  // (a zero-size entry counts as traded: the balance derives to 3.25 - 0.)
  const std::string before = stored_account();

  struct Case {
    const char* name;
    Json alert;
    Json details;
    const char* reason;
  };
  const std::vector<Case> not_filled = {
      {"dust cleanup", Json{{"source", "dust-cleanup"}, {"trade_side", "SELL"}, {"max_price", 0.5}},
       details("held", "YES", nullptr), "Nothing to clean in paper mode."},
      {"sell, no entry", Json{{"trade_side", "SELL"}, {"max_price", 0.5}}, details("none", "YES", nullptr),
       "No open paper position for none:YES."},
      {"sell, no shares", Json{{"trade_side", "SELL"}, {"max_price", 0.5}}, details("held", "yes", nullptr),
       "No open paper position for held:YES."},
      {"no price", Json::object(), details("unknown", "YES", 1.0), "No price available for paper fill."},
  };
  for (const auto& c : not_filled) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal<PaperNotFilled>(alert(c.alert), c.details), c.reason);
    EXPECT_EQ(stored_account(), before);
  }

  const Json buy = Json{{"max_price", 0.5}};
  EXPECT_EQ(refusal<std::invalid_argument>(alert(buy), details("b", "YES", 5.0)),
            "Paper balance is not enough: required=5.0000, available=3.2500.");
  EXPECT_EQ(stored_account(), before);

  // A buy of the whole balance goes through.
  EXPECT_EQ(fill(alert(buy), details("b", "YES", "3.25"))["paper_balance_usdc"], Json(0.0));
  EXPECT_EQ(balance(), 0.0);
}

TEST_F(PaperAccount, TradesFallingOffTheHistoryKeepTheirProfit) {
  Json closed = Json::array();
  for (int i = 0; i < 100; ++i)
    closed.push_back(Json{{"timestamp", 1600000000 - i}, {"market_slug", "old"}, {"realized_pnl", 1.0}});
  closed.push_back("not a trade");  // cut by the next sell, counts for nothing
  store->set_meta("paper_trading",
                  Json{{"balance", 0},
                       {"initial_balance", 100},
                       {"positions", {{"m:YES", {{"size", 20}, {"avg_price", 0.5}, {"initial_value", 10.0}}}}},
                       {"closed", closed}});
  EXPECT_EQ(balance(), 190.0);

  const QuillmoorAlert sell = alert(Json{{"trade_side", "SELL"}, {"max_price", 0.75}, {"share_size", 10}});
  EXPECT_EQ(fill(sell, details("m", "YES", nullptr))["pnl"], Json(2.5));
  EXPECT_EQ(balance(), 197.5);  // 190 + 7.5 proceeds; the dropped trade's 1.0 is archived

  fill(sell, details("m", "YES", nullptr));
  EXPECT_EQ(balance(), 205.0);
  const Json stored = store->get_meta("paper_trading");
  EXPECT_EQ(service_testing::keys_of(stored),
            (std::vector<std::string>{"balance", "initial_balance", "positions", "closed", "realized_pnl_archived"}));
  EXPECT_EQ(stored["realized_pnl_archived"], Json(2.0));
  EXPECT_EQ(stored["closed"].size(), 100u);
  EXPECT_EQ(stored["closed"][0]["realized_pnl"], Json(2.5));
  EXPECT_EQ(stored["closed"][99]["timestamp"], Json(1600000000 - 97));
}

TEST_F(PaperAccount, FillPrice) {
  serve_markets({meta_market("m", {"Yes", "No"}, {"0.4", "0.6"})});
  struct Case {
    const char* name;
    Json alert;
    const char* slug;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"max price as text", Json{{"max_price", "0.55"}, {"metadata", {{"trade_price", 0.3}}}}, "m", 0.55},
      {"max price 0, trade price", Json{{"max_price", 0}, {"metadata", {{"trade_price", 0.3}}}}, "m", 0.3},
      {"metadata price", Json{{"metadata", {{"trade_price", "abc"}, {"price", "0.42"}}}}, "m", 0.42},
      {"a price above a dollar is none", Json{{"metadata", {{"trade_price", 45}, {"price", "0.42"}}}}, "m", 0.42},
      {"market record", Json{{"outcome", "NO"}, {"metadata", {{"price", -1}}}}, "m", 0.6},
      {"none", Json::object(), "missing", std::nullopt},
      // Exits: the price that triggered the close, else the book's bid (the
      // details name no token here, so none): never the listed price.
      {"risk close at its trigger", Json{{"trade_side", "SELL"}, {"metadata", {{"risk_monitor", true},
                                                                                {"close_price", 0.25}}}},
       "m", 0.25},
      {"risk close without a usable trigger", Json{{"trade_side", "SELL"}, {"metadata", {{"risk_monitor", true},
                                                                                         {"close_price", 5}}}},
       "m", std::nullopt},
      {"manual close", Json{{"trade_side", "SELL"}, {"max_price", 0.5}, {"metadata", {{"manual_close", true},
                                                                                      {"close_price", 0.4}}}},
       "m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(service->_paper_execution_price(alert(c.alert), details(c.slug, "YES", 1.0))), c.expected);
  }
  // A sell that no exit road sent gets the same price as a buy.
  Json sell = cases[4].alert;
  sell["trade_side"] = "SELL";
  EXPECT_EQ(run(service->_paper_execution_price(alert(sell), details("m", "NO", nullptr))), 0.6);
}

// Overlapping writers: a fill waiting for its icon look-up is overtaken by
// whatever starts next, which runs up to its own first wait (or to its end)
// before the look-up's answer is read.
class PaperWriters : public PaperAccount {
 protected:
  void SetUp() override {
    PaperAccount::SetUp();
    serve_markets({meta_market("a", {"Yes", "No"}, {"0.5", "0.5"}), meta_market("b", {"Yes", "No"}, {"0.5", "0.5"})});
  }

  // A fill that records how it ended: its fill details or its refusal.
  Task<void> fill_into(QuillmoorAlert a, Json d, std::string& outcome) {
    try {
      auto filling = service->_execute_paper_trade(std::move(a), std::move(d));
      outcome = dump_json(co_await std::move(filling));
    } catch (const std::invalid_argument& e) {
      outcome = e.what();
    }
  }
};

TEST_F(PaperWriters, OverlappingBuysKeepEveryShare) {
  for (const char* second_market : {"b", "a"}) {
    SCOPED_TRACE(second_market);
    store->set_meta("paper_trading", nullptr);
    std::string first, second;
    run_both(fill_into(alert(Json{{"max_price", 0.5}}), details("a", "YES", 10.0), first),
             fill_into(alert(Json{{"max_price", 0.5}}), details(second_market, "YES", 10.0), second));
    EXPECT_EQ(balance(), 80.0);
    const Json positions = store->get_meta("paper_trading")["positions"];
    double shares = 0;
    for (const auto& [key, p] : positions.items()) shares += p["size"].get<double>();
    EXPECT_EQ(shares, 40.0) << dump_json(positions);
    clock.advance(300);  // the next round looks the icons up again
  }
}

TEST_F(PaperWriters, TheBalanceIsCheckedAgainAfterTheWaits) {
  set_initial_balance(15);
  std::string first, second;
  run_both(fill_into(alert(Json{{"max_price", 0.5}}), details("a", "YES", 10.0), first),
           fill_into(alert(Json{{"max_price", 0.5}}), details("b", "YES", 10.0), second));
  // Both passed the first check; whichever applied second found 5 left.
  const std::string refused = "Paper balance is not enough: required=10.0000, available=5.0000.";
  EXPECT_TRUE((first == refused) != (second == refused)) << first << "\n" << second;
  EXPECT_EQ(balance(), 5.0);
  EXPECT_EQ(store->get_meta("paper_trading")["positions"].size(), 1u);
}

TEST_F(PaperWriters, AResetDuringAPendingFillStands) {
  // What the mode-switch reset stores: a fresh account.
  const Json fresh =
      Json{{"balance", 100.0}, {"initial_balance", 100.0}, {"positions", Json::object()}, {"closed", Json::array()}};
  auto reset = [&]() -> Task<void> {
    store->set_meta("paper_trading", fresh);
    co_return;
  };
  std::string held_out;
  run(fill_into(alert(Json{{"max_price", 0.5}}), details("a", "YES", 10.0), held_out));

  // A pending buy lands on the fresh account: the old position stays gone.
  std::string bought;
  run_both(fill_into(alert(Json{{"max_price", 0.5}}), details("b", "YES", 10.0), bought), reset());
  EXPECT_EQ(service_testing::keys_of(store->get_meta("paper_trading")["positions"]), std::vector<std::string>{"b:YES"});
  EXPECT_EQ(balance(), 90.0);

  // A pending sell (its price is looked up) finds nothing left to sell.
  std::string sold;
  run_both(fill_into(alert(Json{{"trade_side", "SELL"}}), details("b", "YES", nullptr), sold), reset());
  EXPECT_EQ(sold, "No open paper position for b:YES.");
  EXPECT_EQ(stored_account(), dump_json(fresh));
}

}  // namespace
}  // namespace quillmoor::app
