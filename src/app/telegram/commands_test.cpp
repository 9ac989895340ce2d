// The Telegram bot's commands and its three reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/telegram/test_util.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::telegram_testing {
namespace {

using platform::value::parse_json;

// The fixture loads a known settings map into the runner and builds a poller on it. The tests then
// push command texts through _handle_command and compare two results: the messages that reached
// the chat, and what the runner recorded as patches or scans. A command that throws is seen by the
// test itself, because nothing here catches it.
class TelegramCommands : public TelegramTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, because the lines below already use runner and make_poller.
    TelegramTest::SetUp();
    // The map leaves out the whale, monitor and signal switches and the whale position count.
    // STATUS_TEXT shows these as OFF and 0, so the defaults for absent keys are tested as well.
    runner->status_map = parse_json(R"({"dry_run": true, "copy_enabled": false, "open_copy_positions": 2,
        "hard_stop_loss_enabled": false, "hard_stop_loss_pct": 50.0, "trailing_stop_enabled": true,
        "trailing_stop_trigger_pct": 15.0, "trailing_stop_close_pct": 10.0, "hard_take_profit_enabled": false,
        "hard_take_profit_price": 0.99})");
    make_poller();
  }
  // The replies to one command, in order.
  Texts command(const std::string& text) {
    // sent() holds all messages since the test began, so the count taken here marks where this
    // command's replies start. With three messages already sent, reading starts at index 3.
    const std::size_t before = sent().size();
    // An exception from the command leaves from here, before any reply is collected. The
    // EXPECT_THROW checks below rely on that.
    run(poller->_handle_command("42", text));
    Texts replies;
    const auto all = sent();
    for (std::size_t i = before; i < all.size(); ++i) {
      EXPECT_EQ(all[i].first, "42");
      replies.push_back(all[i].second);
    }
    return replies;
  }
};

// The answer to /status for the fixture's map: dry_run true prints as PAPER, and the two open copy
// positions are counted beside zero whale positions.
const std::string STATUS_TEXT =
    "Bot Status\nMode: PAPER\nCopy: OFF\nWhale: OFF\nMonitor: OFF\nTelegram: OFF\nOpen Positions: 2 copy | 0 whale";
// Percentages and the price print with two decimals, so 50.0 becomes 50.00%. The same text is
// expected from the report test below, where the map holds whole numbers such as 50 and 15.
const std::string RISK_TEXT =
    "Risk Settings\nHard Stop Loss: OFF @ 50.00%\nTrailing Stop: ON @ trigger 15.00% / close 10.00%\n"
    "Hard Take Profit: OFF @ $0.99";

// Each row runs on the same poller and checks both sides of a command: the single reply, and the
// patch or the absence of one. A usage answer must leave the runtime settings alone.
TEST_F(TelegramCommands, EachCommandSendsItsPatchAndAnswersOnce) {
  struct Case {
    std::string text;
    std::optional<std::string> patch;  // the runtime patch sent, as JSON text
    std::string reply;
  };
  // This long form answers an unknown word after /risk. A known word with bad arguments gets the
  // short usage line of its own subcommand instead.
  const std::string risk_usage =
      "Usage: /risk | /risk stoploss on|off <pct> | /risk trail on|off <trigger_pct> <close_pct> | /risk "
      "takeprofit on|off <price>";
  // The rows fix the parsing rules. Commands and their words match in any letter case, and surplus
  // words are ignored, as in "/mode paper extra". Amounts must be finite and above zero: 0, -3,
  // inf and NaN get the usage line, as do "5%" and "1,000", while "1e3" is read as 1000 and "+7"
  // as 7. The switch words must be exactly on or off. /mode is stored inverted, so LIVE sends
  // dry_run false.
  const std::vector<Case> cases = {
      {"/STATUS", std::nullopt, STATUS_TEXT},
      {"/Status", std::nullopt, STATUS_TEXT},
      {"/start", std::nullopt,
       "Commands:\n/status\n/config\n/signal on|off\n/copy on|off\n/whale on|off\n/monitor on|off\n/mode "
       "paper|live\n/risk\n/risk stoploss on|off <pct>\n/risk trail on|off <trigger_pct> <close_pct>\n/risk "
       "takeprofit on|off <price>\n/copy_size <usd>\n/whale_size <usd>\n/paper_balance <usd>\n/scan "
       "copy|discovery|whale|monitor\n/balance\n/pnl"},
      {"/signal", std::nullopt, "Usage: /signal on|off"},
      {"/signal yes", std::nullopt, "Usage: /signal on|off"},
      {"/signal On", R"({"telegram_notify_signals": true})", "Signal notifications enabled."},
      {"/copy ON", R"({"copy_enabled": true})", "Copy Enabled enabled."},
      {"/WHALE off", R"({"whale_enabled": false})", "Whale Enabled disabled."},
      {"/monitor off", R"({"whale_monitor_enabled": false})", "Whale Monitor Enabled disabled."},
      {"/whale maybe", std::nullopt, "Usage: /whale on|off"},
      {"/mode LIVE", R"({"dry_run": false})", "Mode set to LIVE."},
      {"/mode paper extra", R"({"dry_run": true})", "Mode set to PAPER."},
      {"/mode", std::nullopt, "Usage: /mode paper|live"},
      {"/risk", std::nullopt, RISK_TEXT},
      {"/risk foo", std::nullopt, risk_usage},
      {"/risk stoploss off", std::nullopt, "Usage: /risk stoploss on|off <pct>"},
      {"/risk stoploss on 5%", std::nullopt, "Usage: /risk stoploss on|off <pct>"},
      {"/risk stoploss on 0", std::nullopt, "Usage: /risk stoploss on|off <pct>"},
      {"/risk stoploss on inf", std::nullopt, "Usage: /risk stoploss on|off <pct>"},
      {"/risk stoploss on NaN", std::nullopt, "Usage: /risk stoploss on|off <pct>"},
      {"/risk stoploss maybe 5", std::nullopt, "Usage: /risk stoploss on|off <pct>"},
      {"/risk StopLoss ON 12.5", R"({"hard_stop_loss_enabled": true, "hard_stop_loss_pct": 12.5})",
       "Hard stop loss enabled at 12.50%."},
      {"/risk trail on 15", std::nullopt, "Usage: /risk trail on|off <trigger_pct> <close_pct>"},
      {"/risk trail on 15 x", std::nullopt, "Usage: /risk trail on|off <trigger_pct> <close_pct>"},
      {"/risk trail off 15 10 more",
       R"({"trailing_stop_enabled": false, "trailing_stop_trigger_pct": 15.0, "trailing_stop_close_pct": 10.0})",
       "Trailing stop disabled (trigger 15.00%, close 10.00%)."},
      {"/risk takeprofit on 0.95", R"({"hard_take_profit_enabled": true, "hard_take_profit_price": 0.95})",
       "Hard take profit enabled at $0.95."},
      {"/risk takeprofit on", std::nullopt, "Usage: /risk takeprofit on|off <price>"},
      {"/copy_size 25", R"({"copy_order_usd_size": 25.0})", "Copy order size set to $25.00."},
      {"/copy_size", std::nullopt, "Usage: /copy_size <usd>"},
      {"/copy_size -3", std::nullopt, "Usage: /copy_size <usd>"},
      {"/whale_size 1e3", R"({"whale_order_usd_size": 1000.0})", "Whale order size set to $1000.00."},
      {"/paper_balance 1,000", std::nullopt, "Usage: /paper_balance <usd>"},
      {"/paper_balance +7 9", R"({"paper_trading_initial_balance": 7.0})", "Paper balance set to $7.00."},
      {"/scan", std::nullopt, "Usage: /scan copy|discovery|whale|monitor"},
      {"/scan all", std::nullopt, "Usage: /scan copy|discovery|whale|monitor"},
      {"/status@quillmoor_bot", std::nullopt, "Unknown command. Use /help."},
      {"/", std::nullopt, "Unknown command. Use /help."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The runner collects patches across commands, so without this the size check below would also
    // count those of earlier rows.
    runner->patches.clear();
    // Kept so that it can be put back after the row; a /mode row then cannot change the mode that
    // a later row starts from.
    Json dry_run = runner->status_map["dry_run"];
    // Comparing with a list of one text also fails when a command answers twice or not at all.
    EXPECT_EQ(command(c.text), Texts{c.reply});
    if (c.patch) {
      // ASSERT rather than EXPECT, since the next line reads the first patch and must not run on
      // an empty list.
      ASSERT_EQ(runner->patches.size(), 1u);
      EXPECT_EQ(runner->patches[0], parse_json(*c.patch));  // key order included
    } else {
      EXPECT_TRUE(runner->patches.empty());
    }
    runner->status_map["dry_run"] = dry_run;
  }
  // The two /scan rows name no valid target, so they must end at the usage line without starting a
  // scan.
  EXPECT_TRUE(runner->scans.empty());
}

TEST_F(TelegramCommands, ScansRunToTheirEndBeforeTheAnswer) {
  // "wallet" is accepted although the usage line does not list it. It starts the same scan as
  // "discovery", while the reply repeats the word given, in lower case.
  EXPECT_EQ(command("/scan Wallet"), Texts{"Scan triggered: wallet."});
  EXPECT_EQ(command("/scan discovery"), Texts{"Scan triggered: discovery."});
  EXPECT_EQ(command("/scan MONITOR"), Texts{"Scan triggered: monitor."});
  // Three commands give three entries in order, the first two alike because "Wallet" and
  // "discovery" share a scan.
  EXPECT_EQ(runner->scans, (Texts{"discovery", "discovery", "monitor:<none>"}));
}

TEST_F(TelegramCommands, ARefusedChangeOrAMissingRunnerEndsTheCommandWithoutAReply) {
  // 150 is a well-formed positive number, so it does not get the usage line that 0 or inf gets.
  // The refusal comes as an exception, and no patch is recorded.
  EXPECT_THROW(command("/risk stoploss on 150"), std::invalid_argument);
  EXPECT_TRUE(runner->patches.empty());
  // Passing false builds a poller without a runner. Commands that read the status, change a
  // setting or start a scan then throw.
  make_poller(false);
  for (const char* text : {"/status", "/copy on", "/scan copy", "/risk"})
    EXPECT_THROW(command(text), std::runtime_error) << text;
  // Nothing was cleared in between, so this also covers the refused stop loss above.
  EXPECT_TRUE(sent().empty());
  // What needs no runner still answers.
  EXPECT_EQ(command("/copy maybe"), Texts{"Usage: /copy on|off"});
}

// A change the state cannot keep (a state file's last write failed) is
// refused by the runtime update that every road shares: the chat is told so,
// and nothing is applied. What changes nothing still answers.
TEST_F(TelegramCommands, AChangeThatCannotBeSavedIsAnsweredAsSuchAndAppliesNothing) {
  const std::string refusal = "State cannot be saved: /data/state.runtime.json: [Errno 28] No space left on device";
  // From here on the runner refuses changes with this text, which must reach the chat word for
  // word.
  runner->not_saved = refusal;
  // All arguments here are valid, so each command gets past its usage check and reaches the
  // refused update.
  for (const char* text : {"/mode live", "/risk stoploss on 12.5", "/risk trail on 15 10", "/risk takeprofit off 0.9",
                           "/copy_size 25", "/whale_size 5", "/paper_balance 50", "/signal on", "/copy off",
                           "/monitor on"}) {
    SCOPED_TRACE(text);
    // Unlike the out-of-range stop loss in the test above, this refusal becomes a reply and does
    // not escape as an exception.
    EXPECT_EQ(command(text), Texts{"Not changed: " + refusal});
  }
  EXPECT_TRUE(runner->patches.empty());
  // The status still says PAPER and Copy OFF, so "/mode live" left no trace in the map.
  EXPECT_EQ(command("/status"), Texts{STATUS_TEXT});
  EXPECT_EQ(command("/mode"), Texts{"Usage: /mode paper|live"});
}

TEST_F(TelegramCommands, BalanceAndPnlReadTheSnapshot) {
  service->snapshot = parse_json(R"({"available_balance_usdc": 12.5})");
  // /balance prints four decimals, while /pnl below prints two.
  EXPECT_EQ(command("/balance"), Texts{"Available balance: $12.5000"});
  service->snapshot = parse_json(R"({"available_balance_usdc": null})");
  // A null balance counts as zero and is no error.
  EXPECT_EQ(command("/balance"), Texts{"Available balance: $0.0000"});

  // In this POSIX zone notation "-1" means one hour east of UTC, so 13:05:09Z must print as
  // 14:05:09+01:00.
  platform::testing::ZoneGuard zone("CET-1");
  // The extra 0.75 seconds show that the printed time is cut to whole seconds and not rounded up
  // to 05:10.
  clock.set_time(static_cast<double>(*platform::value::parse_iso8601_seconds("2025-03-01T13:05:09Z",
                                                                             platform::value::NaiveZone::Utc)) +
                 0.75);
  // Net worth is balance plus positions, 100 + 50 = 150. The realized PnL is a text and is still
  // read as a number. The rate 0.6667 prints as 66.67%, and the 2.9 positive closes are cut to 2.
  service->snapshot = parse_json(R"({"available_balance_usdc": 100, "total_position_size": 50.0,
      "total_cash_pnl": -5.0, "total_realized_pnl": "12.3", "closed_positions_success_rate": 0.6667,
      "closed_positions_total": 3, "closed_positions_positive": 2.9})");
  EXPECT_EQ(command("/pnl"),
            Texts{"PnL Snapshot\nNet Worth: $150.00\nBalance: $100.00\nPositions: $50.00\nOpen PnL: $-5.00\n"
                  "Realized PnL: $+12.30\nProfitability: 66.67% (2/3 winning closes)\n"
                  "Time: 2025-03-01T14:05:09+01:00"});
  // With an empty snapshot all amounts fall back to zero, and a zero PnL carries a plus sign.
  service->snapshot = Json::object();
  EXPECT_EQ(command("/pnl"),
            Texts{"PnL Snapshot\nNet Worth: $0.00\nBalance: $0.00\nPositions: $0.00\nOpen PnL: $+0.00\n"
                  "Realized PnL: $+0.00\nProfitability: 0.00% (0/0 winning closes)\n"
                  "Time: 2025-03-01T14:05:09+01:00"});
  service->snapshot = parse_json(R"({"available_balance_usdc": "lots"})");
  // A text that is no number throws, where null or an absent key would count as zero.
  EXPECT_THROW(command("/balance"), std::invalid_argument);
}

// The formatters are called directly, without a command or a message, so each row can use a status
// map of its own.
TEST_F(TelegramCommands, ReportsFollowTheStatusMap) {
  struct Case {
    const char* name;
    const char* status;
    // A pointer to the member function lets one loop run all three reports.
    std::string (TelegramPoller::*report)();
    std::string text;
  };
  // Switches follow truthiness and need not be booleans: 0 is OFF, while "yes" and [1] are ON. An
  // absent dry_run counts as false, so an empty map reports LIVE. Amounts may be null, which
  // prints as 0.00, or number texts such as "1000".
  const std::vector<Case> cases = {
      {"status", R"({"dry_run": true, "copy_enabled": true, "whale_enabled": false, "whale_monitor_enabled": 0,
          "telegram_notify_signals": "yes", "open_copy_positions": 2, "open_whale_positions": 0})",
       &TelegramPoller::_format_status,
       "Bot Status\nMode: PAPER\nCopy: ON\nWhale: OFF\nMonitor: OFF\nTelegram: ON\nOpen Positions: 2 copy | 0 whale"},
      {"status of an empty map", "{}", &TelegramPoller::_format_status,
       "Bot Status\nMode: LIVE\nCopy: OFF\nWhale: OFF\nMonitor: OFF\nTelegram: OFF\nOpen Positions: 0 copy | 0 whale"},
      {"configuration", R"({"copy_order_usd_size": 5, "whale_order_usd_size": null, "paper_trading_initial_balance":
          "1000", "copy_max_position_price": 0.95, "whale_max_position_price": 0.675, "mirror_copy_closes": true,
          "whale_mirror_exit_trades": false, "whale_allow_side_flip": [1]})",
       &TelegramPoller::_format_config,
       "Runtime Config\nCopy size: $5.00\nWhale size: $0.00\nPaper balance: $1000.00\nCopy max price: 0.95\n"
       "Whale max price: 0.68\nMirror copy closes: ON\nMirror whale exits: OFF\nSide flip: ON"},
      {"risk", R"({"hard_stop_loss_enabled": false, "hard_stop_loss_pct": 50, "trailing_stop_enabled": true,
          "trailing_stop_trigger_pct": 15, "trailing_stop_close_pct": 10, "hard_take_profit_enabled": false,
          "hard_take_profit_price": 0.99})",
       &TelegramPoller::_format_risk, RISK_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The poller is not rebuilt between rows, so the report has to read the current map on each
    // call.
    runner->status_map = parse_json(c.status);
    // The raw pointer is needed because the standard smart pointers have no ->* operator.
    EXPECT_EQ((poller.get()->*c.report)(), c.text);
  }
  runner->status_map = parse_json(R"({"hard_stop_loss_pct": "half"})");
  // A setting that is present but unreadable throws instead of being reported as zero.
  EXPECT_THROW(poller->_format_risk(), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::app::telegram_testing
