// Balances, open positions and bot position counts.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/service/paper_test_util.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::app {
namespace {

using platform::testing::FakeResponse;
using platform::value::dump_json;
using service_testing::json_text;
namespace endpoints = clob_client::endpoints;

class Balances : public service_testing::PaperTest {
 protected:
  void SetUp() override {
    PaperTest::SetUp();
    service->_paper_prices_last_refreshed_at = service_testing::T0;  // no refresh unless a test moves the clock
  }
  // One paper position per entry of {slug, outcome, size, value}.
  void store_paper_positions(const std::vector<std::tuple<std::string, std::string, Json, Json>>& held) {
    Json positions = Json::object();
    for (const auto& [slug, outcome, size, value] : held) {
      Json p = Json{{"slug", slug}, {"outcome", outcome}, {"size", size}};
      if (!value.is_null()) p["current_value"] = value;
      positions[slug + ":" + outcome] = p;
    }
    store->set_meta("paper_trading", Json{{"positions", positions}});
  }
  std::string counts() { return dump_json(run(service->get_open_bot_position_counts())); }
};

TEST_F(Balances, BotPositionCountsByOwnerAndDust) {
  struct Case {
    const char* name;
    Json size, value;
    Json record;  // stored under "m:YES"
    const char* expected;
  };
  const Json copy = Json{{"source", "wallet-copy"}};
  const char* none = R"({"wallet-copy": 0, "whale-trading": 0})";
  const char* one_copy = R"({"wallet-copy": 1, "whale-trading": 0})";
  const char* one_whale = R"({"wallet-copy": 0, "whale-trading": 1})";
  const std::vector<Case> cases = {
      {"copy by source", 1, 1, copy, one_copy},
      {"whale by source origin", 1, 1, Json{{"source", ""}, {"source_origin", "whale-trading"}}, one_whale},
      {"size 0.005", 0.005, 1, copy, none},
      {"value 0.009", 1, 0.009, copy, none},
      {"no value", 1, nullptr, copy, none},
      {"size and value 0.01", 0.01, 0.01, copy, one_copy},
      {"no record", 1, 1, nullptr, none},
      {"record is no object", 1, 1, "wallet-copy", none},
      {"whale signal id", 1, 1, Json{{"source", "manual"}, {"source_id", "Whale:abc"}}, one_whale},
      {"whale monitor tracking", 1, 1, Json{{"source", "manual"}, {"tracking_source", " Whale_Monitor "}}, one_whale},
      {"wallet without signal id", 1, 1, Json{{"wallet", "0xabc"}, {"source_id", ""}}, none},
      {"wallet with signal id", 1, 1, Json{{"source_wallet", " 0xabc "}, {"source_id", "sig-1"}}, one_copy},
      {"blank wallet", 1, 1, Json{{"wallet", "  "}, {"source_wallet", "0xabc"}, {"source_id", "sig-1"}}, none},
      {"source in other case, no wallet", 1, 1, Json{{"source", "Wallet-Copy"}}, none},
      {"signal id of blanks", 1, 1, Json{{"source", "manual"}, {"wallet", "0xabc"}, {"source_id", " "}}, one_copy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_paper_positions({{"m", "YES", c.size, c.value}});
    Json managed = Json{{"other:YES", copy}};
    if (!c.record.is_null()) managed["m:YES"] = c.record;
    store->clear_managed_positions();  // else the store keeps the last case's bot provenance
    store->set_all_managed_positions(managed);
    EXPECT_EQ(counts(), json_text(c.expected));
  }

  // A position under an outcome name counts for the record kept under YES.
  store_paper_positions({{"m", "Trump", 1, 1}});
  store->clear_managed_positions();
  store->set_all_managed_positions(Json{
      {"m:YES", {{"market_slug", "m"}, {"outcome", "YES"}, {"outcome_name", "trump"}, {"source", "whale-trading"}}}});
  EXPECT_EQ(counts(), json_text(one_whale));
}

TEST_F(Balances, CountsAskForNothingWithoutManagedRecordsAndCountEveryRecordWhenPositionsFail) {
  service->last_warning = Json{{"type", "earlier"}};
  clock.advance(60);  // a refresh would be due
  store_paper_positions({{"m", "YES", 1, 1}});
  EXPECT_EQ(counts(), json_text(R"({"wallet-copy": 0, "whale-trading": 0})"));
  EXPECT_EQ(meta.requests().size(), 0u);
  EXPECT_EQ(dump_json(*service->last_warning), json_text(R"({"type": "earlier"})"));

  // The paper positions cannot be read: every managed record is classified,
  // closed and dust ones included.
  store_paper_positions({{"m", "YES", "lots", 1}});
  store->set_all_managed_positions(Json{{"a:YES", {{"source", "wallet-copy"}}},
                                        {"b:YES", {{"source", "wallet-copy"}, {"size", 0}}},
                                        {"c:NO", {{"source_id", "whale:1"}}},
                                        {"d:NO", {{"source", "manual"}}},
                                        {"e:NO", "text"}});
  EXPECT_EQ(counts(), json_text(R"({"wallet-copy": 2, "whale-trading": 1})"));
  EXPECT_EQ(dump_json(*service->last_warning),
            json_text(R"({"type": "positions_error", "message": "could not convert string to float: 'lots'"})"));
}

TEST_F(Balances, PaperReadsFollowTheFlagNotTheMode) {
  settings.dry_run = false;
  store_paper_positions({{"m", "YES", 2, 1}});
  const auto positions = run(service->get_open_positions(true));
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].slug, "m");
  EXPECT_EQ(positions[0].size, 2.0);
}

// The live reads: the gateway pointed at a fake order book, a fake JSON-RPC
// endpoint and a fake wallet-data service, each counting what it is asked.
class WalletReads : public Balances {
 protected:
  void SetUp() override {
    Balances::SetUp();
    settings.ziva_host = book.url();
    settings.pusd_rpc_endpoints = {rpc.url("/")};
    settings.ziva_data_host = data.url("");
    book.set_answer("GET", endpoints::UPDATE_BALANCE_ALLOWANCE, Json::object());
    rpc.route("POST", "/", FakeResponse::json(R"({"jsonrpc": "2.0", "id": 1, "result": "0x0"})"));
  }
  // A live wallet: the key the order book knows, its API credentials, a funder.
  void configure_wallet() {
    settings.ziva_private_key = clob_client::testing::KEY;
    settings.ziva_funder = FUNDER;
    const auto creds = book.issue_creds(clob_client::testing::ADDRESS);
    set_api_credentials(creds.api_key.get().c_str(), creds.api_secret.get().c_str(),
                        creds.api_passphrase.get().c_str());
  }
  // The order book's next balance answer.
  void next_balance(Json answer) {
    book.script("GET", endpoints::GET_BALANCE_ALLOWANCE, {clob_client::testing::FakeAnswer::json(answer)});
  }
  std::size_t wallet_requests() const { return book.requests().size() + rpc.requests().size() + data.requests().size(); }

  static constexpr char FUNDER[] = "0x2222222222222222222222222222222222222222";
  clob_client::testing::FakeClob book;
  platform::testing::FakeHttpServer rpc, data;
};

TEST_F(WalletReads, TradingBalanceAsksTheWalletOnlyWhenLiveWithKeyAndFunder) {
  configure_wallet();
  next_balance(Json{{"balance", "7000000"}});  // live: 7.0 from the order book (the chain holds 0)
  store_paper_positions({{"m", "YES", 1, 1}});
  Json account = store->get_meta("paper_trading");
  account["positions"]["m:YES"]["initial_value"] = 10.5;
  store->set_meta("paper_trading", account);

  struct Case {
    const char* name;
    bool dry_run;
    std::optional<std::string> key, funder;
    std::optional<double> expected;
    std::size_t requests;  // to the order book, the chain and the wallet-data service
  };
  const std::optional<std::string> key = clob_client::testing::KEY;
  const std::vector<Case> cases = {
      {"dry run: the paper balance", true, key, FUNDER, 89.5, 0},
      {"live without wallet key", false, std::nullopt, FUNDER, std::nullopt, 0},
      {"live with an empty funder", false, key, "", std::nullopt, 0},
      {"live without funder", false, key, std::nullopt, std::nullopt, 0},
      {"live", false, key, FUNDER, 7.0, 3},  // balance sync, balance read, chain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.dry_run = c.dry_run;
    settings.ziva_private_key = c.key;
    settings.ziva_funder = c.funder;
    const std::size_t before = wallet_requests();
    EXPECT_EQ(run(service->get_available_trading_balance()), c.expected);
    EXPECT_EQ(wallet_requests() - before, c.requests);
  }
}

TEST_F(WalletReads, WalletBalanceIsRoundedToSixPlacesInEitherMode) {
  configure_wallet();
  struct Case {
    const char* micro_units;
    double expected;
  };
  const std::vector<Case> cases = {{"7812.5", 0.007812}, {"23437.5", 0.023438}, {"12345678.9", 12.345679}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micro_units);
    next_balance(Json{{"balance", c.micro_units}});
    EXPECT_EQ(run(service->get_available_balance_usdc()), c.expected);  // dry run asks the wallet too
  }
  EXPECT_EQ(book.count("GET", endpoints::GET_BALANCE_ALLOWANCE), 3u);

  // The gateway's failure reaches the caller as it is.
  settings.dry_run = false;
  next_balance(Json{{"allowance", "5"}});
  try {
    run(service->_get_available_balance_if_configured());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Razezozide balance response did not include 'balance': {'allowance': '5'}");
  }
}

TEST_F(WalletReads, OpenPositionsComeFromTheFlagsSource) {
  data.route("GET", "/positions", FakeResponse::json(R"([{"slug": "live", "outcome": "Yes", "size": 3}])"));
  store_paper_positions({{"m", "YES", 2, 1}});
  auto slugs = [&](bool include_paper) {
    std::vector<std::string> out;
    for (const Position& p : run(service->get_open_positions(include_paper))) out.push_back(p.slug);
    return out;
  };

  // Dry run, with a live wallet configured: the paper positions, without a
  // wallet request.
  configure_wallet();
  EXPECT_EQ(slugs(true), std::vector<std::string>{"m"});
  EXPECT_EQ(wallet_requests(), 0u);

  // Without the flag: the funder wallet's positions, in dry run too; none
  // and no request without a funder.
  EXPECT_EQ(slugs(false), std::vector<std::string>{"live"});
  ASSERT_EQ(data.requests().size(), 1u);
  EXPECT_EQ(data.requests()[0].target,
            std::string("/positions?user=") + FUNDER + "&limit=500&offset=0&sortBy=INITIAL&sortDirection=DESC");
  settings.ziva_funder.reset();
  EXPECT_TRUE(slugs(false).empty());
  EXPECT_EQ(wallet_requests(), 1u);
}

TEST_F(WalletReads, LiveCountsAndTheWalletDataBackOff) {
  configure_wallet();
  settings.dry_run = false;
  store->set_all_managed_positions(
      Json{{"a:YES", {{"source", "wallet-copy"}}}, {"b:NO", {{"source", "whale-trading"}}}});
  service->last_warning = Json{{"type", "earlier"}};
  const char* one_copy = R"({"wallet-copy": 1, "whale-trading": 0})";

  data.route("GET", "/positions",
             std::vector<FakeResponse>{
                 FakeResponse::json(R"([{"slug": "a", "outcome": "Yes", "size": 5, "currentValue": 2}])"),
                 FakeResponse::json("[]"), FakeResponse::json("{}", 408)});
  EXPECT_EQ(counts(), json_text(one_copy));
  // Nothing open: nothing counted, and no warning.
  EXPECT_EQ(counts(), json_text(R"({"wallet-copy": 0, "whale-trading": 0})"));
  EXPECT_EQ(dump_json(*service->last_warning), json_text(R"({"type": "earlier"})"));

  // A 408 starts the wallet's back-off: the positions are unknown, not none,
  // so every managed record counts; so during the back-off, with no request.
  const std::string unavailable = std::string("Wallet data unavailable for ") + FUNDER;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    service->last_warning.reset();
    EXPECT_EQ(counts(), json_text(R"({"wallet-copy": 1, "whale-trading": 1})"));
    ASSERT_TRUE(service->last_warning);
    EXPECT_EQ((*service->last_warning)["type"], Json("positions_error"));
    EXPECT_EQ((*service->last_warning)["message"].get<std::string>().rfind(unavailable, 0), 0u)
        << dump_json(*service->last_warning);
  }
  EXPECT_EQ(data.requests().size(), 3u);
}

}  // namespace
}  // namespace quillmoor::app
