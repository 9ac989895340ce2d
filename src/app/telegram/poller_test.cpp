// The Telegram poller's loop and its Bot API requests against a fake Bot API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/telegram/test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::telegram_testing {
namespace {

using platform::testing::QueryParams;
using platform::value::parse_json;

// The query a poll must carry to match a route: a wrong offset would miss the route and the test
// would not reach its expected state.
QueryParams at_offset(const std::string& offset) { return {{"timeout", "25"}, {"offset", offset}}; }

// The text goes into the JSON as it is, so it must contain no quotes or backslashes.
std::string alert_update(int id, const std::string& text) {
  return R"({"update_id": )" + std::to_string(id) + R"(, "message": {"chat": {"id": 42}, "text": ")" + text + R"("}})";
}

// Tests set the fake's routes first, then start the loop and drive it until a poll is held or the
// loop has ended. A held poll is a fixed point: the loop is waiting in it, so logs, sleeps and
// offset can be compared.
class TelegramLoop : public TelegramTest {
 protected:
  // The expected error texts name just this address, without the path that contains the token.
  std::string origin() const { return bot.url(""); }
  // The held long polls, as seen by the fake.
  bool holding(std::size_t n) const { return bot.held().size() == n; }
};

TEST_F(TelegramLoop, NoTokenAtStartReturnsAtOnceWithoutARequestOrALine) {
  // An unset token; the test of a token cleared during a poll uses the empty string, which
  // has_token treats the same.
  settings.telegram_bot_token.reset();
  make_poller();
  run(poller->run());
  EXPECT_FALSE(poller->running);
  EXPECT_TRUE(bot.requests().empty());
  EXPECT_TRUE(logs.lines().empty());
}

// Updates 7, 8 and 9 arrive in one batch, with 8 malformed in its content but not in its id. The
// offset still has to reach 10, because it moves when the batch is read and not when an update is
// handled.
TEST_F(TelegramLoop, CommandsAreRegisteredForBothScopesThenABatchMovesTheOffsetPastItsLastUpdate) {
  bot.route("GET", path("getUpdates"), at_offset("0"),
            FakeResponse::json(R"({"ok": true, "result": [)" + alert_update(7, "a") + ", " +
                               R"({"update_id": 8, "message": {"text": "no chat"}}, )" + alert_update(9, "c") +
                               "]}"));
  bot.route("GET", path("getUpdates"), at_offset("10"), FakeResponse::hold());
  start();
  // Both conditions are needed: the update tasks run beside the loop, so the second poll being
  // held does not prove that they are done.
  ASSERT_TRUE(drive_until([&] { return holding(1) && service->alerts.size() == 2; }));

  const auto syncs = requests_of("setMyCommands");
  ASSERT_EQ(syncs.size(), 2u);
  const Json commands = parse_json(R"([
      {"command": "status", "description": "Show bot status"},
      {"command": "config", "description": "Show runtime config"},
      {"command": "signal", "description": "Toggle Telegram signals"},
      {"command": "copy", "description": "Toggle copy trading"},
      {"command": "whale", "description": "Toggle whale trading"},
      {"command": "monitor", "description": "Toggle whale monitor"},
      {"command": "mode", "description": "Switch paper or live mode"},
      {"command": "risk", "description": "Inspect or change risk settings"},
      {"command": "copy_size", "description": "Set copy order size"},
      {"command": "whale_size", "description": "Set whale order size"},
      {"command": "paper_balance", "description": "Set paper balance"},
      {"command": "scan", "description": "Trigger a manual scan"},
      {"command": "balance", "description": "Show wallet balance"},
      {"command": "pnl", "description": "Show PnL snapshot"}])");
  EXPECT_EQ(parse_json(syncs[0].body), Json({{"commands", commands}}));
  // The second request differs from the first by its scope alone.
  EXPECT_EQ(parse_json(syncs[1].body), Json({{"commands", commands}, {"scope", {{"type", "all_private_chats"}}}}));
  EXPECT_EQ(syncs[0].headers.get("Content-Type"), "application/json");

  const auto polls = requests_of("getUpdates");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].query, "timeout=25&offset=0");
  EXPECT_EQ(polls[1].query, "timeout=25&offset=10");
  EXPECT_EQ(poller->offset, 10);
  // Each update ran in a task of its own, in order; the malformed one ended
  // only its own task, with one debug line.
  EXPECT_EQ(service->alerts, (Texts{"a", "c"}));
  EXPECT_EQ(telegram_lines(INFO),
            (Texts{"Telegram poller started.",
                   "Telegram bot commands synced: ['status', 'config', 'signal', 'copy', 'whale', 'monitor', 'mode', "
                   "'risk', 'copy_size', 'whale_size', 'paper_balance', 'scan', 'balance', 'pnl']",
                   "Telegram alert processed: ", "Telegram alert processed: "}));
  EXPECT_EQ(telegram_lines(DEBUG), (Texts{"Telegram update failed: Telegram message without chat"}));
  // The failed update 8 counts as no poll failure, so the back-off stays at its starting value.
  EXPECT_EQ(poller->_error_backoff, 1.0);
}

// Eight errors take the wait through 1, 2, 4, 8, 16 and 32 to 60 twice. The good answer resets it,
// so the 502 after that waits 1 second again.
TEST_F(TelegramLoop, FailuresBackOffDoublingToTheCapAndOnlyASuccessfulPollResetsIt) {
  std::vector<FakeResponse> answers(8, FakeResponse::json(R"({"ok": false})", 500));
  answers.push_back(FakeResponse::json(R"({"ok": true})"));  // no result: an empty batch
  answers.push_back(FakeResponse::json(R"({"ok": false})", 502));
  answers.push_back(FakeResponse::hold());
  bot.route("GET", path("getUpdates"), answers);
  start();
  ASSERT_TRUE(drive_until([&] { return holding(1); }));

  // Nine waits for ten answered polls: the successful one is followed by the next poll at once.
  EXPECT_EQ(clock.sleep_history(), (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 1}));
  const std::string server_error = "Server error '500 Internal Server Error' for " + origin();
  Texts expected;
  for (const char* b : {"1.0", "2.0", "4.0", "8.0", "16.0", "32.0", "60.0", "60.0"})
    expected.push_back("Telegram poll HTTP error: " + server_error + ". Backing off for " + b + "s.");
  expected.push_back("Telegram poll HTTP error: Server error '502 Bad Gateway' for " + origin() +
                     ". Backing off for 1.0s.");
  // Each warning names the wait that follows it, so these figures match the first eight sleeps and
  // then the reset.
  EXPECT_EQ(logs.messages(WARNING), expected);
  // Neither the errors nor the answer without a result contained an update to move past.
  EXPECT_EQ(poller->offset, 0);
}

// Five answers, each failing one step later than the one before: no response, no JSON, no object,
// no list, and an update without an id behind a good one.
TEST_F(TelegramLoop, ADroppedConnectionOrAMalformedAnswerBacksOffAndPollingResumes) {
  FakeResponse dropped;
  dropped.drop = true;  // the connection closed without an answer
  // The first poll goes out on a new connection (the command sync's POSTs
  // each had one of their own, not kept), so the library does not send it
  // again: the drop is the failure.
  bot.route("GET", path("getUpdates"), at_offset("0"),
            std::vector<FakeResponse>{dropped, FakeResponse::json("not json"), FakeResponse::json("[]"),
                                      FakeResponse::json(R"({"result": {}})"),
                                      FakeResponse::json(R"({"result": [{"update_id": 3}, {"message": {}}]})")});
  bot.route("GET", path("getUpdates"), at_offset("4"), FakeResponse::hold());
  start();
  ASSERT_TRUE(drive_until([&] { return holding(1); }));

  EXPECT_TRUE(poller->running);
  // The kind of failure makes no difference to the back-off. Even the last answer, whose first
  // update was accepted, does not reset it.
  EXPECT_EQ(clock.sleep_history(), (std::vector<double>{1, 2, 4, 8, 16}));
  const Texts warnings = logs.messages(WARNING);
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "Telegram poll failed: Server disconnected without sending a response (" + origin() +
                             "). Backing off for 1.0s.");
  EXPECT_EQ(warnings[1], "Telegram poll failed: JSON decode error. Backing off for 2.0s.");
  EXPECT_EQ(warnings[2], "Telegram poll failed: Telegram getUpdates answer is not a JSON object. Backing off for 4.0s.");
  EXPECT_EQ(warnings[3], "Telegram poll failed: Telegram getUpdates result is not a list. Backing off for 8.0s.");
  EXPECT_EQ(warnings[4], "Telegram poll failed: Telegram update without update_id. Backing off for 16.0s.");
  // The update before the malformed one was taken: the next poll confirms it.
  EXPECT_EQ(requests_of("getUpdates").back().query, "timeout=25&offset=4");
}

// A read time-out takes a path of its own: it waits the interval from the settings and neither
// uses nor changes the back-off.
TEST_F(TelegramLoop, AReadTimeoutWaitsThePollIntervalAndLeavesTheBackOff) {
  FakeResponse stall;
  stall.stall = true;
  bot.route("GET", path("getUpdates"), std::vector<FakeResponse>{stall, FakeResponse::hold()});
  // Unlike any back-off value, so the recorded sleep shows which of the two waits was taken.
  settings.telegram_poll_interval_seconds = 7.5;
  make_poller().poll_timeout_seconds = 0.3;
  // Set away from 1.0, so a reset to 1 or a doubling to 8 would both show at the end.
  poller->_error_backoff = 4.0;
  start();
  ASSERT_TRUE(drive_until([&] { return holding(1); }));

  EXPECT_EQ(logs.messages(WARNING), (Texts{"Telegram poll timeout. Continuing polling loop."}));
  EXPECT_EQ(clock.sleep_history(), (std::vector<double>{7.5}));
  EXPECT_EQ(poller->_error_backoff, 4.0);
}

// The same poller runs twice into a 409. Each run polls once and clears `running`, but the error
// is logged in the first run alone, as _conflict_logged stays set.
TEST_F(TelegramLoop, AConflictIsLoggedOnceAndEndsPolling) {
  bot.route("GET", path("getUpdates"), FakeResponse::json(R"({"ok": false})", 409));
  make_poller();
  for (int pass = 0; pass < 2; ++pass) {
    start();
    ASSERT_TRUE(drive_until([&] { return poll_ended(); }));
    EXPECT_FALSE(poller->running);
  }
  // No sleep and no retry follow a conflict, so two runs make exactly two polls.
  EXPECT_EQ(requests_of("getUpdates").size(), 2u);  // one per run
  EXPECT_EQ(logs.messages(ERROR),
            (Texts{"Telegram polling conflict (409). Another process is using this bot token for getUpdates. "
                   "Stopping Telegram poller to prevent log spam."}));
  EXPECT_TRUE(logs.messages(WARNING).empty());
}

TEST_F(TelegramLoop, ATokenClearedDuringALongPollEndsTheLoopAfterThatPoll) {
  bot.route("GET", path("getUpdates"), FakeResponse::hold());
  start();
  ASSERT_TRUE(drive_until([&] { return holding(1); }));
  // Changing the setting does not interrupt the open poll. Its answer has to come first, and then
  // the check at the top of the loop ends the run.
  settings.telegram_bot_token = "";
  bot.release(bot.held().front(), FakeResponse::json(R"({"ok": true, "result": []})"));
  ASSERT_TRUE(drive_until([&] { return poll_ended(); }));

  EXPECT_FALSE(poller->running);
  EXPECT_EQ(requests_of("getUpdates").size(), 1u);  // made with the old token
  EXPECT_EQ(telegram_lines(INFO).back(), "Telegram token cleared. Stopping poller.");
  // The Closing guard in run() released the client when the loop was left.
  EXPECT_EQ(poller->_client, nullptr);
}

TEST_F(TelegramLoop, StopDuringALongPollAbortsItWithoutALineAndClosesTheClient) {
  bot.route("GET", path("getUpdates"), FakeResponse::hold());
  start();
  ASSERT_TRUE(drive_until([&] { return holding(1); }));
  // Remembered now, because the test later asks the fake whether the client left this very
  // request.
  const std::size_t held = bot.held().front();
  EXPECT_NE(poller->_client, nullptr);
  poller->stop();
  ASSERT_TRUE(drive_until([&] { return poll_ended(); }));

  // Shows that the transfer itself was aborted, not just that the loop stopped waiting for it.
  EXPECT_TRUE(bot.wait_for_client_left(held));
  EXPECT_FALSE(poller->running);
  EXPECT_EQ(poller->_client, nullptr);
  EXPECT_EQ(requests_of("getUpdates").size(), 1u);
  // PollStopped is caught apart from real failures, so a stop is neither logged as one nor backed
  // off.
  EXPECT_TRUE(logs.messages(WARNING).empty());
  EXPECT_TRUE(clock.sleep_history().empty());
}

// Unlike stop(), a cancel unwinds run() as an exception. Nothing on that way clears `running`,
// while the Closing guard still releases the client.
TEST_F(TelegramLoop, CancellingTheTaskEndsItAtOnceAndLeavesRunningSet) {
  bot.route("GET", path("getUpdates"), FakeResponse::hold());
  start();
  ASSERT_TRUE(drive_until([&] { return holding(1); }));
  tasks.cancel("telegram_poller");
  ASSERT_TRUE(drive_until([&] { return poll_ended(); }));
  EXPECT_TRUE(poller->running);
  EXPECT_EQ(poller->_client, nullptr);
  EXPECT_TRUE(logs.messages(WARNING).empty());
}

// The 400 ends the sync before its second body goes out, and the error ends in one warning. The
// held getUpdates proves that polling began regardless.
TEST_F(TelegramLoop, AFailedFirstCommandSyncSendsNoSecondAndPollingStartsAnyway) {
  bot.route("POST", path("setMyCommands"), FakeResponse::json(R"({"ok": false})", 400));
  bot.route("GET", path("getUpdates"), FakeResponse::hold());
  start();
  ASSERT_TRUE(drive_until([&] { return holding(1); }));
  EXPECT_EQ(requests_of("setMyCommands").size(), 1u);
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{"Telegram command sync failed: Client error '400 Bad Request' for " + origin()}));
}

}  // namespace
}  // namespace quillmoor::app::telegram_testing
