// The entry-price cap against the metadata service and the order book on
// loopback, and the held-position guard over scripted positions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/risk/controller.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/fake_clob.hpp"

namespace quillmoor::app {
namespace {

using service_testing::held_position;
using service_testing::meta_market;
using service_testing::PipelineTest;

// Prices come from two places on loopback: the metadata service lists a price per outcome, and the
// fake order book holds the ask for the YES token. Both record their requests, so the tests can
// also tell whether a lookup was made.
class EntryCap : public PipelineTest {
 protected:
  // The base is set up first, so the host set here stands whatever the base put there.
  void SetUp() override {
    PipelineTest::SetUp();
    // The 62 zeros and "c7" make the 64 hex digits of a 32-byte condition id.
    clob.add_market({.condition_id = "0x" + std::string(62, '0') + "c7", .token_ids = {"capped-1", "capped-2"}});
    settings.ziva_host = clob.url();
  }

  // The market "capped" listing YES at `listed`, and YES's best ask ("" for
  // a book without asks).
  void market(const std::string& listed, const std::string& ask) {
    // NO is listed at 0.1, below the caps of 0.9 and 1.0, so pricing the wrong outcome would pass
    // where a refusal is expected.
    serve_pipeline_markets({meta_market("capped", {"Yes", "No"}, {listed, "0.1"})});
    clob.set_book("capped-1", {{"0.01", "10"}}, ask.empty() ? std::vector<clob_client::testing::FakeLevel>{}
                                                          : std::vector<clob_client::testing::FakeLevel>{{ask, "10"}});
    // Without this a market kept from an earlier case could bring its old listed price and spare
    // the metadata query that the test looks for.
    service->executor->_market_cache.clear();
  }
  // Replaces the whole stored configuration with this one key. A null value leaves no stored cap,
  // and the setting applies.
  void store_cap(const char* key, Json value) {
    store->set_meta("runtime_config", value.is_null() ? Json() : Json{{key, std::move(value)}});
  }
  std::pair<bool, std::string> cap(const std::string& source, const std::string& slug = "capped") {
    return run(service->check_entry_price_cap(source, slug, OutcomeSide("YES")));
  }
  std::vector<std::string> meta_queries() const {
    std::vector<std::string> out;
    for (const auto& r : meta.requests())
      if (r.path == "/markets") out.push_back(r.query);
    return out;
  }
  std::vector<std::string> books_asked() const {
    std::vector<std::string> out;
    // A request without a token shows up as "?" instead of vanishing from the list.
    for (const auto& r : clob.requests_to("GET", clob_client::endpoints::GET_ORDER_BOOK))
      out.push_back(r.query_value("token_id").value_or("?"));
    return out;
  }

  clob_client::testing::FakeClob clob;
};

// Checks the verdict with its exact text, and whether the price was looked up at all.
TEST_F(EntryCap, PricesAgainstTheSourcesCap) {
  const std::string copy = "wallet-copy", whale = "whale-trading";
  struct Case {
    std::string name;
    std::string source;
    const char* key;  // the stored cap's key, or nullptr for none stored
    Json stored;
    std::string listed, ask;
    bool within;
    std::string reason;
    // False where the source or the cap alone decides; then neither server may see a request.
    bool looked_up;
  };
  // A stored cap of 0, -0.5 or "abc" means no cap, not a return to the setting of 0.9, which would
  // refuse the price of 0.99. A cap of 1.5 is lowered to 1.0, which shows with a listed price of
  // 1.2: it is refused although it is below 1.5. An ask of 0 is passed over for the listing, and
  // as that is 0 too, there is no price and the buy passes.
  const std::vector<Case> cases = {
      {"another source", "webhook", nullptr, nullptr, "0.99", "0.99", true, "", false},
      {"manual", "manual", nullptr, nullptr, "0.99", "0.99", true, "", false},
      {"stored cap 0", copy, "copy_max_position_price", 0, "0.99", "0.99", true, "", false},
      {"stored cap negative", copy, "copy_max_position_price", -0.5, "0.99", "0.99", true, "", false},
      {"stored cap no number", copy, "copy_max_position_price", "abc", "0.99", "0.99", true, "", false},
      {"setting 0.9, ask above", copy, nullptr, nullptr, "0.5", "0.95", false,
       "Entry price 0.950 is above max allowed price 0.900.", true},
      {"ask equal to the cap", copy, nullptr, nullptr, "0.5", "0.9", true, "", true},
      {"ask a hair above", copy, nullptr, nullptr, "0.5", "0.9004", false,
       "Entry price 0.900 is above max allowed price 0.900.", true},
      {"cap 1.5 acts as 1.0: ask 1.0 passes", whale, "whale_max_position_price", 1.5, "0.5", "1.0", true, "", true},
      {"cap 1.5 acts as 1.0: listed 1.2 refused", whale, "whale_max_position_price", 1.5, "1.2", "", false,
       "Entry price 1.200 is above max allowed price 1.000.", true},
      {"no ask: the listed price decides", copy, nullptr, nullptr, "0.95", "", false,
       "Entry price 0.950 is above max allowed price 0.900.", true},
      {"ask 0 and listed 0: no price", copy, nullptr, nullptr, "0", "0", true, "", true},
      {"listed price no number", copy, nullptr, nullptr, "abc", "", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    market(c.listed, c.ask);
    store_cap(c.key ? c.key : "", c.key ? c.stored : Json());
    clob.clear_requests();
    // The metadata requests pile up over the cases, so their number so far is kept and serves as
    // the index of this case's first query.
    const std::size_t asked = meta_queries().size();
    EXPECT_EQ(cap(c.source), (std::pair<bool, std::string>{c.within, c.reason}));
    const std::vector<std::string> queries = meta_queries();
    if (!c.looked_up) {
      EXPECT_EQ(queries.size(), asked);
      EXPECT_TRUE(books_asked().empty());
      continue;
    }
    // Has to stop the test on failure, since the next line reads the element at that index.
    ASSERT_GT(queries.size(), asked);
    EXPECT_EQ(queries[asked], "slug=capped");
    // For the unreadable listing only the verdict and the first query are checked, not the books
    // asked.
    if (c.listed != "abc") {
      EXPECT_EQ(books_asked(), std::vector<std::string>{"capped-1"});
    }
  }
}

// A price that cannot be found never refuses a buy. The later parts call
// _entry_price_for_buy_threshold directly, to see the missing price itself and not just the pass
// that follows from it.
TEST_F(EntryCap, FailuresOnTheWayToAPricePass) {
  // A market the metadata service does not know.
  EXPECT_EQ(cap("wallet-copy", "no-such-market"), (std::pair<bool, std::string>{true, ""}));
  // Neither a book nor a market record: no price.
  ParsedMarket unknown{.slug = "no-such-market", .question = "?", .token_id = "missing-token",
                       .outcome = OutcomeSide("YES")};
  EXPECT_EQ(run(service->_entry_price_for_buy_threshold(unknown)), std::nullopt);

  // An empty token asks no book: the record's price of the outcome ("YES"
  // when the market names none) decides.
  market("0.42", "0.5");
  // The missing token above may have left a book request behind, which would spoil the check that
  // none is made.
  clob.clear_requests();
  // Two spaces strip to an empty token, and the empty outcome is priced as YES.
  ParsedMarket blank{.slug = "capped", .question = "?", .token_id = "  ", .outcome = OutcomeSide("")};
  // The listing of 0.42 and the ask of 0.5 differ so that the result tells which source was used.
  EXPECT_EQ(run(service->_entry_price_for_buy_threshold(blank)), 0.42);
  EXPECT_TRUE(books_asked().empty());
}

// ---- the held-position guard ----------------------------------------------------------

class HeldGuard : public PipelineTest {
 protected:
  // The cases fill this by position, with {} for a value not given: {"m", "YES", {}, "t1"} has a
  // token but no outcome name.
  struct Request {
    std::string slug, outcome;
    std::optional<std::string> name{}, token{}, condition{};
  };
  std::optional<Position> find(const Request& r) {
    return run(service->_find_open_position_for_market_outcome(r.slug, r.outcome, r.name, r.token, r.condition));
  }
};

// Most cases leave a single way to match, so that a wrong result points to one comparison.
TEST_F(HeldGuard, MatchesByTokenConditionOrSlug) {
  const std::string cond = "0xabcdef";
  struct Case {
    std::string name;
    std::vector<Position> held;
    Request request;
    // Empty when the guard must find nothing.
    std::optional<std::size_t> match;  // index into held
  };
  // The value limit includes the cent: 0.009 is ignored and 0.01 counts. With the same condition
  // but token t2, a NO position does not match a YES request; with token t1 it does, as the token
  // overrides the outcome. Two empty outcomes do not match each other, even with equal slug and
  // condition. In the last case the first position matches by slug and the second by token: the
  // order of the list decides, not the kind of match.
  const std::vector<Case> cases = {
      {"size 0 is ignored", {held_position("m", "YES", "t1", cond, 0.0)}, {"m", "YES"}, std::nullopt},
      {"worth 0.009 is ignored", {held_position("m", "YES", "t1", cond, 5.0, 0.009)}, {"m", "YES"}, std::nullopt},
      {"worth exactly 0.01 counts", {held_position("m", "YES", "t1", cond, 5.0, 0.01)}, {"m", "YES"}, 0},
      {"outcomes compared trimmed and upper-cased", {held_position("m", " Yes ", "t1")}, {"m", "yes"}, 0},
      {"outcome name matches", {held_position("m", "BLUE", "t1")}, {"m", "YES", "Blue"}, 0},
      {"outcome matches beside a name", {held_position("m", "YES", "t1")}, {"m", "YES", "Blue"}, 0},
      {"other outcome of the condition", {held_position("x", "NO", "t2", cond)}, {"m", "YES", {}, "t1", cond},
       std::nullopt},
      {"other outcome, same token", {held_position("x", "NO", "t1", cond)}, {"m", "YES", {}, "t1", cond}, 0},
      {"token alone", {held_position("other", "MAYBE", " t1 ")}, {"m", "YES", {}, "t1"}, 0},
      {"no outcome: only the token", {held_position("m", "", "t9", cond)}, {"m", "", {}, "t1", cond},
       std::nullopt},
      {"condition compared with its case", {held_position("x", "YES", "t2", "0xABCDEF")}, {"m", "YES", {}, {}, cond},
       std::nullopt},
      {"condition and outcome", {held_position("x", "YES", "t2", cond)}, {"m", "YES", {}, {}, cond}, 0},
      {"slug compared with its case", {held_position("M", "YES", "t2")}, {"m", "YES"}, std::nullopt},
      {"the first match wins", {held_position("m", "YES", "t2"), held_position("x", "NO", "t1")},
       {"m", "YES", {}, "t1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted->open_positions = c.held;
    const std::optional<Position> found = find(c.request);
    // Stops the test on a mismatch, so c.match holds an index wherever a position was found.
    ASSERT_EQ(found.has_value(), c.match.has_value());
    if (found) {
      // Slug and token together tell the two positions of the last case apart.
      EXPECT_EQ(found->slug, c.held[*c.match].slug);
      EXPECT_EQ(found->token_id, c.held[*c.match].token_id);
    }
  }
}

// The scripted service notes the mode of each read, which shows that the guard follows the dry_run
// setting at the time of the call.
TEST_F(HeldGuard, ReadsTheModesPositionsAndRaisesWhenTheyCannotBeRead) {
  scripted->open_positions = std::vector<Position>{};
  find({"m", "YES"});
  settings.dry_run = false;
  find({"m", "YES"});
  // The first read is made in dry run, as the fixture starts, and the second after the switch.
  EXPECT_EQ(scripted->position_reads, (std::vector<bool>{true, false}));

  // Unknown holdings are not "not held".
  scripted->positions_failure = "wallet data unavailable";
  EXPECT_THROW(find({"m", "YES"}), std::runtime_error);
  EXPECT_EQ(service_warnings(),
            std::vector<std::string>{"Unable to check bot-wide duplicate open positions: wallet data unavailable"});
}

// The real risk controller behind the position limit.
class PositionLimit : public PipelineTest {};

// Covers the gap between a buy and the next exposure pass: buys running side by side must see each
// other, or all six would find the count at zero.
TEST_F(PositionLimit, BuysAtOnceCountAgainstTheLimitBeforeAnyPassListsThem) {
  auto controller = std::make_shared<GlobalRiskController>(settings, *service);
  // Set before the first buy, so that the limit is asked for all six.
  service->set_risk_controller(controller);
  settings.whale_max_concurrent_positions = 5;
  std::vector<Json> markets;
  // Six different markets keep the held-position guard out of the way, so a refusal can only come
  // from the limit.
  for (int i = 1; i <= 6; ++i) markets.push_back(meta_market("m" + std::to_string(i), {"Yes", "No"}, {"0.4", "0.6"}));
  serve_pipeline_markets(markets);

  // Six whale buys of six markets at once, before any pass: five fit.
  std::vector<ExecutionResult> results;
  std::vector<platform::Task<void>> tasks;
  for (int i = 1; i <= 6; ++i) {
    QuillmoorAlert alert = buy("whale-trading", "w" + std::to_string(i), "m" + std::to_string(i));
    // The lambda captures nothing and takes all it needs as parameters, which live in the
    // coroutine's frame. Captures would be gone with the temporary lambda at the end of this
    // statement. The results are passed by reference and must outlive the tasks.
    tasks.push_back([](AlertService& s, QuillmoorAlert a, std::vector<ExecutionResult>& out) -> platform::Task<void> {
      auto processing = s.process_alert(std::move(a));
      out.push_back(co_await std::move(processing));
    }(*service, std::move(alert), results));
  }
  service_testing::run_together(std::move(tasks));
  ASSERT_EQ(results.size(), 6u);
  std::vector<std::string> refusals;
  for (const ExecutionResult& r : results)
    if (!r.accepted) refusals.push_back(r.reason);
  // Exactly one refusal is expected, without fixing which of the six buys it hits.
  EXPECT_EQ(refusals, std::vector<std::string>{"Risk limit reached for strategy type 'whale-trading'."});
  EXPECT_EQ(service->_paper_positions_as_positions().size(), 5u);

  // The next pass lists the five: they count once, and the limit holds.
  run(controller->update_exposure());
  // Five, not ten: the pass must not add the listed positions to the buys already counted.
  EXPECT_EQ(controller->get_status()["position_counts"]["whale-trading"], 5);
  EXPECT_FALSE(controller->can_open_position("whale-trading"));
  // No new pass runs after this change, so the next answer shows that the limit is read from the
  // settings at each question.
  settings.whale_max_concurrent_positions = 6;
  EXPECT_TRUE(controller->can_open_position("whale-trading"));
}

}  // namespace
}  // namespace quillmoor::app
