// Balances, open positions and bot position counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service/paper_test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::json_text;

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

}  // namespace
}  // namespace quillmoor::app
